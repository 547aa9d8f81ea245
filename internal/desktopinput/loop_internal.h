// The command loop with its source of ticks passed in, so that tests can
// drive the watchdog without waiting for the clock. Run (loop.h) is this
// loop with a PeriodicTicker. Used by the loop's thread, and by tests.
#ifndef DESKTOPINPUT_LOOP_INTERNAL_H_
#define DESKTOPINPUT_LOOP_INTERNAL_H_

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/rendezvous.h"

namespace desktopinput {

// Posts ticks to a Rendezvous between Start and Stop. Start and Stop are
// called once each, from the loop's thread; no tick is posted after Stop
// has returned.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // False when the source cannot run; the loop then ends at once.
  virtual bool Start(Rendezvous& to) = 0;
  virtual void Stop() = 0;
};

// Ticks every `period` from the moment of Start, keeping that phase: a tick
// due while the previous one still waits is dropped, and after a late wake
// the next tick is the first phase point still ahead. It needs no thread:
// the loop's own wait ends when a tick falls due (Rendezvous::StartTicks).
class PeriodicTicker final : public TickSource {
 public:
  explicit PeriodicTicker(Clock::duration period) : period_(period) {}
  ~PeriodicTicker() override { Stop(); }

  bool Start(Rendezvous& to) override;
  void Stop() override;

 private:
  const Clock::duration period_;
  Rendezvous* to_ = nullptr;
};

// The first instant start + k * period (k >= 1) that lies after now.
Instant NextTick(Instant start, Clock::duration period, Instant now);

Status Run(int in, int out, Adapter& adapter, TickSource& ticks);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_LOOP_INTERNAL_H_
