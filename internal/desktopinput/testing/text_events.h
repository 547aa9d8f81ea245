// Text events for the tests and benchmarks that type on a real X server:
// the "event" member of an input line, and the longest text the helper
// takes. Header only; used from any thread.
#ifndef DESKTOPINPUT_TESTING_TEXT_EVENTS_H_
#define DESKTOPINPUT_TESTING_TEXT_EVENTS_H_

#include <cstddef>
#include <string>

#include "desktopinput/utf8.h"

namespace desktopinput::testing {

// A text event whose text is `text`, each character escaped as JSON needs.
inline std::string TextEvent(const std::u32string& text) {
  std::string out = "{\"type\":\"text\",\"text\":\"";
  for (char32_t c : text) {
    if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      AppendUtf8(c, &out);
    }
  }
  return out + "\"}";
}

// The text of 1024 bytes with the most distinct characters: every one-byte
// character a text may hold, then two-byte ones.
inline std::u32string LongestText() {
  std::u32string text;
  std::size_t bytes = 0;
  for (char32_t c = 1; c < 0x80; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    text.push_back(c);
    ++bytes;
  }
  for (char32_t c = 0x80; bytes + 2 <= 1024; ++c, bytes += 2) text.push_back(c);
  return text;
}

}  // namespace desktopinput::testing

#endif  // DESKTOPINPUT_TESTING_TEXT_EVENTS_H_
