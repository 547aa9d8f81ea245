// The watcher's releases on Windows, seen through a recording sender: the
// records for each held key and button, and what is refused tried again
// until the system takes it or patience runs out. Runs on Windows and
// under Wine.
#include "desktopinput/win/win_releaser_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace desktopinput {
namespace {

using namespace std::chrono_literals;

// A record as the adapter leaves it: Shift, ControlRight, KeyA, the main and
// secondary buttons; and numbers that no key or button has.
HeldRecord& Holding() {
  static HeldRecord held;
  held.Clear();
  for (const char* name : {"ShiftLeft", "ControlRight", "KeyA"}) {
    held.MarkKey(HeldKeyNumber(*WinKeyOf(name)), true);
  }
  held.MarkButton(0, true);
  held.MarkButton(2, true);
  held.MarkKey(0x7F, true);
  held.MarkButton(5, true);
  return held;
}

// What a record says, written out: a key's scan code and flags, or a
// button's mouse flags.
std::string Describe(const INPUT& in) {
  if (in.type == INPUT_MOUSE) {
    return "mouse " + std::to_string(in.mi.dwFlags) + " " + std::to_string(in.mi.dx) + " " +
           std::to_string(in.mi.dy);
  }
  return "key " + std::to_string(in.ki.wScan) + " " + std::to_string(in.ki.dwFlags) +
         (in.ki.wVk != 0 ? " vk" : " no-vk");
}

TEST(WinReleaser, ReleasesEveryHeldKeyAndButtonAsTheAdapterWould) {
  std::vector<std::string> got;
  for (const INPUT& in : ReleasesOf(Holding())) got.push_back(Describe(in));
  const DWORD up = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
  const std::vector<std::string> want = {
      "key " + std::to_string(0x1E) + " " + std::to_string(up) + " vk",  // KeyA
      "key " + std::to_string(0x2A) + " " + std::to_string(up) + " vk",  // ShiftLeft
      "key " + std::to_string(0x1D) + " " + std::to_string(up | KEYEVENTF_EXTENDEDKEY) +
          " vk",  // ControlRight
      "mouse " + std::to_string(MOUSEEVENTF_LEFTUP) + " 0 0",
      "mouse " + std::to_string(MOUSEEVENTF_RIGHTUP) + " 0 0",
  };
  EXPECT_EQ(got, want);
  // The same records the adapter posts for these releases.
  const INPUT adapter = KeyInputOf(*WinKeyOf("ControlRight"), false);
  EXPECT_EQ(Describe(adapter), want[2]);
  HeldRecord empty;
  EXPECT_TRUE(ReleasesOf(empty).empty());
}

TEST(WinReleaser, TriesWhatIsRefusedAgainUntilTheSystemTakesIt) {
  // Each release is refused the first two times it is offered.
  std::map<std::string, int> offered;
  std::vector<std::string> taken;
  WinReleaser r(
      [&](std::vector<INPUT>& in) -> UINT {
        EXPECT_EQ(in.size(), 1u);  // one at a time
        const std::string d = Describe(in[0]);
        if (++offered[d] <= 2) return 0;
        taken.push_back(d);
        return 1;
      },
      60s, 1ms);
  r.Release(Holding());
  std::vector<std::string> want;
  for (const INPUT& in : ReleasesOf(Holding())) want.push_back(Describe(in));
  EXPECT_EQ(taken, want);
  for (const auto& [d, n] : offered) EXPECT_EQ(n, 3) << d;
}

TEST(WinReleaser, GivesUpOncePatienceRunsOut) {
  int offers = 0;
  WinReleaser r(
      [&](std::vector<INPUT>&) -> UINT {
        ++offers;
        return 0;
      },
      50ms, 1ms);
  r.Release(Holding());  // returns: that is the point
  EXPECT_GE(offers, 5);  // each of the five offered at least once
}

}  // namespace
}  // namespace desktopinput
