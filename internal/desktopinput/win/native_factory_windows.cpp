// The Windows desktop is the one of the session the helper runs in.
#include "desktopinput/adapter.h"
#include "desktopinput/win/win_adapter_windows.h"

namespace desktopinput {

std::unique_ptr<Adapter> Native() { return std::make_unique<WinAdapter>(); }

}  // namespace desktopinput
