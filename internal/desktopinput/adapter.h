// The one seam between the platform-independent controller and a desktop.
// An adapter is used from the command loop's thread only and takes no locks.
#ifndef DESKTOPINPUT_ADAPTER_H_
#define DESKTOPINPUT_ADAPTER_H_

#include <memory>
#include <string>
#include <vector>

#include "desktopinput/input.h"

namespace desktopinput {

// The deadline of releases: they are always posted.
inline constexpr Instant kNoDeadline = Instant::max();

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Posts one event meant for display d, and starts nothing at or after
  // `deadline`: an event begun too late fails unposted, and one that takes
  // long to post (a long text) stops between its parts and fails. A part
  // once begun is finished (a text's press is followed by its release), so
  // the last part may end a moment after the deadline.
  // Any failure means the event was not posted, or not all of it; the
  // controller never looks at which failure it was.
  virtual Status Apply(const Event& e, const Display& d, Instant deadline) = 0;

  // Replaces *out with the active displays in the system's order. On failure
  // *out holds whatever the platform listed (the macOS adapter lists none).
  virtual Status Displays(std::vector<Display>* out) = 0;

  // Whether the process may post input; with prompt true the system may
  // first ask the user.
  virtual bool Permission(bool prompt) = 0;

  // Permission(true), asking for consent the desktop may remember: an empty
  // `token` asks the person; any other is one an earlier answer gave, which
  // the desktop may honour without asking. A token for the next helper goes
  // to *next (left empty when the desktop gives none). Desktops that
  // remember nothing keep this default.
  virtual bool RememberedPermission(const std::string& token, std::string* next) {
    (void)token;
    (void)next;
    return Permission(true);
  }

  // Forgets click-counting state. Called after every release; adapters that
  // count no clicks keep this default.
  virtual void ResetClicks() {}

  // The loop's watchdog tick, armed or not, at `now`: for work that falls
  // due with no command to come (an adapter giving back what it borrowed
  // for a while). Adapters with none keep this default.
  virtual void Tick(Instant now) { (void)now; }
  // Told when the controller arms on display d, and when it disarms after
  // releasing what it held, so that an adapter can keep devices of its own
  // for exactly that long; adapters without any keep these defaults.
  virtual void Armed(const Display& /*d*/) {}
  virtual void Disarmed() {}
};

// The desktop of the platform this binary was built for. Defined once per
// OS; the build compiles exactly one definition.
std::unique_ptr<Adapter> Native();

}  // namespace desktopinput

#endif  // DESKTOPINPUT_ADAPTER_H_
