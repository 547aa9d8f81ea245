#include "desktopinput/x11/server_deadline_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "desktopinput/own_thread.h"
#include "desktopinput/x11/server_peer_linux.h"

namespace desktopinput {

ServerDeadline::ServerDeadline() : thread_(OwnThread([this] { Run(); })) {}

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

void ServerDeadline::Begin() {
  Disarm();
  left_ = kCommandWaitLimit;
  Arm();
}

void ServerDeadline::Disarm() {
  due_.store(0);
  if (!armed_) return;
  armed_ = false;
  left_ = std::max(Clock::duration::zero(), left_ - (Clock::now() - armed_at_));
}

Instant ServerDeadline::Limit() const {
  if (given_up_.load()) return Clock::now();
  return armed_ ? armed_at_ + left_ : Clock::now() + left_;
}

void ServerDeadline::Arm(Instant stopped_by) {
  Disarm();
  const Instant now = Clock::now();
  armed_ = true;
  armed_at_ = now;
  // Every arming has a due time of its own, later than the last one's, so
  // that the watcher can tell the call it saw from the next.
  Clock::rep due = (now + kServerDeadline).time_since_epoch().count();
  due = std::max(due, last_due_ + 1);
  last_due_ = due;
  limit_.store(Limit().time_since_epoch().count());
  stopped_by_.store(stopped_by.time_since_epoch().count());
  due_.store(due);
  // A watcher asleep until a look at an earlier call would look at this
  // one too late where `stopped_by` comes before this call's first look.
  if (parked_.load() || stopped_by < now + kServerDeadline - kServerLook) {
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
      patience.emplace(peer_, Instant(Clock::duration(due)) - kServerDeadline,
                       Instant(Clock::duration(limit_.load())),
                       Instant(Clock::duration(stopped_by_.load())));
    }
    const Instant now = Clock::now();
    if (now < patience->NextLook()) {
      wake_.wait_for(lock, patience->NextLook() - now);
      continue;
    }
    // Done meanwhile, or another call armed: nothing to look at.
    if (due_.load() != due) continue;
    if (patience->Look(now)) continue;
    // With no connection to watch (while connecting), the knock bounds
    // its own wait.
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RD);
      given_up_.store(true);
    }
    fired = due;
  }
}

}  // namespace desktopinput
