// Test support: starts children, the built helper above all, as a parent
// application would, with their standard streams on pipes. Single-threaded
// use from one test.
#ifndef DESKTOPINPUT_TESTING_CHILD_PROCESS_H_
#define DESKTOPINPUT_TESTING_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace desktopinput::testing {

// Path of the executable under test, as the build passes it in.
inline std::string HelperPath() {
  const char* p = std::getenv("DESKTOPINPUT_BIN");
  return p ? p : "desktop-input";
}

// A pipe whose ends the child's exec closes; the child gets its own copies
// through dup2. pipe and fcntl rather than pipe2, which macOS lacks.
inline bool CloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  return true;
}

// Whether the helper under test has a desktop even with no X display named:
// the Windows helper under Wine always has one, so its answers carry
// "permission":true. Set by the script that runs these tests that way.
inline bool HelperHasDesktop() {
  const char* p = std::getenv("DESKTOPINPUT_HELPER_HAS_DESKTOP");
  return p && std::string_view(p) == "1";
}

// An expected answer of a helper without a desktop, as the helper under
// test gives it.
inline std::string Answer(std::string s) {
  if (!HelperHasDesktop()) return s;
  const std::string_view denied = "\"permission\":false", granted = "\"permission\":true";
  for (std::size_t at = s.find(denied); at != std::string::npos; at = s.find(denied, at)) {
    s.replace(at, denied.size(), granted);
  }
  return s;
}

// This process's environment with `extra` entries ("NAME=value") added at
// the end, each replacing any entry of the same name.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view cur(*e);
    bool replaced = false;
    for (const std::string& x : extra) {
      if (cur.substr(0, cur.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(cur);
  }
  for (const std::string& x : extra) out.push_back(x);
  return out;
}

// Waits for a child with a bounded timeout; the raw status, or nullopt.
inline std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

// The helper's watcher: its one child, as Linux's /proc lists it.
inline std::optional<pid_t> WatcherOf(pid_t helper) {
  const std::string id = std::to_string(helper);
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  pid_t w = 0;
  if (children >> w) return w;
  return std::nullopt;
}

// Where one of the child's standard streams goes.
enum class Stream {
  kPipe,     // a pipe whose other end the parent holds
  kNull,     // /dev/null
  kInherit,  // the parent's own
  kClosed,   // none: the child starts with that descriptor closed
};

// How the child starts, beyond its arguments and environment.
struct SpawnOptions {
  int stdio_flags = 0;  // file status flags of its piped stdin and stdout, e.g. O_NONBLOCK
  bool own_process_group = false;  // so that a stop signal stops it (not orphaned, not ours)
  Stream stdin_stream = Stream::kPipe;
  Stream stdout_stream = Stream::kPipe;
  Stream stderr_stream = Stream::kPipe;
  // Further descriptors of the parent's, each given to the child under the
  // number that follows it: {parent's descriptor, child's number}.
  std::vector<std::pair<int, int>> descriptors = {};
};

// A started child and the parent's ends of its piped streams (-1 where the
// stream is not a pipe); pid is -1 when it did not start.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts argv[0] (looked up on PATH when it has no slash) with arguments
// and exactly the environment `env`; every child of the tests and
// benchmarks starts here, through posix_spawn.
inline Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const SpawnOptions& options = {}) {
  Spawned child;
  const Stream streams[3] = {options.stdin_stream, options.stdout_stream, options.stderr_stream};
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const auto close_all = [&pipes] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == Stream::kPipe && !CloexecPipe(pipes[i])) {
      close_all();
      return child;
    }
  }
  // The child's end of each pipe: the read end of its input, the write end
  // of its outputs.
  const int child_end[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == Stream::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, child_end[i], i);
    } else if (streams[i] == Stream::kNull) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (streams[i] == Stream::kClosed) {
      posix_spawn_file_actions_addclose(&fa, i);
    }
  }
  for (const auto& [from, to] : options.descriptors) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
  }
  if (options.stdio_flags != 0) {
    // On the child's ends only: the open file is shared, as a parent
    // handing over its own non-blocking descriptors would share it.
    for (int i = 0; i < 2; ++i) {
      if (child_end[i] >= 0) {
        fcntl(child_end[i], F_SETFL, fcntl(child_end[i], F_GETFL) | options.stdio_flags);
      }
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // posix_spawn does not write to them; the cast is only its C signature.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (argv.empty() ||
      posix_spawnp(&child.pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (const int fd : child_end) {
    if (fd >= 0) close(fd);
  }
  child.stdin_fd = pipes[0][1];
  child.stdout_fd = pipes[1][0];
  child.stderr_fd = pipes[2][0];
  return child;
}

// A child whose standard streams the test reads and writes.
class ChildProcess {
 public:
  // Starts `path` with the given extra environment entries ("NAME=value")
  // replacing any of the same name.
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& env = {},
                        const SpawnOptions& options = {})
      : ChildProcess(std::vector<std::string>{path}, env, options) {}
  // Starts argv[0] (looked up on PATH when it has no slash) with arguments.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const SpawnOptions& options = {}) {
    const Spawned child = Spawn(argv, EnvironmentWith(env), options);
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    stdout_ = child.stdout_fd;
    stderr_ = child.stderr_fd;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    CloseStdin();
    CloseStdout();
    if (stderr_ >= 0) close(stderr_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Writes all of `data`; false when the pipe is closed.
  bool Write(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = write(stdin_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void CloseStdout() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  // The next output line without its line feed, or nullopt at end of output
  // or when nothing complete arrives within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(stdout_, out_buf_, deadline)) return std::nullopt;
    }
  }

  // Everything left on standard output until it closes (or the timeout).
  std::string ReadAllStdout(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(stdout_, out_buf_, deadline)) {
    }
    return std::exchange(out_buf_, {});
  }
  std::string ReadAllStderr(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(stderr_, s, deadline)) {
    }
    return s;
  }

  // The raw wait status once the child has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!status_) status_ = WaitChild(pid_, timeout);
    return status_;
  }
  // The exit code when the child exited normally, else -1; nullopt on timeout.
  std::optional<int> ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<int> st = Wait(timeout);
    if (!st) return std::nullopt;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  // Appends what arrives on fd before the deadline; false at end or timeout.
  static bool Fill(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_CHILD_PROCESS_H_
