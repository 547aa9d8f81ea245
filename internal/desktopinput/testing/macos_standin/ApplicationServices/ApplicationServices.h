// Stand-in for the umbrella header that brings CoreFoundation, CoreGraphics
// and the Accessibility trust check. Recorded by standin.cpp; see standin.h.
#ifndef DESKTOPINPUT_STANDIN_APPLICATIONSERVICES_H_
#define DESKTOPINPUT_STANDIN_APPLICATIONSERVICES_H_

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declared as the platform declares it: a variable, not a constant.
extern CFStringRef kAXTrustedCheckOptionPrompt;

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DESKTOPINPUT_STANDIN_APPLICATIONSERVICES_H_
