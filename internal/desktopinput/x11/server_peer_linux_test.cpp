#include "desktopinput/x11/server_peer_linux.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "desktopinput/x11/server_deadline_linux.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;

enum class Peer { kStopped, kRunning, kAsleep, kUnseen };

// A child process in the state asked for (kUnseen: none, as for a server
// over TCP); killed when done.
class Child {
 public:
  explicit Child(Peer kind) {
    if (kind == Peer::kUnseen) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (kind == Peer::kRunning) {
        volatile unsigned n = 0;
        for (;;) n = n + 1;
      }
      for (;;) pause();
    }
    if (kind == Peer::kStopped) {
      kill(pid_, SIGSTOP);
      int status = 0;
      waitpid(pid_, &status, WUNTRACED);
    }
    const PeerState want = kind == Peer::kStopped   ? PeerState::kGone
                           : kind == Peer::kRunning ? PeerState::kRunning
                                                    : PeerState::kAsleep;
    for (int i = 0; i < 2000 && StateOf(pid_) != want; ++i) std::this_thread::sleep_for(1ms);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_ > 0 ? pid_ : 0; }

 private:
  pid_t pid_ = -1;
};

// A wait told to give a stopped server up early (the end of the heartbeat
// window, sooner than kServerDeadline) looks at it then: only a server seen
// stopped is given up there; a running or sleeping one, or one that cannot
// be seen, waits as before.
TEST(ServerPatience, GivesUpAStoppedServerAtItsEarlyEndOnly) {
  const struct {
    const char* name;
    Peer peer;
    bool early;     // given the early end
    bool given_up;  // at the early end
  } cases[] = {
      {"stopped, early end", Peer::kStopped, true, true},
      // Without one, a stopped server has until kServerDeadline.
      {"stopped, no early end", Peer::kStopped, false, false},
      {"running", Peer::kRunning, true, false},
      // Asleep may mean not woken by the call yet.
      {"asleep", Peer::kAsleep, true, false},
      {"not to be seen", Peer::kUnseen, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.peer);
    const Instant start = Clock::now();
    const Instant early = start + 20ms;
    ServerPatience patience(child.Pid(), start, start + kCommandWaitLimit,
                            c.early ? early : Instant::max());
    if (c.early && c.peer != Peer::kUnseen) {
      EXPECT_EQ(patience.NextLook(), early);
    } else {
      EXPECT_GT(patience.NextLook(), early);
    }
    EXPECT_EQ(patience.Look(early), !c.given_up);
    if (c.given_up) continue;
    // Then the usual looks: a stopped server is given up at the deadline.
    EXPECT_LE(patience.NextLook(), start + kServerDeadline);
    if (c.peer == Peer::kStopped) {
      EXPECT_FALSE(patience.Look(start + kServerDeadline));
    }
  }
}

}  // namespace
}  // namespace desktopinput
