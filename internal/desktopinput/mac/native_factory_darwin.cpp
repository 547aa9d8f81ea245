// macOS desktop: the one adapter of the process.
#include "desktopinput/adapter.h"
#include "desktopinput/mac/mac_adapter_darwin.h"
#include "desktopinput/watcher.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return NewMacAdapter(); }

// No release of the watcher's on macOS yet: it sees the end and exits.
std::unique_ptr<Releaser> NativeReleaser(HeldRecord::Desktop) { return nullptr; }

}  // namespace desktopinput
