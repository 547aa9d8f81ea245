/*
 * Compiles XKB text into a keymap with live key state, generates keymaps that give each listed key
 * one character, and puts keymap text into a sealed memory file. A Layout comes from FromText,
 * which returns it only with keymap, text and state all set, so the other methods use them
 * unchecked. Update changes the state that Current reads and Reset replaces.
 */
#include "desktopinput/wayland/keymap_linux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>

#include "desktopinput/x11/x11_adapter_linux.h"

namespace desktopinput {

// Each early return destroys the half-built Layout, whose destructor releases just the pointers
// already set.
std::unique_ptr<Layout> Layout::FromText(const std::string& text) {
  std::unique_ptr<Layout> l(new Layout());
  // No include paths from the environment, and nothing printed.
  l->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (l->context_ == nullptr) return nullptr;
  xkb_context_set_log_level(l->context_, XKB_LOG_LEVEL_CRITICAL);
  xkb_context_set_log_fn(l->context_, [](xkb_context*, xkb_log_level, const char*, va_list) {});
  if (text.empty()) {
    l->keymap_ = xkb_keymap_new_from_names(l->context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  } else {
    l->keymap_ = xkb_keymap_new_from_string(l->context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (l->keymap_ == nullptr) return nullptr;
  // The text is written back from the compiled keymap, so Text() describes the default layout even
  // when the input was empty.
  char* s = xkb_keymap_get_as_string(l->keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (s == nullptr) return nullptr;
  l->text_ = s;
  free(s);  // NOLINT(cppcoreguidelines-no-malloc): xkbcommon allocates it with malloc
  l->state_ = xkb_state_new(l->keymap_);
  if (l->state_ == nullptr) return nullptr;
  return l;
}

Layout::~Layout() {
  if (state_ != nullptr) xkb_state_unref(state_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (context_ != nullptr) xkb_context_unref(context_);
}

// Evdev code 30 becomes XKB keycode 38 here; callers pass the code without the offset.
Modifiers Layout::Update(std::uint32_t key, bool down) {
  xkb_state_update_key(state_, key + kXkbOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  return Current();
}

Modifiers Layout::Current() const {
  return {xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
}

// Reads the keymap at layout 0, level 0, so held modifiers and the active group don't affect the
// result.
std::uint32_t Layout::KeysymOf(std::uint32_t key) const {
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap_, key + kXkbOffset, 0, 0, &syms);
  return n > 0 ? syms[0] : 0;
}

// A new state also drops latched and locked modifiers and the group. The old one is released only
// once its replacement exists, so state_ is never null.
void Layout::Reset() {
  xkb_state* fresh = xkb_state_new(keymap_);
  if (fresh == nullptr) return;
  xkb_state_unref(state_);
  state_ = fresh;
}

std::string CharacterKeymap(const std::vector<std::pair<std::uint32_t, char32_t>>& keys) {
  std::string codes, symbols;
  char line[96];
  for (const auto& [key, c] : keys) {
    const std::uint32_t code = key + kXkbOffset;
    // The keycode is declared before the character is checked: 0xD800 leaves a key with no symbol.
    // Keys must stay at or below 247 to fit the maximum of 255 declared below.
    std::snprintf(line, sizeof line, "    <K%u> = %u;\n", code, code);
    codes += line;
    // The keysym X11 types the character with too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const auto sym = static_cast<std::uint32_t>(KeysymOf(c));
    std::snprintf(line, sizeof line, "    key <K%u> { [ 0x%08x ] };\n", code, sym);
    symbols += line;
  }
  return "xkb_keymap {\n"
         "  xkb_keycodes \"text\" {\n    minimum = 8;\n    maximum = 255;\n" +
         codes +
         "  };\n"
         "  xkb_types \"text\" {\n"
         "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "  };\n"
         "  xkb_compatibility \"text\" { };\n"
         "  xkb_symbols \"text\" {\n" +
         symbols + "  };\n};\n";
}

int KeymapFile(const std::string& text) {
  // Without MFD_ALLOW_SEALING the seals added below would be refused.
  const int fd = memfd_create("keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const std::size_t size = text.size() + 1;
  std::size_t written = 0;
  // A write may be partial, so the loop resumes at the first unwritten byte; "abc" takes 4 bytes
  // with its NUL. Sealing has to wait until then, as F_SEAL_WRITE blocks further writes.
  while (written < size) {
    const ssize_t n = write(fd, text.c_str() + written, size - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  // The compositor maps it; sealed, nobody can change it under it.
  (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace desktopinput
