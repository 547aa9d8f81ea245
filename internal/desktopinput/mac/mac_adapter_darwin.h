// The macOS desktop: maps each event onto the display it is meant for, keeps
// its own record of held keys and buttons (for modifier flags and drags),
// counts clicks, and has the native event bridge post the system event. It
// also lists the active displays and reads the Accessibility trust. Built
// once per process; every operation runs on the command loop's thread and no
// lock is taken.
#ifndef DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_
#define DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/keys.h"
#include "desktopinput/mac/clicks.h"
#include "desktopinput/wheel.h"

namespace desktopinput {

// The event flag bit a held key contributes: Shift 0x20000, Control 0x40000,
// Alternate 0x80000, Command 0x100000, the same for the left and the right
// key; 0 for every other key.
constexpr std::uint64_t ModifierFlag(std::string_view name) {
  if (name == "ShiftLeft" || name == "ShiftRight") return 0x20000;
  if (name == "ControlLeft" || name == "ControlRight") return 0x40000;
  if (name == "AltLeft" || name == "AltRight") return 0x80000;
  if (name == "MetaLeft" || name == "MetaRight") return 0x100000;
  return 0;
}

// The double-click interval in seconds as whole nanoseconds, truncated toward
// zero. Values the result cannot hold saturate (to the largest or smallest
// int64) and NaN gives 0, so the conversion is defined for every double.
std::int64_t IntervalNanoseconds(double seconds);

// Wheel travel goes out in whole pixels, the unit of the system's scroll
// events; what is left of a pixel is carried as on the other desktops.
inline constexpr WheelRate kWheelPixelRate{1, 1, 1 << 20};

// Code units of a key event's string that reach applications: the platform
// keeps no more than the first 20 and drops the rest without a word.
inline constexpr std::size_t kMaxTextUnits = 20;

class MacAdapter final : public Adapter {
 public:
  MacAdapter();

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  bool Permission(bool prompt) override;
  void ResetClicks() override;

  // What the adapter believes is held, for tests.
  bool Holds(std::string_view key) const;
  const std::vector<std::int64_t>& HeldButtons() const { return buttons_; }
  const ClickTracker& Clicks() const { return clicks_; }

 private:
  // Posts text_ as press and release pairs of at most kMaxTextUnits units,
  // starting no pair at or after the deadline.
  Status PostText(double x, double y, std::int32_t button, double dx, double dy,
                  std::uint64_t flags, Instant deadline);

  std::bitset<kKeyCount> held_;        // by position in kKeys
  std::vector<std::int64_t> buttons_;  // a small set: each number at most once
  ClickTracker clicks_;
  WheelAxis wheel_x_{kWheelPixelRate}, wheel_y_{kWheelPixelRate};
  std::vector<std::uint16_t> text_;  // UTF-16 of the current event, reused
};

// A new MacAdapter with nothing held and no click history.
std::unique_ptr<Adapter> NewMacAdapter();

}  // namespace desktopinput

#endif  // DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_
