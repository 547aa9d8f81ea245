// The Windows helper end to end under Wine: a private Xvfb, a fresh Wine
// prefix with a persistent wineserver, our target window covering the
// screen and logging every input message it receives, and the helper driven
// over pipes from here as a parent would drive it. The target's log is the
// oracle: what an application received, not what the helper meant to send.
//
// Needs DESKTOPINPUT_WINDOWS_BUILD, the cross build's directory (with
// desktop-input.exe and desktop-input-target.exe); the wine64 loader is
// taken from DESKTOPINPUT_WINE, else /usr/lib/wine/wine64, else PATH.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/helper_session.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/tool_runner.h"
#include "desktopinput/testing/xvfb_test_util.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using testing::ButtonEvent;
using testing::ChildProcess;
using testing::KeyEvent;
using testing::MoveEvent;
using testing::RunTool;
using testing::TextEvent;
using testing::WheelEvent;
using testing::Xvfb;

std::string Env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string WineLoader() {
  std::string w = Env("DESKTOPINPUT_WINE");
  if (!w.empty()) return w;
  if (access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
  return "wine64";
}

// One input message as the target logged it, split into words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The whole of a file under /proc, empty when it cannot be read.
std::string ProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Unix processes of the program `name` (such as "desktop-input.exe")
// that Wine runs in `prefix`, not yet ended (a zombie has ended). Wine
// shows a program's path first in the process's command line.
std::vector<pid_t> WineProcesses(const std::string& prefix, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + pid;
    const std::string cmdline = ProcFile(dir + "/cmdline");
    const std::size_t exe = cmdline.find(".exe");
    if (exe == std::string::npos) continue;
    const std::string program = cmdline.substr(0, exe + 4);
    if (program.size() <= name.size() ||
        program.compare(program.size() - name.size(), name.size(), name) != 0 ||
        (program[program.size() - name.size() - 1] != '/' &&
         program[program.size() - name.size() - 1] != '\\')) {
      continue;
    }
    const std::string env = ProcFile(dir + "/environ");
    if (env.find(std::string("WINEPREFIX=") + prefix + '\0') == std::string::npos) continue;
    const std::string stat = ProcFile(dir + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) continue;
    out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

std::vector<pid_t> Watchers(const std::string& prefix) {
  return WineProcesses(prefix, "desktop-input-watcher.exe");
}

// Waits, at most `bound`, until `done` holds; whether it did.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The Windows helper as its parent drives it; defined below.
class Helper;

// Xvfb, the prefix, the wineserver and the target window, shared by every
// test: each Wine start costs, the first one of a prefix most.
class WineDesktop : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    build_ = Env("DESKTOPINPUT_WINDOWS_BUILD");
    if (build_.empty()) return;
    xvfb_ = std::make_unique<Xvfb>();
    if (!xvfb_->Started()) return;
    char dir[] = "/tmp/desktop-input-wine-XXXXXX";
    if (!mkdtemp(dir)) return;
    prefix_ = dir;
    // Replacing what the developer's environment has of the same names: a
    // fresh prefix, nothing from the developer's; no debug output (the
    // helper's standard error must stay empty); no offer to install the
    // .NET and HTML engines.
    env_ = {"DISPLAY=" + xvfb_->DisplayName(), "WINEPREFIX=" + prefix_, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml="};
    // A server that outlives each process, so that later starts are quick.
    if (int rc = Run({"wineserver", "-p"}); rc != 0) {
      failure_ = "wineserver -p: " + std::to_string(rc);
      return;
    }
    if (int rc = Run({WineLoader(), "wineboot", "-i"}); rc != 0) {
      failure_ = "wineboot -i: " + std::to_string(rc);
      return;
    }
    target_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{WineLoader(), build_ + "/desktop-input-target.exe"}, env_);
    // The pointer may already be inside the new window, which logs that.
    std::optional<std::string> ready;
    do {
      ready = target_->ReadLine(60s);
    } while (ready && ready->rfind("ready ", 0) != 0);
    if (!ready) {
      failure_ = "the target said nothing: " + target_->ReadAllStderr(1s);
      return;
    }
    std::vector<std::string> w = Words(*ready);
    ready_ = w.size() == 6 && w[0] == "ready";
    if (ready_) {
      screen_ = {std::stol(w[1]), std::stol(w[2]), std::stol(w[3]), std::stol(w[4])};
      foreground_ = w[5] == "1";
    }
  }

  static void TearDownTestSuite() {
    if (target_) {
      target_->CloseStdin();
      target_->Wait(10s);
      target_.reset();
    }
    if (!prefix_.empty()) {
      Run({"wineserver", "-k"});
      std::error_code ec;
      std::filesystem::remove_all(prefix_, ec);
      prefix_.clear();
    }
    xvfb_.reset();
  }

 protected:
  void SetUp() override {
    if (build_.empty()) GTEST_SKIP() << "DESKTOPINPUT_WINDOWS_BUILD names no cross build";
    ASSERT_TRUE(xvfb_->Started());
    ASSERT_TRUE(ready_) << "the target window did not come up: " << failure_;
    ASSERT_TRUE(foreground_) << "the target window is not in front";
    Drain();
  }

  // Runs a tool with the suite's environment; its exit code, -1 when it did
  // not end within two minutes (the first start of a prefix takes long).
  static int Run(const std::vector<std::string>& argv) {
    return RunTool(argv, {.env = env_, .timeout = 120s}).exit_code;
  }

  // Forgets what the target logged so far.
  static void Drain() {
    while (target_->ReadLine(50ms)) {
    }
  }

  // The target's next line.
  static std::string Next(std::chrono::milliseconds timeout = 5s) {
    return target_->ReadLine(timeout).value_or("(nothing)");
  }

  // Moves the pointer to pixel (x, y) and returns `line` once the target
  // logs it, else what went wrong. Under load Wine's X11 driver in the
  // target may report a point the pointer has already left (the X server's
  // crossing notice of an earlier move, handled after the next one): the
  // target logs a move back to a point visited before, and Windows, which
  // merges queued moves, may even hand it that report in place of the
  // move's own. Such lines (those in `earlier`) are skipped; when `line`
  // has not come within 1 s, the target is asked where the system has the
  // pointer, and that must be (x, y). Any other line is returned.
  static std::string MoveTo(Helper& h, double nx, double ny, long x, long y,
                            const std::string& line, const std::set<std::string>& earlier);

  // The target's next line that starts with `kind`; the others are dropped.
  static std::string NextOf(const std::string& kind) {
    for (;;) {
      std::string l = Next();
      if (l == "(nothing)" || l.rfind(kind + " ", 0) == 0) return l;
    }
  }

  struct Screen {
    long x, y, width, height;
  };
  static std::string build_;
  static std::unique_ptr<Xvfb> xvfb_;
  static std::string prefix_;
  static std::vector<std::string> env_;
  static std::unique_ptr<ChildProcess> target_;
  static bool ready_, foreground_;
  static std::string failure_;  // why the suite could not be set up
  static Screen screen_;
};

std::string WineDesktop::build_;
std::unique_ptr<Xvfb> WineDesktop::xvfb_;
std::string WineDesktop::prefix_;
std::vector<std::string> WineDesktop::env_;
std::unique_ptr<ChildProcess> WineDesktop::target_;
bool WineDesktop::ready_ = false;
std::string WineDesktop::failure_;
bool WineDesktop::foreground_ = false;
WineDesktop::Screen WineDesktop::screen_{};

// The Windows helper as its parent drives it.
class Helper : public testing::HelperSession {
 public:
  explicit Helper(const std::vector<std::string>& env, const std::string& build)
      : Helper({WineLoader(), build + "/desktop-input.exe"}, env) {}
  // Started by another program, `argv`.
  Helper(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : HelperSession(argv, env, 10s) {}

  // Sends one command and returns its answer, without the id when that is
  // the command's.
  std::string Send(const std::string& op, const std::string& rest = {}) {
    if (op == "arm" || op == "heartbeat") beat_ = std::chrono::steady_clock::now();
    return Call("\"op\":\"" + op + "\"" + rest);
  }
  static std::string Ok() { return std::string(kOk); }
  // Arms on the one display that probe lists; the display's JSON.
  std::string Arm() {
    const std::vector<std::string> displays = Displays();
    if (displays.size() != 1 || Send("arm", ",\"display\":" + displays[0]) != Ok()) return {};
    return displays[0];
  }
  std::string Move(double x, double y) { return Armed(MoveEvent(x, y, ++position_)); }
  std::string Button(int button, bool down, double x, double y) {
    return Armed(ButtonEvent(button, down, x, y, ++position_));
  }
  std::string Wheel(double dx, double dy, double x, double y) {
    return Armed(WheelEvent(dx, dy, x, y));
  }
  std::string Key(const std::string& code, bool down) { return Armed(KeyEvent(code, down)); }
  std::string Text(const std::u32string& text) { return Armed(TextEvent(text)); }

 private:
  // As a parent does, a heartbeat once a second while events go out: on a
  // loaded machine a test's events under Wine can outlast the window of
  // 3 s. A test that lets the window end sends no events meanwhile.
  std::string Armed(const std::string& event) {
    if (std::chrono::steady_clock::now() - beat_ >= 1s) (void)Send("heartbeat");
    return Input(event);
  }

  long position_ = 0;
  std::chrono::steady_clock::time_point beat_ = std::chrono::steady_clock::now();
};

std::string WineDesktop::MoveTo(Helper& h, double nx, double ny, long x, long y,
                                const std::string& line, const std::set<std::string>& earlier) {
  if (const std::string answer = h.Move(nx, ny); answer != Helper::Ok()) return answer;
  // The next line that is not an earlier position, or nullopt at the
  // deadline.
  auto next = [&](std::chrono::steady_clock::time_point deadline) -> std::optional<std::string> {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      std::optional<std::string> l = target_->ReadLine(left);
      if (!l || !earlier.contains(*l)) return l;
    }
  };
  std::optional<std::string> l = next(std::chrono::steady_clock::now() + 1s);
  if (l) return *l;
  // Armed for the wait below too.
  if (const std::string answer = h.Send("heartbeat"); answer != Helper::Ok()) return answer;
  if (!target_->Write("?\n")) return "(the target cannot be asked)";
  const std::string at = "cursor " + std::to_string(x) + " " + std::to_string(y);
  l = next(std::chrono::steady_clock::now() + 10s);
  // The move's own line may still come, late, before the answer.
  if (l == line) l = next(std::chrono::steady_clock::now() + 10s);
  if (l == at) return line;
  return "(no " + line + "; then " + l.value_or("nothing") + ")";
}

TEST_F(WineDesktop, ProbeListsTheScreenAndMovesHitEveryPixelOfARow) {
  Helper h(env_, build_);
  const std::string display = h.Arm();
  ASSERT_EQ(display, "{\"id\":\"1\",\"x\":" + std::to_string(screen_.x) + ",\"y\":" +
                         std::to_string(screen_.y) + ",\"width\":" + std::to_string(screen_.width) +
                         ",\"height\":" + std::to_string(screen_.height) + "}");
  ASSERT_EQ(screen_.width, 1280);  // Xvfb's screen, in Wine's pixels
  const long row = screen_.height / 3;
  const double ny = static_cast<double>(row) / static_cast<double>(screen_.height - 1);
  auto line = [](long x, long y) {
    return "move " + std::to_string(x) + " " + std::to_string(y) + " -";
  };
  // Start off the row, so that every move below changes the position.
  ASSERT_EQ(h.Move(0.5, 0.5), h.Ok());
  Drain();
  std::set<std::string> earlier{line(640, 400)};
  auto beat = std::chrono::steady_clock::now();
  for (long x = 0; x < screen_.width; ++x) {
    // A heartbeat every half second, however slow the moves are.
    if (std::chrono::steady_clock::now() - beat >= 500ms) {
      ASSERT_EQ(h.Send("heartbeat"), h.Ok());
      beat = std::chrono::steady_clock::now();
    }
    const double nx = static_cast<double>(x) / static_cast<double>(screen_.width - 1);
    const std::string want = line(x, row);
    ASSERT_EQ(MoveTo(h, nx, ny, x, row, want, earlier), want);
    earlier.insert(want);
  }
  // The corners.
  const struct {
    double nx, ny;
    long x, y;
  } corners[] = {{0, 0, 0, 0}, {1, 0, 1279, 0}, {1, 1, 1279, 799}, {0, 1, 0, 799}};
  for (const auto& c : corners) {
    const std::string want = line(c.x, c.y);
    EXPECT_EQ(MoveTo(h, c.nx, c.ny, c.x, c.y, want, earlier), want);
    earlier.insert(want);
  }
  ASSERT_EQ(h.Send("stop"), h.Ok());
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

TEST_F(WineDesktop, ClicksDoubleClicksAndDrags) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  // (0.25, 0.25) is pixel (320, 200): 319.75 and 199.75, rounded.
  ASSERT_EQ(h.Button(0, true, 0.25, 0.25), h.Ok());
  EXPECT_EQ(NextOf("button"), "button 0 down 320 200");
  ASSERT_EQ(h.Button(0, false, 0.25, 0.25), h.Ok());
  EXPECT_EQ(Next(), "button 0 up 320 200");
  // Windows counts the second quick press at the same place itself.
  ASSERT_EQ(h.Button(0, true, 0.25, 0.25), h.Ok());
  EXPECT_EQ(Next(), "button 0 dblclk 320 200");
  ASSERT_EQ(h.Button(0, false, 0.25, 0.25), h.Ok());
  EXPECT_EQ(Next(), "button 0 up 320 200");
  // Middle and right, somewhere else (no double click across buttons).
  for (int b : {1, 2}) {
    ASSERT_EQ(h.Button(b, true, 0.5, 0.5), h.Ok());
    ASSERT_EQ(h.Button(b, false, 0.5, 0.5), h.Ok());
  }
  EXPECT_EQ(NextOf("button"), "button 1 down 640 400");
  EXPECT_EQ(Next(), "button 1 up 640 400");
  EXPECT_EQ(Next(), "button 2 down 640 400");
  EXPECT_EQ(Next(), "button 2 up 640 400");
  // A drag: the moves carry the held button, the release lands at the end.
  ASSERT_EQ(h.Button(0, true, 0.1, 0.1), h.Ok());
  EXPECT_EQ(NextOf("button"), "button 0 down 128 80");
  ASSERT_EQ(h.Move(0.2, 0.15), h.Ok());
  EXPECT_EQ(Next(), "move 256 120 0");
  ASSERT_EQ(h.Move(0.3, 0.2), h.Ok());
  EXPECT_EQ(Next(), "move 384 160 0");
  ASSERT_EQ(h.Button(0, false, 0.3, 0.2), h.Ok());
  EXPECT_EQ(Next(), "button 0 up 384 160");
  ASSERT_EQ(h.Send("stop"), h.Ok());
  EXPECT_EQ(Next(200ms), "(nothing)");  // nothing was held
}

TEST_F(WineDesktop, WheelsTurnAtTheEventsPointWithRemaindersCarried) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  // 100 pixels down are one notch towards the user (negative).
  ASSERT_EQ(h.Wheel(0, 100, 0.5, 0.25), h.Ok());
  EXPECT_EQ(NextOf("wheel"), "wheel v -120 640 200");
  ASSERT_EQ(h.Wheel(-50, 0, 0.5, 0.25), h.Ok());
  EXPECT_EQ(Next(), "wheel h -60 640 200");
  ASSERT_EQ(h.Wheel(25, -200, 0.5, 0.25), h.Ok());
  EXPECT_EQ(Next(), "wheel v 240 640 200");
  EXPECT_EQ(Next(), "wheel h 30 640 200");
  // Half a pixel is 0.6 units: the second one makes a whole unit.
  ASSERT_EQ(h.Wheel(0, 0.5, 0.5, 0.25), h.Ok());
  ASSERT_EQ(h.Wheel(0, 0.5, 0.5, 0.25), h.Ok());
  EXPECT_EQ(Next(), "wheel v -1 640 200");
  ASSERT_EQ(h.Send("stop"), h.Ok());
}

// What Windows reports for each key position: the virtual key of a US
// layout (generic for the modifiers, as WM_KEYDOWN carries it), the scan
// code and the extended bit. Written out here, apart from the adapter.
struct ExpectedKey {
  const char* code;
  unsigned vk, scan, extended;
};
const ExpectedKey kKeys[] = {
    {"KeyA", 0x41, 0x1e, 0},         {"KeyB", 0x42, 0x30, 0},
    {"KeyC", 0x43, 0x2e, 0},         {"KeyD", 0x44, 0x20, 0},
    {"KeyE", 0x45, 0x12, 0},         {"KeyF", 0x46, 0x21, 0},
    {"KeyG", 0x47, 0x22, 0},         {"KeyH", 0x48, 0x23, 0},
    {"KeyI", 0x49, 0x17, 0},         {"KeyJ", 0x4a, 0x24, 0},
    {"KeyK", 0x4b, 0x25, 0},         {"KeyL", 0x4c, 0x26, 0},
    {"KeyM", 0x4d, 0x32, 0},         {"KeyN", 0x4e, 0x31, 0},
    {"KeyO", 0x4f, 0x18, 0},         {"KeyP", 0x50, 0x19, 0},
    {"KeyQ", 0x51, 0x10, 0},         {"KeyR", 0x52, 0x13, 0},
    {"KeyS", 0x53, 0x1f, 0},         {"KeyT", 0x54, 0x14, 0},
    {"KeyU", 0x55, 0x16, 0},         {"KeyV", 0x56, 0x2f, 0},
    {"KeyW", 0x57, 0x11, 0},         {"KeyX", 0x58, 0x2d, 0},
    {"KeyY", 0x59, 0x15, 0},         {"KeyZ", 0x5a, 0x2c, 0},
    {"Digit0", 0x30, 0x0b, 0},       {"Digit1", 0x31, 0x02, 0},
    {"Digit2", 0x32, 0x03, 0},       {"Digit3", 0x33, 0x04, 0},
    {"Digit4", 0x34, 0x05, 0},       {"Digit5", 0x35, 0x06, 0},
    {"Digit6", 0x36, 0x07, 0},       {"Digit7", 0x37, 0x08, 0},
    {"Digit8", 0x38, 0x09, 0},       {"Digit9", 0x39, 0x0a, 0},
    {"F1", 0x70, 0x3b, 0},           {"F2", 0x71, 0x3c, 0},
    {"F3", 0x72, 0x3d, 0},           {"F4", 0x73, 0x3e, 0},
    {"F5", 0x74, 0x3f, 0},           {"F6", 0x75, 0x40, 0},
    {"F7", 0x76, 0x41, 0},           {"F8", 0x77, 0x42, 0},
    {"F9", 0x78, 0x43, 0},           {"F10", 0x79, 0x44, 0},
    {"F11", 0x7a, 0x57, 0},          {"F12", 0x7b, 0x58, 0},
    {"Enter", 0x0d, 0x1c, 0},        {"Escape", 0x1b, 0x01, 0},
    {"Backspace", 0x08, 0x0e, 0},    {"Tab", 0x09, 0x0f, 0},
    {"Space", 0x20, 0x39, 0},        {"Delete", 0x2e, 0x53, 1},
    {"Insert", 0x2d, 0x52, 1},       {"Home", 0x24, 0x47, 1},
    {"End", 0x23, 0x4f, 1},          {"PageUp", 0x21, 0x49, 1},
    {"PageDown", 0x22, 0x51, 1},     {"ArrowUp", 0x26, 0x48, 1},
    {"ArrowDown", 0x28, 0x50, 1},    {"ArrowLeft", 0x25, 0x4b, 1},
    {"ArrowRight", 0x27, 0x4d, 1},   {"ShiftLeft", 0x10, 0x2a, 0},
    {"ShiftRight", 0x10, 0x36, 0},   {"ControlLeft", 0x11, 0x1d, 0},
    {"ControlRight", 0x11, 0x1d, 1}, {"AltLeft", 0x12, 0x38, 0},
    {"AltRight", 0x12, 0x38, 1},     {"MetaLeft", 0x5b, 0x5b, 1},
    {"MetaRight", 0x5c, 0x5c, 1},    {"Minus", 0xbd, 0x0c, 0},
    {"Equal", 0xbb, 0x0d, 0},        {"BracketLeft", 0xdb, 0x1a, 0},
    {"BracketRight", 0xdd, 0x1b, 0}, {"Backslash", 0xdc, 0x2b, 0},
    {"Semicolon", 0xba, 0x27, 0},    {"Quote", 0xde, 0x28, 0},
    {"Backquote", 0xc0, 0x29, 0},    {"Comma", 0xbc, 0x33, 0},
    {"Period", 0xbe, 0x34, 0},       {"Slash", 0xbf, 0x35, 0},
};

std::string KeyLine(const ExpectedKey& k, bool down, const char* held) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "key %s %x %x %u %s", down ? "down" : "up", k.vk, k.scan,
                k.extended, held);
  return buf;
}

// A modifier holds itself while down.
const char* HeldBy(const std::string& code) {
  if (code.rfind("Shift", 0) == 0) return "S";
  if (code.rfind("Control", 0) == 0) return "C";
  if (code.rfind("Alt", 0) == 0) return "A";
  if (code.rfind("Meta", 0) == 0) return "W";
  return "-";
}

TEST_F(WineDesktop, EveryKeyArrivesAtItsPosition) {
  ASSERT_EQ(std::size(kKeys), AcceptedKeyNames().size());
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  int n = 0;
  for (const ExpectedKey& k : kKeys) {
    SCOPED_TRACE(k.code);
    if (++n % 20 == 0) {
      ASSERT_EQ(h.Send("heartbeat"), h.Ok());
    }
    ASSERT_EQ(h.Key(k.code, true), h.Ok());
    EXPECT_EQ(NextOf("key"), KeyLine(k, true, HeldBy(k.code)));
    ASSERT_EQ(h.Key(k.code, false), h.Ok());
    EXPECT_EQ(NextOf("key"), KeyLine(k, false, "-"));
  }
  ASSERT_EQ(h.Send("stop"), h.Ok());
}

TEST_F(WineDesktop, ModifiersApplyToTheKeysPressedWithThem) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  const struct {
    const char* modifier;
    const char* held;
    const char* key_down;  // the letter's press as it arrives
    const char* chr;       // and what it types
  } cases[] = {
      {"ShiftLeft", "S", "key down 41 1e 0 S", "char 41"},    // A
      {"ShiftRight", "S", "key down 41 1e 0 S", "char 41"},   // A
      {"ControlLeft", "C", "key down 41 1e 0 C", "char 1"},   // Ctrl+A
      {"ControlRight", "C", "key down 41 1e 0 C", "char 1"},  // Ctrl+A
      {"AltLeft", "A", "key down 41 1e 0 A", "char 61"},      // a system character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modifier);
    ASSERT_EQ(h.Key(c.modifier, true), h.Ok());
    ASSERT_EQ(h.Key("KeyA", true), h.Ok());
    ASSERT_EQ(h.Key("KeyA", false), h.Ok());
    ASSERT_EQ(h.Key(c.modifier, false), h.Ok());
    EXPECT_EQ(Words(Next())[0], "key");  // the modifier
    EXPECT_EQ(Next(), c.key_down);
    EXPECT_EQ(Next(), c.chr);
    EXPECT_EQ(NextOf("key").substr(0, 11), "key up 41 1");
    EXPECT_EQ(Words(NextOf("key")).back(), "-");
  }
  ASSERT_EQ(h.Send("stop"), h.Ok());
}

TEST_F(WineDesktop, TextArrivesWholeAsUtf16UnitsAstralOnesInPairs) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  // "aé€😀𝄞!" and a quote.
  ASSERT_EQ(h.Text(U"a\u00e9\u20ac\U0001F600\U0001D11E!\""), h.Ok());
  for (const char* unit : {"61", "e9", "20ac", "d83d", "de00", "d834", "dd1e", "21", "22"}) {
    EXPECT_EQ(NextOf("char"), std::string("char ") + unit);
  }
  // A text changes no modifier: a capital letter comes without Shift.
  ASSERT_EQ(h.Text(U"Z"), h.Ok());
  EXPECT_EQ(NextOf("char"), "char 5a");
  ASSERT_EQ(h.Send("stop"), h.Ok());
}

// Every way out releases what is held: a stop, a missed heartbeat, the end
// of the input, and a parent that stops reading and closes its end.
TEST_F(WineDesktop, ReleasesOnStop) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  ASSERT_EQ(h.Key("ShiftLeft", true), h.Ok());
  ASSERT_EQ(h.Button(2, true, 0.5, 0.5), h.Ok());
  EXPECT_EQ(NextOf("key"), "key down 10 2a 0 S");
  EXPECT_EQ(NextOf("button"), "button 2 down 640 400");
  ASSERT_EQ(h.Send("stop"), h.Ok());
  std::vector<std::string> released = {Next(), Next()};
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"button 2 up 640 400", "key up 10 2a 0 -"}));
  // Disarmed: input is refused and nothing arrives.
  EXPECT_NE(h.Key("KeyA", true), h.Ok());
  EXPECT_EQ(Next(200ms), "(nothing)");
}

TEST_F(WineDesktop, ReleasesWhenTheHeartbeatStops) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  ASSERT_EQ(h.Key("KeyQ", true), h.Ok());
  EXPECT_EQ(NextOf("key"), "key down 51 10 0 -");
  const auto pressed = std::chrono::steady_clock::now();
  // Nothing arrives before the window of 3 s has passed, the release soon after.
  EXPECT_EQ(NextOf("key"), "key up 51 10 0 -");
  const auto after = std::chrono::steady_clock::now() - pressed;
  EXPECT_GE(after, 2900ms);
  EXPECT_LT(after, 4500ms);
  const std::string answer = h.Send("heartbeat");
  EXPECT_NE(answer.find("not_armed"), std::string::npos) << answer;
}

TEST_F(WineDesktop, ReleasesAtTheEndOfInputAndExitsZero) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  ASSERT_EQ(h.Key("ControlRight", true), h.Ok());
  // 0.75 × 1279 = 959.25 and 0.75 × 799 = 599.25.
  ASSERT_EQ(h.Button(0, true, 0.75, 0.75), h.Ok());
  EXPECT_EQ(NextOf("key"), "key down 11 1d 1 C");
  EXPECT_EQ(NextOf("button"), "button 0 down 959 599");
  h.Process().CloseStdin();
  std::vector<std::string> released = {Next(), Next()};
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"button 0 up 959 599", "key up 11 1d 1 -"}));
  EXPECT_EQ(h.Process().ReadAllStdout(), "");
  EXPECT_EQ(h.Process().ExitCode(), 0);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
  // Everything was released in order: the watcher was told, and is gone.
  EXPECT_TRUE(Eventually([] { return Watchers(prefix_).empty(); }));
  EXPECT_EQ(Next(300ms), "(nothing)");
}

// What the helper cannot release itself, its watcher does: the helper ended
// by TerminateProcess (taskkill /F) or killed outright as a crash would end
// it. The watcher is held stopped across the helper's end, to show that the
// helper's output closes while the watcher lives (it holds no copy) and
// that nothing else releases; once resumed it releases and exits.
TEST_F(WineDesktop, TheWatcherReleasesWhatAHelperEndedFromOutsideHeld) {
  const struct {
    const char* how;
    std::function<void(Helper&)> end;
  } ways[] = {
      {"TerminateProcess",
       [](Helper&) {
         EXPECT_EQ(Run({WineLoader(), "taskkill", "/F", "/IM", "desktop-input.exe"}), 0);
       }},
      {"SIGKILL", [](Helper& h) { EXPECT_EQ(kill(h.Process().Pid(), SIGKILL), 0); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    ASSERT_TRUE(Eventually([] { return Watchers(prefix_).empty(); }));
    Helper h(env_, build_);
    ASSERT_FALSE(h.Arm().empty());
    ASSERT_EQ(h.Key("KeyQ", true), h.Ok());
    ASSERT_EQ(h.Button(0, true, 0.25, 0.25), h.Ok());
    EXPECT_EQ(NextOf("key"), "key down 51 10 0 -");
    EXPECT_EQ(NextOf("button"), "button 0 down 320 200");
    std::vector<pid_t> watchers;
    ASSERT_TRUE(Eventually([&] { return !(watchers = Watchers(prefix_)).empty(); }));
    ASSERT_EQ(watchers.size(), 1u);
    const pid_t watcher = watchers[0];
    ASSERT_EQ(kill(watcher, SIGSTOP), 0);

    way.end(h);
    ASSERT_TRUE(h.Process().Wait(60s).has_value());
    // The output reaches its end well before the bound, the watcher alive.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Process().ReadAllStdout(60s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the output stayed open";
    EXPECT_EQ(Watchers(prefix_), std::vector<pid_t>{watcher});
    EXPECT_EQ(Next(300ms), "(nothing)");  // nothing else releases them

    ASSERT_EQ(kill(watcher, SIGCONT), 0);
    std::vector<std::string> released = {Next(60s), Next(60s)};
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"button 0 up 320 200", "key up 51 10 0 -"}));
    EXPECT_TRUE(Eventually([] { return Watchers(prefix_).empty(); })) << "the watcher stayed";
    EXPECT_EQ(Next(300ms), "(nothing)");  // each released once
  }
}

// In a job that lets processes break away, the watcher does and outlives
// the job's end (TerminateJobObject); in one that does not, it starts
// inside the job all the same, and releases when the helper alone is ended.
TEST_F(WineDesktop, TheWatcherReleasesWhenTheHelpersJobIsEnded) {
  std::string helper = "Z:" + build_ + "/desktop-input.exe";
  std::replace(helper.begin(), helper.end(), '/', '\\');
  const struct {
    const char* job;
    std::function<void()> end;
    double y;  // where the button is pressed: not twice at one point (a double click)
    const char* down;
    const char* up;
  } cases[] = {
      {"breakaway",
       [] {
         EXPECT_EQ(Run({WineLoader(), build_ + "/desktop-input-job.exe", "end", "di-breakaway"}),
                   0);
       },
       0.25, "button 2 down 640 200", "button 2 up 640 200"},
      {"fixed",
       [] {
         EXPECT_EQ(Run({WineLoader(), "taskkill", "/F", "/IM", "desktop-input.exe"}), 0);
       },
       0.75, "button 2 down 640 599", "button 2 up 640 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(Eventually([] { return Watchers(prefix_).empty(); }));
    Helper h({WineLoader(), build_ + "/desktop-input-job.exe", "run", std::string("di-") + c.job,
              c.job, helper},
             env_);
    ASSERT_FALSE(h.Arm().empty());
    ASSERT_EQ(h.Key("KeyE", true), h.Ok());
    ASSERT_EQ(h.Button(2, true, 0.5, c.y), h.Ok());
    EXPECT_EQ(NextOf("key"), "key down 45 12 0 -");
    EXPECT_EQ(NextOf("button"), c.down);
    std::vector<pid_t> watchers;
    ASSERT_TRUE(Eventually([&] { return (watchers = Watchers(prefix_)).size() == 1; }));
    // Held stopped, so that it cannot release before the job's end would
    // reach it: what it releases after, it released as a survivor.
    ASSERT_EQ(kill(watchers[0], SIGSTOP), 0);
    c.end();
    EXPECT_TRUE(Eventually([] { return WineProcesses(prefix_, "desktop-input.exe").empty(); }));
    EXPECT_EQ(Watchers(prefix_), watchers) << "ended with the job";
    ASSERT_EQ(kill(watchers[0], SIGCONT), 0);
    ASSERT_TRUE(h.Process().Wait(60s).has_value());
    std::vector<std::string> released = {Next(60s), Next(60s)};
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{c.up, "key up 45 12 0 -"}));
    EXPECT_TRUE(Eventually([] { return Watchers(prefix_).empty(); })) << "the watcher stayed";
  }
}

// A normal end with nothing held: the watcher, there all along, is told and
// exits with the helper, releasing nothing.
TEST_F(WineDesktop, ANormalEndWithNothingHeldLeavesNoWatcherBehind) {
  ASSERT_TRUE(Eventually([] { return Watchers(prefix_).empty(); }));
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  EXPECT_TRUE(Eventually([] { return Watchers(prefix_).size() == 1; }));
  ASSERT_EQ(h.Key("KeyW", true), h.Ok());
  ASSERT_EQ(h.Key("KeyW", false), h.Ok());
  EXPECT_EQ(NextOf("key"), "key down 57 11 0 -");
  EXPECT_EQ(NextOf("key"), "key up 57 11 0 -");
  ASSERT_EQ(h.Send("stop"), h.Ok());
  h.Process().CloseStdin();
  EXPECT_EQ(h.Process().ExitCode(60s), 0);
  EXPECT_EQ(h.Process().ReadAllStdout(), "");
  EXPECT_TRUE(Eventually([] { return Watchers(prefix_).empty(); })) << "the watcher stayed";
  EXPECT_EQ(Next(300ms), "(nothing)");
}

TEST_F(WineDesktop, ReleasesAndExitsOneWhenTheAnswerCannotBeWritten) {
  Helper h(env_, build_);
  ASSERT_FALSE(h.Arm().empty());
  ASSERT_EQ(h.Key("AltLeft", true), h.Ok());
  EXPECT_EQ(NextOf("key"), "key down 12 38 0 A");
  // The parent is gone: its end of the output is closed, then its input.
  h.Process().CloseStdout();
  ASSERT_TRUE(h.Process().Write("{\"id\":9,\"op\":\"heartbeat\"}\n"));
  EXPECT_EQ(NextOf("key"), "key up 12 38 0 -");
  EXPECT_EQ(h.Process().ExitCode(), 1);
  EXPECT_EQ(h.Process().ReadAllStderr(), "");
}

}  // namespace
}  // namespace desktopinput

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
