#include "desktopinput/wayland/keymap_linux.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>
#include <string>

namespace desktopinput {
namespace {

// A keymap compiled as the compositor compiles what it is sent, and the
// keysym a key gives at its first level.
struct Compiled {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* map = nullptr;
  explicit Compiled(const std::string& text) {
    map = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                     XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~Compiled() {
    if (map) xkb_keymap_unref(map);
    xkb_context_unref(ctx);
  }
  xkb_keysym_t Sym(std::uint32_t evdev) const {
    const xkb_keysym_t* syms = nullptr;
    return xkb_keymap_key_get_syms_by_level(map, evdev + kXkbOffset, 0, 0, &syms) > 0 ? syms[0] : 0;
  }
};

TEST(Layout, ModifierKeysGiveTheirModifiers) {
  auto layout = Layout::FromText({});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Update(KEY_LEFTSHIFT, true).depressed, 1u);
  EXPECT_EQ(layout->Update(KEY_LEFTCTRL, true).depressed, 5u);
  EXPECT_EQ(layout->Update(KEY_LEFTSHIFT, false).depressed, 4u);
  layout->Reset();
  EXPECT_EQ(layout->Current(), Modifiers{});
}

TEST(Layout, CharactersGoOnSpareKeysAndLeaveTheLayoutAlone) {
  auto layout = Layout::FromText({});
  ASSERT_TRUE(layout);
  const std::vector<std::uint32_t> spares = layout->SpareKeys();
  ASSERT_GE(spares.size(), 3u);
  // No key of the layout is among them, and all are within X's keycodes.
  for (std::uint32_t k : {KEY_A, KEY_1, KEY_LEFTSHIFT, KEY_SPACE, KEY_ENTER}) {
    EXPECT_EQ(std::count(spares.begin(), spares.end(), k), 0) << k;
  }
  EXPECT_LE(spares.back() + kXkbOffset, 255u);
  const std::vector<std::pair<std::uint32_t, char32_t>> keys = {
      {spares[0], U'é'}, {spares[1], U'😀'}, {spares[2], U'a'}};
  const Compiled with(layout->WithCharacters(keys));
  ASSERT_NE(with.map, nullptr);
  EXPECT_EQ(with.Sym(spares[0]), 0xe9u);        // Latin-1: its own keysym
  EXPECT_EQ(with.Sym(spares[1]), 0x0101f600u);  // the rest: Unicode keysyms
  EXPECT_EQ(with.Sym(spares[2]), 0x61u);
  EXPECT_EQ(with.Sym(KEY_A), 0x61u);
  EXPECT_EQ(with.Sym(KEY_1), 0x31u);
  // Shift changes nothing on a character's key.
  xkb_state* st = xkb_state_new(with.map);
  xkb_state_update_key(st, KEY_LEFTSHIFT + kXkbOffset, XKB_KEY_DOWN);
  EXPECT_EQ(xkb_state_key_get_one_sym(st, spares[0] + kXkbOffset), 0xe9u);
  EXPECT_EQ(xkb_state_key_get_one_sym(st, KEY_A + kXkbOffset), 0x41u);
  xkb_state_unref(st);
}

TEST(KeymapFile, HoldsTheTextAndItsNul) {
  const std::string text = "xkb_keymap { };";
  const int fd = KeymapFile(text);
  ASSERT_GE(fd, 0);
  std::string got(text.size() + 1, 'x');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, text + '\0');
  // Sealed: nobody can change it under the compositor.
  EXPECT_LT(pwrite(fd, "y", 1, 0), 0);
  close(fd);
}

}  // namespace
}  // namespace desktopinput
