#include "desktopinput/controller.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace desktopinput {

namespace {

using WindowTicks = std::make_unsigned_t<Clock::rep>;

static_assert(std::is_integral_v<Clock::rep> && std::is_signed_v<Clock::rep>,
              "the window test below relies on a signed integral tick count");
// The window in clock ticks, checked to be representable at compile time.
inline constexpr auto kWindowTicks =
    std::chrono::duration_cast<Clock::duration>(kHeartbeatWindow).count();
static_assert(kWindowTicks > 0);

Event KeyRelease(const std::string& code) {
  Event e;
  e.Type = "key";
  e.Code = code;
  return e;
}

// X and Y below 0 ask the adapter to release where the pointer already is.
Event ButtonRelease(std::int64_t button) {
  Event e;
  e.Type = "button";
  e.X = -1;
  e.Y = -1;
  e.Button = button;
  return e;
}

// The instant the window of `last` ends, or kNoDeadline where that instant
// lies beyond what the clock can hold.
Instant WindowEnd(Instant last) {
  const Clock::rep b = last.time_since_epoch().count();
  if (b > std::numeric_limits<Clock::rep>::max() - kWindowTicks) return kNoDeadline;
  return Instant(Clock::duration(b + kWindowTicks));
}

bool Listed(const std::vector<Display>& list, const Display& d) {
  return std::any_of(list.begin(), list.end(),
                     [&d](const Display& l) { return SameDisplay(l, d); });
}

}  // namespace

Controller::Controller(Adapter& adapter) : adapter_(&adapter) {}

// Fresh while less than the window has passed from last_ to now. The
// difference is taken in unsigned arithmetic so that no pair of instants a
// caller can pass overflows; an instant before last_ counts as fresh.
bool Controller::Fresh(Instant now) const {
  const Clock::rep a = now.time_since_epoch().count();
  const Clock::rep b = last_.time_since_epoch().count();
  if (a < b) return true;
  const WindowTicks elapsed = static_cast<WindowTicks>(a) - static_cast<WindowTicks>(b);
  return elapsed < static_cast<WindowTicks>(kWindowTicks);
}

Response Controller::Handle(const Command& cmd, Instant now) {
  const bool permitted = adapter_->Permission(false);
  Response r;
  r.ID = cmd.ID;
  r.Version = kVersion;
  r.Permission = permitted;
  const ErrorCode reason = Dispatch(cmd, now, permitted, r);
  if (reason == ErrorCode::kNone) {
    r.OK = true;
  } else {
    // A failed command always leaves the controller disarmed; its own code
    // is the answer, whatever the release reports.
    (void)Stop();
    r.Error = reason;
  }
  return r;
}

ErrorCode Controller::Dispatch(const Command& cmd, Instant now, bool permitted, Response& r) {
  const std::string& op = cmd.Op;
  if (op == "input") return Input(cmd.Event, now, permitted);
  if (op == "heartbeat") {
    if (!Armed()) return ErrorCode::kNotArmed;
    last_ = now;
    return ErrorCode::kNone;
  }
  if (op == "probe") {
    if (!adapter_->Displays(&r.Displays).Ok()) return ErrorCode::kDisplayUnavailable;
    return ErrorCode::kNone;
  }
  if (op == "permission") {
    if (!Stop().Ok()) return ErrorCode::kInputDenied;
    if (!cmd.Token) {
      r.Permission = adapter_->Permission(true);
      return ErrorCode::kNone;
    }
    std::string next;
    r.Permission = adapter_->RememberedPermission(*cmd.Token, &next);
    if (!next.empty()) r.Token = std::move(next);
    return ErrorCode::kNone;
  }
  if (op == "arm") return Arm(cmd.Display, now, permitted);
  if (op == "cleanup") return Cleanup(cmd);
  if (op == "release") return Release().Ok() ? ErrorCode::kNone : ErrorCode::kInputDenied;
  if (op == "stop") return Stop().Ok() ? ErrorCode::kNone : ErrorCode::kInputDenied;
  return ErrorCode::kInvalidOperation;
}

ErrorCode Controller::Arm(const Display& wanted, Instant now, bool permitted) {
  if (!Stop().Ok()) return ErrorCode::kInputDenied;
  if (!permitted) return ErrorCode::kPermissionRequired;
  if (!adapter_->Displays(&listed_).Ok()) return ErrorCode::kDisplayUnavailable;
  const auto match = std::find_if(listed_.begin(), listed_.end(), [&wanted](const Display& d) {
    return SameDisplay(d, wanted) && d.Width > 0 && d.Height > 0;
  });
  if (match == listed_.end()) return ErrorCode::kDisplayMismatch;
  display_ = *match;
  last_ = now;
  adapter_->Armed(*display_);
  return ErrorCode::kNone;
}

ErrorCode Controller::Cleanup(const Command& cmd) {
  (void)Stop();
  if (cmd.Keys.size() > kMaxCleanupKeys || cmd.Buttons.size() > kMaxCleanupButtons) {
    return ErrorCode::kInvalidInput;
  }
  if (!std::all_of(cmd.Keys.begin(), cmd.Keys.end(),
                   [](const std::string& k) { return KeyCode(k); })) {
    return ErrorCode::kInvalidInput;
  }
  if (!std::all_of(cmd.Buttons.begin(), cmd.Buttons.end(),
                   [](std::int64_t b) { return ButtonInRange(b); })) {
    return ErrorCode::kInvalidInput;
  }
  // The parent's own record of what it pressed: released on no display, and
  // never mixed into what this controller holds.
  const Display none;
  bool failed = false;
  for (const std::string& k : cmd.Keys) {
    failed |= !adapter_->Apply(KeyRelease(k), none, kNoDeadline).Ok();
  }
  for (std::int64_t b : cmd.Buttons) {
    failed |= !adapter_->Apply(ButtonRelease(b), none, kNoDeadline).Ok();
  }
  return failed ? ErrorCode::kInputDenied : ErrorCode::kNone;
}

ErrorCode Controller::Input(const Event& e, Instant now, bool permitted) {
  if (!Armed() || !Fresh(now) || !permitted) return ErrorCode::kNotArmed;
  if (!Valid(e)) return ErrorCode::kInvalidInput;
  if (!adapter_->Displays(&listed_).Ok() || !Listed(listed_, *display_)) {
    return ErrorCode::kDisplayChanged;
  }
  const EventType type = TypeOf(e);
  const bool key = type == EventType::kKey;
  const bool button = type == EventType::kButton;
  const bool move = type == EventType::kMove;
  if (move && e.Position < position_) return ErrorCode::kNone;  // stale: dropped
  if (button || move) position_ = std::max(position_, e.Position);
  // Recorded before posting, so that a press which fails to post (and may
  // have reached the desktop in part) is still released by the stop.
  if (e.Down) {
    if (key) keys_.insert(e.Code);
    if (button) buttons_.insert(e.Button);
  }
  // An event still posting when the window ends (a long text) stops there
  // and fails, so that the release follows at once.
  if (!adapter_->Apply(e, *display_, WindowEnd(last_)).Ok()) return ErrorCode::kInputDenied;
  // Forgotten only once posted, so that a failed release is tried again.
  if (!e.Down) {
    if (key) keys_.erase(e.Code);
    if (button) buttons_.erase(e.Button);
  }
  return ErrorCode::kNone;
}

Status Controller::Release() {
  const Display none;
  const Display& d = display_ ? *display_ : none;
  bool failed = false;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (adapter_->Apply(KeyRelease(*it), d, kNoDeadline).Ok()) {
      it = keys_.erase(it);
    } else {
      failed = true;
      ++it;
    }
  }
  for (auto it = buttons_.begin(); it != buttons_.end();) {
    if (adapter_->Apply(ButtonRelease(*it), d, kNoDeadline).Ok()) {
      it = buttons_.erase(it);
    } else {
      failed = true;
      ++it;
    }
  }
  adapter_->ResetClicks();
  return failed ? kErrInput : Status();
}

Status Controller::Stop() {
  const Status s = Release();
  if (display_) adapter_->Disarmed();
  display_.reset();
  position_ = 0;
  return s;
}

void Controller::Tick(Instant now) {
  adapter_->Tick(now);
  if (!Armed()) return;
  if (!Fresh(now) || !adapter_->Permission(false)) (void)Stop();
}

}  // namespace desktopinput
