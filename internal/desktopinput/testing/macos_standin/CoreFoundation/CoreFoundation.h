// Stand-in for the few CoreFoundation declarations the macOS sources use, so
// that they build and run on any host. Written from what our code expects:
// the names and argument types are the platform's, everything else is ours.
// The calls are recorded by standin.cpp; see standin.h.
#ifndef DESKTOPINPUT_STANDIN_COREFOUNDATION_H_
#define DESKTOPINPUT_STANDIN_COREFOUNDATION_H_

// The platform's headers are C headers; this one keeps their form.
// NOLINTBEGIN(modernize-use-using, modernize-deprecated-headers)

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef uint16_t UniChar;
typedef unsigned long UniCharCount;

typedef const void* CFTypeRef;
typedef const struct StandinAllocator* CFAllocatorRef;
typedef const struct StandinString* CFStringRef;
typedef const struct StandinBoolean* CFBooleanRef;
typedef const struct StandinDictionary* CFDictionaryRef;

// Only their addresses are ever passed, so no callback fields are modelled.
typedef struct {
  CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
} CFDictionaryValueCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}  // extern "C"
#endif

// NOLINTEND(modernize-use-using, modernize-deprecated-headers)

#endif  // DESKTOPINPUT_STANDIN_COREFOUNDATION_H_
