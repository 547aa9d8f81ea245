// The Linux desktop under X11: posts pointer, wheel, key and text events
// through the XTEST extension and lists the RandR monitors of the default
// screen. It composes the connection (opened on first use and again after it
// was lost, every wait bounded by kServerDeadline), the monitors and the
// keyboard. Used from the command loop's thread only.
#ifndef DESKTOPINPUT_X11_ADAPTER_LINUX_H_
#define DESKTOPINPUT_X11_ADAPTER_LINUX_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/keys.h"
#include "desktopinput/point.h"
#include "desktopinput/wheel.h"
#include "desktopinput/x11/connection_linux.h"
#include "desktopinput/x11/keyboard_linux.h"
#include "desktopinput/x11/monitors_linux.h"
#include "desktopinput/x11/server_deadline_linux.h"

union _XEvent;  // Xlib's XEvent

namespace desktopinput {

class X11Adapter final : public Adapter {
 public:
  // `display` names the X display; empty means the one the session names,
  // and when it names none the adapter never tries to connect.
  explicit X11Adapter(std::string display = {});
  // Gives every borrowed keycode back (after its hold has passed) and closes.
  ~X11Adapter() override;
  X11Adapter(const X11Adapter&) = delete;
  X11Adapter& operator=(const X11Adapter&) = delete;

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  // True when the display can be opened and offers XTEST. X11 has no prompt.
  bool Permission(bool prompt) override;

  // Gives back the keycodes lent whose hold has passed, while connected.
  void Tick(Instant now) override;

  // Keycodes currently lent to characters; for tests.
  std::size_t BorrowedKeycodes() const;

 private:
  // Opens the connection unless it is open, and sets up what a new one
  // needs; a lost connection is closed first.
  bool Connect();
  void Disconnect();
  // Reads what the server has sent so far without waiting, for the
  // monitors and the keyboard to look at.
  void TakeEvents();
  bool MotionTo(int x, int y);

  // Declared in the order they depend on each other: the connection first.
  X11Connection conn_;
  X11Monitors monitors_{conn_};
  X11Keyboard keyboard_{conn_};
  bool xtest_ = false;
  WheelAxis wheel_x_{kWheelClickRate}, wheel_y_{kWheelClickRate};
  bool just_read_ = false;  // Permission read, nothing since
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_ADAPTER_LINUX_H_
