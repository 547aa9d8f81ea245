// The watcher as a forked process. fork without exec: the watcher needs
// nothing but what the helper already has loaded, and starts in well under
// a millisecond.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <new>

#include "desktopinput/watcher.h"

namespace desktopinput::watcher {
namespace {

pid_t watcher_pid = -1;
int alive_fd = -1;  // the write end; the watcher sees the helper's end as its end

// Only these end the watcher from outside: a fault of its own, and the
// alarm that bounds its patience. Anything sent to the helper's group
// (Ctrl-C, a hang-up) is not for it.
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
    case SIGALRM:
      return true;
    default:
      return false;
  }
}

// Every descriptor but `keep` closed, and /dev/null on 0, 1 and 2: nothing
// the parent waits on (the helper's output above all) stays open here.
void CloseAllBut(int keep) {
#if defined(__linux__)
  if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, UINT_MAX, 0);
#else
  for (int fd = 3, n = getdtablesize(); fd < n; ++fd) {
    if (fd != keep) close(fd);
  }
#endif
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0 && null != fd) dup2(null, fd);
  }
  if (null > 2) close(null);
}

[[noreturn]] void Watch(int alive, HeldRecord* held) {
  // A group of its own: a signal to the helper's whole group, SIGKILL
  // included, does not reach it.
  setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, KeepsDefault(sig) ? &dfl : &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (alive < 3) {
    // Not expected (0 to 2 are open), but dup2 below would take it.
    const int moved = fcntl(alive, F_DUPFD, 3);
    close(alive);
    alive = moved;
  }
  CloseAllBut(alive);

  // The helper never writes: the read returns at its end, however it ends.
  char byte;
  while (read(alive, &byte, 1) != 0 && errno == EINTR) {
  }
  if (held->Empty()) _exit(0);
  // Bounded: a server that stays stopped is given up on.
  alarm(static_cast<unsigned>(kWatcherPatience.count()));
  if (std::unique_ptr<Releaser> r = NativeReleaser(held->WrittenBy())) r->Release(*held);
  _exit(0);
}

}  // namespace

bool Start() {
#if defined(__APPLE__)
  // The window server's frameworks may not be used in a child forked
  // without exec; a watcher there has to be a program of its own, which is
  // not built yet.
  return false;
#endif
  if (watcher_pid > 0) return true;
  void* page =
      mmap(nullptr, sizeof(HeldRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
  if (page == MAP_FAILED) return false;
  auto* held = new (page) HeldRecord();
  int fds[2];
  if (pipe(fds) != 0) {
    munmap(page, sizeof(HeldRecord));
    return false;
  }
  // The write end only in the helper, and in nothing it might start.
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    munmap(page, sizeof(HeldRecord));
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    Watch(fds[0], held);
  }
  close(fds[0]);
  alive_fd = fds[1];
  watcher_pid = pid;
  UseSharedRecord(held);
  return true;
}

void Finish() {
  if (watcher_pid < 0) return;
  const bool empty = Held().Empty();
  close(alive_fd);
  alive_fd = -1;
  if (empty) {
    // It exits at once; waited for, it leaves no zombie behind.
    while (waitpid(watcher_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  watcher_pid = -1;
}

}  // namespace desktopinput::watcher
