// Tells a stopped X server from a slow one when a wait on it passes
// kServerDeadline. On a loaded machine a live server can take longer than
// that to answer (its first answer, the connection setup, above all); a
// stopped or hung one never answers. Where the server is a local process
// (the peer of a Unix socket, visible in /proc), the wait looks at it: a
// server stopped by a signal, or gone, is given up at the deadline; one
// seen running (or waiting on the disk) in one of the last two looks gets
// more time, a look at a time, up to kBusyServerLimit in all; one whose
// threads all sleep is not working on the request and is given up too. A
// remote server, or one whose process cannot be seen, keeps the plain
// deadline. Whatever it sees, a wait ends by the limit it is given: what is
// left of its command's budget (kCommandWaitLimit, server_deadline_linux.h).
// The looks read /proc only once a wait has lasted kServerDeadline less one
// look, so a quick answer costs nothing.
#ifndef DESKTOPINPUT_X11_SERVER_PEER_LINUX_H_
#define DESKTOPINPUT_X11_SERVER_PEER_LINUX_H_

#include <sys/types.h>

#include <chrono>

#include "desktopinput/input.h"

namespace desktopinput {

// The longest a wait on a local server seen running may last (and no
// longer than its command's budget).
inline constexpr std::chrono::milliseconds kBusyServerLimit{2000};
// The time between two looks at the server.
inline constexpr std::chrono::milliseconds kServerLook{100};

// The process at the other end of the connected socket fd, or 0 when that
// is not known (not a Unix socket, or a process this one cannot see).
pid_t PeerOf(int fd);

enum class PeerState {
  kGone,     // stopped by a signal, traced, or no longer there
  kRunning,  // some thread running, or waiting on the disk
  kAsleep,   // every thread asleep
};
PeerState StateOf(pid_t pid);

// The looks of one wait that began at `start` with kServerDeadline to go,
// and that is given up by `limit` in any case; a local server seen stopped
// or gone at `stopped_by`, if that comes first, is given up then.
class ServerPatience {
 public:
  ServerPatience(pid_t peer, Instant start, Instant limit, Instant stopped_by = Instant::max());
  // When to look next; the wait is given up by a look, never in between.
  Instant NextLook() const { return next_; }
  // Looks at the server now; false when the wait is to be given up now.
  bool Look(Instant now);

 private:
  pid_t peer_;
  Instant start_;
  Instant limit_;
  Instant stopped_by_;
  Instant next_;
  bool running_before_ = false;  // what the last look saw
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_SERVER_PEER_LINUX_H_
