// The whole command loop fed arbitrary bytes through a pipe, against a
// desktop that remembers what is held down and refuses calls as the input
// directs. After Run returns, nothing may be left down but what the desktop
// refused to release, the output must hold exactly one response per
// command that the framing lets through, in order, and the reader thread
// must end soon after, since its input has ended.
//
// Input layout: a header of kHeader bytes scripting the desktop and the
// ticks, then the bytes written to the loop's input.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/json_reader.h"
#include "desktopinput/loop.h"
#include "desktopinput/loop_internal.h"
#include "desktopinput/rendezvous.h"

namespace desktopinput {
namespace {

constexpr std::size_t kHeader = 16;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Bits read in turn, cycling, from a few bytes of the header.
class Script {
 public:
  Script() = default;
  Script(const std::uint8_t* bits, std::size_t bytes, bool cycle)
      : bits_(bits), count_(bytes * 8), cycle_(cycle) {}
  bool Next() {
    if (count_ == 0 || (!cycle_ && at_ >= count_)) return false;
    const std::size_t i = at_++ % count_;
    return (bits_[i / 8] >> (i % 8)) & 1;
  }

 private:
  const std::uint8_t* bits_ = nullptr;
  std::size_t count_ = 0;
  std::size_t at_ = 0;
  bool cycle_ = false;
};

// Ticks come only when the desktop posts them, so a run never waits for the
// clock.
class NoTicks final : public TickSource {
 public:
  bool Start(Rendezvous& to) override {
    to_ = &to;
    return true;
  }
  void Stop() override { to_ = nullptr; }
  Rendezvous* Target() const { return to_; }

 private:
  Rendezvous* to_ = nullptr;  // the loop's thread only
};

// What a key or button went through last on the modelled desktop.
enum class Last { kPressed, kReleaseRefused, kReleased };

class ModelDesktop final : public Adapter {
 public:
  ModelDesktop(const std::uint8_t* h, NoTicks& ticks)
      : apply_(h, 4, h[12] & 1),
        displays_(h + 4, 2, h[12] & 2),
        permission_(h + 6, 2, h[12] & 4),
        tick_(h + 8, 4, true),
        tick_step_(std::chrono::milliseconds(50) * h[13]),
        ticks_(ticks) {}

  Status Apply(const Event& e, const Display&, Instant) override {
    if (apply_.Next()) {
      if (!e.Down && (e.Type == "key" || e.Type == "button")) Mark(e, Last::kReleaseRefused);
      return kErrInput;
    }
    if (e.Type == "key" || e.Type == "button") Mark(e, e.Down ? Last::kPressed : Last::kReleased);
    return Status();
  }

  Status Displays(std::vector<Display>* out) override {
    *out = {Display{"1", 0, 0, 800, 600}, Display{"2", 800, 0, 1024, 0}};
    return displays_.Next() ? kErrInput : Status();
  }

  // Asked at the start of every command: the chance to slip in a tick that
  // the loop takes next, due as far ahead as the script says.
  bool Permission(bool) override {
    if (tick_.Next() && ticks_.Target()) ticks_.Target()->PostTick(Clock::now() + tick_step_);
    return !permission_.Next();
  }

  // Keys and buttons the desktop holds whose last release was not refused.
  std::size_t HeldWithoutRefusal() const {
    std::size_t n = 0;
    for (const auto& [what, last] : state_) n += last == Last::kPressed;
    return n;
  }

 private:
  void Mark(const Event& e, Last how) {
    std::string id = e.Type == "key" ? "k" + e.Code : "b" + std::to_string(e.Button);
    if (how == Last::kReleaseRefused) {
      // Refusing to release what is not down leaves nothing down.
      auto it = state_.find(id);
      if (it != state_.end() && it->second != Last::kReleased) it->second = how;
      return;
    }
    state_[id] = how;
  }

  Script apply_;
  Script displays_;
  Script permission_;
  Script tick_;
  Clock::duration tick_step_;
  NoTicks& ticks_;
  std::map<std::string, Last> state_;
};

// The IDs of the commands that the framing lets through, in order: lines
// end at a line feed (one carriage return before it dropped), a line of
// more than 4095 bytes or one that does not decode ends the stream, and a
// last line without a line feed still counts.
std::vector<std::int64_t> ExpectedIds(std::string_view in) {
  std::vector<std::int64_t> ids;
  while (!in.empty()) {
    const std::size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    if (line.size() > kLineBuffer - 1) break;
    if (lf != std::string_view::npos) {
      in.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      in = {};
    }
    const std::optional<Command> cmd = DecodeCommand(line);
    if (!cmd) break;
    ids.push_back(cmd->ID);
  }
  return ids;
}

std::string ReadAll(int fd) {
  std::string s;
  if (lseek(fd, 0, SEEK_SET) != 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The id of a response line, which always starts {"id":N,
std::optional<std::int64_t> ResponseId(std::string_view line) {
  constexpr std::string_view kStart = "{\"id\":";
  if (line.substr(0, kStart.size()) != kStart) return std::nullopt;
  line.remove_prefix(kStart.size());
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return std::stoll(std::string(line.substr(0, comma)));
}

bool OneOfTheCodes(std::string_view line) {
  const std::size_t at = line.find(",\"error\":\"");
  const bool ok = line.find("\"ok\":true") != std::string_view::npos;
  if (at == std::string_view::npos) return ok;
  if (ok) return false;
  std::string_view code = line.substr(at + 10);
  code = code.substr(0, code.find('"'));
  for (std::string_view c :
       {"invalid_operation", "input_denied", "display_unavailable", "display_mismatch",
        "permission_required", "not_armed", "invalid_input", "display_changed"}) {
    if (code == c) return line.substr(at + 10 + code.size()) == "\"}";
  }
  return false;
}

// The threads of this process, as the kernel counts them: field 20 of
// /proc/self/stat, the 18th after the command name, which ends at the last
// ')'.
long Threads() {
  char buf[4096];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "/proc/self/stat opens");
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  Check(n > 0, "/proc/self/stat reads");
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  Check(p != nullptr, "/proc/self/stat names the command");
  for (int field = 2; field < 20 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  Check(p != nullptr, "/proc/self/stat has the thread count");
  return std::strtol(p + 1, nullptr, 10);
}

// Run does not wait for a reader that is blocked in read(2), so the reader
// may still be on its way out, holding the loop's shared state, when Run
// returns. Its input has ended, so it must end too, and soon. Waiting for
// that keeps each input's threads and memory within its own run, where the
// leak check looks for them.
void AwaitReaderGone(long threads_before) {
  using std::chrono::steady_clock;
  const steady_clock::time_point limit = steady_clock::now() + std::chrono::seconds(5);
  while (Threads() > threads_before) {
    Check(steady_clock::now() < limit, "the reader ends once its input has ended");
    sched_yield();
    const timespec pause{0, 20'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace
}  // namespace desktopinput

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A broken output must reach the loop as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktopinput;
  std::array<std::uint8_t, kHeader> header{};
  std::memcpy(header.data(), data, size < kHeader ? size : kHeader);
  const std::string_view stream =
      size > kHeader
          ? std::string_view(reinterpret_cast<const char*>(data) + kHeader, size - kHeader)
          : std::string_view();
  const bool broken_output = header[12] & 8;

  // The whole stream fits in the pipe, so it is written before the loop
  // starts and the writer never waits.
  int in[2];
  Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
  if (stream.size() > 60000 && fcntl(in[1], F_SETPIPE_SZ, 1 << 20) < 0) {
    close(in[0]);
    close(in[1]);
    return 0;
  }
  std::size_t written = 0;
  while (written < stream.size()) {
    const ssize_t n = write(in[1], stream.data() + written, stream.size() - written);
    Check(n > 0, "the stream fits in the pipe");
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);

  int out = -1;
  int out_peer = -1;
  if (broken_output) {
    int p[2];
    Check(pipe2(p, O_CLOEXEC) == 0, "pipe");
    close(p[0]);
    out = p[1];
  } else {
    out = memfd_create("responses", MFD_CLOEXEC);
    Check(out >= 0, "memfd");
    out_peer = out;
  }

  NoTicks ticks;
  ModelDesktop desktop(header.data(), ticks);
  const long threads_before = Threads();
  const Status result = Run(in[0], out, desktop, ticks);
  close(in[0]);
  AwaitReaderGone(threads_before);

  Check(desktop.HeldWithoutRefusal() == 0,
        "nothing is left down except what the desktop refused to release");

  const std::vector<std::int64_t> ids = ExpectedIds(stream);
  if (broken_output) {
    Check(result.Ok() == ids.empty(), "a broken output fails the first response");
  } else {
    Check(result.Ok(), "Run succeeds while the output takes every line");
    const std::string output = ReadAll(out_peer);
    std::size_t lines = 0;
    std::string_view rest = output;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      Check(lf != std::string_view::npos, "every response ends with a line feed");
      const std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      Check(lines < ids.size(), "no more responses than commands");
      Check(ResponseId(line) == ids[lines], "responses carry the ids in command order");
      Check(line.find(",\"version\":2,") != std::string_view::npos, "version 2");
      Check(OneOfTheCodes(line), "ok without error, or one of the eight codes");
      ++lines;
    }
    Check(lines == ids.size(), "one response per command");
  }
  close(out);
  return 0;
}
