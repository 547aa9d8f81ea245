// Which characters the active layout of a keyboard can type: the keymap the
// compositor sends its clients (XKB text), read as a Wayland client reads
// it. Pure apart from parsing; used from one thread at a time.
#ifndef DESKTOPINPUT_WAYLAND_KEYBOARD_LAYOUT_LINUX_H_
#define DESKTOPINPUT_WAYLAND_KEYBOARD_LAYOUT_LINUX_H_

#include <cstdint>
#include <memory>
#include <string_view>

struct xkb_context;
struct xkb_keymap;

namespace desktopinput {

// Levels a compositor reaches by itself when it types a keysym: the plain
// key, with Shift, with the third-level key (AltGr) and with both.
inline constexpr std::uint32_t kTypedLevels = 4;

class KeyboardLayout {
 public:
  KeyboardLayout();
  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  // Replaces the keymap with one in XKB text form; false (and no keymap)
  // when it does not parse.
  bool Load(std::string_view keymap_text);
  // Loads a keymap from rules names, as a test makes one ("us", "de").
  bool LoadNames(const char* layout, const char* variant);
  bool Loaded() const { return keymap_ != nullptr; }

  // The layout (XKB group) now active, as the compositor last said.
  void SetActiveLayout(std::uint32_t group) { group_ = group; }

  // The keysym that types the character (the X11 convention: Latin-1 are
  // their own keysyms, the rest in Unicode's plane of keysyms), or 0 when it
  // has none.
  static std::uint32_t KeysymOf(char32_t c);
  // True when a key of the active layout makes the keysym at one of the
  // first kTypedLevels levels, and for the third and fourth a key of the
  // layout selects the third level.
  bool Types(std::uint32_t keysym) const;
  // Whether KWin types the keysym as asked while layout `active` is active
  // (KWin's own count: its clients other than the focused one are not told
  // of a switch). It looks for the key in the first layout whichever is
  // active, takes the first key (in keycode order) that makes the keysym,
  // reaches only its first three levels (Shift with AltGr is dropped) and
  // presses that key: what the active layout makes there is what arrives.
  bool KwinTypes(std::uint32_t keysym, std::uint32_t active) const;

 private:
  // The lowest of the first kTypedLevels levels at which a key of layout
  // `group` makes the keysym alone, or -1; *key is that key.
  int LevelOf(std::uint32_t keysym, std::uint32_t group, std::uint32_t* key) const;
  // The one keysym that a key makes at a level of a layout, or 0.
  std::uint32_t KeysymAt(std::uint32_t key, std::uint32_t group, std::uint32_t level) const;
  // Whether a key of layout `group` selects the third level.
  bool HasLevel3Key(std::uint32_t group) const;

  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::uint32_t group_ = 0;
};

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_KEYBOARD_LAYOUT_LINUX_H_
