#include "desktopinput/mac/native_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "desktopinput/mac/native_darwin_internal.h"
#include "desktopinput/testing/macos_standin/standin.h"

namespace desktopinput {
namespace {

using ::testing::ElementsAre;
using namespace ::desktopinput::bridge;  // the bridge under test
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The extremes serve both as saturated results and as hostile arguments, since the bridge takes
// any 32-bit number without checking it.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// The arguments of bridge::Post, named, with everything zero unless a test says.
struct Args {
  // Kind 0 with down 0 is a plain pointer move, so that is what an Args with nothing set asks for.
  // Designated initializers have to follow declaration order, so moving a field here breaks the
  // calls that name it.
  std::int32_t kind = 0;
  double x = 0;
  double y = 0;
  std::int32_t button = 0;
  std::int32_t down = 0;
  std::int32_t key = 0;
  double dx = 0;
  double dy = 0;
  // Borrowed, not copied: the array has to live until Input returns. It sits among the fields so
  // that one braced list can describe a whole call, though Post takes it as a separate argument.
  const std::uint16_t* text = nullptr;
  std::int32_t count = 0;
  std::uint64_t flags = 0;
  std::int32_t clicks = 0;
  std::int32_t preserve_cursor = 0;
};

// Returns Post's own result, 1 for posted and 0 for nothing posted. A field added to Posting must
// be added to Args and copied here too, or the tests would go on running with its default.
std::int32_t Input(const Args& a) {
  const bridge::Posting p{.kind = a.kind,
                          .x = a.x,
                          .y = a.y,
                          .button = a.button,
                          .down = a.down,
                          .key = a.key,
                          .dx = a.dx,
                          .dy = a.dy,
                          .count = a.count,
                          .flags = a.flags,
                          .clicks = a.clicks,
                          .preserve_cursor = a.preserve_cursor};
  return bridge::Post(p, a.text);
}

// The three calls that end every posted event, for the event with this
// identity.
std::vector<std::string> Posted(const std::string& event, const std::string& flags = "0x0") {
  return {"CGEventSetFlags(" + event + ", " + flags + ")",
          "CGEventPost(kCGHIDEventTap, " + event + ")", "CFRelease(" + event + ")"};
}

// Takes the first list by value so that it can be extended in place and returned; the second is
// only read. Both accept a braced list at the call.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every test ends with each created object released exactly once.
class BridgeTest : public ::testing::Test {
 protected:
  // Reset also forgets lifetime faults, so TearDown sees only what happened since the last one. A
  // loop that resets in each round has to check LifetimeFaults itself if the earlier rounds are to
  // count.
  void SetUp() override { standin::Reset(); }
  void TearDown() override { EXPECT_THAT(standin::LifetimeFaults(), IsEmpty()); }
};

// --- The pure choices ------------------------------------------------------

TEST(BranchOfTest, PointerWheelAndEverythingElseKeyboard) {
  EXPECT_EQ(BranchOf(0), EventBranch::kPointer);
  EXPECT_EQ(BranchOf(1), EventBranch::kPointer);
  EXPECT_EQ(BranchOf(2), EventBranch::kWheel);
  EXPECT_EQ(BranchOf(3), EventBranch::kKey);
  // There is no result for an unknown kind: whatever is not 0, 1 or 2 falls through to the
  // keyboard, negative numbers included.
  EXPECT_EQ(BranchOf(5), EventBranch::kKey);
  EXPECT_EQ(BranchOf(-1), EventBranch::kKey);
  EXPECT_EQ(BranchOf(kMin32), EventBranch::kKey);
  EXPECT_EQ(BranchOf(kMax32), EventBranch::kKey);
}

// A plain cast would not do here: the platform numbers right as 1 and center as 2, the reverse of
// the browser's middle and secondary.
TEST(MouseButtonOfTest, BrowserNumberingToPlatformButtons) {
  EXPECT_EQ(MouseButtonOf(0), kCGMouseButtonLeft);
  EXPECT_EQ(MouseButtonOf(1), kCGMouseButtonCenter);
  EXPECT_EQ(MouseButtonOf(2), kCGMouseButtonRight);
  // Anything else is the main button.
  EXPECT_EQ(MouseButtonOf(3), kCGMouseButtonLeft);
  EXPECT_EQ(MouseButtonOf(7), kCGMouseButtonLeft);
  EXPECT_EQ(MouseButtonOf(-1), kCGMouseButtonLeft);
  EXPECT_EQ(MouseButtonOf(kMin32), kCGMouseButtonLeft);
}

// The columns follow the parameter order of PointerEventTypeOf, down before button, unlike Args,
// where button comes first. So {1, 0, 2} reads as a button event, not down, secondary button, and
// gives kCGEventRightMouseUp.
struct TypeCase {
  std::int32_t kind, down, button;
  CGEventType type;
};

// Every cell of the pointer event type table, with more than one value for
// "non-zero" and "any other button".
constexpr TypeCase kTypeCases[] = {
    {0, 0, 0, kCGEventMouseMoved},
    {0, 0, 1, kCGEventMouseMoved},
    {0, 0, 2, kCGEventMouseMoved},
    {0, 0, 9, kCGEventMouseMoved},
    {0, 1, 0, kCGEventLeftMouseDragged},
    {0, 1, 1, kCGEventOtherMouseDragged},
    {0, 1, 2, kCGEventRightMouseDragged},
    {0, -4, -1, kCGEventLeftMouseDragged},  // negative down is pressed too
    {0, 7, 2, kCGEventRightMouseDragged},
    {1, 1, 0, kCGEventLeftMouseDown},
    {1, 1, 1, kCGEventOtherMouseDown},
    {1, 1, 2, kCGEventRightMouseDown},
    {1, 1, 7, kCGEventLeftMouseDown},
    {1, -1, 1, kCGEventOtherMouseDown},
    {1, 0, 0, kCGEventLeftMouseUp},
    {1, 0, 1, kCGEventOtherMouseUp},
    {1, 0, 2, kCGEventRightMouseUp},
    {1, 0, 3, kCGEventLeftMouseUp},
};

TEST(PointerEventTypeOfTest, EveryCellOfTheTable) {
  for (const TypeCase& c : kTypeCases) {
    // The row's inputs go into the message because a failure in any row reports the same source
    // line.
    EXPECT_EQ(PointerEventTypeOf(c.kind, c.down, c.button), c.type)
        << "kind " << c.kind << " down " << c.down << " button " << c.button;
  }
}

TEST(TruncateToInt32Test, TowardZeroAndSaturatingOutsideTheRange) {
  struct Case {
    double in;
    std::int32_t out;
  };
  // The values just inside and just outside each bound matter most. 2147483647.9 is below
  // 2147483648.0, so it reaches the cast and loses its fraction, while 2147483648.0 must be caught
  // before it, since casting it would be undefined. NaN needs its own test in the code because it
  // compares false with both bounds and would otherwise reach the cast.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.7, 0},
      {-0.7, 0},
      {2.9, 2},
      {-2.9, -2},
      {1000.0, 1000},
      {-1000.0, -1000},
      {2147483647.0, kMax32},
      {2147483647.9, kMax32},  // truncates to the largest value
      {2147483648.0, kMax32},  // first value past the range
      {1e300, kMax32},
      {kInf, kMax32},
      {-2147483648.0, kMin32},
      {-2147483648.9, kMin32},  // truncates to the smallest value
      {-2147483649.0, kMin32},  // first value past the range
      {-kInf, kMin32},
      {kNaN, 0},
      {-kNaN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateToInt32(c.in), c.out) << c.in;
}

TEST(WheelValuesOfTest, VerticalFirstEachNegated) {
  struct Case {
    double dx, dy;
    std::int32_t vertical, horizontal;
  };
  // Negation happens on the double, before truncation. For dx 2.9 and dy -0.5 the vertical value
  // is 0.5 cut to 0 and the horizontal one -2.9 cut to -2. For dx of minus infinity the negated
  // value saturates to the largest integer; negating after saturation would overflow, as the
  // smallest integer has no positive counterpart.
  const Case cases[] = {
      {2.9, -0.5, 0, -2}, {0, 3, -3, 0},           {-1000, 1000, -1000, 1000},
      {0.7, -2.9, 2, 0},  {1e10, kNaN, 0, kMin32}, {-kInf, 3e9, kMin32, kMax32},
  };
  for (const Case& c : cases) {
    const WheelValues w = WheelValuesOf(c.dx, c.dy);
    EXPECT_EQ(w.vertical, c.vertical) << c.dx << ", " << c.dy;
    EXPECT_EQ(w.horizontal, c.horizontal) << c.dx << ", " << c.dy;
  }
}

// --- Pointer events --------------------------------------------------------

struct PointerCase {
  std::int32_t kind, down, button;
  // Type and button are names as the log prints them, written out by hand so that the expectation
  // does not come from the functions under test. A plain move still carries its button: {0, 0, 2}
  // is a MouseMoved event with the right button.
  const char* type;
  const char* mouse;
};

// The same table as seen by the platform: the created event's type and
// button, and a click state for button events only.
constexpr PointerCase kPointerCases[] = {
    {0, 0, 0, "kCGEventMouseMoved", "kCGMouseButtonLeft"},
    {0, 0, 1, "kCGEventMouseMoved", "kCGMouseButtonCenter"},
    {0, 0, 2, "kCGEventMouseMoved", "kCGMouseButtonRight"},
    {0, 1, 0, "kCGEventLeftMouseDragged", "kCGMouseButtonLeft"},
    {0, 1, 1, "kCGEventOtherMouseDragged", "kCGMouseButtonCenter"},
    {0, 1, 2, "kCGEventRightMouseDragged", "kCGMouseButtonRight"},
    {0, 1, 5, "kCGEventLeftMouseDragged", "kCGMouseButtonLeft"},
    {1, 1, 0, "kCGEventLeftMouseDown", "kCGMouseButtonLeft"},
    {1, 1, 1, "kCGEventOtherMouseDown", "kCGMouseButtonCenter"},
    {1, 1, 2, "kCGEventRightMouseDown", "kCGMouseButtonRight"},
    {1, 1, 7, "kCGEventLeftMouseDown", "kCGMouseButtonLeft"},
    {1, 0, 0, "kCGEventLeftMouseUp", "kCGMouseButtonLeft"},
    {1, 0, 1, "kCGEventOtherMouseUp", "kCGMouseButtonCenter"},
    {1, 0, 2, "kCGEventRightMouseUp", "kCGMouseButtonRight"},
    {1, 0, -3, "kCGEventLeftMouseUp", "kCGMouseButtonLeft"},
};

TEST_F(BridgeTest, PointerEventsCarryTypeButtonPointAndClickState) {
  for (const PointerCase& c : kPointerCases) {
    // Restarts the numbering, so the event is #1 in each round.
    standin::Reset();
    // A click count goes along with motion as well, so that a click state set on a motion event
    // would show up as an extra line.
    ASSERT_EQ(
        Input(
            {.kind = c.kind, .x = 10.5, .y = -20, .button = c.button, .down = c.down, .clicks = 2}),
        1);
    std::vector<std::string> want = {std::string("CGEventCreateMouseEvent(null, ") + c.type +
                                     ", (10.5, -20), " + c.mouse + ") -> #1"};
    if (c.kind == kKindButton) {
      want.emplace_back("CGEventSetIntegerValueField(#1, kCGMouseEventClickState, 2)");
    }
    EXPECT_THAT(standin::Calls(), ElementsAreArray(Concat(want, Posted("#1"))))
        << "kind " << c.kind << " down " << c.down << " button " << c.button;
    EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
  }
}

// The click count widens from 32 to 64 bits on its way to the platform. It has to keep its sign:
// -1 must arrive as -1, not as 4294967295.
TEST_F(BridgeTest, ClickStateIsSignExtended) {
  for (std::int32_t clicks : {0, 1, 3, -1, kMin32, kMax32}) {
    standin::Reset();
    ASSERT_EQ(Input({.kind = kKindButton, .down = 1, .clicks = clicks}), 1);
    EXPECT_THAT(standin::Calls(),
                ::testing::Contains("CGEventSetIntegerValueField(#1, kCGMouseEventClickState, " +
                                    std::to_string(clicks) + ")"));
  }
}

TEST_F(BridgeTest, PreservedCursorPlacesTheEventWhereThePointerIs) {
  standin::SetPointerLocation({640.25, -12});
  for (std::int32_t kind : {kKindMotion, kKindButton}) {
    // Clears the log only. A full Reset would also drop the pointer location set before the loop.
    standin::ClearCalls();
    // The point (1, 2) differs from the pointer's location, so an event placed by x and y would be
    // seen. The -1 shows that any non-zero preserve_cursor counts.
    ASSERT_EQ(Input({.kind = kind, .x = 1, .y = 2, .down = 0, .clicks = 1, .preserve_cursor = -1}),
              1);
    // Each call creates two objects, first the event that is asked for the location and then the
    // one that is posted. The latest identity is therefore the posted event and the one before it
    // the location event: #1 and #2 in the first round.
    const int current = standin::Created() - 1;
    const std::string c = "#" + std::to_string(current);
    const std::string e = "#" + std::to_string(current + 1);
    // The location event is gone before the posted one is created.
    std::vector<std::string> want = {
        "CGEventCreate(null) -> " + c, "CGEventGetLocation(" + c + ") -> (640.25, -12)",
        "CFRelease(" + c + ")",
        "CGEventCreateMouseEvent(null, " +
            std::string(kind == kKindMotion ? "kCGEventMouseMoved" : "kCGEventLeftMouseUp") +
            ", (640.25, -12), kCGMouseButtonLeft) -> " + e};
    if (kind == kKindButton) {
      want.push_back("CGEventSetIntegerValueField(" + e + ", kCGMouseEventClickState, 1)");
    }
    EXPECT_THAT(standin::Calls(), ElementsAreArray(Concat(want, Posted(e))));
  }
}

TEST_F(BridgeTest, NoPointerLocationMeansNothingPosted) {
  // Only the plain CGEventCreate fails. A mouse event could still be created, so a fallback to (x,
  // y) would appear in the log. The setting stays in force across ClearCalls.
  standin::FailCreations(standin::Creation::kEvent);
  for (std::int32_t kind : {kKindMotion, kKindButton}) {
    standin::ClearCalls();
    EXPECT_EQ(Input({.kind = kind, .x = 1, .y = 2, .down = 1, .preserve_cursor = 1}), 0);
    // Neither (x, y) in its place nor anything else.
    EXPECT_THAT(standin::Calls(), ElementsAre("CGEventCreate(null) -> null"));
  }
  // Created counts successful creations, so failed attempts leave it at 0.
  EXPECT_EQ(standin::Created(), 0);
}

// --- Wheel events ----------------------------------------------------------

TEST_F(BridgeTest, WheelValuesArePixelsVerticalFirstAtThePointGiven) {
  struct Case {
    double dx, dy;
    std::int32_t preserve_cursor;
    const char* wheels;
  };
  // The expected text is the vertical value, then the horizontal one. With dx 1e12 and dy NaN, the
  // horizontal amount becomes -1e12 and saturates to -2147483648, while NaN gives a vertical 0.
  const Case cases[] = {
      {2.9, -0.5, 1, "0, -2"},  // preserve_cursor plays no part
      {0, 3, 0, "-3, 0"},
      {-1000, 1000, 0, "-1000, 1000"},
      {1e12, kNaN, 0, "0, -2147483648"},  // beyond what the controller lets through
  };
  for (const Case& c : cases) {
    standin::Reset();
    // A pointer location far from the given point, so that reading it by mistake would change the
    // logged location.
    standin::SetPointerLocation({99, 99});
    ASSERT_EQ(Input({.kind = kKindWheel,
                     .x = 300.5,
                     .y = -7.25,
                     .button = 2,
                     .down = 1,
                     .dx = c.dx,
                     .dy = c.dy,
                     .clicks = 4,
                     .preserve_cursor = c.preserve_cursor}),
              1);
    // The 2 after the unit is the number of wheel values that follow. The creation call takes no
    // point, which is why the location is set in a call of its own before the flags.
    EXPECT_THAT(standin::Calls(),
                ElementsAreArray(Concat({std::string("CGEventCreateScrollWheelEvent(null, "
                                                     "kCGScrollEventUnitPixel, 2, ") +
                                             c.wheels + ") -> #1",
                                         "CGEventSetLocation(#1, (300.5, -7.25))"},
                                        Posted("#1"))))
        << c.dx << ", " << c.dy;
  }
}

// --- Key events ------------------------------------------------------------

TEST_F(BridgeTest, KeyEventCarriesTheTextUnits) {
  // Three UTF-16 units but two characters: the last two units are a surrogate pair. The count
  // passed to Post is in units, so cutting it to characters would split the pair.
  const std::uint16_t text[] = {0x61, 0xd83d, 0xde00};
  // Key code 0 is a real key and must go through like any other; it does not mean that there is no
  // key.
  ASSERT_EQ(Input({.kind = kKindKey, .down = 1, .key = 0, .text = text, .count = 3}), 1);
  EXPECT_THAT(
      standin::Calls(),
      ElementsAreArray(Concat({"CGEventCreateKeyboardEvent(null, 0, true) -> #1",
                               "CGEventKeyboardSetUnicodeString(#1, 3, [0x61 0xd83d 0xde00])"},
                              Posted("#1"))));
}

TEST_F(BridgeTest, EveryOtherKindIsAKeyEvent) {
  for (std::int32_t kind : {3, 4, 5, -1, kMin32, kMax32}) {
    standin::Reset();
    // The pointer and wheel fields are filled in to show that the keyboard branch ignores them.
    // With preserve_cursor set, a location event would take #1 and push the key event to #2.
    ASSERT_EQ(Input({.kind = kind,
                     .x = 5,
                     .y = 6,
                     .button = 1,
                     .down = 0,
                     .key = 12,
                     .dx = 3,
                     .clicks = 2,
                     .preserve_cursor = 1}),
              1);
    EXPECT_THAT(standin::Calls(),
                ElementsAreArray(
                    Concat({"CGEventCreateKeyboardEvent(null, 12, false) -> #1"}, Posted("#1"))))
        << kind;
  }
}

TEST_F(BridgeTest, KeyCodeIsTheLow16BitsAndAnyNonZeroDownPresses) {
  struct Case {
    std::int32_t key, down;
    const char* created;
  };
  // The code is masked to 16 bits, never rejected: 0x10024 keeps 0x24, which is 36; -1 has all
  // bits set and gives 65535; the smallest integer has only its top bit set and gives 0.
  const Case cases[] = {
      {36, 1, "36, true"},         {0x10024, 0, "36, false"},  // above the 16-bit range
      {0xFFFF, -1, "65535, true"}, {-1, 2, "65535, true"},     // all bits set
      {kMin32, 0, "0, false"},     {kMax32, kMin32, "65535, true"},
  };
  for (const Case& c : cases) {
    standin::Reset();
    ASSERT_EQ(Input({.kind = kKindKey, .down = c.down, .key = c.key}), 1);
    EXPECT_THAT(standin::Calls(),
                ElementsAreArray(Concat(
                    {std::string("CGEventCreateKeyboardEvent(null, ") + c.created + ") -> #1"},
                    Posted("#1"))))
        << c.key;
  }
}

TEST_F(BridgeTest, NoTextAttachedWithoutCountOrUnits) {
  const std::uint16_t text[] = {0x62};
  struct Case {
    const std::uint16_t* text;
    std::int32_t count;
  };
  const Case cases[] = {
      {nullptr, 0},
      {text, 0},     // units but no count
      {nullptr, 1},  // a count but no units
  };
  for (const Case& c : cases) {
    standin::Reset();
    // Missing text is not a failure: the key event is still posted and the result is 1, with the
    // log going straight from creation to flags.
    EXPECT_EQ(Input({.kind = kKindKey, .down = 1, .key = 7, .text = c.text, .count = c.count}), 1);
    EXPECT_THAT(standin::Calls(),
                ElementsAreArray(
                    Concat({"CGEventCreateKeyboardEvent(null, 7, true) -> #1"}, Posted("#1"))));
  }
}

TEST_F(BridgeTest, TextGoesOnlyWithKeyEvents) {
  const std::uint16_t text[] = {0x62};
  for (std::int32_t kind : {kKindMotion, kKindButton, kKindWheel}) {
    standin::Reset();
    ASSERT_EQ(Input({.kind = kind, .text = text, .count = 1}), 1);
    // Searches for part of the text call's name instead of comparing whole logs, because the
    // surrounding calls differ between the kinds.
    for (const std::string& call : standin::Calls()) {
      EXPECT_EQ(call.find("Unicode"), std::string::npos) << call;
    }
  }
}

// --- Every kind: flags, failure, lifetime ----------------------------------

TEST_F(BridgeTest, FlagsGoOnEveryEventZeroIncluded) {
  const std::uint16_t text[] = {0x41};
  // Zero has to be set explicitly like any other value, and the value with all 64 bits set would
  // reveal a narrowing on the way.
  for (std::uint64_t flags : {std::uint64_t{0}, std::uint64_t{0x1a0000}, ~std::uint64_t{0}}) {
    for (std::int32_t kind : {kKindMotion, kKindButton, kKindWheel, kKindKey}) {
      standin::Reset();
      ASSERT_EQ(
          Input({.kind = kind, .text = text, .count = 1, .flags = flags, .preserve_cursor = 1}), 1);
      // The posted event is the last one created, so its number equals the count. That is #2 for
      // the pointer kinds, where the location event comes first, and #1 for wheel and key.
      const std::string event = "#" + std::to_string(standin::Created());
      // The longest text is 0x and 16 digits with the terminator, 19 characters, so it fits.
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(flags));
      const std::vector<std::string>& calls = standin::Calls();
      // Stops the test here if the log is too short, since stepping back three from the end would
      // then leave the vector.
      ASSERT_GE(calls.size(), 3u);
      EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
                  ElementsAreArray(Posted(event, hex)))
          << "kind " << kind;
    }
  }
}

TEST_F(BridgeTest, AFailedCreationPostsNothing) {
  const std::uint16_t text[] = {0x41, 0x42};
  struct Case {
    Args args;
    standin::Creation failing;
    // The whole log expected, ending in the creation that fails. Flags, posting or a release after
    // it would make the lists differ.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{.kind = kKindMotion, .x = 1, .y = 2},
       standin::Creation::kMouseEvent,
       {"CGEventCreateMouseEvent(null, kCGEventMouseMoved, (1, 2), kCGMouseButtonLeft) -> null"}},
      {{.kind = kKindButton, .x = 1, .y = 2, .button = 2, .down = 1, .clicks = 1},
       standin::Creation::kMouseEvent,
       {"CGEventCreateMouseEvent(null, kCGEventRightMouseDown, (1, 2), kCGMouseButtonRight) -> "
        "null"}},
      // The location event is still released when the posted one fails.
      {{.kind = kKindButton, .down = 1, .preserve_cursor = 1},
       standin::Creation::kMouseEvent,
       {"CGEventCreate(null) -> #1", "CGEventGetLocation(#1) -> (0, 0)", "CFRelease(#1)",
        "CGEventCreateMouseEvent(null, kCGEventLeftMouseDown, (0, 0), kCGMouseButtonLeft) -> "
        "null"}},
      {{.kind = kKindWheel, .dy = 4},
       standin::Creation::kScrollWheelEvent,
       {"CGEventCreateScrollWheelEvent(null, kCGScrollEventUnitPixel, 2, -4, 0) -> null"}},
      // The text is left untouched.
      {{.kind = kKindKey, .down = 1, .key = 3, .text = text, .count = 2},
       standin::Creation::kKeyboardEvent,
       {"CGEventCreateKeyboardEvent(null, 3, true) -> null"}},
  };
  for (const Case& c : cases) {
    standin::Reset();
    standin::FailCreations(c.failing);
    EXPECT_EQ(Input(c.args), 0) << c.calls.back();
    EXPECT_THAT(standin::Calls(), ElementsAreArray(c.calls));
    EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
  }
}

TEST_F(BridgeTest, NothingOutlivesACall) {
  const std::uint16_t text[] = {0x41};
  ASSERT_EQ(Input({.kind = kKindMotion, .preserve_cursor = 1}), 1);
  ASSERT_EQ(Input({.kind = kKindButton, .down = 1, .preserve_cursor = 1}), 1);
  ASSERT_EQ(Input({.kind = kKindWheel, .dx = 1}), 1);
  ASSERT_EQ(Input({.kind = kKindKey, .text = text, .count = 1}), 1);
  ASSERT_EQ(bridge::Trusted(1), 0);
  // Two each for motion and button, because of the location event, one each for wheel and key, and
  // one options dictionary: 2 + 2 + 1 + 1 + 1.
  EXPECT_EQ(standin::Created(), 7);
  // TearDown checks that all seven were released once each.
}

// --- permission ------------------------------------------------------------

TEST_F(BridgeTest, PermissionAsksWithAFreshPromptOption) {
  struct Case {
    std::int32_t prompt;
    bool trusted;
    const char* option;
    std::int32_t result;
  };
  const Case cases[] = {
      {0, false, "kCFBooleanFalse", 0}, {0, true, "kCFBooleanFalse", 1},
      {1, true, "kCFBooleanTrue", 1},   {1, false, "kCFBooleanTrue", 0},
      {2, true, "kCFBooleanTrue", 1},  // any non-zero prompts
      {-1, false, "kCFBooleanTrue", 0},
  };
  for (const Case& c : cases) {
    standin::Reset();
    standin::SetTrusted(c.trusted);
    EXPECT_EQ(bridge::Trusted(c.prompt), c.result) << c.prompt;
    // The same entries are expected in the creation and in the check, so the dictionary has to
    // reach the check unchanged. With prompt 0 the option is passed as false, not left out.
    const std::string entries = std::string("{kAXTrustedCheckOptionPrompt: ") + c.option + "}";
    EXPECT_THAT(standin::Calls(), ElementsAre("CFDictionaryCreate(null, " + entries +
                                                  ", 1, &kCFTypeDictionaryKeyCallBacks, "
                                                  "&kCFTypeDictionaryValueCallBacks) -> #1",
                                              "AXIsProcessTrustedWithOptions(#1 " + entries +
                                                  ") -> " + (c.trusted ? "true" : "false"),
                                              "CFRelease(#1)"))
        << c.prompt;
    EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
  }
}

// The trust can change while the process runs, so neither the answer nor the dictionary may be
// kept between calls. A cached dictionary would leave the count at 1.
TEST_F(BridgeTest, PermissionMakesANewDictionaryEveryCall) {
  standin::SetTrusted(true);
  EXPECT_EQ(bridge::Trusted(0), 1);
  standin::SetTrusted(false);
  EXPECT_EQ(bridge::Trusted(0), 0);
  EXPECT_EQ(standin::Created(), 2);
}

TEST_F(BridgeTest, PermissionWithoutADictionaryAsksWithNone) {
  // Stays in force for both rounds, as ClearCalls does not lift it.
  standin::FailCreations(standin::Creation::kDictionary);
  for (bool trusted : {true, false}) {
    standin::ClearCalls();
    standin::SetTrusted(trusted);
    EXPECT_EQ(bridge::Trusted(1), trusted ? 1 : 0);
    // The list is exact, so it also proves that no release follows: CFRelease must not be given
    // null.
    EXPECT_THAT(
        standin::Calls(),
        ElementsAre(
            "CFDictionaryCreate(null, {kAXTrustedCheckOptionPrompt: kCFBooleanTrue}, "
            "1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks) "
            "-> null",
            std::string("AXIsProcessTrustedWithOptions(null) -> ") + (trusted ? "true" : "false")));
  }
}

// --- The stand-in's own checks can fail ------------------------------------

TEST(StandinTest, LifetimeFaultsNameEveryBreach) {
  standin::Reset();
  // The identities follow creation order: kept is #1 and twice is #2, the names used in the faults
  // below.
  CGEventRef kept = CGEventCreate(nullptr);
  CGEventRef twice = CGEventCreate(nullptr);
  CFRelease(twice);
  CFRelease(twice);
  CFRelease(nullptr);
  CGEventSetFlags(twice, 0);
  EXPECT_THAT(standin::Calls(), ::testing::Contains("CGEventSetFlags(#2(released), 0x0)"));
  // The missing release is reported because kept is still alive at this point; it is released only
  // afterwards. The null release comes first, then the objects by number.
  EXPECT_THAT(standin::LifetimeFaults(),
              ElementsAre("release of null", "#1 not released", "#2 released 2 times"));
  CFRelease(kept);
  standin::Reset();
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

TEST(StandinTest, TheNthCreationFails) {
  standin::Reset();
  // Counts attempts from 1 across the kinds of creation and fails just that one: the keyboard
  // event is the second attempt, and the mouse event after it succeeds.
  standin::FailCreation(2);
  CGEventRef first = CGEventCreate(nullptr);
  EXPECT_EQ(CGEventCreateKeyboardEvent(nullptr, 1, true), nullptr);
  CGEventRef third =
      CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, {0, 0}, kCGMouseButtonLeft);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(third, nullptr);
  CFRelease(first);
  CFRelease(third);
  // Three attempts but two objects, as the failed one takes no identity.
  EXPECT_EQ(standin::Created(), 2);
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

TEST(StandinTest, DisplayListAndBounds) {
  standin::Reset();
  // More displays than the 32 places in the array below, with ids 1 to 40, so that the cut is
  // visible: the last place holds id 32.
  std::vector<CGDirectDisplayID> many(40);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<CGDirectDisplayID>(i + 1);
  standin::SetDisplayList(many);
  standin::SetDisplayBounds(3, {{-800, 0}, {800, 600}});
  CGDirectDisplayID list[32] = {};
  // A marker no call here would return as a count, which tells a written value from an untouched
  // one. It is set again before the failing call, which must leave it alone.
  uint32_t count = 99;
  EXPECT_EQ(CGGetActiveDisplayList(32, list, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(list[31], 32u);
  CGRect r = CGDisplayBounds(3);
  EXPECT_EQ(r.origin.x, -800);
  EXPECT_EQ(r.size.height, 600);
  // A display without bounds set gives an empty rectangle, not those of another display.
  EXPECT_EQ(CGDisplayBounds(4).size.width, 0);

  standin::SetDisplayList({7}, kCGErrorFailure);
  count = 99;
  EXPECT_EQ(CGGetActiveDisplayList(32, list, &count), kCGErrorFailure);
  EXPECT_EQ(count, 99u);
  const std::vector<std::string>& calls = standin::Calls();
  // Two list calls and two bounds calls. The size is asserted first because the lines below index
  // into the log.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "CGDisplayBounds(3) -> (-800, 0, 800, 600)");
  EXPECT_EQ(calls[3], "CGGetActiveDisplayList(32) -> kCGErrorFailure");
}

}  // namespace
}  // namespace desktopinput
