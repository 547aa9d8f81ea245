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

char32_t NextMultibyteCodePoint(std::string_view s, std::size_t* i) {
  std::size_t n = Utf8SequenceLength(s, *i);
  const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + *i;
  char32_t cp;
  switch (n) {
    case 2:
      cp = (b[0] & 0x1Fu) << 6 | (b[1] & 0x3Fu);
      break;
    case 3:
      cp = (b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu);
      break;
    case 4:
      cp = (b[0] & 0x07u) << 18 | (b[1] & 0x3Fu) << 12 | (b[2] & 0x3Fu) << 6 | (b[3] & 0x3Fu);
      break;
    default:
      cp = kReplacementCharacter;
      n = 1;
      break;
  }
  *i += n;
  return cp;
}

}  // namespace desktopinput
