// The watcher as a program of its own, started with posix_spawn: the shape
// it takes where the desktop's frameworks may not be used in a child forked
// without exec (macOS). watcher::Start() starts the program beside the
// helper's executable; watcher::RunProgram() is that program's body. Both
// sides are plain POSIX, so that they are tested on Linux as well.
//
// What the program is handed, at fixed descriptor numbers and nothing else
// (every other descriptor closed, 0 to 2 on /dev/null):
#ifndef DESKTOPINPUT_POSIX_WATCHER_SPAWN_POSIX_H_
#define DESKTOPINPUT_POSIX_WATCHER_SPAWN_POSIX_H_

#include <string>

namespace desktopinput::watcher {

// The shared record (a HeldRecord at offset 0), to be mapped MAP_SHARED.
inline constexpr int kRecordDescriptor = 3;
// The read end of the pipe whose write end only the helper holds: its end
// of file is the helper's end.
inline constexpr int kAliveDescriptor = 4;

// The watcher's file name, in the directory of the helper's executable.
inline constexpr char kProgramName[] = "desktop-input-watcher";

// Start() with the program at `path`. False, with nothing left behind, when
// it could not start (missing, not executable): the helper then runs
// without a watcher.
bool StartProgram(const std::string& path);

}  // namespace desktopinput::watcher

#endif  // DESKTOPINPUT_POSIX_WATCHER_SPAWN_POSIX_H_
