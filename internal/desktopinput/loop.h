// The command loop: reads commands from one file descriptor, answers each on
// another, and drives the controller's watchdog every 100 ms.
#ifndef DESKTOPINPUT_LOOP_H_
#define DESKTOPINPUT_LOOP_H_

#include <chrono>
#include <cstddef>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"

namespace desktopinput {

inline constexpr std::chrono::milliseconds kTickPeriod{100};
// A line and its line feed must fit in this buffer; it never grows.
inline constexpr std::size_t kLineBuffer = 4096;

// Runs until the command stream ends (success, whatever ended it), a
// response cannot be encoded or written (failure), or the process is asked
// from outside to end (success; io::EndIfRequested then ends it). Either way
// every held key and button has been released before it returns. While a
// response waits for room in the output the watchdog keeps running, and no
// further command is read. A pause asked from outside releases everything
// and disarms first. Closes neither descriptor. Must be called from the
// thread that uses the adapter. `each_tick`, when given, is called on that
// thread after every tick of the watchdog.
Status Run(int in, int out, Adapter& adapter, void (*each_tick)() = nullptr);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_LOOP_H_
