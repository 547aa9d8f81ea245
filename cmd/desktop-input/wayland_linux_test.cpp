// The helper in a Wayland session, against a private headless sway: what
// the recorder client (a fullscreen window) receives is the oracle.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/helper_session.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/sway_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/utf8.h"
#include "desktopinput/wayland/wlroots_adapter_linux.h"
#include "desktopinput/x11/x11_adapter_linux.h"

// Last, and its macros that clash with C++ names undone.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status

namespace desktopinput {
namespace {

using testing::ChildProcess;
using testing::HelperPath;
using testing::KeyEvent;
using testing::MoveEvent;
using testing::Recorder;
using testing::Sway;

constexpr const char* kOk = "\"ok\":true,\"version\":2,\"permission\":true}";

// The helper on pipes, as the parent runs it.
using Helper = testing::HelperSession;

struct Listed {
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
};
Listed Parse(const std::string& json) {
  Listed l;
  char id[64] = "";
  std::sscanf(json.c_str(), "{\"id\":\"%63[^\"]\",\"x\":%lf,\"y\":%lf,\"width\":%lf,\"height\":%lf",
              id, &l.x, &l.y, &l.width, &l.height);
  l.id = id;
  return l;
}

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.Started()) {
      if (!sway_.Skipped().empty()) GTEST_SKIP() << sway_.Skipped();
      FAIL() << "headless " << sway_.Name() << " did not start";
    }
  }
  // The recorder fullscreen on `output`, shown.
  std::unique_ptr<Recorder> Show(const std::string& output = "HEADLESS-1") {
    auto r = std::make_unique<Recorder>(sway_, output);
    auto size = r->Ready();
    if (!size) return nullptr;
    size_ = *size;
    return r;
  }
  Helper Start() { return Helper(sway_.ClientEnvironment()); }

  // Arms on the first display and waits until the recorder has a keyboard:
  // a seat with no keyboard gains one only with the helper's, and a key
  // posted before the client asked for it would go to no one.
  static bool ArmWithKeyboard(Helper& h, Recorder& rec) {
    return h.ArmOn(0) && rec.Expect({"keymap"}).has_value() &&
           rec.Expect({"modifiers"}).has_value();
  }

  // Moves to the middle and waits until the recorder has the pointer there:
  // before that it may first report where the pointer was when it entered.
  static bool Settle(Helper& h, Recorder& rec, std::int64_t* pos, const std::pair<int, int>& size) {
    if (h.Input(MoveEvent(0.5, 0.5, ++*pos)) != kOk) return false;
    const double x = std::round(0.5 * (size.first - 1)), y = std::round(0.5 * (size.second - 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (auto line = rec.Next(deadline)) {
      double mx = 0, my = 0;
      if (std::sscanf(line->c_str(), "motion %lf %lf", &mx, &my) == 2 && mx == x && my == y) {
        return true;
      }
    }
    return false;
  }

  Sway sway_;
  std::pair<int, int> size_{};
};

// "motion X Y" as numbers.
std::optional<std::pair<double, double>> Motion(const std::optional<std::string>& line) {
  double x = 0, y = 0;
  if (!line || std::sscanf(line->c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return std::make_pair(x, y);
}

TEST_F(WaylandSession, ListsTheOutputInLogicalPixels) {
  Helper h = Start();
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 1u);
  const Listed d = Parse(ds[0]);
  EXPECT_FALSE(d.id.empty());
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
}

TEST_F(WaylandSession, EveryPixelOfARowAndTheCornersArriveExactly) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  const int w = size_.first, hgt = size_.second;
  ASSERT_EQ(w, 1280);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  const int row = 357;
  for (int i = 0; i < w; ++i) {
    // The parent's heartbeats go on while a viewer moves for seconds.
    if (i % 100 == 0) {
      ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    }
    ASSERT_EQ(h.Input(MoveEvent(static_cast<double>(i) / (w - 1),
                                static_cast<double>(row) / (hgt - 1), ++pos)),
              kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m) << "pixel " << i;
    ASSERT_EQ(m->first, i);
    ASSERT_EQ(m->second, row);
  }
  const std::pair<double, double> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [x, y] : corners) {
    ASSERT_EQ(h.Input(MoveEvent(x, y, ++pos)), kOk);
    auto line = rec->Expect({"motion"});
    auto m = Motion(line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, x * (w - 1)) << *line;
    EXPECT_EQ(m->second, y * (hgt - 1));
  }
}

// Two outputs, the second at scale 2 beside the first: each is listed with
// its logical geometry under an id of its own that stays what it was, and a
// point on the scaled one lands on its logical pixels.
TEST_F(WaylandSession, ScaledSecondOutputIsListedAndMappedInLogicalPixels) {
  if (!sway_.HasIpc()) GTEST_SKIP() << sway_.Name() << " makes no second output on request";
  std::string first_id;
  {
    Helper before = Start();
    std::vector<std::string> ds = before.Displays();
    ASSERT_EQ(ds.size(), 1u);
    first_id = Parse(ds[0]).id;
  }
  ASSERT_EQ(sway_.Msg({"create_output"}), 0);
  ASSERT_EQ(sway_.Msg({"output", "HEADLESS-2", "mode", "1280x720", "scale", "2", "position", "1280",
                       "0"}),
            0);
  auto rec = Show("HEADLESS-2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(size_, std::make_pair(640, 360));
  Helper h = Start();
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 2u);
  const Listed a = Parse(ds[0]), b = Parse(ds[1]);
  EXPECT_EQ(a.id, first_id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(std::vector<double>({a.x, a.y, a.width, a.height}),
            std::vector<double>({0, 0, 1280, 720}));
  EXPECT_EQ(std::vector<double>({b.x, b.y, b.width, b.height}),
            std::vector<double>({1280, 0, 640, 360}));
  // The same ids for another client.
  Helper other = Start();
  EXPECT_EQ(other.Displays(), ds);

  ASSERT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[1]), kOk);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  for (int i = 0; i < 640; ++i) {
    if (i % 100 == 0) {
      ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    }
    ASSERT_EQ(h.Input(MoveEvent(i / 639.0, 100 / 359.0, ++pos)), kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m) << "pixel " << i;
    ASSERT_EQ(*m, std::make_pair(static_cast<double>(i), 100.0));
  }
  const std::pair<double, double> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [x, y] : corners) {
    ASSERT_EQ(h.Input(MoveEvent(x, y, ++pos)), kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, std::make_pair(x * 639, y * 359));
  }
}

// "button CODE STATE COUNT TIME".
struct ButtonLine {
  unsigned code = 0, state = 0;
  int count = 0;
  unsigned time = 0;
};
std::optional<ButtonLine> ButtonOf(const std::optional<std::string>& line) {
  ButtonLine b;
  if (!line ||
      std::sscanf(line->c_str(), "button %u %u %d %u", &b.code, &b.state, &b.count, &b.time) != 4) {
    return std::nullopt;
  }
  return b;
}

TEST_F(WaylandSession, ButtonsClickAndDoubleClickWhereThePointIs) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  struct Case {
    std::int64_t button;
    unsigned code;  // evdev
  } const cases[] = {{0, BTN_LEFT}, {1, BTN_MIDDLE}, {2, BTN_RIGHT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    const double x = 0.25 + 0.25 * c.button;
    std::optional<ButtonLine> first;
    for (int click = 1; click <= 2; ++click) {
      ASSERT_EQ(h.Input(testing::ButtonEvent(c.button, true, x, 0.5, ++pos)), kOk);
      ASSERT_EQ(h.Input(testing::ButtonEvent(c.button, false, x, 0.5, ++pos)), kOk);
      auto down = ButtonOf(rec->Expect({"button"}));
      auto up = ButtonOf(rec->Expect({"button"}));
      ASSERT_TRUE(down && up);
      EXPECT_EQ(down->code, c.code);
      EXPECT_EQ(down->state, 1u);
      EXPECT_EQ(up->code, c.code);
      EXPECT_EQ(up->state, 0u);
      if (click == 1) {
        EXPECT_EQ(down->count, 1);
        first = down;
      } else {
        // A toolkit counts by the events' times: a second press within its
        // interval is a double click.
        EXPECT_EQ(down->count, down->time - first->time <= 400 ? 2 : 1);
      }
    }
    // Where the pointer is when it went down: the button's own point.
    ASSERT_EQ(h.Input(MoveEvent(0.9, 0.9, ++pos)), kOk);
    auto m = Motion(rec->Expect({"motion"}));
    ASSERT_TRUE(m);
  }
}

TEST_F(WaylandSession, DragMovesWithTheButtonHeldAndReleasesWhereItEnds) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  ASSERT_EQ(h.Input(testing::ButtonEvent(0, true, 0.1, 0.1, ++pos)), kOk);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(h.Input(MoveEvent(0.1 + 0.05 * i, 0.1, ++pos)), kOk);
  ASSERT_EQ(h.Input(testing::ButtonEvent(0, false, 0.6, 0.1, ++pos)), kOk);
  std::vector<std::string> seen;
  while (auto line = rec->Expect({"motion", "button"})) {
    seen.push_back(*line);
    if (line->rfind("button", 0) == 0 && ButtonOf(line)->state == 0) break;
  }
  // The point of the press, the press, ten moves with it held, the release.
  ASSERT_GE(seen.size(), 12u);
  EXPECT_EQ(Motion(seen[seen.size() - 12 - 1 + 0]),
            std::make_pair(std::round(0.1 * 1279), std::round(0.1 * 719)));
  EXPECT_EQ(ButtonOf(seen[seen.size() - 12])->state, 1u);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(Motion(seen[seen.size() - 12 + static_cast<std::size_t>(i)]),
              std::make_pair(std::round((0.1 + 0.05 * i) * 1279), std::round(0.1 * 719)));
  }
  EXPECT_EQ(ButtonOf(seen.back())->state, 0u);
}

TEST_F(WaylandSession, BothWheelsScrollByTheirTravelInWholeSteps) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  struct Case {
    double dx, dy;
    std::vector<std::string> want;  // the axis lines, in order
  } const cases[] = {
      {0, 160, {"discrete V 3", "axis V 160"}},     // three clicks down
      {0, -160, {"discrete V -3", "axis V -160"}},  // and up
      {160, 0, {"discrete H 3", "axis H 160"}},     // right
      {-160, 0, {"discrete H -3", "axis H -160"}},  // left
      {0, 20, {"axis V 20"}},                       // less than a click: travel only
      {0, 40, {"discrete V 1", "axis V 40"}},       // with the 20 carried: one click
      {80, -80, {"discrete V -1", "axis V -80", "discrete H 1", "axis H 80"}},  // both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    ASSERT_EQ(h.Input(testing::WheelEvent(c.dx, c.dy)), kOk);
    for (const std::string& w : c.want) EXPECT_EQ(rec->Expect({"axis", "discrete"}), w);
  }
  // Splits step as their sum would. The flip to down drops what was carried
  // above; four of 40 px are then 160 px: 3 steps, as one event of 160 px
  // makes; then as many back.
  for (const double dy : {40.0, -40.0}) {
    const std::string sign = dy > 0 ? "" : "-", travel = "axis V " + sign + "40";
    const std::vector<std::string> want[] = {{travel},
                                             {"discrete V " + sign + "1", travel},
                                             {"discrete V " + sign + "1", travel},
                                             {"discrete V " + sign + "1", travel}};
    for (const std::vector<std::string>& lines : want) {
      SCOPED_TRACE(dy);
      ASSERT_EQ(h.Input(testing::WheelEvent(0, dy)), kOk);
      for (const std::string& w : lines) EXPECT_EQ(rec->Expect({"axis", "discrete"}), w);
    }
  }
}

// The evdev code of each key name, written from the kernel's names.
const std::map<std::string, unsigned>& EvdevCodes() {
  static const std::map<std::string, unsigned> kCodes = [] {
    std::map<std::string, unsigned> m;
    const unsigned letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) m[std::string("Key") + static_cast<char>('A' + i)] = letters[i];
    const unsigned digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                               KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    for (int i = 0; i < 10; ++i) m[std::string("Digit") + static_cast<char>('0' + i)] = digits[i];
    const unsigned fs[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4,  KEY_F5,  KEY_F6,
                           KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12};
    for (int i = 0; i < 12; ++i) m["F" + std::to_string(i + 1)] = fs[i];
    const std::pair<const char*, unsigned> rest[] = {
        {"Enter", KEY_ENTER},
        {"Escape", KEY_ESC},
        {"Backspace", KEY_BACKSPACE},
        {"Tab", KEY_TAB},
        {"Space", KEY_SPACE},
        {"Delete", KEY_DELETE},
        {"Insert", KEY_INSERT},
        {"Home", KEY_HOME},
        {"End", KEY_END},
        {"PageUp", KEY_PAGEUP},
        {"PageDown", KEY_PAGEDOWN},
        {"ArrowUp", KEY_UP},
        {"ArrowDown", KEY_DOWN},
        {"ArrowLeft", KEY_LEFT},
        {"ArrowRight", KEY_RIGHT},
        {"ShiftLeft", KEY_LEFTSHIFT},
        {"ShiftRight", KEY_RIGHTSHIFT},
        {"ControlLeft", KEY_LEFTCTRL},
        {"ControlRight", KEY_RIGHTCTRL},
        {"AltLeft", KEY_LEFTALT},
        {"AltRight", KEY_RIGHTALT},
        {"MetaLeft", KEY_LEFTMETA},
        {"MetaRight", KEY_RIGHTMETA},
        {"Minus", KEY_MINUS},
        {"Equal", KEY_EQUAL},
        {"BracketLeft", KEY_LEFTBRACE},
        {"BracketRight", KEY_RIGHTBRACE},
        {"Backslash", KEY_BACKSLASH},
        {"Semicolon", KEY_SEMICOLON},
        {"Quote", KEY_APOSTROPHE},
        {"Backquote", KEY_GRAVE},
        {"Comma", KEY_COMMA},
        {"Period", KEY_DOT},
        {"Slash", KEY_SLASH},
    };
    for (const auto& [name, code] : rest) m[name] = code;
    return m;
  }();
  return kCodes;
}

// "key CODE STATE KEYSYM UTF8HEX".
struct KeyLine {
  unsigned code = 0, state = 0, keysym = 0;
  std::string utf8_hex;
};
std::optional<KeyLine> KeyOf(const std::optional<std::string>& line) {
  KeyLine k;
  char hex[256] = "";
  if (!line ||
      std::sscanf(line->c_str(), "key %u %u %x %255s", &k.code, &k.state, &k.keysym, hex) != 4) {
    return std::nullopt;
  }
  k.utf8_hex = hex;
  return k;
}

TEST_F(WaylandSession, EveryKeyArrivesByItsPosition) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(ArmWithKeyboard(h, *rec));
  const std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), EvdevCodes().size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    ASSERT_EQ(h.Input(KeyEvent(name, true)), kOk);
    ASSERT_EQ(h.Input(KeyEvent(name, false)), kOk);
    auto down = KeyOf(rec->Expect({"key "}));
    auto up = KeyOf(rec->Expect({"key "}));
    ASSERT_TRUE(down && up);
    EXPECT_EQ(down->code, EvdevCodes().at(name));
    EXPECT_EQ(down->state, 1u);
    EXPECT_EQ(up->code, EvdevCodes().at(name));
    EXPECT_EQ(up->state, 0u);
  }
}

// The modifier state is sent with the keys: the client reads a shifted
// letter as a capital, and each modifier key sets its own modifier.
TEST_F(WaylandSession, ModifierKeysSetTheStateTheClientReads) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(ArmWithKeyboard(h, *rec));
  struct Case {
    const char* key;
    unsigned mask;    // depressed modifiers while it is held
    unsigned keysym;  // what KeyA gives meanwhile
  } const cases[] = {
      {"ShiftLeft", 1, 'A'},    {"ShiftRight", 1, 'A'}, {"ControlLeft", 4, 'a'},
      {"ControlRight", 4, 'a'}, {"AltLeft", 8, 'a'},    {"MetaLeft", 64, 'a'},
      {"MetaRight", 64, 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(h.Input(KeyEvent(c.key, true)), kOk);
    ASSERT_EQ(rec->Expect({"modifiers"}), "modifiers " + std::to_string(c.mask) + " 0 0 0");
    ASSERT_EQ(h.Input(KeyEvent("KeyA", true)), kOk);
    ASSERT_EQ(h.Input(KeyEvent("KeyA", false)), kOk);
    auto a = KeyOf(rec->Expect({"key 30 1"}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->keysym, c.keysym);
    ASSERT_EQ(h.Input(KeyEvent(c.key, false)), kOk);
    ASSERT_EQ(rec->Expect({"modifiers"}), "modifiers 0 0 0 0");
  }
  // Caps Lock is not among the keys; a plain KeyA after all of them is small.
  ASSERT_EQ(h.Input(KeyEvent("KeyA", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyA", false)), kOk);
  auto a = KeyOf(rec->Expect({"key 30 1"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keysym, static_cast<unsigned>('a'));
}

// The keys go by position through the user's layout, which the helper
// takes from the seat: on a German keyboard the key at the Y position of a
// US keyboard types z, and the one at the semicolon's types ö.
TEST_F(WaylandSession, KeysMirrorTheSeatsLayoutByPosition) {
  auto rec = std::make_unique<Recorder>(sway_, "HEADLESS-1", "de");
  ASSERT_TRUE(rec->Ready());
  Helper h = Start();
  ASSERT_TRUE(h.ArmOn(0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct Case {
    const char* key;
    unsigned keysym;
  } const cases[] = {{"KeyY", 'z'}, {"KeyZ", 'y'}, {"Semicolon", 0xf6}, {"KeyA", 'a'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(h.Input(KeyEvent(c.key, true)), kOk);
    ASSERT_EQ(h.Input(KeyEvent(c.key, false)), kOk);
    const unsigned code = EvdevCodes().at(c.key);
    const std::optional<KeyLine> k =
        KeyOf(rec->Expect({"key " + std::to_string(code) + " 1"},
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->keysym, c.keysym);
  }
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Text arrives as its characters, whatever the script and the layout, with
// a held modifier left out of it and still held after it.
TEST_F(WaylandSession, TextInEveryScriptArrivesExactly) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(ArmWithKeyboard(h, *rec));
  const std::u32string texts[] = {
      U"Hello, World! 123 ~`!@#$%^&*()_+-=[]{}|;':\",./<>?",
      U"Grüße aus Köln, çà et là, ñandú, Ærøskøbing", U"Привет, мир; Γειά σου κόσμε",
      U"日本語のテキスト、中文文本，한국어", U"مرحبا بالعالم שלום עולם",
      U"😀🎉 𝄞 𝔸𝕓𝕔 🇩🇪 👩‍💻",  // astral, with joiners and flags as
                                                           // their code points
      U"aaaa bbbb aaaa",                                   // repeats reuse their keycode
  };
  for (const std::u32string& t : texts) {
    std::string utf8;
    for (char32_t c : t) AppendUtf8(c, &utf8);
    SCOPED_TRACE(utf8);
    // A text may wait for clients of Xwayland; the parent's heartbeats go on.
    ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    ASSERT_EQ(h.Input(testing::TextEvent(t)), kOk);
    std::string got;
    for (std::size_t i = 0; i < t.size(); ++i) {
      auto k = KeyOf(rec->Expect({"key "}));
      ASSERT_TRUE(k);
      ASSERT_EQ(k->state, 1u);
      got += k->utf8_hex;
      auto up = KeyOf(rec->Expect({"key "}));
      ASSERT_TRUE(up);
      ASSERT_EQ(up->state, 0u);
    }
    EXPECT_EQ(got, Hex(utf8));
  }
  // Held Shift: the text is not shifted, and Shift still holds afterwards.
  ASSERT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
  ASSERT_EQ(h.Input(testing::TextEvent(U"ab")), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyA", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyA", false)), kOk);
  std::vector<unsigned> presses;
  while (presses.size() < 3) {
    auto k = KeyOf(rec->Expect({"key "}));
    ASSERT_TRUE(k);
    if (k->state == 1 && k->code != KEY_LEFTSHIFT) presses.push_back(k->keysym);
  }
  EXPECT_EQ(presses, std::vector<unsigned>({'a', 'b', 'A'}));
}

// The keysym our keymaps give a character: Latin-1 printables are their
// own keysym, the rest Unicode keysyms.
unsigned KeysymOf(char32_t c) {
  return (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)
             ? static_cast<unsigned>(c)
             : 0x01000000u + static_cast<unsigned>(c);
}

// The longest text with the most distinct characters takes several keymaps;
// each character arrives as its keysym, in order.
TEST_F(WaylandSession, TheLongestTextArrivesInOrder) {
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h = Start();
  ASSERT_TRUE(ArmWithKeyboard(h, *rec));
  const std::u32string t = testing::LongestText();
  ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
  ASSERT_EQ(h.Input(testing::TextEvent(t)), kOk);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const unsigned want = KeysymOf(t[i]);
    std::optional<KeyLine> k;
    do {
      k = KeyOf(rec->Expect({"key "}));
      ASSERT_TRUE(k) << "character " << i;
    } while (k->state != 1);
    ASSERT_EQ(k->keysym, want) << "character " << i;
  }
}

// Holds KeyA, ShiftLeft and the main button through `h`, as the recorder
// sees them.
void HoldThree(Helper& h, Recorder& rec) {
  ASSERT_EQ(h.Input(KeyEvent("KeyA", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
  ASSERT_EQ(h.Input(testing::ButtonEvent(0, true, 0.5, 0.5, 100)), kOk);
  ASSERT_TRUE(rec.Expect({"key 30 1"}));
  ASSERT_TRUE(rec.Expect({"key 42 1"}));
  ASSERT_TRUE(rec.Expect({"button 272 1"}));
}

// Whether the recorder sees all three released within `timeout`.
::testing::AssertionResult AllReleased(Recorder& rec, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool a = false, shift = false, button = false;
  std::string seen;
  while (!(a && shift && button)) {
    auto line = rec.Next(deadline);
    if (!line) return ::testing::AssertionFailure() << "saw only:\n" << seen;
    seen += *line + "\n";
    a |= line->rfind("key 30 0", 0) == 0;
    shift |= line->rfind("key 42 0", 0) == 0;
    button |= line->rfind("button 272 0", 0) == 0;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(WaylandSession, EveryEndingReleasesWhatIsHeld) {
  struct Case {
    const char* name;
    // Ends the helper's hold; true when it did what it should.
    bool (*end)(Helper& h);
    std::chrono::milliseconds within;
  } const cases[] = {
      {"stop", [](Helper& h) { return h.Call("\"op\":\"stop\"") == kOk; }, std::chrono::seconds(5)},
      {"release", [](Helper& h) { return h.Call("\"op\":\"release\"") == kOk; },
       std::chrono::seconds(5)},
      // No heartbeat: the window of 3 s passes.
      {"missed heartbeat", [](Helper&) { return true; }, std::chrono::seconds(10)},
      {"end of input",
       [](Helper& h) {
         h.Process().CloseStdin();
         return h.Process().ExitCode() == 0;
       },
       std::chrono::seconds(5)},
      {"SIGTERM", [](Helper& h) { return kill(h.Process().Pid(), SIGTERM) == 0; },
       std::chrono::seconds(5)},
      {"SIGINT", [](Helper& h) { return kill(h.Process().Pid(), SIGINT) == 0; },
       std::chrono::seconds(5)},
      {"SIGHUP", [](Helper& h) { return kill(h.Process().Pid(), SIGHUP) == 0; },
       std::chrono::seconds(5)},
      // Stopped from the terminal: released before it stops.
      {"SIGTSTP", [](Helper& h) { return kill(h.Process().Pid(), SIGTSTP) == 0; },
       std::chrono::seconds(5)},
  };
  auto rec = Show();
  ASSERT_TRUE(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h = Start();
    ASSERT_TRUE(ArmWithKeyboard(h, *rec));
    HoldThree(h, *rec);
    ASSERT_TRUE(c.end(h));
    EXPECT_TRUE(AllReleased(*rec, c.within));
    kill(h.Process().Pid(), SIGCONT);
  }
}

struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

// A compositor that stops answering keeps what was sent to it: the
// releases reach it once it runs again, whichever ending sent them, and the
// helper answers within its deadline meanwhile.
TEST_F(WaylandSession, AStoppedCompositorGetsTheReleasesOnceItResumes) {
  struct Case {
    const char* name;
    bool (*end)(Helper& h);
  } const cases[] = {
      {"stop",
       [](Helper& h) {
         // Not confirmed while the compositor is stopped: not claimed.
         const std::string a = h.Call("\"op\":\"stop\"");
         EXPECT_NE(a.find("\"ok\":false"), std::string::npos) << a;
         return a.find("\"error\":\"input_denied\"") != std::string::npos;
       }},
      {"missed heartbeat",
       [](Helper& h) {
         // The window passes with no heartbeat; the helper answers all along.
         const auto since = std::chrono::steady_clock::now();
         while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(3500)) {
           if (h.Call("\"op\":\"probe\"").rfind("<no", 0) == 0) return false;
           usleep(100'000);
         }
         return h.Call("\"op\":\"heartbeat\"").find("not_armed") != std::string::npos;
       }},
  };
  auto rec = Show();
  ASSERT_TRUE(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h = Start();
    ASSERT_TRUE(ArmWithKeyboard(h, *rec));
    HoldThree(h, *rec);
    ASSERT_EQ(kill(sway_.Pid(), SIGSTOP), 0);
    {
      Resume resume{sway_.Pid()};
      EXPECT_TRUE(c.end(h));
    }
    EXPECT_TRUE(AllReleased(*rec, std::chrono::seconds(5)));
    // And the session goes on.
    if (h.Process().Wait(std::chrono::milliseconds(0))) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool armed = false;
    while (!armed && std::chrono::steady_clock::now() < deadline) armed = h.ArmOn(0);
    ASSERT_TRUE(armed);
    // The recorder's keyboard comes back with the helper's.
    ASSERT_TRUE(rec->Expect({"keymap"}));
    ASSERT_TRUE(rec->Expect({"modifiers"}));
    ASSERT_EQ(h.Input(KeyEvent("KeyB", true)), kOk);
    ASSERT_EQ(h.Input(KeyEvent("KeyB", false)), kOk);
    EXPECT_TRUE(rec->Expect({"key 48 0"}));
  }
}

// A compositor that stops during a text: the text is refused, and once the
// compositor runs again at most the round that was in flight arrives, never
// the rest of the text, which a parent may then type again. What arrived is
// the text's start, each key released.
TEST_F(WaylandSession, AfterARefusedTextAtMostTheRoundInFlightArrives) {
  std::u32string ascii;
  while (ascii.size() < 1000) ascii += U"The quick brown fox jumps over the lazy dog, 42 times! ";
  ascii.resize(1000);
  struct Case {
    const char* name;
    std::u32string text;
    // Typed once before, so that the refused text needs no keymap change.
    bool typed_before;
    // From the text sent to the compositor stopped; negative: stopped
    // before the text is sent.
    std::chrono::milliseconds stop_after;
  } const cases[] = {
      // Several keymaps, with waits between them.
      {"keymap changes, stopped during the text", testing::LongestText(), false,
       std::chrono::milliseconds(300)},
      // One keymap that holds every character already: rounds of strokes only.
      {"no keymap change, stopped before the text", ascii, true, std::chrono::milliseconds(-1)},
  };
  auto rec = Show();
  ASSERT_TRUE(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h = Start();
    ASSERT_TRUE(ArmWithKeyboard(h, *rec));
    ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    if (c.typed_before) {
      ASSERT_EQ(h.Input(testing::TextEvent(c.text)), kOk);
      // Each character's press and release.
      for (std::size_t i = 0; i < 2 * c.text.size(); ++i) ASSERT_TRUE(rec->Expect({"key "}));
      ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    }
    // Every key line the recorder writes, in order, and how many of them
    // came before the compositor ran again.
    std::vector<KeyLine> keys;
    std::size_t before_resume = 0;
    const auto take = [&keys](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (auto k = KeyOf(line)) keys.push_back(*k);
      }
    };
    {
      Resume resume{sway_.Pid()};
      if (c.stop_after.count() < 0) {
        ASSERT_EQ(kill(sway_.Pid(), SIGSTOP), 0);
      }
      ASSERT_TRUE(h.Process().Write(
          "{\"id\":1000,\"op\":\"input\",\"event\":" + testing::TextEvent(c.text) + "}\n"));
      if (c.stop_after.count() >= 0) {
        usleep(static_cast<useconds_t>(c.stop_after.count()) * 1000);
        ASSERT_EQ(kill(sway_.Pid(), SIGSTOP), 0);
      }
      const std::optional<std::string> answer = h.Process().ReadLine(std::chrono::seconds(10));
      ASSERT_TRUE(answer);
      EXPECT_NE(answer->find("\"error\":\"input_denied\""), std::string::npos) << *answer;
      // What the compositor sent before it stopped reaches the recorder
      // meanwhile; nothing more can come while it is stopped.
      take(rec->Drain(std::chrono::seconds(1)));
      before_resume = keys.size();
    }
    take(rec->Drain(std::chrono::seconds(2)));
    std::size_t presses = 0, presses_after = 0;
    std::map<unsigned, unsigned> state;
    std::string seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const KeyLine& k = keys[i];
      seen += std::to_string(k.code) + (k.state == 1 ? "v " : "^ ");
      state[k.code] = k.state;
      if (k.state != 1) continue;
      ASSERT_LT(presses, c.text.size()) << seen;
      EXPECT_EQ(k.keysym, KeysymOf(c.text[presses])) << "character " << presses;
      ++presses;
      if (i >= before_resume) ++presses_after;
    }
    EXPECT_LE(presses_after, kTextRoundCharacters)
        << presses << " characters typed, " << presses_after << " after the refusal";
    EXPECT_LT(presses, c.text.size());
    for (const auto& [code, down] : state) EXPECT_EQ(down, 0u) << "key " << code << "\n" << seen;
  }
}

// The helper gone with keys and a button held and no chance to release
// them: killed, or ended while the compositor was stopped (its releases
// were written, but a compositor drops what a closed client left unread).
// The compositor lets go of the keys of the destroyed keyboard but not of
// the button (sway 1.7 and 1.10, labwc 0.8); the watcher releases the
// button through a pointer of its own once the compositor runs (before its
// keyboard comes: labwc forgets the button after that), and its own
// releases of the keys, which the compositor no longer holds, reach no
// client. Nothing stays down.
TEST_F(WaylandSession, AHelperThatIsGoneLeavesNothingDown) {
  struct Case {
    const char* name;
    bool stop_compositor;
  } const cases[] = {{"SIGKILL", false}, {"end of input, compositor stopped", true}};
  auto rec = Show();
  ASSERT_TRUE(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h = Start();
    ASSERT_TRUE(ArmWithKeyboard(h, *rec));
    HoldThree(h, *rec);
    if (c.stop_compositor) {
      ASSERT_EQ(kill(sway_.Pid(), SIGSTOP), 0);
      Resume resume{sway_.Pid()};
      h.Process().CloseStdin();
      // It ends promptly, not waiting on the compositor beyond its deadline.
      EXPECT_EQ(h.Process().ExitCode(std::chrono::seconds(10)), 0);
    } else {
      ASSERT_EQ(kill(h.Process().Pid(), SIGKILL), 0);
    }
    // Every press and release the recorder sees from now on, until all
    // three are up and then until it has been quiet for a while.
    std::map<std::string, int> down = {{"key 30", 1}, {"key 42", 1}, {"button 272", 1}};
    std::map<std::string, int> releases;
    std::string seen;
    const auto apply = [&](const std::string& line) {
      seen += line + "\n";
      unsigned code = 0, state = 0;
      for (const char* kind : {"key", "button"}) {
        const std::string format = std::string(kind) + " %u %u";
        if (std::sscanf(line.c_str(), format.c_str(), &code, &state) != 2) continue;
        const std::string what = std::string(kind) + " " + std::to_string(code);
        down[what] = static_cast<int>(state);
        if (state == 0) ++releases[what];
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::any_of(down.begin(), down.end(), [](const auto& d) { return d.second != 0; })) {
      auto line = rec->Next(deadline);
      ASSERT_TRUE(line) << "saw only:\n" << seen;
      apply(*line);
    }
    // The watcher's pointer and keyboard come and go; nothing goes down.
    for (const std::string& line : rec->Drain(std::chrono::seconds(2))) apply(line);
    for (const auto& [what, state] : down) EXPECT_EQ(state, 0) << what << "\n" << seen;
    // Each key released once: the watcher's second release of a key was
    // the compositor's to drop.
    for (const char* what : {"key 30", "key 42"}) {
      EXPECT_EQ(releases[what], 1) << what << "\n" << seen;
    }
    // The button once, by the watcher; or, where the compositor handled the
    // helper's release but was stopped before it could say so (a busy
    // machine), once more by the watcher, which cannot tell: a second
    // release rather than a button left down.
    EXPECT_GE(releases["button 272"], 1) << seen;
    EXPECT_LE(releases["button 272"], c.stop_compositor ? 2 : 1) << seen;
  }
}

// An X11 program in the session (a client of sway's Xwayland) gets text,
// keys and clicks through the Wayland route too: its window is the demo's.
TEST(WaylandSessionXwayland, AnX11ProgramGetsTextThroughTheCompositor) {
  Sway sway(/*xwayland=*/true);
  if (!sway.Started()) {
    if (!sway.Skipped().empty()) GTEST_SKIP() << sway.Skipped();
    FAIL() << "headless sway did not start";
  }
  const std::string display = sway.XDisplay();
  ASSERT_FALSE(display.empty()) << "Xwayland did not start";
  std::vector<std::string> argv = sway.AsUser();
  std::string pad_path = DESKTOPINPUT_SKETCHPAD_PATH;
  if (!argv.empty()) {
    argv.insert(argv.end(), {"env", "DISPLAY=" + display});
    // A copy its user can run wherever the build lives.
    const std::string copy = sway.RuntimeDir() + "/sketchpad";
    std::error_code ec;
    std::filesystem::copy_file(pad_path, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    chmod(copy.c_str(), 0755);
    pad_path = copy;
  }
  argv.push_back(pad_path);
  ChildProcess pad(
      argv, {"DISPLAY=" + display},
      {.stdin_stream = testing::Stream::kNull, .stderr_stream = testing::Stream::kNull});
  std::optional<std::string> ready;
  do {
    ready = pad.ReadLine(std::chrono::seconds(10));
  } while (ready && ready->rfind("ready", 0) != 0);
  ASSERT_TRUE(ready);
  Helper h(sway.ClientEnvironment(display));
  ASSERT_TRUE(h.ArmOn(0));
  // A seat with no keyboard gains one only with the helper's, and Xwayland
  // takes its own a moment later: until then keys reach no one. A dot is
  // typed until the window shows one.
  std::string want;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (want.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    ASSERT_EQ(h.Input(testing::TextEvent(U".")), kOk);
    while (auto line = pad.ReadLine(std::chrono::milliseconds(200))) {
      if (line->rfind("text ", 0) == 0) want = line->substr(5);
    }
  }
  ASSERT_FALSE(want.empty()) << "the window never got a key";
  // Fewer distinct characters than the layout has spare keycodes: no keycode
  // takes a second character here, whose timing depends on how far behind
  // the program is (the native clients' tests cover those rounds).
  const std::u32string texts[] = {U"héllo wörld ✓", U" 日本 😀 dé"};
  for (const std::u32string& t : texts) {
    ASSERT_EQ(h.Call("\"op\":\"heartbeat\""), kOk);
    ASSERT_EQ(h.Input(testing::TextEvent(t)), kOk);
    for (char32_t c : t) AppendUtf8(c, &want);
  }
  // Then keys of the layout, with Shift: still the layout's.
  ASSERT_EQ(h.Input(KeyEvent("ShiftLeft", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyO", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyO", false)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("ShiftLeft", false)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyK", true)), kOk);
  ASSERT_EQ(h.Input(KeyEvent("KeyK", false)), kOk);
  want += "Ok";
  std::string got;
  while (got != want) {
    auto line = pad.ReadLine(std::chrono::seconds(5));
    ASSERT_TRUE(line) << "got " << got;
    if (line->rfind("text ", 0) == 0) got = line->substr(5);
  }
  EXPECT_EQ(got, want);
}

// Where the X pointer of an X server is, as XTEST would have left it.
std::optional<std::pair<int, int>> XPointer(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return std::make_pair(x, y);
}

// The session decides: with a compositor named, the X display beside it
// (Xwayland's, in a real session) is never driven.
TEST_F(WaylandSession, AnXDisplayBesideTheCompositorIsNeverDriven) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  const auto before = XPointer(x.DisplayName());
  ASSERT_TRUE(before);
  auto rec = Show();
  ASSERT_TRUE(rec);
  Helper h(sway_.ClientEnvironment(x.DisplayName()));
  std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Parse(ds[0]).width, 1280);  // the compositor's output, not the X screen
  ASSERT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]), kOk);
  std::int64_t pos = 0;
  ASSERT_TRUE(Settle(h, *rec, &pos, size_));
  ASSERT_EQ(h.Input(MoveEvent(0.1, 0.9, ++pos)), kOk);
  EXPECT_TRUE(Motion(rec->Expect({"motion"})));
  EXPECT_EQ(XPointer(x.DisplayName()), before);
}

// What a helper that can reach no desktop answers: no displays, no
// permission, and so nothing armed and nothing posted.
void ExpectNoDesktop(Helper& h) {
  EXPECT_EQ(h.Call("\"op\":\"probe\""),
            "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"display_unavailable\"}");
  EXPECT_EQ(h.Call("\"op\":\"permission\""), "\"ok\":true,\"version\":2,\"permission\":false}");
  EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":{\"id\":\"0\",\"x\":0,\"y\":0,\"width\":1280,"
                   "\"height\":800}"),
            "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"permission_required\"}");
  EXPECT_EQ(h.Input(MoveEvent(0.7, 0.7)),
            "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}");
}

// A Wayland session whose compositor cannot be driven refuses through the
// permission, and posts nothing into the X display beside it.
TEST(WaylandSessionWithoutRoute, RefusesAndPostsNothing) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  const auto before = XPointer(x.DisplayName());
  ASSERT_TRUE(before);
  char dir[] = "/tmp/desktopinput-noroute.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Cases {
    const char* name;
    std::vector<std::string> env;
  } const cases[] = {
      // A compositor named that is not there.
      {"absent compositor",
       {std::string("XDG_RUNTIME_DIR=") + dir, "WAYLAND_DISPLAY=wayland-9",
        "DISPLAY=" + x.DisplayName(), "XDG_SESSION_TYPE=wayland"}},
      // The session says Wayland without naming a compositor.
      {"session type only",
       {std::string("XDG_RUNTIME_DIR=") + dir, "WAYLAND_DISPLAY=", "DISPLAY=" + x.DisplayName(),
        "XDG_SESSION_TYPE=wayland"}},
  };
  for (const Cases& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h(c.env);
    ExpectNoDesktop(h);
  }
  EXPECT_EQ(XPointer(x.DisplayName()), before);
  rmdir(dir);
}

// A compositor that offers nothing to drive it with (as GNOME or KDE
// Plasma, to the helper): its outputs are listed, from wl_output alone at
// their logical size, the permission is refused, and nothing is posted into
// the X display beside it.
TEST(WaylandSessionWithoutRoute, ACompositorWithoutTheProtocolsIsListedAndRefused) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  const auto before = XPointer(x.DisplayName());
  ASSERT_TRUE(before);
  char dir[] = "/tmp/desktopinput-plain.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  {
    ChildProcess compositor(
        std::vector<std::string>{DESKTOPINPUT_PLAIN_COMPOSITOR_PATH},
        {std::string("XDG_RUNTIME_DIR=") + dir},
        {.stdin_stream = testing::Stream::kNull, .stderr_stream = testing::Stream::kNull});
    const std::optional<std::string> socket = compositor.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(socket);
    Helper h({std::string("XDG_RUNTIME_DIR=") + dir, "WAYLAND_DISPLAY=" + *socket,
              "DISPLAY=" + x.DisplayName(), "XDG_SESSION_TYPE=wayland"});
    const std::string probe = h.Call("\"op\":\"probe\"");
    EXPECT_EQ(probe.find("\"ok\":true,\"version\":2,\"permission\":false,\"displays\":[{\"id\":"),
              0u)
        << probe;
    std::vector<std::string> ds = h.Displays();
    ASSERT_EQ(ds.size(), 1u);
    const Listed d = Parse(ds[0]);
    EXPECT_EQ(std::vector<double>({d.x, d.y, d.width, d.height}),
              std::vector<double>({0, 0, 960, 540}));
    EXPECT_EQ(h.Call("\"op\":\"permission\""), "\"ok\":true,\"version\":2,\"permission\":false}");
    EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]),
              "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"permission_required\"}");
    EXPECT_EQ(h.Input(MoveEvent(0.7, 0.7)),
              "\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}");
    EXPECT_EQ(XPointer(x.DisplayName()), before);
  }
  (void)std::filesystem::remove_all(dir);
}

// The compositor's libraries are loaded only once a Wayland session needs
// them. Where they cannot be loaded the helper drives nothing and says so
// through the permission, as where no route serves; the same session still
// serves a helper that has them.
TEST_F(WaylandSession, WithoutItsLibrariesNothingIsDriven) {
  {
    // A build that needs them at start (the sanitizers' builds) would not
    // start at all without them; this is about the shipped link.
    ChildProcess trace(HelperPath(), {"LD_TRACE_LOADED_OBJECTS=1"});
    if (trace.ReadAllStdout().find("libwayland-client") != std::string::npos) {
      GTEST_SKIP() << "this build loads the Wayland libraries at start";
    }
  }
  char dir[] = "/tmp/desktopinput-nolibs.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Files by the libraries' names that are no libraries: found first, and
  // refused by the loader.
  for (const char* name : {"libwayland-client.so.0", "libxkbcommon.so.0", "libsystemd.so.0"}) {
    std::ofstream(std::string(dir) + "/" + name) << "not a library\n";
  }
  std::vector<std::string> env = sway_.ClientEnvironment();
  env.push_back(std::string("LD_LIBRARY_PATH=") + dir);
  {
    Helper h(env);
    ExpectNoDesktop(h);
    h.Process().CloseStdin();
    EXPECT_EQ(h.Process().Wait(), 0);
  }
  (void)std::filesystem::remove_all(dir);
  Helper h = Start();
  EXPECT_TRUE(h.ArmOn(0));
}

// Only an X11 session is driven through XTEST.
TEST(X11SessionStill, UsesXtest) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Started());
  Helper h({"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11", "DISPLAY=" + x.DisplayName()});
  ASSERT_TRUE(h.ArmOn(0));
  ASSERT_EQ(h.Input(MoveEvent(0.25, 0.5)), kOk);
  EXPECT_TRUE(
      testing::Eventually([&] { return XPointer(x.DisplayName()) == std::make_pair(320, 400); }));
}

}  // namespace
}  // namespace desktopinput
