// Test support: the built helper driving a private Xvfb, as the parent
// application runs it, and a test window of our own over the whole screen
// that reads back what reaches it (pointer position, button, key and wheel
// events, the characters of typed text) and the keymap. Use the window
// from one thread.
#ifndef DESKTOPINPUT_TESTING_X11_SESSION_TEST_UTIL_H_
#define DESKTOPINPUT_TESTING_X11_SESSION_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktopinput/testing/helper_session.h"
#include "desktopinput/testing/xvfb_test_util.h"

// Xlib names a type Status as a macro, as the project names its own; a file
// that needs more of X11 includes it before this header.
#include <X11/Xlib.h>
#undef Status

namespace desktopinput::testing {

// Answers after their id: success with the permission granted, and failure.
inline const std::string kOk(HelperSession::kOk);
std::string Failed(const char* code, bool permission);

// One event the test window saw, with the keysym looked up when it was read.
struct Seen {
  int type = 0;              // KeyPress, ButtonRelease, MotionNotify ...
  unsigned int detail = 0;   // keycode or button
  unsigned int state = 0;    // modifier and button mask before the event
  int x = 0, y = 0;          // root coordinates
  KeySym keysym = NoSymbol;  // for key events
};

// The code point a keysym stands for, or 0.
char32_t CharOf(KeySym k);

// A window over the whole screen, with the keyboard focus, that records what
// reaches it.
class TestWindow {
 public:
  // `xkb` false: a client of the core protocol alone, as older toolkits
  // are, that learns of keymap changes from MappingNotify only.
  explicit TestWindow(const std::string& display, bool xkb = true);
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ && win_; }
  ::Display* Connection() const { return dpy_; }

  // Everything the server has sent so far. The helper's answer to an input
  // means its events are on their way to the server, not yet that the
  // server has handled them: EventsUntil waits for them.
  std::vector<Seen> Events();

  // Events until `done` holds for them, or until the timeout.
  std::vector<Seen> EventsUntil(const std::function<bool(const std::vector<Seen>&)>& done,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Events until at least `n` of the given types have come.
  std::vector<Seen> EventsUntil(std::size_t n, std::initializer_list<int> types);

  // The characters of the next `n` key presses (modifier keys left out),
  // read as they arrive, each looked up `lag` after it was read, as a client
  // busy with other work would.
  // `after_each`, when given, is called with the count so far and the key
  // event after each.
  std::u32string TypedAsItArrives(
      std::size_t n, std::chrono::microseconds lag, std::chrono::milliseconds timeout,
      const std::function<void(std::size_t, const XKeyEvent&)>& after_each = {});

  // After the first key it ever looks up, the client is busy for `d`
  // before it next talks to the server.
  void BusyAfterFirstLookup(std::chrono::milliseconds d) { busy_after_first_ = d; }

  // Where the pointer is, in root coordinates.
  std::pair<int, int> Pointer() const;
  // The pointer once it is at `want`, or wherever it is after 2 s.
  std::pair<int, int> PointerOnceAt(std::pair<int, int> want) const;

  // The whole core keymap.
  std::vector<KeySym> Keymap() const;

  // The number of the atom `name`: the id the helper lists a monitor by.
  std::string AtomId(const char* name) const;

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  bool looked_up_ = false;
  std::chrono::milliseconds busy_after_first_{0};
};

// The events among `all` of the given types, in order.
std::vector<Seen> OfType(const std::vector<Seen>& all, std::initializer_list<int> types);

// The helper on pipes, as the parent runs it.
class X11Helper : public HelperSession {
 public:
  // With no display named, the helper inherits this process's DISPLAY.
  explicit X11Helper(const std::optional<std::string>& display)
      : HelperSession(display ? std::vector<std::string>{"DISPLAY=" + *display}
                              : std::vector<std::string>{}) {}
};

// A private Xvfb with the test window on it; its keymap as it was at the
// start.
class X11Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Started());
    window_.emplace(x_.DisplayName());
    ASSERT_TRUE(window_->Ok());
    keymap_ = window_->Keymap();
  }
  // Every session ends with the helper gone, the keymap as it was and
  // nothing on standard error.
  void EndSession(X11Helper& h) {
    h.Process().CloseStdin();
    EXPECT_EQ(h.Process().ExitCode(), 0);
    EXPECT_EQ(h.Process().ReadAllStderr(), "");
    EXPECT_EQ(window_->Keymap(), keymap_);
  }

  Xvfb x_;
  std::optional<TestWindow> window_;
  std::vector<KeySym> keymap_;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_X11_SESSION_TEST_UTIL_H_
