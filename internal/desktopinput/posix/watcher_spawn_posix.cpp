#include "desktopinput/posix/watcher_spawn_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "desktopinput/held.h"
#include "desktopinput/posix/watcher_common_posix.h"
#include "desktopinput/watcher.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace desktopinput::watcher {
namespace {

pid_t watcher_pid = -1;
int alive_fd = -1;    // the write end; the watcher sees the helper's end as its end
int record_fd = -1;   // the shared record, kept for a watcher started again
std::string program;  // the watcher's path

// The real path of this executable, or empty where it cannot be told.
std::string OwnExecutable() {
  std::string named;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // fails, and says how much room it needs
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  named = buffer.data();
#elif defined(__linux__)
  named = "/proc/self/exe";
#else
  return {};
#endif
  // The path it was started by may hold symbolic links; the watcher sits
  // beside the file itself.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(named.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : std::string();
}

// `fd` moved above the fixed numbers and closed on exec: the child's dup2
// then clobbers no other source, and no other program gets it.
int Lift(int fd) {
  if (fd < 0) return -1;
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, kAliveDescriptor + 1);
  close(fd);
  return lifted;
}

// A file of the record's size that no name reaches: shared memory under a
// name of this process's, unlinked at once, or where the system offers
// none (a sandbox may not), an unlinked temporary file.
int NewRecordFile() {
  int fd = -1;
  for (unsigned serial = 0; fd < 0 && serial < 8; ++serial) {
    // macOS takes names of at most 31 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "/di-held.%ld.%u", static_cast<long>(getpid()), serial);
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) shm_unlink(name);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    std::string path = "/tmp/";
#if defined(__APPLE__)
    // The user's own temporary folder, which a sandboxed application has
    // inside its container.
    char dir[1024];
    const std::size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, dir, sizeof dir);
    if (n > 0 && n <= sizeof dir) path = dir;
    if (path.back() != '/') path += '/';
#endif
    path += "desktop-input-held.XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) return -1;
    unlink(path.c_str());
  }
  if (ftruncate(fd, sizeof(HeldRecord)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts the program with the record and the pipe's read end at their
// numbers, 0 to 2 on /dev/null and nothing else open: the parent never
// waits on the watcher through the helper's output. A process group of its
// own, so that a signal to the helper's group misses it; every signal at
// its default and none blocked, whatever the helper has set.
bool Spawn(const std::string& path, int record, int alive, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, record, kRecordDescriptor) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, alive, kAliveDescriptor) == 0;
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // Only what the actions name is inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, kAliveDescriptor + 1) == 0;
#else
#error "no way to keep the helper's descriptors out of the watcher"
#endif
  sigset_t every, none;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setflags(&attr, flags) == 0 &&
       posix_spawnattr_setpgroup(&attr, 0) == 0 &&
       posix_spawnattr_setsigdefault(&attr, &every) == 0 &&
       posix_spawnattr_setsigmask(&attr, &none) == 0;
  char* argv[] = {const_cast<char*>(kProgramName), nullptr};
  ok = ok && posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// A watcher of the record, with a new pipe.
bool SpawnWatcher() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const int alive_read = Lift(fds[0]);
  // The write end only in the helper, and in nothing it might start.
  const int alive_write = Lift(fds[1]);
  pid_t pid = -1;
  const bool started =
      alive_read >= 0 && alive_write >= 0 && Spawn(program, record_fd, alive_read, &pid);
  if (alive_read >= 0) close(alive_read);
  if (!started) {
    if (alive_write >= 0) close(alive_write);
    return false;
  }
  alive_fd = alive_write;
  watcher_pid = pid;
  return true;
}

}  // namespace

bool Start() {
  const std::string self = OwnExecutable();
  if (self.empty()) return false;
  return StartProgram(self.substr(0, self.rfind('/') + 1) + kProgramName);
}

bool StartProgram(const std::string& path) {
  if (watcher_pid > 0) return true;
  const int record = Lift(NewRecordFile());
  if (record < 0) return false;
  void* page = mmap(nullptr, sizeof(HeldRecord), PROT_READ | PROT_WRITE, MAP_SHARED, record, 0);
  if (page == MAP_FAILED) {
    close(record);
    return false;
  }
  auto* held = new (page) HeldRecord();
  record_fd = record;
  program = path;
  if (!SpawnWatcher()) {
    close(record);
    record_fd = -1;
    munmap(page, sizeof(HeldRecord));
    return false;
  }
  UseSharedRecord(held);
  return true;
}

void Mind() {
  if (record_fd < 0) return;  // none was ever started: nothing shares the record
  if (watcher_pid < 0 || Ended(watcher_pid, alive_fd)) SpawnWatcher();
}

void Finish() { EndWatch(watcher_pid, alive_fd); }

int RunProgram() {
  TakeWatcherSignals();

  // Started by anything but the helper, it has nothing to watch.
  struct stat alive {};
  struct stat record {};
  if (fstat(kAliveDescriptor, &alive) != 0 || !S_ISFIFO(alive.st_mode)) return 1;
  if (fstat(kRecordDescriptor, &record) != 0 ||
      record.st_size < static_cast<off_t>(sizeof(HeldRecord))) {
    return 1;
  }
  void* page = mmap(nullptr, sizeof(HeldRecord), PROT_READ, MAP_SHARED, kRecordDescriptor, 0);
  if (page == MAP_FAILED) return 1;
  close(kRecordDescriptor);
  const auto* held = static_cast<const HeldRecord*>(page);

  // Nothing else holds the write end, so the end of file comes as soon as
  // the helper's process is gone; a wait on the process itself (kqueue's
  // NOTE_EXIT) would tell no sooner.
  AwaitHelpersEnd(kAliveDescriptor);
  ReleaseWhatIsLeft(*held);
  return 0;
}

}  // namespace desktopinput::watcher
