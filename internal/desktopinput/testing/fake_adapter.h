// A scripted desktop for tests: records every adapter call in order, answers
// with results the test sets, and tracks which keys and buttons the posted
// events leave held down. Thread-compatible: drive it from one thread at a
// time (the loop's thread while a loop runs, the test's thread afterwards).
#ifndef DESKTOPINPUT_FAKE_ADAPTER_H_
#define DESKTOPINPUT_FAKE_ADAPTER_H_

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/json_writer.h"

namespace desktopinput {

// One call the fake received. Only the fields of its kind are meaningful.
struct FakeCall {
  enum class Kind { kApply, kDisplays, kPermission, kRemembered, kResetClicks };

  Kind kind = Kind::kApply;
  Event event;          // kApply
  Display display;      // kApply
  Instant deadline{};   // kApply
  bool ok = true;       // kApply, kDisplays: what the fake answered
  bool prompt = false;  // kPermission
  bool answer = false;  // kPermission, kRemembered
  std::string token;    // kRemembered: the token it was given

  // A short stable text such as `Apply(key KeyA down, "1")`, so that a whole
  // sequence can be compared and read in one assertion.
  std::string Describe() const {
    switch (kind) {
      case Kind::kPermission:
        return prompt ? "Permission(true)" : "Permission(false)";
      case Kind::kRemembered:
        return "RememberedPermission(\"" + token + "\")";
      case Kind::kDisplays:
        return ok ? "Displays" : "Displays failed";
      case Kind::kResetClicks:
        return "ResetClicks";
      case Kind::kApply:
        break;
    }
    std::string s = "Apply(" + event.Type;
    if (event.Type == "key") {
      s += " " + event.Code + (event.Down ? " down" : " up");
    } else if (event.Type == "button") {
      s += " " + Number(event.Button) + (event.Down ? " down" : " up") + " at " + Number(event.X) +
           "," + Number(event.Y) + " pos " + Number(event.Position);
    } else if (event.Type == "move") {
      s += " " + Number(event.X) + "," + Number(event.Y) + " pos " + Number(event.Position);
    } else if (event.Type == "wheel") {
      s += " " + Number(event.DX) + "," + Number(event.DY);
    } else if (event.Type == "text") {
      s += " \"" + event.Text + "\"";
    }
    s += ", \"" + display.ID + "\")";
    if (!ok) s += " failed";
    return s;
  }

 private:
  static std::string Number(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  static std::string Number(double v) {
    std::string s;
    if (!AppendNumber(v, &s)) s = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
    return s;
  }
};

class FakeAdapter : public Adapter {
 public:
  using ApplyPredicate = std::function<bool(const Event&, const Display&)>;

  // --- Scripted results ---

  // The answer to Permission(false), and to Permission(true) unless
  // SetPromptAnswer overrides it.
  void SetPermission(bool granted) { permission_ = granted; }
  void SetPromptAnswer(std::optional<bool> answer) { prompt_answer_ = answer; }
  // A desktop that remembers consent: RememberedPermission answers as
  // Permission(true) would and gives `next` as the token. Without it the
  // fake keeps the default of desktops that remember nothing.
  void SetRemembers(std::string next) { remembered_next_ = std::move(next); }

  // What Displays() lists and returns; the list is given also with an error.
  void SetDisplays(std::vector<Display> displays, Status status = Status()) {
    displays_ = std::move(displays);
    displays_status_ = status;
  }

  // The next n Apply calls fail (counted before any predicate).
  void FailNextApplies(int n) { fail_next_ = n; }
  // Every Apply for which pred answers true fails; an empty one clears it.
  void FailAppliesIf(ApplyPredicate pred) { fail_if_ = std::move(pred); }
  // Convenience predicates.
  static ApplyPredicate KeyRelease(std::string code) {
    return [code = std::move(code)](const Event& e, const Display&) {
      return e.Type == "key" && !e.Down && e.Code == code;
    };
  }
  static ApplyPredicate KeyPress(std::string code) {
    return [code = std::move(code)](const Event& e, const Display&) {
      return e.Type == "key" && e.Down && e.Code == code;
    };
  }
  static ApplyPredicate ButtonRelease(std::int64_t button) {
    return [button](const Event& e, const Display&) {
      return e.Type == "button" && !e.Down && e.Button == button;
    };
  }
  static ApplyPredicate Any() {
    return [](const Event&, const Display&) { return true; };
  }

  // --- Adapter ---

  Status Apply(const Event& e, const Display& d, Instant deadline) override {
    bool fails = false;
    if (fail_next_ > 0) {
      --fail_next_;
      fails = true;
    } else if (fail_if_ && fail_if_(e, d)) {
      fails = true;
    }
    FakeCall c;
    c.kind = FakeCall::Kind::kApply;
    c.event = e;
    c.display = d;
    c.deadline = deadline;
    c.ok = !fails;
    calls_.push_back(std::move(c));
    if (fails) return kErrInput;
    if (e.Type == "key") {
      Track(keys_down_, e.Code, e.Down);
    } else if (e.Type == "button") {
      Track(buttons_down_, e.Button, e.Down);
    }
    return Status();
  }

  Status Displays(std::vector<Display>* out) override {
    *out = displays_;
    FakeCall c;
    c.kind = FakeCall::Kind::kDisplays;
    c.ok = displays_status_.Ok();
    calls_.push_back(std::move(c));
    return displays_status_;
  }

  bool Permission(bool prompt) override {
    bool answer = prompt && prompt_answer_ ? *prompt_answer_ : permission_;
    FakeCall c;
    c.kind = FakeCall::Kind::kPermission;
    c.prompt = prompt;
    c.answer = answer;
    calls_.push_back(std::move(c));
    return answer;
  }

  bool RememberedPermission(const std::string& token, std::string* next) override {
    if (!remembered_next_) return Adapter::RememberedPermission(token, next);
    FakeCall c;
    c.kind = FakeCall::Kind::kRemembered;
    c.token = token;
    c.answer = prompt_answer_ ? *prompt_answer_ : permission_;
    calls_.push_back(c);
    *next = *remembered_next_;
    return c.answer;
  }

  void ResetClicks() override {
    FakeCall c;
    c.kind = FakeCall::Kind::kResetClicks;
    calls_.push_back(std::move(c));
  }

  // --- Inspection ---

  const std::vector<FakeCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // Every call described, in order (see FakeCall::Describe).
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const FakeCall& c : calls_) out.push_back(c.Describe());
    return out;
  }

  // The Apply calls only, failed ones included.
  std::vector<FakeCall> Applies() const {
    std::vector<FakeCall> out;
    for (const FakeCall& c : calls_) {
      if (c.kind == FakeCall::Kind::kApply) out.push_back(c);
    }
    return out;
  }

  std::size_t Count(FakeCall::Kind kind) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [kind](const FakeCall& c) { return c.kind == kind; }));
  }

  // What the desktop holds down after the successful posts so far.
  const std::set<std::string>& KeysDown() const { return keys_down_; }
  const std::set<std::int64_t>& ButtonsDown() const { return buttons_down_; }
  bool NothingDown() const { return keys_down_.empty() && buttons_down_.empty(); }
  // Successful releases of something that was not down, and presses of
  // something already down; a controller may legitimately cause both.
  int UnmatchedReleases() const { return unmatched_releases_; }
  int RepeatedPresses() const { return repeated_presses_; }

 private:
  template <typename T>
  void Track(std::set<T>& held, const T& what, bool down) {
    if (down) {
      if (!held.insert(what).second) ++repeated_presses_;
    } else if (held.erase(what) == 0) {
      ++unmatched_releases_;
    }
  }

  bool permission_ = true;
  std::optional<bool> prompt_answer_;
  std::optional<std::string> remembered_next_;
  std::vector<Display> displays_;
  Status displays_status_;
  int fail_next_ = 0;
  ApplyPredicate fail_if_;

  std::vector<FakeCall> calls_;
  std::set<std::string> keys_down_;
  std::set<std::int64_t> buttons_down_;
  int unmatched_releases_ = 0;
  int repeated_presses_ = 0;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_FAKE_ADAPTER_H_
