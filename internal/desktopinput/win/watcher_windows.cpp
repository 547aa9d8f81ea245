// Windows has no watcher yet: a second process would need a connection of
// its own to the input desktop and a way to learn of the helper's end, and
// neither is built. The helper itself releases on every ending it sees;
// termination from outside (TerminateProcess) and crashes are not covered.
#include "desktopinput/watcher.h"

namespace desktopinput::watcher {

bool Start() { return false; }

void Finish() {}

}  // namespace desktopinput::watcher
