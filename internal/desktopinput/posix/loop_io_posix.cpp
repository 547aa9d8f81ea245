#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "desktopinput/loop_io.h"

namespace desktopinput::io {
namespace {

using namespace std::chrono_literals;

// Both ends close-on-exec and non-blocking: a full pipe already holds a
// wake-up, and an empty one is drained without waiting.
bool MakePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0) {
      close(fds[0]);
      close(fds[1]);
      fds[0] = fds[1] = -1;
      return false;
    }
  }
  return true;
}

void Poke(int fd) {
  if (fd < 0) return;
  const char byte = 1;
  ssize_t n;
  do {
    n = write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

void Drain(int fd) {
  char buf[64];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n > 0 || (n < 0 && errno == EINTR));
}

// poll(2) for at most `timeout` (negative: without end), precise to the
// microsecond where the system allows.
int PollFor(pollfd* fds, nfds_t n, Clock::duration timeout) {
  if (timeout < Clock::duration::zero()) return poll(fds, n, -1);
#if defined(__linux__)
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ppoll(fds, n, &ts, nullptr);
#else
  // Rounded up: waking before the deadline would only poll again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return poll(fds, n, static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30)));
#endif
}

// The signals that become requests: every one whose default action ends or
// stops the process and that can be caught, except those a fault raises on
// the faulting thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT), after which nothing can run safely; the watcher releases then.
constexpr int kEndSignals[] = {
    SIGTERM, SIGINT,    SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM, SIGVTALRM, SIGPROF,   SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGPOLL, SIGPWR,    SIGSTKFLT,
#endif
};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// The handler touches only these lock-free atomics and the pipe.
std::atomic<int> end_signal{0};    // the first termination signal caught, or 0
std::atomic<int> pause_signal{0};  // the stop signal of a pause not yet served, or 0
// Written by the handler, watched by Wait. Made once, never closed, so a
// handler can never write into a descriptor number that has been reused.
int signal_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

bool IsStopSignal(int sig) {
  return std::find(std::begin(kStopSignals), std::end(kStopSignals), sig) != std::end(kStopSignals);
}

void OnSignal(int sig) {
  const int saved = errno;
  if (IsStopSignal(sig)) {
    pause_signal.store(sig);
  } else {
    int none = 0;
    end_signal.compare_exchange_strong(none, sig);
  }
  Poke(signal_pipe[1]);
  errno = saved;
}

// Installs OnSignal for `sig` unless the signal was ignored when the
// process started (as under nohup, or for a job in the background).
void Catch(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // Every other signal waits while one is handled: the handler then never
  // interrupts itself.
  sigfillset(&sa.sa_mask);
  // Reads and writes elsewhere (the X client library's included) carry on
  // instead of failing with EINTR; the loop learns of the signal from the
  // pipe.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Every real-time signal ends a process by default too; those below
// SIGRTMIN belong to the C library's threads.
template <typename F>
void ForEachRealTimeSignal(F f) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#else
  (void)f;
#endif
}

// Lets `sig` take its default action on this thread, now.
void RaiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

void PrepareProcess() {
  // A standard descriptor the parent left closed would go to the first
  // descriptor opened here (the signal pipe, the X connection): commands
  // read from it, answers written into it. Each gets /dev/null instead, the
  // output read-only so that every answer fails as on a closed pipe and the
  // helper ends with status 1 once one is due.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (null < 0) continue;
    // The lowest free number: fd itself, as every lower one is open.
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (!MakePipe(signal_pipe)) return;  // then signals keep their default action
  for (int sig : kEndSignals) Catch(sig);
  ForEachRealTimeSignal(Catch);
  for (int sig : kStopSignals) Catch(sig);
}

int OwnInput(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseInput(int fd) { close(fd); }

std::ptrdiff_t ReadInput(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Handed over non-blocking: nothing has arrived yet.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

Output::Output(int fd) : fd_(fd) {
  // A terminal reports room for less than a response may need, and a write
  // to it then waits for whoever reads it, perhaps nobody. A descriptor of
  // its own, opened anew, is an open file that nobody shares: it may be
  // non-blocking without changing the parent's.
  char name[256];
  if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0) {
    const int own = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      own_ = true;
    }
  }
}

Output::~Output() {
  if (own_) close(fd_);
}

std::ptrdiff_t Output::Write(std::string_view data) {
  if (own_) {
    for (;;) {
      const ssize_t w = write(fd_, data.data(), data.size());
      if (w >= 0) return w;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }
  // The descriptor stays blocking, as it was handed over, so a write must
  // never ask for more than surely fits. When a pipe reports room it holds
  // PIPE_BUF bytes more at the least (Linux: a free page; macOS: PIPE_BUF
  // free), and a write of up to that size waits for room for all of it, so
  // until PIPE_BUF bytes in all have been written since, nothing blocks.
  // Its reader can only add room. Asking once per PIPE_BUF bytes instead of
  // once per line keeps the common case at one system call per response;
  // asking again when what is known is too small keeps a line up to
  // PIPE_BUF bytes in one write.
  const std::size_t n = std::min<std::size_t>(data.size(), PIPE_BUF);
  if (room_ < n) {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & POLLNVAL) != 0) return -1;
    if (r == 0) return 0;
    // POLLERR or POLLHUP: the write below reports the failure.
    room_ = PIPE_BUF;
  }
  for (;;) {
    const ssize_t w = write(fd_, data.data(), n);
    if (w > 0) {
      room_ -= static_cast<std::size_t>(w);
      return w;
    }
    if (w < 0 && errno == EINTR) continue;
    // Handed over non-blocking, and the room went to another writer.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      room_ = 0;
      return 0;
    }
    return -1;
  }
}

Waker::Waker() {
  int fds[2];
  if (MakePipe(fds)) {
    handle_[0] = fds[0];
    handle_[1] = fds[1];
  }
}

Waker::~Waker() {
  for (std::intptr_t h : handle_) {
    if (h >= 0) close(static_cast<int>(h));
  }
}

bool Waker::Ok() const { return handle_[0] >= 0; }

void Waker::Wake() const { Poke(static_cast<int>(handle_[1])); }

Woken Wait(const Waker& waker, const WaitFor& what, Clock::duration timeout) {
  pollfd fds[4];
  nfds_t n = 0;
  const int wake = static_cast<int>(waker.handle_[0]);
  if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
  const int signals = what.requests ? signal_pipe[0] : -1;
  pollfd* const sig = signals >= 0 ? &fds[n++] : nullptr;
  if (sig) *sig = {signals, POLLIN, 0};
  pollfd* const in = what.input >= 0 ? &fds[n++] : nullptr;
  if (in) *in = {what.input, POLLIN, 0};
  pollfd* const out = what.output >= 0 ? &fds[n++] : nullptr;
  if (out) *out = {what.output, POLLOUT, 0};
  if (wake < 0 && (timeout < Clock::duration::zero() || timeout > 1ms)) timeout = 1ms;

  Woken w;
  if (PollFor(fds, n, timeout) <= 0) return w;  // timed out, or interrupted by a signal
  if (wake >= 0 && fds[0].revents != 0) Drain(wake);
  // The requests themselves are read from the atomics; the bytes only wake.
  if (sig && sig->revents != 0) Drain(signals);
  if (in) {
    w.input = in->revents != 0;
    w.input_unwatchable = (in->revents & POLLNVAL) != 0;
  }
  if (out) w.output = out->revents != 0;
  return w;
}

Request Pending() {
  if (end_signal.load() != 0) return Request::kEnd;
  if (pause_signal.load() != 0) return Request::kPause;
  return Request::kNone;
}

void Pause() {
  const int sig = pause_signal.exchange(0);
  if (sig == 0) return;
  // A process group that no one can continue ignores it: then this returns
  // at once, and the loop carries on.
  RaiseDefault(sig);
  // Continued.
  Catch(sig);
}

void EndIfRequested() {
  const int sig = end_signal.load();
  if (sig == 0) return;
  RaiseDefault(sig);
  // Not reached: the default action of each termination signal ends the
  // process. Should it not, end as a shell reports a signal.
  std::_Exit(128 + sig);
}

}  // namespace desktopinput::io
