// macOS desktop: the one adapter of the process.
#include "desktopinput/adapter.h"
#include "desktopinput/mac/mac_adapter_darwin.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return NewMacAdapter(); }

}  // namespace desktopinput
