// The watcher: a small process that the helper starts first of all and
// that outlives it only to let go of what it left held. Nothing in a
// process killed outright (SIGKILL, the out-of-memory killer) or crashed
// can run any more, and no desktop we drive releases what a dead client
// held; the watcher can. It learns what is held from the record it shares
// with the helper (held.h), notices the helper's end at once (on POSIX the
// end of a pipe whose write end only the helper holds; on Windows the
// helper's process handle), and then, when the record is not empty,
// releases every key and button in it and gives every lent key back
// through a connection of its own, and exits. It reads nothing from the
// parent, writes nothing to its outputs and keeps none of the parent's
// descriptors or handles: the parent sees the helper alone.
//
// Its shape follows the platform: a fork on Linux (posix/watcher_posix.cpp),
// a program of its own beside the helper where the desktop's frameworks may
// not be used after a fork without exec (macOS, posix/watcher_spawn_posix.cpp)
// and on Windows (win/watcher_windows.cpp).
//
// Called from the entry's thread, before any other thread starts.
#ifndef DESKTOPINPUT_WATCHER_H_
#define DESKTOPINPUT_WATCHER_H_

#include <chrono>
#include <memory>

#include "desktopinput/held.h"

namespace desktopinput {

// A watcher gives up this long after the helper's end: a stopped server
// resumed within it still gets every release.
inline constexpr std::chrono::seconds kWatcherPatience{60};

// Releases what a record holds through a connection of its own, made in the
// watcher once the helper has ended. Each desktop defines one; which is
// used follows HeldRecord::WrittenBy.
class Releaser {
 public:
  virtual ~Releaser() = default;
  virtual void Release(const HeldRecord& held) = 0;
};

// The releaser for records the desktop `d` writes, or null when this build
// has none for it. Defined beside Native() on each OS that has a watcher
// (posix/watcher_posix.cpp, posix/watcher_spawn_posix.cpp); a desktop of its
// own (Wayland) adds its case there, and marks what it holds in Held() as
// the X11 one does.
std::unique_ptr<Releaser> NativeReleaser(HeldRecord::Desktop d);

namespace watcher {

// Starts the watcher and makes Held() its shared record. False when the
// platform has none or it could not start: Held() then stays the process's
// own, and only the helper itself releases.
bool Start();

// From the loop's thread, at every tick: a watcher that ended before the
// helper (killed, crashed) is reaped and a new one started on the same
// record, since the helper's end is then watched by nobody. Where none can
// be started (the process limit), the helper goes on without and tries
// again at the next tick. POSIX only: on Windows this does nothing yet.
void Mind();

// The helper's end in order, after everything was released: the watcher
// is told and, when the record is empty, exits at once and is waited for;
// otherwise it goes on releasing on its own. Ends nothing else.
void Finish();

// The body of the watcher where it is a program of its own (macOS, Windows).
int RunProgram();

}  // namespace watcher
}  // namespace desktopinput

#endif  // DESKTOPINPUT_WATCHER_H_
