#include "desktopinput/wheel.h"

#include <cmath>
#include <cstdlib>

namespace desktopinput {

int WheelAxis::Steps(double pixels) {
  if (!(pixels > 0 || pixels < 0)) return 0;  // zero or NaN
  if (carried_ != 0 && (pixels > 0) != (carried_ > 0)) carried_ = 0;
  const std::int64_t step = std::int64_t{rate_.pixels} * kWheelQuanta;
  const double ticks = pixels * rate_.steps * kWheelQuanta;
  // Checked before any conversion, so infinities and the far too large
  // never reach an integer.
  const auto cut = [&] {
    carried_ = 0;
    return pixels > 0 ? rate_.max_steps : -rate_.max_steps;
  };
  if (!(std::fabs(ticks) < static_cast<double>(rate_.max_steps + std::int64_t{1}) * step)) {
    return cut();
  }
  carried_ += std::llround(ticks);
  const std::int64_t steps = carried_ / step;  // toward zero: a remainder keeps the sign
  if (std::llabs(steps) > rate_.max_steps) return cut();
  carried_ -= steps * step;
  return static_cast<int>(steps);
}

double WheelAxis::Remainder() const {
  return static_cast<double>(carried_) /
         static_cast<double>(std::int64_t{rate_.pixels} * kWheelQuanta);
}

}  // namespace desktopinput
