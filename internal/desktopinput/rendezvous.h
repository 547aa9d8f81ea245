// Where the reader thread, the ticks and the command loop meet: the
// hand-over of decoded commands (a rendezvous, capacity 0), the loop's tick
// slot (at most one waiting tick) and the one-shot `done` signal. Nothing
// else is shared between those threads. Each side has its own end, and only
// the functions of its end: Reader() for the reader thread, Loop() for the
// loop's thread; PostTick belongs to an outside source of ticks (one at a
// time).
//
// Each hand-over costs no lock and, while commands keep coming, no sleep:
// both sides spin briefly on one atomic word before they block. The loop
// blocks in its one wait (loop_io.h) on its wake-up and, when told with
// WatchInput, on the reader's input too, so that a line arriving on an idle
// helper wakes the loop and the reader at once, not one after the other.
// Requests from outside the process (loop_io.h) wake it as well.
#ifndef DESKTOPINPUT_RENDEZVOUS_H_
#define DESKTOPINPUT_RENDEZVOUS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "desktopinput/input.h"
#include "desktopinput/loop_io.h"

namespace desktopinput {

// The first instant start + k * period (k >= 1) that lies after now.
Instant NextTick(Instant start, Clock::duration period, Instant now);

class Rendezvous {
 public:
  // What the loop woke up for.
  struct Received {
    // kRequest: a request from outside is pending (io::Pending).
    // kWritable: only from AwaitOutput.
    enum class Kind { kCommand, kTick, kClosed, kRequest, kWritable };
    Kind kind = Kind::kClosed;
    Command command;  // kCommand
    Instant due{};    // kTick: when the tick fell due
  };

  // The reader thread's end.
  class ReaderEnd {
   public:
    // Offers one command and blocks until the loop has taken it (true) or
    // `done` has fired (false, the command is dropped).
    bool Send(Command cmd) { return r_.Send(std::move(cmd)); }
    // Brackets each blocking read (io::ReadInput). EnterRead is false once
    // `done` has fired (do not read); LeaveRead is false once `done` has
    // fired (do not decode what was read: the loop is gone).
    bool EnterRead() { return r_.EnterRead(); }
    bool LeaveRead() { return r_.LeaveRead(); }
    // Its last act; the loop then sees kClosed.
    void Close() { r_.Close(); }

   private:
    friend class Rendezvous;
    explicit ReaderEnd(Rendezvous& r) : r_(r) {}
    Rendezvous& r_;
  };

  // The loop's end.
  class LoopEnd {
   public:
    // Ticks every `period` from `start`, keeping that phase, without a
    // thread of its own: Receive stops waiting when a tick falls due. A tick
    // due while one still waits is dropped; after a late wake the next is
    // the first phase point still ahead (NextTick). StopTicks ends it; a
    // waiting tick stays.
    void StartTicks(Clock::duration period, Instant start) { r_.StartTicks(period, start); }
    void StopTicks() { r_.ticking_ = false; }
    // `fd` is the descriptor the reader reads (or a duplicate of it). While
    // it is readable the loop expects a command soon and waits for it awake
    // for a moment. Only a hint: it is never read here, and the loop behaves
    // the same without it. Call before Receive; fd must stay open until
    // Finish.
    void WatchInput(int fd) { r_.WatchInput(fd); }
    // Waits for a command, a tick, the close or a request from outside. A
    // request comes first; of the others, when more than one is ready,
    // which comes first is left to chance: none has priority.
    Received Receive() { return r_.Receive(); }
    // Waits until `out` takes more of a response (or has failed), a tick
    // falls due, or a request from outside is pending, in that order of
    // precedence. Takes no command meanwhile: the reader stays held at its
    // hand-over, and the input is not read ahead.
    Received AwaitOutput(int out) { return r_.AwaitOutput(out); }
    // Fires `done`, then waits until the reader is either gone or blocked in
    // its read. A reader that wakes up later touches only the rendezvous, so
    // the loop's caller may return, and the process exit, while it sleeps.
    void Finish() { r_.Finish(); }

   private:
    friend class Rendezvous;
    explicit LoopEnd(Rendezvous& r) : r_(r) {}
    Rendezvous& r_;
  };

  Rendezvous();
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  ReaderEnd Reader() { return ReaderEnd(*this); }
  LoopEnd Loop() { return LoopEnd(*this); }

  // Ticker: a tick fell due. Kept only if no tick waits already, so missed
  // ticks collapse into the oldest one.
  void PostTick(Instant due);

 private:
  bool Send(Command cmd);
  bool EnterRead();
  bool LeaveRead();
  void Close();
  void StartTicks(Clock::duration period, Instant start);
  void WatchInput(int fd);
  Received Receive();
  Received AwaitOutput(int out);
  void Finish();

  // Bits of state_.
  static constexpr std::uint32_t kOffered = 1u << 0;  // command_ holds a command
  static constexpr std::uint32_t kTick = 1u << 1;     // tick_due_ holds a tick
  static constexpr std::uint32_t kClosed = 1u << 2;
  static constexpr std::uint32_t kDone = 1u << 3;
  static constexpr std::uint32_t kReading = 1u << 4;       // reader in its read
  static constexpr std::uint32_t kLoopAsleep = 1u << 5;    // loop in io::Wait
  static constexpr std::uint32_t kReaderAsleep = 1u << 6;  // reader on reader_wake_
  // Never in state_: what LoopWait adds to the state it returns.
  static constexpr std::uint32_t kRequest = 1u << 7;   // a request from outside pending
  static constexpr std::uint32_t kWritable = 1u << 8;  // the watched output has room

  bool PickFirst();
  // Posts the loop's own tick if one has fallen due; the time left until
  // the next one otherwise (or max() when not ticking).
  Clock::duration OwnTick();
  // Waits until `state_ & bits` is non-zero (with kRequest and kWritable
  // as above; `output` is watched for kWritable); returns the state seen.
  std::uint32_t LoopWait(std::uint32_t bits, int output = -1);
  void TakeTick(Received& r);
  void WakeLoop(std::uint32_t old);
  void WakeReader(std::uint32_t old);

  std::atomic<std::uint32_t> state_{0};
  Command command_;                      // written by the reader while !kOffered
  std::atomic<Clock::rep> tick_due_{0};  // written by the ticker while !kTick

  io::Waker waker_;                   // ends the loop's wait
  int input_ = -1;                    // loop only: the watched input, or -1
  bool watch_input_ = false;          // loop only: input_ is worth waking for now
  bool spin_ = false;                 // loop only: the last thing taken was a command
  bool streaming_ = false;            // loop only: and it came soon after the wait began
  Instant waiting_since_{};           // loop only: when the last wait for a command began
  std::uint32_t coin_ = 0x9e3779b9u;  // loop only: xorshift state
  bool ticking_ = false;              // loop only, with the three below
  Clock::duration period_{};
  Instant phase_{};  // the instant ticks count from
  Instant due_{};    // when the loop's next tick falls due

  // The reader's sleep; taken only when it has to block.
  std::mutex mu_;
  std::condition_variable reader_wake_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_RENDEZVOUS_H_
