// The connection to the session's X display, opened on first use and again
// after it was lost. Xlib is never allowed to print or to end the process,
// no call waits on the server for longer than kServerDeadline unless the
// server is seen busy, and no command for longer than kCommandWaitLimit in
// all (server_deadline_linux.h): a server that misses either is treated as
// lost. Used from the command loop's thread only.
//
// With libX11 older than 1.7 (no XSetIOErrorExitHandler), Xlib ends the
// process after any I/O error handler returns; there the handler ends the
// helper itself at once instead, with kLostServerExitStatus, and the watcher
// releases what the server still holds.
#ifndef DESKTOPINPUT_X11_CONNECTION_LINUX_H_
#define DESKTOPINPUT_X11_CONNECTION_LINUX_H_

#include <memory>
#include <string>

#include "desktopinput/input.h"
#include "desktopinput/x11/pressed_linux.h"
#include "desktopinput/x11/server_deadline_linux.h"

struct _XDisplay;  // Xlib's Display

namespace desktopinput {

// The helper's exit status when it lost its X server on a libX11 without
// XSetIOErrorExitHandler.
inline constexpr int kLostServerExitStatus = 3;

class X11Connection {
 public:
  // `display` names the X display; empty means the one the session names,
  // and when it names none the connection is never tried.
  explicit X11Connection(std::string display);
  // Closes the display without a word to the server.
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Arms the deadline (once there is one) for as long as it lives: every
  // wait on the server within is bounded, and all of them together with
  // the rest of the command's. kStarts for the first of a command (or a
  // tick, or the ending); kGoesOn for the later ones.
  enum class Command { kStarts, kGoesOn };
  class Waiting {
   public:
    Waiting(X11Connection& c, Command command);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    X11Connection& c_;
  };

  enum class Opened { kNo, kAlready, kNew };
  // Opens the display unless it is open. kNew: a connection just set up,
  // with its deadline armed afresh; nothing is known of its server yet.
  // Call within a Waiting; a lost connection is closed first.
  Opened Open();
  // Closes the display; on a live connection this waits for the server
  // once more, under the deadline.
  void Close();

  _XDisplay* Dpy() const { return dpy_; }
  bool IsOpen() const { return dpy_ != nullptr; }
  // Open and not lost.
  bool Healthy() const { return dpy_ && !lost_; }
  bool Lost() const { return dpy_ && lost_; }

  // A round trip; true when no X error came in and the connection lives.
  bool Sync();
  // The same, given up at `by` if that comes before kServerDeadline and a
  // look at the server's process then sees it stopped or gone (one that
  // cannot be seen keeps the plain deadline).
  bool SyncBy(Instant by);
  // The same check, once a reply has already waited for the server.
  bool Confirmed();
  // True when no X error came in since the last check, which this is.
  bool NoNewErrors();
  // Requests posted since the last round trip, that Sync would check.
  bool Unsynced() const { return unsynced_; }
  void Posted() { unsynced_ = true; }
  // A sleep during which no deadline runs.
  void SleepUntil(Instant t);
  // The same, ending early once the server has sent something to read.
  void SleepUntilInput(Instant t);

  // What this helper holds pressed on the server, and has lent of its
  // keycodes, until the server confirms each release (pressed_linux.h).
  X11Pressed& Pressed() { return pressed_; }
  // For the spare keycodes: a keycode is recorded as lent before it is, and
  // its giving back is cleared from the record only by a round trip after.
  enum class Mark { kLoan };
  void Lend(unsigned keycode, unsigned long keysym) { pressed_.Lend(keycode, keysym); }
  void MarkUp(Mark, unsigned keycode) { pressed_.GiveBack(keycode); }

 private:
  // Whether the server has answered the question of knock_fd_, waiting up
  // to the deadline when `wait`; closes it once answered.
  bool Answers(bool wait);

  std::string display_;
  _XDisplay* dpy_ = nullptr;
  bool lost_ = false;                         // set by the IO error handler
  unsigned long errors_seen_ = 0;             // X errors counted when last checked
  bool unsynced_ = false;                     // requests posted since the last round trip
  std::unique_ptr<ServerDeadline> deadline_;  // started with the first connection
  int knock_fd_ = -1;                         // asks whether the server answers
  bool knock_sent_ = false;                   // the question went out
  std::size_t knock_read_ = 0;                // bytes of its answer read so far
  std::size_t knock_length_ = 0;              // the whole answer's, once known
  unsigned char knock_header_[8] = {};        // the answer's first bytes
  X11Pressed pressed_{*this};
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_CONNECTION_LINUX_H_
