// Test support: one session of the built helper over real pipes, as its
// parent application drives it: a command line out, its answer line back,
// within a timeout. Use from one thread.
#ifndef DESKTOPINPUT_TESTING_HELPER_SESSION_H_
#define DESKTOPINPUT_TESTING_HELPER_SESSION_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/testing/child_process.h"

namespace desktopinput::testing {

class HelperSession {
 public:
  // An answer after its id: success with the permission granted.
  static constexpr std::string_view kOk = R"("ok":true,"version":2,"permission":true})";

  // The built helper (HelperPath()) with `env` added to this process's
  // environment; each answer is awaited for `answer_timeout`.
  explicit HelperSession(const std::vector<std::string>& env = {},
                         std::chrono::milliseconds answer_timeout = std::chrono::seconds(5));
  // The helper as another program starts it, `argv` (a loader, a launcher).
  HelperSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds answer_timeout);

  ChildProcess& Process() { return process_; }

  // Sends one command (the JSON members after "id", which the session
  // numbers) and returns its answer without the leading `{"id":N,` when N
  // is the command's; else the whole line, "<no pipe>" or "<no answer>".
  std::string Call(const std::string& members);
  std::string Call(const std::string& members, std::chrono::milliseconds timeout);
  std::string Input(const std::string& event);

  // Probes; the listed display objects, as JSON text.
  std::vector<std::string> Displays();
  // The display objects of a probe answer, as JSON text.
  static std::vector<std::string> Displays(const std::string& answer);
  // Probes, and arms on the listed display at `index`; whether that
  // succeeded.
  bool ArmOn(std::size_t index);

 private:
  ChildProcess process_;
  std::chrono::milliseconds answer_timeout_;
  int last_id_ = 0;
};

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_HELPER_SESSION_H_
