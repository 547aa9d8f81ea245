// Test support: the key names the protocol accepts, built from their rules
// (letters, digits, function keys) and a written list of the rest rather
// than copied from any table under test. Any thread.
#ifndef DESKTOPINPUT_KEY_NAMES_TEST_UTIL_H_
#define DESKTOPINPUT_KEY_NAMES_TEST_UTIL_H_

#include <sstream>
#include <string>
#include <vector>

namespace desktopinput {

// All 82 names, each once.
inline std::vector<std::string> AcceptedKeyNames() {
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
  std::istringstream rest(
      "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 Enter Escape Backspace Tab Space Delete Insert "
      "Home End PageUp PageDown ArrowUp ArrowDown ArrowLeft ArrowRight ShiftLeft ShiftRight "
      "ControlLeft ControlRight AltLeft AltRight MetaLeft MetaRight Minus Equal BracketLeft "
      "BracketRight Backslash Semicolon Quote Backquote Comma Period Slash");
  for (std::string n; rest >> n;) names.push_back(n);
  return names;
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_KEY_NAMES_TEST_UTIL_H_
