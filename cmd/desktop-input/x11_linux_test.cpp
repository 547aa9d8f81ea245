// The built helper driving a private Xvfb, as the parent application runs
// it: commands on a pipe, the effects read back from the X server by a test
// window of our own (pointer position, button, key and wheel events, the
// characters of typed text) and from the keymap after the helper exits.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/x11/spare_keycodes_linux.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

namespace desktopinput {
namespace {

using testing::ButtonEvent;
using testing::ChildProcess;
using testing::Eventually;
using testing::HelperPath;
using testing::KeyEvent;
using testing::LongestText;
using testing::MoveEvent;
using testing::TextEvent;
using testing::WatcherOf;
using testing::WheelEvent;
using testing::Xvfb;

// Answers after their id: success with the permission granted, and failure.
// Within how long after its last use a borrowed keycode is surely still
// lent (the helper holds it 300 ms).
constexpr auto kHoldForTests = std::chrono::milliseconds(250);

const std::string kOk = "\"ok\":true,\"version\":2,\"permission\":true}";
std::string Failed(const char* code, bool permission) {
  return std::string("\"ok\":false,\"version\":2,\"permission\":") +
         (permission ? "true" : "false") + ",\"error\":\"" + code + "\"}";
}

// One event the test window saw, with the keysym looked up when it was read.
struct Seen {
  int type = 0;              // KeyPress, ButtonRelease, MotionNotify ...
  unsigned int detail = 0;   // keycode or button
  unsigned int state = 0;    // modifier and button mask before the event
  int x = 0, y = 0;          // root coordinates
  KeySym keysym = NoSymbol;  // for key events
};

// The code point a keysym stands for, or 0.
char32_t CharOf(KeySym k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<char32_t>(k);
  if ((k & 0xFF000000UL) == 0x01000000UL) return static_cast<char32_t>(k & 0xFFFFFF);
  return 0;
}

// A window over the whole screen, with the keyboard focus, that records what
// reaches it.
class TestWindow {
 public:
  // `xkb` false: a client of the core protocol alone, as older toolkits
  // are, that learns of keymap changes from MappingNotify only.
  explicit TestWindow(const std::string& display, bool xkb = true) {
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
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ && win_; }
  ::Display* Connection() const { return dpy_; }

  // Everything the server has sent so far. The helper's answer to an input
  // means its events are on their way to the server, not yet that the
  // server has handled them: EventsUntil waits for them.
  std::vector<Seen> Events() {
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

  // Events until `done` holds for them, or until the timeout.
  std::vector<Seen> EventsUntil(const std::function<bool(const std::vector<Seen>&)>& done,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::vector<Seen> all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const Seen& s : Events()) all.push_back(s);
      if (done(all) || std::chrono::steady_clock::now() >= deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Events until at least `n` of the given types have come.
  std::vector<Seen> EventsUntil(std::size_t n, std::initializer_list<int> types);

  // The characters of the next `n` key presses (modifier keys left out),
  // read as they arrive, each looked up `lag` after it was read, as a client
  // busy with other work would.
  // `after_each`, when given, is called with the count so far and the key
  // event after each.
  std::u32string TypedAsItArrives(
      std::size_t n, std::chrono::microseconds lag, std::chrono::milliseconds timeout,
      const std::function<void(std::size_t, const XKeyEvent&)>& after_each = {}) {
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

  // After the first key it ever looks up, the client is busy for `d`
  // before it next talks to the server.
  void BusyAfterFirstLookup(std::chrono::milliseconds d) { busy_after_first_ = d; }

  std::pair<int, int> Pointer() const {
    Window root, child;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // The pointer once it is at `want`, or wherever it is after 2 s.
  std::pair<int, int> PointerOnceAt(std::pair<int, int> want) const {
    Eventually([&] { return Pointer() == want; });
    return Pointer();
  }

  // The whole core keymap.
  std::vector<KeySym> Keymap() const {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy_, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
    std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
    XFree(map);
    return out;
  }

  std::string AtomId(const char* name) const {
    return std::to_string(XInternAtom(dpy_, name, False));
  }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  bool looked_up_ = false;
  std::chrono::milliseconds busy_after_first_{0};
};

// The helper on pipes, as the parent runs it.
class Helper {
 public:
  // With no display named, the helper inherits this process's DISPLAY.
  explicit Helper(const std::optional<std::string>& display)
      : p_(HelperPath(), display ? std::vector<std::string>{"DISPLAY=" + *display}
                                 : std::vector<std::string>{}) {}
  ChildProcess& Process() { return p_; }

  // Sends one command (the JSON members after "id") and returns the answer
  // without its leading id, which must be the command's.
  std::string Call(const std::string& members) {
    std::string id = std::to_string(++id_);
    if (!p_.Write("{\"id\":" + id + "," + members + "}\n")) return "<no pipe>";
    std::string answer = p_.ReadLine().value_or("<no answer>");
    std::string prefix = "{\"id\":" + id + ",";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : answer;
  }
  std::string Input(const std::string& event) {
    return Call("\"op\":\"input\",\"event\":" + event);
  }

  // Probes, and arms on the listed display at `index`.
  bool ArmOn(std::size_t index) {
    std::vector<std::string> ds = Displays(Call("\"op\":\"probe\""));
    if (index >= ds.size()) return false;
    return Call("\"op\":\"arm\",\"display\":" + ds[index]) == kOk;
  }

  // The display objects of a probe answer, as JSON text.
  static std::vector<std::string> Displays(const std::string& answer) {
    std::vector<std::string> out;
    std::size_t at = answer.find("\"displays\":[");
    if (at == std::string::npos) return out;
    for (std::size_t open = answer.find('{', at); open != std::string::npos;
         open = answer.find('{', open + 1)) {
      std::size_t close = answer.find('}', open);
      if (close == std::string::npos) break;
      out.push_back(answer.substr(open, close - open + 1));
    }
    return out;
  }

 private:
  ChildProcess p_;
  int id_ = 0;
};

std::vector<Seen> OfType(const std::vector<Seen>& all, std::initializer_list<int> types) {
  std::vector<Seen> out;
  for (const Seen& s : all) {
    for (int t : types) {
      if (s.type == t) out.push_back(s);
    }
  }
  return out;
}

std::vector<Seen> TestWindow::EventsUntil(std::size_t n, std::initializer_list<int> types) {
  return EventsUntil([&](const std::vector<Seen>& all) { return OfType(all, types).size() >= n; });
}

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
  void EndSession(Helper& h) {
    h.Process().CloseStdin();
    EXPECT_EQ(h.Process().ExitCode(), 0);
    EXPECT_EQ(h.Process().ReadAllStderr(), "");
    EXPECT_EQ(window_->Keymap(), keymap_);
  }

  Xvfb x_;
  std::optional<TestWindow> window_;
  std::vector<KeySym> keymap_;
};

TEST_F(X11Session, ProbeListsTheScreenAndArmsOnIt) {
  Helper h(x_.DisplayName());
  EXPECT_EQ(h.Call("\"op\":\"permission\""), kOk);
  std::string probe = h.Call("\"op\":\"probe\"");
  EXPECT_EQ(probe, "\"ok\":true,\"version\":2,\"permission\":true,\"displays\":[{\"id\":\"" +
                       window_->AtomId("screen") +
                       "\",\"x\":0,\"y\":0,\"width\":1280,\"height\":800}]}");
  EXPECT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
  EndSession(h);
}

TEST_F(X11Session, TwoMonitorsAreListedWithTheirOffsetsAndMovesLandOnEach) {
  ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "left", "640/100x800/100+0+0", "screen"}), 0);
  ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "right", "640/100x700/100+640+100", "none"}), 0);
  Helper h(x_.DisplayName());
  std::vector<std::string> ds = Helper::Displays(h.Call("\"op\":\"probe\""));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0], "{\"id\":\"" + window_->AtomId("left") +
                       "\",\"x\":0,\"y\":0,\"width\":640,\"height\":800}");
  EXPECT_EQ(ds[1], "{\"id\":\"" + window_->AtomId("right") +
                       "\",\"x\":640,\"y\":100,\"width\":640,\"height\":700}");

  struct {
    std::size_t display;
    double x, y;
    std::pair<int, int> want;
  } cases[] = {
      {1, 0, 0, {640, 100}},       // the second monitor's origin
      {1, 1, 1, {1279, 799}},      // its last pixel
      {1, 0.5, 0.5, {960, 450}},   // 959.5 and 449.5 round up
      {0, 1, 1, {639, 799}},       // the first monitor's last pixel
      {0, 0.25, 0.5, {160, 400}},  // 159.75, 399.5
  };
  int position = 0;
  std::size_t armed = 99;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.display << " " << c.x << "," << c.y);
    if (armed != c.display) {
      ASSERT_TRUE(h.ArmOn(c.display));
      armed = c.display;
      position = 0;
    }
    EXPECT_EQ(h.Input(MoveEvent(c.x, c.y, ++position)), kOk);
    EXPECT_EQ(window_->PointerOnceAt(c.want), c.want);
  }
  EndSession(h);
}

TEST_F(X11Session, ButtonsDragAndDoubleClickReachTheWindow) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // Press at one point, drag to another, release there.
  EXPECT_EQ(h.Input(MoveEvent(0.25, 0.5, 1)), kOk);
  EXPECT_EQ(h.Input(ButtonEvent(0, true, 0.25, 0.5, 2)), kOk);
  EXPECT_EQ(h.Input(MoveEvent(0.5, 0.25, 3)), kOk);
  EXPECT_EQ(h.Input(ButtonEvent(0, false, 0.5, 0.25, 4)), kOk);
  std::vector<Seen> ev = window_->EventsUntil(2, {ButtonPress, ButtonRelease});
  std::vector<Seen> buttons = OfType(ev, {ButtonPress, ButtonRelease});
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].type, ButtonPress);
  EXPECT_EQ(buttons[0].detail, 1u);
  EXPECT_EQ(std::make_pair(buttons[0].x, buttons[0].y), std::make_pair(320, 400));
  EXPECT_EQ(buttons[1].type, ButtonRelease);
  EXPECT_EQ(buttons[1].detail, 1u);
  EXPECT_EQ(std::make_pair(buttons[1].x, buttons[1].y), std::make_pair(640, 200));
  // The motion between them carried the held button.
  std::vector<Seen> motion = OfType(ev, {MotionNotify});
  ASSERT_FALSE(motion.empty());
  EXPECT_EQ(std::make_pair(motion.back().x, motion.back().y), std::make_pair(640, 200));
  EXPECT_TRUE(motion.back().state & Button1Mask);

  // A double click is two presses; middle and secondary are X buttons 2, 3.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.Input(ButtonEvent(0, true, 0.75, 0.75, 5)), kOk);
    EXPECT_EQ(h.Input(ButtonEvent(0, false, 0.75, 0.75, 5)), kOk);
  }
  for (int b : {1, 2}) {
    EXPECT_EQ(h.Input(ButtonEvent(b, true, 0.75, 0.75, 5)), kOk);
    EXPECT_EQ(h.Input(ButtonEvent(b, false, 0.75, 0.75, 5)), kOk);
  }
  buttons =
      OfType(window_->EventsUntil(8, {ButtonPress, ButtonRelease}), {ButtonPress, ButtonRelease});
  ASSERT_EQ(buttons.size(), 8u);
  unsigned int want[] = {1, 1, 1, 1, 2, 2, 3, 3};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buttons[i].type, i % 2 ? ButtonRelease : ButtonPress);
    EXPECT_EQ(buttons[i].detail, want[i]);
    EXPECT_EQ(std::make_pair(buttons[i].x, buttons[i].y), std::make_pair(959, 599));
  }
  EndSession(h);
}

TEST_F(X11Session, KeysArriveByPositionWithModifierState) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  for (const std::string& e :
       {KeyEvent("ShiftLeft", true), KeyEvent("ControlLeft", true), KeyEvent("KeyA", true),
        KeyEvent("KeyA", false), KeyEvent("ControlLeft", false), KeyEvent("ShiftLeft", false),
        KeyEvent("AltLeft", true), KeyEvent("ArrowUp", true), KeyEvent("ArrowUp", false),
        KeyEvent("AltLeft", false)}) {
    EXPECT_EQ(h.Input(e), kOk) << e;
  }
  std::vector<Seen> keys = window_->EventsUntil(10, {KeyPress, KeyRelease});
  struct {
    int type;
    unsigned int keycode;  // evdev + 8
    unsigned int state;    // modifiers held before this event
  } want[] = {
      {KeyPress, 50, 0},                          // ShiftLeft
      {KeyPress, 37, ShiftMask},                  // ControlLeft
      {KeyPress, 38, ShiftMask | ControlMask},    // KeyA
      {KeyRelease, 38, ShiftMask | ControlMask},  //
      {KeyRelease, 37, ShiftMask | ControlMask},  //
      {KeyRelease, 50, ShiftMask},                //
      {KeyPress, 64, 0},                          // AltLeft
      {KeyPress, 111, Mod1Mask},                  // ArrowUp
      {KeyRelease, 111, Mod1Mask},                //
      {KeyRelease, 64, Mod1Mask},                 //
  };
  ASSERT_EQ(keys.size(), std::size(want));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i].type, want[i].type);
    EXPECT_EQ(keys[i].detail, want[i].keycode);
    EXPECT_EQ(keys[i].state, want[i].state);
  }
  EXPECT_EQ(keys[2].keysym, static_cast<KeySym>(XK_A));  // Shift+Ctrl on the A position
  EXPECT_EQ(keys[7].keysym, static_cast<KeySym>(XK_Up));
  EndSession(h);
}

TEST_F(X11Session, KeysFollowTheKeyNamesWhereKeycodesAreNotEvdev) {
  // The older keycode set moves the arrows, the right Alt and the Windows keys.
  ASSERT_EQ(x_.Run({"setxkbmap", "-keycodes", "xfree86", "-layout", "us"}), 0);
  window_->Events();
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  for (const char* code : {"ArrowUp", "KeyA", "MetaLeft"}) {
    EXPECT_EQ(h.Input(KeyEvent(code, true)), kOk);
    EXPECT_EQ(h.Input(KeyEvent(code, false)), kOk);
  }
  std::vector<Seen> presses = OfType(window_->EventsUntil(3, {KeyRelease}), {KeyPress});
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_EQ(presses[0].detail, 98u);  // <UP> in that set
  EXPECT_EQ(presses[0].keysym, static_cast<KeySym>(XK_Up));
  EXPECT_EQ(presses[1].detail, 38u);   // <AC01>
  EXPECT_EQ(presses[2].detail, 115u);  // <LWIN>
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

// Keycodes loaded anew while the helper runs are followed from then on.
TEST_F(X11Session, KeysFollowAKeymapLoadedWhileTheHelperRuns) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  EXPECT_EQ(h.Input(KeyEvent("ArrowUp", true)), kOk);
  EXPECT_EQ(h.Input(KeyEvent("ArrowUp", false)), kOk);
  ASSERT_EQ(x_.Run({"setxkbmap", "-keycodes", "xfree86", "-layout", "us"}), 0);
  EXPECT_EQ(h.Input(KeyEvent("ArrowUp", true)), kOk);
  EXPECT_EQ(h.Input(KeyEvent("ArrowUp", false)), kOk);
  std::vector<Seen> presses = OfType(window_->EventsUntil(2, {KeyRelease}), {KeyPress});
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].detail, 111u);  // evdev <UP>
  EXPECT_EQ(presses[1].detail, 98u);   // <UP> in the older set
  EXPECT_EQ(presses[1].keysym, static_cast<KeySym>(XK_Up));
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

TEST_F(X11Session, TextArrivesAsItsCharactersAndTheKeymapIsRestored) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // ASCII through the layout's own keys (the capital with Shift), Latin-1,
  // beyond Latin-1 and astral through borrowed keycodes, a repeat.
  const std::u32string want = U"Hé€😀中éa z";
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  // Read at once, while the borrowed keycodes still carry the characters.
  std::vector<Seen> keys = window_->Events();
  std::u32string typed;
  std::vector<Seen> modifiers;
  for (const Seen& s : OfType(keys, {KeyPress, KeyRelease})) {
    if (IsModifierKey(s.keysym)) {
      modifiers.push_back(s);
      continue;
    }
    if (s.type != KeyPress) continue;
    typed.push_back(CharOf(s.keysym));
    // No modifier of the helper's own, but the Shift the layout's H needs.
    EXPECT_EQ(s.state, typed.back() == U'H' ? ShiftMask : 0u);
  }
  EXPECT_EQ(typed, want);
  EXPECT_EQ(OfType(keys, {KeyRelease}).size(), want.size() + modifiers.size() / 2);
  // That Shift is pressed once and let go again.
  ASSERT_EQ(modifiers.size(), 2u);
  EXPECT_EQ(modifiers[0].type, KeyPress);
  EXPECT_EQ(modifiers[1].type, KeyRelease);
  EXPECT_EQ(modifiers[0].keysym, static_cast<KeySym>(XK_Shift_L));
  EndSession(h);
}

TEST_F(X11Session, TextBeyondTheSpareKeycodesReachesAClientThatIsBehind) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // 60 distinct characters: more than the server's spare keycodes, so
  // keycodes are lent again within the one text.
  std::u32string want;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) want.push_back(c);
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::milliseconds(1),
                                      std::chrono::seconds(20));
  });
  std::string answer = h.Input(TextEvent(want));
  client.join();
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(typed, want);
  EndSession(h);
}

// A client that looks each key's character up when it reads the key, in
// the keymap of that moment, as browsers do, and that answers pings in the
// order of its events. It stops reading for a while after the first key, far
// longer than any wait between rounds: the helper must not give a keycode a
// new character before the client has read the strokes through it.
TEST_F(X11Session, AClientThatAnswersPingsReadsEveryStrokeBeforeItsKeycodeChanges) {
  ::Display* dpy = XOpenDisplay(x_.DisplayName().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes at{};
  at.override_redirect = True;
  at.event_mask = KeyPressMask | StructureNotifyMask;
  const Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 400, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &at);
  Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  XSetWMProtocols(dpy, win, &ping, 1);
  XMapRaised(dpy, win);
  XEvent ev;
  do {
    XMaskEvent(dpy, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);

  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // 60 distinct characters: four rounds through the spare keycodes.
  std::u32string want;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) want.push_back(c);
  std::u32string typed;
  int pings = 0;
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (typed.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      if (XPending(dpy) == 0) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == ping) {
        e.xclient.window = DefaultRootWindow(dpy);
        XSendEvent(dpy, DefaultRootWindow(dpy), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(dpy);
        ++pings;
        continue;
      }
      if (e.type != KeyPress) continue;
      if (typed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(e.xkey.keycode), 1, &per);
      typed.push_back(syms && per > 0 ? CharOf(syms[0]) : 0);
      if (syms) XFree(syms);
    }
  });
  const std::string answer = h.Input(TextEvent(want));
  client.join();
  EXPECT_EQ(answer, kOk);
  EXPECT_EQ(typed, want);
  EXPECT_GT(pings, 0);
  XCloseDisplay(dpy);
  EndSession(h);
}

// The characters of the key presses among `seen`, modifier keys left out.
std::u32string Typed(const std::vector<Seen>& seen) {
  std::u32string typed;
  for (const Seen& s : OfType(seen, {KeyPress})) {
    if (!IsModifierKey(s.keysym)) typed.push_back(CharOf(s.keysym));
  }
  return typed;
}

// Two helpers on one display lend the same spare keycodes: each looks at
// the server before it lends or types through one, so neither takes the
// other's.
TEST_F(X11Session, TwoHelpersOnOneDisplayKeepToTheirOwnKeycodes) {
  Helper a(x_.DisplayName()), b(x_.DisplayName());
  ASSERT_TRUE(a.ArmOn(0));
  ASSERT_TRUE(b.ArmOn(0));
  window_->Events();
  std::u32string typed;
  for (auto [h, text] : {std::pair{&a, U"αβγ"}, {&b, U"ξ"}, {&a, U"δεζ"}, {&b, U"ξ"}}) {
    EXPECT_EQ(h->Input(TextEvent(text)), kOk);
    // Read before the next one types, while the keycodes still carry them.
    typed += Typed(window_->Events());
  }
  EXPECT_EQ(typed, U"αβγξδεζξ");
  b.Process().CloseStdin();
  EXPECT_EQ(b.Process().ExitCode(), 0);
  EndSession(a);
}

// A keymap loaded anew (another layout) while keycodes are lent takes them
// over; the helper notices and lends again instead of typing through them.
TEST_F(X11Session, AKeymapLoadedWhileKeycodesAreLentIsFollowed) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  // Within the hold of those keycodes.
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "jp"}), 0);
  ASSERT_LT(std::chrono::steady_clock::now() - before, kHoldForTests);
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  // Another client mapping a lent keycode to something of its own.
  const std::vector<KeySym> lent = window_->Keymap();
  int lo = 0, hi = 0;
  XDisplayKeycodes(window_->Connection(), &lo, &hi);
  const std::size_t per = lent.size() / static_cast<std::size_t>(hi - lo + 1);
  for (std::size_t i = 0; i < lent.size(); i += per) {
    if (lent[i] == 0x010003B2) {  // β
      KeySym q[2] = {XK_q, XK_Q};
      XChangeKeyboardMapping(window_->Connection(), lo + static_cast<int>(i / per), 2, q, 1);
    }
  }
  window_->Events();
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(Typed(window_->Events()), U"αβγ");
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
  // Nothing it lent is left in the keymap; the q stays.
  std::vector<KeySym> after = window_->Keymap();
  for (KeySym k : {0x010003B1UL, 0x010003B2UL, 0x010003B3UL}) {
    EXPECT_EQ(std::count(after.begin(), after.end(), k), 0) << std::hex << k;
  }
  EXPECT_GE(std::count(after.begin(), after.end(), static_cast<KeySym>(XK_q)), 2);
}

// A long text that would outlast the heartbeat window stops where the
// window ends and fails; what the parent held is released right after.
TEST_F(X11Session, ALongTextStopsWhenTheWindowEnds) {
  Helper h(x_.DisplayName());
  window_->Events();
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
  // Everything that reaches the window, with when it came.
  std::vector<std::pair<Seen, std::chrono::steady_clock::time_point>> seen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const Seen& s : window_->Events())
        seen.emplace_back(s, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_until(armed + std::chrono::milliseconds(2500));
  std::string answer = h.Input(TextEvent(LongestText()));
  // Well past the point where it would have finished.
  std::this_thread::sleep_until(armed + std::chrono::seconds(6));
  stop = true;
  reader.join();
  EXPECT_EQ(answer, Failed("input_denied", true));
  const auto window_end = armed + std::chrono::seconds(3);
  std::size_t typed = 0, late = 0;
  std::optional<std::chrono::steady_clock::time_point> shift_up;
  for (const auto& [s, when] : seen) {
    if (s.type == KeyPress && !IsModifierKey(s.keysym)) {
      ++typed;
      // The arm was answered after it was sent: slack for the way here.
      if (when > window_end + std::chrono::milliseconds(100)) ++late;
    }
    if (s.type == KeyRelease && s.detail == 50) shift_up = when;
  }
  EXPECT_EQ(late, 0u) << "characters typed after the window ended";
  EXPECT_GT(typed, 0u);
  EXPECT_LT(typed, LongestText().size());
  ASSERT_TRUE(shift_up.has_value());
  EXPECT_LT(*shift_up, window_end + std::chrono::milliseconds(200));
  EndSession(h);
}

// The longest text, sent just after a heartbeat, arrives whole.
TEST_F(X11Session, TheLongestTextArrivesWhole) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  const std::u32string want = LongestText();
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  client.join();
  EXPECT_EQ(typed, want);
  EndSession(h);
}

// The prose of testing/prose/, as code points.
std::u32string Prose(const std::string& name) {
  std::ifstream in(std::string(DESKTOPINPUT_PROSE_DIR) + "/" + name);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<char32_t> cps = CodePoints(s);
  return std::u32string(cps.begin(), cps.end());
}

std::u32string Times(char32_t first, int distinct, int times) {
  std::u32string out;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < distinct; ++i) out.push_back(first + static_cast<char32_t>(i));
  }
  return out;
}

// Texts through lent keycodes reach every kind of client with their
// characters: one that reads keymap changes from XKB's notices and one of
// the core protocol alone, with a key of the parent's held through the text
// and without. Each run lends every spare keycode anew, in one round.
struct ClientKind {
  bool xkb;
  bool held;
};
class X11TextClients : public X11Session, public ::testing::WithParamInterface<ClientKind> {};

TEST_P(X11TextClients, ReadEveryCharacterOfEveryRound) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // Ten runs: a client that misses one round in two is caught with
  // certainty but for one chance in a thousand.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A client new to the display each time, that has read no key yet and
    // is held up for a moment once it has: Xlib asks for the notices of
    // keymap changes only then, after it fetched the keymap. The held key
    // is the first it looks up, right before the text's change.
    TestWindow client(x_.DisplayName(), GetParam().xkb);
    ASSERT_TRUE(client.Ok());
    client.BusyAfterFirstLookup(std::chrono::milliseconds(5));
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    const std::u32string want = Times(static_cast<char32_t>(0x4E00 + 20 * run), 19, 1);
    std::u32string typed;
    std::thread reader([&] {
      typed = client.TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(10));
    });
    // The key goes down right before the text, as the parent sends them.
    if (GetParam().held) {
      EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
    }
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    reader.join();
    EXPECT_EQ(typed, want);
    if (GetParam().held) {
      EXPECT_EQ(h.Input(KeyEvent("ShiftLeft", false)), kOk);
    }
  }
  EndSession(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, X11TextClients,
                         ::testing::Values(ClientKind{true, false}, ClientKind{true, true},
                                           ClientKind{false, false}, ClientKind{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.xkb ? "Xkb" : "CoreOnly") +
                                  (info.param.held ? "WithAKeyHeld" : "");
                         });

// Texts whose characters come back after the round that first lent them,
// and prose in several scripts on a US layout, reach a client that reads
// them as they arrive, exactly.
TEST_F(X11Session, RepeatedCharactersAndProseArriveExactly) {
  const struct {
    const char* what;
    std::u32string text;
  } cases[] = {
      {"20 distinct twice", Times(0x4E00, 20, 2)},
      {"21 distinct twice", Times(0x4E00, 21, 2)},
      {"25 distinct twice", Times(0x4E00, 25, 2)},
      {"38 distinct twice", Times(0x4E00, 38, 2)},
      {"10 distinct five times", Times(0x3B1, 10, 5)},
      {"Chinese", Prose("zh.txt")},
      {"Japanese", Prose("ja.txt")},
      {"Russian", Prose("ru.txt")},
      {"Greek", Prose("el.txt")},
      {"accents and emoji", Prose("mix.txt")},
  };
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), 30u) << c.what;
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(c.text.size(), std::chrono::microseconds(100),
                                        std::chrono::seconds(20));
    });
    EXPECT_EQ(h.Input(TextEvent(c.text)), kOk) << c.what;
    client.join();
    EXPECT_EQ(typed, c.text) << c.what;
  }
  EndSession(h);
}

// A helper killed while it types, its watcher killed first (the
// out-of-memory killer may take both), leaves keycodes lent; the next helper
// takes them back, so that the most distinct text still goes through all of
// them.
TEST_F(X11Session, KeycodesOfAKilledHelperAreTakenBack) {
  const std::u32string text = Prose("zh.txt");
  for (int i = 0; i < 3; ++i) {
    Helper dying(x_.DisplayName());
    ASSERT_TRUE(dying.ArmOn(0));
    const std::optional<pid_t> watcher = WatcherOf(dying.Process().Pid());
    ASSERT_TRUE(watcher.has_value()) << "no watcher";
    window_->Events();
    ASSERT_TRUE(
        dying.Process().Write("{\"id\":99,\"op\":\"input\",\"event\":" + TextEvent(text) + "}\n"));
    // Killed once some of it has arrived, keycodes lent.
    window_->EventsUntil(20, {KeyPress});
    kill(*watcher, SIGKILL);
    kill(dying.Process().Pid(), SIGKILL);
    dying.Process().Wait();
  }
  window_->Events();
  EXPECT_NE(window_->Keymap(), keymap_) << "the killed helpers left nothing lent";
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  const std::u32string want = LongestText();
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  EXPECT_EQ(h.Input(TextEvent(want)), kOk);
  client.join();
  EXPECT_EQ(typed, want);
  // And the keymap is as it was before any of them.
  EndSession(h);
}

// While one helper types through every spare keycode, a second one's text
// waits for them, within its own window, and then goes through whole.
TEST_F(X11Session, ASecondHelperWaitsForKeycodesAnotherLends) {
  Helper a(x_.DisplayName()), b(x_.DisplayName());
  ASSERT_TRUE(a.ArmOn(0));
  ASSERT_TRUE(b.ArmOn(0));
  window_->Events();
  const std::u32string first = Times(0x4E00, 19, 2), second = U"αβγδ";
  std::u32string typed;
  std::thread client([&] {
    typed = window_->TypedAsItArrives(first.size() + second.size(), std::chrono::microseconds(0),
                                      std::chrono::seconds(20));
  });
  std::string answer_a, answer_b;
  std::thread other([&] { answer_a = a.Input(TextEvent(first)); });
  // b starts once a has lent them all.
  Eventually([&] {
    const std::vector<KeySym> now = window_->Keymap();
    return std::count(now.begin(), now.end(), static_cast<KeySym>(0x01004E12)) > 0;
  });
  answer_b = b.Input(TextEvent(second));
  other.join();
  client.join();
  EXPECT_EQ(answer_a, kOk);
  EXPECT_EQ(answer_b, kOk);
  EXPECT_EQ(typed, first + second);
  b.Process().CloseStdin();
  EXPECT_EQ(b.Process().ExitCode(), 0);
  EndSession(a);
}

// Keycodes go back after their hold with no command to come, armed or not.
TEST_F(X11Session, AnIdleHelperGivesItsKeycodesBack) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(TextEvent(U"αβγ")), kOk);
  EXPECT_EQ(h.Call("\"op\":\"stop\""), kOk);
  EXPECT_NE(window_->Keymap(), keymap_);
  EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
  EndSession(h);
}

// Another client's list of lent keycodes is a hint only: one that names
// the layout's own keys, or is no list at all, changes nothing of theirs.
// Each helper types through spare keycodes and the layout's A and Q, and
// the keymap is as it was once it ends.
TEST_F(X11Session, AForgedListOfLentKeycodesLeavesTheLayoutAlone) {
  ::Display* forger = window_->Connection();
  const Atom list = XInternAtom(forger, kLentProperty, False);
  const Window root = DefaultRootWindow(forger);
  // Every keycode that types something, with the keysym it shows, 3000 times
  // over: as a dead helper's list would name keycodes it lent.
  std::vector<long> every;
  {
    int lo = 0, hi = 0;
    XDisplayKeycodes(forger, &lo, &hi);
    const std::size_t per = keymap_.size() / static_cast<std::size_t>(hi - lo + 1);
    for (std::size_t i = 0; every.size() < 6000; i = (i + per) % keymap_.size()) {
      if (keymap_[i] == NoSymbol) continue;
      every.push_back(lo + static_cast<long>(i / per));
      every.push_back(static_cast<long>(keymap_[i]));
    }
  }
  const struct {
    const char* name;
    std::vector<long> items;
    Atom type;
  } cases[] = {
      // A and Q, with the keysyms they show.
      {"A and Q", {38, XK_a, 24, XK_q}, XA_CARDINAL},
      // An odd length: A, then half of Q.
      {"odd length", {38, XK_a, 24}, XA_CARDINAL},
      // The same numbers as another type.
      {"STRING", {38, XK_a, 24, XK_q}, XA_STRING},
      // 3000 pairs, more than a helper reads.
      {"3000 pairs", every, XA_CARDINAL},
  };
  const std::u32string want = U"\u2713a\u00e9q\u20ac aq";  // ✓aéq€ aq
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == XA_STRING) {
      const std::string text = "38 97 24 113";
      XChangeProperty(forger, root, list, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    } else {
      XChangeProperty(forger, root, list, c.type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.items.data()),
                      static_cast<int>(c.items.size()));
    }
    window_->Events();
    Helper h(x_.DisplayName());
    ASSERT_TRUE(h.ArmOn(0));
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    EXPECT_EQ(Typed(window_->Events()), want);
    EndSession(h);
    XDeleteProperty(forger, root, list);
    window_->Events();
  }
}

// A client that takes the selections through which helpers lend keycodes
// is no helper: the keycodes a killed helper lent go back all the same, by
// its watcher when it outlives the helper, else by the next helper.
TEST_F(X11Session, SelectionsTakenByAClientThatIsNoHelperKeepNothingLent) {
  const struct {
    const char* name;
    bool watcher_too;  // killed with the helper
  } cases[] = {
      {"the watcher gives them back", false},
      {"the next helper takes them back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::Display* forger = XOpenDisplay(x_.DisplayName().c_str());
    ASSERT_NE(forger, nullptr);
    const Window own = XCreateSimpleWindow(forger, DefaultRootWindow(forger), 0, 0, 1, 1, 0, 0, 0);
    Helper dying(x_.DisplayName());
    ASSERT_TRUE(dying.ArmOn(0));
    const std::optional<pid_t> watcher = WatcherOf(dying.Process().Pid());
    ASSERT_TRUE(watcher.has_value()) << "no watcher";
    EXPECT_EQ(dying.Input(TextEvent(Times(0x3B1, 12, 1))), kOk);
    ASSERT_NE(window_->Keymap(), keymap_);
    // Every lending selection, while the helper still holds them.
    for (int kc = 8; kc < 256; ++kc) {
      const std::string name = kLentSelectionPrefix + std::to_string(kc);
      XSetSelectionOwner(forger, XInternAtom(forger, name.c_str(), False), own, CurrentTime);
    }
    XSync(forger, False);
    if (c.watcher_too) kill(*watcher, SIGKILL);
    kill(dying.Process().Pid(), SIGKILL);
    dying.Process().Wait();
    if (c.watcher_too) {
      Helper next(x_.DisplayName());
      ASSERT_TRUE(next.ArmOn(0));
      EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
      EndSession(next);
    } else {
      EXPECT_TRUE(Eventually([&] { return window_->Keymap() == keymap_; }));
    }
    XCloseDisplay(forger);
  }
}

// The keyboard changed by someone else in the middle of a text: the rest is
// typed as the keyboard is then. The change comes while the helper waits
// between two rounds of lent keycodes, once the client has read the first.
enum class MidText { kGroup, kLayout, kShift };

class X11MidText : public X11Session, public ::testing::WithParamInterface<MidText> {};

TEST_P(X11MidText, TheRestFollowsTheKeyboard) {
  if (GetParam() == MidText::kGroup) {
    ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "us,ru"}), 0);
    window_->Events();
  }
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  // ASCII, 19 characters that take every spare keycode, then one more that
  // needs a new round, and ASCII that the change retypes (y and z swap on a
  // German layout; Latin letters are on no key of the Russian group).
  const std::u32string head = U"Quiet yak zone. ";
  const std::u32string lent = Times(0x3B1, 19, 1);
  // Few enough distinct letters that they fit the keycodes the next round
  // can lend, where the change leaves them on no key.
  const std::u32string tail = U"ω lazy fuzzy yoyo zigzag Zebra Yes 123.";
  const std::u32string want = head + lent + tail;
  const std::size_t at = head.size() + lent.size();  // the change comes after this many
  ::Display* dpy = window_->Connection();
  const auto shift_r = static_cast<unsigned int>(XKeysymToKeycode(dpy, XK_Shift_R));
  auto change = [&](bool undo) {
    switch (GetParam()) {
      case MidText::kGroup:
        XkbLockGroup(dpy, XkbUseCoreKbd, undo ? 0 : 1);
        XSync(dpy, False);
        break;
      case MidText::kLayout:
        x_.Run({"setxkbmap", "-layout", undo ? "us" : "de"});
        break;
      case MidText::kShift:
        XTestFakeKeyEvent(dpy, shift_r, undo ? False : True, CurrentTime);
        XSync(dpy, False);
        break;
    }
  };
  // Whether the change was in force when the tail's "z" (the third letter
  // after the change) went out. A client far behind makes the change only
  // once the helper typed past it: such a run shows nothing of the helper
  // (and Xlib, which takes in a new keymap as it reads the notice, may then
  // look up key events queued before it with the new one), so it is tried
  // again.
  auto changed = [&](const XKeyEvent& z) {
    switch (GetParam()) {
      case MidText::kGroup:
        return XkbGroupForCoreState(z.state) == 1;
      case MidText::kLayout:
        return z.keycode == KEY_Y + 8;  // where a German layout has its z
      case MidText::kShift:
        return (z.state & ShiftMask) != 0;
    }
    return false;
  };
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    bool in_force = false;
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                        std::chrono::seconds(20),
                                        [&](std::size_t n, const XKeyEvent& ev) {
                                          if (n == at) change(false);
                                          if (n == at + 5) in_force = changed(ev);
                                        });
    });
    EXPECT_EQ(h.Input(TextEvent(want)), kOk);
    client.join();
    if (in_force) {
      EXPECT_EQ(typed, want) << "attempt " << attempt;
    }
    shown = in_force;
    change(true);
  }
  EXPECT_TRUE(shown) << "the change never came while the helper waited, or it never followed";
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, X11MidText,
                         ::testing::Values(MidText::kGroup, MidText::kLayout, MidText::kShift),
                         [](const auto& info) {
                           switch (info.param) {
                             case MidText::kGroup:
                               return std::string("Group");
                             case MidText::kLayout:
                               return std::string("Layout");
                             case MidText::kShift:
                               return std::string("Shift");
                           }
                           return std::string();
                         });

// A German layout loaded just before a text of layout keys and then lent
// keycodes: the whole text arrives, time after time.
TEST_F(X11Session, ATextRightAfterALayoutLoadArrivesWhole) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  const std::u32string want = U"Grüße yz äöü αβγ";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(x_.Run({"setxkbmap", "-layout", "de"}), 0);
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    window_->Events();
    std::u32string typed;
    std::thread client([&] {
      typed = window_->TypedAsItArrives(want.size(), std::chrono::microseconds(0),
                                        std::chrono::seconds(10));
    });
    EXPECT_EQ(h.Input(TextEvent(want)), kOk) << "run " << i;
    client.join();
    EXPECT_EQ(typed, want) << "run " << i;
  }
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
}

TEST_F(X11Session, WheelClicksGoTheRightWay) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  struct {
    double dx, dy;
    std::vector<unsigned int> buttons;  // X buttons clicked, in order
  } cases[] = {
      {0, 160, {5, 5, 5}},  // down: 3 clicks per 160 px
      {0, -60, {4}},        // up
      {160, 0, {7, 7, 7}},  // right
      {-60, 0, {6}},        // left
      {0, 20, {}},          // too little for a click ...
      {0, 20, {}},          //
      {0, 20, {5}},         // ... until it adds up
      {0, -20, {}},         // a flip starts afresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    EXPECT_EQ(h.Input(WheelEvent(c.dx, c.dy, 0.25, 0.75)), kOk);
    std::vector<Seen> got =
        OfType(window_->EventsUntil(2 * c.buttons.size(), {ButtonPress, ButtonRelease}),
               {ButtonPress, ButtonRelease});
    ASSERT_EQ(got.size(), 2 * c.buttons.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, i % 2 ? ButtonRelease : ButtonPress);
      EXPECT_EQ(got[i].detail, c.buttons[i / 2]);
      EXPECT_EQ(std::make_pair(got[i].x, got[i].y), std::make_pair(320, 599));
    }
    EXPECT_EQ(window_->PointerOnceAt({320, 599}), std::make_pair(320, 599));
  }
  EndSession(h);
  // The helper has ended, so the server has handled all it sent: the last
  // wheel event, too little for a click, clicked nothing late.
  EXPECT_TRUE(OfType(window_->Events(), {ButtonPress, ButtonRelease}).empty());
}

TEST_F(X11Session, WheelSplitsClickAsTheirSumWould) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  window_->Events();
  // Eight of 40 px are 320 px, 6 clicks down as one wheel of 320 px would
  // make; four of 40 px up are 3 clicks up.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.Input(WheelEvent(0, 40, 0.25, 0.75)), kOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.Input(WheelEvent(0, -40, 0.25, 0.75)), kOk);
  // Once the helper has ended, the server has handled all it sent.
  EndSession(h);
  std::vector<unsigned int> pressed;
  for (const Seen& s :
       OfType(window_->EventsUntil(18, {ButtonPress, ButtonRelease}), {ButtonPress})) {
    pressed.push_back(s.detail);
  }
  EXPECT_EQ(pressed, (std::vector<unsigned int>{5, 5, 5, 5, 5, 5, 4, 4, 4}));
}

// The display named by "id" in a probe answer, as JSON text; empty when
// none is listed with that id.
std::string ListedAs(const std::string& probe, const std::string& id) {
  for (const std::string& d : Helper::Displays(probe)) {
    if (d.rfind("{\"id\":\"" + id + "\",", 0) == 0) return d;
  }
  return "";
}

// Monitors added, moved and deleted, the screen resized and its CRTC turned
// off (the fallback display "0" then), each between two inputs: the input
// after a change that takes the armed display away is refused with
// display_changed and posts nothing, and the probe after it lists the new
// state.
TEST_F(X11Session, DisplayChangesBetweenInputsAreCaught) {
  Helper h(x_.DisplayName());
  const std::string changed = Failed("display_changed", true);
  const std::string screen = window_->AtomId("screen");
  auto arm = [&](const std::string& id) {
    std::string d = ListedAs(h.Call("\"op\":\"probe\""), id);
    return !d.empty() && h.Call("\"op\":\"arm\",\"display\":" + d) == kOk;
  };
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> change;  // xrandr arguments
    bool refused;                                  // the next input gets display_changed
    std::string arm;                               // then arm on this id ...
    std::string shown;                             // ... listed as this
  };
  const Step steps[] = {
      {"a monitor added beside",
       {{"--setmonitor", "extra", "640/100x400/100+0+0", "none"}},
       false,
       window_->AtomId("extra"),
       "{\"id\":\"" + window_->AtomId("extra") +
           "\",\"x\":0,\"y\":0,\"width\":640,\"height\":400}"},
      {"the armed monitor deleted",
       {{"--delmonitor", "extra"}},
       true,
       screen,
       "{\"id\":\"" + screen + "\",\"x\":0,\"y\":0,\"width\":1280,\"height\":800}"},
      {"a monitor set on the armed output",
       {{"--setmonitor", "left", "640/100x800/100+0+0", "screen"}},
       true,
       window_->AtomId("left"),
       "{\"id\":\"" + window_->AtomId("left") + "\",\"x\":0,\"y\":0,\"width\":640,\"height\":800}"},
      {"the armed monitor moved",
       {{"--delmonitor", "left"}, {"--setmonitor", "left", "640/100x800/100+640+0", "screen"}},
       true,
       window_->AtomId("left"),
       "{\"id\":\"" + window_->AtomId("left") +
           "\",\"x\":640,\"y\":0,\"width\":640,\"height\":800}"},
      {"back to the screen's own monitor",
       {{"--delmonitor", "left"}},
       true,
       screen,
       "{\"id\":\"" + screen + "\",\"x\":0,\"y\":0,\"width\":1280,\"height\":800}"},
      // Its CRTC off, the screen has no monitor: the whole screen is "0".
      // xrandr reports a failure here (it cannot keep the old size), but the
      // CRTC is off.
      {"no monitor left",
       {{"--output", "screen", "--off"}},
       true,
       "0",
       "{\"id\":\"0\",\"x\":0,\"y\":0,\"width\":1280,\"height\":800}"},
      {"the screen resized under the fallback display",
       {{"--fb", "1024x768"}},
       true,
       "0",
       "{\"id\":\"0\",\"x\":0,\"y\":0,\"width\":1024,\"height\":768}"},
  };
  ASSERT_TRUE(arm(screen));
  int position = 0;
  EXPECT_EQ(h.Input(MoveEvent(0.5, 0.5, ++position)), kOk);
  EXPECT_EQ(window_->PointerOnceAt({640, 400}), std::make_pair(640, 400));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const std::vector<std::string>& c : s.change) {
      std::vector<std::string> args = {"xrandr"};
      args.insert(args.end(), c.begin(), c.end());
      x_.Run(args);
    }
    // A point no step's display maps (1, 1) onto.
    EXPECT_EQ(h.Input(MoveEvent(1, 1, ++position)), s.refused ? changed : kOk);
    std::string probe = h.Call("\"op\":\"probe\"");
    EXPECT_EQ(ListedAs(probe, s.arm), s.shown) << probe;
    ASSERT_TRUE(arm(s.arm));
    position = 0;
    // Moves land on the newly armed display, the last pixel included.
    EXPECT_EQ(h.Input(MoveEvent(0.5, 0.5, ++position)), kOk);
    EXPECT_EQ(h.Input(MoveEvent(1, 1, ++position)), kOk);
  }
  // Every move that was answered display_changed posted nothing: the only
  // motion to the far corners is that of the accepted moves (and the one of
  // the resize, which brings the pointer back onto the smaller screen).
  EXPECT_EQ(h.Input(MoveEvent(0, 0, ++position)), kOk);
  std::vector<Seen> motion = OfType(window_->EventsUntil([](const std::vector<Seen>& all) {
    return !all.empty() && all.back().x == 0 && all.back().y == 0;
  }),
                                    {MotionNotify});
  std::vector<std::pair<int, int>> corners;
  for (const Seen& m : motion) {
    if (m.x == 1279 || m.x == 639 || m.x == 1023) corners.emplace_back(m.x, m.y);
  }
  const std::vector<std::pair<int, int>> want = {{1279, 799}, {639, 399},  {1279, 799},
                                                 {639, 799},  {1279, 799}, {1279, 799},
                                                 {1279, 799}, {1023, 767}, {1023, 767}};
  EXPECT_EQ(corners, want);
  EndSession(h);
}

// A change followed at once by an input, made by this process so that no
// tool's start and end lie between them: the server's announcement of the
// change is in before the input, and the input is refused.
TEST_F(X11Session, AnInputRightAfterAChangeSeesIt) {
  Helper h(x_.DisplayName());
  ::Display* dpy = window_->Connection();
  const Window root = DefaultRootWindow(dpy);
  const Atom name = XInternAtom(dpy, "quick", False);
  const std::string id = std::to_string(name);
  bool listed = false;
  auto place = [&](int x) {
    if (listed) XRRDeleteMonitor(dpy, root, name);
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
    m->name = name;
    m->x = x;
    m->width = 640;
    m->height = 400;
    m->mwidth = 100;
    m->mheight = 100;
    XRRSetMonitor(dpy, root, m);
    XFree(m);
    XSync(dpy, False);
    listed = true;
  };
  place(0);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    std::string d = ListedAs(h.Call("\"op\":\"probe\""), id);
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(h.Call("\"op\":\"arm\",\"display\":" + d), kOk);
    EXPECT_EQ(h.Input(MoveEvent(0.5, 0.5, 1)), kOk);
    place(i % 2 ? 100 : 0);
    EXPECT_EQ(h.Input(MoveEvent(0.5, 0.5, 2)), Failed("display_changed", true));
  }
  XRRDeleteMonitor(dpy, root, name);
  XSync(dpy, False);
  EndSession(h);
}

// On a keymap without the key name that a key goes by (here the right
// Windows key), that key cannot be pressed, so it is never down: its
// release is done, and the helper stops and arms again as ever.
TEST_F(X11Session, AKeyWithNoKeycodeIsNeverDown) {
  ASSERT_EQ(x_.Run({"setxkbmap", "-keycodes", "xfree86", "-layout", "us"}), 0);
  ASSERT_EQ(
      x_.Run({"sh", "-c", "xkbcomp -xkb \"$DISPLAY\" - | grep -v RWIN | xkbcomp - \"$DISPLAY\""}),
      0);
  window_->Events();
  keymap_ = window_->Keymap();
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(KeyEvent("MetaRight", true)), Failed("input_denied", true));
  EXPECT_EQ(h.Call("\"op\":\"stop\""), kOk);
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(KeyEvent("MetaRight", false)), kOk);
  EXPECT_EQ(h.Input(KeyEvent("KeyA", true)), kOk);
  EXPECT_EQ(h.Call("\"op\":\"cleanup\",\"keys\":[\"MetaRight\",\"KeyA\"]"), kOk);
  std::vector<Seen> keys =
      OfType(window_->EventsUntil(2, {KeyPress, KeyRelease}), {KeyPress, KeyRelease});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].type, KeyPress);
  EXPECT_EQ(keys[0].detail, 38u);  // <AC01>
  EXPECT_EQ(keys[1].type, KeyRelease);
  EXPECT_EQ(keys[1].detail, 38u);
  EXPECT_TRUE(h.ArmOn(0));
  EndSession(h);
}

// However the session ends, a held key and button are released.
enum class Ending { kStop, kMissedHeartbeat, kEndOfInput };

class X11Releases : public X11Session, public ::testing::WithParamInterface<Ending> {};

TEST_P(X11Releases, HeldKeyAndButtonAreReleased) {
  Helper h(x_.DisplayName());
  ASSERT_TRUE(h.ArmOn(0));
  EXPECT_EQ(h.Input(KeyEvent("KeyQ", true)), kOk);
  EXPECT_EQ(h.Input(ButtonEvent(2, true, 0.5, 0.5)), kOk);
  EXPECT_EQ(
      OfType(window_->EventsUntil(2, {KeyPress, ButtonPress}), {KeyPress, ButtonPress}).size(), 2u);
  switch (GetParam()) {
    case Ending::kStop:
      EXPECT_EQ(h.Call("\"op\":\"stop\""), kOk);
      break;
    case Ending::kMissedHeartbeat:
      break;  // the helper lets go by itself 3 s after the arm
    case Ending::kEndOfInput:
      h.Process().CloseStdin();
      EXPECT_EQ(h.Process().ExitCode(), 0);
      break;
  }
  auto released = [](const std::vector<Seen>& all) {
    return OfType(all, {KeyRelease, ButtonRelease}).size() >= 2;
  };
  std::vector<Seen> rel =
      OfType(window_->EventsUntil(released, std::chrono::seconds(6)), {KeyRelease, ButtonRelease});
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].type, KeyRelease);
  EXPECT_EQ(rel[0].detail, 24u);  // KeyQ
  EXPECT_EQ(rel[1].type, ButtonRelease);
  EXPECT_EQ(rel[1].detail, 3u);
  // Released where the pointer was, with no move of its own.
  EXPECT_EQ(std::make_pair(rel[1].x, rel[1].y), std::make_pair(640, 400));
  if (GetParam() == Ending::kMissedHeartbeat) {
    EXPECT_EQ(h.Input(KeyEvent("KeyQ", false)), Failed("not_armed", true));
  }
  EndSession(h);
}

INSTANTIATE_TEST_SUITE_P(Endings, X11Releases,
                         ::testing::Values(Ending::kStop, Ending::kMissedHeartbeat,
                                           Ending::kEndOfInput),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::kStop:
                               return "Stop";
                             case Ending::kMissedHeartbeat:
                               return "MissedHeartbeat";
                             case Ending::kEndOfInput:
                               return "EndOfInput";
                           }
                           return "";
                         });

// With no X server to reach, every command is still answered, nothing is
// printed, and the helper waits for more.
TEST(X11Unreachable, AnswersEveryCommandAndKeepsRunning) {
  struct {
    const char* what = nullptr;
    std::optional<std::string> display;  // nullopt: DISPLAY unset
  } cases[] = {
      {"no server on that display", ":999"},
      {"DISPLAY unset", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper inherits this process's environment; DISPLAY is put back.
    const char* had = std::getenv("DISPLAY");
    std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
    unsetenv("DISPLAY");
    std::optional<Helper> h(std::in_place, c.display);
    if (saved) setenv("DISPLAY", saved->c_str(), 1);
    ASSERT_TRUE(h->Process().Started());
    EXPECT_EQ(h->Call("\"op\":\"permission\""), "\"ok\":true,\"version\":2,\"permission\":false}");
    EXPECT_EQ(h->Call("\"op\":\"probe\""), Failed("display_unavailable", false));
    EXPECT_EQ(h->Call("\"op\":\"arm\",\"display\":{\"id\":\"0\",\"width\":1280,\"height\":800}"),
              Failed("permission_required", false));
    EXPECT_EQ(h->Input(MoveEvent(0.5, 0.5)), Failed("not_armed", false));
    EXPECT_EQ(h->Call("\"op\":\"heartbeat\""), Failed("not_armed", false));
    // It does not end on its own.
    EXPECT_FALSE(h->Process().Wait(std::chrono::milliseconds(500)).has_value());
    h->Process().CloseStdin();
    EXPECT_EQ(h->Process().ExitCode(), 0);
    EXPECT_EQ(h->Process().ReadAllStderr(), "");
  }
}

}  // namespace
}  // namespace desktopinput
