/*
 * Assigns characters to free keycodes greedily, looking for reuse in the newest round alone.
 */
#include "desktopinput/wayland/text_strokes_linux.h"

#include <algorithm>

namespace desktopinput {

std::vector<TextRound> PlanTextRounds(const std::vector<char32_t>& chars,
                                      const std::vector<std::uint32_t>& free) {
  std::vector<TextRound> rounds;
  // Without this, free[0] below would be read from an empty vector.
  if (free.empty()) return rounds;
  for (char32_t c : chars) {
    if (rounds.empty()) rounds.emplace_back();
    TextRound* r = &rounds.back();
    auto at =
        std::find_if(r->keys.begin(), r->keys.end(), [c](const auto& k) { return k.second == c; });
    if (at == r->keys.end()) {
      // With free {30, 48}, "abca" gives a round with strokes 30, 48 (a, b) and a second with 30,
      // 48 (c, a).
      if (r->keys.size() == free.size()) r = &rounds.emplace_back();
      r->keys.emplace_back(free[r->keys.size()], c);
      at = r->keys.end() - 1;
    }
    r->strokes.push_back(at->first);
  }
  return rounds;
}

}  // namespace desktopinput
