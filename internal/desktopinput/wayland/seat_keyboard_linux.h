// The seat's keyboard layout as a Wayland client sees it: the keymap the
// seat's keyboard sends and the layout (group) it names active, followed for
// as long as the connection lives. A seat gains its keyboard only once one
// exists, so the keymap may come long after the connection: every Refresh
// binds what has come meanwhile. One connection of its own, opened on first
// use and again after it was lost; no wait outlasts kCompositorDeadline.
// Used from the command loop's thread only.
#ifndef DESKTOPINPUT_WAYLAND_SEAT_KEYBOARD_LINUX_H_
#define DESKTOPINPUT_WAYLAND_SEAT_KEYBOARD_LINUX_H_

#include <memory>

#include "desktopinput/wayland/keyboard_layout_linux.h"

struct wl_display;

namespace desktopinput {

class SeatKeyboard {
 public:
  SeatKeyboard();
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;

  // Brings the layout up to date; false when the compositor cannot be
  // reached or does not answer in time.
  bool Refresh();
  // Not Loaded() until the seat's keyboard sent a keymap.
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

#endif  // DESKTOPINPUT_WAYLAND_SEAT_KEYBOARD_LINUX_H_
