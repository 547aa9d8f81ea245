// The built executable as its parent sees it: standard streams, exit status,
// and silence on standard error. Runs without a desktop to drive, so every
// input is refused and only the framing and the exits are under test.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "child_process.h"

namespace desktopinput {
namespace {

using testing::Answer;
using testing::ChildProcess;
using testing::HelperPath;

// No X display, whatever the developer's session has.
const std::vector<std::string> kNoDesktop = {"DISPLAY=:2147483647"};

TEST(Entry, StdinClosedAtOnceGivesNoOutputAndExitZero) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.started());
  p.CloseStdin();
  EXPECT_EQ(p.ReadAllStdout(), "");
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

TEST(Entry, AnswersEachCommandInOrderThenExitsZero) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.started());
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
  const char* kCases[] = {
      "\n",                                    // empty line
      "{\"id\":1,\"op\":\"stop\",\"x\":1}\n",  // unknown key
      "{\"id\":1,\"op\":\"stop\"} {}\n",       // trailing value
      "\xff\xfe\n",                            // not JSON at all
  };
  for (const char* line : kCases) {
    SCOPED_TRACE(line);
    ChildProcess p(HelperPath(), kNoDesktop);
    ASSERT_TRUE(p.started());
    // The helper stops reading at the bad line, so the rest is never answered.
    ASSERT_TRUE(p.Write(std::string(line) + "{\"id\":2,\"op\":\"stop\"}\n"));
    EXPECT_EQ(p.ReadAllStdout(), "");
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.ReadAllStderr(), "");
  }
}

TEST(Entry, ClosedStdoutMakesTheNextResponseFailWithExitOne) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.started());
  p.CloseStdout();
  ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_EQ(p.ReadAllStderr(), "");
}

TEST(Entry, OverLongLineEndsTheStream) {
  ChildProcess p(HelperPath(), kNoDesktop);
  ASSERT_TRUE(p.started());
  std::string ok = "{\"id\":1,\"op\":\"stop\"}";
  ok.resize(4095, ' ');
  std::string tooLong = "{\"id\":2,\"op\":\"stop\"}";
  tooLong.resize(4096, ' ');
  ASSERT_TRUE(p.Write(ok + "\n" + tooLong + "\n{\"id\":3,\"op\":\"stop\"}\n"));
  EXPECT_EQ(p.ReadLine(), Answer(R"({"id":1,"ok":true,"version":2,"permission":false})"));
  EXPECT_EQ(p.ReadAllStdout(), "");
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
