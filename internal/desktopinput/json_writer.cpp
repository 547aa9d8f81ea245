#include "desktopinput/json_writer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <double-conversion/double-to-string.h>

#include "desktopinput/utf8.h"

namespace desktopinput {
namespace {

using namespace std::literals;

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decimal exponents (of the first significant digit) written without an
// exponent.
constexpr int kMinPlainExponent = -6;
constexpr int kMaxPlainExponent = 20;

void AppendInt(std::int64_t v, std::string* out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

void AppendBool(bool v, std::string* out) { out->append(v ? "true"sv : "false"sv); }

// Shortest digits that read back as v, laid out plainly for magnitudes from
// 0.000001 up to, not including, 1e21, and otherwise with an exponent that
// always carries its sign; -0 keeps its sign. Infinities and NaN have no
// symbol, so the converter refuses them.
const double_conversion::DoubleToStringConverter& NumberWriter() {
  static const double_conversion::DoubleToStringConverter kWriter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, nullptr, nullptr,
      'e', kMinPlainExponent, kMaxPlainExponent + 1, 0, 0);
  return kWriter;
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
  if (!AppendNumber(d.X, out)) return false;
  out->append(R"(,"y":)"sv);
  if (!AppendNumber(d.Y, out)) return false;
  out->append(R"(,"width":)"sv);
  if (!AppendNumber(d.Width, out)) return false;
  out->append(R"(,"height":)"sv);
  if (!AppendNumber(d.Height, out)) return false;
  out->push_back('}');
  return true;
}

}  // namespace

bool AppendNumber(double v, std::string* out) {
  // Room for the longest form, "-0.0000012345678901234567", and the
  // converter's terminating NUL.
  char buf[double_conversion::DoubleToStringConverter::kMaxCharsEcmaScriptShortest + 1];
  double_conversion::StringBuilder text(buf, sizeof buf);
  if (!NumberWriter().ToShortest(v, &text)) return false;
  const int length = text.position();
  out->append(buf, static_cast<std::size_t>(length));
  return true;
}

std::string_view ErrorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone:
      return {};
    case ErrorCode::kInvalidOperation:
      return "invalid_operation"sv;
    case ErrorCode::kInputDenied:
      return "input_denied"sv;
    case ErrorCode::kDisplayUnavailable:
      return "display_unavailable"sv;
    case ErrorCode::kDisplayMismatch:
      return "display_mismatch"sv;
    case ErrorCode::kPermissionRequired:
      return "permission_required"sv;
    case ErrorCode::kNotArmed:
      return "not_armed"sv;
    case ErrorCode::kInvalidInput:
      return "invalid_input"sv;
    case ErrorCode::kDisplayChanged:
      return "display_changed"sv;
  }
  return {};
}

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
  if (r.Token) {
    out->append(R"(,"token":)"sv);
    AppendString(*r.Token, out);
  }
  if (!r.Displays.empty()) {
    out->append(R"(,"displays":[)"sv);
    for (std::size_t i = 0; i < r.Displays.size(); ++i) {
      if (i > 0) out->push_back(',');
      if (!AppendDisplay(r.Displays[i], out)) return false;
    }
    out->push_back(']');
  }
  if (r.Error != ErrorCode::kNone) {
    out->append(R"(,"error":)"sv);
    AppendString(ErrorText(r.Error), out);
  }
  out->append("}\n"sv);
  return true;
}

}  // namespace desktopinput
