// The built helper driving a private Xvfb, as the parent application runs
// it: commands on a pipe, the effects read back from the X server by a test
// window of our own (pointer position, button, key and wheel events) and
// from the keymap after the helper exits. Typed text: x11_text_linux_test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/x11_session_test_util.h"

namespace desktopinput {
namespace {

using testing::ButtonEvent;
using testing::Failed;
using testing::KeyEvent;
using testing::kOk;
using testing::MoveEvent;
using testing::OfType;
using testing::Seen;
using testing::WheelEvent;
using testing::X11Session;
using Helper = testing::X11Helper;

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
