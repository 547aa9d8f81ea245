// Test support: a private virtual X server for one test, so that no test
// ever touches the developer's own display. Xvfb picks a free display number
// itself (-displayfd) unless one is asked for; -noreset keeps it (and the
// monitors a test sets) alive when its last client disconnects. Use from one
// thread.
#ifndef DESKTOPINPUT_XVFB_TEST_UTIL_H_
#define DESKTOPINPUT_XVFB_TEST_UTIL_H_

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/tool_runner.h"

namespace desktopinput::testing {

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
  return EnvironmentWith({"DISPLAY=" + display});
}

class Xvfb {
 public:
  // The server and the X tools read nothing and say nothing.
  static inline const SpawnOptions kQuiet = {.stdin_stream = Stream::kNull,
                                             .stdout_stream = Stream::kNull,
                                             .stderr_stream = Stream::kNull};

  // Starts a 1280x800 server on a free display, or on :`number` when given.
  explicit Xvfb(std::optional<int> number = std::nullopt) {
    int fds[2];
    if (!CloexecPipe(fds)) return;
    // The server reports its display number on this descriptor once it
    // accepts clients.
    constexpr int kChildFd = 63;
    constexpr const char* kChildFdText = "63";
    std::vector<std::string> args = {"Xvfb"};
    if (number) args.push_back(":" + std::to_string(*number));
    for (const char* a : {"-displayfd", kChildFdText, "-screen", "0", "1280x800x24", "-noreset",
                          "+extension", "RANDR", "-nolisten", "tcp"}) {
      args.emplace_back(a);
    }
    SpawnOptions options = kQuiet;
    options.descriptors = {{fds[1], kChildFd}};
    pid_ = Spawn(args, EnvironmentWith({}), options).pid;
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
  int Run(const std::vector<std::string>& args) const {
    return RunTool(args, {.env = {"DISPLAY=" + name_}}).exit_code;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_XVFB_TEST_UTIL_H_
