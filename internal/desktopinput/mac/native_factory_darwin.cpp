// macOS desktop: the one adapter of the process, and the watcher's releaser.
#include "desktopinput/adapter.h"
#include "desktopinput/mac/mac_adapter_darwin.h"
#include "desktopinput/mac/mac_releaser_darwin.h"
#include "desktopinput/watcher.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return NewMacAdapter(); }

std::unique_ptr<Releaser> NativeReleaser(HeldRecord::Desktop d) {
  if (d == HeldRecord::Desktop::kMac) return std::make_unique<MacReleaser>();
  return nullptr;
}

}  // namespace desktopinput
