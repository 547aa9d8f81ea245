// What a Wayland client sees of the compositor that this desktop needs: its
// outputs (wl_output with the xdg-output names and logical geometry) and the
// seat's keyboard layout. One connection, opened on first use and again
// after it was lost; no call waits on the compositor longer than
// kCompositorDeadline. Used from the command loop's thread only.
#ifndef DESKTOPINPUT_WAYLAND_COMPOSITOR_VIEW_LINUX_H_
#define DESKTOPINPUT_WAYLAND_COMPOSITOR_VIEW_LINUX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktopinput/wayland/keyboard_layout_linux.h"

struct wl_display;
struct wl_registry;

namespace desktopinput {

inline constexpr std::chrono::milliseconds kCompositorDeadline{500};

// One output: the registry's number for it (stable for as long as the
// output exists), its name and its logical geometry.
struct CompositorOutput {
  std::uint32_t global = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CompositorView {
 public:
  CompositorView();
  ~CompositorView();
  CompositorView(const CompositorView&) = delete;
  CompositorView& operator=(const CompositorView&) = delete;

  // Brings the outputs and the keymap up to date with one round trip; false
  // when the compositor cannot be reached or does not answer in time.
  bool Refresh();
  // Every output whose logical geometry is known, in the order announced.
  std::vector<CompositorOutput> Outputs() const;
  // The seat keyboard's layout; not Loaded() until the compositor sent one.
  const KeyboardLayout& Layout() const { return layout_; }

  struct State;  // the listeners' record, defined with them

 private:
  bool Connect();
  void Disconnect();
  bool RoundTrip();
  // Round trips until nothing new was bound.
  bool Settle();

  wl_display* display_ = nullptr;
  std::unique_ptr<State> state_;
  KeyboardLayout layout_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_COMPOSITOR_VIEW_LINUX_H_
