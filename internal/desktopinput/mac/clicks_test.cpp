/*
 * Checks the click counting with made-up instants and positions, so that no result depends on a
 * real clock or pointer. The counting rules are rows of one table: a scenario is a list of steps
 * played in order on a fresh tracker, and each press or release names the count it must report.
 * The later tests look at the stored sequences as well, because a wrong drag mark or press
 * position does not show in the count of the same call, only in that of a later press.
 */
#include "desktopinput/mac/clicks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace desktopinput {
namespace {

constexpr std::int64_t kInterval = 500'000'000;  // 0.5 s
constexpr std::int64_t kMs = 1'000'000;
// Both ends serve as instants and as button numbers, and kMax also as an interval. As instants
// they lie further apart than a signed 64-bit difference can hold.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The number becomes raw clock ticks, one per nanosecond, as clicks.cpp asserts of the clock. It
// may be negative, for an instant before the epoch.
Instant At(std::int64_t ns) { return Instant(std::chrono::nanoseconds(ns)); }

// kReset has no method behind it: RunScenario carries it out by assigning an empty tracker.
enum class Op { kPress, kRelease, kMove, kReset };

// One flat record serves every kind of step. RunScenario reads only the fields that op calls for,
// so the builders below leave the rest at 0.
struct Step {
  Op op;
  std::int64_t button;
  double x;
  double y;
  std::int64_t t;     // instant, in nanoseconds since the clock's epoch
  std::int64_t want;  // expected count for a press or release; unused otherwise
};

// want is the count that Button must return at this very step, not one reached by the end of the
// scenario.
Step Press(std::int64_t b, double x, double y, std::int64_t t, std::int64_t want) {
  return {Op::kPress, b, x, y, t, want};
}
// A release reports the count of the latest press of its button, or 1 if there was none, even when
// it ends a drag.
Step Release(std::int64_t b, double x, double y, std::int64_t t, std::int64_t want) {
  return {Op::kRelease, b, x, y, t, want};
}
Step Move(double x, double y) { return {Op::kMove, 0, x, y, 0, 0}; }
Step Reset() { return {Op::kReset, 0, 0, 0, 0, 0}; }

// The interval is fixed for a whole scenario and handed over with each press and release, since
// the tracker stores none.
struct Scenario {
  std::string name;
  std::int64_t interval;
  std::vector<Step> steps;
};

// Runs the steps on a fresh tracker and checks every reported count.
void RunScenario(const Scenario& sc) {
  // This trace and the one for the step, counted from 0, are what tell failures apart: every row
  // fails at the same EXPECT_EQ.
  SCOPED_TRACE(sc.name);
  ClickTracker tracker;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::kPress:
      case Op::kRelease:
        // A mismatch does not end the scenario, so one wrong count can bring more failures in
        // later steps; start from the lowest step.
        EXPECT_EQ(tracker.Button(s.button, s.op == Op::kPress, s.x, s.y, At(s.t), sc.interval),
                  s.want);
        break;
      case Op::kMove:
        tracker.Move(s.x, s.y);
        break;
      case Op::kReset:
        tracker = ClickTracker{};
        break;
    }
  }
}

TEST(ClickTrackerTest, Sequences) {
  // Rows that need arithmetic: in "press while pressed" the press at 100 ms counts 2, the one at
  // 200 ms is ignored, and the one at 600 ms is exactly 500 ms after the first of them, so it
  // counts 3. In the row after it, 600 ms is too long after the press at 0, though only 200 ms
  // after the ignored one, so the count is 1. From kMin to -1 is 2^63 - 1 ns, which equals kMax
  // and continues; from kMin to kMax is 2^64 - 1 and does not.
  const Scenario scenarios[] = {
      // A fresh or reset tracker starts at 1 and a release repeats its press.
      {"first click", kInterval, {Press(0, 10, 10, 0, 1), Release(0, 10, 10, kMs, 1)}},
      {"reset forgets",
       kInterval,
       {Press(0, 10, 10, 0, 1), Release(0, 10, 10, kMs, 1), Reset(), Press(0, 10, 10, 2 * kMs, 1),
        Release(0, 10, 10, 3 * kMs, 1)}},
      // Nearness is 4 points per axis, inclusive, measured from the press.
      {"4 points off on both axes is near",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 100, 100, kMs, 1), Press(0, 104, 96, 2 * kMs, 2),
        Release(0, 104, 96, 3 * kMs, 2)}},
      {"square corner is near",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 100, 100, kMs, 1), Press(0, 96, 104, 2 * kMs, 2)}},
      {"4.5 points off is not near",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 100, 100, kMs, 1), Press(0, 104.5, 100, 2 * kMs, 1)}},
      {"distance from the previous press, not the release",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 103, 100, kMs, 1), Press(0, 106, 100, 2 * kMs, 1)}},
      // The interval runs press to press and is inclusive.
      {"press exactly one interval later continues",
       kInterval,
       {Press(0, 0, 0, 1000, 1), Release(0, 0, 0, 2000, 1), Press(0, 0, 0, 1000 + kInterval, 2)}},
      {"one nanosecond past the interval starts again",
       kInterval,
       {Press(0, 0, 0, 1000, 1), Release(0, 0, 0, 2000, 1),
        Press(0, 0, 0, 1000 + kInterval + 1, 1)}},
      {"negative elapsed starts again",
       kInterval,
       {Press(0, 0, 0, 1000 * kMs, 1), Release(0, 0, 0, 1001 * kMs, 1),
        Press(0, 0, 0, 900 * kMs, 1)}},
      {"zero interval continues only at the same instant",
       0,
       {Press(0, 0, 0, 5, 1), Release(0, 0, 0, 5, 1), Press(0, 0, 0, 5, 2), Release(0, 0, 0, 5, 2),
        Press(0, 0, 0, 6, 1)}},
      {"negative interval never continues",
       -1,
       {Press(0, 0, 0, 5, 1), Release(0, 0, 0, 5, 1), Press(0, 0, 0, 5, 1)}},
      // No upper bound.
      {"quick clicks count on",
       kInterval,
       {Press(0, 50, 50, 0, 1), Release(0, 50, 50, 10 * kMs, 1), Press(0, 50, 50, 100 * kMs, 2),
        Release(0, 50, 50, 110 * kMs, 2), Press(0, 51, 49, 200 * kMs, 3),
        Release(0, 51, 49, 210 * kMs, 3), Press(0, 52, 48, 300 * kMs, 4),
        Release(0, 52, 48, 310 * kMs, 4), Press(0, 53, 47, 400 * kMs, 5)}},
      // Drags never continue, even when the pointer comes back.
      {"dragged out and back",
       kInterval,
       {Press(0, 100, 100, 0, 1), Move(106, 100), Move(100, 100), Release(0, 100, 100, kMs, 1),
        Press(0, 100, 100, 2 * kMs, 1)}},
      {"released outside the square",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 105, 100, kMs, 1), Press(0, 100, 100, 2 * kMs, 1)}},
      {"moves within the square are no drag",
       kInterval,
       {Press(0, 100, 100, 0, 1), Move(104, 104), Move(96, 96), Release(0, 100, 100, kMs, 1),
        Press(0, 100, 100, 2 * kMs, 2)}},
      {"moves with the button up never break a sequence",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 100, 100, kMs, 1), Move(500, 500),
        Press(0, 100, 100, 2 * kMs, 2)}},
      {"a far release with the button up still marks a drag",
       kInterval,
       {Press(0, 0, 0, 0, 1), Release(0, 0, 0, kMs, 1), Release(0, 50, 50, 2 * kMs, 1),
        Press(0, 0, 0, 3 * kMs, 1)}},
      // A press while pressed changes nothing, so the interval still runs from
      // the first of the two.
      {"press while pressed",
       kInterval,
       {Press(0, 100, 100, 0, 1), Release(0, 100, 100, kMs, 1), Press(0, 100, 100, 100 * kMs, 2),
        Press(0, 300, 300, 200 * kMs, 2), Release(0, 100, 100, 210 * kMs, 2),
        Press(0, 100, 100, 100 * kMs + kInterval, 3)}},
      {"press while pressed keeps the first instant",
       kInterval,
       {Press(0, 100, 100, 0, 1), Press(0, 100, 100, 400 * kMs, 1),
        Release(0, 100, 100, 410 * kMs, 1), Press(0, 100, 100, 600 * kMs, 1)}},
      {"release of a button never pressed",
       kInterval,
       {Release(1, 10, 10, 0, 1), Press(1, 10, 10, kMs, 1)}},
      // Buttons are independent.
      {"other buttons do not interrupt",
       kInterval,
       {Press(2, 10, 10, 0, 1), Release(2, 10, 10, kMs, 1), Press(0, 300, 300, 2 * kMs, 1),
        Release(0, 300, 300, 3 * kMs, 1), Press(2, 10, 10, 4 * kMs, 2),
        Release(2, 10, 10, 5 * kMs, 2)}},
      {"a drag of one button leaves another alone",
       kInterval,
       {Press(1, 0, 0, 0, 1), Release(1, 0, 0, kMs, 1), Press(0, 200, 200, 2 * kMs, 1),
        Move(400, 400), Release(0, 400, 400, 3 * kMs, 1), Press(1, 0, 0, 4 * kMs, 2),
        Press(0, 200, 200, 5 * kMs, 1)}},
      // Extreme instants: the elapsed time must not overflow.
      {"whole clock range exceeds even the largest interval",
       kMax,
       {Press(0, 0, 0, kMin, 1), Release(0, 0, 0, kMin, 1), Press(0, 0, 0, kMax, 1)}},
      {"half the clock range fits the largest interval",
       kMax,
       {Press(0, 0, 0, kMin, 1), Release(0, 0, 0, kMin, 1), Press(0, 0, 0, -1, 2)}},
      {"earliest after latest is negative",
       kMax,
       {Press(0, 0, 0, kMax, 1), Release(0, 0, 0, kMax, 1), Press(0, 0, 0, kMin, 1)}},
      {"zero instant after a real press is negative",
       kMax,
       {Press(0, 0, 0, 123 * kMs, 1), Release(0, 0, 0, 124 * kMs, 1), Press(0, 0, 0, 0, 1)}},
      // Positions that are not numbers are never near.
      {"NaN position",
       kInterval,
       {Press(0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 1),
        Release(0, std::numeric_limits<double>::quiet_NaN(), 0, kMs, 1),
        Press(0, std::numeric_limits<double>::quiet_NaN(), 0, 2 * kMs, 1)}},
  };
  for (const Scenario& sc : scenarios) RunScenario(sc);
}

TEST(ClickTrackerTest, NearIsASquareOfFourPointsEachWay) {
  // Near reads only x and y; the other fields do not matter here. This position gives a square
  // from 6 to 14 on x and from -24 to -16 on y, edges included.
  const ClickSequence s{At(0), 10, -20, 1, false, false};
  struct {
    double x, y;
    bool want;
  } cases[] = {
      {10, -20, true},          // the press position
      {14, -16, true},          // corner, both axes at 4
      {6, -24, true},           // opposite corner
      {14.000001, -20, false},  // just past on x
      {10, -24.000001, false},  // just past on y
      {13, -23.5, true},        // diagonal 4.9 away is still inside the square
      {std::numeric_limits<double>::infinity(), -20, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Near(c.x, c.y), c.want) << c.x << "," << c.y;
  }
}

TEST(ClickTrackerTest, MoveMarksOnlyPressedSequences) {
  ClickTracker tracker;
  EXPECT_EQ(tracker.Button(1, true, 0, 0, At(1), kInterval), 1);
  // Pressed and released far from the moves that follow, so that only its down flag keeps it from
  // being marked.
  EXPECT_EQ(tracker.Button(2, true, 100, 0, At(2), kInterval), 1);
  EXPECT_EQ(tracker.Button(2, false, 100, 0, At(3), kInterval), 1);
  tracker.Move(3, 3);  // near button 1's press: no mark
  EXPECT_FALSE(tracker.sequences[1].dragged);
  tracker.Move(50, 50);
  // Never pressed, yet its zero position is also more than 4 points from (50, 50): a Move that
  // ignored down would mark it.
  EXPECT_EQ(tracker.sequences[0], ClickSequence{});
  EXPECT_TRUE(tracker.sequences[1].dragged);
  EXPECT_FALSE(tracker.sequences[2].dragged);  // released: left alone
  // Back on button 1's press position, where Near is true again; the mark must outlast that, or a
  // drag out and back would pass for a click.
  tracker.Move(0, 0);
  EXPECT_TRUE(tracker.sequences[1].dragged);  // never cleared by a move
}

TEST(ClickTrackerTest, PressReplacesTheSequenceAndReleaseKeepsIt) {
  ClickTracker tracker;
  EXPECT_EQ(tracker.Button(0, true, 1.5, 2.5, At(7), kInterval), 1);
  // Comparing whole values also catches a change to a field that the test does not name.
  EXPECT_EQ(tracker.sequences[0], (ClickSequence{At(7), 1.5, 2.5, 1, true, false}));
  EXPECT_EQ(tracker.Button(0, false, 30, 30, At(8), kInterval), 1);
  // The release is 28.5 and 27.5 points off, so it sets the drag mark, but the instant, position
  // and count stay those of the press, from which the next press is measured.
  EXPECT_EQ(tracker.sequences[0], (ClickSequence{At(7), 1.5, 2.5, 1, false, true}));
  EXPECT_EQ(tracker.Button(0, true, 30, 30, At(9), kInterval), 1);
  // Only 2 ns later and on the spot of the release, but the drag mark and the distance from the
  // old press each force a count of 1. The new press starts with the mark cleared.
  EXPECT_EQ(tracker.sequences[0], (ClickSequence{At(9), 30, 30, 1, true, false}));
  EXPECT_EQ(tracker.sequences[1], ClickSequence{});
  EXPECT_EQ(tracker.sequences[2], ClickSequence{});
}

TEST(ClickTrackerTest, ButtonOutsideTheThreeChangesNothing) {
  ClickTracker tracker;
  // Gives the tracker a pressed button first, so that a stray write to it would show against the
  // copy.
  EXPECT_EQ(tracker.Button(0, true, 0, 0, At(1), kInterval), 1);
  const ClickTracker before = tracker;
  // -1 and 3 lie just outside the valid range; the two extremes show that the number is checked at
  // full width, before it becomes an array index.
  for (std::int64_t b : {std::int64_t{-1}, std::int64_t{3}, kMin, kMax}) {
    EXPECT_EQ(tracker.Button(b, true, 0, 0, At(2), kInterval), 1);
    // Far from button 0's press: had this release reached it, down would be false and dragged
    // true.
    EXPECT_EQ(tracker.Button(b, false, 99, 99, At(3), kInterval), 1);
  }
  EXPECT_EQ(tracker, before);
}

}  // namespace
}  // namespace desktopinput
