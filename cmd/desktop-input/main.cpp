// desktop-input: drives the local pointer and keyboard from JSON commands on
// standard input, one response per command on standard output. Takes no
// arguments and writes nothing to standard error.
#include <cstdlib>

#include "desktopinput/adapter.h"
#include "desktopinput/loop.h"
#include "desktopinput/loop_io.h"
#include "desktopinput/watcher.h"

namespace {
// The standard descriptors, the same numbers on every platform we build for.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
}  // namespace

int main() {
  // Before any thread starts. A closed output pipe must surface as a failed
  // write, so that the loop shuts down in order (releasing everything) and
  // we exit 1; a signal to end or stop the process reaches the loop, which
  // releases everything first.
  desktopinput::io::PrepareProcess();
  // Still before any thread: the watcher, a fork of this process (a program
  // of its own on macOS), lets go of what it held should it end with no
  // chance to (SIGKILL, a crash).
#ifndef DESKTOPINPUT_WITHOUT_WATCHER  // a build for measuring its cost only
  desktopinput::watcher::Start();
#endif

  // Run executes on this, the main thread, which therefore plays the role of
  // the one thread that touches the controller and the adapter. A watcher
  // that ends before the helper is replaced at the next tick.
  std::unique_ptr<desktopinput::Adapter> adapter = desktopinput::Native();
  desktopinput::Status status =
      desktopinput::Run(kStandardInput, kStandardOutput, *adapter, desktopinput::watcher::Mind);
  // The adapter gives back what it borrowed from the desktop (the X11 one
  // restores keymap entries it lent to typed text) before the process ends,
  // on every path.
  adapter.reset();
  // The watcher learns of the end: with everything confirmed released it
  // exits at once; whatever a server did not confirm it releases itself.
  desktopinput::watcher::Finish();
  // Asked to end by a signal: die of it, as the parent expects.
  desktopinput::io::EndIfRequested();
  if (!status.Ok()) std::_Exit(1);
  return 0;
}
