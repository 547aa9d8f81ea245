// The pure choices of the native event bridge, apart from the platform calls
// so that they can be tested alone. They depend on their arguments only; any
// thread may call them.
#ifndef DESKTOPINPUT_NATIVE_DARWIN_INTERNAL_H_
#define DESKTOPINPUT_NATIVE_DARWIN_INTERNAL_H_

#include <cstdint>

#include <CoreGraphics/CoreGraphics.h>

namespace desktopinput::bridge {

// Which creation call an event kind takes.
enum class EventBranch { kPointer, kWheel, kKey };
EventBranch BranchOf(std::int32_t kind);

// The mouse button for a button in browser numbering (0 main, 1 middle,
// 2 secondary; any other value is the main button).
CGMouseButton MouseButtonOf(std::int32_t button);

// The type of a pointer event of kind 0 (motion, a drag when down) or 1.
CGEventType PointerEventTypeOf(std::int32_t kind, std::int32_t down, std::int32_t button);

// A double truncated toward zero to 32 bits. Values past the range saturate
// and NaN gives 0, so that no input can make the conversion undefined.
std::int32_t TruncateToInt32(double v);

// The wheel values for amounts in pixels: the vertical one first, as the
// platform takes them, each amount negated so that a positive amount scrolls
// the content the way the browser's wheel delta means.
struct WheelValues {
  std::int32_t vertical;
  std::int32_t horizontal;
};
WheelValues WheelValuesOf(double dx, double dy);

}  // namespace desktopinput::bridge

#endif  // DESKTOPINPUT_NATIVE_DARWIN_INTERNAL_H_
