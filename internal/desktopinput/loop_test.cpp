// The command loop through real pipes: framing and limits of the input,
// one response line per command, the watchdog, and the shutdown that
// releases everything, also when the output breaks or the reader is stuck.
#include "desktopinput/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/loop_internal.h"
#include "desktopinput/rendezvous.h"
#include "desktopinput/testing/fake_adapter.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on the loop, so that a fault fails instead of hanging.
constexpr auto kPatience = 10s;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

const char kArm[] =
    R"({"id":1,"op":"arm","display":{"id":"1","x":0,"y":0,"width":800,"height":600}})";
const char kArmed[] = R"({"id":1,"ok":true,"version":2,"permission":true})";
const char kPressA[] = R"({"id":2,"op":"input","event":{"type":"key","code":"KeyA","down":true}})";
const char kPressed[] = R"({"id":2,"ok":true,"version":2,"permission":true})";

std::string Stop(int id) { return R"({"id":)" + std::to_string(id) + R"(,"op":"stop"})"; }
std::string Stopped(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"version":2,"permission":true})";
}
// A stop command padded with spaces to exactly n bytes.
std::string StopOfSize(std::size_t n) {
  std::string s = Stop(1);
  s.resize(n, ' ');
  return s;
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int ReadEnd() const { return read_; }
  int WriteEnd() const { return write_; }
  void CloseRead() { CloseFd(read_); }
  void CloseWrite() { CloseFd(write_); }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int read_ = -1;
  int write_ = -1;
};

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The fake desktop behind a count of the calls the loop makes on it, which
// another thread may wait on: that is where a tick of an armed controller
// shows, as the permission question or, when it disarms, the releases.
class WatchedAdapter final : public Adapter {
 public:
  explicit WatchedAdapter(FakeAdapter& desktop) : desktop_(desktop) {}

  Status Apply(const Event& e, const Display& d, Instant deadline) override {
    const Status s = desktop_.Apply(e, d, deadline);
    Count();
    return s;
  }
  Status Displays(std::vector<Display>* out) override {
    const Status s = desktop_.Displays(out);
    Count();
    return s;
  }
  bool Permission(bool prompt) override {
    const bool granted = desktop_.Permission(prompt);
    Count();
    return granted;
  }
  void ResetClicks() override {
    desktop_.ResetClicks();
    Count();
  }

  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once more than `seen` calls have been made, false after kPatience.
  bool AwaitCallsAbove(std::size_t seen) const {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, kPatience, [&] { return calls_ > seen; });
  }

 private:
  void Count() {
    std::lock_guard lock(mu_);
    ++calls_;
    called_.notify_all();
  }

  FakeAdapter& desktop_;
  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::size_t calls_ = 0;
};

// Ticks that the test fires by hand, each carrying the instant it chooses.
class ManualTicks final : public TickSource {
 public:
  explicit ManualTicks(const WatchedAdapter& desktop) : desktop_(desktop) {}

  bool Start(Rendezvous& to) override {
    std::lock_guard lock(mu_);
    to_ = &to;
    started_.notify_all();
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    to_ = nullptr;
  }
  // Posts a tick to an armed controller and returns once the loop has acted
  // on it, so that every command written afterwards is handled after Tick;
  // false if the loop never started or never took it. The controller must
  // be armed (a disarmed one's tick does nothing), and while no command is
  // being handled, the desktop's next call is the tick's.
  bool Fire(Instant due) {
    std::unique_lock lock(mu_);
    if (!started_.wait_for(lock, kPatience, [this] { return to_ != nullptr; })) return false;
    const std::size_t seen = desktop_.Calls();
    to_->PostTick(due);
    // Holding the lock keeps Stop, and with it the end of the rendezvous,
    // waiting until the tick is gone.
    return desktop_.AwaitCallsAbove(seen);
  }

 private:
  const WatchedAdapter& desktop_;
  std::mutex mu_;
  std::condition_variable started_;
  Rendezvous* to_ = nullptr;
};

// One Run on its own thread, fed and read through pipes by the test. The
// fake adapter is the loop's while it runs and the test's after Join; with
// manual ticks the loop drives it through watched_.
class LoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  LoopTest() { adapter_.SetDisplays({Display{"1", 0, 0, 800, 600}}); }
  ~LoopTest() override {
    input_.CloseWrite();
    if (loop_.joinable()) loop_.join();
  }

  void Start(TickSource* ticks = nullptr) {
    std::promise<Status> result;
    returned_ = result.get_future();
    loop_ = std::thread([this, ticks, result = std::move(result)]() mutable {
      result.set_value(
          ticks ? desktopinput::Run(input_.ReadEnd(), output_.WriteEnd(), watched_, *ticks)
                : desktopinput::Run(input_.ReadEnd(), output_.WriteEnd(), adapter_));
    });
  }

  bool Send(std::string_view s) { return WriteAll(input_.WriteEnd(), s); }

  // The next response line, without its line feed; "" after a timeout or
  // at the end of the output.
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{output_.ReadEnd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) {
        ADD_FAILURE() << "no response line";
        return line;
      }
      if (read(output_.ReadEnd(), &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  // Waits for Run to return (bounded) and gives its result.
  Status Join() {
    if (returned_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      std::abort();  // a thread stuck in Run cannot be joined
    }
    loop_.join();
    return returned_.get();
  }

  // Everything Run wrote that the test has not read; Run must have returned.
  std::string RestOfOutput() {
    output_.CloseWrite();
    std::string rest;
    char buf[512];
    ssize_t n;
    while ((n = read(output_.ReadEnd(), buf, sizeof buf)) > 0) rest.append(buf, n);
    return rest;
  }

  FakeAdapter adapter_;
  WatchedAdapter watched_{adapter_};
  Pipe input_;
  Pipe output_;
  std::thread loop_;
  std::future<Status> returned_;
};

struct FramingCase {
  const char* what;
  std::string input;
  std::string output;
};

TEST(LoopFraming, FramesLinesAndEndsTheStreamAtTheFirstBadOne) {
  const std::string stop1 = Stop(1) + "\n", stop2 = Stop(2) + "\n";
  const std::string ok1 = Stopped(1) + "\n", ok2 = Stopped(2) + "\n";
  const std::string invalid =
      R"({"id":0,"ok":false,"version":2,"permission":true,"error":"invalid_operation"})"
      "\n";
  const FramingCase cases[] = {
      {"no input at all", "", ""},
      {"two lines, in order", stop1 + stop2, ok1 + ok2},
      {"CRLF endings", Stop(1) + "\r\n" + Stop(2) + "\r\n", ok1 + ok2},
      {"CR elsewhere is white space", "\r{\"id\":1,\r\"op\":\"stop\"}\r\r\n", ok1},
      {"trailing spaces", Stop(1) + "  \t \n", ok1},
      {"last line without LF", stop1 + Stop(2), ok1 + ok2},
      {"last line ends in CR without LF", Stop(1) + "\r", ok1},
      {"4095 bytes", StopOfSize(4095) + "\n" + stop2, ok1 + ok2},
      {"4096 bytes end the stream", StopOfSize(4096) + "\n" + stop2, ""},
      {"4094 bytes and CR", StopOfSize(4094) + "\r\n" + stop2, ok1 + ok2},
      {"4095 bytes and CR end the stream", StopOfSize(4095) + "\r\n" + stop2, ""},
      {"last line of 4095 bytes without LF", stop2 + StopOfSize(4095), ok2 + ok1},
      {"last line of 4096 bytes without LF", stop2 + StopOfSize(4096), ok2},
      {"long line after a short one", stop2 + StopOfSize(5000) + "\n" + stop2, ok2},
      {"empty line", stop1 + "\n" + stop2, ok1},
      {"CRLF alone is an empty line", stop1 + "\r\n" + stop2, ok1},
      {"blank line", stop1 + " \t \n" + stop2, ok1},
      {"null", "null\n" + stop2, invalid + ok2},
      {"empty object", "{}\n" + stop2, invalid + ok2},
      {"trailing text", Stop(1) + " x\n" + stop2, ""},
      {"two objects on one line", Stop(1) + Stop(2) + "\n" + stop2, ""},
      {"two objects with a space", Stop(1) + " " + Stop(2) + "\n" + stop2, ""},
      {"extra top-level key",
       stop1 +
           R"({"id":2,"op":"stop","x":1})"
           "\n" +
           stop2,
       ok1},
      {"extra display key",
       R"({"id":1,"op":"arm","display":{"id":"1","x":0,"y":0,"width":800,"height":600,"depth":8}})"
       "\n" +
           stop2,
       ""},
      {"extra event key",
       R"({"id":1,"op":"input","event":{"type":"key","code":"KeyA","down":true,"repeat":true}})"
       "\n" +
           stop2,
       ""},
      {"not JSON", "stop\n" + stop2, ""},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdapter adapter;
    Pipe input, output;
    // Written and closed up front: every case fits in the pipe.
    ASSERT_TRUE(WriteAll(input.WriteEnd(), c.input));
    input.CloseWrite();
    EXPECT_TRUE(desktopinput::Run(input.ReadEnd(), output.WriteEnd(), adapter).Ok());
    output.CloseWrite();
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(output.ReadEnd(), buf, sizeof buf)) > 0) got.append(buf, n);
    EXPECT_EQ(got, c.output);
  }
}

TEST_F(LoopTest, StopsReadingAnEndlessLineAtTheLimit) {
  Start();
  // 100 MB with no line feed: the loop must end the stream after its buffer
  // is full, while this writer still has almost everything left to write.
  std::size_t written = 0;
  std::thread writer([this, &written] {
    const std::string chunk(1 << 16, ' ');
    for (int i = 0; i < 1600; ++i) {
      if (!Send(chunk)) return;
      written += chunk.size();
    }
  });
  EXPECT_TRUE(Join().Ok());
  input_.CloseRead();  // the blocked writer now fails with EPIPE
  writer.join();
  EXPECT_LT(written, std::size_t{1} << 20);
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, ReleasesWhatIsHeldWhenTheInputEnds) {
  Start();
  ASSERT_TRUE(Send(std::string(kArm) + "\n" + kPressA + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  EXPECT_EQ(ReadLine(), kPressed);
  input_.CloseWrite();
  EXPECT_TRUE(Join().Ok());
  EXPECT_TRUE(adapter_.NothingDown());
  const std::vector<FakeCall> applies = adapter_.Applies();
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[1].Describe(), R"(Apply(key KeyA up, "1"))");
  EXPECT_EQ(adapter_.Trace().back(), "ResetClicks");
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, FailedWriteReleasesAndReturnsAnErrorWithoutWaitingForTheReader) {
  Start();
  ASSERT_TRUE(Send(std::string(kArm) + "\n" + kPressA + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  EXPECT_EQ(ReadLine(), kPressed);
  output_.CloseRead();
  // The heartbeat's answer cannot be written; the reader may be holding the
  // stop out to the loop, or be back in read(2) on an input that stays open.
  ASSERT_TRUE(Send(R"({"id":3,"op":"heartbeat"})"
                   "\n" +
                   Stop(4) + "\n"));
  EXPECT_FALSE(Join().Ok());
  // The shutdown released the key: the stop was never handled.
  EXPECT_TRUE(adapter_.NothingDown());
  const std::vector<FakeCall> applies = adapter_.Applies();
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[1].Describe(), R"(Apply(key KeyA up, "1"))");
}

TEST_F(LoopTest, UnencodableResponseIsNotWrittenAndEndsWithAnError) {
  // A bound without a JSON form in the probe's answer.
  adapter_.SetDisplays({Display{"1", 0, 0, 800, 600}, Display{"2", 800, 0, kInfinity, 600}});
  Start();
  ASSERT_TRUE(Send(std::string(kArm) + "\n" + kPressA + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  EXPECT_EQ(ReadLine(), kPressed);
  ASSERT_TRUE(Send(R"({"id":3,"op":"probe"})"
                   "\n" +
                   Stop(4) + "\n"));
  EXPECT_FALSE(Join().Ok());
  EXPECT_TRUE(adapter_.NothingDown());
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, ReturnsWhileTheReaderIsBlockedInRead) {
  Start();
  output_.CloseRead();
  ASSERT_TRUE(Send(Stop(1) + "\n"));
  EXPECT_FALSE(Join().Ok());
  EXPECT_EQ(adapter_.Count(FakeCall::Kind::kPermission), 1u);
  // The reader is most likely still asleep in read(2) (it may also have
  // seen `done` just before). Waking it after Run has returned must be
  // harmless, as the sanitizers check: it drops what it reads and leaves.
  ASSERT_TRUE(Send(Stop(2) + "\n"));
  input_.CloseWrite();
}

TEST_F(LoopTest, TickAfterTheWindowDisarmsAndReleases) {
  ManualTicks ticks(watched_);
  Start(&ticks);
  ASSERT_TRUE(Send(std::string(kArm) + "\n" + kPressA + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  EXPECT_EQ(ReadLine(), kPressed);
  // Within the window the tick only asks for the permission.
  ASSERT_TRUE(ticks.Fire(Clock::now() + 2900ms));
  ASSERT_TRUE(Send(R"({"id":3,"op":"heartbeat"})"
                   "\n"));
  EXPECT_EQ(ReadLine(), R"({"id":3,"ok":true,"version":2,"permission":true})");
  // The heartbeat restarted the window at its receipt, before now.
  ASSERT_TRUE(ticks.Fire(Clock::now() + 3s));
  ASSERT_TRUE(Send(R"({"id":4,"op":"input","event":{"type":"key","code":"KeyB","down":true}})"
                   "\n"));
  EXPECT_EQ(ReadLine(), R"({"id":4,"ok":false,"version":2,"permission":true,"error":"not_armed"})");
  input_.CloseWrite();
  EXPECT_TRUE(Join().Ok());
  EXPECT_TRUE(adapter_.NothingDown());
  const std::vector<FakeCall> applies = adapter_.Applies();
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[1].Describe(), R"(Apply(key KeyA up, "1"))");
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, TicksGoOnWhileAResponseWaitsForTheOutputAndNoCommandIsTaken) {
  ManualTicks ticks(watched_);
  Start(&ticks);
  ASSERT_TRUE(Send(std::string(kArm) + "\n" + kPressA + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  EXPECT_EQ(ReadLine(), kPressed);
  // Far more answers than the output pipe holds, none read for now.
  constexpr int kFirst = 10, kCount = 3000;
  std::thread writer([this] {
    for (int id = kFirst; id < kFirst + kCount; ++id) {
      ASSERT_TRUE(Send(R"({"id":)" + std::to_string(id) +
                       R"(,"op":"heartbeat"})"
                       "\n"));
    }
  });
  // Full once it shows no room (as the loop sees it) and the loop has
  // written nothing more for a while.
  int buffered = -1;
  const Instant give_up = Clock::now() + kPatience;
  for (int same = 0; same < 20 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
    int now = 0;
    if (ioctl(output_.ReadEnd(), FIONREAD, &now) != 0) break;
    pollfd room{output_.WriteEnd(), POLLOUT, 0};
    const bool full = poll(&room, 1, 0) == 0;
    same = full && now == buffered ? same + 1 : 0;
    buffered = now;
  }
  // The window passes while the loop waits to write: the tick is served.
  // (Every failure from here on still drains the output and joins.)
  EXPECT_TRUE(ticks.Fire(Clock::now() + 3s)) << "no tick while the output was full";
  std::size_t answered_before = 0;  // bytes of the answers handled before the tick
  bool disarmed = false;
  for (int id = kFirst; id < kFirst + kCount; ++id) {
    const std::string line = ReadLine();
    const std::string head = R"({"id":)" + std::to_string(id) + ",";
    if (!disarmed && line == head + R"("ok":true,"version":2,"permission":true})") {
      answered_before += line.size() + 1;
      continue;
    }
    disarmed = true;
    EXPECT_EQ(line, head + R"("ok":false,"version":2,"permission":true,"error":"not_armed"})");
  }
  writer.join();
  input_.CloseWrite();
  EXPECT_TRUE(Join().Ok());
  EXPECT_TRUE(disarmed);
  // Backpressure: while its answer waited, the loop took no further command.
  // What it had answered was in the pipe, all but the answer being written.
  EXPECT_GT(answered_before, static_cast<std::size_t>(buffered));
  EXPECT_LE(answered_before, static_cast<std::size_t>(buffered) + 64);
  const std::vector<FakeCall> applies = adapter_.Applies();
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[1].Describe(), R"(Apply(key KeyA up, "1"))");
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, TicksAndCommandsInterleaveWithoutOutput) {
  ManualTicks ticks(watched_);
  Start(&ticks);
  std::string expected;
  ASSERT_TRUE(Send(std::string(kArm) + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  std::thread ticker([&ticks] {
    // Every tick lies within the window of the arm, so none disarms.
    const Instant at = Clock::now();
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(ticks.Fire(at + i * 1ms));
  });
  for (int id = 10; id < 60; ++id) {
    ASSERT_TRUE(Send(R"({"id":)" + std::to_string(id) +
                     R"(,"op":"heartbeat"})"
                     "\n"));
    EXPECT_EQ(ReadLine(),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"version":2,"permission":true})");
  }
  ticker.join();
  input_.CloseWrite();
  EXPECT_TRUE(Join().Ok());
  EXPECT_EQ(RestOfOutput(), "");
}

TEST_F(LoopTest, RealTickerRunsBesideCommands) {
  Start();
  ASSERT_TRUE(Send(std::string(kArm) + "\n"));
  EXPECT_EQ(ReadLine(), kArmed);
  // Long enough for a few real ticks; each asks for the permission.
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(Send(Stop(5) + "\n"));
  EXPECT_EQ(ReadLine(), Stopped(5));
  input_.CloseWrite();
  EXPECT_TRUE(Join().Ok());
  EXPECT_EQ(RestOfOutput(), "");
  // One permission question per command; at least two more from ticks.
  EXPECT_GE(adapter_.Count(FakeCall::Kind::kPermission), 4u);
}

}  // namespace
}  // namespace desktopinput
