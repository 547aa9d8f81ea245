#include "desktopinput/x11/x11_releaser_linux.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "desktopinput/x11/pressed_linux.h"
#include "desktopinput/x11/spare_keycodes_linux.h"
// Last: Xlib's macros clash with C++ names.
#include "desktopinput/linux/xlib_linux.h"

namespace desktopinput {
namespace {

int IgnoreError(::Display*, XErrorEvent*) { return 0; }
// A connection lost midway: nothing more can be released through it.
int EndQuietly(::Display*) { _exit(0); }

using Listed = std::vector<std::pair<unsigned long, unsigned long>>;

// The root window's list of lent keycodes (keycode, keysym), as the
// helpers keep it; empty when there is none.
Listed ReadListed(::Display* dpy, Atom list) {
  Listed out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32) {
    // Format 32 comes as longs, whatever their size.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 1 < n; i += 2) out.emplace_back(items[i], items[i + 1]);
  }
  if (data) XFree(data);
  return out;
}

void WriteListed(::Display* dpy, Atom list, const Listed& listed) {
  if (listed.empty()) {
    XDeleteProperty(dpy, DefaultRootWindow(dpy), list);
    return;
  }
  std::vector<long> items;
  for (const auto& [kc, sym] : listed) {
    items.push_back(static_cast<long>(kc));
    items.push_back(static_cast<long>(sym));
  }
  XChangeProperty(dpy, DefaultRootWindow(dpy), list, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
}

// Whether a live helper owns the selection through which a helper lends
// keycode kc: the server gave up the dead helper's with its connection, and
// a client that took it and is no helper does not count.
bool OwnedByTheLiving(::Display* dpy, unsigned kc) {
  return OwnedByALender(
      dpy, XInternAtom(dpy, (kLentSelectionPrefix + std::to_string(kc)).c_str(), True));
}

}  // namespace

void X11Releaser::Release(const HeldRecord& held) {
  if (!loaded::Load(loaded::Library::kX11)) return;
  XSetErrorHandler(IgnoreError);
  XSetIOErrorHandler(EndQuietly);
  // A stopped server answers the connection setup once it resumes; the
  // watcher's alarm bounds that wait.
  ::Display* dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
  if (!dpy) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) != 0;
  if (xtest) {
    int lo = 0, hi = 0;
    XDisplayKeycodes(dpy, &lo, &hi);
    for (unsigned key : held.Keys()) {
      if (static_cast<int>(key) >= lo && static_cast<int>(key) <= hi) {
        XTestFakeKeyEvent(dpy, key, False, CurrentTime);
      }
    }
    for (unsigned button : held.Buttons()) {
      if (button > 0) XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  }
  // Checked and emptied with no other client in between: a keycode that
  // someone else has mapped since, or that a live helper lends now, is left
  // alone. The dead helper's entries leave the root window's list with
  // its keycodes, so that the next helper finds only live ones there.
  const auto lent = held.Lent();
  if (!lent.empty()) {
    XGrabServer(dpy);
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy, &lo, &hi);
    KeySym* map = hi >= lo ? XGetKeyboardMapping(dpy, static_cast<::KeyCode>(lo), hi - lo + 1, &per)
                           : nullptr;
    const Atom list = XInternAtom(dpy, kLentProperty, True);
    Listed listed = list != 0 ? ReadListed(dpy, list) : Listed{};
    const Listed was = listed;
    for (const auto& [key, sym] : lent) {
      if (OwnedByTheLiving(dpy, key)) continue;
      std::erase(listed,
                 std::make_pair(static_cast<unsigned long>(key), static_cast<unsigned long>(sym)));
      const int kc = static_cast<int>(key);
      if (!map || per <= 0 || kc < lo || kc > hi) continue;
      if (map[static_cast<std::ptrdiff_t>(kc - lo) * per] != sym) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy, kc, 1, &none, 1);
    }
    if (list != 0 && listed != was) WriteListed(dpy, list, listed);
    if (map) XFree(map);
    XUngrabServer(dpy);
  }
  if (xtest) {
    // What other helpers, gone with their watchers, left held; a live
    // helper's holdings are left alone.
    XGrabServer(dpy);
    ReleaseHeldByTheGone(dpy, {});
    XUngrabServer(dpy);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace desktopinput
