// The Linux desktop is the X11 session the user's environment names.
#include "desktopinput/adapter.h"
#include "desktopinput/x11/x11_adapter_linux.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return std::make_unique<X11Adapter>(); }

}  // namespace desktopinput
