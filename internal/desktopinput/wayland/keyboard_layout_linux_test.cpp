#include "desktopinput/wayland/keyboard_layout_linux.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include <string>

namespace desktopinput {
namespace {

struct Case {
  const char* layouts;   // XKB rules' layout list
  std::uint32_t active;  // the group the compositor names active
  char32_t c;
  bool types;
};

// Each row: can the active layout type the character, at a level the
// compositor reaches by itself (plain, Shift, AltGr, Shift+AltGr)?
constexpr Case kCases[] = {
    {"us", 0, U'a', true},           // plain
    {"us", 0, U'A', true},           // Shift
    {"us", 0, U'~', true},           // Shift on the grave key
    {"us", 0, U' ', true},           // the space bar
    {"us", 0, U'\u00e9', false},     // é: no key of the US layout
    {"us", 0, U'\u03b1', false},     // α
    {"us", 0, U'\u20ac', true},      // €: the layout's own Euro key (one with no key cap)
    {"de", 0, U'\u00e4', true},      // ä, plain on the German layout
    {"de", 0, U'\u20ac', true},      // €: AltGr+E
    {"de", 0, U'@', true},           // AltGr+Q
    {"de", 0, U'\u03b1', false},     // α
    {"us,de", 0, U'\u00e4', false},  // the German layout present but not active
    {"us,de", 1, U'\u00e4', true},   // and active
    {"us,de", 1, U'z', true},        // the German layout's Z (where the US Y is)
    {"gr", 0, U'\u03b1', true},      // α on the Greek layout
    {"gr", 0, U'a', false},          // but no Latin a in its first group
};

TEST(KeyboardLayout, TypesWhatTheActiveLayoutHasAtTheLevelsTheCompositorReaches) {
  for (const Case& c : kCases) {
    KeyboardLayout layout;
    ASSERT_TRUE(layout.LoadNames(c.layouts, nullptr)) << c.layouts;
    layout.SetActiveLayout(c.active);
    EXPECT_EQ(layout.Types(KeyboardLayout::KeysymOf(c.c)), c.types)
        << c.layouts << " group " << c.active << " U+" << std::hex
        << static_cast<std::uint32_t>(c.c);
  }
}

// KWin finds the key in the first layout, on the first key that has the
// keysym, and reaches only its first three levels; what arrives is what the
// active layout makes there.
TEST(KeyboardLayout, KwinTypesOnlyWhatArrivesAsAsked) {
  struct {
    const char* layouts;
    std::uint32_t active;
    char32_t c;
    bool types;
  } const cases[] = {
      {"fr", 0, U'&', true},           // plain
      {"fr", 0, U'1', true},           // Shift
      {"fr", 0, U'@', true},           // AltGr
      {"fr", 0, U'\u20ac', true},      // €: AltGr+E
      {"fr", 0, U'\u00e9', true},      // é: plain on the 2 key
      {"fr", 0, U'\u00a1', false},     // ¡: Shift+AltGr+1, typed as &
      {"fr", 0, U'\u00a2', false},     // ¢: Shift+AltGr+E first (AltGr+C later), typed as e
      {"us,fr", 1, U'a', false},       // the US A key, which makes q on the French layout
      {"us,fr", 1, U'\u00e9', false},  // é: on no key of the US layout
      {"us,fr", 1, U'=', true},        // a key that makes it on both layouts
      {"us,fr", 0, U'a', true},        // the first layout active
      {"us", 0, U'\u00e9', false},     // no key for it
  };
  for (const auto& c : cases) {
    KeyboardLayout layout;
    ASSERT_TRUE(layout.LoadNames(c.layouts, nullptr)) << c.layouts;
    const std::uint32_t sym = KeyboardLayout::KeysymOf(c.c);
    EXPECT_EQ(layout.KwinTypes(sym, c.active), c.types)
        << c.layouts << " group " << c.active << " U+" << std::hex
        << static_cast<std::uint32_t>(c.c);
  }
}

TEST(KeyboardLayout, AKeymapThatDoesNotParseTypesNothing) {
  KeyboardLayout layout;
  ASSERT_TRUE(layout.LoadNames("us", nullptr));
  EXPECT_FALSE(layout.Load("xkb_keymap { this is not a keymap"));
  EXPECT_FALSE(layout.Loaded());
  EXPECT_FALSE(layout.Types(KeyboardLayout::KeysymOf(U'a')));
}

TEST(KeyboardLayout, TheCompositorsTextFormReadsBackWithItsTrailingNul) {
  // What a compositor sends is the keymap as text with a NUL at its end.
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{nullptr, nullptr, "de", nullptr, nullptr};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(km, nullptr);
  char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string sent(text);
  sent.push_back('\0');
  free(text);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  KeyboardLayout layout;
  ASSERT_TRUE(layout.Load(sent));
  EXPECT_TRUE(layout.Types(KeyboardLayout::KeysymOf(U'\u00df')));  // ß
  EXPECT_FALSE(layout.Types(KeyboardLayout::KeysymOf(U'\u00e9')));
}

}  // namespace
}  // namespace desktopinput
