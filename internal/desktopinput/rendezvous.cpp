#include "desktopinput/rendezvous.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "desktopinput/loop_io.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;

// How long each side stays awake before it blocks. Short enough that an idle
// helper sleeps at once for all practical purposes; long enough to bridge the
// gaps of a stream of commands, where a sleep and a wake-up would cost far
// more than the wait.
constexpr Clock::duration kLoopSpin = 5us;     // loop, for the next command
constexpr Clock::duration kSendSpin = 20us;    // reader, for the loop to take
constexpr Clock::duration kInputSpin = 100us;  // loop, input has just arrived
// Loop, for the next command while the last one came within this of the
// wait's start: a client that sends again as soon as it has its response
// (a burst, or one that waits for each) then finds the loop awake, and only
// the reader needs waking. A stream that pauses costs one such spin.
constexpr Clock::duration kStreamSpin = 30us;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spinning only pays when the other side runs on another core.
bool SpinWorthwhile() {
  static const bool kWorthwhile = std::thread::hardware_concurrency() > 1;
  return kWorthwhile;
}

// Spins until done() holds or `limit` has passed; true when done() held.
template <typename Pred>
bool SpinUntil(Clock::duration limit, Pred done) {
  if (done()) return true;
  if (!SpinWorthwhile()) return false;
  const Instant end = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      CpuRelax();
      if (done()) return true;
    }
    if (Clock::now() >= end) return done();
  }
}

}  // namespace

Rendezvous::Rendezvous() = default;
Rendezvous::~Rendezvous() = default;

void Rendezvous::WakeLoop(std::uint32_t old) {
  if ((old & kLoopAsleep) != 0) waker_.Wake();
}

void Rendezvous::WakeReader(std::uint32_t old) {
  if ((old & kReaderAsleep) == 0) return;
  // The reader checks and sleeps under mu_, so taking it here means the
  // reader is either asleep on reader_wake_ or has not yet looked.
  std::lock_guard lock(mu_);
  reader_wake_.notify_one();
}

bool Rendezvous::Send(Command cmd) {
  if (state_.load(std::memory_order_acquire) & kDone) return false;
  command_ = std::move(cmd);
  WakeLoop(state_.fetch_or(kOffered, std::memory_order_acq_rel));
  std::uint32_t s = 0;
  auto settled = [&] {
    s = state_.load(std::memory_order_acquire);
    return (s & kOffered) == 0 || (s & kDone) != 0;
  };
  if (!SpinUntil(kSendSpin, settled)) {
    std::unique_lock lock(mu_);
    s = state_.fetch_or(kReaderAsleep, std::memory_order_acq_rel);
    while ((s & kOffered) != 0 && (s & kDone) == 0) {
      reader_wake_.wait(lock);
      s = state_.load(std::memory_order_acquire);
    }
    state_.fetch_and(~kReaderAsleep, std::memory_order_relaxed);
  }
  if ((s & kOffered) == 0) return true;
  // `done` fired first: the loop has left and will never take it.
  state_.fetch_and(~kOffered, std::memory_order_acq_rel);
  command_ = Command{};
  return false;
}

bool Rendezvous::EnterRead() {
  const std::uint32_t old = state_.fetch_or(kReading, std::memory_order_acq_rel);
  if ((old & kDone) == 0) return true;
  // The reader stops and closes next; Finish waits for that.
  state_.fetch_and(~kReading, std::memory_order_acq_rel);
  return false;
}

bool Rendezvous::LeaveRead() {
  return (state_.fetch_and(~kReading, std::memory_order_acq_rel) & kDone) == 0;
}

void Rendezvous::Close() { WakeLoop(state_.fetch_or(kClosed, std::memory_order_acq_rel)); }

void Rendezvous::PostTick(Instant due) {
  // Only the loop clears kTick, and it has read tick_due_ before it does.
  if (state_.load(std::memory_order_acquire) & kTick) return;
  tick_due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  WakeLoop(state_.fetch_or(kTick, std::memory_order_acq_rel));
}

Instant NextTick(Instant start, Clock::duration period, Instant now) {
  if (now < start) return start + period;
  return start + ((now - start) / period + 1) * period;
}

void Rendezvous::StartTicks(Clock::duration period, Instant start) {
  period_ = period;
  phase_ = start;
  due_ = start + period;
  ticking_ = period > Clock::duration::zero();
}

Clock::duration Rendezvous::OwnTick() {
  if (!ticking_) return Clock::duration::max();
  const Instant now = Clock::now();
  if (now < due_) return due_ - now;
  PostTick(due_);
  due_ = NextTick(phase_, period_, now);
  return due_ - now;
}

void Rendezvous::WatchInput(int fd) {
  input_ = fd;
  watch_input_ = fd >= 0;
}

bool Rendezvous::PickFirst() {
  // A fixed-seed xorshift: enough to give no source priority, and cheap.
  coin_ ^= coin_ << 13;
  coin_ ^= coin_ >> 17;
  coin_ ^= coin_ << 5;
  return (coin_ & 1u) != 0;
}

std::uint32_t Rendezvous::LoopWait(std::uint32_t bits, int output) {
  std::uint32_t s = 0;
  // kRequest and kWritable are not kept in state_: they are added to what
  // the loop saw, from the pending requests and from the wait itself.
  auto ready = [&] {
    s = state_.load(std::memory_order_acquire);
    if ((bits & kRequest) != 0 && io::Pending() != io::Request::kNone) s |= kRequest;
    return (s & bits) != 0;
  };
  const bool ticks = (bits & kTick) != 0;
  const bool commands = (bits & kOffered) != 0;
  Clock::duration tick_in = ticks ? OwnTick() : Clock::duration::max();
  if (commands) waiting_since_ = Clock::now();
  // Only a command promises another soon; after a tick, sleep at once.
  const Clock::duration spin = streaming_ ? kStreamSpin : kLoopSpin;
  if (spin_ && commands && SpinUntil(std::min(spin, tick_in), ready)) return s;
  if (ready()) return s;
  for (;;) {
    // Every producer sets its bit with a read-modify-write of state_, as the
    // loop sets kLoopAsleep: whichever comes second sees the other, so either
    // the loop stays awake or the producer wakes it.
    state_.fetch_or(kLoopAsleep, std::memory_order_acq_rel);
    if (ready()) {
      state_.fetch_and(~kLoopAsleep, std::memory_order_relaxed);
      return s;
    }
    io::WaitFor what;
    what.input = commands && watch_input_ ? input_ : -1;
    what.output = output;
    what.requests = (bits & kRequest) != 0;
    const io::Woken w =
        io::Wait(waker_, what, tick_in == Clock::duration::max() ? Clock::duration(-1) : tick_in);
    state_.fetch_and(~kLoopAsleep, std::memory_order_acq_rel);
    if (ticks) tick_in = OwnTick();
    if (ready()) return s;
    if (w.output) return s | kWritable;
    if (w.input) {
      // Input arrived and the reader woke with us; its command follows
      // within microseconds, unless the line is incomplete, the input ended
      // or cannot be watched. Then sleep on the wake-up alone until the
      // next command has been taken.
      if (w.input_unwatchable) input_ = -1;
      if (input_ >= 0 && SpinUntil(std::min(kInputSpin, tick_in), ready)) return s;
      watch_input_ = false;
    }
  }
}

Rendezvous::Received Rendezvous::Receive() {
  const std::uint32_t s = LoopWait(kOffered | kTick | kClosed | kRequest);
  Received r;
  if ((s & kRequest) != 0) {
    // Rare, and it must not wait behind a stream of commands.
    r.kind = Received::Kind::kRequest;
    spin_ = false;
    return r;
  }
  // The reader closes only after its last hand-over, so a command and the
  // close are never ready together; the tick races with either.
  const bool other = (s & (kOffered | kClosed)) != 0;
  if ((s & kTick) != 0 && (!other || PickFirst())) {
    TakeTick(r);
  } else if ((s & kOffered) != 0) {
    r.kind = Received::Kind::kCommand;
    r.command = std::move(command_);
    WakeReader(state_.fetch_and(~kOffered, std::memory_order_acq_rel));
    watch_input_ = input_ >= 0;
    spin_ = true;
    streaming_ = Clock::now() - waiting_since_ <= kStreamSpin;
  } else {
    r.kind = Received::Kind::kClosed;
  }
  return r;
}

Rendezvous::Received Rendezvous::AwaitOutput(int out) {
  const std::uint32_t s = LoopWait(kTick | kRequest | kWritable, out);
  Received r;
  if ((s & kRequest) != 0) {
    r.kind = Received::Kind::kRequest;
  } else if ((s & kTick) != 0) {
    TakeTick(r);
  } else {
    r.kind = Received::Kind::kWritable;
  }
  spin_ = false;
  return r;
}

void Rendezvous::TakeTick(Received& r) {
  r.kind = Received::Kind::kTick;
  spin_ = false;
  r.due = Instant(Clock::duration(tick_due_.load(std::memory_order_relaxed)));
  state_.fetch_and(~kTick, std::memory_order_acq_rel);
}

void Rendezvous::Finish() {
  watch_input_ = false;
  WakeReader(state_.fetch_or(kDone, std::memory_order_acq_rel));
  LoopWait(kClosed | kReading);
}

}  // namespace desktopinput
