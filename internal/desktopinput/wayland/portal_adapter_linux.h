// The desktop of a Wayland compositor without wlroots' input protocols
// (GNOME's mutter, KDE's KWin): input through the desktop portal's
// remote-desktop session, which the person at the desktop grants in a
// dialog. The permission is that consent: Permission(true) asks (once a
// granted session is open it stays for the helper's life), Permission(false)
// shows nothing and says whether a granted session is open. Displays are
// the compositor's outputs, matched by logical geometry to the monitors the
// person shared. Used from the command loop's thread only.
#ifndef DESKTOPINPUT_WAYLAND_PORTAL_ADAPTER_LINUX_H_
#define DESKTOPINPUT_WAYLAND_PORTAL_ADAPTER_LINUX_H_

#include <memory>
#include <optional>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/wayland/portal_session_linux.h"
#include "desktopinput/wayland/seat_keyboard_linux.h"
#include "desktopinput/wayland/wayland_connection_linux.h"
#include "desktopinput/wheel.h"

namespace desktopinput {

class PortalAdapter final : public Adapter {
 public:
  PortalAdapter() = default;
  // Closes the session: the compositor gives back whatever it still holds.
  ~PortalAdapter() override = default;

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  bool Permission(bool prompt) override;

 private:
  // The shared monitor that display d is, by its logical geometry.
  std::optional<PortalStream> StreamOf(const Display& d) const;
  Status MoveTo(const Display& d, double nx, double ny);
  Status Type(const std::string& text, Instant deadline);

  // The compositor's outputs, through a connection kept open (and opened
  // again once lost).
  bool ListOutputs(std::vector<Display>* out);

  PortalSession session_;
  std::unique_ptr<WaylandConnection> outputs_;
  SeatKeyboard keyboard_;
  WheelAxis wheel_x_{kWheelClickRate}, wheel_y_{kWheelClickRate};
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_PORTAL_ADAPTER_LINUX_H_
