// Test support: a private virtual X server for one test, so that no test
// ever touches the developer's own display. Xvfb picks a free display number
// itself (-displayfd) unless one is asked for; -noreset keeps it (and the
// monitors a test sets) alive when its last client disconnects. Use from one
// thread.
#ifndef DESKTOPINPUT_XVFB_TEST_UTIL_H_
#define DESKTOPINPUT_XVFB_TEST_UTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace desktopinput::testing {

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

// Waits until `done` holds, checking every millisecond for at most
// `timeout`; whether it held. For what the server shows of another client's
// requests: an answer from the helper means its requests are on their way to
// the server, not that the server has handled them yet.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

// The environment of this process with DISPLAY set to `display`.
inline std::vector<std::string> EnvironmentWithDisplay(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

class Xvfb {
 public:
  // Starts a 1280x800 server on a free display, or on :`number` when given.
  explicit Xvfb(std::optional<int> number = std::nullopt) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The server reports its display number on this descriptor once it
    // accepts clients.
    constexpr int kChildFd = 63;
    constexpr const char* kChildFdText = "63";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb"};
    if (number) args.push_back(":" + std::to_string(*number));
    for (const char* a : {"-displayfd", kChildFdText, "-screen", "0", "1280x800x24", "-noreset",
                          "+extension", "RANDR", "-nolisten", "tcp"}) {
      args.emplace_back(a);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') != std::string::npos) name_ = ":" + got.substr(0, got.find('\n'));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { Stop(); }

  bool Started() const { return !name_.empty(); }
  // The display name, ":N".
  const std::string& DisplayName() const { return name_; }
  // The server's process, for stopping and resuming it (SIGSTOP, SIGCONT).
  pid_t Pid() const { return pid_; }

  // Ends the server (as a crash would, for a client).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitChild(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }

  // Runs an X tool (xrandr, setxkbmap ...) against this server; its exit
  // code, or -1 when it did not run or end within 20 s.
  int Run(std::vector<std::string> args) const {
    std::vector<std::string> env = EnvironmentWithDisplay(name_);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    std::optional<int> st = WaitChild(pid, std::chrono::seconds(20));
    if (!st) {
      kill(pid, SIGKILL);
      WaitChild(pid, std::chrono::seconds(5));
      return -1;
    }
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_XVFB_TEST_UTIL_H_
