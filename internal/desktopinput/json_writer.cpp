#include "desktopinput/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

using namespace std::literals;

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decimal exponents (of the first significant digit) written without an
// exponent: magnitudes from 0.000001 up to, not including, 1e21.
constexpr int kMinPlainExponent = -6;
constexpr int kMaxPlainExponent = 20;

void AppendInt(std::int64_t v, std::string* out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

void AppendBool(bool v, std::string* out) { out->append(v ? "true"sv : "false"sv); }

// Shortest digits that read back as v, laid out plainly for everyday
// magnitudes and with an explicit exponent sign otherwise.
bool AppendDouble(double v, std::string* out) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out->append(std::signbit(v) ? "-0"sv : "0"sv);
    return true;
  }
  // Scientific form with shortest precision: [-]d[.ddd]e(+|-)XX.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return false;
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  const std::size_t e_at = sci.find('e');
  if (e_at == std::string_view::npos) return false;
  std::string_view mantissa = sci.substr(0, e_at);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);

  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec !=
      std::errc()) {
    return false;
  }

  char digits[24];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.' && count < sizeof digits) digits[count++] = c;
  }
  const std::string_view d(digits, count);
  const std::size_t k = d.size();

  if (negative) out->push_back('-');
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) {
    out->push_back(d.front());
    if (k > 1) {
      out->push_back('.');
      out->append(d.substr(1));
    }
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    AppendInt(exponent < 0 ? -exponent : exponent, out);
    return true;
  }
  // Digits before the point; at most 21, at least -5.
  const int before = exponent + 1;
  if (before <= 0) {
    out->append("0."sv);
    out->append(static_cast<std::size_t>(-before), '0');
    out->append(d);
  } else if (static_cast<std::size_t>(before) >= k) {
    out->append(d);
    out->append(static_cast<std::size_t>(before) - k, '0');
  } else {
    const auto split = static_cast<std::size_t>(before);
    out->append(d.substr(0, split));
    out->push_back('.');
    out->append(d.substr(split));
  }
  return true;
}

// A JSON string safe to embed in HTML; bytes that are not valid UTF-8 become
// U+FFFD so the line is always valid UTF-8.
void AppendString(std::string_view s, std::string* out) {
  out->push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  const auto flush = [&](std::size_t to) { out->append(s.substr(run, to - run)); };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        flush(i);
        out->append(kReplacement);
        run = ++i;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        flush(i);
        out->append(s[i + 2] == '\xA8' ? "\\u2028"sv : "\\u2029"sv);
        run = i += 3;
      } else {
        i += n;
      }
      continue;
    }
    std::string_view escape;
    switch (c) {
      case '"':
        escape = "\\\""sv;
        break;
      case '\\':
        escape = "\\\\"sv;
        break;
      case '\n':
        escape = "\\n"sv;
        break;
      case '\r':
        escape = "\\r"sv;
        break;
      case '\t':
        escape = "\\t"sv;
        break;
      case '\b':
        escape = "\\b"sv;
        break;
      case '\f':
        escape = "\\f"sv;
        break;
      case '<':
        escape = "\\u003c"sv;
        break;
      case '>':
        escape = "\\u003e"sv;
        break;
      case '&':
        escape = "\\u0026"sv;
        break;
      default:
        break;
    }
    if (escape.empty() && c >= 0x20) {
      ++i;
      continue;
    }
    flush(i);
    if (!escape.empty()) {
      out->append(escape);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(u, sizeof u);
    }
    run = ++i;
  }
  flush(s.size());
  out->push_back('"');
}

bool AppendDisplay(const Display& d, std::string* out) {
  out->append(R"({"id":)"sv);
  AppendString(d.ID, out);
  out->append(R"(,"x":)"sv);
  if (!AppendDouble(d.X, out)) return false;
  out->append(R"(,"y":)"sv);
  if (!AppendDouble(d.Y, out)) return false;
  out->append(R"(,"width":)"sv);
  if (!AppendDouble(d.Width, out)) return false;
  out->append(R"(,"height":)"sv);
  if (!AppendDouble(d.Height, out)) return false;
  out->push_back('}');
  return true;
}

}  // namespace

bool EncodeResponse(const Response& r, std::string* out) {
  out->clear();  // keeps the capacity, so a steady stream of lines allocates nothing
  out->append(R"({"id":)"sv);
  AppendInt(r.ID, out);
  out->append(R"(,"ok":)"sv);
  AppendBool(r.OK, out);
  out->append(R"(,"version":)"sv);
  AppendInt(r.Version, out);
  out->append(R"(,"permission":)"sv);
  AppendBool(r.Permission, out);
  if (!r.Displays.empty()) {
    out->append(R"(,"displays":[)"sv);
    for (std::size_t i = 0; i < r.Displays.size(); ++i) {
      if (i > 0) out->push_back(',');
      if (!AppendDisplay(r.Displays[i], out)) return false;
    }
    out->push_back(']');
  }
  if (!r.Error.empty()) {
    out->append(R"(,"error":)"sv);
    AppendString(r.Error, out);
  }
  out->append("}\n"sv);
  return true;
}

}  // namespace desktopinput
