#include "desktopinput/mac/mac_releaser_darwin.h"

#include <cstdint>
#include <vector>

#include "desktopinput/keys.h"
#include "desktopinput/mac/mac_adapter_darwin.h"
#include "desktopinput/mac/native_darwin.h"

namespace desktopinput {
namespace {

// The key with this virtual key code; null for a code the adapter never
// posts, which is left alone.
const KeyPosition* KeyOfCode(unsigned code) {
  for (const KeyPosition& k : kKeys) {
    if (k.mac == code) return &k;
  }
  return nullptr;
}

std::uint64_t FlagOfCode(unsigned code) {
  const KeyPosition* k = KeyOfCode(code);
  return k ? ModifierFlag(k->name) : 0;
}

void PostKeyUp(unsigned code, std::uint64_t flags) {
  const bridge::Posting up{.kind = bridge::kKindKey,
                           .x = 0,
                           .y = 0,
                           .button = 0,
                           .down = 0,
                           .key = static_cast<std::int32_t>(code),
                           .dx = 0,
                           .dy = 0,
                           .count = 0,
                           .flags = flags,
                           .clicks = 0,
                           .preserve_cursor = 0};
  bridge::Post(up, nullptr);
}

}  // namespace

void MacReleaser::Release(const HeldRecord& held) {
  std::vector<unsigned> modifiers;
  std::uint64_t flags = 0;
  for (unsigned code : held.Keys()) {
    if (const std::uint64_t f = FlagOfCode(code)) {
      modifiers.push_back(code);
      flags |= f;
    }
  }
  for (unsigned code : held.Keys()) {
    if (KeyOfCode(code) && FlagOfCode(code) == 0) PostKeyUp(code, flags);
  }
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    // A flag stays while another key of the pair is still down.
    std::uint64_t still = 0;
    for (std::size_t j = i + 1; j < modifiers.size(); ++j) still |= FlagOfCode(modifiers[j]);
    PostKeyUp(modifiers[i], still);
  }
  for (unsigned button : held.Buttons()) {
    if (button > 2) continue;  // 0 to 2 are all the adapter presses
    // At the pointer, wherever it is now; the up of a press, one click.
    const bridge::Posting up{.kind = bridge::kKindButton,
                             .x = 0,
                             .y = 0,
                             .button = static_cast<std::int32_t>(button),
                             .down = 0,
                             .key = 0,
                             .dx = 0,
                             .dy = 0,
                             .count = 0,
                             .flags = 0,
                             .clicks = 1,
                             .preserve_cursor = 1};
    bridge::Post(up, nullptr);
  }
}

}  // namespace desktopinput
