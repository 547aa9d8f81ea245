// Stand-in for the message send of libobjc. As on the platform, callers cast
// objc_msgSend to the function type of the method they send to.
#ifndef DESKTOPINPUT_STANDIN_OBJC_MESSAGE_H_
#define DESKTOPINPUT_STANDIN_OBJC_MESSAGE_H_

#include <objc/runtime.h>

#ifdef __cplusplus
extern "C" {
#endif

void objc_msgSend(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DESKTOPINPUT_STANDIN_OBJC_MESSAGE_H_
