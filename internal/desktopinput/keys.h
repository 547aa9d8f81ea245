// The key table: every key name the protocol accepts, by physical position,
// with the number each desktop gives that position (rows in keys.inc). Every
// desktop and KeyCode() read it. Pure and constant: use it from any thread.
#ifndef DESKTOPINPUT_KEYS_H_
#define DESKTOPINPUT_KEYS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktopinput {

struct KeyPosition {
  std::string_view name;       // the browser's name ("KeyA")
  std::uint16_t mac = 0;       // macOS virtual key code
  std::uint16_t win_scan = 0;  // Windows set-1 scan code
  bool win_extended = false;   // that scan code has the E0 prefix
  std::uint8_t win_us_vk = 0;  // Windows virtual key on a US layout
  std::uint16_t evdev = 0;     // Linux input event code (X keycode - 8)
  std::string_view xkb;        // XKB key name
};

inline constexpr std::size_t kKeyCount = 82;

namespace keys_detail {

// Insertion sort, so the table is ordered at compile time with nothing that
// a standard library might not yet offer as constexpr.
constexpr std::array<KeyPosition, kKeyCount> SortedByName(std::array<KeyPosition, kKeyCount> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    for (std::size_t j = i; j > 0 && keys[j].name < keys[j - 1].name; --j) {
      const KeyPosition t = keys[j];
      keys[j] = keys[j - 1];
      keys[j - 1] = t;
    }
  }
  return keys;
}

}  // namespace keys_detail

// The rows of keys.inc sorted by name, for binary search.
inline constexpr std::array<KeyPosition, kKeyCount> kKeys = keys_detail::SortedByName({{
#define DESKTOPINPUT_KEY(name, mac, scan, e0, vk, evdev, xkb) \
  {name, mac, scan, (e0) != 0, vk, evdev, xkb},
#include "desktopinput/keys.inc"
#undef DESKTOPINPUT_KEY
}});

namespace keys_detail {

// The binary search needs a strictly ordered table, which also proves the
// names distinct; an empty name would mean a row short of the count. Each
// desktop's numbers must name distinct keys too, or a release could let go
// of another key than the one pressed.
constexpr bool WellFormed() {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].name.empty() || kKeys[i].xkb.empty()) return false;
    if (i > 0 && !(kKeys[i - 1].name < kKeys[i].name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      const KeyPosition &a = kKeys[i], &b = kKeys[j];
      if (a.mac == b.mac || a.evdev == b.evdev || a.xkb == b.xkb) return false;
      if (a.win_scan == b.win_scan && a.win_extended == b.win_extended) return false;
    }
  }
  return true;
}
static_assert(WellFormed(), "keys.inc needs 82 rows of distinct names and distinct numbers");

}  // namespace keys_detail

// The position of `name` in kKeys; nullopt for any other text.
constexpr std::optional<std::size_t> KeyIndex(std::string_view name) {
  const auto it =
      std::lower_bound(kKeys.begin(), kKeys.end(), name,
                       [](const KeyPosition& k, std::string_view n) { return k.name < n; });
  if (it == kKeys.end() || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - kKeys.begin());
}

// The key `name` names; nullptr for any other text.
constexpr const KeyPosition* FindKey(std::string_view name) {
  const std::optional<std::size_t> i = KeyIndex(name);
  return i ? &kKeys[*i] : nullptr;
}

// The evdev code of the key `name` names ("KeyA" is KEY_A, 30); nullopt for
// any other text.
constexpr std::optional<int> EvdevKeyCode(std::string_view name) {
  const KeyPosition* k = FindKey(name);
  if (!k) return std::nullopt;
  return k->evdev;
}

// The XKB key name of that position ("AC01" for "KeyA"); empty for any other
// text.
constexpr std::string_view XkbKeyName(std::string_view name) {
  const KeyPosition* k = FindKey(name);
  return k ? k->xkb : std::string_view();
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_KEYS_H_
