// The watcher's release on the portal desktop where the compositor keeps
// what an ended session held (KWin 5.27: neither a closed session nor a
// killed client gives its keys and buttons back): a remote-desktop session
// of the watcher's own, through which every key and button of the record
// goes up. KWin's seat holds a key or button whichever session pressed it,
// so the new session's release lets it go. The session is asked for as the
// helper's was: KDE 5.27 grants a caller outside a sandbox without a dialog
// (it shows a notification), so the person sees nothing new to answer.
// Used in the watcher process only, once the helper has ended.
#ifndef DESKTOPINPUT_WAYLAND_PORTAL_RELEASER_LINUX_H_
#define DESKTOPINPUT_WAYLAND_PORTAL_RELEASER_LINUX_H_

#include "desktopinput/input.h"
#include "desktopinput/watcher.h"

namespace desktopinput {

class PortalReleaser final : public Releaser {
 public:
  // Until the watcher's alarm ends it.
  void Release(const HeldRecord& held) override;
  // Releases what the record holds; true once it went out. A portal whose
  // backend is coming back refuses sessions for a while: it is asked again
  // until `deadline`.
  static bool ReleaseBy(const HeldRecord& held, Instant deadline);

  // The record's number of an evdev button code, and back: buttons are
  // kept from the left one on, within the record's few.
  static unsigned ButtonIndex(unsigned code);
  static unsigned ButtonCode(unsigned index);
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_PORTAL_RELEASER_LINUX_H_
