// Where the command loop meets the operating system, one implementation per
// platform (loop_io_posix.cpp): the reader's reads of the command stream, the
// loop's writes of responses, the loop's wake-up and its one wait, and the
// requests from outside the process (signals) to end it or to pause it.
// Nothing here knows about commands or the controller.
#ifndef DESKTOPINPUT_LOOP_IO_H_
#define DESKTOPINPUT_LOOP_IO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktopinput/input.h"

namespace desktopinput::io {

// The process as a whole, set up once by the entry before any other thread
// starts and before anything opens a descriptor: a standard descriptor left
// closed gets /dev/null (a closed output then fails every write), a closed
// output surfaces as a failed write instead of ending the process, and the
// termination and stop signals become requests (below).
// Signals ignored when the process started stay ignored.
void PrepareProcess();

// --- The reader's input.

// A descriptor of the reader's own for `fd`, sharing its open file, not
// inherited by child processes; -1 when none can be made.
int OwnInput(int fd);
void CloseInput(int fd);
// Reads what has arrived, at most `size` bytes, waiting as long as it takes,
// also when the input was handed over non-blocking; an interrupted read is
// retried. > 0: bytes read; 0: end of input; < 0: the read failed.
std::ptrdiff_t ReadInput(int fd, char* buf, std::size_t size);

// --- The loop's output.

// Writes responses to one descriptor without ever waiting for room in it,
// and without setting it non-blocking (its open file may be shared with
// other processes). Used by the loop's thread only.
class Output {
 public:
  explicit Output(int fd);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // What to wait on for room: `fd`, or the output's own descriptor of it.
  int Fd() const { return fd_; }
  // Writes the part of `data` that the output takes at once. Returns the
  // bytes written (> 0), 0 when it takes nothing now (wait for it with
  // Wait), < 0 when the write failed.
  std::ptrdiff_t Write(std::string_view data);

 private:
  int fd_;
  bool own_ = false;      // fd_ is a non-blocking descriptor of its own (POSIX: a terminal)
  std::size_t room_ = 0;  // bytes that surely fit without asking again
};

// --- The loop's wake-up and wait.

// What Wait watches besides the waker.
struct WaitFor {
  int input = -1;         // readable, ended or broken; -1: not watched
  int output = -1;        // writable or broken; -1: not watched
  bool requests = false;  // a request from outside has been made
};
// What it saw. A wake-up is consumed by the Wait that sees it.
struct Woken {
  bool input = false;
  bool input_unwatchable = false;  // `input` is not an open descriptor
  bool output = false;
};
// Ends the loop's current or next Wait. Wake may be called from any thread,
// also from a signal handler.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when it could not be made; Wait then looks again every
  // millisecond instead (slower, never stuck).
  bool Ok() const;
  void Wake() const;

 private:
  friend Woken Wait(const Waker& waker, const WaitFor& what, Clock::duration timeout);
  std::intptr_t handle_[2] = {-1, -1};  // the platform's objects (POSIX: a pipe)
};

// Waits until the waker is woken, something in `what` is ready, or `timeout`
// has passed (negative: no limit), precise to the microsecond where the
// system allows. Only the loop's thread waits.
Woken Wait(const Waker& waker, const WaitFor& what, Clock::duration timeout);

// --- Requests from outside (POSIX: every signal that would end the
// process by default and can be caught, bar those a fault raises, ends it;
// SIGTSTP, SIGTTIN and SIGTTOU pause it).

enum class Request { kNone, kPause, kEnd };

// The most pressing request made and not yet served: an end outranks a
// pause, and an end stays pending for good. Safe from any thread.
Request Pending();
// Loop, for a pending pause, once everything held has been released: stops
// the process as that stop signal would have by default, and returns once
// it has been continued, the pause served.
void Pause();
// Entry, as its last act: when an end has been requested, ends the process
// as that request would have by default (the parent sees it killed by the
// signal); returns when none has.
void EndIfRequested();

}  // namespace desktopinput::io

#endif  // DESKTOPINPUT_LOOP_IO_H_
