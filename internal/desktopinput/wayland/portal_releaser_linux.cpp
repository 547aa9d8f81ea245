#include "desktopinput/wayland/portal_releaser_linux.h"

#include "desktopinput/wayland/portal_session_linux.h"

namespace desktopinput {

unsigned PortalReleaser::ButtonIndex(unsigned code) {
  return code - static_cast<unsigned>(kEvdevButtonLeft);
}
unsigned PortalReleaser::ButtonCode(unsigned index) {
  return static_cast<unsigned>(kEvdevButtonLeft) + index;
}

void PortalReleaser::Release(const HeldRecord& held) {
  // The watcher's alarm bounds the wait for a grant that never comes.
  PortalSession session;
  if (!session.Ask()) return;
  for (unsigned key : held.Keys()) (void)session.Key(static_cast<std::int32_t>(key), false);
  for (unsigned button : held.Buttons()) {
    (void)session.Button(static_cast<std::int32_t>(ButtonCode(button)), false);
  }
  session.Close();
}

}  // namespace desktopinput
