#include "desktopinput/mac/clicks.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace desktopinput {
namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

// Elapsed time is compared in raw clock ticks, which must be nanoseconds for
// the interval to mean what the caller says.
static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
              "the steady clock must tick in nanoseconds");

// Whether now - at lies in [0, interval], for any two instants. The difference
// is taken in unsigned arithmetic, which is exact whenever now >= at, so no
// pair of instants can overflow it.
bool WithinInterval(Instant at, Instant now, std::int64_t interval) {
  const std::int64_t from = at.time_since_epoch().count();
  const std::int64_t to = now.time_since_epoch().count();
  if (to < from || interval < 0) return false;  // negative elapsed starts again
  const std::uint64_t elapsed = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  return elapsed <= static_cast<std::uint64_t>(interval);
}

}  // namespace

bool ClickSequence::Near(double px, double py) const {
  return std::fabs(px - x) <= kClickNearness && std::fabs(py - y) <= kClickNearness;
}

void ClickTracker::Move(double x, double y) {
  for (ClickSequence& s : sequences) {
    if (s.down && !s.Near(x, y)) s.dragged = true;
  }
}

std::int64_t ClickTracker::Button(std::int64_t button, bool down, double x, double y, Instant now,
                                  std::int64_t interval) {
  if (button < 0 || button >= static_cast<std::int64_t>(sequences.size())) return 1;
  ClickSequence& s = sequences[static_cast<std::size_t>(button)];
  if (down) {
    if (!s.down) {
      const bool continues =
          s.count > 0 && !s.dragged && WithinInterval(s.at, now, interval) && s.Near(x, y);
      // No real run reaches the top of the range one press at a time; it
      // saturates there so the addition stays defined whatever the state.
      const std::int64_t count = !continues ? 1 : s.count < kMaxCount ? s.count + 1 : kMaxCount;
      s = ClickSequence{now, x, y, count, true, false};
    }
  } else {
    if (!s.Near(x, y)) s.dragged = true;
    s.down = false;
  }
  return s.count < 1 ? 1 : s.count;
}

}  // namespace desktopinput
