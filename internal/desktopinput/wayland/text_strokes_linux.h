// How a text is typed through keymaps of our own: in rounds, each one
// keymap that puts one distinct character on each of its keycodes, and the
// keycodes to press and release, in order, while it is loaded. Pure.
#ifndef DESKTOPINPUT_WAYLAND_TEXT_STROKES_LINUX_H_
#define DESKTOPINPUT_WAYLAND_TEXT_STROKES_LINUX_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace desktopinput {

struct TextRound {
  std::vector<std::pair<std::uint32_t, char32_t>> keys;  // evdev code, character
  std::vector<std::uint32_t> strokes;                    // evdev codes, in order
};

// The rounds that type `chars`, using only the evdev codes `free` (at least
// one). A round holds as many distinct characters as there are free codes;
// a character already on a code of the round reuses it.
std::vector<TextRound> PlanTextRounds(const std::vector<char32_t>& chars,
                                      const std::vector<std::uint32_t>& free);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_WAYLAND_TEXT_STROKES_LINUX_H_
