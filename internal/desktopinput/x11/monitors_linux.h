// The monitors of the default screen as RandR lists them (the whole screen
// where it lists none), asked for again only after the server announced a
// change of them.
#ifndef DESKTOPINPUT_X11_MONITORS_LINUX_H_
#define DESKTOPINPUT_X11_MONITORS_LINUX_H_

#include <vector>

#include "desktopinput/input.h"
#include "desktopinput/x11/connection_linux.h"

union _XEvent;  // Xlib's XEvent

namespace desktopinput {

class X11Monitors {
 public:
  explicit X11Monitors(X11Connection& conn) : conn_(conn) {}

  // On a new connection: asks which RandR the server has and selects the
  // notices of changes, before any query, so that no change falls between.
  void Start();
  // Forgets the list, as the connection closes.
  void Stop();
  // Marks the list stale when `ev` announces a change.
  void Note(const _XEvent& ev);
  // The list, asked for first when stale; false when it could not be, or an
  // X error came in before the answer.
  bool Current(std::vector<Display>* out);

 private:
  bool Refresh();

  X11Connection& conn_;
  bool monitors_ = false;      // RandR 1.5 or later: monitors can be listed
  int randr_event_ = -1;       // RandR's first event code, or -1
  std::vector<Display> list_;  // as the server last listed them
  bool stale_ = true;          // a change announced since
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_MONITORS_LINUX_H_
