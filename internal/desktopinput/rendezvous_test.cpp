// The hand-over under both of its ways of waiting (spinning and sleeping),
// the loop's own ticks, and input that is watched but yields no command.
// Run under ThreadSanitizer too.
#include "desktopinput/rendezvous.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using Kind = Rendezvous::Received::Kind;

// Every few hand-overs one side dawdles long enough that the other stops
// spinning and sleeps: the reader in Send, or the loop in poll. Commands
// still arrive once each, in order, and the close comes last.
TEST(RendezvousStress, HandsOverInOrderWhicheverSideSleeps) {
  constexpr int kCommands = 3000;
  Rendezvous r;
  std::vector<bool> sent;
  std::thread reader([&] {
    for (int id = 1; id <= kCommands; ++id) {
      if (id % 97 == 0) std::this_thread::sleep_for(300us);  // the loop sleeps
      Command c;
      c.ID = id;
      c.Op = "a command too long to be stored inline in the string";
      sent.push_back(r.Reader().Send(std::move(c)));
    }
    r.Reader().Close();
  });
  std::vector<std::int64_t> got;
  for (;;) {
    Rendezvous::Received in = r.Loop().Receive();
    if (in.kind == Kind::kClosed) break;
    ASSERT_EQ(in.kind, Kind::kCommand);
    EXPECT_EQ(in.command.Op, "a command too long to be stored inline in the string");
    got.push_back(in.command.ID);
    if (got.size() % 89 == 0) std::this_thread::sleep_for(300us);  // the reader sleeps
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(sent, std::vector<bool>(kCommands, true));
}

// Input that is watched but brings no command (nobody reads it, it has
// ended, or the descriptor is not open) must not keep the loop from what
// does arrive: here a tick, posted once the loop has had time to wait.
TEST(RendezvousWatch, InputWithoutCommandDoesNotHideATick) {
  enum class Input { kUnread, kEnded, kClosedDescriptor };
  const Input cases[] = {
      Input::kUnread,            // readable, and stays readable
      Input::kEnded,             // the writer has gone
      Input::kClosedDescriptor,  // poll reports it invalid
  };
  for (Input c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    switch (c) {
      case Input::kUnread:
        ASSERT_EQ(write(fds[1], "{", 1), 1);
        break;
      case Input::kEnded:
        close(fds[1]);
        fds[1] = -1;
        break;
      case Input::kClosedDescriptor:
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
        break;
    }
    // A descriptor number that is surely not open.
    const int watched = fds[0] >= 0 ? fds[0] : 1 << 20;
    Rendezvous r;
    r.Loop().WatchInput(watched);
    const Instant due = Clock::now();
    std::thread ticker([&] {
      std::this_thread::sleep_for(5ms);
      r.PostTick(due);
    });
    Rendezvous::Received in = r.Loop().Receive();
    ticker.join();
    EXPECT_EQ(in.kind, Kind::kTick) << static_cast<int>(c);
    EXPECT_EQ(in.due, due);
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
}

// The loop's own ticks carry their phase points, and none comes after
// StopTicks: the next thing received is the command.
TEST(RendezvousTicks, OwnTicksKeepThePhaseAndStop) {
  constexpr Clock::duration kPeriod = 2ms;
  Rendezvous r;
  const Instant start = Clock::now();
  r.Loop().StartTicks(kPeriod, start);
  for (int i = 0; i < 3; ++i) {
    Rendezvous::Received in = r.Loop().Receive();
    ASSERT_EQ(in.kind, Kind::kTick);
    EXPECT_EQ((in.due - start) % kPeriod, Clock::duration::zero());
    EXPECT_GT(in.due, start);
  }
  r.Loop().StopTicks();
  std::thread reader([&] {
    std::this_thread::sleep_for(3 * kPeriod);
    Command c;
    c.ID = 7;
    EXPECT_TRUE(r.Reader().Send(std::move(c)));
  });
  Rendezvous::Received in = r.Loop().Receive();
  reader.join();
  EXPECT_EQ(in.kind, Kind::kCommand);
  EXPECT_EQ(in.command.ID, 7);
}

TEST(NextTick, IsTheFirstPhasePointAfterNow) {
  const Instant start = Clock::now();
  const Clock::duration p = 100ms;
  const struct {
    Clock::duration now;  // after start
    Clock::duration want;
  } cases[] = {
      {0ms, 100ms},    // right at the start
      {99ms, 100ms},   // before the first tick
      {100ms, 200ms},  // exactly on a tick: that one is past
      {250ms, 300ms},  // several missed
      {-50ms, 100ms},  // a clock reading before the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(start, p, start + c.now) - start, c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count();
  }
}

TEST(OwnTicks, KeepTheirPhaseAndCollapseMissedTicks) {
  constexpr Clock::duration kPeriod = 50ms;
  Rendezvous r;
  r.Loop().StartTicks(kPeriod, Clock::now());
  std::vector<Instant> due;
  for (int i = 0; i < 3; ++i) {
    Rendezvous::Received got = r.Loop().Receive();
    ASSERT_EQ(got.kind, Rendezvous::Received::Kind::kTick);
    due.push_back(got.due);
  }
  // On the phase; a receiver stalled for a period may see one skipped.
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(due[i] - due[i - 1], kPeriod);
    EXPECT_EQ((due[i] - due[i - 1]) % kPeriod, Clock::duration::zero());
  }
  // Busy for several periods: only the first tick that fell due waits...
  std::this_thread::sleep_for(6 * kPeriod);
  Rendezvous::Received late = r.Loop().Receive();
  ASSERT_EQ(late.kind, Rendezvous::Received::Kind::kTick);
  EXPECT_EQ(late.due - due[2], kPeriod);
  // ...and the ones after it were dropped, not queued.
  Rendezvous::Received next = r.Loop().Receive();
  r.Loop().StopTicks();
  ASSERT_EQ(next.kind, Rendezvous::Received::Kind::kTick);
  EXPECT_GT(next.due - late.due, 2 * kPeriod);
  EXPECT_EQ((next.due - due[0]) % kPeriod, Clock::duration::zero());
}

TEST(Rendezvous, HandsOverCommandsOneAtATime) {
  Rendezvous r;
  std::vector<bool> sent;
  std::thread reader([&] {
    for (int id = 1; id <= 3; ++id) {
      Command c;
      c.ID = id;
      sent.push_back(r.Reader().Send(std::move(c)));
    }
    r.Reader().Close();
  });
  for (int id = 1; id <= 3; ++id) {
    Rendezvous::Received got = r.Loop().Receive();
    ASSERT_EQ(got.kind, Rendezvous::Received::Kind::kCommand);
    EXPECT_EQ(got.command.ID, id);
  }
  EXPECT_EQ(r.Loop().Receive().kind, Rendezvous::Received::Kind::kClosed);
  reader.join();
  EXPECT_EQ(sent, (std::vector<bool>{true, true, true}));
}

TEST(Rendezvous, DoneReleasesAWaitingSender) {
  Rendezvous r;
  bool sent = true;
  std::thread reader([&] {
    sent = r.Reader().Send(Command{});
    r.Reader().Close();
  });
  r.Loop().Finish();  // waits for the reader to leave
  reader.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(r.Reader().Send(Command{}));
  EXPECT_FALSE(r.Reader().EnterRead());
}

TEST(Rendezvous, FinishReturnsWhileTheReaderReads) {
  Rendezvous r;
  ASSERT_TRUE(r.Reader().EnterRead());
  r.Loop().Finish();  // must not wait for the read to end
  EXPECT_FALSE(r.Reader().LeaveRead());
}

TEST(Rendezvous, KeepsOnlyTheOldestWaitingTick) {
  Rendezvous r;
  const Instant t = Clock::now();
  r.PostTick(t);
  r.PostTick(t + 100ms);
  Rendezvous::Received got = r.Loop().Receive();
  ASSERT_EQ(got.kind, Rendezvous::Received::Kind::kTick);
  EXPECT_EQ(got.due, t);
  // Taking it emptied the slot: the next tick is kept, not dropped.
  r.PostTick(t + 200ms);
  EXPECT_EQ(r.Loop().Receive().due, t + 200ms);
}

TEST(Rendezvous, NeitherTickNorCloseHasPriority) {
  Rendezvous r;
  r.Reader().Close();
  int tick_first = 0, close_first = 0;
  const Instant t = Clock::now();
  for (int i = 0; i < 64; ++i) {
    r.PostTick(t);
    if (r.Loop().Receive().kind == Rendezvous::Received::Kind::kTick) {
      ++tick_first;
      continue;
    }
    ++close_first;
    while (r.Loop().Receive().kind != Rendezvous::Received::Kind::kTick) {
    }
  }
  EXPECT_GT(tick_first, 0);
  EXPECT_GT(close_first, 0);
}

}  // namespace
}  // namespace desktopinput
