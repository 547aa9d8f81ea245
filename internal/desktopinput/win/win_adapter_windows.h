// The Windows desktop: posts pointer, wheel, key and text events with
// SendInput and lists the monitors of the virtual screen in physical pixels.
// Used from the command loop's thread only; takes no locks.
//
// The free functions are the pure parts, exposed for tests.
// Posting goes through a Sender so that tests can see the exact INPUT
// records without injecting anything.
#ifndef DESKTOPINPUT_WIN_ADAPTER_WINDOWS_H_
#define DESKTOPINPUT_WIN_ADAPTER_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/point.h"
#include "desktopinput/wheel.h"

namespace desktopinput {

// Wheel travel: one WHEEL_DELTA (one notch) per 100 pixels, the amount a
// browser on Windows scrolls for a notch, so a notch here scrolls what a
// notch of a real wheel would there. Whole units, not whole notches
// (partial deltas are allowed).
inline constexpr WheelRate kWheelDeltaRate{WHEEL_DELTA, 100, 1000000};

// The key at the position that a browser's code names ("KeyA"): its set-1
// scan code, whether it carries the E0 prefix (the extended flag), and the
// virtual key it has on a US layout, used only when the current layout maps
// the scan code to none.
struct WinKey {
  std::uint16_t scan = 0;
  bool extended = false;
  std::uint8_t us_vk = 0;
};
std::optional<WinKey> WinKeyOf(std::string_view code);

// The number a key has in the record of what is held (held.h): its scan
// code, with 0x100 added for an extended one. The watcher turns it back
// into the same key.
unsigned HeldKeyNumber(const WinKey& k);
// The key of a position with that number; nullopt for a number no
// position has.
std::optional<WinKey> WinKeyOfHeld(unsigned number);
// The record that presses or releases a key: its scan code, and the
// virtual key the current layout gives it.
INPUT KeyInputOf(const WinKey& k, bool down);

// The virtual screen: its left or top edge and its width or height.
struct ScreenSpan {
  long origin = 0;
  long extent = 0;
};

// The MOUSEEVENTF_ABSOLUTE coordinate (0..65535) that lands on `pixel`
// along one axis of the virtual screen: the middle of the range of
// coordinates that the system maps to it, so that the truncation
// (c × extent / 65536) and rounding schemes both hit it. nullopt when the
// pixel lies outside the span or the span is empty or too large to address
// every pixel.
std::optional<long> AbsoluteOf(long pixel, ScreenSpan span);

// The id of a monitor from its device name: the decimal number that ends
// it (L"\\\\.\\DISPLAY2" gives "2"), without leading zeros; empty when it
// ends in none.
std::string MonitorId(std::wstring_view device);

class WinAdapter final : public Adapter {
 public:
  // Posts a batch; returns how many records the system took.
  using Sender = std::function<UINT(std::vector<INPUT>&)>;

  // Posts with SendInput.
  WinAdapter();
  explicit WinAdapter(Sender send);

  // Every event goes out in one SendInput call, so nothing is left to cut at
  // the deadline: an event whose call would start at or after it fails.
  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  // Windows has no grant to ask for: true while input can reach the input
  // desktop (not while the secure desktop or a locked session shows).
  bool Permission(bool prompt) override;

 private:
  // The records for one event; false when it cannot be posted.
  bool Build(const Event& e, const Display& d, std::vector<INPUT>* out);
  bool Post(std::vector<INPUT>& inputs);

  Sender send_;
  WheelAxis wheel_x_{kWheelDeltaRate}, wheel_y_{kWheelDeltaRate};
  std::vector<INPUT> batch_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WIN_ADAPTER_WINDOWS_H_
