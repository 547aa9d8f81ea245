#include "desktopinput/x11/server_deadline_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "desktopinput/x11/server_peer_linux.h"

namespace desktopinput {

ServerDeadline::ServerDeadline() : thread_([this] { Run(); }) {}

ServerDeadline::~ServerDeadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  wake_.notify_one();
  thread_.join();
}

void ServerDeadline::Watch(int fd) {
  int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  const pid_t peer = own >= 0 ? PeerOf(own) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = own;
  peer_ = peer;
}

void ServerDeadline::Arm() {
  // Every arming has a due time of its own, later than the last one's, so
  // that the watcher can tell the call it saw from the next.
  Clock::rep due = (Clock::now() + kServerDeadline).time_since_epoch().count();
  due = std::max(due, last_due_ + 1);
  last_due_ = due;
  due_.store(due);
  if (parked_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }
}

void ServerDeadline::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::rep fired = 0;   // the armed call whose connection was shut down
  Clock::rep looked = 0;  // the armed call `patience` looks at
  std::optional<ServerPatience> patience;
  while (!quit_) {
    const Clock::rep due = due_.load();
    if (due == 0 || due == fired) {
      // Nothing to watch: sleep until Arm wakes us. Arm sets its due time
      // before it looks at `parked_`, we set `parked_` before we look at
      // the due time again, so one of the two sees the other.
      parked_.store(true);
      if (due_.load() == due && !quit_) wake_.wait(lock);
      parked_.store(false);
      continue;
    }
    if (looked != due) {
      looked = due;
      patience.emplace(peer_, Instant(Clock::duration(due)) - kServerDeadline);
    }
    const Instant now = Clock::now();
    if (now < patience->NextLook()) {
      wake_.wait_for(lock, patience->NextLook() - now);
      continue;
    }
    // Done meanwhile, or another call armed: nothing to look at.
    if (due_.load() != due) continue;
    if (patience->Look(now)) continue;
    if (fd_ >= 0) shutdown(fd_, SHUT_RD);
    fired = due;
  }
}

}  // namespace desktopinput
