// desktop-input: drives the local pointer and keyboard from JSON commands on
// standard input, one response per command on standard output. Takes no
// arguments and writes nothing to standard error.
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "desktopinput/adapter.h"
#include "desktopinput/loop.h"

int main() {
  // A closed output pipe must surface as a failed write, so that the loop
  // shuts down in order (releasing everything) and we exit 1.
  std::signal(SIGPIPE, SIG_IGN);

  // Run executes on this, the main thread, which therefore plays the role of
  // the one thread that touches the controller and the adapter.
  std::unique_ptr<desktopinput::Adapter> adapter = desktopinput::Native();
  desktopinput::Status status = desktopinput::Run(STDIN_FILENO, STDOUT_FILENO, *adapter);
  // The adapter gives back what it borrowed from the desktop (the X11 one
  // restores keymap entries it lent to typed text) before the process ends,
  // on both paths.
  adapter.reset();
  if (!status.ok()) std::_Exit(1);
  return 0;
}
