#include "desktopinput/wayland/keyboard_layout_linux.h"

#include <string>

#include "desktopinput/linux/wayland_libraries_linux.h"

namespace desktopinput {

KeyboardLayout::KeyboardLayout()
    : context_(loaded::Load(loaded::Library::kXkbcommon) ? xkb_context_new(XKB_CONTEXT_NO_FLAGS)
                                                         : nullptr) {
  // libxkbcommon would otherwise print its complaints to standard error.
  if (context_ != nullptr) xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
  if (context_ != nullptr)
    xkb_context_set_log_fn(context_, [](xkb_context*, xkb_log_level, const char*, va_list) {});
}

KeyboardLayout::~KeyboardLayout() {
  if (context_ == nullptr) return;  // nothing made, perhaps nothing loaded
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

bool KeyboardLayout::Load(std::string_view keymap_text) {
  if (context_ == nullptr) return false;
  xkb_keymap_unref(keymap_);
  keymap_ = nullptr;
  // The compositor's text may end with a NUL; the parser wants none inside.
  while (!keymap_text.empty() && keymap_text.back() == '\0') keymap_text.remove_suffix(1);
  const std::string text(keymap_text);
  keymap_ = xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
  return keymap_ != nullptr;
}

bool KeyboardLayout::LoadNames(const char* layout, const char* variant) {
  if (context_ == nullptr) return false;
  xkb_keymap_unref(keymap_);
  keymap_ = nullptr;
  const xkb_rule_names names{nullptr, nullptr, layout, variant, nullptr};
  keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  return keymap_ != nullptr;
}

std::uint32_t KeyboardLayout::KeysymOf(char32_t c) {
  if (!loaded::Load(loaded::Library::kXkbcommon)) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(c);
}

int KeyboardLayout::LevelOf(std::uint32_t keysym, std::uint32_t group, std::uint32_t* key) const {
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_);
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_);
  for (xkb_keycode_t k = first; k <= last && k != 0; ++k) {
    for (xkb_level_index_t level = 0; level < kTypedLevels; ++level) {
      if (KeysymAt(k, group, level) == keysym) {
        *key = k;
        return static_cast<int>(level);
      }
    }
  }
  return -1;
}

std::uint32_t KeyboardLayout::KeysymAt(std::uint32_t key, std::uint32_t group,
                                       std::uint32_t level) const {
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, key);
  if (layouts == 0) return 0;
  // A key with fewer layouts than the keymap wraps, as XKB does.
  const xkb_layout_index_t g = group % layouts;
  if (level >= xkb_keymap_num_levels_for_key(keymap_, key, g)) return 0;
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap_, key, g, level, &syms);
  // A level with several keysyms types none of them alone.
  return n == 1 ? syms[0] : 0;
}

bool KeyboardLayout::HasLevel3Key(std::uint32_t group) const {
  std::uint32_t key = 0;
  return LevelOf(XKB_KEY_ISO_Level3_Shift, group, &key) == 0;
}

bool KeyboardLayout::Types(std::uint32_t keysym) const {
  if (keymap_ == nullptr || keysym == XKB_KEY_NoSymbol) return false;
  std::uint32_t key = 0;
  const int level = LevelOf(keysym, group_, &key);
  // The compositor reaches the third and fourth levels by pressing a key
  // of the layout that selects the third level (AltGr); a layout without
  // one cannot type what only those levels hold.
  return level >= 0 && (level < 2 || HasLevel3Key(group_));
}

bool KeyboardLayout::KwinTypes(std::uint32_t keysym, std::uint32_t active) const {
  if (keymap_ == nullptr || keysym == XKB_KEY_NoSymbol) return false;
  std::uint32_t key = 0;
  const int level = LevelOf(keysym, 0, &key);
  constexpr int kKwinLevels = 3;
  if (level < 0 || level >= kKwinLevels || (level == 2 && !HasLevel3Key(active))) return false;
  return KeysymAt(key, active, static_cast<std::uint32_t>(level)) == keysym;
}

}  // namespace desktopinput
