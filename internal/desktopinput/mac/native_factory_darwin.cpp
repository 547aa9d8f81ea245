// macOS desktop: the one adapter of the process.
#include "desktopinput/adapter.h"
#include "desktopinput/mac/mac_adapter_darwin.h"
#include "desktopinput/watcher.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return NewMacAdapter(); }

// No watcher on macOS yet (watcher_posix.cpp says why).
std::unique_ptr<Releaser> NativeReleaser(HeldRecord::Desktop) { return nullptr; }

}  // namespace desktopinput
