#include "desktopinput/input.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktopinput/testing/events.h"
#include "desktopinput/testing/key_names_test_util.h"

namespace desktopinput {
namespace {

using namespace std::literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kAboveOne = std::nextafter(1.0, 2.0);
const double kBelowZero = -std::numeric_limits<double>::denorm_min();

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* what;
  Event event;
  bool want;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.event), c.want) << c.what;
  }
}

TEST(ValidTest, PointBounds) {
  Check({
      {"corner x 0 y 1", Pointer("move", 0, 1, 1), true},
      {"corner x 1 y 0", Pointer("move", 1, 0, 1), true},
      {"negative zero is 0", Pointer("move", -0.0, -0.0, 1), true},
      {"middle", Pointer("move", 0.25, 0.75, 1), true},
      {"x next double above 1", Pointer("move", kAboveOne, 0, 1), false},
      {"y next double above 1", Pointer("move", 0, kAboveOne, 1), false},
      {"x just below 0", Pointer("move", kBelowZero, 0, 1), false},
      {"y just below 0", Pointer("move", 0, kBelowZero, 1), false},
      {"both -1, as the controller's own releases", Pointer("button", -1, -1, 1), false},
      {"x NaN", Pointer("move", kNaN, 0.5, 1), false},
      {"y NaN", Pointer("move", 0.5, kNaN, 1), false},
      {"x infinite", Pointer("move", kInf, 0.5, 1), false},
      {"y minus infinity", Pointer("move", 0.5, -kInf, 1), false},
      {"button y NaN", Pointer("button", 0.5, kNaN, 1), false},
      {"wheel x NaN", Pointer("wheel", kNaN, 0.5, 1), false},
      {"wheel y above 1", Pointer("wheel", 0.5, kAboveOne, 1), false},
  });
}

TEST(ValidTest, Positions) {
  Check({
      {"move position 1", Pointer("move", 0, 1, 1), true},
      {"move position 0, as when it is missing", Pointer("move", 0, 1, 0), false},
      {"move negative position", Pointer("move", 0, 1, -1), false},
      {"move largest position", Pointer("move", 0, 1, std::numeric_limits<std::int64_t>::max()),
       true},
      {"button position 0", Pointer("button", 0, 1, 0), false},
      {"button position 1", Pointer("button", 0, 1, 1), true},
      {"wheel position 0 is not looked at", Pointer("wheel", 0, 1, 0), true},
      {"wheel negative position is not looked at", Pointer("wheel", 0, 1, -5), true},
  });
}

TEST(ValidTest, Buttons) {
  Check({
      {"main, as when it is missing", Button(0, false), true},
      {"middle", Button(1, false), true},
      {"secondary", Button(2, false), true},
      {"3", Button(3, false), false},
      {"-1", Button(-1, false), false},
      {"lowest integer", Button(std::numeric_limits<std::int64_t>::min(), false), false},
  });
}

TEST(ValidTest, WheelAmounts) {
  Check({
      {"zero", Wheel(0, 0), true},
      {"dx -1000", Wheel(-1000, 0), true},
      {"dx 1000", Wheel(1000, 0), true},
      {"dy -1000", Wheel(0, -1000), true},
      {"dy 1000", Wheel(0, 1000), true},
      {"dx 1000.5", Wheel(1000.5, 0), false},
      {"dy -1000.5", Wheel(0, -1000.5), false},
      {"dx just above 1000", Wheel(std::nextafter(1000.0, 2000.0), 0), false},
      {"dy just below -1000", Wheel(0, std::nextafter(-1000.0, -2000.0)), false},
      {"dx NaN", Wheel(kNaN, 0), false},
      {"dy NaN", Wheel(0, kNaN), false},
      {"dx infinite", Wheel(kInf, 0), false},
      {"dy minus infinity", Wheel(0, -kInf), false},
  });
}

// Each rule looks only at the fields of its type, so junk elsewhere is ignored.
TEST(ValidTest, FieldsNotLookedAt) {
  Event move = Pointer("move", 0.5, 0.5, 1);
  move.Button = 7;
  move.Down = true;
  move.DX = kNaN;
  move.DY = 5000;
  move.Code = "nonsense";
  move.Text = "\t";

  Event button = Button(1, false);
  button.DX = kNaN;
  button.Code = "";
  button.Down = true;

  Event wheel = Wheel(10, -10);
  wheel.Button = -3;
  wheel.Position = -1;
  wheel.Text = "";

  Event key = Key("KeyA", false);
  key.X = 5;
  key.Y = kNaN;
  key.Position = -1;
  key.Button = 9;
  key.DX = kInf;
  key.Text = "";

  Event text = Text("hello");
  text.X = -5;
  text.Y = kNaN;
  text.Position = 0;
  text.Code = "nope";
  text.DY = kNaN;

  Check({
      {"move with button 7, down, bad wheel, code and text", move, true},
      {"button with NaN dx and empty code", button, true},
      {"wheel with bad button and negative position", wheel, true},
      {"key with x 5 and NaN y", key, true},
      {"text with a bad point and code", text, true},
  });
}

TEST(ValidTest, KeysFollowKeyCode) {
  Check({
      {"KeyA", Key("KeyA", false), true},
      {"MetaRight", Key("MetaRight", false), true},
      {"lower case", Key("Keya", false), false},
      {"empty", Key("", false), false},
  });
}

TEST(ValidTest, Text) {
  Check({
      {"one byte", Text("a"), true},
      {"1024 ASCII letters", Text(Repeat("a", 1024)), true},
      {"1025 ASCII letters", Text(Repeat("a", 1025)), false},
      {"512 two-byte characters", Text(Repeat("\u00e9", 512)), true},
      {"513 two-byte characters", Text(Repeat("\u00e9", 513)), false},
      {"341 three-byte characters and one letter", Text(Repeat("\u20ac", 341) + "a"), true},
      {"256 four-byte characters", Text(Repeat("\U0001F600", 256)), true},
      {"256 four-byte characters and one letter", Text(Repeat("\U0001F600", 256) + "a"), false},
      {"escape character", Text("a\x1b[0m"), true},
      {"other control characters", Text("\x01\x07\x0b\x0c\x1f\x7f"), true},
      {"empty", Text(""), false},
      {"tab first", Text("\tab"), false},
      {"tab in the middle", Text("a\tb"), false},
      {"line feed last", Text("ab\n"), false},
      {"line feed alone", Text("\n"), false},
      {"carriage return", Text("a\rb"), false},
      {"NUL in the middle", Text("a\0b"s), false},
      {"NUL alone", Text("\0"s), false},
      {"NUL last in 1024 bytes", Text(Repeat("a", 1023) + "\0"s), false},
  });
}

TEST(ValidTest, Types) {
  Event e = Pointer("move", 0.5, 0.5, 1);
  e.Code = "KeyA";
  e.Text = "a";
  for (const char* type : {"Move", "MOVE", "scroll", "", " move", "move ", "click", "keydown"}) {
    e.Type = type;
    EXPECT_FALSE(Valid(e)) << '"' << type << '"';
  }
  e.Type = "move"s + '\0';
  EXPECT_FALSE(Valid(e)) << "move with a trailing NUL";
}

TEST(KeyCodeTest, AcceptsExactlyTheListedNames) {
  const std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), 82u);
  ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 82u);
  for (const std::string& n : names) EXPECT_TRUE(KeyCode(n)) << n;
}

TEST(KeyCodeTest, RejectsNearMisses) {
  const char* rejected[] = {
      "Keya",    "keyA",   "KEYA",   "Key",     "KeyAA",       "Key1",   "Key@", "Key[",  "Digit",
      "Digit10", "DigitA", "Digit/", "Digit:",  "digit0",      "F0",     "F13",  "f1",    "Numpad0",
      "Enter ",  " Enter", "enter",  "Shift",   "Control",     "Meta",   "Alt",  "Arrow", "ArrowUP",
      "Esc",     "Return", "Del",    "Page Up", "Backslash\\", "KeyA\n", "",
  };
  for (const char* n : rejected) EXPECT_FALSE(KeyCode(n)) << '"' << n << '"';
  EXPECT_FALSE(KeyCode("Tab\0"sv)) << "trailing NUL";
  EXPECT_FALSE(KeyCode("Key\0"sv)) << "Key and a NUL";
  EXPECT_FALSE(KeyCode("\0"sv)) << "a NUL alone";
}

// Every name of up to six bytes over letters and digits: exactly the listed
// ones are accepted, so no rule lets a neighbour through.
TEST(KeyCodeTest, NoOtherShortNameOfTheRuleShapes) {
  const std::vector<std::string> names = AcceptedKeyNames();
  const std::set<std::string> listed(names.begin(), names.end());
  std::string candidate;
  int accepted = 0;
  for (int c = 0; c < 256; ++c) {
    for (const char* prefix : {"Key", "Digit", "F", "F1"}) {
      candidate = prefix;
      candidate += static_cast<char>(c);
      const bool want = listed.count(candidate) > 0;
      EXPECT_EQ(KeyCode(candidate), want) << "byte " << c << " after " << prefix;
      if (want) ++accepted;
    }
  }
  // KeyA..KeyZ, Digit0..Digit9, F1..F9, F10..F12 (and F1 itself is not
  // prefix-plus-byte).
  EXPECT_EQ(accepted, 26 + 10 + 9 + 3);
}

TEST(SameDisplayTest, ComparesEveryField) {
  const Display d{"69733378", -1920, 0, 1512.5, 982};
  struct {
    const char* what = nullptr;
    Display other;
    bool want = false;
  } cases[] = {
      {"identical", d, true},
      {"negative zero equals zero", {"69733378", -1920, -0.0, 1512.5, 982}, true},
      {"ID differs", {"69733379", -1920, 0, 1512.5, 982}, false},
      {"ID with a leading zero", {"069733378", -1920, 0, 1512.5, 982}, false},
      {"ID with trailing NUL", {"69733378\0"s, -1920, 0, 1512.5, 982}, false},
      {"X differs", {"69733378", -1919, 0, 1512.5, 982}, false},
      {"Y differs in the last bit", {"69733378", -1920, 5e-324, 1512.5, 982}, false},
      {"Width differs", {"69733378", -1920, 0, 1512, 982}, false},
      {"Height differs", {"69733378", -1920, 0, 1512.5, std::nextafter(982.0, 0.0)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameDisplay(d, c.other), c.want) << c.what;
    EXPECT_EQ(SameDisplay(c.other, d), c.want) << c.what << " (swapped)";
  }
}

TEST(SameDisplayTest, NaNEqualsNothing) {
  const Display nan_bounds[] = {
      {"1", kNaN, 0, 100, 100},
      {"1", 0, kNaN, 100, 100},
      {"1", 0, 0, kNaN, 100},
      {"1", 0, 0, 100, kNaN},
  };
  for (const Display& d : nan_bounds) {
    EXPECT_FALSE(SameDisplay(d, d)) << d.X << ' ' << d.Y << ' ' << d.Width << ' ' << d.Height;
  }
}

}  // namespace
}  // namespace desktopinput
