// What the helper hands its watcher on Windows: three inherited handles,
// named by their values on the watcher's command line (the helper itself
// takes no arguments; the watcher is our own program and takes only
// these), and where the watcher's program lies.
#ifndef DESKTOPINPUT_WIN_WATCHER_HANDLES_WINDOWS_H_
#define DESKTOPINPUT_WIN_WATCHER_HANDLES_WINDOWS_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace desktopinput {

struct WatcherHandles {
  HANDLE record = nullptr;  // the file mapping that holds the HeldRecord
  HANDLE helper = nullptr;  // the helper's process, signalled at its end
  HANDLE done = nullptr;    // an event set at a normal end with nothing held
};

// The program's name, found beside the helper's own executable.
inline constexpr std::wstring_view kWatcherProgram = L"desktop-input-watcher.exe";

// The watcher's path beside the executable at `own`: its directory, up to
// the last separator, and kWatcherProgram. nullopt when `own` has no
// directory.
std::optional<std::wstring> WatcherPathBeside(std::wstring_view own);

// The watcher's command line: its quoted path, then the three handle
// values in decimal.
std::wstring WatcherCommandLine(std::wstring_view path, const WatcherHandles& h);

// The handles at the end of a command line made by WatcherCommandLine;
// nullopt unless it ends in exactly three nonzero decimal values after the
// program's quoted path.
std::optional<WatcherHandles> ParseWatcherCommandLine(std::wstring_view line);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WIN_WATCHER_HANDLES_WINDOWS_H_
