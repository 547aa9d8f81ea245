#include "desktopinput/x11/focus_ping_linux.h"

#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {

namespace {

// Marks our pings among the window manager's: clients send the whole
// message back, with only its window changed.
constexpr long kPingMark = 0x44490001;

struct Answer {
  unsigned long protocols, ping, serial;
};

// An answer to our ping `serial` (XCheckIfEvent's type).
Bool IsAnswer(::Display*, XEvent* ev, XPointer arg) {  // NOLINT(readability-non-const-parameter)
  const auto* a = reinterpret_cast<const Answer*>(arg);
  const XClientMessageEvent& m = ev->xclient;
  return ev->type == ClientMessage && m.format == 32 && m.message_type == a->protocols &&
         static_cast<unsigned long>(m.data.l[0]) == a->ping && m.data.l[3] == kPingMark &&
         static_cast<unsigned long>(m.data.l[4]) == a->serial;
}

}  // namespace

void X11FocusPing::Stop() {
  focus_ = window_ = 0;
  wm_protocols_ = net_wm_ping_ = 0;
  confirmed_ = Instant{};
}

unsigned long X11FocusPing::PingedWindow() {
  ::Display* dpy = conn_.Dpy();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  if (focus == focus_) return window_;
  focus_ = focus;
  window_ = 0;
  if (!wm_protocols_) {
    wm_protocols_ = XInternAtom(dpy, "WM_PROTOCOLS", False);
    net_wm_ping_ = XInternAtom(dpy, "_NET_WM_PING", False);
  }
  // The focus may be on a window inside the client's top-level one, which
  // carries the protocols; a window manager's frame is above that.
  const Window root = DefaultRootWindow(dpy);
  for (Window w = focus; w != None && w != root;) {
    Atom* protocols = nullptr;
    int n = 0;
    if (XGetWMProtocols(dpy, w, &protocols, &n)) {
      bool ping = false;
      for (int i = 0; i < n; ++i) ping = ping || protocols[i] == net_wm_ping_;
      XFree(protocols);
      // The top-level window: it answers pings, or the client does not.
      if (ping) window_ = w;
      break;
    }
    Window parent = None, up_root = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, w, &up_root, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent;
  }
  return window_;
}

X11FocusPing::Result X11FocusPing::CatchUp(Instant until) {
  if (!conn_.Healthy()) return Result::kLate;
  ::Display* dpy = conn_.Dpy();
  const Window w = PingedWindow();
  if (!w) return Result::kNoClient;
  const Window root = DefaultRootWindow(dpy);
  // The answer goes to the root window, to those that listen for its
  // children's changes: for the time of the wait, this connection too.
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, root, &attrs)) return Result::kNoClient;
  XSelectInput(dpy, root, attrs.your_event_mask | SubstructureNotifyMask);
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = w;
  ping.xclient.message_type = wm_protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  ping.xclient.data.l[1] = CurrentTime;
  ping.xclient.data.l[2] = static_cast<long>(w);
  ping.xclient.data.l[3] = kPingMark;
  ping.xclient.data.l[4] = static_cast<long>(++serial_ & 0x7fffffffUL);
  const Instant sent = Clock::now();
  XSendEvent(dpy, w, False, NoEventMask, &ping);
  XFlush(dpy);
  Answer want{wm_protocols_, net_wm_ping_, serial_ & 0x7fffffffUL};
  Result result = Result::kLate;
  for (;;) {
    XEvent ev;
    if (XCheckIfEvent(dpy, &ev, IsAnswer, reinterpret_cast<XPointer>(&want))) {
      result = Result::kAnswered;
      break;
    }
    if (!conn_.Healthy() || Clock::now() >= until) break;
    conn_.SleepUntilInput(until);
    if (!conn_.Healthy()) break;
    XEventsQueued(dpy, QueuedAfterReading);
  }
  if (conn_.Healthy()) XSelectInput(dpy, root, attrs.your_event_mask);
  if (result == Result::kAnswered) confirmed_ = sent;
  return result;
}

}  // namespace desktopinput
