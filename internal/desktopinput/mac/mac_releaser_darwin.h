// The watcher's release on macOS: every key of the record goes up, the
// other keys before the modifiers and each with the modifiers still down as
// its flags, as the adapter would have posted them; then every button, at
// the pointer's place. Through the same bridge as the adapter, in the
// watcher's own process once the helper has ended.
#ifndef DESKTOPINPUT_MAC_MAC_RELEASER_DARWIN_H_
#define DESKTOPINPUT_MAC_MAC_RELEASER_DARWIN_H_

#include "desktopinput/watcher.h"

namespace desktopinput {

class MacReleaser final : public Releaser {
 public:
  void Release(const HeldRecord& held) override;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_MAC_MAC_RELEASER_DARWIN_H_
