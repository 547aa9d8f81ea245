// The watcher's releases on Windows: every key and button that a record
// holds, released through SendInput as the adapter posts them.
#ifndef DESKTOPINPUT_WIN_WIN_RELEASER_WINDOWS_H_
#define DESKTOPINPUT_WIN_WIN_RELEASER_WINDOWS_H_

#include <windows.h>

#include <chrono>
#include <vector>

#include "desktopinput/watcher.h"
#include "desktopinput/win/win_adapter_windows.h"

namespace desktopinput {

// The records that release what `held` holds, keys first: a key's release
// as the adapter builds it, a button's at the pointer. Numbers that name
// no key or button are left out.
std::vector<INPUT> ReleasesOf(const HeldRecord& held);

class WinReleaser final : public Releaser {
 public:
  // Posts with SendInput, for kWatcherPatience.
  WinReleaser();
  // `send` posts; what it refuses is tried again every `retry` until
  // `patience` has passed since the start.
  WinReleaser(WinAdapter::Sender send, std::chrono::milliseconds patience,
              std::chrono::milliseconds retry);

  // Posts each release on its own, so that one refused (while the secure
  // desktop or a locked session shows, or a window of higher integrity is
  // in front) does not hold back the others, and tries the refused ones
  // again until the system takes them or patience runs out.
  void Release(const HeldRecord& held) override;

 private:
  WinAdapter::Sender send_;
  std::chrono::milliseconds patience_, retry_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WIN_WIN_RELEASER_WINDOWS_H_
