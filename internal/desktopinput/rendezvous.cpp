#include "desktopinput/rendezvous.h"

#include <utility>

namespace desktopinput {

bool Rendezvous::Send(Command cmd) {
  std::unique_lock lock(mu_);
  if (done_) return false;
  offered_.emplace(std::move(cmd));
  loop_wake_.notify_one();
  reader_wake_.wait(lock, [this] { return !offered_ || done_; });
  if (!offered_) return true;
  offered_.reset();
  return false;
}

bool Rendezvous::EnterRead() {
  std::lock_guard lock(mu_);
  if (done_) return false;
  reading_ = true;
  loop_wake_.notify_one();
  return true;
}

bool Rendezvous::LeaveRead() {
  std::lock_guard lock(mu_);
  reading_ = false;
  return !done_;
}

void Rendezvous::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  loop_wake_.notify_one();
}

void Rendezvous::PostTick(Instant due) {
  std::lock_guard lock(mu_);
  if (tick_) return;
  tick_ = due;
  loop_wake_.notify_one();
}

bool Rendezvous::TickWaiting() {
  std::lock_guard lock(mu_);
  return tick_.has_value();
}

bool Rendezvous::PickFirst() {
  // A fixed-seed xorshift: enough to give no source priority, and cheap.
  coin_ ^= coin_ << 13;
  coin_ ^= coin_ >> 17;
  coin_ ^= coin_ << 5;
  return (coin_ & 1u) != 0;
}

Rendezvous::Received Rendezvous::Receive() {
  std::unique_lock lock(mu_);
  loop_wake_.wait(lock, [this] { return offered_ || tick_ || closed_; });
  Received r;
  // The reader closes only after its last hand-over, so a command and the
  // close are never ready together; the tick races with either.
  const bool other = offered_ || closed_;
  if (tick_ && (!other || PickFirst())) {
    r.kind = Received::Kind::kTick;
    r.due = *tick_;
    tick_.reset();
  } else if (offered_) {
    r.kind = Received::Kind::kCommand;
    r.command = std::move(*offered_);
    offered_.reset();
    reader_wake_.notify_one();
  } else {
    r.kind = Received::Kind::kClosed;
  }
  return r;
}

void Rendezvous::Finish() {
  std::unique_lock lock(mu_);
  done_ = true;
  reader_wake_.notify_one();
  loop_wake_.wait(lock, [this] { return closed_ || reading_; });
}

}  // namespace desktopinput
