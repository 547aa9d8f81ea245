#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms; F5..FF only values past
  // U+10FFFF. For the other lead bytes the second byte's range is what rules
  // out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && Continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return InRange(p[1], lo, hi) && Continuation(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return InRange(p[1], lo, hi) && Continuation(p[2]) && Continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

char32_t DecodeUtf8Sequence(const char* p, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (n == 1) return b[0];
  // The lead byte keeps 7 - n bits; each continuation byte adds 6.
  char32_t cp = b[0] & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (b[k] & 0x3Fu);
  return cp;
}

}  // namespace desktopinput
