#include "desktopinput/x11/x11_releaser_linux.h"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopinput {
namespace {

int IgnoreError(::Display*, XErrorEvent*) { return 0; }
// A connection lost midway: nothing more can be released through it.
int EndQuietly(::Display*) { _exit(0); }

}  // namespace

void X11Releaser::Release(const HeldRecord& held) {
  XSetErrorHandler(IgnoreError);
  XSetIOErrorHandler(EndQuietly);
  // A stopped server answers the connection setup once it resumes; the
  // watcher's alarm bounds that wait.
  ::Display* dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
  if (!dpy) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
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
  // someone else has mapped since is left alone.
  const auto lent = held.Lent();
  if (!lent.empty()) {
    XGrabServer(dpy);
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy, &lo, &hi);
    KeySym* map =
        hi >= lo ? XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per) : nullptr;
    for (const auto& [key, sym] : lent) {
      const int kc = static_cast<int>(key);
      if (!map || per <= 0 || kc < lo || kc > hi) continue;
      if (map[static_cast<std::ptrdiff_t>(kc - lo) * per] != sym) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy, kc, 1, &none, 1);
    }
    if (map) XFree(map);
    XUngrabServer(dpy);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace desktopinput
