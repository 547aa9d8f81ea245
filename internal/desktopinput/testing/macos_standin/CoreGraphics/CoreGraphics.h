// Stand-in for the CoreGraphics event and display declarations the macOS
// sources use. The enumerations are distinct types with the platform's
// underlying types, so code that mixes them up fails to build here as it
// would on a Mac. The calls are recorded by standin.cpp; see standin.h.
#ifndef DESKTOPINPUT_STANDIN_COREGRAPHICS_H_
#define DESKTOPINPUT_STANDIN_COREGRAPHICS_H_

// The platform's headers are C headers; this one keeps their form.
// NOLINTBEGIN(modernize-use-using, modernize-deprecated-headers)

#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double CGFloat;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
typedef struct CGPoint CGPoint;

struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef struct CGSize CGSize;

struct CGRect {
  CGPoint origin;
  CGSize size;
};
typedef struct CGRect CGRect;

typedef struct StandinEvent* CGEventRef;
typedef struct StandinEventSource* CGEventSourceRef;

enum CGEventType : uint32_t {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventScrollWheel = 22,
  kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26,
  kCGEventOtherMouseDragged = 27,
};
typedef enum CGEventType CGEventType;

enum CGMouseButton : uint32_t {
  kCGMouseButtonLeft = 0,
  kCGMouseButtonRight = 1,
  kCGMouseButtonCenter = 2,
};
typedef enum CGMouseButton CGMouseButton;

// A plain integer with named bits, not an enumeration, on the platform too.
typedef uint64_t CGEventFlags;
enum : CGEventFlags {
  kCGEventFlagMaskShift = 0x20000,
  kCGEventFlagMaskControl = 0x40000,
  kCGEventFlagMaskAlternate = 0x80000,
  kCGEventFlagMaskCommand = 0x100000,
};

typedef uint16_t CGKeyCode;

enum CGEventField : uint32_t {
  kCGMouseEventClickState = 1,
};
typedef enum CGEventField CGEventField;

enum CGEventTapLocation : uint32_t {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
};
typedef enum CGEventTapLocation CGEventTapLocation;

enum CGScrollEventUnit : uint32_t {
  kCGScrollEventUnitPixel = 0,
  kCGScrollEventUnitLine = 1,
};
typedef enum CGScrollEventUnit CGScrollEventUnit;

enum CGError : int32_t {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
};
typedef enum CGError CGError;

typedef uint32_t CGDirectDisplayID;

CGEventRef CGEventCreate(CGEventSourceRef source);
CGPoint CGEventGetLocation(CGEventRef event);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton);
// Takes wheelCount wheel values, each an int32_t; the first is the vertical one.
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
void CGEventSetLocation(CGEventRef event, CGPoint location);
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength,
                                     const UniChar* unicodeString);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount);
CGRect CGDisplayBounds(CGDirectDisplayID display);

#ifdef __cplusplus
}  // extern "C"
#endif

// NOLINTEND(modernize-use-using, modernize-deprecated-headers)

#endif  // DESKTOPINPUT_STANDIN_COREGRAPHICS_H_
