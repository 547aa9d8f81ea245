// The loop's contact with the system on real pipes: responses written to a
// blocking pipe that fills up never block and never split a line, input
// handed over non-blocking is waited for, and a signal reaches an idle loop.
#include "desktopinput/loop_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <string>
#include <thread>

#include "desktopinput/rendezvous.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

std::string Drain(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return got;
}

TEST(Output, FillsABlockingPipeWithoutBlockingOrSplittingALine) {
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    Pipe p;
    if (nonblocking) fcntl(p.fds[1], F_SETFL, fcntl(p.fds[1], F_GETFL) | O_NONBLOCK);
    io::Output out(p.fds[1]);
    const std::string line = std::string(59, 'x') + "\n";
    // A write that blocked would hang here (ctest's timeout ends it).
    std::size_t lines = 0;
    for (;;) {
      const std::ptrdiff_t n = out.Write(line);
      if (n == 0) break;
      ASSERT_EQ(n, static_cast<std::ptrdiff_t>(line.size())) << "a line split";
      ++lines;
    }
    EXPECT_GT(lines * line.size(), std::size_t{4096});  // the pipe took many
    EXPECT_EQ(Drain(p.fds[0]), [&] {
      std::string all;
      for (std::size_t i = 0; i < lines; ++i) all += line;
      return all;
    }());
    // Room again, and a line beyond PIPE_BUF goes out in pieces.
    const std::string longer(3 * PIPE_BUF + 10, 'y');
    std::string_view rest = longer;
    while (!rest.empty()) {
      const std::ptrdiff_t n = out.Write(rest);
      ASSERT_GT(n, 0);
      EXPECT_LE(n, PIPE_BUF);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_EQ(Drain(p.fds[0]), longer);
    // The reader gone: a failure, not "no room".
    close(p.fds[0]);
    p.fds[0] = -1;
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(out.Write(line), 0);
  }
}

TEST(ReadInput, WaitsForANonBlockingInput) {
  Pipe p;
  fcntl(p.fds[0], F_SETFL, fcntl(p.fds[0], F_GETFL) | O_NONBLOCK);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(p.fds[1], "ab", 2), 2);
    std::this_thread::sleep_for(50ms);
    close(p.fds[1]);
    p.fds[1] = -1;
  });
  char buf[8];
  EXPECT_EQ(io::ReadInput(p.fds[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(io::ReadInput(p.fds[0], buf, sizeof buf), 0);  // the end, after waiting
  writer.join();
}

// Changes the process for good (a pending end cannot be taken back), so it
// is the last test here and each test runs in a process of its own under
// ctest.
TEST(Requests, ASignalFromAnyThreadWakesTheIdleLoop) {
  io::PrepareProcess();
  ASSERT_EQ(io::Pending(), io::Request::kNone);
  Rendezvous r;  // no ticks, no input: only a request can end its wait
  for (const int sig : {SIGTSTP, SIGHUP}) {
    std::thread sender([sig] {
      std::this_thread::sleep_for(20ms);
      kill(getpid(), sig);
    });
    EXPECT_EQ(r.Loop().Receive().kind, Rendezvous::Received::Kind::kRequest);
    sender.join();
    // A stop asks for a pause; an end outranks it.
    EXPECT_EQ(io::Pending(), sig == SIGTSTP ? io::Request::kPause : io::Request::kEnd);
  }
}

}  // namespace
}  // namespace desktopinput
