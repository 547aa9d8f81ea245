#include "desktopinput/testing/tool_runner.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <optional>

#include "desktopinput/testing/child_process.h"

namespace desktopinput::testing {

namespace {

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// Appends what arrives on fd until it closes or the deadline passes.
void ReadUntilClosed(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::chrono::milliseconds left = Left(deadline);
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options) {
  ToolRun run;
  const SpawnOptions spawn = {
      .stdin_stream = Stream::kNull,
      .stdout_stream = options.collect_output ? Stream::kPipe : Stream::kNull,
      .stderr_stream = Stream::kNull};
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const Spawned child = Spawn(argv, EnvironmentWith(options.env), spawn);
  if (child.stdout_fd >= 0) {
    if (child.pid > 0) ReadUntilClosed(child.stdout_fd, run.output, deadline);
    close(child.stdout_fd);
  }
  if (child.pid < 0) return run;
  const std::optional<int> status =
      WaitChild(child.pid, std::max(Left(deadline), std::chrono::milliseconds(0)));
  if (!status) {
    kill(child.pid, SIGKILL);
    WaitChild(child.pid, std::chrono::seconds(5));
    return run;
  }
  run.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return run;
}

}  // namespace desktopinput::testing
