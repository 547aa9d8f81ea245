// desktop-input-watcher: started by the helper alone, releases what it left held (watcher.h).
#include "desktopinput/watcher.h"

int main() { return desktopinput::watcher::RunProgram(); }
