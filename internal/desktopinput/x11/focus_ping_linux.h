// Whether the client that has the keyboard's focus has read every event
// sent to it so far. Clients look the keysym of a key event up when they
// get round to it, with the keymap as it is then, not as it was when the
// key went out: a spare keycode given a new character before a client
// behind has read the strokes through it would type the new character for
// them. A client that answers the window manager's ping (_NET_WM_PING, in
// its window's WM_PROTOCOLS) answers in the order of its events, so its
// answer to a ping sent after the strokes says that it has read them.
#ifndef DESKTOPINPUT_X11_FOCUS_PING_LINUX_H_
#define DESKTOPINPUT_X11_FOCUS_PING_LINUX_H_

#include "desktopinput/input.h"
#include "desktopinput/x11/connection_linux.h"

namespace desktopinput {

class X11FocusPing {
 public:
  explicit X11FocusPing(X11Connection& conn) : conn_(conn) {}

  // Forgets everything, as the connection closes.
  void Stop();

  enum class Result {
    kAnswered,  // every event sent before the ping has been read
    kNoClient,  // the focus is on no window that answers pings
    kLate,      // no answer by the time given
  };
  // Pings the focused client and waits for its answer until `until`.
  Result CatchUp(Instant until);
  // When the last answered ping went out: every stroke posted before then
  // has been read by the client that had the focus; the epoch for none.
  Instant Confirmed() const { return confirmed_; }

 private:
  // The focused window that answers pings, or 0; one look per focus.
  unsigned long PingedWindow();

  X11Connection& conn_;
  unsigned long focus_ = 0;   // the focus PingedWindow last looked at
  unsigned long window_ = 0;  // and what it found there
  unsigned long wm_protocols_ = 0, net_wm_ping_ = 0;
  unsigned long serial_ = 0;  // of the last ping
  Instant confirmed_{};
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_FOCUS_PING_LINUX_H_
