// Feeds arbitrary bytes to the command reader as one line. Whatever decodes
// must hold only valid UTF-8 text, must not change under surrounding white
// space, and must survive the trip through the response writer: each string
// and display written is read back by our own reader and compares equal.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/input.h"
#include "desktopinput/json_reader.h"
#include "desktopinput/json_writer.h"

namespace desktopinput {
namespace {

// Every code a response may carry, with the text it must go out as, written
// here independently of the writer.
constexpr ErrorCode kCodes[] = {
    ErrorCode::kNone,
    ErrorCode::kInvalidOperation,
    ErrorCode::kInputDenied,
    ErrorCode::kDisplayUnavailable,
    ErrorCode::kDisplayMismatch,
    ErrorCode::kPermissionRequired,
    ErrorCode::kNotArmed,
    ErrorCode::kInvalidInput,
    ErrorCode::kDisplayChanged,
};
constexpr std::string_view kCodeTexts[] = {
    "invalid_operation",   "input_denied", "display_unavailable", "display_mismatch",
    "permission_required", "not_armed",    "invalid_input",       "display_changed",
};

// Aborts with a message, so that libFuzzer records the input as a crash.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t j = 1; j < n; ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// A parsed JSON value of the writer's output, kept as spans of the text so
// that pieces can be fed back to the reader.
struct Value {
  enum class Kind { kLiteral, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kLiteral;
  std::string_view text;               // the whole value as written
  std::vector<std::string_view> keys;  // kObject: raw keys, quotes included
  std::vector<Value> items;            // kArray entries, kObject values
};

// A strict RFC 8259 parser that also refuses white space anywhere outside
// strings, since the writer writes compact lines.
class CompactJson {
 public:
  explicit CompactJson(std::string_view s) : s_(s) {}

  std::optional<Value> Parse() {
    Value v;
    if (!ParseValue(v, 0) || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool ParseValue(Value& v, int depth) {
    if (depth > 8 || i_ >= s_.size()) return false;
    const std::size_t start = i_;
    const char c = s_[i_];
    bool ok;
    if (c == '{') {
      v.kind = Value::Kind::kObject;
      ok = ParseObject(v, depth);
    } else if (c == '[') {
      v.kind = Value::Kind::kArray;
      ok = ParseArray(v, depth);
    } else if (c == '"') {
      v.kind = Value::Kind::kString;
      ok = ParseString();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::Kind::kNumber;
      ok = ParseNumber();
    } else {
      v.kind = Value::Kind::kLiteral;
      ok = Literal("true") || Literal("false") || Literal("null");
    }
    v.text = s_.substr(start, i_ - start);
    return ok;
  }

  bool Literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool ParseObject(Value& v, int depth) {
    ++i_;
    if (Eat('}')) return true;
    for (;;) {
      const std::size_t k = i_;
      if (!ParseString()) return false;
      v.keys.push_back(s_.substr(k, i_ - k));
      if (!Eat(':')) return false;
      if (!ParseValue(v.items.emplace_back(), depth + 1)) return false;
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool ParseArray(Value& v, int depth) {
    ++i_;
    if (Eat(']')) return true;
    for (;;) {
      if (!ParseValue(v.items.emplace_back(), depth + 1)) return false;
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool ParseString() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (std::size_t j = i_ + 2; j < i_ + 6; ++j) {
            const char h = s_[j];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
              return false;
            }
          }
          i_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          i_ += 2;
        } else {
          return false;
        }
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool Digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool ParseNumber() {
    Eat('-');
    if (Eat('0')) {
      // no leading zeros
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The plain form covers magnitudes from 1e-6 up to 1e21; an exponent always
// carries its sign.
void CheckNumberForm(std::string_view text, double v) {
  const double m = std::fabs(v);
  const bool plain = m == 0 || (m >= 1e-6 && m < 1e21);
  const std::size_t e = text.find('e');
  Check(plain == (e == std::string_view::npos), "a double's form follows its magnitude");
  if (e != std::string_view::npos) {
    Check(e + 1 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-'),
          "an exponent carries its sign");
  }
  Check(text.find('E') == std::string_view::npos, "exponents use a lower-case e");
}

// Reads a written display back as the display of an "arm" command.
void CheckDisplayReadsBack(const Value& v, const Display& want) {
  Check(v.kind == Value::Kind::kObject, "a display is an object");
  const std::string_view keys[] = {"\"id\"", "\"x\"", "\"y\"", "\"width\"", "\"height\""};
  Check(v.keys.size() == 5, "a display has five keys");
  for (std::size_t i = 0; i < 5; ++i) Check(v.keys[i] == keys[i], "display keys in order");
  Check(v.items[0].kind == Value::Kind::kString, "a display id is a string");
  const double fields[] = {want.X, want.Y, want.Width, want.Height};
  for (std::size_t i = 0; i < 4; ++i) {
    Check(v.items[i + 1].kind == Value::Kind::kNumber, "display bounds are numbers");
    CheckNumberForm(v.items[i + 1].text, fields[i]);
  }
  const std::string line = std::string(R"({"op":"arm","display":)") + std::string(v.text) + "}";
  const std::optional<Command> back = DecodeCommand(line);
  Check(back.has_value(), "a written display reads back");
  const Display& got = back->Display;
  Check(got.ID == want.ID, "display id reads back byte for byte");
  Check(SameDouble(got.X, want.X) && SameDouble(got.Y, want.Y) &&
            SameDouble(got.Width, want.Width) && SameDouble(got.Height, want.Height),
        "display bounds read back");
  Check(SameDisplay(got, want), "a display read back is the same display");
}

// The writer never shows the characters a page could take for markup, nor
// the two line separators JavaScript does not allow in a string.
void CheckHtmlSafe(std::string_view line) {
  Check(line.find_first_of("<>&") == std::string_view::npos, "HTML characters are escaped");
  Check(line.find("\xE2\x80\xA8") == std::string_view::npos &&
            line.find("\xE2\x80\xA9") == std::string_view::npos,
        "line separators are escaped");
}

void CheckResponse(const Response& r) {
  std::string line;
  Check(EncodeResponse(r, &line), "finite responses encode");
  Check(!line.empty() && line.back() == '\n', "a response ends with its line feed");
  line.pop_back();
  Check(line.find('\n') == std::string::npos, "a response is one line");
  Check(ValidUtf8(line), "a response is valid UTF-8");
  CheckHtmlSafe(line);

  const std::optional<Value> v = CompactJson(line).Parse();
  Check(v.has_value(), "a response is compact JSON");
  Check(v->kind == Value::Kind::kObject, "a response is an object");
  std::vector<std::string_view> want = {"\"id\"", "\"ok\"", "\"version\"", "\"permission\""};
  if (!r.Displays.empty()) want.emplace_back("\"displays\"");
  if (r.Error != ErrorCode::kNone) want.emplace_back("\"error\"");
  Check(v->keys == want, "response keys present exactly as required, in order");

  Check(v->items[0].text == std::to_string(r.ID), "id written in decimal");
  Check(v->items[1].text == (r.OK ? "true" : "false"), "ok written");
  Check(v->items[2].text == std::to_string(r.Version), "version written");
  Check(v->items[3].text == (r.Permission ? "true" : "false"), "permission written");
  std::size_t next = 4;
  if (!r.Displays.empty()) {
    const Value& list = v->items[next++];
    Check(list.kind == Value::Kind::kArray && list.items.size() == r.Displays.size(),
          "every display written");
    for (std::size_t i = 0; i < r.Displays.size(); ++i) {
      CheckDisplayReadsBack(list.items[i], r.Displays[i]);
    }
  }
  if (r.Error != ErrorCode::kNone) {
    const Value& error = v->items[next];
    Check(error.kind == Value::Kind::kString, "error is a string");
    const std::optional<Command> back =
        DecodeCommand(std::string(R"({"op":)") + std::string(error.text) + "}");
    Check(back.has_value(), "a written error reads back");
    Check(back->Op == ErrorText(r.Error), "a written error reads back byte for byte");
    Check(std::find(std::begin(kCodeTexts), std::end(kCodeTexts), back->Op) != std::end(kCodeTexts),
          "a written error is one of the eight codes");
  }
}

void CheckText(const Command& c) {
  Check(ValidUtf8(c.Op) && ValidUtf8(c.Display.ID) && ValidUtf8(c.Event.Type) &&
            ValidUtf8(c.Event.Code) && ValidUtf8(c.Event.Text),
        "decoded text is valid UTF-8");
  for (const std::string& k : c.Keys) Check(ValidUtf8(k), "decoded keys are valid UTF-8");
  const double numbers[] = {c.Display.X, c.Display.Y, c.Display.Width, c.Display.Height,
                            c.Event.X,   c.Event.Y,   c.Event.DX,      c.Event.DY};
  for (double d : numbers) Check(std::isfinite(d), "decoded numbers are finite");
}

bool SameCommand(const Command& a, const Command& b) {
  const auto same_bits = [](double x, double y) {
    return x == y && std::signbit(x) == std::signbit(y);
  };
  return a.Keys == b.Keys && a.Buttons == b.Buttons && a.ID == b.ID && a.Op == b.Op &&
         a.Display.ID == b.Display.ID && same_bits(a.Display.X, b.Display.X) &&
         same_bits(a.Display.Y, b.Display.Y) && same_bits(a.Display.Width, b.Display.Width) &&
         same_bits(a.Display.Height, b.Display.Height) && a.Event.Type == b.Event.Type &&
         same_bits(a.Event.X, b.Event.X) && same_bits(a.Event.Y, b.Event.Y) &&
         a.Event.Position == b.Event.Position && a.Event.Button == b.Event.Button &&
         a.Event.Down == b.Event.Down && same_bits(a.Event.DX, b.Event.DX) &&
         same_bits(a.Event.DY, b.Event.DY) && a.Event.Code == b.Event.Code &&
         a.Event.Text == b.Event.Text;
}

}  // namespace
}  // namespace desktopinput

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktopinput;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<Command> cmd = DecodeCommand(line);

  // White space around the value never changes what the line means.
  const std::optional<Command> padded = DecodeCommand(" \t" + std::string(line) + "\r \t");
  Check(cmd.has_value() == padded.has_value(), "surrounding white space keeps the outcome");
  if (!cmd) return 0;
  Check(SameCommand(*cmd, *padded), "surrounding white space keeps the command");
  CheckText(*cmd);

  // The pure tests take anything a line can carry.
  (void)Valid(cmd->Event);
  (void)KeyCode(cmd->Event.Code);

  // A response built from the command's fields: every string the reader
  // produced goes out as a display id, and the id picks the error code.
  Response r;
  r.ID = cmd->ID;
  r.OK = cmd->Event.Down;
  r.Permission = !cmd->Keys.empty();
  r.Error = kCodes[static_cast<std::uint64_t>(cmd->ID) % std::size(kCodes)];
  r.Displays.push_back(cmd->Display);
  r.Displays.push_back(Display{cmd->Op, cmd->Event.DX, cmd->Event.DY, 0, 0});
  r.Displays.push_back(
      Display{cmd->Event.Text, cmd->Event.X, cmd->Event.Y, cmd->Event.DX, cmd->Event.DY});
  for (std::size_t i = 0; i < cmd->Keys.size() && i < 4; ++i) {
    r.Displays.push_back(Display{cmd->Keys[i], cmd->Event.DX, cmd->Event.DY, 0, -0.0});
  }
  CheckResponse(r);

  // Without displays or error the optional keys stay out.
  Response bare;
  bare.ID = cmd->ID;
  CheckResponse(bare);

  // A bound that is not finite has no JSON form; nothing may be promised.
  if (!cmd->Buttons.empty()) {
    Response bad = r;
    const double non_finite[] = {std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
    const auto pick = static_cast<std::uint64_t>(cmd->Buttons[0]);
    Display& d = bad.Displays[pick % bad.Displays.size()];
    double* fields[] = {&d.X, &d.Y, &d.Width, &d.Height};
    *fields[(pick / 8) % 4] = non_finite[(pick / 32) % 3];
    std::string out;
    Check(!EncodeResponse(bad, &out), "a non-finite bound cannot be encoded");
  }
  return 0;
}
