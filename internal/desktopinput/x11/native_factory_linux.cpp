// The Linux desktop: a Wayland compositor driven through the desktop portal
// where the session is one, else the X11 session the environment names.
#include "desktopinput/adapter.h"
#include "desktopinput/wayland/desktop_choice_linux.h"
#include "desktopinput/wayland/portal_adapter_linux.h"
#include "desktopinput/x11/x11_adapter_linux.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() {
  if (ChooseLinuxDesktop() == LinuxDesktop::kPortal) return std::make_unique<PortalAdapter>();
  return std::make_unique<X11Adapter>();
}

}  // namespace desktopinput
