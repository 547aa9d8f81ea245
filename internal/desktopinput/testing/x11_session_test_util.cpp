#include <gtest/gtest.h>

#include <poll.h>

#include <cstddef>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include "desktopinput/testing/x11_session_test_util.h"

namespace desktopinput::testing {

std::string Failed(const char* code, bool permission) {
  return std::string("\"ok\":false,\"version\":2,\"permission\":") +
         (permission ? "true" : "false") + ",\"error\":\"" + code + "\"}";
}

char32_t CharOf(KeySym k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<char32_t>(k);
  if ((k & 0xFF000000UL) == 0x01000000UL) return static_cast<char32_t>(k & 0xFFFFFF);
  return 0;
}

TestWindow::TestWindow(const std::string& display, bool xkb) {
  if (!xkb) XkbIgnoreExtension(True);
  dpy_ = XOpenDisplay(display.c_str());
  if (!xkb) XkbIgnoreExtension(False);
  if (!dpy_) return;
  XSetWindowAttributes at{};
  at.override_redirect = True;
  at.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                  PointerMotionMask | StructureNotifyMask;
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 800, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &at);
  XMapRaised(dpy_, win_);
  XEvent ev;
  do {
    XMaskEvent(dpy_, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
  // A key held for seconds would otherwise repeat.
  XAutoRepeatOff(dpy_);
  Events();
}

std::vector<Seen> TestWindow::Events() {
  std::vector<Seen> out;
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    Seen s;
    s.type = ev.type;
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        XLookupString(&ev.xkey, buf, sizeof buf, &s.keysym, nullptr);
        s.detail = ev.xkey.keycode;
        s.state = ev.xkey.state;
        s.x = ev.xkey.x_root;
        s.y = ev.xkey.y_root;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        s.detail = ev.xbutton.button;
        s.state = ev.xbutton.state;
        s.x = ev.xbutton.x_root;
        s.y = ev.xbutton.y_root;
        break;
      case MotionNotify:
        s.state = ev.xmotion.state;
        s.x = ev.xmotion.x_root;
        s.y = ev.xmotion.y_root;
        break;
      default:
        continue;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Seen> TestWindow::EventsUntil(const std::function<bool(const std::vector<Seen>&)>& done,
                                          std::chrono::milliseconds timeout) {
  std::vector<Seen> all;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const Seen& s : Events()) all.push_back(s);
    if (done(all) || std::chrono::steady_clock::now() >= deadline) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::u32string TestWindow::TypedAsItArrives(
    std::size_t n, std::chrono::microseconds lag, std::chrono::milliseconds timeout,
    const std::function<void(std::size_t, const XKeyEvent&)>& after_each) {
  std::u32string typed;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (typed.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (XPending(dpy_) == 0) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    if (ev.type != KeyPress) continue;
    std::this_thread::sleep_for(lag);
    KeySym k = NoSymbol;
    char buf[16];
    XLookupString(&ev.xkey, buf, sizeof buf, &k, nullptr);
    if (!looked_up_) std::this_thread::sleep_for(busy_after_first_);
    looked_up_ = true;
    // Shift and AltGr around a character of the layout's own keys.
    if (IsModifierKey(k)) continue;
    typed.push_back(CharOf(k));
    if (after_each) after_each(typed.size(), ev.xkey);
  }
  return typed;
}

std::pair<int, int> TestWindow::Pointer() const {
  Window root, child;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

std::pair<int, int> TestWindow::PointerOnceAt(std::pair<int, int> want) const {
  Eventually([&] { return Pointer() == want; });
  return Pointer();
}

std::vector<KeySym> TestWindow::Keymap() const {
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy_, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
  std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
  XFree(map);
  return out;
}

std::string TestWindow::AtomId(const char* name) const {
  return std::to_string(XInternAtom(dpy_, name, False));
}

std::vector<Seen> TestWindow::EventsUntil(std::size_t n, std::initializer_list<int> types) {
  return EventsUntil([&](const std::vector<Seen>& all) { return OfType(all, types).size() >= n; });
}

std::vector<Seen> OfType(const std::vector<Seen>& all, std::initializer_list<int> types) {
  std::vector<Seen> out;
  for (const Seen& s : all) {
    for (int t : types) {
      if (s.type == t) out.push_back(s);
    }
  }
  return out;
}

}  // namespace desktopinput::testing
