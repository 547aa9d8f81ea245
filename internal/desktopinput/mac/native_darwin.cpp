// The native event bridge over CoreGraphics and the Accessibility API. Built
// against the platform's frameworks on a Mac and against our stand-in
// elsewhere; it includes exactly what it would include on a Mac.
#include "desktopinput/mac/native_darwin.h"

#include <ApplicationServices/ApplicationServices.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "desktopinput/mac/native_darwin_internal.h"

namespace desktopinput::bridge {

EventBranch BranchOf(std::int32_t kind) {
  if (kind == kKindMotion || kind == kKindButton) return EventBranch::kPointer;
  if (kind == kKindWheel) return EventBranch::kWheel;
  return EventBranch::kKey;
}

CGMouseButton MouseButtonOf(std::int32_t button) {
  switch (button) {
    case 1:
      return kCGMouseButtonCenter;
    case 2:
      return kCGMouseButtonRight;
    default:
      return kCGMouseButtonLeft;
  }
}

CGEventType PointerEventTypeOf(std::int32_t kind, std::int32_t down, std::int32_t button) {
  const CGMouseButton mouse = MouseButtonOf(button);
  if (kind == kKindMotion) {
    if (down == 0) return kCGEventMouseMoved;
    if (mouse == kCGMouseButtonCenter) return kCGEventOtherMouseDragged;
    if (mouse == kCGMouseButtonRight) return kCGEventRightMouseDragged;
    return kCGEventLeftMouseDragged;
  }
  if (down != 0) {
    if (mouse == kCGMouseButtonCenter) return kCGEventOtherMouseDown;
    if (mouse == kCGMouseButtonRight) return kCGEventRightMouseDown;
    return kCGEventLeftMouseDown;
  }
  if (mouse == kCGMouseButtonCenter) return kCGEventOtherMouseUp;
  if (mouse == kCGMouseButtonRight) return kCGEventRightMouseUp;
  return kCGEventLeftMouseUp;
}

std::int32_t TruncateToInt32(double v) {
  using Limits = std::numeric_limits<std::int32_t>;
  if (std::isnan(v)) return 0;
  // Both bounds are exact doubles; strictly between them truncation fits.
  if (v >= 2147483648.0) return Limits::max();
  if (v <= -2147483649.0) return Limits::min();
  return static_cast<std::int32_t>(v);
}

WheelValues WheelValuesOf(double dx, double dy) {
  return {TruncateToInt32(-dy), TruncateToInt32(-dx)};
}

std::int32_t Post(const Posting& p, const std::uint16_t* text) {
  const std::int32_t kind = p.kind, button = p.button, down = p.down, key = p.key;
  const std::int32_t count = p.count, clicks = p.clicks;
  const double x = p.x, y = p.y, dx = p.dx, dy = p.dy;
  const std::uint64_t flags = p.flags;
  CGEventRef event = nullptr;
  switch (BranchOf(kind)) {
    case EventBranch::kPointer: {
      CGPoint point{x, y};
      if (p.preserve_cursor != 0) {
        // A fresh event carries the pointer's current location. Without it
        // nothing is posted: (x, y) would move or click somewhere else.
        CGEventRef current = CGEventCreate(nullptr);
        if (current == nullptr) return 0;
        point = CGEventGetLocation(current);
        CFRelease(current);
      }
      event = CGEventCreateMouseEvent(nullptr, PointerEventTypeOf(kind, down, button), point,
                                      MouseButtonOf(button));
      if (event == nullptr) return 0;
      if (kind == kKindButton) {
        CGEventSetIntegerValueField(event, kCGMouseEventClickState,
                                    static_cast<std::int64_t>(clicks));
      }
      break;
    }
    case EventBranch::kWheel: {
      const WheelValues wheel = WheelValuesOf(dx, dy);
      event = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, wheel.vertical,
                                            wheel.horizontal);
      if (event == nullptr) return 0;
      CGEventSetLocation(event, CGPoint{x, y});
      break;
    }
    case EventBranch::kKey: {
      const auto code = static_cast<CGKeyCode>(static_cast<std::uint32_t>(key) & 0xFFFFu);
      event = CGEventCreateKeyboardEvent(nullptr, code, down != 0);
      if (event == nullptr) return 0;
      if (count != 0 && text != nullptr) {
        CGEventKeyboardSetUnicodeString(event, static_cast<UniCharCount>(count), text);
      }
      break;
    }
  }
  CGEventSetFlags(event, flags);
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return 1;
}

std::int32_t Trusted(std::int32_t prompt) {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {prompt != 0 ? kCFBooleanTrue : kCFBooleanFalse};
  CFDictionaryRef options = CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Without a dictionary the check is still made, only without the prompt
  // option; the answer is what counts.
  const Boolean trusted = AXIsProcessTrustedWithOptions(options);
  if (options != nullptr) CFRelease(options);
  return trusted != 0 ? 1 : 0;
}

}  // namespace desktopinput::bridge
