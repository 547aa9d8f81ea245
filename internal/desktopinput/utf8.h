// UTF-8 decoding with repair, shared by the reader, the writer and the
// adapters so that all of them agree on what text says. A byte that does not
// start a well-formed sequence (overlong forms, encoded surrogates, values
// past U+10FFFF, stray continuation bytes, sequences cut short) stands for
// one U+FFFD, and decoding moves on by that one byte. Pure; any thread.
#ifndef DESKTOPINPUT_UTF8_H_
#define DESKTOPINPUT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktopinput {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length of the well-formed sequence that starts at s[i] (1 to 4), or 0 when
// the byte there starts none. Needs i < s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// NextCodePoint for a byte at s[*i] of 0x80 or above; out of line, so that
// the ASCII path stays small where it is inlined.
char32_t NextMultibyteCodePoint(std::string_view s, std::size_t* i);

// The code point at s[*i], moving *i past its sequence; U+FFFD for a byte
// that starts none, moving *i by one. Needs *i < s.size().
inline char32_t NextCodePoint(std::string_view s, std::size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c >= 0x80) return NextMultibyteCodePoint(s, i);
  ++*i;
  return c;
}

// Appends the UTF-8 form of cp, which must be below U+110000.
inline void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  std::size_t n;
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    n = 4;
  }
  for (std::size_t k = n - 1; k > 0; --k, cp >>= 6) buf[k] = static_cast<char>(0x80 | (cp & 0x3F));
  out->append(buf, n);
}

// Appends the UTF-16 form of cp, which must be below U+110000: one unit, or
// a surrogate pair past U+FFFF.
inline void AppendUtf16(char32_t cp, std::vector<std::uint16_t>* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<std::uint16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out->push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
  out->push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_UTF8_H_
