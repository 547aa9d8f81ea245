// Keymaps for a virtual keyboard: the user's layout, whose keys the physical
// key names press by position (evdev code), with the modifier state that
// pressing and releasing them gives; and keymaps of our own that put one
// character on each keycode, for typing text. Pure but for the files that
// carry a keymap to the compositor. Used from one thread.
#ifndef DESKTOPINPUT_WAYLAND_KEYMAP_LINUX_H_
#define DESKTOPINPUT_WAYLAND_KEYMAP_LINUX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace desktopinput {

// Wayland key numbers are evdev codes; XKB keycodes lie 8 above them.
inline constexpr std::uint32_t kXkbOffset = 8;

// The modifier state as the wl_keyboard protocol carries it.
struct Modifiers {
  std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A compiled keymap with the state of its keys.
class Layout {
 public:
  // From XKB text (as a seat's keyboard sends it); with empty text, the
  // system's default layout. nullptr when it does not compile.
  static std::unique_ptr<Layout> FromText(const std::string& text);
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // The keymap as XKB text, for uploading.
  const std::string& Text() const { return text_; }
  // Presses or releases the key of evdev code `key`; the modifier state after.
  Modifiers Update(std::uint32_t key, bool down);
  Modifiers Current() const;
  // The first keysym the key gives at its first level, 0 for none.
  std::uint32_t KeysymOf(std::uint32_t key) const;
  // Back to no key down.
  void Reset();

 private:
  Layout() = default;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::string text_;
};

// A keymap of our own: the character of each pair on its evdev code, at
// the only level, with no modifiers. Characters that are not Unicode scalar
// values get no symbol.
std::string CharacterKeymap(const std::vector<std::pair<std::uint32_t, char32_t>>& keys);

// A sealed, read-only file holding `text` and its terminating NUL, as the
// keymap request wants it; -1 on failure. The caller closes it.
int KeymapFile(const std::string& text);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_KEYMAP_LINUX_H_
