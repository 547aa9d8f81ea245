// The loop's I/O on Windows against real pipes: reads up to the end of the
// input, a write that waits for room without blocking the loop, the wake-up
// and the deadline. Runs on Windows and under Wine.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktopinput/loop_io.h"

namespace desktopinput::io {
namespace {

using namespace std::chrono_literals;

// An anonymous pipe as the C runtime's descriptors, the form the loop is
// handed its standard streams in.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 4096)) return;
    read = _open_osfhandle(reinterpret_cast<intptr_t>(r), 0);
    write = _open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) _close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) _close(write);
    write = -1;
  }
  HANDLE Handle(int fd) const {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
  }
};

// Writes all of `data` through an Output, waiting with Wait as the loop does.
bool WriteAll(const Waker& waker, int fd, std::string_view data) {
  Output out(fd);
  while (!data.empty()) {
    const std::ptrdiff_t n = out.Write(data);
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    if (n == 0) Wait(waker, WaitFor{-1, fd, false}, -1ns);
  }
  return true;
}

TEST(WinLoopIo, ReadsWhatArrivesThenTheEndOfInput) {
  Pipe p;
  ASSERT_GE(p.read, 0);
  const int own = OwnInput(p.read);
  ASSERT_GE(own, 0);
  // The reader's own descriptor outlives the one it was made from.
  p.CloseRead();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(p.Handle(p.write), "ab\r\ncd", 6, &n, nullptr));
  char buf[16];
  // Bytes as they are: no line-end translation.
  ASSERT_EQ(ReadInput(own, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "ab\r\ncd");
  // A read that waits is ended by the writer closing its end.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.CloseWrite();
  });
  EXPECT_EQ(ReadInput(own, buf, sizeof buf), 0);
  closer.join();
  CloseInput(own);
}

TEST(WinLoopIo, AWriteThatFindsNoRoomLetsTheLoopWaitForIt) {
  Pipe p;
  ASSERT_GE(p.write, 0);
  Waker waker;
  ASSERT_TRUE(waker.Ok());
  // Far more than the pipe holds: it goes out only as it is read.
  const std::string big(1 << 20, 'x');
  Output out(p.write);
  ASSERT_EQ(out.Write(big), 0);
  // The loop's wait ends at its deadline while the write goes on...
  const auto start = std::chrono::steady_clock::now();
  Woken w = Wait(waker, WaitFor{-1, p.write, false}, 30ms);
  EXPECT_FALSE(w.output);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // ...and on a wake-up.
  waker.Wake();
  w = Wait(waker, WaitFor{-1, p.write, false}, 5s);
  EXPECT_FALSE(w.output);
  EXPECT_EQ(out.Write(big), 0);
  // Once the reader has taken it all, the write has ended, all of it.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    DWORD n = 0;
    while (got.size() < big.size() && ReadFile(p.Handle(p.read), buf, sizeof buf, &n, nullptr) &&
           n > 0) {
      got.append(buf, n);
    }
  });
  w = Wait(waker, WaitFor{-1, p.write, false}, 10s);
  EXPECT_TRUE(w.output);
  EXPECT_EQ(out.Write(big), static_cast<std::ptrdiff_t>(big.size()));
  reader.join();
  EXPECT_EQ(got, big);
  // With nothing under way there is room at once.
  EXPECT_TRUE(Wait(waker, WaitFor{-1, p.write, false}, 5s).output);
}

TEST(WinLoopIo, AWriteToAClosedPipeFails) {
  Pipe p;
  Waker waker;
  p.CloseRead();
  EXPECT_FALSE(WriteAll(waker, p.write, "{\"id\":1}\n"));
}

TEST(WinLoopIo, AWriteThatFitsEndsAtOnce) {
  Pipe p;
  Waker waker;
  const std::string line = "{\"id\":1,\"ok\":true}\n";
  Output out(p.write);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(out.Write(line), static_cast<std::ptrdiff_t>(line.size()));
    char buf[64];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(p.Handle(p.read), buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), line);
  }
}

TEST(WinLoopIo, AWakeUpEndsOneWaitAndDeadlinesHold) {
  Waker waker;
  ASSERT_TRUE(waker.Ok());
  waker.Wake();
  auto start = std::chrono::steady_clock::now();
  Wait(waker, WaitFor{}, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Consumed: the next wait runs to its deadline, and not short of it.
  start = std::chrono::steady_clock::now();
  Wait(waker, WaitFor{}, 100ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1s);
  // From another thread, while waiting.
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.Wake();
  });
  start = std::chrono::steady_clock::now();
  Wait(waker, WaitFor{}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  other.join();
  // Nothing asked the process to end.
  EXPECT_EQ(Pending(), Request::kNone);
}

}  // namespace
}  // namespace desktopinput::io
