// Test support: runs the built helper as a parent application would, with
// its standard streams on pipes. Single-threaded use from one test.
#ifndef DESKTOPINPUT_CMD_CHILD_PROCESS_H_
#define DESKTOPINPUT_CMD_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// How the child starts, beyond its environment.
struct SpawnOptions {
  int stdio_flags = 0;             // file status flags of its stdin and stdout, e.g. O_NONBLOCK
  bool own_process_group = false;  // so that a stop signal stops it (not orphaned, not ours)
};

class ChildProcess {
 public:
  // Starts `path` with the given extra environment entries ("NAME=value")
  // replacing any of the same name.
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& env = {},
                        SpawnOptions options = {})
      : ChildProcess(std::vector<std::string>{path}, env, options) {}
  // Starts argv[0] (looked up on PATH when it has no slash) with arguments.
  ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env,
               SpawnOptions options = {}) {
    int in[2], out[2], err[2];
    if (!CloexecPipe(in) || !CloexecPipe(out) || !CloexecPipe(err)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (options.stdio_flags != 0) {
      // On the child's ends only: the open file is shared, as a parent
      // handing over its own non-blocking descriptors would share it.
      for (int fd : {in[0], out[1]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | options.stdio_flags);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_process_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<std::string> envs = MergedEnvironment(env);
    std::vector<char*> envp;
    envp.reserve(envs.size() + 1);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (argv.empty() ||
        posix_spawnp(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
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
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return status_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      usleep(2000);
    }
  }
  // The exit code when the child exited normally, else -1; nullopt on timeout.
  std::optional<int> ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<int> st = Wait(timeout);
    if (!st) return std::nullopt;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  static std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view cur(*e);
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

#endif  // DESKTOPINPUT_CMD_CHILD_PROCESS_H_
