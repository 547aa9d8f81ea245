// The shared UTF-8 decoder: a table of the cases that matter, then every
// input of one to three bytes against a reference decoder that knows nothing
// of byte ranges, and the encoders over every scalar value.
#include "desktopinput/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace desktopinput {
namespace {

using namespace std::literals;

std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(NextCodePoint(s, &i));
  return out;
}

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// Short, so that each row of the table reads at a glance.
constexpr char32_t kR = kReplacementCharacter;

TEST(Utf8Test, DecodesWithOneReplacementPerBadByte) {
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> want;
  };
  const Case cases[] = {
      {""sv, {}},
      {"\0"sv, {0}},                                             // NUL is a character
      {"a\x7F"sv, {'a', 0x7F}},                                  // last one-byte value
      {"\xC2\x80"sv, {0x80}},                                    // first two-byte value
      {"\xC3\xA9"sv, {0xE9}},                                    //
      {"\xDF\xBF"sv, {0x7FF}},                                   // last two-byte value
      {"\xE0\xA0\x80"sv, {0x800}},                               // first three-byte value
      {"\xE2\x82\xAC"sv, {0x20AC}},                              //
      {"\xED\x9F\xBF"sv, {0xD7FF}},                              // just below the surrogates
      {"\xEE\x80\x80"sv, {0xE000}},                              // just above them
      {"\xEF\xBF\xBD"sv, {0xFFFD}},                              // a real U+FFFD
      {"\xEF\xBF\xBF"sv, {0xFFFF}},                              // last three-byte value
      {"\xF0\x90\x80\x80"sv, {0x10000}},                         // first four-byte value
      {"\xF0\x9F\x98\x80"sv, {0x1F600}},                         //
      {"\xF4\x8F\xBF\xBF"sv, {0x10FFFF}},                        // last value
      {"\xF4\x90\x80\x80"sv, {kR, kR, kR, kR}},                  // U+110000
      {"\xC0\x80"sv, {kR, kR}},                                  // overlong NUL
      {"\xC1\xBF"sv, {kR, kR}},                                  // overlong U+007F
      {"\xE0\x80\x80"sv, {kR, kR, kR}},                          // overlong NUL
      {"\xE0\x9F\xBF"sv, {kR, kR, kR}},                          // overlong U+07FF
      {"\xF0\x80\x80\x80"sv, {kR, kR, kR, kR}},                  // overlong NUL
      {"\xF0\x8F\xBF\xBF"sv, {kR, kR, kR, kR}},                  // overlong U+FFFF
      {"\xED\xA0\x80"sv, {kR, kR, kR}},                          // first surrogate
      {"\xED\xBF\xBF"sv, {kR, kR, kR}},                          // last surrogate
      {"\xED\xA0\x80\xED\xB0\x80"sv, {kR, kR, kR, kR, kR, kR}},  // a pair, still surrogates
      {"\xC3"sv, {kR}},                                          // cut short at the end
      {"\xE2\x82"sv, {kR, kR}},                                  //
      {"\xF0\x9F\x98"sv, {kR, kR, kR}},                          //
      {"\xC3"
       "a"sv,
       {kR, 'a'}},  // a lead byte, then ASCII
      {"\xE2\x82"
       "a"sv,
       {kR, kR, 'a'}},  //
      {"\xF0\x9F\x98"
       "a"sv,
       {kR, kR, kR, 'a'}},  //
      {"\xE2"
       "\xC3\xA9"sv,
       {kR, 0xE9}},      // a lead byte, then a whole sequence
      {"\x80"sv, {kR}},  // stray continuation bytes
      {"a\xBF\x80"
       "b"sv,
       {'a', kR, kR, 'b'}},                              //
      {"\xC3\xA9\xA9"sv, {0xE9, kR}},                    // one continuation too many
      {"\xF5\x80\x80\x80"sv, {kR, kR, kR, kR}},          // F5..FF start nothing
      {"\xF7\xBF\xBF\xBF"sv, {kR, kR, kR, kR}},          //
      {"\xF8\x88\x80\x80\x80"sv, {kR, kR, kR, kR, kR}},  //
      {"\xFE\xFF"sv, {kR, kR}},                          //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.want) << Hex(c.bytes);
  }
}

// The reference: a byte starts a sequence of n bytes exactly when some scalar
// value encodes to those n bytes.
std::size_t EncodeReference(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool Scalar(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

char32_t ReferenceNext(std::string_view s, std::size_t* i) {
  for (std::size_t n = 1; n <= 4 && *i + n <= s.size(); ++n) {
    // Whatever the bits say, only a scalar value that encodes back to the
    // same bytes counts.
    char32_t cp = static_cast<unsigned char>(s[*i]) & (n == 1 ? 0x7F : 0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
    char buf[4];
    if (Scalar(cp) && EncodeReference(cp, buf) == n && std::memcmp(buf, s.data() + *i, n) == 0) {
      *i += n;
      return cp;
    }
  }
  ++*i;
  return kReplacementCharacter;
}

// Decodes s with both, step by step; a message on the first difference.
std::string Compare(std::string_view s) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < s.size() || j < s.size()) {
    if (i >= s.size() || j >= s.size()) return Hex(s) + "ends at a different point";
    const std::size_t at = i;
    const std::size_t n = Utf8SequenceLength(s, i);
    const char32_t got = NextCodePoint(s, &i);
    const char32_t want = ReferenceNext(s, &j);
    if (got != want || i != j) return Hex(s) + "differs at byte " + std::to_string(at);
    // A replacement that took one byte marks a byte that starts nothing;
    // every real U+FFFD takes three.
    const std::size_t want_length = want == kReplacementCharacter && j - at == 1 ? 0 : j - at;
    if (n != want_length) return Hex(s) + "sequence length differs at byte " + std::to_string(at);
  }
  return {};
}

TEST(Utf8Test, EveryShortInputMatchesTheReference) {
  char buf[3];
  int failures = 0;
  for (int len = 1; len <= 3; ++len) {
    const int total = 1 << (8 * len);
    for (int v = 0; v < total && failures < 10; ++v) {
      for (int k = 0; k < len; ++k) buf[k] = static_cast<char>(v >> (8 * k));
      const std::string diff = Compare(std::string_view(buf, static_cast<std::size_t>(len)));
      if (!diff.empty()) {
        ADD_FAILURE() << diff;
        ++failures;
      }
    }
  }
}

TEST(Utf8Test, FourByteInputsMatchTheReference) {
  // Every lead and second byte; the bytes after them from the edges of the
  // ranges that matter.
  const unsigned char tail[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  char buf[4];
  int failures = 0;
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      for (unsigned char c : tail) {
        for (unsigned char d : tail) {
          buf[0] = static_cast<char>(a);
          buf[1] = static_cast<char>(b);
          buf[2] = static_cast<char>(c);
          buf[3] = static_cast<char>(d);
          const std::string diff = Compare(std::string_view(buf, 4));
          if (!diff.empty() && failures++ < 10) ADD_FAILURE() << diff;
        }
      }
    }
  }
}

TEST(Utf8Test, EncodersRoundTripEveryScalarValue) {
  std::string utf8;
  std::vector<std::uint16_t> utf16;
  char want[4];
  for (std::uint32_t v = 0; v <= 0x10FFFF; ++v) {
    const char32_t cp = v;
    if (!Scalar(cp)) continue;
    utf8.clear();
    AppendUtf8(cp, &utf8);
    const std::size_t n = EncodeReference(cp, want);
    ASSERT_EQ(utf8, std::string_view(want, n)) << std::hex << v;
    std::size_t i = 0;
    ASSERT_EQ(NextCodePoint(utf8, &i), cp) << std::hex << v;
    ASSERT_EQ(i, n);

    utf16.clear();
    AppendUtf16(cp, &utf16);
    if (cp < 0x10000) {
      ASSERT_EQ(utf16, std::vector<std::uint16_t>{static_cast<std::uint16_t>(cp)});
    } else {
      ASSERT_EQ(utf16.size(), 2u) << std::hex << v;
      ASSERT_TRUE(utf16[0] >= 0xD800 && utf16[0] <= 0xDBFF) << std::hex << v;
      ASSERT_TRUE(utf16[1] >= 0xDC00 && utf16[1] <= 0xDFFF) << std::hex << v;
      ASSERT_EQ(0x10000 + ((char32_t{utf16[0]} - 0xD800) << 10) + (utf16[1] - 0xDC00), cp);
    }
  }
}

TEST(Utf8Test, AppendsAfterWhatIsThere) {
  std::string s = "x";
  AppendUtf8(0x1F600, &s);
  EXPECT_EQ(s, "x\xF0\x9F\x98\x80");
  std::vector<std::uint16_t> u{0x61};
  AppendUtf16(0x1F600, &u);
  EXPECT_EQ(u, (std::vector<std::uint16_t>{0x61, 0xD83D, 0xDE00}));
}

}  // namespace
}  // namespace desktopinput
