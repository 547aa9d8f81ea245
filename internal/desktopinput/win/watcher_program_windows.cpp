// The watcher's program on Windows (cmd/desktop-input-watcher): waits for
// the helper's end, then releases what its record still holds, and exits.
#include <windows.h>

#include <optional>

#include "desktopinput/watcher.h"
#include "desktopinput/win/watcher_handles_windows.h"
#include "desktopinput/win/win_releaser_windows.h"

namespace desktopinput::watcher {

int RunProgram() {
  // A fault of its own ends it without a dialog that waits for a user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const std::optional<WatcherHandles> h = ParseWatcherCommandLine(GetCommandLineW());
  if (!h) return 2;
  const void* view =
      MapViewOfFile(h->record, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(HeldRecord));
  if (!view) return 2;
  const auto* held = static_cast<const HeldRecord*>(view);
  // The helper's end, however it came, or its word that nothing is held.
  HANDLE ends[] = {h->helper, h->done};
  if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_FAILED) return 2;
  if (!held->Empty()) WinReleaser().Release(*held);
  return 0;
}

}  // namespace desktopinput::watcher
