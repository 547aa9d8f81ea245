// The controller against a model of itself and of the desktop: long random
// sequences of commands and ticks at random instants, with the desktop
// refusing calls at random, checked after every step. The model predicts
// each response and the armed state from the adapter's recorded answers; the
// desktop model checks that nothing is left down, that a refused release is
// tried again by every later release, and that no event but a release is
// posted unless the controller is armed, fresh and permitted.
//
// DESKTOPINPUT_MODEL_STEPS sets the number of steps (default 100000) and
// DESKTOPINPUT_MODEL_SEED the seed; a failure prints both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "desktopinput/controller.h"
#include "desktopinput/input.h"
#include "desktopinput/json_writer.h"
#include "desktopinput/testing/events.h"
#include "desktopinput/testing/fake_adapter.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using Kind = FakeCall::Kind;

constexpr std::int64_t kDefaultSteps = 100000;
constexpr std::uint64_t kDefaultSeed = 0x5eed2024;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// The desktops the adapter may list. kZeroWidth is listed but can never be
// armed on; kMainMoved is kMain after a change of resolution.
const Display kMain{"1", 0, 0, 800, 600};
const Display kSide{"2", 800, 0, 1024, 768};
const Display kZeroWidth{"3", -640, 0, 0, 480};
const Display kMainMoved{"1", 0, 0, 801, 600};

// The names the generator presses and releases; few, so that they collide.
const char* const kKeys[] = {"KeyA", "ShiftLeft", "Digit5", "F12", "MetaRight", "Enter"};
const char* const kCodes[] = {"invalid_operation", "input_denied",        "display_unavailable",
                              "display_mismatch",  "permission_required", "not_armed",
                              "invalid_input",     "display_changed"};

// Field-by-field equality written out here, independent of the code under
// test: ID byte for byte, bounds as doubles.
bool Same(const Display& a, const Display& b) {
  return a.ID == b.ID && a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

// A key or button as the desktop model names it.
std::string Id(const Event& e) {
  return e.Type == "key" ? "key " + e.Code : "button " + std::to_string(e.Button);
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen_);
  }
  double Unit() { return std::uniform_real_distribution<double>(0, 1)(gen_); }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[static_cast<std::size_t>(Between(0, N - 1))];
  }

 private:
  std::mt19937_64 gen_;
};

// A generated event with whether it passes the validity rules, known by
// construction.
struct GeneratedEvent {
  Event event;
  bool valid = true;
};

// One session: a fresh controller and desktop, driven for `steps` steps.
class Session {
 public:
  Session(std::uint64_t seed) : rng_(seed), controller_(adapter_) {
    adapter_.FailAppliesIf(
        [this](const Event&, const Display&) { return rng_.Chance(fail_apply_); });
  }

  // Runs the steps; false at the first broken rule, with a description of
  // the step in *where.
  bool Run(std::int64_t steps, std::string* where) {
    for (std::int64_t i = 0; i < steps; ++i) {
      if (i % 500 == 0) NewPhase();
      adapter_.ClearCalls();
      if (rng_.Chance(0.12)) {
        last_step_ = "tick";
        StepTick();
      } else {
        StepCommand();
      }
      if (!model_.armed) CheckNothingPressed();
      CheckDesktopAgrees();
      if (::testing::Test::HasFailure()) {
        *where = "step " + std::to_string(i) + ": " + last_step_;
        return false;
      }
    }
    adapter_.ClearCalls();
    last_step_ = "final stop";
    (void)controller_.Stop();
    const std::vector<FakeCall>& calls = adapter_.Calls();
    CheckReleasePasses(calls, 0, 1);
    CheckNothingPressed();
    CheckDesktopAgrees();
    if (::testing::Test::HasFailure()) {
      *where = "after the last step: " + last_step_;
      return false;
    }
    return true;
  }

 private:
  struct Model {
    bool armed = false;
    Display display;
    Instant last{};
    std::int64_t position = 0;
  };

  enum class Last { kPressed, kReleaseRefused, kReleased };

  // Every so often the desktop changes its temper.
  void NewPhase() {
    const double applies[] = {0, 0, 0.05, 0.3, 1};
    const double rare[] = {0, 0, 0.02, 0.2};
    fail_apply_ = rng_.Pick(applies);
    fail_displays_ = rng_.Pick(rare);
    deny_permission_ = rng_.Pick(rare);
  }

  bool Fresh(Instant now) const { return now - model_.last < kHeartbeatWindow; }

  // Time moves on: mostly a little, sometimes past the window, sometimes to
  // its very edge.
  void Advance() {
    const int how = static_cast<int>(rng_.Between(0, 99));
    if (how < 76) {
      clock_ += std::chrono::nanoseconds(rng_.Between(0, 200'000'000));
    } else if (how < 80) {
      clock_ += std::chrono::nanoseconds(rng_.Between(1'000'000'000, 4'000'000'000));
    } else if (how < 90 && model_.last > clock_ - 3s) {
      const std::chrono::nanoseconds edge[] = {-1ns, 0ns, 1ns, -1ms, 50ms};
      const Instant at = model_.last + kHeartbeatWindow + rng_.Pick(edge);
      if (at > clock_) clock_ = at;
    }
  }

  void SetUpDesktop() {
    const int which = static_cast<int>(rng_.Between(0, 99));
    if (which < 70) {
      listed_ = {kMain, kSide, kZeroWidth};
    } else if (which < 80) {
      listed_ = {kSide, kMainMoved};
    } else if (which < 85) {
      listed_ = {};
    } else {
      listed_ = {kZeroWidth, kMain};
    }
    adapter_.SetDisplays(listed_, rng_.Chance(fail_displays_) ? kErrInput : Status());
    adapter_.SetPermission(!rng_.Chance(deny_permission_));
    adapter_.SetPromptAnswer(rng_.Chance(0.5));
  }

  Display ArmTarget() {
    const int which = static_cast<int>(rng_.Between(0, 99));
    Display d;
    if (which < 35) {
      d = kMain;
    } else if (which < 60) {
      d = kSide;
    } else if (which < 70) {
      d = kZeroWidth;
    } else if (which < 75) {
      d = kMainMoved;
    } else if (which < 82) {
      d = kMain;
      d.X = -0.0;  // equals 0
    } else if (which < 86) {
      d = kMain;
      d.ID = "01";
    } else if (which < 90) {
      d = kMain;
      d.Width = kNaN;
    } else if (which < 95) {
      d = kMain;
      d.Height = std::nextafter(600.0, 601.0);
    }  // else the empty display
    return d;
  }

  double Coordinate() {
    const double edges[] = {0, -0.0, 1, 0.5};
    return rng_.Chance(0.2) ? rng_.Pick(edges) : rng_.Unit();
  }

  GeneratedEvent ValidEvent() {
    Event e;
    const int type = static_cast<int>(rng_.Between(0, 9));
    if (type < 3) {
      e.Type = "move";
      e.X = Coordinate();
      e.Y = Coordinate();
      // Near the newest position, so that stale and equal ones come up.
      e.Position = std::max<std::int64_t>(1, model_.position + rng_.Between(-2, 3));
      e.Down = rng_.Chance(0.1);  // a drag when no button is held
      e.Button = rng_.Between(0, 7);
    } else if (type < 5) {
      e.Type = "button";
      e.X = Coordinate();
      e.Y = Coordinate();
      e.Position = std::max<std::int64_t>(1, model_.position + rng_.Between(-3, 2));
      e.Button = rng_.Between(0, 2);
      e.Down = rng_.Chance(0.5);
    } else if (type < 6) {
      e.Type = "wheel";
      e.X = Coordinate();
      e.Y = Coordinate();
      e.DX = rng_.Chance(0.2) ? 1000 : (rng_.Unit() * 2 - 1) * 1000;
      e.DY = rng_.Chance(0.2) ? -1000 : (rng_.Unit() * 2 - 1) * 1000;
      e.Position = rng_.Between(-5, 5);  // never looked at
    } else if (type < 9) {
      e.Type = "key";
      e.Code = rng_.Pick(kKeys);
      e.Down = rng_.Chance(0.5);
      e.X = 5;  // never looked at
    } else {
      e.Type = "text";
      const char* const texts[] = {"a", "h\xC3\xA9llo \xF0\x9F\x98\x80", "\x1B[A"};
      e.Text = rng_.Chance(0.05) ? std::string(1024, 'x') : rng_.Pick(texts);
    }
    return {e, true};
  }

  // Each row breaks exactly one rule of an otherwise valid event.
  GeneratedEvent InvalidEvent() {
    GeneratedEvent g = ValidEvent();
    Event& e = g.event;
    g.valid = false;
    const double above_one = std::nextafter(1.0, 2.0);
    if (e.Type == "move" || e.Type == "button") {
      switch (rng_.Between(0, 4)) {
        case 0:
          e.X = above_one;
          break;
        case 1:
          e.Y = kNaN;
          break;
        case 2:
          e.Position = rng_.Chance(0.5) ? 0 : kMinInt;
          break;
        case 3:
          e.Y = -1e-300;
          break;
        default:
          if (e.Type == "button") {
            e.Button = rng_.Chance(0.5) ? 3 : -1;
          } else {
            e.Type = "Move";
          }
      }
    } else if (e.Type == "wheel") {
      switch (rng_.Between(0, 2)) {
        case 0:
          e.DX = 1000.5;
          break;
        case 1:
          e.DY = kNaN;
          break;
        default:
          e.X = -0.5;
      }
    } else if (e.Type == "key") {
      const char* const bad[] = {"Keya", "", "F13", "keyA", "Numpad0"};
      e.Code = rng_.Pick(bad);
    } else {
      const char* const bad[] = {"", "a\tb", "line\n", "cr\r", "nul"};
      e.Text = rng_.Pick(bad);
      if (e.Text == "nul") e.Text = std::string("a\0b", 3);
      if (rng_.Chance(0.2)) e.Text = std::string(1025, 'y');
    }
    if (rng_.Chance(0.1)) e.Type = rng_.Chance(0.5) ? "scroll" : "";
    return g;
  }

  std::vector<std::string> CleanupKeys(bool* valid) {
    std::vector<std::string> keys;
    const int how = static_cast<int>(rng_.Between(0, 19));
    if (how == 0 || how == 1) {
      // The limit and one past it, of names that are all accepted.
      keys.assign(how == 0 ? 80 : 81, "KeyQ");
      *valid = how == 0;
      return keys;
    }
    for (std::int64_t n = rng_.Between(0, 4); n > 0; --n) keys.emplace_back(rng_.Pick(kKeys));
    if (how == 2) {
      keys.emplace_back("Keyq");
      *valid = false;
    }
    return keys;
  }

  std::vector<std::int64_t> CleanupButtons(bool* valid) {
    std::vector<std::int64_t> buttons;
    for (std::int64_t n = rng_.Between(0, 3); n > 0; --n) buttons.push_back(rng_.Between(0, 2));
    const int how = static_cast<int>(rng_.Between(0, 19));
    if (how == 0) buttons.push_back(rng_.Chance(0.5) ? 3 : -1);
    if (how == 1) buttons.assign(4, 1);
    if (how <= 1) *valid = false;
    return buttons;
  }

  std::int64_t CommandId() {
    const std::int64_t edges[] = {0, -1, kMinInt, kMaxInt};
    return rng_.Chance(0.05) ? rng_.Pick(edges) : rng_.Between(1, 1'000'000);
  }

  void StepTick() {
    Advance();
    SetUpDesktop();
    // A tick is due at most one period before the loop takes it.
    const Instant due = clock_ - std::chrono::nanoseconds(rng_.Between(0, 100'000'000));
    controller_.Tick(due);
    const std::vector<FakeCall>& calls = adapter_.Calls();
    if (!model_.armed) {
      EXPECT_TRUE(calls.empty()) << "a disarmed controller's tick touches nothing";
      return;
    }
    std::size_t at = 0;
    bool disarm = !Fresh(due);
    if (!disarm) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].kind, Kind::kPermission);
      EXPECT_FALSE(calls[0].prompt);
      disarm = !calls[0].answer;
      at = 1;
    }
    if (disarm) {
      CheckReleasePasses(calls, at, 1);
      Disarm();
    } else {
      EXPECT_EQ(calls.size(), at) << "a tick inside the window only asks for the permission";
    }
    EXPECT_EQ(controller_.Armed(), model_.armed);
  }

  void StepCommand() {
    Advance();
    SetUpDesktop();
    Command cmd;
    cmd.ID = CommandId();
    GeneratedEvent event;
    bool lists_valid = true;
    // A disarmed controller refuses nearly everything, so it is armed
    // again often, on a display as the last probe would have listed it.
    const int op = !model_.armed && rng_.Chance(0.4) ? 62 : static_cast<int>(rng_.Between(0, 99));
    if (op < 45) {
      cmd.Op = "input";
      event = rng_.Chance(0.1) ? InvalidEvent() : ValidEvent();
      cmd.Event = event.event;
    } else if (op < 62) {
      cmd.Op = "heartbeat";
    } else if (op < 72) {
      cmd.Op = "arm";
      cmd.Display = !listed_.empty() && rng_.Chance(0.5)
                        ? listed_[static_cast<std::size_t>(
                              rng_.Between(0, static_cast<std::int64_t>(listed_.size()) - 1))]
                        : ArmTarget();
    } else if (op < 77) {
      cmd.Op = "probe";
    } else if (op < 82) {
      cmd.Op = "release";
    } else if (op < 86) {
      cmd.Op = "stop";
    } else if (op < 92) {
      cmd.Op = "cleanup";
      cmd.Keys = CleanupKeys(&lists_valid);
      cmd.Buttons = CleanupButtons(&lists_valid);
    } else if (op < 95) {
      cmd.Op = "permission";
    } else {
      const char* const unknown[] = {"Arm", "", "STOP", "inputs", "heartbeat "};
      cmd.Op = rng_.Pick(unknown);
    }
    // Noise the operations do not look at.
    if (cmd.Op != "input" && rng_.Chance(0.1)) cmd.Event = ValidEvent().event;
    if (cmd.Op != "arm" && rng_.Chance(0.1)) cmd.Display = kMain;
    last_step_ = cmd.Op + " #" + std::to_string(cmd.ID);
    if (cmd.Op == "input") {
      FakeCall posted;
      posted.event = cmd.Event;
      last_step_ += " " + posted.Describe();
    }

    const Instant now = clock_;
    const Response r = controller_.Handle(cmd, now);
    const std::vector<FakeCall>& calls = adapter_.Calls();
    Check(cmd, event, lists_valid, now, r, calls);
  }

  // Predicts the response from the model and the adapter's answers, checks
  // it, every call made, and moves the model on.
  void Check(const Command& cmd, const GeneratedEvent& event, bool lists_valid, Instant now,
             const Response& r, const std::vector<FakeCall>& calls) {
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].kind, Kind::kPermission) << "the permission is asked first";
    EXPECT_FALSE(calls[0].prompt);
    const bool permitted = calls[0].answer;

    // The fixed frame of every response.
    EXPECT_EQ(r.ID, cmd.ID);
    EXPECT_EQ(r.Version, 2);
    EXPECT_EQ(r.OK, r.Error == ErrorCode::kNone);
    if (r.Error != ErrorCode::kNone) {
      EXPECT_NE(std::find(std::begin(kCodes), std::end(kCodes), ErrorText(r.Error)),
                std::end(kCodes))
          << ErrorText(r.Error);
    }

    std::size_t at = 1;  // next call to explain
    auto next = [&](Kind kind) -> const FakeCall* {
      if (at < calls.size() && calls[at].kind == kind) return &calls[at++];
      return nullptr;
    };
    // A release pass at `at`: the releases, then ResetClicks. False when it
    // failed to post something.
    auto pass = [&]() {
      const std::size_t start = at;
      while (at < calls.size() && calls[at].kind == Kind::kApply) ++at;
      const bool ok = CheckPass(calls, start, at);
      EXPECT_NE(next(Kind::kResetClicks), nullptr) << "every release ends with ResetClicks";
      return ok;
    };

    ErrorCode expect = ErrorCode::kNone;
    bool permission = permitted;
    const std::string& op = cmd.Op;
    if (op == "input") {
      if (!model_.armed || !Fresh(now) || !permitted) {
        expect = ErrorCode::kNotArmed;
      } else if (!event.valid) {
        expect = ErrorCode::kInvalidInput;
      } else if (const FakeCall* d = next(Kind::kDisplays);
                 d == nullptr || !d->ok || !Listed(model_.display)) {
        EXPECT_NE(d, nullptr) << "every input asks for the displays";
        expect = ErrorCode::kDisplayChanged;
      } else if (cmd.Event.Type == "move" && cmd.Event.Position < model_.position) {
        // Stale: dropped without a trace.
      } else {
        if (cmd.Event.Type == "move" || cmd.Event.Type == "button") {
          model_.position = std::max(model_.position, cmd.Event.Position);
        }
        const FakeCall* a = next(Kind::kApply);
        EXPECT_NE(a, nullptr) << "an accepted event is posted";
        if (a != nullptr) {
          EXPECT_TRUE(SameEvent(a->event, cmd.Event)) << "the event is posted unchanged";
          EXPECT_TRUE(Same(a->display, model_.display)) << "on the armed display";
          Track(*a);
          if (!a->ok) {
            expect = ErrorCode::kInputDenied;
            // A press that failed may have reached the desktop in part: the
            // stop of the failure releases it all the same.
            if (a->event.Down && (a->event.Type == "key" || a->event.Type == "button")) {
              failed_press_ = Id(a->event);
            }
          }
        }
      }
    } else if (op == "heartbeat") {
      if (model_.armed) {
        model_.last = now;
      } else {
        expect = ErrorCode::kNotArmed;
      }
    } else if (op == "probe") {
      const FakeCall* d = next(Kind::kDisplays);
      EXPECT_NE(d, nullptr);
      EXPECT_EQ(r.Displays.size(), listed_.size()) << "the list as the adapter gave it";
      for (std::size_t i = 0; i < r.Displays.size() && i < listed_.size(); ++i) {
        EXPECT_TRUE(Same(r.Displays[i], listed_[i]));
      }
      if (d == nullptr || !d->ok) expect = ErrorCode::kDisplayUnavailable;
    } else if (op == "permission") {
      if (!pass()) {
        expect = ErrorCode::kInputDenied;
      } else {
        Disarm();
        const FakeCall* p = next(Kind::kPermission);
        EXPECT_TRUE(p != nullptr && p->prompt) << "the prompt is asked once the stop succeeded";
        if (p != nullptr) permission = p->answer;
      }
      Disarm();
    } else if (op == "arm") {
      const bool stopped = pass();
      Disarm();
      if (!stopped) {
        expect = ErrorCode::kInputDenied;
      } else if (!permitted) {
        expect = ErrorCode::kPermissionRequired;
      } else if (const FakeCall* d = next(Kind::kDisplays); d == nullptr || !d->ok) {
        EXPECT_NE(d, nullptr);
        expect = ErrorCode::kDisplayUnavailable;
      } else {
        const Display* match = nullptr;
        for (const Display& l : listed_) {
          if (Same(l, cmd.Display) && l.Width > 0 && l.Height > 0) {
            match = &l;
            break;
          }
        }
        if (match == nullptr) {
          expect = ErrorCode::kDisplayMismatch;
        } else {
          model_.armed = true;
          model_.display = *match;
          model_.last = now;
          model_.position = 0;
        }
      }
    } else if (op == "cleanup") {
      (void)pass();
      Disarm();
      if (!lists_valid) {
        expect = ErrorCode::kInvalidInput;
      } else {
        bool failed = false;
        const Display none;
        auto posted = [&](const Event& want) {
          const FakeCall* a = next(Kind::kApply);
          EXPECT_NE(a, nullptr) << "every listed key and button is released";
          if (a == nullptr) return;
          EXPECT_TRUE(SameEvent(a->event, want)) << "in list order, as releases";
          EXPECT_TRUE(Same(a->display, none)) << "on no display";
          Track(*a);
          failed |= !a->ok;
        };
        // Releases as the controller builds them: a button's at (-1, -1),
        // which leaves the pointer where it is, and with no position.
        for (const std::string& k : cmd.Keys) posted(Key(k, false));
        for (std::int64_t b : cmd.Buttons) posted(Button(b, false, -1, -1, 0));
        if (failed) expect = ErrorCode::kInputDenied;
      }
    } else if (op == "release") {
      if (!pass()) expect = ErrorCode::kInputDenied;
    } else if (op == "stop") {
      if (!pass()) expect = ErrorCode::kInputDenied;
      Disarm();
    } else {
      expect = ErrorCode::kInvalidOperation;
    }

    if (expect != ErrorCode::kNone) {
      (void)pass();  // the stop inside every failure
      Disarm();
    }
    EXPECT_EQ(at, calls.size()) << "unexplained adapter calls, from "
                                << (at < calls.size() ? calls[at].Describe() : "");
    EXPECT_EQ(r.Error, expect);
    EXPECT_EQ(r.Permission, permission);
    if (op != "probe") {
      EXPECT_TRUE(r.Displays.empty());
    }
    EXPECT_EQ(controller_.Armed(), model_.armed)
        << (expect == ErrorCode::kNone ? "" : "a failed command leaves the controller disarmed");
  }

  bool Listed(const Display& d) const {
    for (const Display& l : listed_) {
      if (Same(l, d)) return true;
    }
    return false;
  }

  // The releases of one pass, calls[start, end): only releases the
  // controller built, on the armed display while armed, and one for every
  // key and button that is down, so a release that was refused before is
  // tried again. Also moves the desktop model on. False when one failed.
  bool CheckPass(const std::vector<FakeCall>& calls, std::size_t start, std::size_t end) {
    const Display none;
    const Display& on = model_.armed ? model_.display : none;
    std::set<std::string> tried;
    bool ok = true;
    for (std::size_t i = start; i < end; ++i) {
      const FakeCall& a = calls[i];
      const bool key = a.event.Type == "key";
      EXPECT_TRUE(SameEvent(
          a.event, key ? Key(a.event.Code, false) : Button(a.event.Button, false, -1, -1, 0)))
          << "a release pass posts releases only: " << a.Describe();
      EXPECT_TRUE(Same(a.display, on)) << "releases carry the armed display: " << a.Describe();
      EXPECT_TRUE(tried.insert(Id(a.event)).second) << "released twice in one pass";
      Track(a);
      ok &= a.ok;
    }
    for (const auto& [id, last] : desktop_) {
      if (last != Last::kReleased) {
        EXPECT_TRUE(tried.count(id)) << id << " is down and was not released";
      }
    }
    if (!failed_press_.empty()) {
      EXPECT_TRUE(tried.count(failed_press_)) << failed_press_ << " failed to press, not released";
      failed_press_.clear();
    }
    return ok;
  }

  // Checks passes made outside a command (tick, final stop): each a run of
  // releases ending in ResetClicks, `passes` of them, and nothing else.
  void CheckReleasePasses(const std::vector<FakeCall>& calls, std::size_t at, int passes) {
    for (int p = 0; p < passes; ++p) {
      const std::size_t start = at;
      while (at < calls.size() && calls[at].kind == Kind::kApply) ++at;
      CheckPass(calls, start, at);
      ASSERT_LT(at, calls.size());
      EXPECT_EQ(calls[at].kind, Kind::kResetClicks);
      ++at;
    }
    EXPECT_EQ(at, calls.size());
    Disarm();
  }

  void Track(const FakeCall& a) {
    if (a.event.Type != "key" && a.event.Type != "button") return;
    const std::string id = Id(a.event);
    if (a.ok) {
      desktop_[id] = a.event.Down ? Last::kPressed : Last::kReleased;
    } else if (!a.event.Down) {
      auto it = desktop_.find(id);
      if (it != desktop_.end() && it->second != Last::kReleased) it->second = Last::kReleaseRefused;
    }
  }

  void Disarm() {
    model_.armed = false;
    model_.display = Display();
    model_.position = 0;
  }

  // While disarmed, whatever is down is down only because its release was
  // refused.
  void CheckNothingPressed() {
    for (const auto& [id, last] : desktop_) {
      EXPECT_NE(last, Last::kPressed) << id << " stays down after a disarm";
    }
  }

  // The desktop model and the fake's own record agree.
  void CheckDesktopAgrees() {
    std::set<std::string> down;
    for (const auto& [id, last] : desktop_) {
      if (last != Last::kReleased) down.insert(id);
    }
    std::set<std::string> fake;
    for (const std::string& k : adapter_.KeysDown()) fake.insert("key " + k);
    for (std::int64_t b : adapter_.ButtonsDown()) fake.insert("button " + std::to_string(b));
    EXPECT_EQ(down, fake);
  }

  Random rng_;
  FakeAdapter adapter_;
  Controller controller_;
  Model model_;
  std::map<std::string, Last> desktop_;
  std::vector<Display> listed_;
  Instant clock_ = Instant{} + 1000h;
  double fail_apply_ = 0;
  double fail_displays_ = 0;
  double deny_permission_ = 0;
  std::string last_step_;
  std::string failed_press_;  // to be released by the next pass
};

TEST(ControllerModel, RandomSequencesKeepEveryRule) {
  const auto steps =
      static_cast<std::int64_t>(EnvNumber("DESKTOPINPUT_MODEL_STEPS", kDefaultSteps));
  const std::uint64_t seed = EnvNumber("DESKTOPINPUT_MODEL_SEED", kDefaultSeed);
  std::mt19937_64 sessions(seed);
  std::int64_t done = 0;
  for (int n = 0; done < steps; ++n) {
    const std::uint64_t session_seed = sessions();
    const std::int64_t length =
        std::min<std::int64_t>(steps - done, 100 + static_cast<std::int64_t>(session_seed % 5000));
    Session session(session_seed);
    std::string where;
    if (!session.Run(length, &where)) {
      ADD_FAILURE() << "DESKTOPINPUT_MODEL_SEED=" << seed << ", session " << n << " (seed "
                    << session_seed << "), " << where;
      return;
    }
    done += length;
  }
  std::printf("model: %lld steps, seed %llu\n", static_cast<long long>(done),
              static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace desktopinput
