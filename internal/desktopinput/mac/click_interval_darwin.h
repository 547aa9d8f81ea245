// Reads the user's double-click interval; the only code that calls AppKit.
// Loop thread only.
#ifndef DESKTOPINPUT_CLICK_INTERVAL_DARWIN_H_
#define DESKTOPINPUT_CLICK_INTERVAL_DARWIN_H_

namespace desktopinput {

// The interval in seconds, read anew at every call.
double DoubleClickInterval();

}  // namespace desktopinput

#endif  // DESKTOPINPUT_CLICK_INTERVAL_DARWIN_H_
