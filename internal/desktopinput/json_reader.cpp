#include "desktopinput/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fast_float/fast_float.h>

#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoded text of a string value, written straight into the record.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void Bytes(const char* b, std::size_t n) { out_.append(b, n); }
  void CodePoint(char32_t cp) { AppendUtf8(cp, &out_); }

 private:
  std::string& out_;
};

// The case-folded form of an object key, kept only as long as it could
// still name a field. Every field name is ASCII, so the only non-ASCII code
// points that can take part are those whose simple case folding lands on an
// ASCII letter: U+017F (long s) and U+212A (Kelvin sign). U+0130 and U+0131
// have no simple folding to ASCII and so match nothing.
class KeySink {
 public:
  static constexpr std::size_t kMax = 8;  // "position", the longest field name

  void Bytes(const char* b, std::size_t n) {
    const std::string_view run(b, n);
    for (std::size_t i = 0; i < run.size() && !bad_;) CodePoint(NextCodePoint(run, &i));
  }

  void CodePoint(char32_t cp) {
    char c;
    if (cp >= 'A' && cp <= 'Z') {
      c = static_cast<char>(cp - 'A' + 'a');
    } else if (cp < 0x80) {
      c = static_cast<char>(cp);
    } else if (cp == 0x017F) {
      c = 's';
    } else if (cp == 0x212A) {
      c = 'k';
    } else {
      bad_ = true;
      return;
    }
    if (len_ == kMax) {
      bad_ = true;
      return;
    }
    buf_[len_++] = c;
  }

  bool Is(std::string_view name) const { return !bad_ && std::string_view(buf_, len_) == name; }

 private:
  char buf_[kMax] = {};
  std::size_t len_ = 0;
  bool bad_ = false;
};

// One pass over one line. The records have a fixed depth, so every nested
// value is read by the code for its field and nothing is skipped or read
// generically: a misplaced '[' or '{' fails at once, whatever follows it.
// A null value leaves its field as it is, even after an earlier value for
// the same key; a null list entry is the entry's empty value.
class Reader {
 public:
  explicit Reader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool ReadLine(Command& cmd) {
    SkipSpace();
    if (AtNull()) {
      p_ += 4;
    } else if (!ReadCommand(cmd)) {
      return false;
    }
    SkipSpace();
    return p_ == end_;
  }

 private:
  // Scanning loops work on a local pointer: a char read may alias p_, which
  // would otherwise be stored and reloaded for every byte.
  void SkipSpace() {
    const char* p = p_;
    while (p < end_ && IsSpace(*p)) ++p;
    p_ = p;
  }

  bool At(char c) const { return p_ < end_ && *p_ == c; }

  bool AtLiteral(std::string_view lit) const {
    return static_cast<std::size_t>(end_ - p_) >= lit.size() &&
           std::memcmp(p_, lit.data(), lit.size()) == 0;
  }

  bool AtNull() const { return AtLiteral("null"); }

  // Calls member(key) for each member with the reader at the member's value;
  // member reads the value, or fails for a key its record lacks.
  template <class Member>
  bool ReadObject(Member&& member) {
    if (!At('{')) return false;
    ++p_;
    SkipSpace();
    if (At('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      KeySink key;
      if (!ReadString(key)) return false;
      SkipSpace();
      if (!At(':')) return false;
      ++p_;
      SkipSpace();
      if (!member(key)) return false;
      SkipSpace();
      if (At(',')) {
        ++p_;
        SkipSpace();
        continue;
      }
      if (!At('}')) return false;
      ++p_;
      return true;
    }
  }

  bool ReadCommand(Command& c) {
    return ReadObject([&](const KeySink& k) {
      if (k.Is("keys")) return ReadKeys(c.Keys);
      if (k.Is("buttons")) return ReadButtons(c.Buttons);
      if (k.Is("id")) return ReadInt(c.ID);
      if (k.Is("op")) return ReadText(c.Op);
      if (k.Is("display")) return ReadDisplay(c.Display);
      if (k.Is("event")) return ReadEvent(c.Event);
      if (k.Is("token")) return ReadOptionalText(c.Token);
      return false;
    });
  }

  // A repeated display or event object is read into the same record.
  bool ReadDisplay(Display& d) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    return ReadObject([&](const KeySink& k) {
      if (k.Is("id")) return ReadText(d.ID);
      if (k.Is("x")) return ReadDouble(d.X);
      if (k.Is("y")) return ReadDouble(d.Y);
      if (k.Is("width")) return ReadDouble(d.Width);
      if (k.Is("height")) return ReadDouble(d.Height);
      return false;
    });
  }

  bool ReadEvent(Event& e) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    return ReadObject([&](const KeySink& k) {
      if (k.Is("type")) return ReadText(e.Type);
      if (k.Is("x")) return ReadDouble(e.X);
      if (k.Is("y")) return ReadDouble(e.Y);
      if (k.Is("position")) return ReadInt(e.Position);
      if (k.Is("button")) return ReadInt(e.Button);
      if (k.Is("down")) return ReadBool(e.Down);
      if (k.Is("dx")) return ReadDouble(e.DX);
      if (k.Is("dy")) return ReadDouble(e.DY);
      if (k.Is("code")) return ReadText(e.Code);
      if (k.Is("text")) return ReadText(e.Text);
      return false;
    });
  }

  // Entries of an array of scalars, counted ahead so that the list is
  // allocated once. Only a guess for the reserve: the real read checks.
  std::size_t CountEntries() const {
    auto size = static_cast<std::size_t>(end_ - p_);
    std::size_t commas = 0;
    bool any = false;
    bool in_string = false;
    for (std::size_t i = 1; i < size; ++i) {
      char c = p_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == ']') break;
      if (c == '"') in_string = true;
      if (c == ',') ++commas;
      if (!IsSpace(c)) any = true;
    }
    return any ? commas + 1 : 0;
  }

  template <class T, class Entry>
  bool ReadArray(std::vector<T>& out, Entry&& entry) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    if (!At('[')) return false;
    out.clear();
    out.reserve(CountEntries());
    ++p_;
    SkipSpace();
    if (At(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      T& value = out.emplace_back();
      if (!entry(value)) return false;
      SkipSpace();
      if (At(',')) {
        ++p_;
        SkipSpace();
        continue;
      }
      if (!At(']')) return false;
      ++p_;
      return true;
    }
  }

  bool ReadKeys(std::vector<std::string>& out) {
    return ReadArray(out, [&](std::string& s) { return ReadText(s); });
  }

  bool ReadButtons(std::vector<std::int64_t>& out) {
    return ReadArray(out, [&](std::int64_t& n) { return ReadInt(n); });
  }

  bool ReadBool(bool& out) {
    if (AtNull()) {
      p_ += 4;
    } else if (AtLiteral("true")) {
      out = true;
      p_ += 4;
    } else if (AtLiteral("false")) {
      out = false;
      p_ += 5;
    } else {
      return false;
    }
    return true;
  }

  bool ReadText(std::string& out) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    if (!At('"')) return false;
    out.clear();
    // Escapes only shrink the text, so the raw length is enough unless
    // invalid bytes are replaced.
    out.reserve(RawStringLength());
    TextSink sink(out);
    return ReadString(sink);
  }

  // A text that is absent unless given: null leaves it as it was.
  bool ReadOptionalText(std::optional<std::string>& out) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    if (!out) out.emplace();
    return ReadText(*out);
  }

  // Bytes between the quotes of the string at p_, or up to the line's end
  // when it is not closed.
  std::size_t RawStringLength() const {
    auto size = static_cast<std::size_t>(end_ - p_);
    std::size_t i = 1;
    while (i < size && p_[i] != '"') i += p_[i] == '\\' ? 2 : 1;
    return (i < size ? i : size) - 1;
  }

  // Reads the string at p_ into sink: escapes resolved, every byte that is
  // not part of well-formed UTF-8 and every escaped lone surrogate replaced
  // by U+FFFD, one replacement per byte.
  template <class Sink>
  bool ReadString(Sink& sink) {
    if (!At('"')) return false;
    ++p_;
    for (;;) {
      // A run of bytes that pass through unchanged.
      const char* run = p_;
      const char* p = p_;
      while (p < end_) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p;
          continue;
        }
        const std::size_t n =
            Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end_ - p)), 0);
        if (n == 0) break;
        p += n;
      }
      p_ = p;
      if (p != run) sink.Bytes(run, static_cast<std::size_t>(p - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        sink.CodePoint(kReplacementCharacter);
        ++p_;
        continue;
      }
      if (!ReadEscape(sink)) return false;
    }
  }

  // A \uXXXX escape at p_, or -1.
  long ReadHex4(const char* p) const {
    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long v = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexValue(p[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  template <class Sink>
  bool ReadEscape(Sink& sink) {
    if (end_ - p_ < 2) return false;
    char32_t cp;
    switch (p_[1]) {
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'u': {
        long u = ReadHex4(p_);
        if (u < 0) return false;
        p_ += 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
          long low = ReadHex4(p_);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            p_ += 6;
            sink.CodePoint(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
            return true;
          }
          // A high surrogate without its low half; what follows is read
          // on its own.
          sink.CodePoint(kReplacementCharacter);
          return true;
        }
        sink.CodePoint(u >= 0xDC00 && u <= 0xDFFF ? kReplacementCharacter
                                                  : static_cast<char32_t>(u));
        return true;
      }
      default:
        return false;
    }
    p_ += 2;
    sink.CodePoint(cp);
    return true;
  }

  // The number at p_ under JSON's grammar; integral when it has neither a
  // fraction nor an exponent.
  bool ScanNumber(std::string_view& token, bool& integral) {
    const char* start = p_;
    const char* p = p_;
    if (p < end_ && *p == '-') ++p;
    if (p == end_ || !IsDigit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end_ && IsDigit(*p)) ++p;
    }
    integral = true;
    if (p < end_ && *p == '.') {
      ++p;
      if (p == end_ || !IsDigit(*p)) return false;
      while (p < end_ && IsDigit(*p)) ++p;
      integral = false;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !IsDigit(*p)) return false;
      while (p < end_ && IsDigit(*p)) ++p;
      integral = false;
    }
    token = std::string_view(start, static_cast<std::size_t>(p - start));
    p_ = p;
    return true;
  }

  bool ReadInt(std::int64_t& out) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    std::string_view token;
    bool integral;
    if (!ScanNumber(token, integral) || !integral) return false;
    std::int64_t v;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size()) return false;
    out = v;
    return true;
  }

  bool ReadDouble(double& out) {
    if (AtNull()) {
      p_ += 4;
      return true;
    }
    std::string_view token;
    bool integral;
    if (!ScanNumber(token, integral)) return false;
    // The token is valid JSON, so the whole of it converts. Versions of
    // fast_float differ on the numbers out of range (some flag an underflow
    // as an error, some store nothing); the text's order of magnitude tells
    // an overflow, refused, from an underflow, which reads as the nearest
    // double: the parsed one, or a zero of the token's sign.
    const char* last = token.data() + token.size();
    double v = std::numeric_limits<double>::quiet_NaN();
    const fast_float::from_chars_result res = fast_float::from_chars(token.data(), last, v);
    if (res.ptr != last) return false;
    if (res.ec == std::errc() && std::isfinite(v)) {
      out = v;
      return true;
    }
    if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) return false;
    if (!BelowOne(token)) return false;
    if (std::isnan(v) || std::isinf(v) || std::abs(v) >= std::numeric_limits<double>::min()) {
      v = token.front() == '-' ? -0.0 : 0.0;
    }
    out = v;
    return true;
  }

  // Whether a JSON number's magnitude is below one, for a number out of a
  // double's range (so either past 1e308 or below 1e-323): the position of
  // its first significant digit against its exponent, with the exponent's
  // digits saturating. A zero is never out of range.
  static bool BelowOne(std::string_view token) {
    std::size_t i = token.front() == '-' ? 1 : 0;
    std::int64_t order = 0;  // 0.d1d2... times ten to this power
    bool seen_digit = false;
    bool fraction = false;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
      if (token[i] == '.') {
        fraction = true;
      } else if (!seen_digit && token[i] == '0') {
        if (fraction) --order;
      } else {
        seen_digit = true;
        if (!fraction) ++order;
      }
    }
    if (!seen_digit) return true;
    std::int64_t exponent = 0;
    bool negative = false;
    if (i < token.size()) {
      ++i;
      if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
      constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
      for (; i < token.size() && exponent < kSaturated; ++i)
        exponent = exponent * 10 + (token[i] - '0');
    }
    return order + (negative ? -exponent : exponent) <= 0;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Command> DecodeCommand(std::string_view line) {
  // Read in place and returned by a single return, so that the record is
  // never moved.
  std::optional<Command> cmd(std::in_place);
  if (!Reader(line).ReadLine(*cmd)) cmd.reset();
  return cmd;
}

}  // namespace desktopinput
