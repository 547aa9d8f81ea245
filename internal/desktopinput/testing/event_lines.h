// Events as the tests and benchmarks that drive the executable write them:
// the "event" member of an input line, as JSON text, and the longest text
// the helper takes. Numbers are written with 17 significant digits, so that
// the helper reads back exactly the double given. Header only; used from
// any thread.
#ifndef DESKTOPINPUT_TESTING_EVENT_LINES_H_
#define DESKTOPINPUT_TESTING_EVENT_LINES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktopinput/utf8.h"

namespace desktopinput::testing {

// A number as JSON text that reads back as exactly `v`.
inline std::string JsonNumber(double v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A pointer event of any type name at (x, y), with a position.
inline std::string PointerEvent(std::string_view type, double x, double y,
                                std::int64_t position = 1) {
  return "{\"type\":\"" + std::string(type) + "\",\"x\":" + JsonNumber(x) +
         ",\"y\":" + JsonNumber(y) + ",\"position\":" + std::to_string(position) + "}";
}

inline std::string MoveEvent(double x, double y, std::int64_t position = 1) {
  return PointerEvent("move", x, y, position);
}

inline std::string ButtonEvent(std::int64_t button, bool down, double x = 0.5, double y = 0.5,
                               std::int64_t position = 1) {
  return "{\"type\":\"button\",\"x\":" + JsonNumber(x) + ",\"y\":" + JsonNumber(y) +
         ",\"position\":" + std::to_string(position) + ",\"button\":" + std::to_string(button) +
         ",\"down\":" + (down ? "true" : "false") + "}";
}

// Wheels carry no position.
inline std::string WheelEvent(double dx, double dy, double x = 0.5, double y = 0.5) {
  return "{\"type\":\"wheel\",\"x\":" + JsonNumber(x) + ",\"y\":" + JsonNumber(y) +
         ",\"dx\":" + JsonNumber(dx) + ",\"dy\":" + JsonNumber(dy) + "}";
}

// `code` is written as given, unescaped.
inline std::string KeyEvent(std::string_view code, bool down) {
  return "{\"type\":\"key\",\"code\":\"" + std::string(code) +
         "\",\"down\":" + (down ? "true" : "false") + "}";
}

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

#endif  // DESKTOPINPUT_TESTING_EVENT_LINES_H_
