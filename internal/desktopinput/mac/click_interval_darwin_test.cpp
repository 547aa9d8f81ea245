#include "desktopinput/mac/click_interval_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktopinput/testing/macos_standin/standin.h"

namespace desktopinput {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DoubleClickIntervalTest, AsksNSEventInsideItsOwnPool) {
  standin::Reset();
  standin::SetDoubleClickInterval(0.25);
  EXPECT_EQ(DoubleClickInterval(), 0.25);
  // ElementsAre fixes order and number: the pool must be pushed before the first lookup and popped
  // after the message.
  EXPECT_THAT(
      standin::Calls(),
      ElementsAre("objc_autoreleasePoolPush() -> pool1", "objc_getClass(\"NSEvent\") -> NSEvent",
                  "sel_registerName(\"doubleClickInterval\") -> doubleClickInterval",
                  "objc_msgSend(NSEvent, doubleClickInterval) -> 0.25",
                  "objc_autoreleasePoolPop(pool1)"));
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

TEST(DoubleClickIntervalTest, ReadAnewAtEveryCall) {
  standin::Reset();
  standin::SetDoubleClickInterval(0.9);
  EXPECT_EQ(DoubleClickInterval(), 0.9);
  standin::SetDoubleClickInterval(1.75);
  EXPECT_EQ(DoubleClickInterval(), 1.75);
  // pool2 belongs to the second call, so each call opens and closes a pool of its own.
  EXPECT_THAT(standin::Calls(), ::testing::Contains("objc_autoreleasePoolPop(pool2)"));
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

// A process without AppKit has no NSEvent; messaging nil would answer 0 and
// no press would ever count 2, so the system's default stands in.
TEST(DoubleClickIntervalTest, WithoutAppKitTheSystemDefault) {
  standin::Reset();
  standin::SetAppKitLoaded(false);
  // Set to differ from the default, so that 0.5 can only come from the fallback.
  standin::SetDoubleClickInterval(0.25);
  EXPECT_EQ(DoubleClickInterval(), 0.5);
  EXPECT_THAT(standin::Calls(),
              ElementsAre("objc_autoreleasePoolPush() -> pool1",
                          "objc_getClass(\"NSEvent\") -> null", "objc_autoreleasePoolPop(pool1)"));
  EXPECT_THAT(standin::LifetimeFaults(), IsEmpty());
}

}  // namespace
}  // namespace desktopinput
