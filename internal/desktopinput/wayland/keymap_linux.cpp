#include "desktopinput/wayland/keymap_linux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "desktopinput/linux/keysym_linux.h"
#include "desktopinput/linux/wayland_libraries_linux.h"

namespace desktopinput {

std::unique_ptr<Layout> Layout::FromText(const std::string& text) {
  if (!loaded::Load(loaded::Library::kXkbcommon)) return nullptr;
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

// A new state also drops latched and locked modifiers and the group. The old one is released only
// once its replacement exists, so state_ is never null.
void Layout::Reset() {
  xkb_state* fresh = xkb_state_new(keymap_);
  if (fresh == nullptr) return;
  xkb_state_unref(state_);
  state_ = fresh;
}

std::vector<std::uint32_t> Layout::SpareKeys() const {
  std::vector<std::uint32_t> out;
  const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  for (xkb_keycode_t code = kXkbOffset + 1; code <= 255; ++code) {
    bool has_symbols = false;
    if (code <= last) {
      for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts_for_key(keymap_, code); ++g) {
        for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(keymap_, code, g); ++l) {
          const xkb_keysym_t* syms = nullptr;
          has_symbols |= xkb_keymap_key_get_syms_by_level(keymap_, code, g, l, &syms) > 0;
        }
      }
    }
    if (!has_symbols) out.push_back(code - kXkbOffset);
  }
  return out;
}

namespace {

// Inserts `lines` before the end of the keymap's section `section`.
bool InsertInto(std::string* text, std::string_view section, const std::string& lines) {
  const std::size_t start = text->find(section);
  if (start == std::string::npos) return false;
  const std::size_t end = text->find("\n};", start);
  if (end == std::string::npos) return false;
  text->insert(end + 1, lines);
  return true;
}

}  // namespace

std::string Layout::WithCharacters(
    const std::vector<std::pair<std::uint32_t, char32_t>>& keys) const {
  std::string codes, symbols;
  char line[96];
  for (const auto& [key, c] : keys) {
    const std::uint32_t code = key + kXkbOffset;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const char* name =
        code <= xkb_keymap_max_keycode(keymap_) ? xkb_keymap_key_get_name(keymap_, code) : nullptr;
    std::string n;
    if (name != nullptr) {
      n = name;
    } else {
      // Four characters at most, as X servers (Xwayland) take key names.
      std::snprintf(line, sizeof line, "T%03x", code);
      n = line;
      std::snprintf(line, sizeof line, "  <%s> = %u;\n", n.c_str(), code);
      codes += line;
    }
    // The keysym X11 types the character with too.
    std::snprintf(line, sizeof line, "  key <%s> { type = \"ONE_LEVEL\", [ 0x%08lx ] };\n",
                  n.c_str(), KeysymOf(c));
    symbols += line;
  }
  std::string text = text_;
  if (!InsertInto(&text, "xkb_keycodes", codes) || !InsertInto(&text, "xkb_symbols", symbols)) {
    return text_;
  }
  return text;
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
