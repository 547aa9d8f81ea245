// The Linux desktop is the X11 session the user's environment names.
#include "desktopinput/adapter.h"
#include "desktopinput/watcher.h"
#include "desktopinput/x11/x11_adapter_linux.h"
#include "desktopinput/x11/x11_releaser_linux.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return std::make_unique<X11Adapter>(); }

std::unique_ptr<Releaser> NativeReleaser(HeldRecord::Desktop d) {
  if (d == HeldRecord::Desktop::kX11) return std::make_unique<X11Releaser>();
  return nullptr;
}

}  // namespace desktopinput
