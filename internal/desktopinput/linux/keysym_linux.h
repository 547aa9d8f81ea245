// The keysym of a character as X11 and XKB name it, shared by the X11
// keyboard and the Wayland keymaps. Pure.
#ifndef DESKTOPINPUT_LINUX_KEYSYM_LINUX_H_
#define DESKTOPINPUT_LINUX_KEYSYM_LINUX_H_

namespace desktopinput {

// The X keysym of a character: Latin-1 printables are their own keysym,
// everything else the Unicode keysym 0x01000000 + code point.
constexpr unsigned long KeysymOf(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000UL + c;
}

// The character a keysym types when it is one of those; 0 for others.
constexpr char32_t CharacterOf(unsigned long keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return static_cast<char32_t>(keysym);
  }
  if (keysym >= 0x01000000UL && keysym <= 0x0110FFFFUL) {
    return static_cast<char32_t>(keysym - 0x01000000UL);
  }
  return 0;
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_LINUX_KEYSYM_LINUX_H_
