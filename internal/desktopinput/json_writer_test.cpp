#include "desktopinput/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktopinput/json_reader.h"

namespace desktopinput {
namespace {

using namespace std::literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles in hex, so that -0, denormals and last-bit differences show.
std::string Hex(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string Encode(const Response& r) {
  std::string out;
  EXPECT_TRUE(EncodeResponse(r, &out));
  return out;
}

// What a lone double is written as: the text of "x" in a one-display answer.
std::optional<std::string> DoubleText(double v) {
  Response r;
  r.Displays.push_back({"1", v, 0, 1, 1});
  std::string out;
  if (!EncodeResponse(r, &out)) return std::nullopt;
  const std::string_view prefix = R"("x":)";
  const std::size_t from = out.find(prefix);
  const std::size_t to = out.find(R"(,"y":)");
  if (from == std::string::npos || to == std::string::npos) return std::nullopt;
  return out.substr(from + prefix.size(), to - from - prefix.size());
}

// What a lone string is written as, quotes included: the id of a lone display.
std::string StringText(std::string s) {
  Response r;
  r.Displays.push_back({std::move(s), 0, 0, 1, 1});
  const std::string out = Encode(r);
  const std::string_view prefix = R"("displays":[{"id":)";
  const std::string_view suffix = ",\"x\":0,\"y\":0,\"width\":1,\"height\":1}]}\n";
  const std::size_t from = out.find(prefix);
  if (from == std::string::npos || !out.ends_with(suffix)) return "<malformed " + out + ">";
  return out.substr(from + prefix.size(), out.size() - suffix.size() - from - prefix.size());
}

TEST(EncodeResponseTest, ExampleLines) {
  Response heartbeat;
  heartbeat.ID = 7;
  heartbeat.OK = true;
  heartbeat.Permission = true;
  EXPECT_EQ(Encode(heartbeat), "{\"id\":7,\"ok\":true,\"version\":2,\"permission\":true}\n");

  Response refused;
  refused.ID = 3;
  refused.Error = ErrorCode::kPermissionRequired;
  EXPECT_EQ(Encode(refused),
            "{\"id\":3,\"ok\":false,\"version\":2,\"permission\":false,"
            "\"error\":\"permission_required\"}\n");

  Response probe;
  probe.ID = 1;
  probe.OK = true;
  probe.Permission = true;
  probe.Displays.push_back({"1", 0, 0, 1440, 900});
  EXPECT_EQ(Encode(probe),
            "{\"id\":1,\"ok\":true,\"version\":2,\"permission\":true,"
            "\"displays\":[{\"id\":\"1\",\"x\":0,\"y\":0,\"width\":1440,\"height\":900}]}\n");
}

TEST(EncodeResponseTest, EachErrorCodeHasItsText) {
  const struct {
    ErrorCode code;
    const char* line;
  } cases[] = {
      {ErrorCode::kNone, R"({"id":4,"ok":false,"version":2,"permission":false})"},
      {ErrorCode::kInvalidOperation,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"invalid_operation"})"},
      {ErrorCode::kInputDenied,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"input_denied"})"},
      {ErrorCode::kDisplayUnavailable,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"display_unavailable"})"},
      {ErrorCode::kDisplayMismatch,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"display_mismatch"})"},
      {ErrorCode::kPermissionRequired,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"permission_required"})"},
      {ErrorCode::kNotArmed,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"not_armed"})"},
      {ErrorCode::kInvalidInput,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"invalid_input"})"},
      {ErrorCode::kDisplayChanged,
       R"({"id":4,"ok":false,"version":2,"permission":false,"error":"display_changed"})"},
  };
  for (const auto& c : cases) {
    Response r;
    r.ID = 4;
    r.Error = c.code;
    EXPECT_EQ(Encode(r), std::string(c.line) + "\n");
  }
}

TEST(EncodeResponseTest, DisplaysBeforeErrorAndOnlyWhenPresent) {
  Response r;
  r.ID = -9223372036854775807 - 1;
  r.Version = 2;
  EXPECT_EQ(Encode(r),
            "{\"id\":-9223372036854775808,\"ok\":false,\"version\":2,\"permission\":false}\n")
      << "no displays key for an empty list, no error key for an empty code";

  r.ID = std::numeric_limits<std::int64_t>::max();
  r.Displays = {{"69733378", -1920, 0, 1512.5, 982}, {"2", 1440, -0.0, 1920, 1080}};
  r.Error = ErrorCode::kDisplayChanged;
  EXPECT_EQ(Encode(r),
            "{\"id\":9223372036854775807,\"ok\":false,\"version\":2,\"permission\":false,"
            "\"displays\":[{\"id\":\"69733378\",\"x\":-1920,\"y\":0,\"width\":1512.5,"
            "\"height\":982},{\"id\":\"2\",\"x\":1440,\"y\":-0,\"width\":1920,\"height\":1080}],"
            "\"error\":\"display_changed\"}\n");
}

// The permission's token, only when set: after the permission, escaped as
// every text is.
TEST(EncodeResponseTest, TokenOnlyWhenSet) {
  Response r;
  r.ID = 7;
  r.OK = true;
  r.Permission = true;
  EXPECT_EQ(Encode(r), "{\"id\":7,\"ok\":true,\"version\":2,\"permission\":true}\n");
  r.Token = "9f2c\"\\</x>";
  EXPECT_EQ(Encode(r),
            "{\"id\":7,\"ok\":true,\"version\":2,\"permission\":true,"
            "\"token\":\"9f2c\\\"\\\\\\u003c/x\\u003e\"}\n");
  r.Token = "";
  EXPECT_EQ(Encode(r), "{\"id\":7,\"ok\":true,\"version\":2,\"permission\":true,\"token\":\"\"}\n");
}

TEST(EncodeResponseTest, ReplacesWhatTheStringHeld) {
  std::string out = "left over from an earlier, much longer line ..............................";
  out.reserve(512);
  const char* before = out.data();
  Response r;
  r.ID = 4;
  r.OK = true;
  ASSERT_TRUE(EncodeResponse(r, &out));
  EXPECT_EQ(out, "{\"id\":4,\"ok\":true,\"version\":2,\"permission\":false}\n");
  EXPECT_EQ(out.data(), before) << "the buffer it already had is reused";
}

TEST(EncodeResponseTest, DoubleForms) {
  struct {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1440, "1440"},
      {-1920, "-1920"},
      {0.5, "0.5"},
      {1512.5, "1512.5"},
      {-1512.25, "-1512.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      // Smallest magnitude written plainly, and the double just below it.
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000015, "0.0000015"},
      {0.000001234, "0.000001234"},
      {std::nextafter(0.000001, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // the largest denormal
      {1e-323, "1e-323"},
      {5e-310, "5e-310"},
      {9223372036854775808.0, "9223372036854776000"},    // 2^63: zeros past the digits
      {5.684341886080802e-14, "5.684341886080802e-14"},  // 2^-44
      // Largest magnitudes written plainly.
      {1e20, "100000000000000000000"},
      {-1e20, "-100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {9007199254740993.0, "9007199254740992"},  // not a double: rounds to 2^53
      {9007199254740994.0, "9007199254740994"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {2.5e21, "2.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoubleText(c.value), std::optional<std::string>(c.want)) << Hex(c.value);
  }
}

// Where the digits of the shortest form stand relative to the point.
struct Shape {
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent;        // decimal exponent of the first digit
  bool has_e;
};

Shape ShapeOf(std::string_view s) {
  Shape shape{"", 0, false};
  if (s.starts_with('-')) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp10 = 0;
  if (e != std::string_view::npos) {
    shape.has_e = true;
    std::string_view exp = s.substr(e + 1);
    if (exp.starts_with('+')) exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), exp10);
  }
  const std::size_t point = mantissa.find('.');
  int int_digits = static_cast<int>(point == std::string_view::npos ? mantissa.size() : point);
  std::string all;
  for (char c : mantissa) {
    if (c != '.') all += c;
  }
  const std::size_t first = all.find_first_not_of('0');
  const std::size_t last = all.find_last_not_of('0');
  shape.digits = all.substr(first, last - first + 1);
  shape.exponent = exp10 + int_digits - 1 - static_cast<int>(first);
  return shape;
}

// A number read back as the helper reads it, correctly rounded on every
// platform (Windows' C library's strtod is not, at some powers of two),
// and apart from the code under test; *used is how many characters it took
// (all or none: a reader that stopped short refuses the line).
double ReadBack(const std::string& text, std::size_t* used = nullptr) {
  const std::optional<Command> cmd = DecodeCommand(R"({"display":{"x":)" + text + "}}");
  if (used != nullptr) *used = cmd ? text.size() : 0;
  return cmd ? cmd->Display.X : kNaN;
}

// The fewest significant digits that read back as v, found by trying every
// precision in turn: a reference independent of the writer's method. At a
// power of two the nearest digits of a precision may miss v while their
// upper or lower neighbour hits it, so those are tried too, nearest first.
std::string FewestDigits(double v) {
  char buf[64];
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(v));
    if (Bits(ReadBack(buf)) == Bits(std::fabs(v))) break;
    const std::string rounded = buf;
    const std::size_t e = rounded.find('e');
    std::string digits;
    for (char c : rounded.substr(0, e)) {
      if (c != '.') digits += c;
    }
    const std::uint64_t m = std::strtoull(digits.c_str(), nullptr, 10);
    const int exp10 = std::atoi(rounded.c_str() + e + 1) - precision;
    for (std::uint64_t neighbour : {m - 1, m + 1}) {
      std::string text = std::to_string(neighbour) + "e" + std::to_string(exp10);
      if (Bits(ReadBack(text)) == Bits(std::fabs(v))) return text;
    }
  }
  return buf;
}

// v reads back bit for bit, in the form its magnitude calls for, with no
// more digits than the shortest round-trip form.
void ExpectShortestForm(double v) {
  const std::optional<std::string> text = DoubleText(v);
  ASSERT_TRUE(text.has_value()) << Hex(v);
  std::size_t used = 0;
  const double back = ReadBack(*text, &used);
  ASSERT_EQ(used, text->size()) << *text;
  ASSERT_EQ(Bits(back), Bits(v)) << *text << " for " << Hex(v);

  const double magnitude = std::fabs(v);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  if (v == 0) {
    ASSERT_EQ(*text, std::signbit(v) ? "-0" : "0");
    return;
  }
  const Shape shape = ShapeOf(*text);
  ASSERT_EQ(shape.has_e, !plain) << *text;

  const std::string shortest = FewestDigits(v);
  const Shape want = ShapeOf(shortest);
  ASSERT_EQ(shape.digits, want.digits) << *text << " against " << shortest;
  ASSERT_EQ(shape.exponent, want.exponent) << *text << " against " << shortest;
}

// Every finite double, whatever its bits.
TEST(EncodeResponseTest, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> everyday(-5000, 5000);
  std::uniform_int_distribution<int> decade(-30, 30);
  for (int i = 0; i < 60000; ++i) {
    double v;
    switch (i % 3) {
      case 0: {  // any bit pattern
        const std::uint64_t bits = random();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // display-like values, often with few digits
        v = std::round(everyday(random) * 8) / 8;
        break;
      default:  // around the boundaries of the plain form
        v = everyday(random) * std::pow(10.0, decade(random));
        break;
    }
    ExpectShortestForm(v);
    if (HasFatalFailure()) return;
  }
}

// The doubles that a shortest-digits method gets wrong most easily: the
// powers of two (whose lower neighbour is nearer than the upper one) and
// their neighbours, the denormals and the ends of the range, both signs.
TEST(EncodeResponseTest, BoundaryDoublesReadBackExactly) {
  std::vector<double> values;
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0),
                                 std::nextafter(p, std::numeric_limits<double>::infinity())});
  }
  values.insert(values.end(), {std::numeric_limits<double>::min(),
                               std::nextafter(std::numeric_limits<double>::min(), 0.0),
                               std::numeric_limits<double>::max(), 0.0});
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      ExpectShortestForm(signed_v);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(EncodeResponseTest, RefusesNaNAndInfinityInEveryBound) {
  for (double bad : {kNaN, -kNaN, kInf, -kInf}) {
    for (int field = 0; field < 4; ++field) {
      Response r;
      r.OK = true;
      r.Displays.push_back({"1", 0, 0, 1440, 900});
      Display d{"2", 10, 20, 30, 40};
      double* bounds[] = {&d.X, &d.Y, &d.Width, &d.Height};
      *bounds[field] = bad;
      r.Displays.push_back(d);
      std::string out;
      EXPECT_FALSE(EncodeResponse(r, &out)) << "bound " << field << " = " << bad;
    }
  }
}

TEST(EncodeResponseTest, StringEscapes) {
  struct {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "display_changed", R"("display_changed")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"other controls", "\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"DEL and the solidus stay", "\x7f/", "\"\x7f/\""},
      {"HTML characters", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay", "\u2027\u202a", "\"\u2027\u202a\""},
      {"valid multi-byte text stays", "\u00e9\u20ac\U0001F600\U0010FFFF",
       "\"\u00e9\u20ac\U0001F600\U0010FFFF\""},
      {"lone continuation byte", "a\x80z", "\"a\uFFFDz\""},
      {"truncated sequence at the end", "a\xe2\x82", "\"a\uFFFD\uFFFD\""},
      {"truncated sequence before text", "\xe2\x82z", "\"\uFFFD\uFFFDz\""},
      {"overlong slash", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
      {"overlong three-byte form", "\xe0\x80\xaf", "\"\uFFFD\uFFFD\uFFFD\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"lead byte F5", "\xf5\x80", "\"\uFFFD\uFFFD\""},
      {"FF", "\xff<", "\"\uFFFD\\u003c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringText(c.in), c.want) << c.what;
  }

  Response r;
  r.Displays.push_back({"<&>\n", 0, 0, 1, 1});
  EXPECT_EQ(Encode(r),
            "{\"id\":0,\"ok\":false,\"version\":2,\"permission\":false,\"displays\":[{\"id\":"
            "\"\\u003c\\u0026\\u003e\\n\",\"x\":0,\"y\":0,\"width\":1,\"height\":1}]}\n")
      << "display numbers are escaped like any text";
}

// The parent copies a display from a probe answer into an arm command; what
// it reads back must equal the listed display field by field.
TEST(EncodeResponseTest, ProbeDisplaysReadBackAsTheSameDisplays) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  Response probe;
  probe.Displays = {{"1", 0, 0, 1440, 900},
                    {"69733378", -1512.5, -0.0, 1512.5, 982.0000000000001},
                    {"4", 1e-7, 1e21, 5e-324, 1.7976931348623157e308}};
  for (int i = 0; i < 200; ++i) {
    probe.Displays.push_back(
        {std::to_string(i), any(random), any(random), any(random) / 3, any(random) / 7});
  }
  const std::string line = Encode(probe);
  std::size_t at = line.find("[{");
  ASSERT_NE(at, std::string::npos);
  for (const Display& listed : probe.Displays) {
    const std::size_t end = line.find('}', at);
    ASSERT_NE(end, std::string::npos);
    const std::string object = line.substr(at + 1, end - at);
    at = end + 1;
    const std::optional<Command> arm = DecodeCommand(R"({"op":"arm","display":)" + object + "}");
    ASSERT_TRUE(arm.has_value()) << object;
    EXPECT_TRUE(SameDisplay(arm->Display, listed)) << object;
    EXPECT_EQ(std::signbit(arm->Display.Y), std::signbit(listed.Y)) << object;
  }
}

}  // namespace
}  // namespace desktopinput
