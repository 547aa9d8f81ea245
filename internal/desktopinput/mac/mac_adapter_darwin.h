// The macOS desktop: maps each event onto the display it is meant for, keeps
// its own record of held keys and buttons (for modifier flags and drags),
// counts clicks, and has the native event bridge post the system event. It
// also lists the active displays and reads the Accessibility trust. Built
// once per process; every operation runs on the command loop's thread and no
// lock is taken.
#ifndef DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_
#define DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/input.h"
#include "desktopinput/mac/clicks.h"

namespace desktopinput {

// One key name and its macOS virtual key code: the number of a physical key
// position, not of a character.
struct MacKey {
  std::string_view name;
  std::uint16_t code = 0;
};

inline constexpr std::size_t kMacKeyCount = 82;

namespace mac_keys_detail {

// Insertion sort, so the table is ordered at compile time with nothing that
// a standard library might not yet offer as constexpr.
constexpr std::array<MacKey, kMacKeyCount> SortedByName(std::array<MacKey, kMacKeyCount> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    for (std::size_t j = i; j > 0 && keys[j].name < keys[j - 1].name; --j) {
      const MacKey t = keys[j];
      keys[j] = keys[j - 1];
      keys[j - 1] = t;
    }
  }
  return keys;
}

}  // namespace mac_keys_detail

// Every key name that KeyCode() accepts, with its code, sorted by name for
// binary search. A name added here must be added to KeyCode() too.
// clang-format off
inline constexpr std::array<MacKey, kMacKeyCount> kMacKeys = mac_keys_detail::SortedByName({{
    // Letters.
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4}, {"KeyG", 5}, {"KeyZ", 6},
    {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13},
    {"KeyE", 14}, {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"KeyO", 31}, {"KeyU", 32},
    {"KeyI", 34}, {"KeyP", 35}, {"KeyL", 37}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyN", 45},
    {"KeyM", 46},
    // Digits.
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22},
    {"Digit5", 23}, {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    // Punctuation.
    {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33}, {"Quote", 39},
    {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44}, {"Period", 47},
    {"Backquote", 50},
    // Whitespace and editing. Backspace deletes backwards, Delete forwards;
    // Insert sits where the Help key does.
    {"Enter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53},
    {"Insert", 114}, {"Delete", 117},
    // Modifiers.
    {"MetaRight", 54}, {"MetaLeft", 55}, {"ShiftLeft", 56}, {"AltLeft", 58}, {"ControlLeft", 59},
    {"ShiftRight", 60}, {"AltRight", 61}, {"ControlRight", 62},
    // Function keys.
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98},
    {"F8", 100}, {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111},
    // Navigation.
    {"Home", 115}, {"PageUp", 116}, {"End", 119}, {"PageDown", 121}, {"ArrowLeft", 123},
    {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
}});
// clang-format on

// The position of name in kMacKeys, or none for a name it lacks.
constexpr std::optional<std::size_t> MacKeyIndex(std::string_view name) {
  const auto it = std::lower_bound(kMacKeys.begin(), kMacKeys.end(), name,
                                   [](const MacKey& k, std::string_view n) { return k.name < n; });
  if (it == kMacKeys.end() || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - kMacKeys.begin());
}

// The event flag bit a held key contributes: Shift 0x20000, Control 0x40000,
// Alternate 0x80000, Command 0x100000, the same for the left and the right
// key; 0 for every other key.
constexpr std::uint64_t ModifierFlag(std::string_view name) {
  if (name == "ShiftLeft" || name == "ShiftRight") return 0x20000;
  if (name == "ControlLeft" || name == "ControlRight") return 0x40000;
  if (name == "AltLeft" || name == "AltRight") return 0x80000;
  if (name == "MetaLeft" || name == "MetaRight") return 0x100000;
  return 0;
}

// The double-click interval in seconds as whole nanoseconds, truncated toward
// zero. Values the result cannot hold saturate (to the largest or smallest
// int64) and NaN gives 0, so the conversion is defined for every double.
std::int64_t IntervalNanoseconds(double seconds);

// Code units of a key event's string that reach applications: the platform
// keeps no more than the first 20 and drops the rest without a word.
inline constexpr std::size_t kMaxTextUnits = 20;

class MacAdapter final : public Adapter {
 public:
  MacAdapter();

  Status Apply(const Event& e, const Display& d, Instant deadline) override;
  Status Displays(std::vector<Display>* out) override;
  bool Permission(bool prompt) override;
  void ResetClicks() override;

  // What the adapter believes is held, for tests.
  bool Holds(std::string_view key) const;
  const std::vector<std::int64_t>& HeldButtons() const { return buttons_; }
  const ClickTracker& Clicks() const { return clicks_; }

 private:
  // Posts text_ as press and release pairs of at most kMaxTextUnits units,
  // starting no pair at or after the deadline.
  Status PostText(double x, double y, std::int32_t button, double dx, double dy,
                  std::uint64_t flags, Instant deadline);

  std::bitset<kMacKeyCount> held_;     // by position in kMacKeys
  std::vector<std::int64_t> buttons_;  // a small set: each number at most once
  ClickTracker clicks_;
  std::vector<std::uint16_t> text_;  // UTF-16 of the current event, reused
};

// A new MacAdapter with nothing held and no click history.
std::unique_ptr<Adapter> NewMacAdapter();

}  // namespace desktopinput

#endif  // DESKTOPINPUT_MAC_ADAPTER_DARWIN_H_
