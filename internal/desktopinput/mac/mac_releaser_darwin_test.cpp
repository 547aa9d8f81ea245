// The watcher's release on macOS, through the bridge into the stand-in.
#include "desktopinput/mac/mac_releaser_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <standin.h>

#include <string>
#include <vector>

#include "desktopinput/held.h"

namespace desktopinput {
namespace {

using ::testing::IsEmpty;

// Each posted event as its creation call and its flags.
std::vector<std::string> Posted() { return standin::PostedEvents(standin::Calls()); }

std::string KeyUp(int code, const char* flags) {
  return "CGEventCreateKeyboardEvent(null, " + std::to_string(code) + ", false) flags " + flags;
}

TEST(MacReleaser, ReleasesKeysBeforeTheirModifiersThenButtonsAtThePointer) {
  const struct {
    const char* name;
    std::vector<unsigned> keys, buttons;
    std::vector<std::string> posted;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"a key", {0}, {}, {KeyUp(0, "0x0")}},
      // The other keys with every modifier's flag; each modifier with the
      // flags of those after it, Control's kept while its right key is down.
      {"keys and modifiers",
       {12, 59, 62, 58, 49},
       {},
       {KeyUp(12, "0xc0000"), KeyUp(49, "0xc0000"), KeyUp(58, "0x40000"), KeyUp(59, "0x40000"),
        KeyUp(62, "0x0")}},
      {"every button, where the pointer is",
       {},
       {0, 1, 2},
       {"CGEventCreateMouseEvent(null, kCGEventLeftMouseUp, (7, 9), kCGMouseButtonLeft) flags 0x0",
        "CGEventCreateMouseEvent(null, kCGEventOtherMouseUp, (7, 9), kCGMouseButtonCenter) flags "
        "0x0",
        "CGEventCreateMouseEvent(null, kCGEventRightMouseUp, (7, 9), kCGMouseButtonRight) flags "
        "0x0"}},
      // Numbers the adapter never presses: no key 10 in its table, no
      // button past 2.
      {"numbers the adapter never uses", {10, 127, 500}, {3, 31}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Reset();
    standin::SetPointerLocation({7, 9});
    HeldRecord held;
    held.SetDesktop(HeldRecord::Desktop::kMac);
    for (unsigned k : c.keys) held.MarkKey(k, true);
    for (unsigned b : c.buttons) held.MarkButton(b, true);
    MacReleaser().Release(held);
    EXPECT_EQ(Posted(), c.posted);
    EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
  }
}

TEST(MacReleaser, ReleasesEveryButtonAsOneClick) {
  standin::Reset();
  HeldRecord held;
  held.MarkButton(0, true);
  MacReleaser().Release(held);
  EXPECT_THAT(standin::Calls(),
              ::testing::Contains("CGEventSetIntegerValueField(#2, kCGMouseEventClickState, 1)"));
}

// A posting that fails leaves the rest to go out.
TEST(MacReleaser, GoesOnPastAFailedPosting) {
  standin::Reset();
  standin::FailCreation(1);
  HeldRecord held;
  held.MarkKey(0, true);
  held.MarkKey(1, true);
  MacReleaser().Release(held);
  EXPECT_EQ(Posted(), std::vector<std::string>{KeyUp(1, "0x0")});
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

}  // namespace
}  // namespace desktopinput
