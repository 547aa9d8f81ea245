// The watcher's release on a wlroots compositor: a connection of its own to
// the compositor the helper used (the watcher has the helper's environment,
// so libwayland finds the same socket), with a virtual pointer and keyboard
// of its own through which every key and button of the record goes up.
// Every wait ends by one deadline. Used in the watcher process only, once
// the helper has ended.
#ifndef DESKTOPINPUT_WAYLAND_WAYLAND_RELEASER_LINUX_H_
#define DESKTOPINPUT_WAYLAND_WAYLAND_RELEASER_LINUX_H_

#include "desktopinput/input.h"
#include "desktopinput/watcher.h"

namespace desktopinput {

class WaylandReleaser final : public Releaser {
 public:
  // Gives up at `deadline`: a compositor stopped until then gets nothing.
  explicit WaylandReleaser(Instant deadline) : deadline_(deadline) {}
  void Release(const HeldRecord& held) override;

  // The record's number of an evdev button code, and back: buttons are
  // kept from BTN_MOUSE on, within the record's few.
  static unsigned ButtonIndex(unsigned code);
  static unsigned ButtonCode(unsigned index);

 private:
  Instant deadline_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_WAYLAND_RELEASER_LINUX_H_
