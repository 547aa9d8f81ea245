/*
 * Translates a browser key name into the Linux scan code and the XKB name of the same physical
 * key, from one constant table. The two narrower lookups both go through FindKey, so they accept
 * exactly the same names. X11Keyboard::KeycodeOf takes the whole entry instead and picks the
 * column that suits the server's keymap: the scan code plus 8 on an evdev keymap, otherwise the
 * XKB name, searched for among the server's key names.
 */
#include "desktopinput/x11/key_positions_linux.h"

#include <linux/input-event-codes.h>

#include <iterator>

namespace desktopinput {
namespace {

// Rows go by position, not by what the layout types: KeyQ is AD01 even where that key types "a".
// XKB names shorter than four characters stand without padding, because LoadKeyboard trims the
// server's names before KeycodeOf compares them.
constexpr KeyPosition kKeys[] = {
    {"KeyA", KEY_A, "AC01"},
    {"KeyB", KEY_B, "AB05"},
    {"KeyC", KEY_C, "AB03"},
    {"KeyD", KEY_D, "AC03"},
    {"KeyE", KEY_E, "AD03"},
    {"KeyF", KEY_F, "AC04"},
    {"KeyG", KEY_G, "AC05"},
    {"KeyH", KEY_H, "AC06"},
    {"KeyI", KEY_I, "AD08"},
    {"KeyJ", KEY_J, "AC07"},
    {"KeyK", KEY_K, "AC08"},
    {"KeyL", KEY_L, "AC09"},
    {"KeyM", KEY_M, "AB07"},
    {"KeyN", KEY_N, "AB06"},
    {"KeyO", KEY_O, "AD09"},
    {"KeyP", KEY_P, "AD10"},
    {"KeyQ", KEY_Q, "AD01"},
    {"KeyR", KEY_R, "AD04"},
    {"KeyS", KEY_S, "AC02"},
    {"KeyT", KEY_T, "AD05"},
    {"KeyU", KEY_U, "AD07"},
    {"KeyV", KEY_V, "AB04"},
    {"KeyW", KEY_W, "AD02"},
    {"KeyX", KEY_X, "AB02"},
    {"KeyY", KEY_Y, "AD06"},
    {"KeyZ", KEY_Z, "AB01"},
    {"Digit1", KEY_1, "AE01"},
    {"Digit2", KEY_2, "AE02"},
    {"Digit3", KEY_3, "AE03"},
    {"Digit4", KEY_4, "AE04"},
    {"Digit5", KEY_5, "AE05"},
    {"Digit6", KEY_6, "AE06"},
    {"Digit7", KEY_7, "AE07"},
    {"Digit8", KEY_8, "AE08"},
    {"Digit9", KEY_9, "AE09"},
    {"Digit0", KEY_0, "AE10"},
    {"F1", KEY_F1, "FK01"},
    {"F2", KEY_F2, "FK02"},
    {"F3", KEY_F3, "FK03"},
    {"F4", KEY_F4, "FK04"},
    {"F5", KEY_F5, "FK05"},
    {"F6", KEY_F6, "FK06"},
    {"F7", KEY_F7, "FK07"},
    {"F8", KEY_F8, "FK08"},
    {"F9", KEY_F9, "FK09"},
    {"F10", KEY_F10, "FK10"},
    {"F11", KEY_F11, "FK11"},
    {"F12", KEY_F12, "FK12"},
    {"Enter", KEY_ENTER, "RTRN"},
    {"Escape", KEY_ESC, "ESC"},
    {"Backspace", KEY_BACKSPACE, "BKSP"},
    {"Tab", KEY_TAB, "TAB"},
    {"Space", KEY_SPACE, "SPCE"},
    {"Delete", KEY_DELETE, "DELE"},
    {"Insert", KEY_INSERT, "INS"},
    {"Home", KEY_HOME, "HOME"},
    {"End", KEY_END, "END"},
    {"PageUp", KEY_PAGEUP, "PGUP"},
    {"PageDown", KEY_PAGEDOWN, "PGDN"},
    {"ArrowUp", KEY_UP, "UP"},
    {"ArrowDown", KEY_DOWN, "DOWN"},
    {"ArrowLeft", KEY_LEFT, "LEFT"},
    {"ArrowRight", KEY_RIGHT, "RGHT"},
    {"ShiftLeft", KEY_LEFTSHIFT, "LFSH"},
    {"ShiftRight", KEY_RIGHTSHIFT, "RTSH"},
    {"ControlLeft", KEY_LEFTCTRL, "LCTL"},
    {"ControlRight", KEY_RIGHTCTRL, "RCTL"},
    {"AltLeft", KEY_LEFTALT, "LALT"},
    {"AltRight", KEY_RIGHTALT, "RALT"},
    {"MetaLeft", KEY_LEFTMETA, "LWIN"},
    {"MetaRight", KEY_RIGHTMETA, "RWIN"},
    {"Minus", KEY_MINUS, "AE11"},
    {"Equal", KEY_EQUAL, "AE12"},
    {"BracketLeft", KEY_LEFTBRACE, "AD11"},
    {"BracketRight", KEY_RIGHTBRACE, "AD12"},
    {"Backslash", KEY_BACKSLASH, "BKSL"},
    {"Semicolon", KEY_SEMICOLON, "AC10"},
    {"Quote", KEY_APOSTROPHE, "AC11"},
    {"Backquote", KEY_GRAVE, "TLDE"},
    {"Comma", KEY_COMMA, "AB08"},
    {"Period", KEY_DOT, "AB09"},
    {"Slash", KEY_SLASH, "AB10"},
};
// Catches a row dropped or added by accident, but not a wrong or repeated one.
static_assert(std::size(kKeys) == 82);

}  // namespace

// Compares the whole name, case included, so "keya" or an empty string finds nothing. The pointer
// leads into the constant table: it stays valid for the life of the process and is not the
// caller's to free.
const KeyPosition* FindKey(std::string_view code) {
  for (const KeyPosition& k : kKeys) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

std::optional<int> EvdevKeyCode(std::string_view code) {
  const KeyPosition* k = FindKey(code);
  if (!k) return std::nullopt;
  // The bare scan code, without the offset of 8 that X keycodes carry: 30 for KeyA, whose evdev
  // keycode is 38.
  return k->evdev;
}

std::string_view XkbKeyName(std::string_view code) {
  const KeyPosition* k = FindKey(code);
  // No row has an empty XKB name, so an empty result can only mean an unknown code.
  return k ? k->xkb : std::string_view();
}

}  // namespace desktopinput
