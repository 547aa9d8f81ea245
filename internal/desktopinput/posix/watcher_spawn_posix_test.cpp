// The spawned watcher end to end on Linux: a forked child plays the helper
// and starts the real watcher program, built on the macOS stand-in, from
// beside this test's executable; what that program posted is read back from
// the stand-in's call log. This process is a subreaper, so that a watcher
// whose helper died is reaped here and a zombie would show.
#include "desktopinput/posix/watcher_spawn_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/held.h"
#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/macos_standin/standin.h"
#include "desktopinput/watcher.h"

namespace desktopinput::watcher {
namespace {

using namespace std::chrono_literals;
using testing::WaitChild;
using testing::WatcherOf;

// A fresh directory for the call log, removed with the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/watcher-spawn-test.XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every open descriptor of a process, by number, with what it refers to.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out[std::stoi(e.path().filename().string())] =
        std::filesystem::read_symlink(e.path(), ec).string();
  }
  return out;
}

// A field of /proc/<pid>/status, such as "SigIgn".
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream value(line.substr(name.size() + 1));
      std::string v;
      value >> v;
      return v;
    }
  }
  return {};
}

pid_t ProcessGroupOf(pid_t pid) { return getpgid(pid); }

// The watcher past its start: the record mapped and its descriptor closed.
// Waited for, since the program gets there on its own time.
bool Settled(pid_t watcher) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (Descriptors(watcher).count(kRecordDescriptor) == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The mask of /proc's SigIgn for the standard signals (1 to 31) that the
// watcher ignores: all but those it leaves at their default. (Which of the
// real-time ones the C library lets a program set is its own affair.)
std::uint64_t IgnoredByWatcher() {
  std::uint64_t mask = 0;
  for (int sig = 1; sig <= 31; ++sig) {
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
        continue;
      default:
        mask |= std::uint64_t{1} << (sig - 1);
    }
  }
  return mask;
}

class WatcherSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    log_ = dir_.Path() + "/calls";
  }
  void TearDown() override {
    // Nothing left behind: no child, running or a zombie. Whatever a failed
    // test left is ended, so that the next one starts clean.
    const std::optional<pid_t> left = WatcherOf(getpid());
    EXPECT_FALSE(left.has_value()) << "child " << *left << " left running";
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid = 0; children >> pid;) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(-1, &st, 0) > 0) {
    }
  }

  // Forks the helper's stand-in: it names the call log, opens a descriptor
  // of its own that no exec closes, starts the watcher, marks `keys` and
  // `buttons` as the macOS desktop would, reports, and runs `then`. Its
  // report is 'y' when the watcher started.
  template <typename Then>
  pid_t Helper(const std::vector<unsigned>& keys, const std::vector<unsigned>& buttons, Then then) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      setenv("DESKTOPINPUT_STANDIN_CALLS", log_.c_str(), 1);
      // Neither closed on exec nor handed over: it must not reach the watcher.
      if (open("/dev/zero", O_RDONLY) < 0) _exit(2);
      const bool started = Start();
      Held().SetDesktop(HeldRecord::Desktop::kMac);
      for (unsigned k : keys) Held().MarkKey(k, true);
      for (unsigned b : buttons) Held().MarkButton(b, true);
      const char answer = started ? 'y' : 'n';
      if (write(report[1], &answer, 1) != 1) _exit(2);
      close(report[1]);
      then();
      _exit(0);
    }
    close(report[1]);
    char answer = 0;
    if (read(report[0], &answer, 1) != 1) answer = 0;
    close(report[0]);
    started_ = answer == 'y';
    return pid;
  }

  TempDir dir_;
  std::string log_;
  bool started_ = false;
};

TEST_F(WatcherSpawnTest, ReleasesWhatAKilledHelperHeld) {
  const auto key_up = [](int code, const char* flags) {
    return "CGEventCreateKeyboardEvent(null, " + std::to_string(code) + ", false) flags " + flags;
  };
  const auto button_up = [](const char* type, const char* button) {
    return std::string("CGEventCreateMouseEvent(null, ") + type + ", (0, 0), " + button +
           ") flags 0x0";
  };
  const struct {
    const char* name;
    std::vector<unsigned> keys, buttons;
    std::vector<std::string> posted;
  } cases[] = {
      // KeyA up while Shift still is, then Shift; the button at the pointer.
      {"Shift, KeyA and the main button",
       {56, 0},
       {0},
       {key_up(0, "0x20000"), key_up(56, "0x0"),
        button_up("kCGEventLeftMouseUp", "kCGMouseButtonLeft")}},
      // Both Shift keys: the flag stays until the second goes up.
      {"modifiers of one flag and of others",
       {56, 60, 55, 12},
       {2, 1},
       {key_up(12, "0x120000"), key_up(55, "0x20000"), key_up(56, "0x20000"), key_up(60, "0x0"),
        button_up("kCGEventOtherMouseUp", "kCGMouseButtonCenter"),
        button_up("kCGEventRightMouseUp", "kCGMouseButtonRight")}},
      // Nothing held: the watcher exits without posting.
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    const pid_t helper = Helper(c.keys, c.buttons, [] {
      for (;;) pause();
    });
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(started_) << "the watcher did not start";
    const std::optional<pid_t> watcher = WatcherOf(helper);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(Settled(*watcher));

    // Nothing of the helper's: /dev/null three times and the pipe, besides
    // the call log that the stand-in opened itself.
    std::map<int, std::string> fds = Descriptors(*watcher);
    std::erase_if(fds, [&](const auto& fd) { return fd.second == log_; });
    ASSERT_EQ(fds.size(), 4u);
    for (int n : {0, 1, 2}) EXPECT_EQ(fds.at(n), "/dev/null") << n;
    ASSERT_EQ(fds.count(kAliveDescriptor), 1u);
    EXPECT_EQ(fds.at(kAliveDescriptor).rfind("pipe:", 0), 0u) << fds.at(kAliveDescriptor);
    // A group of its own, signals at their default or ignored, none blocked.
    EXPECT_EQ(ProcessGroupOf(*watcher), *watcher);
    EXPECT_EQ(std::stoull(StatusField(*watcher, "SigBlk"), nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(StatusField(*watcher, "SigIgn"), nullptr, 16) & 0x7fffffffu,
              IgnoredByWatcher());
    EXPECT_EQ(Lines(log_), std::vector<std::string>{}) << "posted before the helper's end";

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    const std::optional<int> helper_status = WaitChild(helper, 20s);
    ASSERT_TRUE(helper_status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*helper_status) && WTERMSIG(*helper_status) == SIGKILL);
    // Orphaned, it is this process's to reap.
    const std::optional<int> watcher_status = WaitChild(*watcher, 20s);
    ASSERT_TRUE(watcher_status.has_value()) << "the watcher did not end";
    EXPECT_TRUE(WIFEXITED(*watcher_status) && WEXITSTATUS(*watcher_status) == 0) << *watcher_status;
    EXPECT_EQ(standin::PostedEvents(Lines(log_)), c.posted);
  }
}

// Every native object the watcher made, released: the whole log of the
// first case above.
TEST_F(WatcherSpawnTest, PostsThroughTheBridgeAndReleasesEveryObject) {
  const pid_t helper = Helper({56}, {0}, [] {
    for (;;) pause();
  });
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(started_);
  const std::optional<pid_t> watcher = WatcherOf(helper);
  ASSERT_TRUE(watcher.has_value());
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_TRUE(WaitChild(helper, 20s).has_value());
  ASSERT_TRUE(WaitChild(*watcher, 20s).has_value());
  const std::string button_up =
      "CGEventCreateMouseEvent(null, kCGEventLeftMouseUp, (0, 0), kCGMouseButtonLeft) -> #3";
  EXPECT_EQ(Lines(log_), (std::vector<std::string>{
                             "CGEventCreateKeyboardEvent(null, 56, false) -> #1",
                             "CGEventSetFlags(#1, 0x0)",
                             "CGEventPost(kCGHIDEventTap, #1)",
                             "CFRelease(#1)",
                             "CGEventCreate(null) -> #2",
                             "CGEventGetLocation(#2) -> (0, 0)",
                             "CFRelease(#2)",
                             button_up,
                             "CGEventSetIntegerValueField(#3, kCGMouseEventClickState, 1)",
                             "CGEventSetFlags(#3, 0x0)",
                             "CGEventPost(kCGHIDEventTap, #3)",
                             "CFRelease(#3)",
                         }));
}

// The helper's own end in order: with everything released the watcher
// exits at once and the helper has reaped it when Finish returns; with a
// release left unconfirmed the watcher posts it on its own.
TEST_F(WatcherSpawnTest, FinishWaitsOnlyForAWatcherWithNothingToDo) {
  const struct {
    bool released;
    std::vector<std::string> posted;
  } cases[] = {
      {true, {}},
      {false, {"CGEventCreateKeyboardEvent(null, 0, false) flags 0x0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.released ? "released" : "still marked");
    std::filesystem::remove(log_);
    const bool released = c.released;
    const pid_t helper = Helper({0}, {}, [released] {
      if (released) Held().MarkKey(0, false);
      Finish();
      // 3: a child of its own still there (running or a zombie) after a
      // Finish that had to wait.
      int st = 0;
      if (released && waitpid(-1, &st, WNOHANG) != -1) _exit(3);
    });
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(started_);
    const std::optional<int> helper_status = WaitChild(helper, 20s);
    ASSERT_TRUE(helper_status.has_value());
    EXPECT_TRUE(WIFEXITED(*helper_status) && WEXITSTATUS(*helper_status) == 0) << *helper_status;
    // Whatever the helper left, this process reaps.
    for (;;) {
      int st = 0;
      const pid_t left = waitpid(-1, &st, 0);
      if (left < 0) break;
      EXPECT_FALSE(c.released) << "the helper left its watcher behind";
    }
    EXPECT_EQ(standin::PostedEvents(Lines(log_)), c.posted);
  }
}

// No program where the helper looks, or one that cannot run: no watcher,
// the record stays the process's own, and nothing is left open or running.
TEST_F(WatcherSpawnTest, NoProgramNoWatcher) {
  const std::string not_executable = dir_.Path() + "/desktop-input-watcher";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  ASSERT_EQ(chmod(not_executable.c_str(), 0600), 0);
  for (const std::string& path : {dir_.Path() + "/missing", not_executable}) {
    SCOPED_TRACE(path);
    const pid_t pid = fork();
    if (pid == 0) {
      const HeldRecord* own = &Held();
      const std::size_t open_before = Descriptors(getpid()).size();
      if (StartProgram(path)) _exit(3);
      if (&Held() != own) _exit(4);
      if (Descriptors(getpid()).size() != open_before) _exit(5);
      int st = 0;
      if (waitpid(-1, &st, WNOHANG) != -1 || errno != ECHILD) _exit(6);
      Finish();  // with no watcher: nothing to do
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    const std::optional<int> status = WaitChild(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

// Started by anything but the helper, without the record and the pipe at
// their numbers, the program ends at once and posts nothing.
TEST_F(WatcherSpawnTest, TheProgramAloneEndsAtOnce) {
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / kProgramName).string();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int fds[2];
  ASSERT_TRUE(testing::CloexecPipe(fds));
  const struct {
    const char* name;
    int record, alive;
  } cases[] = {
      {"no pipe", null, null},
      {"no record", null, fds[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Spawned p = testing::Spawn(
        {program}, testing::EnvironmentWith({"DESKTOPINPUT_STANDIN_CALLS=" + log_}),
        {.stdin_stream = testing::Stream::kNull,
         .stdout_stream = testing::Stream::kNull,
         .stderr_stream = testing::Stream::kNull,
         .descriptors = {{c.record, kRecordDescriptor}, {c.alive, kAliveDescriptor}}});
    ASSERT_GT(p.pid, 0);
    const std::optional<int> status = WaitChild(p.pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(Lines(log_), std::vector<std::string>{});
  }
  close(fds[0]);
  close(fds[1]);
  close(null);
}

}  // namespace
}  // namespace desktopinput::watcher
