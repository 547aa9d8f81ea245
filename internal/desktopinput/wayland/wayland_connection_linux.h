// One client connection to the session's Wayland compositor: the globals it
// advertises, its outputs with their logical geometry (wl_output with
// xdg-output), and waits on it that never outlast a deadline. libwayland
// is never allowed to print. Used from the command loop's thread only.
#ifndef DESKTOPINPUT_WAYLAND_WAYLAND_CONNECTION_LINUX_H_
#define DESKTOPINPUT_WAYLAND_WAYLAND_CONNECTION_LINUX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktopinput/input.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_keyboard;
struct wl_callback;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace desktopinput {

// The longest any wait on the compositor may take (to connect, for a round
// trip, for room to write). A stopped or hung compositor misses it; a live
// one answers in well under a millisecond.
inline constexpr std::chrono::milliseconds kCompositorDeadline{500};

class WaylandConnection {
 public:
  // One output as the compositor describes it. Its display id is the
  // decimal text of its global's name, which the compositor keeps for as
  // long as the output exists and which every client sees alike.
  struct Output {
    std::uint32_t name = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    // From wl_output: position, current mode in pixels, scale, transform.
    std::int32_t x = 0, y = 0, mode_width = 0, mode_height = 0, scale = 1, transform = 0;
    // From xdg-output: logical position and size.
    bool logical = false;
    std::int32_t logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
    bool done = false;  // described at least once
  };

  // Connects to the compositor the session names and learns its globals,
  // outputs and keyboard layout; nullptr when it cannot be reached or does
  // not answer within kCompositorDeadline (by `deadline`, when given).
  static std::unique_ptr<WaylandConnection> Open();
  static std::unique_ptr<WaylandConnection> Open(Instant deadline);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // True once the connection failed (closed, a protocol error); it is then
  // never used again.
  bool Lost() const { return lost_; }
  // True while the compositor has not answered a round trip that missed
  // its deadline (it may be stopped); cleared once the answer arrives.
  bool Stalled() const { return pending_ != nullptr; }
  // Sends what is queued and waits until the compositor has handled it, up
  // to `deadline`. False when it has not: lost, or stalled until it answers.
  bool Roundtrip(Instant deadline);
  // Sends what is queued without waiting for the compositor to handle it;
  // waits for room to write up to `deadline`.
  bool Flush(Instant deadline);
  // Handles what the compositor has sent so far, without waiting.
  bool Poll();

  // The listed outputs, in the order the compositor announced them, as
  // displays in the logical (global) coordinate space.
  std::vector<Display> Displays() const;
  // The wl_output of a listed display, or nullptr.
  wl_output* OutputOf(const Display& d) const;

  wl_display* Handle() const { return display_; }
  wl_seat* Seat() const { return seat_; }
  zwlr_virtual_pointer_manager_v1* PointerManager() const { return pointer_manager_; }
  std::uint32_t PointerManagerVersion() const { return pointer_manager_version_; }
  zwp_virtual_keyboard_manager_v1* KeyboardManager() const { return keyboard_manager_; }
  // What the seat had when last described (WL_SEAT_CAPABILITY_*).
  std::uint32_t SeatCapabilities() const { return seat_capabilities_; }
  // The seat's keymap as its keyboard first described it (XKB text), empty
  // when the seat has no keyboard.
  const std::string& SeatKeymap() const { return seat_keymap_; }

 private:
  WaylandConnection() = default;
  // Waits until *flag holds, dispatching events, up to `deadline`.
  bool WaitFor(const bool* flag, Instant deadline);
  bool Fail();
  void AddOutput(std::uint32_t name, std::uint32_t version);
  void Describe(Output& o);

  static void OnGlobal(void* data, wl_registry* r, std::uint32_t name, const char* iface,
                       std::uint32_t version);
  static void OnGlobalRemove(void* data, wl_registry* r, std::uint32_t name);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::uint32_t seat_capabilities_ = 0;
  wl_keyboard* keyboard_ = nullptr;
  zxdg_output_manager_v1* xdg_manager_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  std::uint32_t pointer_manager_version_ = 0;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::string seat_keymap_;
  bool keymap_seen_ = false;
  wl_callback* pending_ = nullptr;  // the round trip that missed its deadline
  bool pending_done_ = false;
  bool lost_ = false;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_WAYLAND_CONNECTION_LINUX_H_
