// Click counting for the macOS desktop: numbers the presses of each pointer
// button as single, double, triple... clicks by time, place and drag, the way
// the system expects the click count of a button event. Keeps no clock and no
// setting of its own; the caller passes the instant and the double-click
// interval. Used from the command loop's thread only; takes no locks.
#ifndef DESKTOPINPUT_CLICKS_H_
#define DESKTOPINPUT_CLICKS_H_

#include <array>
#include <cstdint>

#include "desktopinput/input.h"

namespace desktopinput {

// Presses continue a sequence only within this many points of the previous
// press, inclusive, on each axis: an 8 by 8 square, not a circle.
inline constexpr double kClickNearness = 4;

// The click history of one button. The all-zero value means "no press yet".
struct ClickSequence {
  Instant at{};  // latest press
  double x = 0;  // position of the latest press, in points
  double y = 0;
  std::int64_t count = 0;  // click number of the latest press; 0 before any
  bool down = false;       // pressed and not yet released
  bool dragged = false;    // left the nearness square since the latest press

  // Whether (px, py) lies within the nearness square of the press position.
  bool Near(double px, double py) const;

  friend bool operator==(const ClickSequence&, const ClickSequence&) = default;
};

// Three independent sequences, for buttons 0 (main), 1 (middle) and
// 2 (secondary). Its all-zero value is both the start and the reset state:
// reset by assigning ClickTracker{}.
struct ClickTracker {
  std::array<ClickSequence, 3> sequences{};

  // The pointer moved to (x, y): pressed buttons that it leaves the nearness
  // square of are marked dragged.
  void Move(double x, double y);

  // Records a press (down true) or release at (x, y) and returns the click
  // count to report with it, at least 1. interval is the double-click interval
  // in nanoseconds, measured from press to press. The caller passes a button
  // from 0 to 2; any other number changes nothing and reports 1.
  std::int64_t Button(std::int64_t button, bool down, double x, double y, Instant now,
                      std::int64_t interval);

  friend bool operator==(const ClickTracker&, const ClickTracker&) = default;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_CLICKS_H_
