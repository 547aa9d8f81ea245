// Every key the protocol names, by physical position: the browser's name,
// the Linux input scan code and the XKB key name of the same position.
#ifndef DESKTOPINPUT_X11_KEY_POSITIONS_LINUX_H_
#define DESKTOPINPUT_X11_KEY_POSITIONS_LINUX_H_

#include <optional>
#include <string_view>

namespace desktopinput {

struct KeyPosition {
  std::string_view code;  // the browser's name
  int evdev;              // Linux input scan code
  std::string_view xkb;   // XKB key name of the same position
};

// The position `code` names; nullptr for any other text.
const KeyPosition* FindKey(std::string_view code);

// The evdev scan code of the key at the position that `code` names in the
// browser's naming ("KeyA" is KEY_A, 30); nullopt for any other text.
std::optional<int> EvdevKeyCode(std::string_view code);

// The XKB key name of that position ("AC01" for "KeyA"); empty for any other
// text.
std::string_view XkbKeyName(std::string_view code);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_X11_KEY_POSITIONS_LINUX_H_
