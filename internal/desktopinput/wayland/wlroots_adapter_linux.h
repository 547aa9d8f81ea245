// The Linux desktop on a wlroots compositor (sway, Hyprland, river, labwc,
// Wayfire): a virtual pointer and a virtual keyboard, made at arm and
// destroyed at disarm, with everything they hold released first. Displays
// are the compositor's outputs in logical coordinates. Physical keys press
// the user's layout by position; text goes through keymaps of our own: the
// layout with the text's characters on its spare keycodes, in rounds of at
// most kTextRoundCharacters, each written once the compositor has handled
// the one before.
// Every wait on the compositor ends by kCompositorDeadline; a compositor
// that misses it keeps what was already sent on the connection, so that a
// release reaches it once it runs again. Used from the command loop's
// thread only.
#ifndef DESKTOPINPUT_WAYLAND_WLROOTS_ADAPTER_LINUX_H_
#define DESKTOPINPUT_WAYLAND_WLROOTS_ADAPTER_LINUX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/text_plan.h"
#include "desktopinput/wayland/keymap_linux.h"
#include "desktopinput/wayland/wayland_connection_linux.h"
#include "desktopinput/wheel.h"

struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_v1;

namespace desktopinput {

// The most characters of a text written to the compositor before it has
// handled those written so far: what may still arrive after the text is
// refused.
inline constexpr std::size_t kTextRoundCharacters = 16;

class WlrootsAdapter final : public Adapter {
 public:
  // Takes a connection whose compositor offers both virtual devices.
  explicit WlrootsAdapter(std::unique_ptr<WaylandConnection> connection);
  // Releases what it holds and destroys its devices.
  ~WlrootsAdapter() override;
  WlrootsAdapter(const WlrootsAdapter&) = delete;
  WlrootsAdapter& operator=(const WlrootsAdapter&) = delete;

  // Whether a connection offers what this desktop needs.
  static bool Serves(const WaylandConnection& c);

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  // True while the compositor is reachable and offers both devices.
  bool Permission(bool prompt) override;
  void Armed(const Display& d) override;
  void Disarmed() override;

 private:
  // A connection that works, opened again after it was lost; false when the
  // compositor cannot be reached or no longer offers the devices.
  bool Connect();
  bool MakeDevices(const Display& d);
  void DestroyDevices();
  bool UploadKeymap(const std::string& text);
  void SendModifiers(const Modifiers& m);
  bool Move(const Display& d, double x, double y);
  Status Key(const Event& e);
  Status Button(const Event& e, const Display& d);
  Status Wheel(const Event& e, const Display& d);
  Status Type(std::string_view text, Instant deadline);
  // Writes the strokes of `plan` from `from`, at most kTextRoundCharacters
  // of them and none from `end` on; where it stopped.
  std::size_t WriteStrokes(const TextPlan& plan, std::size_t from, std::size_t end);
  // Sends the modifier state of the keys held, after a keymap.
  void SendHeldModifiers();
  static void SleepUntil(Instant t);
  // Waits for the compositor to have handled everything sent, by `deadline`
  // at the latest (kCompositorDeadline from now when that is sooner).
  bool Confirm(Instant deadline);
  // The watcher's record (held.h): a key or button is marked before its
  // press goes out and cleared once the compositor has handled its release.
  enum class Mark { kKey, kButton };
  void MarkDown(Mark kind, std::uint32_t code);
  void MarkUp(Mark kind, std::uint32_t code);
  std::uint32_t Now() const;

  std::unique_ptr<WaylandConnection> connection_;
  std::unique_ptr<Layout> layout_;  // the user's, as the seat described it
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::optional<Display> armed_;
  bool pointer_on_output_ = false;  // the pointer's extent is its output's
  Display extent_;                  // what motion is relative to
  Modifiers sent_{};                // the modifier state the compositor has
  // Down through the devices of this connection and not yet released: key
  // names with their evdev code, and evdev button codes.
  std::vector<std::pair<std::string, std::uint32_t>> down_keys_;
  std::vector<std::uint32_t> down_buttons_;
  // Released and not yet confirmed handled, still marked in the record.
  std::vector<std::pair<Mark, std::uint32_t>> unconfirmed_;
  WheelAxis wheel_x_{kWheelClickRate}, wheel_y_{kWheelClickRate};
  // The layout's spare keycodes and the characters our keymap gives them,
  // as the text planner plans with them. Kept from text to text, so that
  // characters typed again need no change of the keymap.
  std::vector<SpareKey> spares_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_WLROOTS_ADAPTER_LINUX_H_
