// What the two POSIX shapes of the watcher share: the forked one
// (watcher_posix.cpp) and the spawned program (watcher_spawn_posix.cpp).
#ifndef DESKTOPINPUT_POSIX_WATCHER_COMMON_POSIX_H_
#define DESKTOPINPUT_POSIX_WATCHER_COMMON_POSIX_H_

#include <sys/types.h>

#include "desktopinput/held.h"

namespace desktopinput::watcher {

// In the watcher: every signal ignored but a fault of its own and the alarm
// that bounds its patience, and none blocked. Anything sent to the helper's
// group (Ctrl-C, a hang-up) is not for it.
void TakeWatcherSignals();

// In the watcher: returns once the helper has ended, however it ended. The
// helper never writes to `alive`; the end of file comes when the last write
// end, which only the helper holds, is gone.
void AwaitHelpersEnd(int alive);

// In the watcher: releases what `held` still holds through the releaser of
// the desktop that wrote it, given up on after kWatcherPatience.
void ReleaseWhatIsLeft(const HeldRecord& held);

// In the helper: whether the watcher at the other end of `alive` (the
// write end) has ended, without waiting; then it is reaped and both are
// reset, for a new one to be started.
bool Ended(pid_t& watcher, int& alive);

// In the helper, at its end in order: closes `alive` (the write end) and,
// when nothing is held, waits for the watcher, which then exits at once.
// Both are reset.
void EndWatch(pid_t& watcher, int& alive);

}  // namespace desktopinput::watcher

#endif  // DESKTOPINPUT_POSIX_WATCHER_COMMON_POSIX_H_
