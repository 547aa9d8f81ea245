// The executable on a real desktop stack of the portal: headless mutter
// with the portal's GNOME backend, or KWin with its KDE backend; PipeWire,
// the consent dialog answered through the accessibility bus as a person
// would, and a recorder client (testing/screen_recorder_linux.c) whose lines
// are what an application receives. Run inside scripts/portal-session,
// which gives it that desktop and names it in DESKTOPINPUT_DESKTOP ("gnome"
// or "kde"); DESKTOPINPUT_BIN, DESKTOPINPUT_SCREEN_RECORDER and
// DESKTOPINPUT_CONSENT name the helper, the recorder and the consent driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/helper_session.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/tool_runner.h"

namespace desktopinput::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kOk = "\"ok\":true,\"version\":2,\"permission\":true}";
std::string Failed(const std::string& code, bool permission) {
  return std::string("\"ok\":false,\"version\":2,\"permission\":") +
         (permission ? "true" : "false") + ",\"error\":\"" + code + "\"}";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// KWin with the portal's KDE backend, rather than mutter with GNOME's.
bool OnKde() { return Env("DESKTOPINPUT_DESKTOP") == "kde"; }
// Plasma 5.27's backend grants a caller outside a sandbox (as the tests'
// helper is) without a dialog: only a notification says so.
// Where a point in surface coordinates arrives: KWin's are whole pixels
// (the helper rounds), mutter's in 1/256 of a pixel.
double Arrives(double v) { return OnKde() ? std::round(v) : std::round(v * 256) / 256; }
constexpr const char* kKdeAsksNobody =
    "KDE 5.27 grants a helper outside a sandbox without asking: there is no dialog to answer";

// Evdev codes (linux/input-event-codes.h), written out here rather than
// taken from the table under test.
const std::map<std::string, int> kEvdev = {
    {"KeyA", 30},       {"KeyB", 48},        {"KeyC", 46},         {"KeyD", 32},
    {"KeyE", 18},       {"KeyF", 33},        {"KeyG", 34},         {"KeyH", 35},
    {"KeyI", 23},       {"KeyJ", 36},        {"KeyK", 37},         {"KeyL", 38},
    {"KeyM", 50},       {"KeyN", 49},        {"KeyO", 24},         {"KeyP", 25},
    {"KeyQ", 16},       {"KeyR", 19},        {"KeyS", 31},         {"KeyT", 20},
    {"KeyU", 22},       {"KeyV", 47},        {"KeyW", 17},         {"KeyX", 45},
    {"KeyY", 21},       {"KeyZ", 44},        {"Digit1", 2},        {"Digit2", 3},
    {"Digit3", 4},      {"Digit4", 5},       {"Digit5", 6},        {"Digit6", 7},
    {"Digit7", 8},      {"Digit8", 9},       {"Digit9", 10},       {"Digit0", 11},
    {"F1", 59},         {"F2", 60},          {"F3", 61},           {"F4", 62},
    {"F5", 63},         {"F6", 64},          {"F7", 65},           {"F8", 66},
    {"F9", 67},         {"F10", 68},         {"F11", 87},          {"F12", 88},
    {"Enter", 28},      {"Escape", 1},       {"Backspace", 14},    {"Tab", 15},
    {"Space", 57},      {"Delete", 111},     {"Insert", 110},      {"Home", 102},
    {"End", 107},       {"PageUp", 104},     {"PageDown", 109},    {"ArrowUp", 103},
    {"ArrowDown", 108}, {"ArrowLeft", 105},  {"ArrowRight", 106},  {"ShiftLeft", 42},
    {"ShiftRight", 54}, {"ControlLeft", 29}, {"ControlRight", 97}, {"AltLeft", 56},
    {"AltRight", 100},  {"MetaLeft", 125},   {"MetaRight", 126},   {"Minus", 12},
    {"Equal", 13},      {"BracketLeft", 26}, {"BracketRight", 27}, {"Backslash", 43},
    {"Semicolon", 39},  {"Quote", 40},       {"Backquote", 41},    {"Comma", 51},
    {"Period", 52},     {"Slash", 53},
};
constexpr int kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;

// One line of the recorder, split into its words.
struct Seen {
  std::string kind;
  std::vector<std::string> args;
  int Int(std::size_t i) const { return std::stoi(args.at(i)); }
  double Num(std::size_t i) const { return std::stod(args.at(i)); }
};

// The recorder client, and everything it has printed so far.
class Recorder {
 public:
  Recorder() : p_(Env("DESKTOPINPUT_SCREEN_RECORDER"), {}) {}
  bool Ready() {
    auto seen = Until(
        [](const std::vector<Seen>& all) { return !all.empty() && all.back().kind == "ready"; },
        seconds(20));
    if (seen.empty() || seen.back().kind != "ready") return false;
    outputs_ = seen.back().Int(0);
    seen_.clear();
    return true;
  }
  int Outputs() const { return outputs_; }

  // Reads lines until `done` holds for all read since the last Clear(), or
  // the timeout; returns them. (A key already down when the keyboard came,
  // as the first press of a new seat keyboard comes inside the keyboard's
  // enter event, is a press line of its own.)
  std::vector<Seen> Until(const std::function<bool(const std::vector<Seen>&)>& done,
                          milliseconds timeout = seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(seen_)) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::optional<std::string> line = p_.ReadLine(left);
      if (!line) break;
      std::istringstream in(*line);
      Seen s;
      in >> s.kind;
      for (std::string w; in >> w;) s.args.push_back(w);
      if (s.kind == "seat") {
        const std::string& d = s.args.at(0);
        if (d.rfind("no", 0) == 0) {
          devices_.erase(d.substr(2));
        } else {
          devices_.insert(d);
        }
        continue;
      }
      seen_.push_back(s);
    }
    return seen_;
  }
  std::vector<Seen> UntilCount(const std::string& kind, std::size_t n,
                               milliseconds timeout = seconds(10)) {
    return Until([&](const std::vector<Seen>& all) { return Count(all, kind) >= n; }, timeout);
  }
  void Clear() { seen_.clear(); }
  // Waits until the recorder listens to the seat's pointer and keyboard.
  bool HasDevices() {
    Until([this](const std::vector<Seen>&) { return devices_.size() == 2; }, seconds(10));
    return devices_.size() == 2;
  }

  static std::vector<Seen> Only(const std::vector<Seen>& all, const std::string& kind) {
    std::vector<Seen> out;
    for (const Seen& s : all) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }
  static std::size_t Count(const std::vector<Seen>& all, const std::string& kind) {
    return Only(all, kind).size();
  }

 private:
  ChildProcess p_;
  std::vector<Seen> seen_;
  std::set<std::string> devices_;  // "pointer", "keyboard": the seat's, once bound
  int outputs_ = 0;
};

// The helper on pipes, as the parent runs it; the portal's calls may take
// their time on a loaded machine.
class Helper : public HelperSession {
 public:
  Helper() : HelperSession({}, seconds(20)) {}
  // Started in an app's scope (its cgroup.procs), where the portal reads an
  // app id, as it does for a sandboxed program.
  explicit Helper(const std::string& app_scope)
      : HelperSession({"sh", "-c", "echo $$ >\"$0\" && exec \"$1\"", app_scope, HelperPath()}, {},
                      seconds(20)) {}
};

// The consent driver, answering the next dialog.
class Consent {
 public:
  explicit Consent(const std::string& answer, const std::string& timeout = "60")
      : p_(std::vector<std::string>{"python3", Env("DESKTOPINPUT_CONSENT"), answer, "--timeout",
                                    timeout},
           {}) {}
  ChildProcess& Process() { return p_; }
  std::optional<int> ExitCode() { return p_.ExitCode(seconds(60)); }

 private:
  ChildProcess p_;
};

class PortalDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("WAYLAND_DISPLAY").empty()) {
      GTEST_SKIP() << "no desktop session: run inside scripts/portal-session";
    }
    recorder_.emplace();
    ASSERT_TRUE(recorder_->Ready()) << "the recorder did not show its windows";
  }

  // Starts a helper and has the person grant it keyboard and pointer.
  std::unique_ptr<Helper> Granted() {
    auto h = std::make_unique<Helper>();
    if (OnKde()) {
      EXPECT_EQ(h->Call("\"op\":\"permission\"", seconds(60)), kOk);
      EXPECT_TRUE(recorder_->HasDevices());
      return h;
    }
    Consent consent("share-with-interaction");
    EXPECT_EQ(h->Call("\"op\":\"permission\"", seconds(60)), kOk);
    EXPECT_EQ(consent.ExitCode(), 0);
    // What comes before a client has bound a device of the seat is lost to
    // it; the helper's consent makes them known, and the test waits for the
    // recorder to have them, as any application would before it is used.
    EXPECT_TRUE(recorder_->HasDevices());
    return h;
  }
  // A helper granted and armed on display 0, with the recorder's record
  // of the consent cleared.
  std::unique_ptr<Helper> Armed(std::size_t display = 0) {
    auto h = Granted();
    EXPECT_TRUE(h->ArmOn(display));
    recorder_->Clear();
    return h;
  }
  void End(Helper& h) {
    h.Process().CloseStdin();
    EXPECT_EQ(h.Process().ExitCode(), 0);
    EXPECT_EQ(h.Process().ReadAllStderr(), "");
  }

  std::optional<Recorder> recorder_;
  std::vector<int> window_of_display_;
};

// The consent as the person gives it: only keyboard and pointer both count.
TEST_F(PortalDesktop, ThePermissionIsThePersonsConsent) {
  if (OnKde()) GTEST_SKIP() << kKdeAsksNobody;
  struct {
    const char* answer;
    bool granted;
  } const answers[] = {
      {"share-with-interaction", true},  // the switch turned on, then Share
      {"share", false},                  // the screen only: the switch's default, off
      {"cancel", false},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.answer);
    Helper h;
    // Before any consent nothing is asked and nothing is granted.
    EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), Failed("not_armed", false));
    Consent consent(a.answer);
    EXPECT_EQ(h.Call("\"op\":\"permission\"", seconds(60)),
              std::string("\"ok\":true,\"version\":2,\"permission\":") +
                  (a.granted ? "true" : "false") + "}");
    EXPECT_EQ(consent.ExitCode(), 0);
    const std::vector<std::string> ds = h.Displays();
    ASSERT_EQ(ds.size(), static_cast<std::size_t>(recorder_->Outputs()));
    EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]),
              a.granted ? kOk : Failed("permission_required", false));
    if (a.granted) {
      EXPECT_EQ(h.Input(MoveEvent(0.5, 0.5)), kOk);
      // Asking again keeps the session: no second dialog, still granted
      // (and disarmed, as every "permission" leaves it).
      Consent none("watch", "2");
      EXPECT_EQ(h.Call("\"op\":\"permission\""), kOk);
      EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), Failed("not_armed", true));
      EXPECT_EQ(none.ExitCode(), 2) << "a second dialog was shown";
    }
    End(h);
  }
}

// The version of the portal's remote desktop, as the session bus reports it
// ("(<uint32 2>,)"); 0 when it cannot be read.
int RemoteDesktopVersion() {
  ChildProcess get(std::vector<std::string>{"gdbus", "call", "--session", "--dest",
                                            "org.freedesktop.portal.Desktop", "--object-path",
                                            "/org/freedesktop/portal/desktop", "--method",
                                            "org.freedesktop.DBus.Properties.Get",
                                            "org.freedesktop.portal.RemoteDesktop", "version"},
                   {}, {.stdin_stream = Stream::kNull, .stderr_stream = Stream::kNull});
  const std::string line = get.ReadLine(seconds(10)).value_or("");
  int version = 0;
  return std::sscanf(line.c_str(), "(<uint32 %d>,)", &version) == 1 ? version : 0;
}

// The token of a permission answer that must have one, and the answer
// without it (as it would be without the token).
std::pair<std::string, std::string> SplitToken(const std::string& answer) {
  const std::string key = ",\"token\":\"";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return {"", answer};
  const std::size_t end = answer.find('"', at + key.size());
  if (end == std::string::npos) return {"", answer};
  return {answer.substr(at + key.size(), end - at - key.size()),
          answer.substr(0, at) + answer.substr(end + 1)};
}

// Consent the person lets the desktop remember: the answer to a permission
// that asks for it carries a token; a later helper given that token is
// granted with no dialog, and one the portal does not know (made up, or
// revoked since) brings the dialog back. A portal that remembers nothing
// (before the remote desktop's version 2) asks as always and the answers
// are those without a token.
TEST_F(PortalDesktop, ConsentRememberedThroughItsTokenIsNotAskedAgain) {
  if (OnKde()) GTEST_SKIP() << kKdeAsksNobody;
  const int version = RemoteDesktopVersion();
  ASSERT_GT(version, 0);
  const bool remembers = version >= 2;
  // Asks with `token`, answers the dialog when `dialog`; the token returned.
  int asked = 0;
  const auto ask = [&](const std::string& token, bool dialog) {
    ++asked;
    SCOPED_TRACE("token \"" + token + "\"" + (dialog ? ", the dialog answered" : ", no dialog"));
    Helper h;
    Consent consent(dialog ? "share-with-interaction" : "watch", dialog ? "60" : "3");
    const auto [next, rest] =
        SplitToken(h.Call("\"op\":\"permission\",\"token\":\"" + token + "\"", seconds(60)));
    EXPECT_EQ(rest, kOk);
    EXPECT_EQ(next.empty(), !remembers) << next;
    EXPECT_EQ(consent.ExitCode(), dialog ? 0 : 2) << (dialog ? "no dialog" : "a dialog was shown");
    // The grant is whole: input reaches the window. A dialog that is going
    // takes the moves that come before it has gone, and a move to where the
    // pointer is reports nothing: each move goes a pixel further along a
    // row of this ask's own until one arrives (as a motion, or as the
    // pointer's enter).
    EXPECT_TRUE(recorder_->HasDevices());
    EXPECT_TRUE(h.ArmOn(0));
    recorder_->Clear();
    bool arrived = false;
    const double y = asked / 10.0;
    for (int x = 0; x < 100 && !arrived; ++x) {
      // The heartbeats go on meanwhile, as the parent's would.
      if (h.Call("\"op\":\"heartbeat\"") != kOk ||
          h.Input(MoveEvent(x / 1279.0, y, x + 1)) != kOk) {
        break;
      }
      const auto there = [x](const Seen& s) {
        return (s.kind == "motion" || s.kind == "enter") && s.Num(1) == x;
      };
      const std::vector<Seen> seen = recorder_->Until(
          [&](const std::vector<Seen>& all) { return std::any_of(all.begin(), all.end(), there); },
          milliseconds(100));
      arrived = std::any_of(seen.begin(), seen.end(), there);
    }
    EXPECT_TRUE(arrived) << "no move arrived";
    End(h);
    return next;
  };
  const std::string first = ask("", true);
  if (!remembers) {
    // Nothing to restore: a token the portal cannot take asks again.
    ask("a-token-from-elsewhere", true);
    return;
  }
  // Granted without asking; the token for next time (the portal may keep
  // the one it was given) is good again.
  const std::string again = ask(first, false);
  ASSERT_FALSE(again.empty());
  EXPECT_FALSE(ask(again, false).empty());
  ask("00000000-0000-4000-8000-000000000000", true);  // never given
  // Revoked, as the person may: the portal's permission store forgets it.
  ChildProcess revoke(
      std::vector<std::string>{
          "gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
          "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
          "org.freedesktop.impl.portal.PermissionStore.Delete", "remote-desktop", again},
      {}, {.stdin_stream = Stream::kNull, .stdout_stream = Stream::kNull});
  ASSERT_EQ(revoke.ExitCode(seconds(10)), 0);
  ask(again, true);
}

// On KDE 5.27 the helper is granted with no dialog shown, and the grant
// holds as on GNOME: asked again, it keeps the session.
TEST_F(PortalDesktop, KdeGrantsAHelperOutsideASandboxWithoutADialog) {
  if (!OnKde()) GTEST_SKIP() << "GNOME always asks";
  Helper h;
  Consent none("watch", "3");
  EXPECT_EQ(h.Call("\"op\":\"permission\"", seconds(60)), kOk);
  const std::vector<std::string> ds = h.Displays();
  ASSERT_FALSE(ds.empty());
  EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]), kOk);
  EXPECT_EQ(h.Call("\"op\":\"permission\""), kOk);
  EXPECT_EQ(h.Call("\"op\":\"heartbeat\""), Failed("not_armed", true));
  EXPECT_EQ(none.ExitCode(), 2) << "a dialog was shown";
  End(h);
}

// A helper the portal knows an app id for is asked in KDE's dialog, which
// the person answers: Share grants keyboard and pointer with the screens,
// Cancel nothing.
TEST_F(PortalDesktop, KdeAsksAHelperWithAnAppIdInItsDialog) {
  if (!OnKde()) GTEST_SKIP() << "KDE's dialog";
  const std::string scope = Env("DESKTOPINPUT_APP_SCOPE");
  if (scope.empty()) GTEST_SKIP() << "no cgroup here to give the helper an app id in";
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "share" : "cancel");
    Helper h(scope);
    Consent consent(share ? "share-with-interaction" : "cancel");
    EXPECT_EQ(h.Call("\"op\":\"permission\"", seconds(60)),
              std::string("\"ok\":true,\"version\":2,\"permission\":") +
                  (share ? "true" : "false") + "}");
    EXPECT_EQ(consent.ExitCode(), 0) << "the dialog was not answered";
    const std::vector<std::string> ds = h.Displays();
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]),
              share ? kOk : Failed("permission_required", false));
    End(h);
  }
}

// Every other command asks with no prompt: nothing is shown, nothing granted.
TEST_F(PortalDesktop, NoOtherCommandShowsTheDialog) {
  Helper h;
  Consent watcher("watch", "3");
  const std::vector<std::string> ds = h.Displays();
  ASSERT_EQ(ds.size(), static_cast<std::size_t>(recorder_->Outputs()));
  EXPECT_EQ(h.Call("\"op\":\"arm\",\"display\":" + ds[0]), Failed("permission_required", false));
  EXPECT_EQ(h.Input(KeyEvent("KeyA", true)), Failed("not_armed", false));
  EXPECT_EQ(h.Call("\"op\":\"stop\""), "\"ok\":true,\"version\":2,\"permission\":false}");
  EXPECT_EQ(watcher.ExitCode(), 2) << "a dialog was shown";
  End(h);
}

// A helper that ends while its dialog is open takes the dialog with it, and
// the next helper is asked afresh. Killed, it just goes; asked to end (as a
// parent that gives up would), it answers the permission false first.
TEST_F(PortalDesktop, AHelperThatEndsWhileAskingTakesTheDialogWithIt) {
  if (OnKde()) GTEST_SKIP() << kKdeAsksNobody;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    Helper h;
    Consent watcher("watch");
    ASSERT_TRUE(h.Process().Write("{\"id\":1,\"op\":\"permission\"}\n"));
    ASSERT_EQ(watcher.Process().ReadLine(seconds(60)), "shown");
    // Commands wait behind the dialog: no answer while it is open.
    EXPECT_EQ(h.Process().ReadLine(milliseconds(300)), std::nullopt);
    ASSERT_EQ(kill(h.Process().Pid(), signal), 0);
    if (signal == SIGTERM) {
      EXPECT_EQ(h.Process().ReadLine(seconds(10)),
                "{\"id\":1,\"ok\":true,\"version\":2,\"permission\":false}");
    }
    const std::optional<int> status = h.Process().Wait(seconds(10));
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal);
    EXPECT_EQ(watcher.ExitCode(), 0) << "the dialog stayed after its helper ended";
  }
  auto h = Granted();
  EXPECT_TRUE(h->ArmOn(0));
  End(*h);
}

// The pid of the process that owns a name on the session's bus, or -1.
pid_t OwnerOf(const std::string& name) {
  const std::string out = RunTool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                  {.timeout = seconds(5), .collect_output = true})
                              .output;  // "(uint32 1234,)"
  const std::size_t at = out.find(' ');
  if (at == std::string::npos || out.find_first_of("0123456789", at) != at + 1) return -1;
  return static_cast<pid_t>(std::stol(out.substr(at + 1)));
}

// When the portal's backend goes, the portal keeps answering input calls
// that reach nobody, and sends no Closed: the session counts as gone, the
// helper disarms and says the permission is gone, and what the session
// held is let go (by mutter; on KWin, which keeps it, by the helper through
// a session of its own).
TEST_F(PortalDesktop, ThePortalsBackendGoingEndsThePermission) {
  auto h = Armed();
  ASSERT_EQ(h->Input(KeyEvent("KeyA", true)), kOk);
  const pid_t backend = OwnerOf(OnKde() ? "org.freedesktop.impl.portal.desktop.kde"
                                        : "org.freedesktop.impl.portal.desktop.gnome");
  ASSERT_GT(backend, 0);
  ASSERT_EQ(kill(backend, SIGTERM), 0);
  // The helper notices within a tick of its loop; polled, with a bound.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    answer = h->Call("\"op\":\"heartbeat\"");
    if (answer == Failed("not_armed", false)) break;
  }
  EXPECT_EQ(answer, Failed("not_armed", false));
  EXPECT_EQ(h->Input(KeyEvent("KeyB", true)), Failed("not_armed", false));
  // The held key went up when the session ended.
  const auto a_released = [](const std::vector<Seen>& all) {
    return std::any_of(all.begin(), all.end(), [](const Seen& s) {
      return s.kind == "key" && s.Int(0) == 30 && s.Int(1) == 0;
    });
  };
  EXPECT_TRUE(a_released(recorder_->Until(a_released))) << "KeyA stayed down";
  // (Whether the portal serves a new session at once after losing its
  // backend is the portal's: under load it may answer the next request with
  // an error. The helper then answers "permission" false.)
  End(*h);
}

// Every pixel of a row, then the corners, land exactly where they are meant.
TEST_F(PortalDesktop, MovesLandOnEveryPixelOfARowAndOnTheCorners) {
  auto h = Armed();
  constexpr int kWidth = 1280, kHeight = 720;
  // Off the row first: a move to where the pointer is reports nothing, and
  // an earlier test may have left it on the row's first point. Of two
  // points, the second always moves it.
  ASSERT_EQ(h->Input(MoveEvent(0.25, 0.25, 1)), kOk);
  ASSERT_EQ(h->Input(MoveEvent(0.75, 0.25, 2)), kOk);
  const auto off_row = [](const std::vector<Seen>& all) {
    return std::any_of(all.begin(), all.end(), [](const Seen& s) {
      return (s.kind == "motion" || s.kind == "enter") && s.Num(1) == Arrives(0.75 * 1279) &&
             s.Num(2) == Arrives(0.25 * 719);
    });
  };
  ASSERT_TRUE(off_row(recorder_->Until(off_row))) << "the pointer did not leave the row";
  recorder_->Clear();
  auto beat = std::chrono::steady_clock::now();
  for (int x = 0; x < kWidth; ++x) {
    // The parent's heartbeats go on while a viewer moves for seconds, every
    // second as a parent's timer sends them (on a loaded machine a hundred
    // moves across outputs can take longer than the 3 s they must come in).
    if (x % 100 == 0 || std::chrono::steady_clock::now() - beat >= seconds(1)) {
      ASSERT_EQ(h->Call("\"op\":\"heartbeat\""), kOk);
      beat = std::chrono::steady_clock::now();
      // What the recorder printed is read as it comes: a recorder blocked on
      // a full pipe stops reading its socket, and a compositor drops a
      // client that does not read (where moves cross outputs, four lines a
      // move).
      recorder_->Until([](const std::vector<Seen>&) { return false; }, milliseconds(20));
    }
    ASSERT_EQ(h->Input(MoveEvent(x / double(kWidth - 1), 0.5, x + 3)), kOk) << x;
  }
  // Until the last point reached the first window, as a motion or (where
  // the pointer came from another output) as its enter.
  recorder_->Until([&](const std::vector<Seen>& all) {
    return std::any_of(all.begin(), all.end(), [&](const Seen& s) {
      return (s.kind == "motion" || s.kind == "enter") && s.Int(0) == 0 && s.Num(1) == kWidth - 1;
    });
  });
  // The first move may reach the window as its enter instead.
  std::vector<Seen> all = recorder_->Until([](const std::vector<Seen>&) { return true; });
  std::vector<double> xs;
  // From the first point on: what the move off the row reported may come
  // before it.
  const double row = Arrives((kHeight - 1) / 2.0);
  const auto first = std::find_if(all.begin(), all.end(), [&](const Seen& s) {
    return (s.kind == "motion" || s.kind == "enter") && s.Num(1) == 0 && s.Num(2) == row;
  });
  for (const Seen& s : std::vector<Seen>(first, all.end())) {
    // A window the pointer enters hears of the point twice: as the enter
    // and as a motion.
    if ((s.kind == "motion" || s.kind == "enter") && s.Int(0) == 0 &&
        (xs.empty() || xs.back() != s.Num(1))) {
      EXPECT_EQ(s.Num(2), row);
      xs.push_back(s.Num(1));
    }
  }
  ASSERT_EQ(xs.size(), std::size_t{kWidth});
  for (int x = 0; x < kWidth; ++x) EXPECT_EQ(xs[x], x);
  recorder_->Clear();
  struct {
    double nx, ny;
    double x, y;
  } const corners[] = {{0, 0, 0, 0}, {1, 0, 1279, 0}, {1, 1, 1279, 719}, {0, 1, 0, 719}};
  std::int64_t position = 10000;
  for (const auto& c : corners) {
    ASSERT_EQ(h->Input(MoveEvent(c.nx, c.ny, ++position)), kOk);
  }
  // The points in the first window, however the pointer got there.
  const auto in_first = [](const std::vector<Seen>& all) {
    std::vector<Seen> out;
    for (const Seen& s : all) {
      if ((s.kind == "motion" || s.kind == "enter") && s.Int(0) == 0) out.push_back(s);
    }
    return out;
  };
  std::vector<Seen> moves = in_first(
      recorder_->Until([&](const std::vector<Seen>& all) { return in_first(all).size() >= 4; }));
  ASSERT_EQ(moves.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(moves[i].Num(1), corners[i].x) << i;
    EXPECT_EQ(moves[i].Num(2), corners[i].y) << i;
  }
  End(*h);
}

TEST_F(PortalDesktop, ClicksDoubleClicksAndADragReachTheWindow) {
  auto h = Armed();
  // Each button, a click at its own point.
  struct {
    int button;
    int code;
  } const buttons_used[] = {{0, kLeft}, {1, kMiddle}, {2, kRight}};
  for (const auto& b : buttons_used) {
    ASSERT_EQ(h->Input(ButtonEvent(b.button, true, 0.25, 0.25)), kOk);
    ASSERT_EQ(h->Input(ButtonEvent(b.button, false, 0.25, 0.25)), kOk);
  }
  // A double click: two quick clicks at one point.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(h->Input(ButtonEvent(0, true, 0.75, 0.5)), kOk);
    ASSERT_EQ(h->Input(ButtonEvent(0, false, 0.75, 0.5)), kOk);
  }
  // A drag: pressed at one point, moved, released at another.
  ASSERT_EQ(h->Input(ButtonEvent(0, true, 0.1, 0.1, 2)), kOk);
  ASSERT_EQ(h->Input(MoveEvent(0.3, 0.2, 3)), kOk);
  ASSERT_EQ(h->Input(ButtonEvent(0, false, 0.5, 0.3, 4)), kOk);
  std::vector<Seen> seen = recorder_->UntilCount("button", 12);
  std::vector<Seen> buttons = Recorder::Only(seen, "button");
  ASSERT_EQ(buttons.size(), 12u);
  const int expected[12][2] = {{kLeft, 1},  {kLeft, 0},  {kMiddle, 1}, {kMiddle, 0},
                               {kRight, 1}, {kRight, 0}, {kLeft, 1},   {kLeft, 0},
                               {kLeft, 1},  {kLeft, 0},  {kLeft, 1},   {kLeft, 0}};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(buttons[i].Int(1), expected[i][0]) << i;
    EXPECT_EQ(buttons[i].Int(2), expected[i][1]) << i;
  }
  // The pointer stood where each press and release was meant, and moved
  // with the button held during the drag.
  double x = -1, y = -1;
  std::vector<std::pair<double, double>> at;
  bool held = false, moved_held = false;
  for (const Seen& s : seen) {
    if (s.kind == "motion" || s.kind == "enter") {
      x = s.Num(1);
      y = s.Num(2);
      moved_held |= held;
    }
    if (s.kind == "button") {
      at.emplace_back(x, y);
      held = s.Int(2) == 1;
    }
  }
  const double w = 1279, hgt = 719;
  for (auto& p : at) p = {Arrives(p.first), Arrives(p.second)};
  const auto px = [&](double nx, double ny) {
    return std::make_pair(Arrives(nx * w), Arrives(ny * hgt));
  };
  EXPECT_EQ(at[0], px(0.25, 0.25));
  EXPECT_EQ(at[6], px(0.75, 0.5));
  EXPECT_EQ(at[9], px(0.75, 0.5));
  EXPECT_EQ(at[10], px(0.1, 0.1));
  EXPECT_EQ(at[11], px(0.5, 0.3));
  EXPECT_TRUE(moved_held);
  End(*h);
}

TEST_F(PortalDesktop, WheelsScrollInWholeStepsWithTheRestCarried) {
  auto h = Armed();
  struct {
    double dx, dy;
  } const wheels[] = {
      {0, 160},   // 3 steps down
      {0, -160},  // 3 up
      {160, 0},   // 3 right
      {-160, 0},  // 3 left
      {0, 40},    // 0.75 of a step: nothing yet
      {0, 40},    // 1.5: one, a half carried
      {0, 40},    // 1.25: one
  };
  for (const auto& w : wheels) ASSERT_EQ(h->Input(WheelEvent(w.dx, w.dy)), kOk);
  if (OnKde()) {
    // KWin has no discrete steps from a remote session: each wheel event's
    // steps arrive as the pixels a wheel's click scrolls there (15), down
    // and right positive as from a physical wheel.
    const double scrolled[6][2] = {{0, 45}, {0, -45}, {1, 45}, {1, -45}, {0, 15}, {0, 15}};
    std::vector<Seen> axes = Recorder::Only(recorder_->UntilCount("axis", 6), "axis");
    ASSERT_EQ(axes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(axes[i].Int(1), scrolled[i][0]) << i;
      EXPECT_EQ(axes[i].Num(2), scrolled[i][1]) << i;
    }
    EXPECT_EQ(Recorder::Count(recorder_->UntilCount("axis", 7, milliseconds(300)), "axis"), 6u);
    End(*h);
    return;
  }
  // The compositor hands each step on as an event of its own.
  const int expected[14][2] = {{0, 1}, {0, 1}, {0, 1},  {0, -1}, {0, -1}, {0, -1}, {1, 1},
                               {1, 1}, {1, 1}, {1, -1}, {1, -1}, {1, -1}, {0, 1},  {0, 1}};
  std::vector<Seen> steps = Recorder::Only(recorder_->UntilCount("discrete", 14), "discrete");
  ASSERT_EQ(steps.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(steps[i].Int(1), expected[i][0]) << i;
    EXPECT_EQ(steps[i].Int(2), expected[i][1]) << i;
  }
  // Nothing more: the last quarter of a step stays carried.
  EXPECT_EQ(Recorder::Count(recorder_->UntilCount("discrete", 15, milliseconds(300)), "discrete"),
            14u);
  End(*h);
}

TEST_F(PortalDesktop, EveryKeyArrivesByItsEvdevCode) {
  auto h = Armed();
  std::vector<std::string> names = AcceptedKeyNames();
  ASSERT_EQ(names.size(), kEvdev.size());
  // A lone press of the compositor's overlay key goes to the compositor,
  // as a physical one does; it reaches an application as a modifier
  // (ModifiersChangeWhatKeysType). Mutter 43's is the left Super; from
  // mutter 48 on it is either ("Super"), as its setting says.
  ChildProcess setting(
      std::vector<std::string>{"gsettings", "get", "org.gnome.mutter", "overlay-key"}, {},
      {.stdin_stream = Stream::kNull, .stderr_stream = Stream::kNull});
  const std::string overlay = setting.ReadLine(seconds(10)).value_or("");
  ASSERT_TRUE(overlay == "'Super_L'" || overlay == "'Super'") << overlay;
  names.erase(std::find(names.begin(), names.end(), "MetaLeft"));
  if (overlay == "'Super'") names.erase(std::find(names.begin(), names.end(), "MetaRight"));
  for (const std::string& n : names) {
    ASSERT_EQ(h->Call("\"op\":\"heartbeat\""), kOk);
    ASSERT_EQ(h->Input(KeyEvent(n, true)), kOk) << n;
    ASSERT_EQ(h->Input(KeyEvent(n, false)), kOk) << n;
  }
  std::vector<Seen> keys = Recorder::Only(recorder_->UntilCount("key", 2 * names.size()), "key");
  std::string missing;
  for (const std::string& n : names) {
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const Seen& k) { return k.Int(0) == kEvdev.at(n); })) {
      missing += " " + n;
    }
  }
  ASSERT_EQ(keys.size(), 2 * names.size()) << "none of" << missing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(keys[2 * i].Int(0), kEvdev.at(names[i])) << names[i];
    EXPECT_EQ(keys[2 * i].Int(1), 1) << names[i];
    EXPECT_EQ(keys[2 * i + 1].Int(0), kEvdev.at(names[i])) << names[i];
    EXPECT_EQ(keys[2 * i + 1].Int(1), 0) << names[i];
  }
  End(*h);
}

// What a key types follows the modifiers held, as on a physical keyboard.
TEST_F(PortalDesktop, ModifiersChangeWhatKeysType) {
  auto h = Armed();
  const auto tap = [&](const char* key) {
    EXPECT_EQ(h->Input(KeyEvent(key, true)), kOk) << key;
    EXPECT_EQ(h->Input(KeyEvent(key, false)), kOk) << key;
  };
  const auto hold = [&](const char* key, bool down) {
    EXPECT_EQ(h->Input(KeyEvent(key, down)), kOk) << key;
  };
  tap("KeyA");
  hold("ShiftLeft", true);
  tap("KeyA");
  tap("Digit1");
  hold("ShiftLeft", false);
  hold("ShiftRight", true);
  tap("KeyC");
  hold("ShiftRight", false);
  tap("KeyB");
  // The other modifiers, each held over a key: the application sees them
  // in its modifier state (Control 4, Alt 8, Super 64 on Debian's keymap).
  struct {
    const char* key;
    unsigned mask;
  } const held[] = {
      {"ControlLeft", 4}, {"ControlRight", 4}, {"AltLeft", 8}, {"MetaLeft", 64}, {"MetaRight", 64}};
  for (const auto& m : held) {
    hold(m.key, true);
    tap("KeyZ");
    hold(m.key, false);
  }
  // Until the last Z went up: how many lines a modifier makes before that
  // is the compositor's (mutter and KWin differ).
  std::vector<Seen> seen = recorder_->Until([&](const std::vector<Seen>& all) {
    return std::count_if(all.begin(), all.end(), [](const Seen& s) {
             return s.kind == "key" && s.Int(0) == 44 && s.Int(1) == 0;
           }) >= static_cast<std::ptrdiff_t>(std::size(held));
  });
  std::string typed;
  for (const Seen& k : Recorder::Only(seen, "key")) {
    if (k.Int(1) == 1 && k.args.at(2) != "-" && k.Int(0) != 44) typed += k.args.at(2);
  }
  EXPECT_EQ(typed,
            "61"    // a
            "41"    // A
            "21"    // !
            "43"    // C
            "62");  // b
  // Each held modifier, and only it, is in the state when its Z goes down.
  unsigned depressed = 0;
  std::vector<unsigned> at_z;
  for (const Seen& s : seen) {
    if (s.kind == "mods") depressed = static_cast<unsigned>(s.Int(0));
    if (s.kind == "key" && s.Int(0) == 44 && s.Int(1) == 1) at_z.push_back(depressed);
  }
  ASSERT_EQ(at_z.size(), std::size(held));
  for (std::size_t i = 0; i < std::size(held); ++i) {
    // The real modifiers; the compositor adds the virtual ones (Alt, Super).
    EXPECT_EQ(at_z[i] & 0xff, held[i].mask) << held[i].key;
  }
  End(*h);
}

std::string Hex(const std::string& s) {
  std::string out;
  const char* digits = "0123456789abcdef";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The characters typed, from the key presses seen.
std::string Typed(const std::vector<Seen>& seen) {
  std::string out;
  for (const Seen& k : Recorder::Only(seen, "key")) {
    if (k.Int(1) == 1 && k.args.at(2) != "-") out += k.args.at(2);
  }
  return out;
}

TEST_F(PortalDesktop, TextOnTheLayoutArrivesAndTextOffItIsRefusedWhole) {
  auto h = Armed();
  const std::string text = "Hello, World! 1+1=2 ~`[]{}|\\;:'\"<>?/";
  std::u32string wide;
  for (char c : text) wide.push_back(static_cast<char32_t>(c));
  ASSERT_EQ(h->Input(TextEvent(wide)), kOk);
  std::vector<Seen> seen = recorder_->Until(
      [&](const std::vector<Seen>& all) { return Typed(all).size() >= 2 * text.size(); });
  EXPECT_EQ(Typed(seen), Hex(text));
  recorder_->Clear();
  // é and α have no key on the layout: nothing of either text is typed.
  for (const std::u32string& off : {std::u32string(U"caf\u00e9"), std::u32string(U"a\u03b1")}) {
    EXPECT_EQ(h->Input(TextEvent(off)), Failed("input_denied", true));
    ASSERT_TRUE(h->ArmOn(0));
  }
  ASSERT_EQ(h->Input(TextEvent(U"z")), kOk);
  seen = recorder_->Until([](const std::vector<Seen>& all) { return !Typed(all).empty(); });
  EXPECT_EQ(Typed(seen), Hex("z"));
  End(*h);
}

// KWin's keyboard layouts, as Plasma's settings set them: the list (the
// first is the one KWin looks keysyms up in), then the active one, waited
// for until KWin and the recorder have it.
class KwinLayouts {
 public:
  explicit KwinLayouts(Recorder& recorder) : recorder_(recorder) {}
  ~KwinLayouts() { Set("us,fr"); }
  bool Set(const std::string& list) {
    {
      std::FILE* f = std::fopen((Env("XDG_CONFIG_HOME") + "/kxkbrc").c_str(), "w");
      if (f == nullptr) return false;
      std::fprintf(f, "[Layout]\nLayoutList=%s\nUse=true\n", list.c_str());
      std::fclose(f);
    }
    RunTool({"gdbus", "emit", "--session", "--object-path", "/Layouts", "--signal",
             "org.kde.keyboard.reloadConfig"},
            {.timeout = seconds(10)});
    // KWin answers in the order it reads: once it lists the first layout
    // asked for, the new keymap has gone to every client.
    active_ = 0;
    const std::string first = list.substr(0, list.find(','));
    for (int i = 0; i < 100; ++i) {
      const std::string out =
          RunTool({"gdbus", "call", "--session", "--dest", "org.kde.keyboard", "--object-path",
                   "/Layouts", "--method", "org.kde.KeyboardLayouts.getLayoutsList"},
                  {.timeout = seconds(5), .collect_output = true})
              .output;
      if (out.find("'" + first + "'") != std::string::npos &&
          out.find("'" + first + "'") == out.find('\'')) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  bool Activate(std::uint32_t index) {
    // A layout already active is not announced again.
    if (index == active_) return true;
    active_ = index;
    recorder_.Clear();
    RunTool({"gdbus", "call", "--session", "--dest", "org.kde.keyboard", "--object-path",
             "/Layouts", "--method", "org.kde.KeyboardLayouts.setLayout", std::to_string(index)},
            {.timeout = seconds(10)});
    const auto active = [index](const std::vector<Seen>& all) {
      return std::any_of(all.begin(), all.end(), [index](const Seen& s) {
        return s.kind == "mods" && s.Int(3) == static_cast<int>(index);
      });
    };
    const bool ok = active(recorder_.Until(active));
    recorder_.Clear();
    return ok;
  }

 private:
  Recorder& recorder_;
  std::uint32_t active_ = 0;  // KWin starts a new list at its first
};

// On KWin a text arrives exactly or is refused whole before any of it is
// typed: KWin looks every keysym up in the first layout, whichever is
// active, and drops Shift with AltGr.
TEST_F(PortalDesktop, KwinTextArrivesExactlyOrIsRefused) {
  if (!OnKde()) GTEST_SKIP() << "KWin's own way of typing";
  KwinLayouts layouts(*recorder_);
  ASSERT_TRUE(layouts.Set("fr,us"));
  auto h = Armed();
  const std::string french = "Hi @2\xe2\x82\xac aq\xc3\xa9@\xc3\x9f";
  ASSERT_EQ(h->Input(TextEvent(U"Hi @2\u20ac aq\u00e9@\u00df")), kOk);
  std::vector<Seen> seen = recorder_->Until(
      [&](const std::vector<Seen>& all) { return Typed(all).size() >= 2 * french.size(); });
  EXPECT_EQ(Typed(seen), Hex(french));
  recorder_->Clear();
  struct {
    std::uint32_t layout;
    std::u32string text;
  } const refused[] = {
      {0, U"a\u00a1"},  // ¡: Shift+AltGr+1 on French, which KWin types as &
      {0, U"\u00a2"},   // ¢: Shift+AltGr+E first, which KWin types as e
      {1, U"\u00e9"},   // é on US: not on it
      {1, U"a"},        // a on US: KWin presses the French A key, which is US Q
  };
  for (const auto& r : refused) {
    ASSERT_TRUE(layouts.Activate(r.layout));
    EXPECT_EQ(h->Input(TextEvent(r.text)), Failed("input_denied", true));
    ASSERT_TRUE(h->ArmOn(0));
    // What is the same key on both arrives.
    ASSERT_EQ(h->Input(TextEvent(U"Hi")), kOk);
    seen = recorder_->Until([](const std::vector<Seen>& all) { return Typed(all).size() >= 4; });
    EXPECT_EQ(Typed(seen), Hex("Hi"));
    recorder_->Clear();
  }
  End(*h);
}

// However the session ends, what the helper held is let go.
enum class Ending { kStop, kMissedHeartbeat, kEndOfInput, kKilled };

class PortalReleases : public PortalDesktop, public ::testing::WithParamInterface<Ending> {};

TEST_P(PortalReleases, HeldKeyAndButtonAreReleased) {
  auto h = Armed();
  ASSERT_EQ(h->Input(KeyEvent("KeyQ", true)), kOk);
  ASSERT_EQ(h->Input(ButtonEvent(2, true, 0.5, 0.5)), kOk);
  ASSERT_EQ(Recorder::Count(recorder_->UntilCount("button", 1), "button"), 1u);
  switch (GetParam()) {
    case Ending::kStop:
      EXPECT_EQ(h->Call("\"op\":\"stop\""), kOk);
      break;
    case Ending::kMissedHeartbeat:
      break;  // the helper lets go by itself 3 s after the arm
    case Ending::kEndOfInput:
      h->Process().CloseStdin();
      EXPECT_EQ(h->Process().ExitCode(), 0);
      break;
    case Ending::kKilled:
      // Nothing of the helper's runs: mutter lets go of what a session
      // held when its client goes; on KWin, which keeps it, the watcher
      // releases through a session of its own.
      kill(h->Process().Pid(), SIGKILL);
      break;
  }
  std::vector<Seen> seen = recorder_->Until(
      [](const std::vector<Seen>& all) {
        bool key = false, button = false;
        for (const Seen& s : all) {
          key |= s.kind == "key" && s.Int(0) == 16 && s.Int(1) == 0;
          button |= s.kind == "button" && s.Int(1) == kRight && s.Int(2) == 0;
        }
        return key && button;
      },
      seconds(8));
  bool key = false, button = false;
  for (const Seen& s : seen) {
    key |= s.kind == "key" && s.Int(0) == 16 && s.Int(1) == 0;
    button |= s.kind == "button" && s.Int(1) == kRight && s.Int(2) == 0;
  }
  EXPECT_TRUE(key) << "KeyQ stayed down";
  EXPECT_TRUE(button) << "the secondary button stayed down";
  if (GetParam() == Ending::kMissedHeartbeat) {
    EXPECT_EQ(h->Input(KeyEvent("KeyQ", false)), Failed("not_armed", true));
  }
  if (GetParam() != Ending::kKilled) End(*h);
}

INSTANTIATE_TEST_SUITE_P(Endings, PortalReleases,
                         ::testing::Values(Ending::kStop, Ending::kMissedHeartbeat,
                                           Ending::kEndOfInput, Ending::kKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::kStop:
                               return "Stop";
                             case Ending::kMissedHeartbeat:
                               return "MissedHeartbeat";
                             case Ending::kEndOfInput:
                               return "EndOfInput";
                             case Ending::kKilled:
                               return "Killed";
                           }
                           return "";
                         });

// With two monitors shared, each is listed at its place and moves land on it.
TEST_F(PortalDesktop, TwoMonitorsAreListedAndMovesLandOnEach) {
  if (recorder_->Outputs() < 2) {
    GTEST_SKIP() << "one monitor: run inside scripts/portal-session --monitors 2";
  }
  auto h = Granted();
  const std::vector<std::string> ds = h->Displays();
  ASSERT_EQ(ds.size(), 2u);
  for (std::size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(ds[d]);
    ASSERT_EQ(h->Call("\"op\":\"arm\",\"display\":" + ds[d]), kOk);
    recorder_->Clear();
    // A point of its own on each monitor: the window the pointer entered
    // hears of a point twice, as the enter and as a motion, and the second
    // may come after the first display's part is done. Which window hears
    // of the point says which monitor it is on.
    const double nx = d == 0 ? 0.25 : 0.75, ny = d == 0 ? 0.75 : 0.25;
    ASSERT_EQ(h->Input(MoveEvent(nx, ny, 1)), kOk);
    const auto at_point = [nx, ny](const Seen& s) {
      return (s.kind == "motion" || s.kind == "enter") && s.Num(1) == Arrives(nx * 1279) &&
             s.Num(2) == Arrives(ny * 719);
    };
    std::vector<Seen> seen = recorder_->Until([&](const std::vector<Seen>& all) {
      return std::any_of(all.begin(), all.end(), at_point);
    });
    const auto at = std::find_if(seen.begin(), seen.end(), at_point);
    ASSERT_NE(at, seen.end()) << "the move did not arrive";
    EXPECT_NE(ds[d].find(d == 0 ? "\"x\":0," : "\"x\":1280,"), std::string::npos);
    window_of_display_.push_back(at->Int(0));
  }
  EXPECT_NE(window_of_display_[0], window_of_display_[1]) << "both moves landed on one monitor";
  End(*h);
}

}  // namespace
}  // namespace desktopinput::testing
