// Where a normalised point lands on a display, the same on every desktop:
// origin + normalised × (extent − 1), so 0 is the first pixel and 1 the last,
// never past the edge. Pure.
#ifndef DESKTOPINPUT_POINT_H_
#define DESKTOPINPUT_POINT_H_

#include <cmath>
#include <limits>
#include <optional>

namespace desktopinput {

// The point along one axis, each step rounded once (the build forbids
// contracting them into a fused multiply-add), for a desktop that takes
// points as they are.
inline double PointOf(double origin, double extent, double normalised) {
  const double span = extent - 1;
  const double offset = normalised * span;
  return origin + offset;
}

// The nearest pixel of that point, halves away from zero, for a desktop whose
// coordinates are of type Int; nullopt when the point is NaN or rounds to a
// value Int cannot hold.
template <class Int>
std::optional<Int> PixelOf(double origin, double extent, double normalised) {
  constexpr double kBelow = static_cast<double>(std::numeric_limits<Int>::min()) - 0.5;
  constexpr double kAbove = static_cast<double>(std::numeric_limits<Int>::max()) + 0.5;
  const double v = PointOf(origin, extent, normalised);
  // Also false for NaN.
  if (!(v > kBelow && v < kAbove)) return std::nullopt;
  return static_cast<Int>(std::llround(v));
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_POINT_H_
