#include "desktopinput/wayland/portal_releaser_linux.h"

#include <chrono>
#include <thread>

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
  (void)ReleaseBy(held, Clock::now() + kWatcherPatience);
}

bool PortalReleaser::ReleaseBy(const HeldRecord& held, Instant deadline) {
  constexpr std::chrono::milliseconds kRetry{100};
  for (;;) {
    PortalSession session;
    if (session.Ask()) {
      for (unsigned key : held.Keys()) (void)session.Key(static_cast<std::int32_t>(key), false);
      for (unsigned button : held.Buttons()) {
        (void)session.Button(static_cast<std::int32_t>(ButtonCode(button)), false);
      }
      session.Close();
      return true;
    }
    if (Clock::now() + kRetry >= deadline) return false;
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace desktopinput
