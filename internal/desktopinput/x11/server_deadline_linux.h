// The bound on every wait for the X server. Xlib waits for the server inside
// its own calls and offers no timeout, so a thread of its own watches the
// call in progress: once it overruns kServerDeadline (and the server is not
// seen busy, server_peer_linux.h), the thread shuts the
// reading side of the connection's socket down. Xlib's wait then ends at
// once, as at a closed connection, and its IO error handler marks the
// connection lost. One call at a time is armed, from the loop's thread;
// arming costs two atomic operations, and the thread is only woken when it
// had nothing to watch.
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
  // The call starting now must be done within kServerDeadline.
  void Arm();
  void Disarm() { due_.store(0); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  int fd_ = -1;                      // guarded by mutex_
  pid_t peer_ = 0;                   // guarded by mutex_: the server's process, 0 if unknown
  bool quit_ = false;                // guarded by mutex_
  std::atomic<Clock::rep> due_{0};   // the armed call's due time; 0 for none
  std::atomic<bool> parked_{false};  // the watcher waits for an arming
  Clock::rep last_due_ = 0;          // the loop's thread only
  std::thread thread_;               // last: starts once the rest is set
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_SERVER_DEADLINE_LINUX_H_
