// Reads the double-click interval from AppKit through libobjc, so that no
// Objective-C source is needed. Built against the platform on a Mac and
// against our stand-in elsewhere.
#include "desktopinput/mac/click_interval_darwin.h"

#include <objc/message.h>
#include <objc/runtime.h>

// libobjc exports the pool calls; its public headers need not declare them.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace desktopinput {
namespace {

// What macOS uses until the user changes it. Without AppKit in the process
// there is no NSEvent to ask, and a message to nil would answer 0, which no
// second press could meet.
constexpr double kDefaultDoubleClickInterval = 0.5;

}  // namespace

double DoubleClickInterval() {
  // The loop's thread has no pool of its own; anything AppKit autoreleases
  // while answering goes into this one.
  void* pool = objc_autoreleasePoolPush();
  double seconds = kDefaultDoubleClickInterval;
  if (Class event = objc_getClass("NSEvent"); event != nullptr) {
    SEL interval = sel_registerName("doubleClickInterval");
    using DoubleGetter = double (*)(id, SEL);
    seconds = reinterpret_cast<DoubleGetter>(objc_msgSend)(reinterpret_cast<id>(event), interval);
  }
  objc_autoreleasePoolPop(pool);
  return seconds;
}

}  // namespace desktopinput
