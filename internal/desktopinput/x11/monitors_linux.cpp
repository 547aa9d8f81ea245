#include "desktopinput/x11/monitors_linux.h"

#include <string>
#include <utility>

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {

void X11Monitors::Start() {
  ::Display* dpy = conn_.Dpy();
  // Asked once per connection: a reconnect may reach another server.
  int major = 0, minor = 0, error_base = 0, opcode = 0, event = 0, error = 0;
  randr_event_ = -1;
  bool randr = XQueryExtension(dpy, "RANDR", &opcode, &event, &error) != 0 &&
               XRRQueryExtension(dpy, &randr_event_, &error_base) &&
               XRRQueryVersion(dpy, &major, &minor);
  if (!randr) randr_event_ = -1;
  monitors_ = randr && (major > 1 || (major == 1 && minor >= 5));
  // Changes of the monitors are announced, so the list is asked for only
  // after one: CRTCs and outputs changing and the screen resized come as
  // RandR events, monitors set or deleted by a client (and every resize)
  // only as a ConfigureNotify of the root window. Selected before the first
  // query, so that no change falls between the two.
  Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, StructureNotifyMask);
  if (randr && (major > 1 || minor >= 2)) {
    XRRSelectInput(dpy, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  stale_ = true;
  list_.clear();
}

void X11Monitors::Stop() {
  list_.clear();
  stale_ = true;
}

void X11Monitors::Note(const XEvent& ev) {
  const bool root_changed =
      ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(conn_.Dpy());
  const bool randr_changed = randr_event_ >= 0 && (ev.type == randr_event_ + RRScreenChangeNotify ||
                                                   ev.type == randr_event_ + RRNotify);
  if (root_changed || randr_changed) stale_ = true;
}

bool X11Monitors::Current(std::vector<Display>* out) {
  if (stale_ && !Refresh()) return false;
  *out = list_;
  return true;
}

bool X11Monitors::Refresh() {
  ::Display* dpy = conn_.Dpy();
  std::vector<Display> list;
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  if (monitors_) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      list.push_back(Display{std::to_string(m.name), static_cast<double>(m.x),
                             static_cast<double>(m.y), static_cast<double>(m.width),
                             static_cast<double>(m.height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // A server with no monitors to list: the whole screen, at the size it has
  // now (Xlib's own figure is the one of the connection's start).
  if (list.empty()) {
    Window r = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth)) return false;
    // A monitor's name atom is never 0 (None), so "0" names only this.
    list.push_back(Display{"0", 0, 0, static_cast<double>(w), static_cast<double>(h)});
  }
  // The reply came after the server had handled every earlier request of
  // ours (the events of the last inputs among them), so any error those
  // caused has been counted by now.
  if (!conn_.Confirmed()) return false;
  list_ = std::move(list);
  // An event that came in while the reply was awaited may announce what the
  // list already shows, or a change just after it; Xlib cannot tell which,
  // so it counts as a change and costs one more query.
  stale_ = false;
  return true;
}

}  // namespace desktopinput
