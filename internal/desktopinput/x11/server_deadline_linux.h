// The bound on every wait for the X server. Xlib waits for the server inside
// its own calls and offers no timeout, so a thread of its own watches the
// call in progress: once it overruns kServerDeadline (and the server is not
// seen busy, server_peer_linux.h), or its command's budget runs out, the
// thread shuts the reading side of the connection's socket down. Xlib's
// wait then ends at once, as at a closed connection, and its IO error
// handler marks the connection lost. One call at a time is armed, from the
// loop's thread; arming costs two atomic operations, and the thread is only
// woken when it had nothing to watch.
//
// A command may wait more than once (a reply, then a reconnect's knock and
// setup), so the waits of one command share one budget, kCommandWaitLimit:
// the bound on a command's waiting whatever the server does, well inside
// the heartbeat window. Once a wait was given up, nothing waits on the
// server again until a connection is set up anew (a knock answered at once,
// then the setup): what is tried meanwhile fails at once.
#ifndef DESKTOPINPUT_X11_SERVER_DEADLINE_LINUX_H_
#define DESKTOPINPUT_X11_SERVER_DEADLINE_LINUX_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktopinput/input.h"

namespace desktopinput {

// The longest any call may wait on the X server (for a reply, for room to
// write, for the connection to be set up), unless the server is a local
// process seen running then (server_peer_linux.h): a stopped or hung server
// misses it and is treated as lost; a live one answers in well under a
// millisecond on an idle machine.
inline constexpr std::chrono::milliseconds kServerDeadline{500};
// The most one command waits on the server in all, connecting included;
// sleeps between the strokes of a text do not count.
inline constexpr std::chrono::milliseconds kCommandWaitLimit{2000};

class ServerDeadline {
 public:
  // Starts the watcher; throws std::system_error when no thread can start.
  ServerDeadline();
  ~ServerDeadline();
  ServerDeadline(const ServerDeadline&) = delete;
  ServerDeadline& operator=(const ServerDeadline&) = delete;

  // The socket to shut down on an overrun; -1 for none. The watcher keeps
  // a duplicate of its own, so that Xlib closing the connection's descriptor
  // (even during a call that overruns) leaves no number behind that another
  // descriptor could take.
  void Watch(int fd);
  // A command starts: its waits get a budget of kCommandWaitLimit, then
  // Arm.
  void Begin();
  // A connection was set up: waits are allowed again.
  void Connected() { given_up_.store(false); }
  // The call starting now must be done within kServerDeadline, and within
  // what is left of its command's budget; a server seen stopped or gone at
  // `stopped_by`, if that comes sooner, is given up then.
  void Arm(Instant stopped_by = Instant::max());
  // No call waits until the next Arm; the time since the last Arm is taken
  // from the budget.
  void Disarm();
  // When the wait armed now is given up in any case: where what is left of
  // the command's budget runs out, or now when one of its waits was given
  // up. For waits that the caller bounds itself.
  Instant Limit() const;
  // The caller gave up a wait of its own: nothing waits any more.
  void GiveUp() { given_up_.store(true); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  int fd_ = -1;                            // guarded by mutex_
  pid_t peer_ = 0;                         // guarded by mutex_: the server's process, 0 if unknown
  bool quit_ = false;                      // guarded by mutex_
  std::atomic<Clock::rep> due_{0};         // the armed call's due time; 0 for none
  std::atomic<Clock::rep> limit_{0};       // the armed call's limit, stored before due_
  std::atomic<Clock::rep> stopped_by_{0};  // and its stopped_by, also before due_
  std::atomic<bool> given_up_{false};      // a wait was given up since the last connection
  std::atomic<bool> parked_{false};        // the watcher waits for an arming
  Clock::rep last_due_ = 0;                // the loop's thread only, as are the three below
  Clock::duration left_ = kCommandWaitLimit;  // the command's budget at armed_at_
  Instant armed_at_{};                        // when the armed call began
  bool armed_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_SERVER_DEADLINE_LINUX_H_
