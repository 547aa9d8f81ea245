// Where the reader thread, the ticker and the command loop meet: the
// hand-over of decoded commands (a rendezvous, capacity 0), the loop's tick
// slot (at most one waiting tick) and the one-shot `done` signal. Nothing
// else is shared between those threads. Every member may be called from any
// thread, but each side has its own: Send, EnterRead, LeaveRead and Close
// belong to the reader, PostTick to the ticker, Receive and Finish to the
// loop.
#ifndef DESKTOPINPUT_RENDEZVOUS_H_
#define DESKTOPINPUT_RENDEZVOUS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "desktopinput/input.h"

namespace desktopinput {

class Rendezvous {
 public:
  // What the loop woke up for.
  struct Received {
    enum class Kind { kCommand, kTick, kClosed };
    Kind kind = Kind::kClosed;
    Command command;  // kCommand
    Instant due{};    // kTick: when the tick fell due
  };

  // Reader: offers one command and blocks until the loop has taken it (true)
  // or `done` has fired (false, the command is dropped).
  bool Send(Command cmd);
  // Reader: brackets each blocking read(2). EnterRead is false once `done`
  // has fired (do not read); LeaveRead is false once `done` has fired (do not
  // decode what was read: the loop is gone).
  bool EnterRead();
  bool LeaveRead();
  // Reader: its last act; the loop then sees kClosed.
  void Close();

  // Ticker: a tick fell due. Kept only if no tick waits already, so missed
  // ticks collapse into the oldest one.
  void PostTick(Instant due);
  bool TickWaiting();

  // Loop: waits for a command, a tick or the close. When more than one is
  // ready, which comes first is left to chance: none has priority.
  Received Receive();
  // Loop: fires `done`, then waits until the reader is either gone or blocked
  // in read(2). A reader that wakes up later touches only this object, so the
  // loop's caller may return, and the process exit, while it sleeps.
  void Finish();

 private:
  bool PickFirst();

  std::mutex mu_;
  std::condition_variable loop_wake_;    // offered, tick, closed or reading_
  std::condition_variable reader_wake_;  // taken or `done`
  std::optional<Command> offered_;       // guarded by mu_
  std::optional<Instant> tick_;          // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  bool done_ = false;                    // guarded by mu_
  bool reading_ = false;                 // guarded by mu_: reader in read(2)
  std::uint32_t coin_ = 0x9e3779b9u;     // guarded by mu_: xorshift state
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_RENDEZVOUS_H_
