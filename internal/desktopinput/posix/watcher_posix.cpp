// The watcher as a forked process. fork without exec: the watcher needs
// nothing but what the helper already has loaded, and starts in well under
// a millisecond.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <new>

#include "desktopinput/posix/watcher_common_posix.h"
#include "desktopinput/watcher.h"

namespace desktopinput::watcher {
namespace {

#if defined(__linux__)
// close_range's number, the same on every architecture.
constexpr long kCloseRange = 436;
#endif

pid_t watcher_pid = -1;
int alive_fd = -1;             // the write end; the watcher sees the helper's end as its end
HeldRecord* shared = nullptr;  // the record shared with every watcher, once one started

// Every descriptor but `keep` closed, and /dev/null on 0, 1 and 2: nothing
// the parent waits on (the helper's output above all) stays open here.
void CloseAllBut(int keep) {
  bool closed = false;
#if defined(__linux__)
  // The system call itself: glibc's close_range wrapper came with 2.34,
  // newer than the oldest glibc the helper is built for. Kernels before
  // 5.9 lack it, and then the loop below does the same.
  const auto close_range = [](unsigned first, unsigned last) {
    return syscall(kCloseRange, static_cast<long>(first), static_cast<long>(last), 0L) == 0;
  };
  closed = (keep <= 3 || close_range(3, static_cast<unsigned>(keep) - 1)) &&
           close_range(static_cast<unsigned>(keep) + 1, UINT_MAX);
#endif
  for (int fd = 3, n = closed ? 0 : getdtablesize(); fd < n; ++fd) {
    if (fd != keep) close(fd);
  }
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
  TakeWatcherSignals();
  if (alive < 3) {
    // Not expected (0 to 2 are open), but dup2 below would take it.
    const int moved = fcntl(alive, F_DUPFD, 3);
    close(alive);
    alive = moved;
  }
  CloseAllBut(alive);

  AwaitHelpersEnd(alive);
  ReleaseWhatIsLeft(*held);
  _exit(0);
}

// A watcher of `held`, which the child shares since it was mapped shared.
bool Fork(HeldRecord* held) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The write end only in the helper, and in nothing it might start.
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    Watch(fds[0], held);
  }
  close(fds[0]);
  alive_fd = fds[1];
  watcher_pid = pid;
  return true;
}

}  // namespace

bool Start() {
  if (watcher_pid > 0) return true;
  void* page =
      mmap(nullptr, sizeof(HeldRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
  if (page == MAP_FAILED) return false;
  auto* held = new (page) HeldRecord();
  if (!Fork(held)) {
    munmap(page, sizeof(HeldRecord));
    return false;
  }
  shared = held;
  UseSharedRecord(held);
  return true;
}

// A watcher forked again, once the helper's threads run: the child uses
// nothing those threads may hold locked at the fork but malloc, which the
// C library's fork leaves usable, before it releases (Xlib takes no locks
// of its own without XInitThreads, and the X libraries are loaded by the
// loop's thread, this one).
void Mind() {
  if (!shared) return;  // none was ever started: nothing shares the record
  if (watcher_pid < 0 || Ended(watcher_pid, alive_fd)) Fork(shared);
}

void Finish() { EndWatch(watcher_pid, alive_fd); }

}  // namespace desktopinput::watcher
