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

// The shared monitors with their positions: as the portal gave them, or,
// where it gave none, those of the compositor's outputs that they are.
std::vector<PortalStream> PlaceStreams(std::vector<PortalStream> streams,
                                       const std::vector<Display>& outputs);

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
  // On KWin, a move to (x, y) of display d, not the last stream's output.
  Status KwinMoveOffTheLast(const Display& d, double x, double y);
  Status Type(const std::string& text, Instant deadline);
  // Posts a press or release of key or button n (a key's evdev code, a
  // button's record index) through `post`, recording it for the watcher.
  template <typename Post>
  static Status Posted(unsigned n, bool button, bool down, Post post);

  // The compositor's outputs, through a connection kept open (and opened
  // again once lost).
  bool ListOutputs(std::vector<Display>* out);

  // How long a release after the session ended tries for a session of its
  // own, and how long after a failed try none is tried.
  static constexpr std::chrono::seconds kReleaseTries{3};

  PortalSession session_;
  Instant next_release_{};
  std::vector<PortalStream> streams_;  // the session's, placed
  std::unique_ptr<WaylandConnection> outputs_;
  SeatKeyboard keyboard_;
  WheelAxis wheel_x_{kWheelClickRate}, wheel_y_{kWheelClickRate};
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_PORTAL_ADAPTER_LINUX_H_
