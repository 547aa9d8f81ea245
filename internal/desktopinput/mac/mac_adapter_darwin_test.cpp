// Drives the macOS adapter through the native event bridge into the stand-in
// for the frameworks, and reads back what reached the platform.
#include "desktopinput/mac/mac_adapter_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <standin.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktopinput/held.h"
#include "desktopinput/testing/events.h"
#include "desktopinput/testing/key_names_test_util.h"

namespace desktopinput {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One event that reached CGEventPost, with what was set on it.
struct Posting {
  std::string created;      // the creation call, without its result
  std::string flags;        // CGEventSetFlags argument, e.g. "0x20000"
  std::string clicks;       // click state, when one was set
  std::string text;         // CGEventKeyboardSetUnicodeString arguments after the event
  bool at_pointer = false;  // the pointer's location was read for it

  friend bool operator==(const Posting&, const Posting&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Posting& p) {
    return os << "{" << p.created << " flags " << p.flags << " clicks '" << p.clicks << "' text '"
              << p.text << "'" << (p.at_pointer ? " at pointer" : "") << "}";
  }
};

// The postings among the stand-in's recorded calls, in order. Calls look
// like "Name(#3, args)" and creations like "Name(args) -> #3".
std::vector<Posting> Postings() {
  std::map<std::string, Posting> open;
  std::vector<Posting> posted;
  bool location_read = false;
  for (const std::string& call : standin::Calls()) {
    const std::size_t paren = call.find('(');
    const std::string name = call.substr(0, paren);
    const std::size_t arrow = call.rfind(" -> #");
    if (name == "CGEventCreate") {
      location_read = true;
    } else if (name.rfind("CGEventCreate", 0) == 0 && arrow != std::string::npos) {
      Posting& p = open[call.substr(arrow + 5)];
      p.created = call.substr(0, arrow);
      p.at_pointer = location_read;
      location_read = false;
    } else if (name == "CGEventPost") {
      const std::size_t hash = call.find('#');
      posted.push_back(open[call.substr(hash + 1, call.size() - hash - 2)]);
    } else if (call.compare(paren, 2, "(#") == 0) {
      const std::size_t comma = call.find(", ", paren);
      Posting& p = open[call.substr(paren + 2, comma - paren - 2)];
      const std::string rest = call.substr(comma + 2, call.size() - comma - 3);
      if (name == "CGEventSetFlags") p.flags = rest;
      if (name == "CGEventSetIntegerValueField") p.clicks = rest.substr(rest.find(", ") + 2);
      if (name == "CGEventKeyboardSetUnicodeString") p.text = rest;
    }
  }
  return posted;
}

std::string Mouse(std::string_view type, std::string_view point, std::string_view button) {
  return "CGEventCreateMouseEvent(null, " + std::string(type) + ", " + std::string(point) + ", " +
         std::string(button) + ")";
}
std::string Keyboard(int code, bool down) {
  return "CGEventCreateKeyboardEvent(null, " + std::to_string(code) +
         (down ? ", true)" : ", false)");
}

// A move that names a button and whether it is down itself, which the
// adapter drags with when it holds no button.
Event MoveNaming(std::int64_t button, bool down, double x, double y) {
  Event e = Move(x, y);
  e.Button = button;
  e.Down = down;
  return e;
}
// A key event that carries text too, which the adapter hands on.
Event KeyWithText(std::string code, bool down, std::string text) {
  Event e = Key(std::move(code), down);
  e.Text = std::move(text);
  return e;
}

const Display kScreen{"1", 0, 0, 1001, 801};  // 1000 by 800 points between the edges

class MacAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Reset();
    standin::SetDoubleClickInterval(60);  // every press of a test is "quick"
  }
  void TearDown() override { EXPECT_THAT(standin::LifetimeFaults(), IsEmpty()); }

  // Applies e and expects it to succeed; returns what it posted.
  std::vector<Posting> Post(const Event& e, const Display& d = kScreen) {
    standin::ClearCalls();
    EXPECT_EQ(adapter_.Apply(e, d, kNoDeadline), Status()) << e.Type;
    return Postings();
  }

  MacAdapter adapter_;
};

TEST_F(MacAdapterTest, MapsNormalisedPointsOntoTheDisplay) {
  const Display wide{"2", 100, 0, 801, 601};
  const Display left{"3", -800, 0, 800, 600};
  const Display fractional{"4", -0.3, 0.25, 4, 1};
  const struct {
    Display display;
    double x = 0, y = 0;
    const char* point = nullptr;
  } cases[] = {
      {wide, 0, 0, "(100, 0)"},        // first point
      {wide, 1, 1, "(900, 600)"},      // last point, Width - 1 from the origin
      {wide, 0.5, 0.5, "(500, 300)"},  // middle
      {left, 1, 0, "(-1, 0)"},         // a display left of the main one
      // -0.3 + 0.1 * 3 rounded twice; one fused rounding gives
      // 2.7755575615628914e-17. A height of 1 keeps every y on the origin.
      {fractional, 0.1, 0.9, "(5.551115123125783e-17, 0.25)"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Post(Move(c.x, c.y), c.display),
                ElementsAre(Posting{Mouse("kCGEventMouseMoved", c.point, "kCGMouseButtonLeft"),
                                    "0x0", "", "", false}))
        << c.display.ID << " " << c.x << "," << c.y;
  }
}

TEST_F(MacAdapterTest, ModifierFlagsFollowHeldKeys) {
  const struct {
    const char* code;
    bool down;
    int key;
    const char* flags;  // flags posted with the event, as held stands after it
  } steps[] = {
      {"ShiftLeft", true, 56, "0x20000"},  // a modifier carries its own bit on press
      {"ShiftLeft", false, 56, "0x0"},     // and not on its release
      {"ShiftRight", true, 60, "0x20000"},
      {"MetaLeft", true, 55, "0x120000"},
      {"KeyA", true, 0, "0x120000"},        // an ordinary key carries the held bits
      {"ShiftLeft", true, 56, "0x120000"},  // left and right share one bit
      {"ShiftRight", false, 60, "0x120000"},
      {"ShiftLeft", false, 56, "0x100000"},
      {"ControlRight", true, 62, "0x140000"},
      {"AltLeft", true, 58, "0x1c0000"},
      {"MetaRight", true, 54, "0x1c0000"},
      {"MetaLeft", false, 55, "0x1c0000"},  // MetaRight still gives Command
      {"MetaRight", false, 54, "0xc0000"},
      {"KeyA", false, 0, "0xc0000"},
      {"ControlLeft", true, 59, "0xc0000"},
      {"ControlRight", false, 62, "0xc0000"},
      {"ControlLeft", false, 59, "0x80000"},
      {"AltRight", true, 61, "0x80000"},
      {"AltLeft", false, 58, "0x80000"},
      {"AltRight", false, 61, "0x0"},
  };
  for (const auto& s : steps) {
    EXPECT_THAT(Post(Key(s.code, s.down)),
                ElementsAre(Posting{Keyboard(s.key, s.down), s.flags, "", "", false}))
        << s.code << (s.down ? " down" : " up");
    EXPECT_EQ(adapter_.Holds(s.code), s.down);
  }
}

TEST_F(MacAdapterTest, PointerAndWheelEventsCarryHeldModifiers) {
  ASSERT_THAT(Post(Key("ControlLeft", true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Key("KeyQ", true)), testing::SizeIs(1));
  EXPECT_EQ(Post(Move(0, 0)).at(0).flags, "0x40000");
  EXPECT_EQ(Post(Button(0, true)).at(0).flags, "0x40000");
  const std::vector<Posting> scrolled = Post(Wheel(0, 3, 0, 0));
  ASSERT_EQ(scrolled.size(), 1u);
  EXPECT_EQ(scrolled[0].created,
            "CGEventCreateScrollWheelEvent(null, kCGScrollEventUnitPixel, 2, -3, 0)");
  EXPECT_EQ(scrolled[0].flags, "0x40000");
}

TEST_F(MacAdapterTest, WheelFractionsAddUpToWholePixels) {
  // Eight of 0.5 px down are 4 px, as one of 4 px is; then a flip up drops
  // the half carried. Vertical first, negated: a browser's down is the
  // system's negative.
  const struct {
    double dy;
    const char* pixels;  // vertical, horizontal
  } cases[] = {
      {0.5, "0, 0"}, {0.5, "-1, 0"}, {0.5, "0, 0"},  {0.5, "-1, 0"}, {0.5, "0, 0"},  {0.5, "-1, 0"},
      {0.5, "0, 0"}, {0.5, "-1, 0"}, {2.5, "-2, 0"}, {-0.7, "0, 0"}, {-0.7, "1, 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dy);
    const std::vector<Posting> scrolled = Post(Wheel(0, c.dy));
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_EQ(scrolled[0].created, std::string("CGEventCreateScrollWheelEvent(null, "
                                               "kCGScrollEventUnitPixel, 2, ") +
                                       c.pixels + ")");
  }
}

TEST_F(MacAdapterTest, EveryKeyNameReachesThePlatformWithItsCode) {
  // The virtual key codes, group by group, as the keyboard lays them out.
  const std::pair<const char*, int> keys[] = {
      {"KeyA", 0},        {"KeyS", 1},          {"KeyD", 2},          {"KeyF", 3},
      {"KeyH", 4},        {"KeyG", 5},          {"KeyZ", 6},          {"KeyX", 7},
      {"KeyC", 8},        {"KeyV", 9},          {"KeyB", 11},         {"KeyQ", 12},
      {"KeyW", 13},       {"KeyE", 14},         {"KeyR", 15},         {"KeyY", 16},
      {"KeyT", 17},       {"KeyO", 31},         {"KeyU", 32},         {"KeyI", 34},
      {"KeyP", 35},       {"KeyL", 37},         {"KeyJ", 38},         {"KeyK", 40},
      {"KeyN", 45},       {"KeyM", 46},         {"Digit1", 18},       {"Digit2", 19},
      {"Digit3", 20},     {"Digit4", 21},       {"Digit6", 22},       {"Digit5", 23},
      {"Digit9", 25},     {"Digit7", 26},       {"Digit8", 28},       {"Digit0", 29},
      {"Equal", 24},      {"Minus", 27},        {"BracketRight", 30}, {"BracketLeft", 33},
      {"Quote", 39},      {"Semicolon", 41},    {"Backslash", 42},    {"Comma", 43},
      {"Slash", 44},      {"Period", 47},       {"Backquote", 50},    {"Enter", 36},
      {"Tab", 48},        {"Space", 49},        {"Backspace", 51},    {"Escape", 53},
      {"Insert", 114},    {"Delete", 117},      {"MetaRight", 54},    {"MetaLeft", 55},
      {"ShiftLeft", 56},  {"AltLeft", 58},      {"ControlLeft", 59},  {"ShiftRight", 60},
      {"AltRight", 61},   {"ControlRight", 62}, {"F1", 122},          {"F2", 120},
      {"F3", 99},         {"F4", 118},          {"F5", 96},           {"F6", 97},
      {"F7", 98},         {"F8", 100},          {"F9", 101},          {"F10", 109},
      {"F11", 103},       {"F12", 111},         {"Home", 115},        {"PageUp", 116},
      {"End", 119},       {"PageDown", 121},    {"ArrowLeft", 123},   {"ArrowRight", 124},
      {"ArrowDown", 125}, {"ArrowUp", 126},
  };
  ASSERT_EQ(std::size(keys), kKeyCount);
  for (const auto& [name, code] : keys) {
    const std::vector<Posting> pressed = Post(Key(name, true));
    ASSERT_EQ(pressed.size(), 1u) << name;
    EXPECT_EQ(pressed[0].created, Keyboard(code, true)) << name;
    const std::vector<Posting> released = Post(Key(name, false));
    ASSERT_EQ(released.size(), 1u) << name;
    EXPECT_EQ(released[0].created, Keyboard(code, false)) << name;
    EXPECT_EQ(released[0].flags, "0x0") << name;
  }
}

TEST(MacKeysTest, HoldsExactlyTheNamesKeyCodeAccepts) {
  const std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), 82u);
  ASSERT_EQ(kKeys.size(), 82u);
  for (const std::string& n : names) {
    EXPECT_TRUE(KeyCode(n)) << n;
    EXPECT_TRUE(KeyIndex(n).has_value()) << n;
  }
  for (const KeyPosition& k : kKeys) EXPECT_TRUE(KeyCode(k.name)) << k.name;
  // Near misses: neither side accepts them.
  for (const char* n : {"", "keya", "KEYA", "KeyA ", " KeyA", "Key", "Keya", "F0", "F13", "Digit10",
                        "Shift", "Meta", "NumpadEnter", "ArrowUP"}) {
    EXPECT_FALSE(KeyCode(n)) << n;
    EXPECT_FALSE(KeyIndex(n).has_value()) << n;
  }
  EXPECT_FALSE(KeyIndex(std::string_view("KeyA\0", 5)).has_value());
}

TEST_F(MacAdapterTest, MovesDragTheHeldButton) {
  // No button held: the event's own button and down.
  EXPECT_EQ(Post(MoveNaming(2, true, 0.1, 0.1)).at(0).created,
            Mouse("kCGEventRightMouseDragged", "(100, 80)", "kCGMouseButtonRight"));
  EXPECT_EQ(Post(MoveNaming(1, false, 0.1, 0.1)).at(0).created,
            Mouse("kCGEventMouseMoved", "(100, 80)", "kCGMouseButtonCenter"));
  // Button 0 held: every move is its drag, whatever the event says.
  ASSERT_THAT(Post(Button(0, true, 0.1, 0.1)), testing::SizeIs(1));
  EXPECT_THAT(adapter_.HeldButtons(), ElementsAre(0));
  EXPECT_EQ(Post(MoveNaming(2, false, 0.2, 0.1)).at(0).created,
            Mouse("kCGEventLeftMouseDragged", "(200, 80)", "kCGMouseButtonLeft"));
  ASSERT_THAT(Post(Button(0, false, 0.2, 0.1)), testing::SizeIs(1));
  EXPECT_THAT(adapter_.HeldButtons(), IsEmpty());
  EXPECT_EQ(Post(Move(0.3, 0.1)).at(0).created,
            Mouse("kCGEventMouseMoved", "(300, 80)", "kCGMouseButtonLeft"));
  // The secondary button held.
  ASSERT_THAT(Post(Button(2, true)), testing::SizeIs(1));
  EXPECT_EQ(Post(MoveNaming(1, false, 0, 0)).at(0).created,
            Mouse("kCGEventRightMouseDragged", "(0, 0)", "kCGMouseButtonRight"));
  // Presses of a held button do not add it twice: one release frees it.
  ASSERT_THAT(Post(Button(2, true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Button(2, false)), testing::SizeIs(1));
  EXPECT_THAT(adapter_.HeldButtons(), IsEmpty());
}

TEST_F(MacAdapterTest, CountsClicks) {
  const std::string down = "kCGEventLeftMouseDown", up = "kCGEventLeftMouseUp";
  // Two quick clicks at one normalised point: the second press and its
  // release report 2.
  EXPECT_EQ(Post(Button(0, true)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(0, false)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(0, true)).at(0),
            (Posting{Mouse(down, "(500, 400)", "kCGMouseButtonLeft"), "0x0", "2", "", false}));
  EXPECT_EQ(Post(Button(0, false)).at(0),
            (Posting{Mouse(up, "(500, 400)", "kCGMouseButtonLeft"), "0x0", "2", "", false}));
  EXPECT_EQ(Post(Button(0, true)).at(0).clicks, "3");
  EXPECT_EQ(Post(Button(0, false)).at(0).clicks, "3");

  // Press, a move more than 4 points away, the release there, and a quick
  // press back at the first point: a drag, so both report 1.
  adapter_.ResetClicks();
  EXPECT_EQ(Post(Button(0, true, 0.5, 0.5)).at(0).clicks, "1");
  ASSERT_THAT(Post(Move(0.51, 0.5)), testing::SizeIs(1));  // 10 points right
  EXPECT_EQ(Post(Button(0, false, 0.51, 0.5)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(0, true, 0.5, 0.5)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(0, false, 0.5, 0.5)).at(0).clicks, "1");
  // A move in the square while pressed is no drag.
  EXPECT_EQ(Post(Button(0, true, 0.5, 0.5)).at(0).clicks, "2");
  ASSERT_THAT(Post(Move(0.503, 0.497)), testing::SizeIs(1));  // 3 points each way
  EXPECT_EQ(Post(Button(0, false, 0.5, 0.5)).at(0).clicks, "2");
}

TEST_F(MacAdapterTest, ReadsTheIntervalAtEveryButtonEvent) {
  EXPECT_EQ(Post(Button(1, true)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(1, false)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(1, true)).at(0).clicks, "2");
  EXPECT_EQ(Post(Button(1, false)).at(0).clicks, "2");
  standin::SetDoubleClickInterval(-1);  // now no press is in time
  EXPECT_EQ(Post(Button(1, true)).at(0).clicks, "1");
  EXPECT_EQ(Post(Button(1, false)).at(0).clicks, "1");
}

TEST_F(MacAdapterTest, ResetClicksForgetsOnlyTheClickHistory) {
  ASSERT_THAT(Post(Key("ShiftLeft", true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Button(0, true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Button(2, true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Button(2, false)), testing::SizeIs(1));
  adapter_.ResetClicks();
  EXPECT_EQ(adapter_.Clicks(), ClickTracker{});
  EXPECT_TRUE(adapter_.Holds("ShiftLeft"));
  EXPECT_THAT(adapter_.HeldButtons(), ElementsAre(0));
  EXPECT_EQ(Post(Button(2, true)).at(0).clicks, "1");
}

TEST_F(MacAdapterTest, ButtonReleasesAtMinusOnePostWhereThePointerIs) {
  standin::SetPointerLocation({7.5, -3});
  EXPECT_EQ(Post(Button(0, true, -1, -1), Display{}).at(0),
            (Posting{Mouse("kCGEventLeftMouseDown", "(7.5, -3)", "kCGMouseButtonLeft"), "0x0", "1",
                     "", true}));
  // Only both coordinates negative keep the pointer where it is.
  EXPECT_EQ(Post(Button(0, false, -1, 0.5)).at(0),
            (Posting{Mouse("kCGEventLeftMouseUp", "(-1000, 400)", "kCGMouseButtonLeft"), "0x0", "1",
                     "", false}));
  EXPECT_FALSE(Post(Button(0, true, 0.5, -1)).at(0).at_pointer);
}

TEST_F(MacAdapterTest, TextGoesOutAsOnePressAndOneRelease) {
  ASSERT_THAT(Post(Key("ShiftRight", true)), testing::SizeIs(1));
  // "a", "é" and U+1F600, which needs a surrogate pair: 4 units. Down false in
  // the event changes nothing.
  const std::string units = "4, [0x61 0xe9 0xd83d 0xde00]";
  EXPECT_THAT(Post(Text("a\xC3\xA9\xF0\x9F\x98\x80")),
              ElementsAre(Posting{Keyboard(0, true), "0x20000", "", units, false},
                          Posting{Keyboard(0, false), "0x20000", "", units, false}));
  EXPECT_THAT(Post(Text("x")),
              ElementsAre(Posting{Keyboard(0, true), "0x20000", "", "1, [0x78]"},
                          Posting{Keyboard(0, false), "0x20000", "", "1, [0x78]"}));
  // A key event hands its text on as well.
  EXPECT_THAT(Post(KeyWithText("KeyQ", true, "q")),
              ElementsAre(Posting{Keyboard(12, true), "0x20000", "", "1, [0x71]"}));
}

// The platform keeps only the first 20 code units of a key event's string,
// so a longer text goes out as consecutive pairs of at most 20 units, each
// with the held modifiers, and a surrogate pair is never cut in two.
TEST_F(MacAdapterTest, LongTextGoesOutInPairsOfAtMostTwentyUnits) {
  ASSERT_THAT(Post(Key("AltLeft", true)), testing::SizeIs(1));
  // 19 ASCII units, then U+1F600 (units 20 and 21), then 1004 more bytes:
  // 1024 bytes in all, the longest text.
  const std::string astral = "\xF0\x9F\x98\x80";
  std::string text = std::string(19, 'a') + astral;
  while (text.size() < 1024) text += static_cast<char>('b' + text.size() % 20);
  ASSERT_EQ(text.size(), 1024u);
  const std::vector<Posting> p = Post(Text(text));

  std::vector<std::uint16_t> sent;  // the units of the presses, in order
  ASSERT_EQ(p.size() % 2, 0u);
  for (std::size_t i = 0; i < p.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].created, Keyboard(0, true));
    EXPECT_EQ(p[i + 1].created, Keyboard(0, false));
    EXPECT_EQ(p[i].flags, "0x80000");
    EXPECT_EQ(p[i + 1].flags, "0x80000");
    EXPECT_EQ(p[i + 1].text, p[i].text) << "a release carries its press's units";
    // "n, [0x.. 0x..]"
    const std::string& t = p[i].text;
    const std::size_t n = std::stoul(t.substr(0, t.find(',')));
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 20u);
    std::vector<std::uint16_t> units;
    for (std::size_t at = t.find("0x"); at != std::string::npos; at = t.find("0x", at + 2)) {
      units.push_back(static_cast<std::uint16_t>(std::stoul(t.substr(at + 2), nullptr, 16)));
    }
    ASSERT_EQ(units.size(), n) << t;
    EXPECT_FALSE(units.back() >= 0xD800 && units.back() <= 0xDBFF) << "cut after a high surrogate";
    EXPECT_FALSE(units.front() >= 0xDC00 && units.front() <= 0xDFFF) << "began on a low surrogate";
    if (i + 2 < p.size()) {
      EXPECT_GE(n, 19u) << "only the last chunk may be short";
    }
    sent.insert(sent.end(), units.begin(), units.end());
  }
  // The first chunk stops before the pair; the pair opens the second.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[0].text.substr(0, 4), "19, ");
  EXPECT_EQ(p[2].text.substr(0, 18), "20, [0xd83d 0xde00");
  std::vector<std::uint16_t> want(19, 'a');
  want.push_back(0xD83D);
  want.push_back(0xDE00);
  for (std::size_t i = 23; i < text.size(); ++i) want.push_back(static_cast<std::uint8_t>(text[i]));
  EXPECT_EQ(sent, want) << "every unit once, in order";
  // 19 units, then the other 1003 in 50 chunks of 20 and one of 3.
  EXPECT_EQ(p.size(), 2u * 52);
}

// Nothing starts at or after the deadline: an event begun late posts
// nothing and records nothing as held.
TEST_F(MacAdapterTest, PostsNothingAtOrAfterTheDeadline) {
  const Event events[] = {Move(0.5, 0.5), Button(0, true), Wheel(0, 10), Key("ShiftLeft", true),
                          Text("hi")};
  for (const Event& e : events) {
    standin::Reset();
    EXPECT_EQ(adapter_.Apply(e, kScreen, Clock::now()), kErrInput) << e.Type;
    EXPECT_THAT(Postings(), IsEmpty()) << e.Type;
  }
  EXPECT_FALSE(adapter_.Holds("ShiftLeft"));
  EXPECT_THAT(adapter_.HeldButtons(), IsEmpty());
}

// A long text whose deadline passes while it is being typed stops between
// two chunks: the chunk begun is whole, press and release, and no other
// follows.
TEST_F(MacAdapterTest, LongTextStopsBetweenChunksAtTheDeadline) {
  const std::string text(45, 'z');  // chunks of 20, 20 and 5
  for (int passed_after : {1, 2, 4}) {
    SCOPED_TRACE(passed_after);
    standin::Reset();
    const Instant deadline = Clock::now() + std::chrono::milliseconds(20);
    standin::AfterPost([&](int posts) {
      if (posts == passed_after) std::this_thread::sleep_until(deadline);
    });
    EXPECT_EQ(adapter_.Apply(Text(text), kScreen, deadline), kErrInput);
    standin::AfterPost(nullptr);
    // A pair begun is finished: the count is rounded up to whole pairs.
    EXPECT_EQ(Postings().size(), static_cast<std::size_t>((passed_after + 1) / 2 * 2));
  }
}

// The first posting that fails ends the text: nothing after it is sent.
TEST_F(MacAdapterTest, LongTextStopsAtTheFirstFailedPosting) {
  const std::string text(45, 'z');  // chunks of 20, 20 and 5
  for (int failing : {2, 3, 6}) {
    SCOPED_TRACE(failing);
    standin::Reset();
    standin::FailCreation(failing);
    EXPECT_EQ(adapter_.Apply(Text(text), kScreen, kNoDeadline), kErrInput);
    const std::vector<Posting> p = Postings();
    EXPECT_EQ(p.size(), static_cast<std::size_t>(failing - 1));
    int attempts = 0;
    for (const std::string& call : standin::Calls()) {
      attempts += call.rfind("CGEventCreateKeyboardEvent", 0) == 0;
    }
    EXPECT_EQ(attempts, failing);
  }
  standin::Reset();
  const std::vector<Posting> whole = Post(Text(text));
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole[4].text.substr(0, 3), "5, ");
}

TEST_F(MacAdapterTest, EncodesTextAsUtf16WithReplacementForBadBytes) {
  const struct {
    const char* name;
    std::string text;
    const char* units;  // as CGEventKeyboardSetUnicodeString received them
  } cases[] = {
      {"ascii", "ab", "2, [0x61 0x62]"},
      {"two bytes", "\xC3\xA9", "1, [0xe9]"},
      {"three bytes", "\xE2\x82\xAC", "1, [0x20ac]"},
      {"last of the basic plane", "\xEF\xBF\xBF", "1, [0xffff]"},
      {"first past it", "\xF0\x90\x80\x80", "2, [0xd800 0xdc00]"},
      {"last code point", "\xF4\x8F\xBF\xBF", "2, [0xdbff 0xdfff]"},
      {"lone continuation",
       "a\x80"
       "b",
       "3, [0x61 0xfffd 0x62]"},
      {"invalid lead bytes", "\xFF\xC0\xC1\xF5", "4, [0xfffd 0xfffd 0xfffd 0xfffd]"},
      {"overlong three bytes", "\xE0\x80\xAF", "3, [0xfffd 0xfffd 0xfffd]"},
      {"encoded surrogate", "\xED\xA0\x80", "3, [0xfffd 0xfffd 0xfffd]"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "4, [0xfffd 0xfffd 0xfffd 0xfffd]"},
      {"truncated at the end", "\xE2\x82", "2, [0xfffd 0xfffd]"},
      {"truncated before ascii",
       "\xF0\x9F\x98"
       "a",
       "4, [0xfffd 0xfffd 0xfffd 0x61]"},
      {"NUL is a character", std::string("a\0b", 3), "3, [0x61 0x0 0x62]"},
  };
  for (const auto& c : cases) {
    const std::vector<Posting> p = Post(KeyWithText("KeyA", true, c.text));
    ASSERT_EQ(p.size(), 1u) << c.name;
    EXPECT_EQ(p[0].text, c.units) << c.name;
  }
}

TEST_F(MacAdapterTest, RejectsUnknownTypesAndKeysWithoutAnyChange) {
  ASSERT_THAT(Post(Key("AltLeft", true)), testing::SizeIs(1));
  ASSERT_THAT(Post(Button(1, true)), testing::SizeIs(1));
  const ClickTracker clicks = adapter_.Clicks();
  std::vector<Event> rejected;
  for (const char* type :
       {"Move", "BUTTON", "Key", "Text", "Wheel", "", "click", "move ", "keyup"}) {
    Event e = MoveNaming(1, false, 0.9, 0.9);
    e.Type = type;
    e.Code = "KeyA";
    rejected.push_back(e);
  }
  rejected.push_back(Move(0.9, 0.9));
  rejected.back().Type = std::string("move\0", 5);
  for (const char* code : {"keya", "AltLeft ", "Alt", "", "F13", "Fn"}) {
    rejected.push_back(Key(code, false));
    rejected.push_back(Key(code, true));
  }
  for (const Event& e : rejected) {
    standin::ClearCalls();
    EXPECT_EQ(adapter_.Apply(e, kScreen, kNoDeadline), kErrInput) << e.Type << " " << e.Code;
    EXPECT_THAT(standin::Calls(), IsEmpty()) << e.Type << " " << e.Code;
  }
  EXPECT_TRUE(adapter_.Holds("AltLeft"));
  EXPECT_FALSE(adapter_.Holds("KeyA"));
  EXPECT_THAT(adapter_.HeldButtons(), ElementsAre(1));
  EXPECT_EQ(adapter_.Clicks(), clicks);  // no drag mark from the rejected moves
  EXPECT_EQ(Post(Move(0.5, 0.5)).at(0),
            (Posting{Mouse("kCGEventOtherMouseDragged", "(500, 400)", "kCGMouseButtonCenter"),
                     "0x80000", "", "", false}));
}

TEST_F(MacAdapterTest, FailedPostingsUndoNothing) {
  // A key press that could not be posted still counts as held: its modifier
  // bit goes out with the next pointer event.
  standin::FailCreations(standin::Creation::kKeyboardEvent);
  EXPECT_EQ(adapter_.Apply(Key("MetaLeft", true), kScreen, kNoDeadline), kErrInput);
  EXPECT_TRUE(adapter_.Holds("MetaLeft"));
  EXPECT_EQ(Post(Move(0, 0)).at(0).flags, "0x100000");
  // A release that could not be posted still counts as released.
  EXPECT_EQ(adapter_.Apply(Key("MetaLeft", false), kScreen, kNoDeadline), kErrInput);
  EXPECT_FALSE(adapter_.Holds("MetaLeft"));
  EXPECT_EQ(Post(Move(0, 0)).at(0).flags, "0x0");

  // A failed button press is held and keeps its click.
  standin::Reset();
  standin::SetDoubleClickInterval(60);
  standin::FailCreations(standin::Creation::kMouseEvent);
  EXPECT_EQ(adapter_.Apply(Button(0, true), kScreen, kNoDeadline), kErrInput);
  EXPECT_THAT(adapter_.HeldButtons(), ElementsAre(0));
  EXPECT_EQ(adapter_.Clicks().sequences[0].count, 1);
  EXPECT_EQ(adapter_.Apply(Move(0.9, 0.9), kScreen, kNoDeadline), kErrInput);
  EXPECT_TRUE(adapter_.Clicks().sequences[0].dragged);  // the drag mark stays
  standin::Reset();
  standin::SetDoubleClickInterval(60);
  EXPECT_EQ(Post(Move(0.9, 0.9)).at(0).created,
            Mouse("kCGEventLeftMouseDragged", "(900, 720)", "kCGMouseButtonLeft"));
  // A failed release at the preserved cursor: the pointer's location could
  // not be read, so nothing went out, yet the button is released.
  standin::FailCreations(standin::Creation::kEvent);
  standin::ClearCalls();
  EXPECT_EQ(adapter_.Apply(Button(0, false, -1, -1), Display{}, kNoDeadline), kErrInput);
  EXPECT_THAT(adapter_.HeldButtons(), IsEmpty());
  EXPECT_THAT(Postings(), IsEmpty());
}

// The watcher's record (held.h) holds at least what is down at every
// moment: a press is marked before it goes out, a release cleared only once
// it went out; keys by virtual key code, buttons by number.
TEST_F(MacAdapterTest, MarksWhatItHoldsForTheWatcher) {
  Held().Clear();
  EXPECT_EQ(Held().WrittenBy(), HeldRecord::Desktop::kMac);
  enum class Fail { kNothing, kKeyboard, kSecondCreation };
  const struct {
    const char* step;
    Event event;
    Fail fail;
    std::vector<unsigned> keys, buttons;
  } steps[] = {
      {"Shift down", Key("ShiftLeft", true), Fail::kNothing, {56}, {}},
      {"secondary button down", Button(2, true), Fail::kNothing, {56}, {2}},
      {"text: its key only while it is typed", Text("hi"), Fail::kNothing, {56}, {2}},
      {"KeyA down, the text key", Key("KeyA", true), Fail::kNothing, {0, 56}, {2}},
      {"text leaves a held KeyA marked", Text("x"), Fail::kNothing, {0, 56}, {2}},
      {"KeyA up", Key("KeyA", false), Fail::kNothing, {56}, {2}},
      {"button up", Button(2, false), Fail::kNothing, {56}, {}},
      {"a release that did not go out", Key("ShiftLeft", false), Fail::kKeyboard, {56}, {}},
      {"a press that did not go out", Key("KeyQ", true), Fail::kKeyboard, {12, 56}, {}},
      {"KeyQ up", Key("KeyQ", false), Fail::kNothing, {56}, {}},
      {"Shift up", Key("ShiftLeft", false), Fail::kNothing, {}, {}},
      {"text whose release did not go out", Text("y"), Fail::kSecondCreation, {0}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    standin::Reset();
    if (s.fail == Fail::kKeyboard) standin::FailCreations(standin::Creation::kKeyboardEvent);
    if (s.fail == Fail::kSecondCreation) standin::FailCreation(2);
    EXPECT_EQ(adapter_.Apply(s.event, kScreen, kNoDeadline).Ok(), s.fail == Fail::kNothing);
    EXPECT_EQ(Held().Keys(), s.keys);
    EXPECT_EQ(Held().Buttons(), s.buttons);
  }
  Held().Clear();
}

TEST_F(MacAdapterTest, TextWhosePressFailsSendsNoRelease) {
  standin::FailCreation(1);
  EXPECT_EQ(adapter_.Apply(Text("hi"), kScreen, kNoDeadline), kErrInput);
  EXPECT_THAT(Postings(), IsEmpty());
  int attempts = 0;
  for (const std::string& call : standin::Calls()) {
    attempts += call.rfind("CGEventCreateKeyboardEvent", 0) == 0;
  }
  EXPECT_EQ(attempts, 1);
}

TEST_F(MacAdapterTest, TextWhoseReleaseFailsIsAnErrorAfterThePress) {
  standin::FailCreation(2);
  EXPECT_EQ(adapter_.Apply(Text("hi"), kScreen, kNoDeadline), kErrInput);
  EXPECT_THAT(Postings(),
              ElementsAre(Posting{Keyboard(0, true), "0x0", "", "2, [0x68 0x69]", false}));
}

TEST_F(MacAdapterTest, ListsDisplaysInTheSystemsOrder) {
  standin::SetDisplayList({5, 1, 4294967295u});
  standin::SetDisplayBounds(5, {{-1440.5, 0.25}, {1440, 900}});
  standin::SetDisplayBounds(1, {{0, 0}, {2560, 1440}});
  standin::SetDisplayBounds(4294967295u, {{0, -1e-300}, {0.1, 1e300}});
  std::vector<Display> out{Display{"stale"}};
  ASSERT_EQ(adapter_.Displays(&out), Status());
  ASSERT_EQ(out.size(), 3u);
  const Display want[] = {
      {"5", -1440.5, 0.25, 1440, 900},
      {"1", 0, 0, 2560, 1440},
      {"4294967295", 0, -1e-300, 0.1, 1e300},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].ID, want[i].ID);
    EXPECT_EQ(out[i].X, want[i].X);
    EXPECT_EQ(out[i].Y, want[i].Y);
    EXPECT_EQ(out[i].Width, want[i].Width);
    EXPECT_EQ(out[i].Height, want[i].Height);
  }
  EXPECT_EQ(standin::Calls().at(0),
            "CGGetActiveDisplayList(32) -> kCGErrorSuccess, 3 [5 1 4294967295]");
}

TEST_F(MacAdapterTest, ListsNoDisplayWhenNoneIsActive) {
  standin::SetDisplayList({});
  std::vector<Display> out{Display{"stale"}};
  EXPECT_EQ(adapter_.Displays(&out), Status());
  EXPECT_THAT(out, IsEmpty());
  standin::SetDisplayList({0});  // number 0 is written "0"
  ASSERT_EQ(adapter_.Displays(&out), Status());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID, "0");
}

TEST_F(MacAdapterTest, ListsAtMostThirtyTwoDisplays) {
  std::vector<CGDirectDisplayID> ids;
  for (CGDirectDisplayID id = 100; id < 140; ++id) ids.push_back(id);
  standin::SetDisplayList(ids);
  std::vector<Display> out;
  ASSERT_EQ(adapter_.Displays(&out), Status());
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out.front().ID, "100");
  EXPECT_EQ(out.back().ID, "131");
}

TEST_F(MacAdapterTest, FailedDisplayListGivesNoList) {
  standin::SetDisplayList({1, 2}, kCGErrorFailure);
  std::vector<Display> out{Display{"stale"}};
  EXPECT_EQ(adapter_.Displays(&out), kErrInput);
  EXPECT_THAT(out, IsEmpty());
  for (const std::string& call : standin::Calls()) {
    EXPECT_EQ(call.rfind("CGDisplayBounds", 0), std::string::npos) << call;
  }
}

TEST_F(MacAdapterTest, PermissionAsksTheSystemEveryTime) {
  EXPECT_FALSE(adapter_.Permission(false));
  standin::SetTrusted(true);
  EXPECT_TRUE(adapter_.Permission(false));
  EXPECT_TRUE(adapter_.Permission(true));
  std::vector<std::string> checks;
  for (const std::string& call : standin::Calls()) {
    if (call.rfind("AXIsProcessTrustedWithOptions", 0) == 0) {
      checks.push_back(call.substr(call.find(' ') + 1));
    }
  }
  EXPECT_THAT(checks, ElementsAre("{kAXTrustedCheckOptionPrompt: kCFBooleanFalse}) -> false",
                                  "{kAXTrustedCheckOptionPrompt: kCFBooleanFalse}) -> true",
                                  "{kAXTrustedCheckOptionPrompt: kCFBooleanTrue}) -> true"));
}

TEST(IntervalNanosecondsTest, TruncatesAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::int64_t want;
  } cases[] = {
      {0.5, 500'000'000},  // the usual setting, exact
      {0, 0},
      {1e-9, 1},
      {0.9e-9, 0},  // truncated toward zero
      {-0.9e-9, 0},
      {-0.5, -500'000'000},                              // negative: no press is ever in time
      {9.2e9, 9'200'000'000'000'000'000},                // still fits
      {9.223372036854775e9, 9'223'372'036'854'774'784},  // largest that fits
      {9.223372036854776e9, kMax},                       // the product rounds to 2^63
      {1e300, kMax},
      {inf, kMax},
      {-9.223372036854775808e9, kMin},  // exactly -2^63 fits
      {-1e300, kMin},
      {-inf, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IntervalNanoseconds(c.seconds), c.want) << c.seconds;
}

TEST(NativeTest, MakesAFreshMacAdapter) {
  std::unique_ptr<Adapter> a = NewMacAdapter();
  auto* mac = dynamic_cast<MacAdapter*>(a.get());
  ASSERT_NE(mac, nullptr);
  EXPECT_THAT(mac->HeldButtons(), IsEmpty());
  EXPECT_EQ(mac->Clicks(), ClickTracker{});
  for (const KeyPosition& k : kKeys) EXPECT_FALSE(mac->Holds(k.name));
}

}  // namespace
}  // namespace desktopinput
