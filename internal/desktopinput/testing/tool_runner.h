// Test support: runs a tool (an X client, swaymsg, a Wine program, gdbus)
// to its end, bounded in time, as the tests' fixtures set up their desktops.
#ifndef DESKTOPINPUT_TESTING_TOOL_RUNNER_H_
#define DESKTOPINPUT_TESTING_TOOL_RUNNER_H_

#include <chrono>
#include <string>
#include <vector>

namespace desktopinput::testing {

struct ToolRun {
  // The exit code; -1 when the tool did not start, was killed or did not end
  // in time (then it is killed).
  int exit_code = -1;
  // What it wrote on standard output, when that was asked for.
  std::string output;
};

// How a tool runs, beyond its arguments.
struct ToolOptions {
  // Entries ("NAME=value") added to this process's environment, each
  // replacing any of the same name.
  std::vector<std::string> env = {};
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Read standard output until it closes. Off by default: a tool may leave
  // a process behind that keeps it open (a wineserver), so it goes to
  // /dev/null like standard error.
  bool collect_output = false;
};

// Runs argv[0] (looked up on PATH when it has no slash) with standard input
// from /dev/null and standard error dropped, and waits for it.
ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options = {});

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_TOOL_RUNNER_H_
