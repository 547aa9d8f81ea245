// Wheel travel in pixels turned into the whole steps a desktop posts: clicks
// of a wheel, or a system's wheel units. Pure; one per axis, used from one
// thread at a time.
#ifndef DESKTOPINPUT_WHEEL_H_
#define DESKTOPINPUT_WHEEL_H_

#include <cstdint>

namespace desktopinput {

// `steps` steps per `pixels` pixels of travel; an event never asks for more
// than `max_steps` steps per axis.
struct WheelRate {
  std::int32_t steps = 1;
  std::int32_t pixels = 1;
  std::int32_t max_steps = 1;
};

// 3 clicks of the wheel buttons per 160 pixels, the ratio most X toolkits
// (under X11 and Wayland alike) use the other way round, so a click here
// scrolls what a click of a real wheel would.
inline constexpr WheelRate kWheelClickRate{3, 160, 64};

// Travel is counted in ticks, whole numbers: a pixel is steps × kWheelQuanta
// ticks and a step pixels × kWheelQuanta, so travel in whole 1/kWheelQuanta
// pixels counts exactly and any split of it makes the same steps as the
// whole.
inline constexpr std::int64_t kWheelQuanta = std::int64_t{1} << 16;

class WheelAxis {
 public:
  explicit constexpr WheelAxis(WheelRate rate) : rate_(rate) {}

  // Signed steps for `pixels` of travel, with the sign of the travel. What
  // does not make a whole step is carried to the next event of the same
  // direction, so slow trackpad scrolling still scrolls; a change of
  // direction drops it. NaN is no travel; travel beyond max_steps is cut to
  // max_steps, and nothing is carried from it.
  int Steps(double pixels);
  // What is carried, in steps: less than one, with the sign of the last
  // travel.
  double Remainder() const;

 private:
  WheelRate rate_;
  std::int64_t carried_ = 0;  // ticks, less than a step
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WHEEL_H_
