// Test control of the stand-in for the macOS frameworks: every call that the
// macOS sources make of CoreGraphics, CoreFoundation, the Accessibility API and
// libobjc is recorded here in order, as one readable line, and the results the
// calls give are set here. Every created object gets an identity "#n" (n
// counts the objects created since Reset, from 1), and a failed creation is
// written "null". Single-threaded: tests and the code under test share one
// thread.
//
// The lines look like the calls:
//   CGEventCreate(null) -> #1
//   CGEventGetLocation(#1) -> (3, 4)
//   CFRelease(#1)
//   CGEventCreateMouseEvent(null, kCGEventLeftMouseDown, (3, 4), kCGMouseButtonLeft) -> #2
//   CGEventSetIntegerValueField(#2, kCGMouseEventClickState, 2)
//   CGEventCreateScrollWheelEvent(null, kCGScrollEventUnitPixel, 2, -3, 0) -> #3
//   CGEventSetLocation(#3, (1.5, 2))
//   CGEventCreateKeyboardEvent(null, 12, true) -> #4
//   CGEventKeyboardSetUnicodeString(#4, 2, [0x61 0xe9])
//   CGEventSetFlags(#4, 0x20000)
//   CGEventPost(kCGHIDEventTap, #4)
//   CFDictionaryCreate(null, {kAXTrustedCheckOptionPrompt: kCFBooleanTrue}, 1,
//       &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks) -> #5   (one line)
//   AXIsProcessTrustedWithOptions(#5 {kAXTrustedCheckOptionPrompt: kCFBooleanTrue}) -> true
//   CGGetActiveDisplayList(32) -> kCGErrorSuccess, 2 [1 5]
//   CGDisplayBounds(5) -> (0, 0, 1440, 900)
//   objc_autoreleasePoolPush() -> pool1
//   objc_getClass("NSEvent") -> NSEvent
//   sel_registerName("doubleClickInterval") -> doubleClickInterval
//   objc_msgSend(NSEvent, doubleClickInterval) -> 0.5
//   objc_autoreleasePoolPop(pool1)
// Known constants are written by name, other values as numbers; an object
// used after its release is written "#n(released)", a pointer the stand-in
// never handed out "unknown".
#ifndef DESKTOPINPUT_MACOS_STANDIN_STANDIN_H_
#define DESKTOPINPUT_MACOS_STANDIN_STANDIN_H_

#include <functional>
#include <string>
#include <vector>

#include <CoreGraphics/CoreGraphics.h>

namespace desktopinput::standin {

// The creation calls, for FailCreations.
enum class Creation {
  kEvent,             // CGEventCreate
  kMouseEvent,        // CGEventCreateMouseEvent
  kScrollWheelEvent,  // CGEventCreateScrollWheelEvent
  kKeyboardEvent,     // CGEventCreateKeyboardEvent
  kDictionary,        // CFDictionaryCreate
};

// Forgets every call, object and setting. Afterwards: pointer at (0, 0),
// not trusted, no display (list call succeeds), double-click interval 0.5 s,
// AppKit loaded, every creation succeeds.
void Reset();

// The calls since Reset (or ClearCalls), in order.
const std::vector<std::string>& Calls();
// The events among `calls` that reached CGEventPost, in order, each as its
// creation call (without its result), " flags " and the flags set on it.
std::vector<std::string> PostedEvents(const std::vector<std::string>& calls);
void ClearCalls();

// The nth creation attempt since Reset, of any kind, counted from 1, returns
// null. May be called for several n.
void FailCreation(int n);
// Every creation of this kind returns null.
void FailCreations(Creation kind);

// Where CGEventGetLocation says the pointer is.
void SetPointerLocation(CGPoint location);
// The answer of AXIsProcessTrustedWithOptions.
void SetTrusted(bool trusted);
// The displays CGGetActiveDisplayList reports, in that order, and its result.
// On success it stores as many as there is room for and their count; on any
// other result it stores nothing, not even the count.
void SetDisplayList(std::vector<CGDirectDisplayID> displays, CGError result = kCGErrorSuccess);
// What CGDisplayBounds answers for this display; a display never set gives
// the zero rectangle.
void SetDisplayBounds(CGDirectDisplayID display, CGRect bounds);
// What doubleClickInterval of NSEvent answers, in seconds.
void SetDoubleClickInterval(double seconds);
// Without AppKit in the process, objc_getClass knows no NSEvent and answers
// null. Loaded until set otherwise.
void SetAppKitLoaded(bool loaded);

// Called after every CGEventPost with the number of posts since Reset, so
// that a test can let time pass between postings. None until set.
void AfterPost(std::function<void(int)> hook);

// Every call recorded from now on is also written to `fd` as it is
// recorded, as its line and a newline in one write, so that a test sees
// what another process posted; -1 (the start) writes nowhere. Kept across
// Reset. A program built on the stand-in for such a test links
// call_log.cpp, which sets it from the environment.
void WriteCallsTo(int fd);

// The number of objects (events, dictionaries) created since Reset.
int Created();
// Every breach of ownership since Reset: an object not released, released
// more than once, a release of something never created (null included), an
// autorelease pool not popped or popped out of order. Empty when all is well.
std::vector<std::string> LifetimeFaults();

}  // namespace desktopinput::standin

#endif  // DESKTOPINPUT_MACOS_STANDIN_STANDIN_H_
