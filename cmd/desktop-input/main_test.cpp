// The built executable as its parent sees it: standard streams, exit status,
// and silence on standard error. Runs without a desktop to drive, so every
// input is refused and only the framing and the exits are under test.
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "desktopinput/testing/child_process.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ChildProcess;
using testing::HelperPath;
using testing::SpawnOptions;
using testing::Stream;

// No X display, whatever the developer's session has.
const std::vector<std::string> kNoDesktop = {"DISPLAY=:2147483647"};

TEST(Entry, StdinClosedAtOnceGivesNoOutputAndExitZero) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.Started());
  p.CloseStdin();
  EXPECT_EQ(p.ReadAllStdout(), "");
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

TEST(Entry, AnswersEachCommandInOrderThenExitsZero) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.Started());
  // The last line has no line feed and is still answered.
  ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"heartbeat\"}\nnull\r\n{\"id\":-3,\"op\":\"stop\"}"));
  p.CloseStdin();
  EXPECT_EQ(p.ReadLine(),
            Answer(R"({"id":1,"ok":false,"version":2,"permission":false,"error":"not_armed"})"));
  EXPECT_EQ(
      p.ReadLine(),
      Answer(R"({"id":0,"ok":false,"version":2,"permission":false,"error":"invalid_operation"})"));
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":-3,"ok":true,"version":2,"permission":false})"));
  EXPECT_EQ(p.ReadAllStdout(), "");
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

TEST(Entry, BadLineEndsTheStreamWithExitZero) {
  const char* cases[] = {
      "\n",                                    // empty line
      "{\"id\":1,\"op\":\"stop\",\"x\":1}\n",  // unknown key
      "{\"id\":1,\"op\":\"stop\"} {}\n",       // trailing value
      "\xff\xfe\n",                            // not JSON at all
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    ChildProcess p(HelperPath(), kNoDesktop);
    ASSERT_TRUE(p.Started());
    // The helper stops reading at the bad line, so the rest is never answered.
    ASSERT_TRUE(p.Write(std::string(line) + "{\"id\":2,\"op\":\"stop\"}\n"));
    EXPECT_EQ(p.ReadAllStdout(), "");
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.ReadAllStderr(), "");
  }
}

TEST(Entry, ClosedStdoutMakesTheNextResponseFailWithExitOne) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.Started());
  p.CloseStdout();
  ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

// A parent that starts the helper with a standard descriptor closed. The
// helper's own descriptors never take its number: with no input it ends at
// once, with no output the first answer due fails it, and either way it
// exits.
TEST(Entry, ClosedStandardDescriptorAtStart) {
  const struct {
    const char* name;
    SpawnOptions options;
    const char* input;  // written to stdin, then closed; nullptr: no stdin
    int exit_code;
  } cases[] = {
      {"stdin closed", {.stdin_stream = Stream::kClosed}, nullptr, 0},
      {"stdout closed, a command",
       {.stdout_stream = Stream::kClosed},
       "{\"id\":1,\"op\":\"stop\"}\n{\"id\":2,\"op\":\"stop\"}\n",
       1},
      // No answer was due: nothing failed.
      {"stdout closed, no command", {.stdout_stream = Stream::kClosed}, "", 0},
      {"stderr closed", {.stderr_stream = Stream::kClosed}, "{\"id\":1,\"op\":\"stop\"}\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(HelperPath(), kNoDesktop, c.options);
    ASSERT_TRUE(p.Started());
    if (c.input) {
      ASSERT_TRUE(p.Write(c.input));
      p.CloseStdin();
    }
    EXPECT_EQ(p.ExitCode(), c.exit_code);
    if (c.options.stdout_stream == Stream::kPipe) {
      EXPECT_EQ(p.ReadAllStdout(),
                c.input ? Answer(R"({"id":1,"ok":true,"version":2,"permission":false})"
                                 "\n")
                        : "");
    }
    if (c.options.stderr_stream == Stream::kPipe) {
      EXPECT_EQ(p.ReadAllStderr(), "");
    }
  }
}

TEST(Entry, OverLongLineEndsTheStream) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.Started());
  std::string ok = "{\"id\":1,\"op\":\"stop\"}";
  ok.resize(4095, ' ');
  std::string too_long = "{\"id\":2,\"op\":\"stop\"}";
  too_long.resize(4096, ' ');
  ASSERT_TRUE(p.Write(ok + "\n" + too_long + "\n{\"id\":3,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":1,"ok":true,"version":2,"permission":false})"));
  EXPECT_EQ(p.ReadAllStdout(), "");
  EXPECT_EQ(p.ExitCode(), 0);
}

// A parent may hand over descriptors that are non-blocking (its own open
// files, shared with the child). Nothing there yet is not the end of the
// input, and a full output is not a failed write: both are waited for.
TEST(Entry, NonBlockingStdinIsWaitedFor) {
  ChildProcess p(HelperPath(), kNoDesktop, SpawnOptions{O_NONBLOCK});
  ASSERT_TRUE(p.Started());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.Wait(0ms), std::nullopt) << "ended before any input";
  ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":1,"ok":true,"version":2,"permission":false})"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.Write("{\"id\":2,\"op\":\"stop\"}"));
  p.CloseStdin();
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":2,"ok":true,"version":2,"permission":false})"));
  EXPECT_EQ(p.ReadAllStdout(), "");
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

TEST(Entry, NonBlockingStdoutThatFillsUpLosesNoAnswer) {
  constexpr int kCommands = 3000;  // answers well beyond what a pipe holds
  ChildProcess p(HelperPath(), kNoDesktop, SpawnOptions{O_NONBLOCK});
  ASSERT_TRUE(p.Started());
  std::string lines, want;
  for (int id = 1; id <= kCommands; ++id) {
    lines += "{\"id\":" + std::to_string(id) + ",\"op\":\"heartbeat\"}\n";
    want += Answer("{\"id\":" + std::to_string(id) +
                   ",\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}\n");
  }
  // Fits in what the helper reads and what its input pipe holds while the
  // output stays full.
  ASSERT_TRUE(p.Write(lines));
  std::this_thread::sleep_for(300ms);
  p.CloseStdin();
  EXPECT_EQ(p.ReadAllStdout(10s), want);
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

// The termination signals end the helper in order and then as the signal
// would: its parent sees it killed by that signal.
TEST(Entry, TerminationSignalEndsItAsTheSignalWould) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGXCPU, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess p(HelperPath(), kNoDesktop);
    ASSERT_TRUE(p.Started());
    // Answered: the helper is up and in its loop.
    ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
    ASSERT_TRUE(p.ReadLine().has_value());
    ASSERT_EQ(kill(p.Pid(), sig), 0);
    const std::optional<int> st = p.Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    if (WIFSIGNALED(*st)) {
      EXPECT_EQ(WTERMSIG(*st), sig);
    }
    EXPECT_EQ(p.ReadAllStdout(), "");
    EXPECT_EQ(p.ReadAllStderr(), "");
  }
}

// Started the way nohup starts a program: SIGHUP ignored, and it stays so.
TEST(Entry, SignalIgnoredAtStartStaysIgnored) {
  const auto old = std::signal(SIGHUP, SIG_IGN);
  ChildProcess p(HelperPath(), kNoDesktop);
  std::signal(SIGHUP, old);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
  ASSERT_TRUE(p.ReadLine().has_value());
  ASSERT_EQ(kill(p.Pid(), SIGHUP), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.Write("{\"id\":2,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":2,"ok":true,"version":2,"permission":false})"));
  p.CloseStdin();
  EXPECT_EQ(p.ExitCode(), 0);
}

}  // namespace
}  // namespace desktopinput

int main(int argc, char** argv) {
  // Writes to a helper that has already exited must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
