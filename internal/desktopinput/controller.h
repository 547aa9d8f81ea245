// The input controller: turns each Command into exactly one Response, keeps
// the arm and heartbeat window, filters stale moves and remembers what it
// pressed so that every stop, disarm or failure releases it. Not safe for
// concurrent use: Handle and Tick run on the command loop's thread only.
#ifndef DESKTOPINPUT_CONTROLLER_H_
#define DESKTOPINPUT_CONTROLLER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"

namespace desktopinput {

// The heartbeat window: fresh while less than this has passed since `last`.
inline constexpr std::chrono::nanoseconds kHeartbeatWindow = std::chrono::seconds(3);
// Limits of one "cleanup" command.
inline constexpr std::size_t kMaxCleanupKeys = 80;
inline constexpr std::size_t kMaxCleanupButtons = kMaxButton + 1;

class Controller {
 public:
  // Disarmed, nothing held. The adapter must outlive the controller.
  explicit Controller(Adapter& adapter);

  // Carries out one command received at `now`. Never fails as a call.
  Response Handle(const Command& cmd, Instant now);
  // The watchdog, with the instant at which the tick fell due.
  void Tick(Instant now);
  // Releases everything held; kErrInput when any release failed to post.
  Status Release();
  // Release, then disarm; returns Release's result.
  Status Stop();

  bool Armed() const { return display_.has_value(); }

 private:
  // Each operation returns the code it fails with, or ErrorCode::kNone on
  // success; Handle turns a code into a failed response.
  ErrorCode Dispatch(const Command& cmd, Instant now, bool permitted, Response& r);
  ErrorCode Arm(const Display& wanted, Instant now, bool permitted);
  ErrorCode Cleanup(const Command& cmd);
  ErrorCode Input(const Event& e, Instant now, bool permitted);
  bool Fresh(Instant now) const;

  Adapter* adapter_;
  std::optional<Display> display_;  // present exactly while armed
  Instant last_{};                  // last arm or heartbeat
  std::int64_t position_ = 0;       // newest accepted pointer Position since arming
  std::set<std::string> keys_;      // pressed and not yet released
  std::set<std::int64_t> buttons_;
  // Reused for every display list asked for by "arm" and "input" so that a
  // steady stream of input does not allocate; refilled by every call.
  std::vector<Display> listed_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_CONTROLLER_H_
