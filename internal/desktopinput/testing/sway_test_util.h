// Test support: a private headless sway for one test, with its own runtime
// directory, and the recorder client (wayland_recorder_linux.cpp) as the
// oracle of what a Wayland client receives. sway refuses to run as root: as
// root it runs as the unprivileged user scripts/test-user makes. Use from
// one thread.
#ifndef DESKTOPINPUT_TESTING_SWAY_TEST_UTIL_H_
#define DESKTOPINPUT_TESTING_SWAY_TEST_UTIL_H_

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/tool_runner.h"

namespace desktopinput::testing {

inline constexpr const char* kTestUser = "desktopinput-test";

class Sway {
 public:
  static inline const SpawnOptions kQuiet = {.stdin_stream = Stream::kNull,
                                             .stdout_stream = Stream::kNull,
                                             .stderr_stream = Stream::kNull};

  // Starts sway with one headless output (HEADLESS-1, 1280x720 at 0,0);
  // with `xwayland`, Xwayland too. Why it did not start: Skipped().
  explicit Sway(bool xwayland = false) {
    if (access("/usr/bin/sway", X_OK) != 0) {
      skipped_ = "sway is not installed";
      return;
    }
    char tmpl[] = "/tmp/desktopinput-sway.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam(kTestUser);
      if (pw == nullptr) {
        skipped_ =
            std::string("no user ") + kTestUser + " to run sway as (scripts/test-user makes it)";
        return;
      }
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
      as_user_ = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                  "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"};
      argv = as_user_;
    }
    chmod(dir_.c_str(), 0700);
    {
      std::ofstream config(dir_ + "/config");
      config << (xwayland ? "xwayland force\nexec sh -c 'echo $DISPLAY > " + dir_ + "/x-display'\n"
                          : std::string("xwayland disable\n"))
             << "default_border none\nfocus_follows_mouse no\n"
             << "output HEADLESS-1 mode 1280x720 position 0 0\n";
    }
    for (const char* a : {"sway", "-c"}) argv.emplace_back(a);
    argv.push_back(dir_ + "/config");
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",        "HOME=" + dir_,
                                          "XDG_RUNTIME_DIR=" + dir_,   "WLR_BACKENDS=headless",
                                          "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
    pid_ = Spawn(argv, env, kQuiet).pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && (socket_.empty() || ipc_.empty())) {
      if (std::chrono::steady_clock::now() >= deadline ||
          WaitChild(pid_, std::chrono::milliseconds(0))) {
        Stop();
        return;
      }
      usleep(5000);
      Scan();
    }
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  ~Sway() {
    Stop();
    if (!dir_.empty()) {
      (void)Run({"rm", "-rf", dir_});
    }
  }

  bool Started() const { return pid_ > 0 && !socket_.empty() && !ipc_.empty(); }
  // The X display of sway's Xwayland (started with `xwayland`), once it
  // is up; empty when it does not come within 20 s.
  std::string XDisplay() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(dir_ + "/x-display");
      std::string d;
      if (std::getline(f, d) && !d.empty()) return d;
      usleep(10000);
    }
    return {};
  }
  // What runs a program as the compositor's user (empty when that is us):
  // Xwayland takes clients of its own user only.
  const std::vector<std::string>& AsUser() const { return as_user_; }
  const std::string& Skipped() const { return skipped_; }
  pid_t Pid() const { return pid_; }
  const std::string& RuntimeDir() const { return dir_; }
  const std::string& Socket() const { return socket_; }

  // The environment of a client of this compositor in a Wayland session
  // (no X display unless `display` names one).
  std::vector<std::string> ClientEnvironment(const std::string& display = {}) const {
    return {"XDG_RUNTIME_DIR=" + dir_, "WAYLAND_DISPLAY=" + socket_, "DISPLAY=" + display,
            "XDG_SESSION_TYPE=wayland"};
  }

  // Runs swaymsg with `args`; its exit code, -1 when it did not end in 20 s.
  int Msg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"swaymsg", "-s", ipc_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    if (!WaitChild(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }

 private:
  static int Run(const std::vector<std::string>& argv) { return RunTool(argv).exit_code; }

  void Scan() {
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("wayland-", 0) == 0 && n.find(".lock") == std::string::npos) socket_ = n;
      if (n.rfind("sway-ipc.", 0) == 0) ipc_ = dir_ + "/" + n;
    }
    closedir(d);
  }

  pid_t pid_ = -1;
  std::string dir_, socket_, ipc_, skipped_;
  std::vector<std::string> as_user_;
};

// The recorder client, fullscreen on one output, and the lines it writes.
class Recorder {
 public:
  // With `layout`, the seat first gets a keyboard of that layout.
  Recorder(const Sway& sway, const std::string& output, const std::string& layout = {})
      : child_(layout.empty() ? std::vector<std::string>{RecorderPath(), output}
                              : std::vector<std::string>{RecorderPath(), output, layout},
               sway.ClientEnvironment(),
               {.stdin_stream = Stream::kNull, .stderr_stream = Stream::kNull}) {}

  // The path of the recorder, as the build passes it in.
  static std::string RecorderPath() {
#ifdef DESKTOPINPUT_RECORDER_PATH
    return DESKTOPINPUT_RECORDER_PATH;
#else
    return "desktop-input-recorder";
#endif
  }

  // Waits for "ready W H"; the size, or nullopt.
  std::optional<std::pair<int, int>> Ready(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = Next(deadline)) {
      int w = 0, h = 0;
      if (std::sscanf(line->c_str(), "ready %d %d", &w, &h) == 2) return std::make_pair(w, h);
    }
    return std::nullopt;
  }

  // The next line that starts with one of `prefixes` (others are dropped),
  // or nullopt when none comes within `timeout`.
  std::optional<std::string> Expect(const std::vector<std::string>& prefixes,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = Next(deadline)) {
      for (const std::string& p : prefixes) {
        if (line->rfind(p, 0) == 0) return line;
      }
    }
    return std::nullopt;
  }

  // Every line that arrives until `quiet` passes without one.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<std::string> out;
    while (auto line = child_.ReadLine(quiet)) out.push_back(*line);
    return out;
  }

  std::optional<std::string> Next(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    return child_.ReadLine(left);
  }

 private:
  ChildProcess child_;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_SWAY_TEST_UTIL_H_
