// The command loop with its source of ticks passed in, so that tests can
// drive the watchdog without waiting for the clock. Run (loop.h) is this
// loop ticking on its own every kTickPeriod (Rendezvous::LoopEnd::StartTicks).
// Used by the loop's thread, and by tests.
#ifndef DESKTOPINPUT_LOOP_INTERNAL_H_
#define DESKTOPINPUT_LOOP_INTERNAL_H_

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

Status Run(int in, int out, Adapter& adapter, TickSource& ticks);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_LOOP_INTERNAL_H_
