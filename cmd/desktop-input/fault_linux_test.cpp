// Faults around a helper that holds a key and a button down on a private
// Xvfb: its parent killed outright, its output closed mid-stream or never
// read, hostile input, signals to end or stop it, the server stopped
// (SIGSTOP) under it. Whatever happens, the X server must end up with nothing
// held, read back with XQueryKeymap and XQueryPointer, and with its keymap as
// it was. And a display whose socket never answers hangs nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/x11/pressed_linux.h"
#include "desktopinput/x11/server_peer_linux.h"
#include "desktopinput/x11/spare_keycodes_linux.h"
#include "desktopinput/x11/x11_adapter_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperPath;
using testing::SpawnOptions;
using testing::WaitChild;
using testing::WatcherOf;
using testing::Xvfb;

const char kOk[] = ",\"ok\":true,\"version\":2,\"permission\":true}";
const char kHeldKey[] = "ShiftLeft";
// The commands after a probe that leave the key and the left button down.
const char* const kPress[] = {
    R"("op":"input","event":{"type":"key","code":"ShiftLeft","down":true})",
    R"("op":"input","event":{"type":"button","x":0.5,"y":0.5,"position":1,"button":0,"down":true})",
};

// What the X server holds down, as any client sees it.
class XState {
 public:
  explicit XState(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~XState() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }

  bool KeyDown() const {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    const int code = *EvdevKeyCode(kHeldKey) + 8;  // X keycodes are evdev codes + 8
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  bool KeyCodeDown(int code) const {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  bool ButtonDown() const {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & Button1Mask;
  }
  // The whole core keymap.
  std::vector<KeySym> Keymap() const {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy_, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<::KeyCode>(lo), hi - lo + 1, &per);
    std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(hi - lo + 1) * per);
    XFree(map);
    return out;
  }
  bool AnythingDown() const {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (char k : keys) {
      if (k != 0) return true;
    }
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  // Waits (bounded) until the server holds both the key and the button: the
  // helper's answer to a press means it is on its way to the server.
  bool Held() const {
    return testing::Eventually([this] { return KeyDown() && ButtonDown(); });
  }
  // Waits (bounded) until the server holds nothing.
  bool AllReleased(std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (AnythingDown()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  ::Display* dpy_;
};

// The first display object of a probe's answer, as written.
std::string FirstDisplay(const std::string& answer) {
  const std::size_t at = answer.find("\"displays\":[");
  if (at == std::string::npos) return "{}";
  const std::size_t close = answer.find('}', at);
  return answer.substr(at + 12, close - at - 11);
}

class FaultOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    ASSERT_TRUE(x_.Started());
    state_.emplace(x_.DisplayName());
    ASSERT_TRUE(state_->Ok());
    ASSERT_FALSE(state_->AnythingDown());
  }

  // Probes, arms, and presses the key and the button through `h`; true when
  // each was answered with success and the server holds both.
  bool ArmAndHold(ChildProcess& h) { return SendArmAndHold(h) && state_->Held(); }

  // The commands alone, answered with success; touches no X connection, so
  // that a forked process may use it.
  static bool SendArmAndHold(ChildProcess& h) {
    int id = 0;
    auto call = [&](const std::string& members) {
      ++id;
      h.Write("{\"id\":" + std::to_string(id) + "," + members + "}\n");
      return h.ReadLine().value_or("");
    };
    const std::string display = FirstDisplay(call(R"("op":"probe")"));
    if (call(R"("op":"arm","display":)" + display) != "{\"id\":2" + std::string(kOk)) return false;
    for (const char* press : kPress) {
      // The answer expected before the call that counts the id: the
      // operands of != are evaluated in no set order.
      const std::string want = "{\"id\":" + std::to_string(id + 1) + kOk;
      if (call(press) != want) return false;
    }
    return true;
  }

  std::vector<std::string> Env() const { return {"DISPLAY=" + x_.DisplayName()}; }

  Xvfb x_;
  std::optional<XState> state_;
};

// The parent dies at once, as SIGKILL leaves it: the helper only sees its
// input end. The helper runs as the grandchild of a process that holds both
// pipe ends; this test adopts it (as a subreaper) to read its exit status.
TEST_F(FaultOnX11, ParentKilledReleasesEverythingAndExitsZero) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const std::string path = HelperPath();
  const std::vector<std::string> env = Env();

  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent application: starts the helper on pipes of its own, sends
    // the commands, tells the test the helper's pid, then waits to be killed.
    close(ready[0]);
    ChildProcess h(path, env);
    if (!h.Started()) _exit(2);
    if (!SendArmAndHold(h)) _exit(3);
    const std::string pid = std::to_string(h.Pid()) + "\n";
    if (write(ready[1], pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);

  std::string got;
  pollfd p{ready[0], POLLIN, 0};
  while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
    char buf[32];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  ASSERT_NE(got.find('\n'), std::string::npos) << "the parent never had the key and button down";
  const pid_t helper = std::stoi(got);
  state_->Held();
  EXPECT_TRUE(state_->KeyDown());
  EXPECT_TRUE(state_->ButtonDown());

  ASSERT_EQ(kill(parent, SIGKILL), 0);
  const std::optional<int> parent_status = WaitChild(parent, 10s);
  ASSERT_TRUE(parent_status && WIFSIGNALED(*parent_status));
  const std::optional<int> status = WaitChild(helper, 10s);
  if (!status) kill(helper, SIGKILL);
  ASSERT_TRUE(status.has_value()) << "the helper outlived its parent";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(state_->AllReleased());
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(FaultOnX11, ClosedOutputMidStreamReleasesEverythingAndExitsOne) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(ArmAndHold(h));
  h.CloseStdout();
  ASSERT_TRUE(h.Write("{\"id\":9,\"op\":\"heartbeat\"}\n"));
  EXPECT_EQ(h.ExitCode(), 1);
  EXPECT_EQ(h.ReadAllStderr(), "");
  EXPECT_TRUE(state_->AllReleased());
}

// Input that ends the stream while the key and button are held.
TEST_F(FaultOnX11, HostileInputReleasesEverythingAndExitsZero) {
  std::string random(1 << 20, '\0');
  std::mt19937_64 gen(11);
  for (char& c : random) c = static_cast<char>(gen());
  const struct {
    const char* name;
    std::string bytes;
    bool whole;  // the helper may read all of it before it leaves
  } cases[] = {
      {"a megabyte of random bytes", random, false},
      {"a line without end", std::string(8 << 20, 'x'), false},
      {"NUL bytes", std::string("{\"id\":5,\0\"op\":\"stop\"}\n", 22), true},
      {"deep nesting", "{\"keys\":" + std::string(4000, '[') + "\n", true},
      {"invalid UTF-8 in a key", "{\"id\":5,\"op\xff\":\"stop\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ArmAndHold(h));
    const bool written = h.Write(c.bytes);
    if (c.whole) {
      EXPECT_TRUE(written);
    }
    EXPECT_EQ(h.ReadAllStdout(), "") << "the line that ends the stream gets no answer";
    EXPECT_EQ(h.ExitCode(), 0);
    EXPECT_EQ(h.ReadAllStderr(), "");
    EXPECT_TRUE(state_->AllReleased());
  }
}

// Heartbeats whose answers the parent never reads: more than the output
// pipe holds, fewer than fill the input pipe as well, so that every write
// here completes. Returns when the last was written.
void SendUnreadHeartbeats(ChildProcess& h, int first_id) {
  std::string lines;
  for (int id = first_id; id < first_id + 1800; ++id) {
    lines += "{\"id\":" + std::to_string(id) + ",\"op\":\"heartbeat\"}\n";
  }
  ASSERT_TRUE(h.Write(lines));
}

// The answers after the stall, once the input has been closed: all of them, in order: ok while the
// window was open, then not_armed; a heartbeat never re-arms.
void ExpectStalledAnswers(ChildProcess& h, int first_id) {
  const std::string out = h.ReadAllStdout(20s);
  std::size_t at = 0, ok = 0, refused = 0;
  for (int id = first_id; id < first_id + 1800; ++id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    const std::string want_ok = head + "\"ok\":true,\"version\":2,\"permission\":true}\n";
    const std::string want_refused =
        head + "\"ok\":false,\"version\":2,\"permission\":true,\"error\":\"not_armed\"}\n";
    if (refused == 0 && out.compare(at, want_ok.size(), want_ok) == 0) {
      at += want_ok.size();
      ++ok;
    } else if (out.compare(at, want_refused.size(), want_refused) == 0) {
      at += want_refused.size();
      ++refused;
    } else {
      ADD_FAILURE() << "answer to " << id << " is not in order: " << out.substr(at, 100);
      return;
    }
  }
  EXPECT_EQ(at, out.size());
  EXPECT_GT(ok, 0u);
  EXPECT_GT(refused, 0u) << "the window never passed while the output was full";
}

// A parent that stops reading must not stop the watchdog: the window still
// passes 3 s after the last heartbeat the helper took, and everything is
// released by the next tick, while the answers wait for the pipe.
TEST_F(FaultOnX11, UnreadOutputStillReleasesWhenTheWindowPasses) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(ArmAndHold(h));
  SendUnreadHeartbeats(h, 10);
  const auto last = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(state_->KeyDown()) << "released before the window passed";
  // 3 s and one tick; the rest is room for a loaded machine.
  EXPECT_TRUE(state_->AllReleased(3500ms));
  const auto released = std::chrono::steady_clock::now() - last;
  EXPECT_LT(released, 6s);
  h.CloseStdin();
  ExpectStalledAnswers(h, 10);
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.ReadAllStderr(), "");
}

// The same with the output a terminal that nobody reads: a terminal takes
// less than a response at times, and a write must not wait for room there
// either, or the watchdog would stop with it.
TEST_F(FaultOnX11, UnreadTerminalOutputStillReleasesWhenTheWindowPasses) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  SpawnOptions options;
  options.stdout_stream = testing::Stream::kNull;
  options.descriptors = {{terminal, 1}};
  ChildProcess h(HelperPath(), Env(), options);
  close(terminal);
  ASSERT_TRUE(h.Started());
  // The answers come through the terminal: read up to each one's line feed.
  std::string seen;
  auto answered = [&](int id) {
    const std::string want = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(want) != std::string::npos;
  };
  h.Write(R"({"id":1,"op":"probe"})"
          "\n");
  ASSERT_TRUE(answered(1));
  const std::size_t at = seen.find("\"displays\":[");
  const std::string display = seen.substr(at + 12, seen.find('}', at) - at - 11);
  h.Write(R"({"id":2,"op":"arm","display":)" + display + "}\n");
  ASSERT_TRUE(answered(2));
  h.Write(std::string("{\"id\":3,") + kPress[0] + "}\n");
  ASSERT_TRUE(answered(3));
  ASSERT_TRUE(testing::Eventually([this] { return state_->KeyDown(); }));
  // More answers than the terminal holds, and never read.
  SendUnreadHeartbeats(h, 10);
  EXPECT_TRUE(state_->AllReleased(10s)) << "the loop waited for the terminal";
  // A terminal hung up fails the next write.
  close(master);
  EXPECT_EQ(h.ExitCode(), 1);
}

// Every signal whose default action ends the process and that can be
// caught (bar those a fault raises): everything held is released and every
// borrowed keycode given back before the helper dies of the signal, also
// while an answer waits for the pipe.
TEST_F(FaultOnX11, TerminationSignalReleasesAndGivesBackBeforeTheHelperDies) {
  const std::vector<KeySym> keymap = state_->Keymap();
  const struct {
    int sig;
    bool stalled;  // the output full, an answer waiting
  } cases[] =
      {
          {SIGTERM, false},   {SIGINT, false},  // Ctrl-C reaches the whole process group
          {SIGHUP, false},    {SIGTERM, true},
          {SIGQUIT, false},  // Ctrl-\ likewise; dumps core by default
          {SIGUSR1, false},   {SIGUSR2, false},
          {SIGALRM, false},   {SIGVTALRM, false},
          {SIGPROF, false},   {SIGXCPU, false},  // a CPU time limit passed
          {SIGXFSZ, true},                       // a file size limit passed, while an answer waits
          {SIGPOLL, false},   {SIGPWR, false},
          {SIGSTKFLT, false}, {SIGRTMIN, false},  // the real-time signals, first and last
          {SIGRTMAX, false},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.stalled ? " stalled" : ""));
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ArmAndHold(h));
    // A character the keymap lacks: typed through a borrowed keycode,
    // which keeps it for a while after.
    ASSERT_TRUE(
        h.Write("{\"id\":5,\"op\":\"input\",\"event\":{\"type\":\"text\",\"text\":\"中\"}}\n"));
    ASSERT_EQ(h.ReadLine(), "{\"id\":5" + std::string(kOk));
    ASSERT_NE(state_->Keymap(), keymap);
    if (c.stalled) SendUnreadHeartbeats(h, 10);
    ASSERT_EQ(kill(h.Pid(), c.sig), 0);
    const std::optional<int> st = h.Wait(5s);
    ASSERT_TRUE(st.has_value()) << "the signal did not end the helper";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.sig) << "status " << *st;
    // Dead, it sends nothing more; what it sent before may still be on its
    // way through a busy server.
    EXPECT_TRUE(state_->AllReleased());
    EXPECT_EQ(state_->Keymap(), keymap);
    EXPECT_EQ(h.ReadAllStderr(), "");
  }
}

// SIGTSTP (Ctrl-Z), and SIGTTIN and SIGTTOU (a job in the background that
// reads or writes its terminal): released and disarmed before the process
// stops, by that very signal; continued, it answers again, disarmed.
TEST_F(FaultOnX11, StopSignalReleasesAndDisarmsBeforeTheHelperStops) {
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(strsignal(sig));
    // A group of its own, so that the stop signal is not dropped as it is
    // for a process group that nobody could continue.
    ChildProcess h(HelperPath(), Env(), SpawnOptions{0, true});
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ArmAndHold(h));
    ASSERT_EQ(kill(h.Pid(), sig), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int st = 0;
    while (waitpid(h.Pid(), &st, WNOHANG | WUNTRACED) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WIFSTOPPED(st)) << "status " << st;
    EXPECT_EQ(WSTOPSIG(st), sig);
    // Stopped, it sends nothing more, so whatever is released came from
    // before the stop; on a busy machine the server may still be reading it.
    EXPECT_TRUE(state_->AllReleased());
    ASSERT_EQ(kill(h.Pid(), SIGCONT), 0);
    ASSERT_TRUE(h.Write("{\"id\":5,\"op\":\"heartbeat\"}\n"));
    EXPECT_EQ(h.ReadLine(),
              R"({"id":5,"ok":false,"version":2,"permission":true,"error":"not_armed"})");
    h.CloseStdin();
    EXPECT_EQ(h.ExitCode(), 0);
    EXPECT_EQ(h.ReadAllStderr(), "");
  }
}

// --- The watcher: what the helper held is released however it ends.

// What each open descriptor of process `pid` is, as /proc names it.
std::vector<std::string> DescriptorsOf(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sanitizers' options of this run, with their own handling of a fault
// turned off: the helper is to die of the signal as a plain build does.
std::vector<std::string> PlainFaults(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* cur = std::getenv(name);
    env.push_back(std::string(name) + "=" + (cur ? std::string(cur) + ":" : "") + "handle_segv=0");
  }
  return env;
}

// Nineteen characters that the keymap lacks: each is typed through a lent
// keycode, which keeps it for a while after.
const char kLentText[] = "中文字体测试汉语言键盘输入法窗口显示器";

// Run as a subreaper, so that a watcher whose helper is gone becomes this
// test's child: waiting for it shows that it ends and leaves no zombie.
class WatcherOnX11 : public FaultOnX11 {
 protected:
  void SetUp() override {
    FaultOnX11::SetUp();
    // The first process of a PID namespace reaps orphans already: so runs
    // the test under qemu-user, which lacks the subreaper option.
    ASSERT_TRUE(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 || getpid() == 1)
        << "neither a subreaper nor the first process of a PID namespace";
    keymap_ = state_->Keymap();
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Arms and holds ShiftLeft, KeyA and button 1, then lends keycodes to a
  // text; true when the server shows all of it.
  bool HoldAndLend(ChildProcess& h, bool lend = true) {
    if (!SendArmAndHold(h)) return false;
    h.Write(R"({"id":10,"op":"input","event":{"type":"key","code":"KeyA","down":true}})"
            "\n");
    if (h.ReadLine() != "{\"id\":10" + std::string(kOk)) return false;
    if (lend) {
      h.Write(std::string(R"({"id":11,"op":"input","event":{"type":"text","text":")") + kLentText +
              "\"}}\n");
      if (h.ReadLine(20s) != "{\"id\":11" + std::string(kOk)) return false;
      if (state_->Keymap() == keymap_) return false;
    }
    return state_->Held() && testing::Eventually([this] { return KeyADown(); }, 5s);
  }
  bool KeyADown() const { return state_->KeyCodeDown(*EvdevKeyCode("KeyA") + 8); }

  // Waits (bounded) until nothing is held, the keymap is as it was and the
  // root window lists no keycode as lent, so that the next helper finds a
  // clean list.
  bool AllGivenBack() const {
    return state_->AllReleased(10s) &&
           testing::Eventually([this] { return state_->Keymap() == keymap_; }, 10s) &&
           testing::Eventually([this] { return ListedAsLent() == 0; }, 10s);
  }
  // How many keycodes the root window's list names, through a connection
  // of its own.
  long ListedAsLent() const {
    ::Display* dpy = XOpenDisplay(x_.DisplayName().c_str());
    if (dpy == nullptr) return -1;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long listed = -1;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, kLentProperty, False), 0,
                           1024, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success) {
      listed = static_cast<long>(n / 2);
    }
    if (data) XFree(data);
    XCloseDisplay(dpy);
    return listed;
  }

  std::vector<KeySym> keymap_;
};

// The helper killed outright, crashed or aborted, alone or with its whole
// process group (as a parent that kills its children's group does): what
// it held is released and the keymap restored by the watcher, the parent
// sees the helper's own status, and the watcher ends and is reaped.
TEST_F(WatcherOnX11, ReleasesEverythingHoweverTheHelperDies) {
  const struct {
    const char* name;
    int sig;
    bool group;  // sent to the helper's whole process group
  } cases[] = {
      {"SIGKILL", SIGKILL, false},
      {"a crash (SIGSEGV)", SIGSEGV, false},
      {"abort()", SIGABRT, false},
      {"SIGKILL to its group", SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess h(HelperPath(), PlainFaults(Env()), SpawnOptions{0, c.group});
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(HoldAndLend(h));
    const std::optional<pid_t> watcher = WatcherOf(h.Pid());
    ASSERT_TRUE(watcher.has_value()) << "no watcher";
    // Nothing of the parent's: /dev/null three times and its own pipe.
    const std::vector<std::string> fds = DescriptorsOf(*watcher);
    ASSERT_EQ(fds.size(), 4u);
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    EXPECT_EQ(fds[3].rfind("pipe:", 0), 0u) << fds[3];
    for (int own : {0, 1, 2}) {
      EXPECT_NE(fds[3], std::filesystem::read_symlink("/proc/" + std::to_string(h.Pid()) + "/fd/" +
                                                      std::to_string(own))
                            .string());
    }

    ASSERT_EQ(kill(c.group ? -h.Pid() : h.Pid(), c.sig), 0);
    const std::optional<int> st = h.Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.sig) << "status " << *st;
    EXPECT_TRUE(AllGivenBack());
    EXPECT_FALSE(KeyADown());
    const std::optional<int> watcher_status = WaitChild(*watcher, 10s);
    ASSERT_TRUE(watcher_status.has_value()) << "the watcher outlived its work";
    EXPECT_TRUE(WIFEXITED(*watcher_status) && WEXITSTATUS(*watcher_status) == 0);
    std::string err = h.ReadAllStderr();
    // Under qemu-user (DESKTOPINPUT_UNDER_QEMU, the arm64 run) the emulator
    // itself reports the guest's fatal signal there, in one line of its own.
    const std::string emulator = "qemu: uncaught target signal ";
    if (std::getenv("DESKTOPINPUT_UNDER_QEMU") != nullptr && err.starts_with(emulator)) {
      err.erase(0, err.find('\n') == std::string::npos ? err.size() : err.find('\n') + 1);
    }
    EXPECT_EQ(err, "");
  }
}

// Every ending the helper sees itself: it releases and gives back, the
// watcher has nothing to do, and the helper waits for it, so that it is
// gone with the helper.
TEST_F(WatcherOnX11, EndsWithTheHelperWhenTheHelperReleasedItself) {
  const struct {
    const char* name;
    bool close_output;  // else: the input ends
    int sig;            // 0: none
    int want_exit;
  } cases[] = {
      {"the parent closes stdin", false, 0, 0},
      {"the parent closes stdout", true, 0, 1},
      {"SIGTERM", false, SIGTERM, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(HoldAndLend(h));
    const std::optional<pid_t> watcher = WatcherOf(h.Pid());
    ASSERT_TRUE(watcher.has_value());
    if (c.sig != 0) {
      ASSERT_EQ(kill(h.Pid(), c.sig), 0);
    } else if (c.close_output) {
      h.CloseStdout();
      ASSERT_TRUE(h.Write("{\"id\":12,\"op\":\"heartbeat\"}\n"));
    } else {
      h.CloseStdin();
    }
    const std::optional<int> st = h.Wait(10s);
    ASSERT_TRUE(st.has_value());
    if (c.sig != 0) {
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.sig) << "status " << *st;
    } else {
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == c.want_exit) << "status " << *st;
    }
    // Released before the helper ended, not after.
    EXPECT_TRUE(state_->AllReleased(0ms));
    EXPECT_EQ(state_->Keymap(), keymap_);
    // Waited for by the helper: not even a zombie is left for this
    // subreaper to find.
    EXPECT_EQ(kill(*watcher, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(h.ReadAllStderr(), "");
  }
}

// Press and kill, again and again: every cycle ends with nothing held and
// its watcher reaped. (The soak driver runs a thousand of these.)
TEST_F(WatcherOnX11, RepeatedKillsLeaveNothingHeldAndNoProcess) {
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(HoldAndLend(h, /*lend=*/cycle % 5 == 0));
    const std::optional<pid_t> watcher = WatcherOf(h.Pid());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_EQ(kill(h.Pid(), SIGKILL), 0);
    ASSERT_TRUE(h.Wait(5s).has_value());
    ASSERT_TRUE(AllGivenBack());
    ASSERT_TRUE(WaitChild(*watcher, 10s).has_value());
  }
  // No child of this test is left but the X server.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0);
}

// The watcher that took over from `first` as the helper's, once there is one
// (within 5 s).
std::optional<pid_t> ReplacementWatcher(pid_t helper, pid_t first) {
  std::optional<pid_t> second;
  const bool replaced = testing::Eventually(
      [&] {
        second = WatcherOf(helper);
        return second.has_value() && *second != first;
      },
      5s);
  return replaced ? second : std::nullopt;
}

// The watcher killed first: the helper reaps it (no zombie is left) and
// starts another on the same record within a tick, so that a later SIGKILL
// of the helper still leaves nothing down.
TEST_F(WatcherOnX11, AWatcherKilledFirstIsReapedAndReplaced) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(HoldAndLend(h));
  const std::optional<pid_t> first = WatcherOf(h.Pid());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(kill(*first, SIGKILL), 0);
  const std::optional<pid_t> second = ReplacementWatcher(h.Pid(), *first);
  ASSERT_TRUE(second.has_value());
  // Reaped by the helper, its parent: gone, not even a zombie.
  EXPECT_TRUE(testing::Eventually([&] { return kill(*first, 0) == -1 && errno == ESRCH; }, 5s));
  // Still answering, still holding.
  h.Write("{\"id\":20,\"op\":\"heartbeat\"}\n");
  EXPECT_EQ(h.ReadLine(), "{\"id\":20" + std::string(kOk));
  ASSERT_TRUE(state_->Held());
  ASSERT_EQ(kill(h.Pid(), SIGKILL), 0);
  ASSERT_TRUE(h.Wait(5s).has_value());
  EXPECT_TRUE(AllGivenBack());
  EXPECT_FALSE(KeyADown());
  ASSERT_TRUE(WaitChild(*second, 10s).has_value());
}

// What a process has mapped, as /proc shows it.
std::string MapsOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return {std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
}

// The watcher killed before the helper used any desktop: its replacement,
// forked while the helper's threads run, finds every library a releaser
// uses mapped already, since it may load none (a lock of the loader held by
// another thread at the fork stays held in the child), and releases
// everything once the helper, used only then, is killed.
TEST_F(WatcherOnX11, AWatcherReplacedBeforeAnyDesktopWasUsedReleasesEverything) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  std::optional<pid_t> first;
  ASSERT_TRUE(testing::Eventually([&] { return (first = WatcherOf(h.Pid())).has_value(); }, 5s));
  ASSERT_EQ(kill(*first, SIGKILL), 0);
  const std::optional<pid_t> second = ReplacementWatcher(h.Pid(), *first);
  ASSERT_TRUE(second.has_value());
  const std::string before_use = MapsOf(*second);
  // The Wayland desktops' library, where the machine has it: an X11
  // session never uses it, yet a releaser might.
  if (dlopen("libwayland-client.so.0", RTLD_LAZY) != nullptr) {
    EXPECT_NE(before_use.find("/libwayland-client.so"), std::string::npos);
  }
  ASSERT_TRUE(HoldAndLend(h));
  ASSERT_EQ(WatcherOf(h.Pid()), second);
  // Whatever desktop library the helper has now, its watcher had already.
  const std::string after_use = MapsOf(h.Pid());
  for (const char* lib :
       {"/libX11.so", "/libXtst.so", "/libwayland-client.so", "/libxkbcommon.so"}) {
    if (after_use.find(lib) != std::string::npos) {
      EXPECT_NE(before_use.find(lib), std::string::npos) << lib;
    }
  }
  ASSERT_EQ(kill(h.Pid(), SIGKILL), 0);
  ASSERT_TRUE(h.Wait(5s).has_value());
  EXPECT_TRUE(AllGivenBack());
  EXPECT_FALSE(KeyADown());
  ASSERT_TRUE(WaitChild(*second, 10s).has_value());
}

// Whether this build runs a sanitizer, whose runtime starts tasks of its
// own (a background thread, a leak checker's tracer at exit) that count
// against the process limit too.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
    false;
#endif

// The process limit (RLIMIT_NPROC, which counts threads) with room for
// `room` tasks besides the helper: the helper needs two threads (the
// command reader, the server's deadline), its watcher a process. Only what
// the watcher covers may go without; a helper that cannot have its own
// threads ends at once, holding nothing, with status 1 and no answer. The
// limit counts every process of a user, so the helper runs as a user id of
// this test's own (no account, no other process), which makes the room
// exact whatever else runs on the machine.
TEST_F(FaultOnX11, AtTheProcessLimitTheWatcherGivesWayOrTheHelperEndsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "setting another user id needs root";
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own tasks take room under the limit";
  const std::string uid = std::to_string(200000 + getpid());
  const struct {
    int room;
    bool serves;   // else: ends at once with status 1
    bool watched;  // a watcher runs beside it
  } cases[] = {
      {3, true, true},    // room for all: as without a limit
      {2, true, false},   // the watcher gives its slot to the helper's thread
      {1, false, false},  // one of the helper's threads cannot start
      {0, false, false},  // neither can
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room));
    const std::string limit = std::to_string(1 + c.room);
    ChildProcess h({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                    "--nproc=" + limit + ":" + limit, "--", HelperPath()},
                   Env());
    ASSERT_TRUE(h.Started());
    if (!c.serves) {
      EXPECT_EQ(h.ExitCode(), 1);
      EXPECT_EQ(h.ReadAllStdout(), "");
      EXPECT_EQ(h.ReadAllStderr(), "");
      continue;
    }
    ASSERT_TRUE(ArmAndHold(h));
    EXPECT_EQ(WatcherOf(h.Pid()).has_value(), c.watched);
    h.CloseStdin();
    EXPECT_EQ(h.ExitCode(), 0);
    EXPECT_TRUE(state_->AllReleased(0ms));
    EXPECT_EQ(h.ReadAllStderr(), "");
  }
}

// A helper of its own that arms and holds one key, kept armed by Beat.
class Holder {
 public:
  Holder(const std::vector<std::string>& env, const char* key) : h_(HelperPath(), env) {
    const std::string display = FirstDisplay(Call(R"("op":"probe")"));
    ok_ = Call(R"("op":"arm","display":)" + display).find(",\"ok\":true") != std::string::npos &&
          Call(std::string(R"("op":"input","event":{"type":"key","code":")") + key +
               R"(","down":true})")
                  .find(",\"ok\":true") != std::string::npos;
  }
  bool Ok() const { return ok_; }
  // A heartbeat: the window of 3 s starts again.
  bool Beat() { return Call(R"("op":"heartbeat")").find(",\"ok\":true") != std::string::npos; }
  ChildProcess& Process() { return h_; }

 private:
  std::string Call(const std::string& members) {
    h_.Write("{\"id\":" + std::to_string(++id_) + "," + members + "}\n");
    return h_.ReadLine().value_or("");
  }
  ChildProcess h_;
  int id_ = 0;
  bool ok_ = false;
};

// Kills a helper and its watcher together, as a whole-app kill does: both
// stopped first, so that neither sees the other go and releases.
void KillWithItsWatcher(ChildProcess& h) {
  const std::optional<pid_t> watcher = WatcherOf(h.Pid());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_EQ(kill(*watcher, SIGSTOP), 0);
  ASSERT_EQ(kill(h.Pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(*watcher, SIGKILL), 0);
  ASSERT_EQ(kill(h.Pid(), SIGKILL), 0);
  ASSERT_TRUE(h.Wait(5s).has_value());
  ASSERT_TRUE(WaitChild(*watcher, 5s).has_value());
}

// The helper and its watcher killed together, as a cgroup kill or a
// container stop does (both stopped first, so that neither can act): what
// the helper held stays down until the next helper's first connection, or
// another helper's watcher, releases it. A live helper's key, held down
// too, is never touched.
TEST_F(WatcherOnX11, AHelperKilledWithItsWatcherIsReleasedByTheNextOrAnotherWatcher) {
  const struct {
    const char* name;
    bool by_next;  // else: by another helper's watcher
  } cases[] = {
      {"the next helper's first connection", true},
      {"another helper's watcher", false},
  };
  const int shift = *EvdevKeyCode("ShiftLeft") + 8;
  const int control = *EvdevKeyCode("ControlLeft") + 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connected before the kill, so that only its watcher can find it.
    std::optional<Holder> other;
    if (!c.by_next) {
      other.emplace(Env(), "ControlLeft");
      ASSERT_TRUE(other->Ok());
    }
    Holder live(Env(), "ShiftLeft");
    ASSERT_TRUE(live.Ok());
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(HoldAndLend(h, /*lend=*/false));
    ASSERT_NO_FATAL_FAILURE(KillWithItsWatcher(h));
    // Nobody released it.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(KeyADown() && state_->ButtonDown());

    ASSERT_TRUE(live.Beat());
    if (c.by_next) {
      ChildProcess next(HelperPath(), Env());
      ASSERT_TRUE(next.Started());
      next.Write("{\"id\":1,\"op\":\"probe\"}\n");
      ASSERT_TRUE(next.ReadLine().has_value());
      EXPECT_TRUE(testing::Eventually([&] { return !KeyADown() && !state_->ButtonDown(); }, 5s));
    } else {
      ASSERT_TRUE(other->Beat());
      ASSERT_TRUE(state_->KeyCodeDown(control));
      const std::optional<pid_t> other_watcher = WatcherOf(other->Process().Pid());
      ASSERT_TRUE(other_watcher.has_value());
      ASSERT_EQ(kill(other->Process().Pid(), SIGKILL), 0);
      ASSERT_TRUE(other->Process().Wait(5s).has_value());
      ASSERT_TRUE(WaitChild(*other_watcher, 10s).has_value());
      EXPECT_FALSE(state_->KeyCodeDown(control));
      EXPECT_FALSE(KeyADown());
      EXPECT_FALSE(state_->ButtonDown());
    }
    // The live helper's key, which the dead one held too, stays down.
    EXPECT_TRUE(state_->KeyCodeDown(shift));
    ASSERT_TRUE(live.Beat());
    live.Process().CloseStdin();
    ASSERT_TRUE(live.Process().Wait(10s).has_value());
    ASSERT_TRUE(state_->AllReleased());
  }
}

// A client of the test's own as a hostile neighbour would be: it writes the
// root window's lists of what helpers hold, owns their slots' selections,
// and holds keys itself through XTEST.
class Neighbour {
 public:
  explicit Neighbour(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
  ~Neighbour() {
    if (dpy_) XCloseDisplay(dpy_);  // lets go of every selection it owns
  }
  bool Ok() const { return dpy_ != nullptr; }

  Atom ListOf(int slot) const {
    return XInternAtom(dpy_, (kHeldPropertyPrefix + std::to_string(slot)).c_str(), False);
  }
  Atom SelectionOf(int slot) const {
    return XInternAtom(dpy_, (kHeldSelectionPrefix + std::to_string(slot)).c_str(), False);
  }
  // The first `n` slots nobody owns.
  std::vector<int> FreeSlots(std::size_t n) const {
    std::vector<int> out;
    for (int s = 0; s < kHeldSlots && out.size() < n; ++s) {
      if (XGetSelectionOwner(dpy_, SelectionOf(s)) == None) out.push_back(s);
    }
    return out;
  }
  // Writes slot's list: format 32 items, or the bytes of `items` for 8 and 16.
  void Write(int slot, Atom type, int format, const std::vector<unsigned long>& items) {
    std::vector<long> longs(items.begin(), items.end());
    std::vector<unsigned char> bytes(items.begin(), items.end());
    std::vector<unsigned short> shorts(items.begin(), items.end());
    const unsigned char* data = format == 32 ? reinterpret_cast<const unsigned char*>(longs.data())
                                : format == 16
                                    ? reinterpret_cast<const unsigned char*>(shorts.data())
                                    : bytes.data();
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), ListOf(slot), type, format, PropModeReplace,
                    data, static_cast<int>(items.size()));
    XSync(dpy_, False);
  }
  // Whether slot's list is there, with its type and format.
  bool Listed(int slot, Atom type, int format) const {
    Atom got_type = None;
    int got_format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), ListOf(slot), 0, 0, False, AnyPropertyType,
                       &got_type, &got_format, &n, &after, &data);
    if (data) XFree(data);
    return got_type == type && got_format == format;
  }
  void Delete(int slot) {
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), ListOf(slot));
    XSync(dpy_, False);
  }
  // Every slot's selection owned by a window of its own, as a helper would.
  // As a helper's window would (with a helper's mark on it), or as any
  // other client's.
  void OwnEverySlot(bool marked_as_a_helper) {
    const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    if (marked_as_a_helper) {
      const long one = 1;
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_DESKTOP_INPUT_LENDER", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
    }
    for (int s = 0; s < kHeldSlots; ++s) XSetSelectionOwner(dpy_, SelectionOf(s), w, CurrentTime);
    XSync(dpy_, False);
  }
  void Key(int keycode, bool down) {
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
};

// Lists that no helper wrote, in a slot nobody owns, found by a fresh
// helper at its first connection. Only what such a list names, the server
// shows down and no live helper lists goes up; a list in any other shape
// than a helper's (type, format, more items than a helper ever lists) is
// left as it is. Beside each, a plain list naming a key the neighbour holds
// shows that the helper has looked at the lists by the time the rest is
// checked.
TEST_F(FaultOnX11, ForgedHeldListsReleaseNothingButWhatIsDownAndLeftByNoLiveHelper) {
  Neighbour n(x_.DisplayName());
  ASSERT_TRUE(n.Ok());
  Holder live(Env(), "ShiftLeft");
  ASSERT_TRUE(live.Ok());
  const int live_key = *EvdevKeyCode("ShiftLeft") + 8;
  const int idle = *EvdevKeyCode("KeyA") + 8;         // nobody holds it
  const int down = *EvdevKeyCode("KeyQ") + 8;         // the neighbour holds it
  const int marker = *EvdevKeyCode("KeyW") + 8;       // the neighbour holds it, listed plainly
  const unsigned long button1 = kHeldButtonBase + 1;  // not down
  std::vector<unsigned long> huge(100000, static_cast<unsigned long>(idle));
  huge.front() = static_cast<unsigned long>(down);
  const struct {
    const char* name;
    Atom type;
    int format;
    std::vector<unsigned long> items;
    bool taken;  // released what it names and deleted; else left as it is
  } cases[] = {
      {"keys nobody holds, a live helper's key and the neighbour's",
       XA_CARDINAL,
       32,
       {static_cast<unsigned long>(idle), static_cast<unsigned long>(live_key),
        static_cast<unsigned long>(down), button1},
       true},
      {"out-of-range values around the neighbour's key",
       XA_CARDINAL,
       32,
       {0, 7, kHeldButtonBase, kHeldButtonBase + 6, 0x1ff, 0xffffffff, 0x7fffffff,
        static_cast<unsigned long>(down), static_cast<unsigned long>(down)},
       true},
      {"a string", XA_STRING, 8, {static_cast<unsigned long>(down)}, false},
      {"16-bit items", XA_CARDINAL, 16, {static_cast<unsigned long>(down)}, false},
      {"atoms", XA_ATOM, 32, {static_cast<unsigned long>(down)}, false},
      {"more items than any helper lists", XA_CARDINAL, 32, huge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(live.Beat());
    const std::vector<int> slots = n.FreeSlots(2);
    ASSERT_EQ(slots.size(), 2u);
    n.Key(down, true);
    n.Key(marker, true);
    n.Write(slots[0], c.type, c.format, c.items);
    n.Write(slots[1], XA_CARDINAL, 32, {static_cast<unsigned long>(marker)});
    ASSERT_TRUE(state_->KeyCodeDown(down) && state_->KeyCodeDown(marker));

    ChildProcess next(HelperPath(), Env());
    ASSERT_TRUE(next.Started());
    next.Write("{\"id\":1,\"op\":\"probe\"}\n");
    ASSERT_NE(next.ReadLine().value_or("").find(R"("ok":true)"), std::string::npos);
    ASSERT_TRUE(testing::Eventually([&] { return !state_->KeyCodeDown(marker); }, 5s));
    EXPECT_FALSE(n.Listed(slots[1], XA_CARDINAL, 32));

    EXPECT_EQ(state_->KeyCodeDown(down), !c.taken);
    EXPECT_EQ(n.Listed(slots[0], c.type, c.format), !c.taken);
    EXPECT_TRUE(state_->KeyCodeDown(live_key));
    EXPECT_FALSE(state_->KeyCodeDown(idle));
    EXPECT_FALSE(state_->ButtonDown());

    next.CloseStdin();
    EXPECT_EQ(next.ExitCode(), 0);
    n.Key(down, false);
    n.Delete(slots[0]);
  }
  live.Process().CloseStdin();
  ASSERT_TRUE(live.Process().Wait(10s).has_value());
  EXPECT_TRUE(state_->AllReleased());
}

// A neighbour that owns every slot's selection leaves a helper without a
// slot, and so without a list: it still serves, and its watcher still
// releases what it held once it is killed.
TEST_F(WatcherOnX11, AHelperWithoutASlotStillServesAndIsReleasedByItsWatcher) {
  Neighbour n(x_.DisplayName());
  ASSERT_TRUE(n.Ok());
  // One that poses as helpers: no slot is left.
  n.OwnEverySlot(/*marked_as_a_helper=*/true);
  ASSERT_TRUE(n.FreeSlots(1).empty());
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(HoldAndLend(h, /*lend=*/false));
  for (int s = 0; s < kHeldSlots; ++s) EXPECT_FALSE(n.Listed(s, XA_CARDINAL, 32)) << s;
  const std::optional<pid_t> watcher = WatcherOf(h.Pid());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_EQ(kill(h.Pid(), SIGKILL), 0);
  ASSERT_TRUE(h.Wait(5s).has_value());
  EXPECT_TRUE(AllGivenBack());
  ASSERT_TRUE(WaitChild(*watcher, 10s).has_value());
}

// The slots' selections are hints too: a client that is no helper and takes
// the slot of a helper killed with its watcher keeps nothing of it down.
TEST_F(WatcherOnX11, ASlotTakenByAClientThatIsNoHelperKeepsNothingDown) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(HoldAndLend(h, /*lend=*/false));
  ASSERT_NO_FATAL_FAILURE(KillWithItsWatcher(h));
  Neighbour n(x_.DisplayName());
  ASSERT_TRUE(n.Ok());
  n.OwnEverySlot(/*marked_as_a_helper=*/false);
  ASSERT_TRUE(KeyADown() && state_->ButtonDown());
  ChildProcess next(HelperPath(), Env());
  ASSERT_TRUE(next.Started());
  next.Write("{\"id\":1,\"op\":\"probe\"}\n");
  ASSERT_TRUE(next.ReadLine().has_value());
  EXPECT_TRUE(testing::Eventually([&] { return !KeyADown() && !state_->ButtonDown(); }, 5s));
  next.CloseStdin();
  ASSERT_TRUE(next.Wait(10s).has_value());
}
}  // namespace

// Sends one command and reads its answer; the answer without its id, and
// how long it took. "<no answer>" when none came within 5 s.
std::pair<std::string, std::chrono::milliseconds> Timed(ChildProcess& h, int id,
                                                        const std::string& members) {
  const auto t0 = std::chrono::steady_clock::now();
  h.Write("{\"id\":" + std::to_string(id) + "," + members + "}\n");
  std::string answer = h.ReadLine().value_or("<no answer>");
  const std::string prefix = "{\"id\":" + std::to_string(id);
  if (answer.rfind(prefix, 0) == 0) answer = answer.substr(prefix.size());
  return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)};
}

const char kText[] = R"("op":"input","event":{"type":"text","text":"x"})";

// The bound on an answer that has to wait for the server, or that must not
// hang, checked in these tests: one command's budget, and as much again as
// room for a loaded machine (under a sanitizer), far from a hang and from
// waits that add up. Whether something waited at all is told by its
// answer, or against kServerDeadline, never by a tight figure.
constexpr auto kPromptly = kCommandWaitLimit + 2s;
const char kMove[] = R"("op":"input","event":{"type":"move","x":0.25,"y":0.25,"position":2})";

// Resumes a stopped server on every way out of a test.
struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

// The server stops answering while the key and the button are down. What
// does not wait on it (a move) is answered with success, which a wait on a
// stopped server never ends in; what waits (text) is answered at the
// deadline as on a lost server, and so is every command while it stays
// stopped, without waiting again. Once it resumes, the next command
// connects again and lets go of what was down.
TEST_F(FaultOnX11, StoppedServerIsLostAtTheDeadlineAndReleasedOnceItResumes) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(ArmAndHold(h));
  ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
  Resume resume{x_.Pid()};
  auto [moved, move_time] = Timed(h, 10, kMove);
  EXPECT_EQ(moved, kOk) << "after " << move_time.count() << " ms";
  auto [typed, text_time] = Timed(h, 11, kText);
  EXPECT_EQ(typed, R"(,"ok":false,"version":2,"permission":true,"error":"input_denied"})");
  EXPECT_GE(text_time, kServerDeadline - 50ms);
  EXPECT_LT(text_time, kPromptly);
  for (int id = 12; id < 15; ++id) {
    auto [probed, probe_time] = Timed(h, id, R"("op":"probe")");
    EXPECT_EQ(probed,
              R"(,"ok":false,"version":2,"permission":false,"error":"display_unavailable"})");
    EXPECT_LT(probe_time, kServerDeadline) << "waited again";
  }
  ASSERT_EQ(kill(x_.Pid(), SIGCONT), 0);
  bool back = testing::Eventually(
      [&, id = 20]() mutable {
        return Timed(h, id++, R"("op":"probe")").first.find(R"("ok":true)") != std::string::npos;
      },
      5s);
  EXPECT_TRUE(back) << "the helper never connected again";
  EXPECT_TRUE(state_->AllReleased());
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.ReadAllStderr(), "");
}

// The input ends while the server is stopped: the helper ends promptly,
// waiting on the server no longer than the deadline. (What it wrote last is
// lost with the connection: a resumed server closes a connection that has
// hung up without reading what is queued on it.)
TEST_F(FaultOnX11, EndOfInputWhileTheServerIsStoppedEndsPromptly) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(ArmAndHold(h));
  ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
  Resume resume{x_.Pid()};
  const auto t0 = std::chrono::steady_clock::now();
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(std::chrono::milliseconds(5000)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptly);
  EXPECT_EQ(h.ReadAllStderr(), "");
}

// The server stopped across the helper's end: the releases it never read
// are lost with the helper's connection, and the watcher releases
// everything once the server resumes, however the helper ended.
TEST_F(WatcherOnX11, ServerStoppedAcrossTheEndIsReleasedOnceItResumes) {
  const struct {
    const char* name;
    int sig;  // 0: the parent closes stdin
  } cases[] = {{"stdin closed", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess h(HelperPath(), Env());
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(HoldAndLend(h));
    const std::optional<pid_t> watcher = WatcherOf(h.Pid());
    ASSERT_TRUE(watcher.has_value());
    {
      ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
      Resume resume{x_.Pid()};
      if (c.sig == 0) {
        h.CloseStdin();
      } else {
        ASSERT_EQ(kill(h.Pid(), c.sig), 0);
      }
      ASSERT_TRUE(h.Wait(10s).has_value()) << "the helper waited for the stopped server";
    }
    EXPECT_TRUE(AllGivenBack());
    EXPECT_FALSE(KeyADown());
    const std::optional<int> watcher_status = WaitChild(*watcher, 10s);
    ASSERT_TRUE(watcher_status.has_value());
    EXPECT_TRUE(WIFEXITED(*watcher_status) && WEXITSTATUS(*watcher_status) == 0);
  }
}

// Keycodes lent on a connection that is then lost (the server stopped while
// they are lent, a command waiting on it) are given back by the next
// connection, at once and with no text to come, and the helper still ends
// with nothing left for its watcher. The next connection knows them from
// the helper's own record of its loans, not from the root window's list
// that any helper reads: here that list is gone when it connects (emptied
// by another client while the server is stopped), so a helper that relied
// on the list would leave them lent.
TEST_F(WatcherOnX11, KeycodesLentOnALostConnectionAreGivenBackByTheNext) {
  ::Display* other = XOpenDisplay(x_.DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  struct Closer {
    ::Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{other};
  const Atom list = XInternAtom(other, kLentProperty, False);
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(HoldAndLend(h, /*lend=*/false));
  // Stopped while they are still lent (within their hold after the text):
  // lent again if the hold passed first.
  bool lent = false;
  for (int id = 30; id < 35 && !lent; ++id) {
    h.Write("{\"id\":" + std::to_string(id) + R"(,"op":"input","event":{"type":"text","text":")" +
            kLentText + "\"}}\n");
    ASSERT_EQ(h.ReadLine(20s), "{\"id\":" + std::to_string(id) + kOk);
    lent = state_->Keymap() != keymap_;
    if (lent) {
      ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
    }
  }
  ASSERT_TRUE(lent) << "every hold passed before the server stopped";
  {
    Resume resume{x_.Pid()};
    EXPECT_EQ(Timed(h, 40, kText).first,
              R"(,"ok":false,"version":2,"permission":true,"error":"input_denied"})");
    // Queued while the server is stopped: it reads this before the helper's
    // next connection says a word.
    XDeleteProperty(other, DefaultRootWindow(other), list);
    XFlush(other);
  }
  const bool back = testing::Eventually(
      [&, id = 41]() mutable {
        return Timed(h, id++, R"("op":"probe")").first.find(R"("ok":true)") != std::string::npos;
      },
      5s);
  ASSERT_TRUE(back) << "the helper never connected again";
  EXPECT_TRUE(AllGivenBack());
  const std::optional<pid_t> watcher = WatcherOf(h.Pid());
  ASSERT_TRUE(watcher.has_value());
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  // The helper waited for its watcher, which had nothing left to do.
  EXPECT_EQ(kill(*watcher, 0), -1);
}

// A release posted while the server is stopped, into a connection that is
// then lost, is not forgotten: the next connection posts it again.
TEST_F(FaultOnX11, AReleaseIntoAStoppedServerIsPostedAgainOnceItResumes) {
  ChildProcess h(HelperPath(), Env());
  ASSERT_TRUE(h.Started());
  ASSERT_TRUE(ArmAndHold(h));
  {
    ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
    Resume resume{x_.Pid()};
    // Releases the key and the button; text then waits on the server until
    // the connection is lost at the deadline.
    Timed(h, 10, R"("op":"stop")");
    Timed(h, 11, kText);
  }
  const bool back = testing::Eventually(
      [&, id = 20]() mutable {
        return Timed(h, id++, R"("op":"probe")").first.find(R"("ok":true)") != std::string::npos;
      },
      5s);
  EXPECT_TRUE(back) << "the helper never connected again";
  EXPECT_TRUE(state_->AllReleased());
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
}

// A display whose socket takes the connection and never says a word: the
// first command is answered at the deadline, every later one at once, and
// the end of the input still ends the helper.
TEST(FaultOnX11Socket, ADisplayThatNeverAnswersHangsNothing) {
  const int number = 5000 + static_cast<int>(getpid() % 20000);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Where Xlib looks first for ":N" on Linux: the abstract socket.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 16), 0);

  ChildProcess h(HelperPath(), {"DISPLAY=:" + std::to_string(number)});
  ASSERT_TRUE(h.Started());
  auto [first, first_time] = Timed(h, 1, R"("op":"probe")");
  EXPECT_EQ(first, R"(,"ok":false,"version":2,"permission":false,"error":"display_unavailable"})");
  EXPECT_LT(first_time, kPromptly);
  for (int id = 2; id < 5; ++id) {
    auto [later, later_time] = Timed(h, id, R"("op":"permission")");
    EXPECT_EQ(later, R"(,"ok":true,"version":2,"permission":false})");
    EXPECT_LT(later_time, kServerDeadline) << "waited again";
  }
  const auto t0 = std::chrono::steady_clock::now();
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptly);
  EXPECT_EQ(h.ReadAllStderr(), "");
  close(listener);
}

// A display whose socket answers the connection setup with a header that
// promises more, then says no more (as a server that stops mid-answer
// does): the setup the helper waits for never completes, and yet every
// command is answered, the first within the deadline, and the end of the
// input ends the helper.
TEST(FaultOnX11Socket, ASetupAnswerThatStallsHangsNothing) {
  const int number = 25000 + static_cast<int>(getpid() % 20000);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 16), 0);
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  // Accepts every connection and sends it the first 8 bytes of a setup
  // reply that announces 100 units more; keeps each open, silent.
  std::thread server([listener, stop_fd = stop[0]] {
    std::vector<int> open;
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(p, 2, 30000) <= 0 || p[1].revents != 0) break;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const unsigned char header[8] = {1, 0, 11, 0, 0, 0, 100, 0};
      if (send(c, header, sizeof header, MSG_NOSIGNAL) != sizeof header) {
        close(c);
        continue;
      }
      open.push_back(c);
    }
    for (int c : open) close(c);
  });

  ChildProcess h(HelperPath(), {"DISPLAY=:" + std::to_string(number)});
  ASSERT_TRUE(h.Started());
  EXPECT_EQ(Timed(h, 1, R"("op":"probe")").first,
            R"(,"ok":false,"version":2,"permission":false,"error":"display_unavailable"})");
  for (int id = 2; id < 5; ++id) {
    EXPECT_EQ(Timed(h, id, R"("op":"permission")").first,
              R"(,"ok":true,"version":2,"permission":false})");
  }
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.ReadAllStderr(), "");
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  server.join();
  close(stop[0]);
  close(stop[1]);
  close(listener);
}

// --- A server slow to answer against one that is stopped.

// A listening socket where Xlib looks first for ":N": the abstract one, at
// a number nobody else took; its display name, or "" with no socket.
std::pair<int, std::string> ListenAsDisplay() {
  for (int number = 30000 + static_cast<int>(getpid() % 20000), tries = 0; tries < 100;
       ++number, ++tries) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0) {
      return {fd, ":" + std::to_string(number)};
    }
    close(fd);
  }
  return {-1, ""};
}

// A socket connected to the abstract socket of display ":N"; -1 on failure.
int DialDisplay(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + name.substr(name.find(':') + 1);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stand-in for a server on a loaded machine: a relay to the real one that
// holds each connection's first answer back for `hold` while it keeps a
// processor busy, as a server does that has work queued; everything else
// goes through as it comes. Silenced, it stays busy and passes nothing on
// any connection, old or new: a server that runs and never answers.
class BusyRelay {
 public:
  BusyRelay(const std::string& upstream, std::chrono::milliseconds hold)
      : upstream_(upstream), hold_(hold) {
    std::tie(listener_, name_) = ListenAsDisplay();
    if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~BusyRelay() {
    if (accepter_.joinable()) {
      stopping_ = true;
      (void)!write(stop_[1], "x", 1);
      accepter_.join();
    }
    if (spinner_.joinable()) spinner_.join();
    for (std::thread& t : relays_) t.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  BusyRelay(const BusyRelay&) = delete;
  BusyRelay& operator=(const BusyRelay&) = delete;

  const std::string& DisplayName() const { return name_; }
  void Silence() {
    silent_ = true;
    spinner_ = std::thread([this] {
      while (!stopping_) std::this_thread::yield();
    });
  }

 private:
  void Accept() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, 30000) <= 0 || p[1].revents != 0) return;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = DialDisplay(upstream_);
      if (server < 0) {
        close(client);
        continue;
      }
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  void Relay(int client, int server) {
    const auto accepted = std::chrono::steady_clock::now();
    bool held = false;
    char buf[65536];
    while (!stopping_) {
      if (silent_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        const int from = p[i].fd, to = i == 0 ? server : client;
        if (from == server && !held) {
          // Busy, not asleep, until the hold has passed.
          while (std::chrono::steady_clock::now() < accepted + hold_) {
          }
          held = true;
        }
        const ssize_t n = read(from, buf, sizeof buf);
        done = n <= 0 || send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) break;
    }
    close(client);
    close(server);
  }

  std::string upstream_;
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  std::string name_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::vector<std::thread> relays_;  // the accepter's until it has ended
  std::thread accepter_;
  std::thread spinner_;
};

// A fresh helper whose server takes longer than the deadline to answer the
// connection setup, busy rather than stopped: its first probe finds the
// display. And one whose server is stopped: the probe is answered
// display_unavailable at the deadline, well before a busy server's limit,
// and the display is found once the server resumes.
TEST_F(FaultOnX11, AFreshHelperWaitsForABusyServerAndNotForAStoppedOne) {
  {
    BusyRelay relay(x_.DisplayName(), kServerDeadline + 300ms);
    ASSERT_FALSE(relay.DisplayName().empty());
    ChildProcess h(HelperPath(), {"DISPLAY=" + relay.DisplayName()});
    ASSERT_TRUE(h.Started());
    auto [probed, probe_time] = Timed(h, 1, R"("op":"probe")");
    EXPECT_EQ(probed.rfind(R"(,"ok":true)", 0), 0u) << probed;
    EXPECT_GT(probe_time, kServerDeadline) << "the relay held nothing back";
    h.CloseStdin();
    EXPECT_EQ(h.ExitCode(), 0);
  }
  ASSERT_EQ(kill(x_.Pid(), SIGSTOP), 0);
  ChildProcess h(HelperPath(), Env());
  {
    Resume resume{x_.Pid()};
    ASSERT_TRUE(h.Started());
    auto [probed, probe_time] = Timed(h, 1, R"("op":"probe")");
    EXPECT_EQ(probed,
              R"(,"ok":false,"version":2,"permission":false,"error":"display_unavailable"})");
    EXPECT_LT(probe_time, kBusyServerLimit) << "a stopped server was waited for as a busy one";
  }
  const bool back = testing::Eventually(
      [&, id = 2]() mutable {
        return Timed(h, id++, R"("op":"probe")").first.find(R"("ok":true)") != std::string::npos;
      },
      5s);
  EXPECT_TRUE(back) << "the helper never connected";
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.ReadAllStderr(), "");
}

// A local server that goes on running and never answers again, with a key
// and a button held: the text that waits on it fails, and its failure
// releases what was held, which has the server reconnected within the same
// command. Each command is answered within the budget of one command,
// however many waits it meets (before, the waits of the text and of the
// reconnect added up to twice the budget).
TEST_F(FaultOnX11, ARunningServerThatNeverAnswersHoldsNoCommandPastItsBudget) {
  BusyRelay relay(x_.DisplayName(), 0ms);
  ASSERT_FALSE(relay.DisplayName().empty());
  ChildProcess h(HelperPath(), {"DISPLAY=" + relay.DisplayName()});
  ASSERT_TRUE(h.Started());
  const std::string display = FirstDisplay(Timed(h, 1, R"("op":"probe")").first);
  ASSERT_EQ(Timed(h, 2, R"("op":"arm","display":)" + display).first, kOk);
  int id = 3;
  for (const char* press : kPress) ASSERT_EQ(Timed(h, id++, press).first, kOk);
  relay.Silence();
  for (const char* members :
       {kText, R"("op":"stop")", R"("op":"probe")", kText, R"("op":"probe")"}) {
    SCOPED_TRACE(members);
    auto [answer, took] = Timed(h, id++, members);
    EXPECT_NE(answer, "<no answer>");
    // Half a budget of room for a loaded machine; two budgets are what the
    // waits added up to before.
    EXPECT_LT(took, kCommandWaitLimit * 3 / 2);
  }
  h.CloseStdin();
  EXPECT_EQ(h.ExitCode(), 0);
  EXPECT_EQ(h.ReadAllStderr(), "");
}

}  // namespace desktopinput
