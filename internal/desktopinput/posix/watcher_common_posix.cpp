#include "desktopinput/posix/watcher_common_posix.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "desktopinput/watcher.h"

namespace desktopinput::watcher {
namespace {

bool KeepsDefault(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
    case SIGCHLD:
    // Were this ignored, the alarm set in ReleaseWhatIsLeft could not end a stuck release.
    case SIGALRM:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TakeWatcherSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, KeepsDefault(sig) ? &dfl : &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // A blocked SIGALRM would stay pending, so the mask is emptied too.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void AwaitHelpersEnd(int alive) {
  char byte;
  for (;;) {
    const ssize_t n = read(alive, &byte, 1);
    // Bytes that arrive are discarded; end of file, or an error other than EINTR, counts as the
    // helper's end.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void ReleaseWhatIsLeft(const HeldRecord& held) {
  if (held.Empty()) return;
  // Bounded: a desktop that does not take the releases is given up on.
  alarm(static_cast<unsigned>(kWatcherPatience.count()));
  if (std::unique_ptr<Releaser> r = NativeReleaser(held.WrittenBy())) r->Release(held);
}

bool Ended(pid_t& watcher, int& alive) {
  if (watcher < 0) return false;
  // A pipe's write end reports an error (POLLHUP on some systems) once no
  // reader is left: the watcher's process has gone.
  pollfd p{alive, 0, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return false;
  // Its descriptors close as it exits; the wait is for the rest of that.
  while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(alive);
  alive = -1;
  watcher = -1;
  return true;
}

void EndWatch(pid_t& watcher, int& alive) {
  if (watcher < 0) return;
  const bool empty = Held().Empty();
  // Must precede waitpid: the watcher reads until this closes, so waiting first could hang both.
  close(alive);
  alive = -1;
  if (empty) {
    // It exits at once; waited for, it leaves no zombie behind.
    while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  watcher = -1;
}

}  // namespace desktopinput::watcher
