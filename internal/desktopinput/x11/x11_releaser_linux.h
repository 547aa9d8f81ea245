// The watcher's release on X11: a connection of its own to the session's
// display, through which every key and button of the record goes up (XTEST)
// and every lent keycode that still shows what it was lent to is emptied
// again. Used in the watcher process only, once the helper has ended.
#ifndef DESKTOPINPUT_X11_X11_RELEASER_LINUX_H_
#define DESKTOPINPUT_X11_X11_RELEASER_LINUX_H_

#include <string>

#include "desktopinput/watcher.h"

namespace desktopinput {

class X11Releaser final : public Releaser {
 public:
  // `display` names the X display; empty means the one the session names.
  explicit X11Releaser(std::string display = {}) : display_(std::move(display)) {}
  void Release(const HeldRecord& held) override;

 private:
  std::string display_;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_X11_RELEASER_LINUX_H_
