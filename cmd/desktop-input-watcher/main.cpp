// desktop-input-watcher: started by the helper only, releases what it left held when it ends.
#include "desktopinput/watcher.h"

int main() { return desktopinput::watcher::RunProgram(); }
