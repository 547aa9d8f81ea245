// The tool runner that the desktops' fixtures set up with: what it reports
// of a tool's end, what it collects, and that a tool cannot hang a test.
#include "desktopinput/testing/tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace desktopinput::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, ReportsHowTheToolEndedAndWhatItWrote) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    ToolOptions options;
    int exit_code;
    std::string output;
  } const cases[] = {
      // The exit code as the tool gave it.
      {"exit code", {"sh", "-c", "exit 3"}, {}, 3, ""},
      // Ended by a signal: no exit code.
      {"signal", {"sh", "-c", "kill -9 $$"}, {}, -1, ""},
      // Never started.
      {"missing", {"/nonexistent/desktop-input-tool"}, {}, -1, ""},
      // Standard output only, and only when asked for.
      {"output", {"sh", "-c", "echo out; echo err >&2"}, {.collect_output = true}, 0, "out\n"},
      {"output dropped", {"sh", "-c", "echo out"}, {}, 0, ""},
      // The entries given on top of this process's environment.
      {"environment",
       {"sh", "-c", "echo \"$DESKTOPINPUT_TOOL_TEST\"; test -n \"$PATH\""},
       {.env = {"DESKTOPINPUT_TOOL_TEST=given"}, .collect_output = true},
       0,
       "given\n"},
      // Standard input is at its end: a tool that reads it does not wait.
      {"input", {"sh", "-c", "cat; echo read"}, {.collect_output = true}, 0, "read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = RunTool(c.argv, c.options);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.output, c.output);
  }
}

// A tool that does not end within its time is killed, and what it wrote
// so far is kept; a child of its own that keeps the output open (as a
// wineserver does) does not hold the test past that time either.
TEST(RunTool, AToolThatHangsIsKilledAtItsTimeout) {
  for (const bool collect : {false, true}) {
    SCOPED_TRACE(collect);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = RunTool({"sh", "-c", "echo started; sleep 5 & exec sleep 30"},
                                {.timeout = 300ms, .collect_output = collect});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.output, collect ? "started\n" : "");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 4s);  // not until the child of its own ends
  }
}

}  // namespace
}  // namespace desktopinput::testing
