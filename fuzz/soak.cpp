// Soak driver: sends a long mixed stream of commands through the built
// helper (input of every kind, heartbeats, probes, events the controller
// refuses and the re-arm each refusal needs), checks that every response
// comes back in order, and reports the helper's peak resident memory at
// checkpoints, so that growth with the number of commands shows.
//
// Usage: desktop-input-soak HELPER [COMMANDS]   (DISPLAY picks the desktop)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"

namespace {

using desktopinput::testing::ButtonEvent;
using desktopinput::testing::ChildProcess;
using desktopinput::testing::KeyEvent;
using desktopinput::testing::MoveEvent;
using desktopinput::testing::TextEvent;
using desktopinput::testing::WheelEvent;

// Commands sent before the helper is asked for its answers; small enough
// that one batch takes far less than the heartbeat window.
constexpr int kBatch = 100;

// VmHWM (peak) and VmRSS of a live process, in KiB.
std::pair<long, long> Memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long hwm = -1, rss = -1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {hwm, rss};
}

// The first display object of a probe's answer, as written.
std::optional<std::string> FirstDisplay(const std::string& response) {
  const std::size_t at = response.find("\"displays\":[");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + 12;
  const std::size_t end = response.find('}', begin);
  if (end == std::string::npos) return std::nullopt;
  return response.substr(begin, end - begin + 1);
}

std::string ErrorOf(const std::string& response) {
  const std::size_t at = response.find("\"error\":\"");
  if (at == std::string::npos) return "ok";
  return response.substr(at + 9, response.find('"', at + 9) - at - 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HELPER [COMMANDS]\n", argv[0]);
    return 2;
  }
  const long total = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  std::signal(SIGPIPE, SIG_IGN);

  ChildProcess helper(argv[1]);
  if (!helper.Started()) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  long id = 0;
  auto ask = [&](const std::string& line) -> std::optional<std::string> {
    if (!helper.Write(line + "\n")) return std::nullopt;
    return helper.ReadLine();
  };
  const std::optional<std::string> probe =
      ask("{\"id\":" + std::to_string(++id) + ",\"op\":\"probe\"}");
  if (!probe) {
    std::fprintf(stderr, "no answer to the first probe\n");
    return 1;
  }
  const std::optional<std::string> display = FirstDisplay(*probe);
  // Without a desktop the arm names a display nobody lists, and is refused.
  const std::string arm_display =
      display.value_or(R"({"id":"1","x":0,"y":0,"width":1280,"height":800})");
  std::printf("desktop: %s\n", display ? display->c_str() : "none (every input is refused)");

  std::vector<long> checkpoints;
  for (long c = 10'000; c < total; c *= 10) checkpoints.push_back(c);
  checkpoints.push_back(total);
  std::map<std::string, long> outcomes;
  std::vector<long> ids;
  std::string batch;
  long sent = 0;
  long position = 0;
  std::size_t next_checkpoint = 0;
  const auto start = std::chrono::steady_clock::now();

  auto add = [&](const std::string& body) {
    ids.push_back(++id);
    batch += "{\"id\":" + std::to_string(id) + "," + body + "}\n";
  };
  // A point of the display that differs from one event to the next.
  auto x_of = [](int i) { return (i % 97) / 96.0; };
  auto y_of = [](int i) { return (i % 89) / 88.0; };
  auto input = [&](const std::string& event) { add(R"("op":"input","event":)" + event); };
  while (sent < total) {
    batch.clear();
    ids.clear();
    // A steady heartbeat: one at the head of every batch.
    add(R"("op":"heartbeat")");
    // A refused event disarms, so the batch arms again right after it.
    input(MoveEvent(2, 0, 1));
    add(R"("op":"arm","display":)" + arm_display);
    position = 0;
    for (int i = 0; static_cast<long>(ids.size()) < kBatch; ++i) {
      switch (i % 9) {
        case 0:
          input(MoveEvent(x_of(i), y_of(i), ++position));
          break;
        case 1:
          input(KeyEvent("ShiftLeft", true));
          break;
        case 2:
          input(KeyEvent("ShiftLeft", false));
          break;
        case 3:
          input(ButtonEvent(0, true, x_of(i), y_of(i), ++position));
          break;
        case 4:
          input(ButtonEvent(0, false, x_of(i), y_of(i), ++position));
          break;
        case 5:
          input(WheelEvent(0, 40, x_of(i), y_of(i)));
          break;
        case 6:
          input(TextEvent(U"ab"));
          break;
        case 7:
          add(R"("op":"probe")");
          break;
        case 8:
          add(R"("op":"release")");
          break;
      }
    }
    if (!helper.Write(batch)) {
      std::fprintf(stderr, "the helper stopped reading after %ld commands\n", sent);
      return 1;
    }
    for (long want : ids) {
      const std::optional<std::string> r = helper.ReadLine(std::chrono::seconds(30));
      if (!r || r->rfind("{\"id\":" + std::to_string(want) + ",", 0) != 0) {
        std::fprintf(stderr, "response %ld missing or out of order: %s\n", want,
                     r ? r->c_str() : "(none)");
        return 1;
      }
      ++outcomes[ErrorOf(*r)];
    }
    sent += static_cast<long>(ids.size());
    while (next_checkpoint < checkpoints.size() && sent >= checkpoints[next_checkpoint]) {
      const auto [hwm, rss] = Memory(helper.Pid());
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("after %8ld commands: peak RSS %6ld KiB, RSS %6ld KiB (%.1f s)\n", sent, hwm, rss,
                  secs);
      std::fflush(stdout);
      ++next_checkpoint;
    }
  }
  for (const auto& [what, n] : outcomes) std::printf("  %-20s %ld\n", what.c_str(), n);

  helper.CloseStdin();
  const std::optional<int> code = helper.ExitCode(std::chrono::seconds(10));
  const std::string err = helper.ReadAllStderr(std::chrono::seconds(1));
  std::printf("exit status %d, %zu bytes on standard error\n", code.value_or(-1), err.size());
  return code == 0 && err.empty() ? 0 : 1;
}
