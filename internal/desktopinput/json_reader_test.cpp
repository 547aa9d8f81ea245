#include "desktopinput/json_reader.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace desktopinput {
namespace {

using namespace std::literals;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Bytes as printable text, so that a failure shows what was read.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Doubles in hex, so that -0, denormals and last-bit differences show.
std::string Hex(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

std::string Show(const Command& c) {
  std::string s = "keys=[";
  for (const auto& k : c.Keys) s += Quote(k) + ",";
  s += "] buttons=[";
  for (auto b : c.Buttons) s += std::to_string(b) + ",";
  s += "] id=" + std::to_string(c.ID) + " op=" + Quote(c.Op);
  const Display& d = c.Display;
  s += " display={" + Quote(d.ID) + " " + Hex(d.X) + " " + Hex(d.Y) + " " + Hex(d.Width) + " " +
       Hex(d.Height) + "}";
  const Event& e = c.Event;
  s += " event={" + Quote(e.Type) + " " + Hex(e.X) + " " + Hex(e.Y) +
       " pos=" + std::to_string(e.Position) + " button=" + std::to_string(e.Button) +
       " down=" + (e.Down ? "1" : "0") + " " + Hex(e.DX) + " " + Hex(e.DY) + " " + Quote(e.Code) +
       " " + Quote(e.Text) + "}";
  s += " token=" + (c.Token ? Quote(*c.Token) : "absent");
  return s;
}

std::string Replace(std::string_view pattern, std::string_view value) {
  std::string s(pattern);
  s.replace(s.find('@'), 1, value);
  return s;
}

// The tables name only the fields a row sets; the rest stay empty on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Accepted {
  std::string_view line;
  Command want;
};

const Accepted kAccepted[] = {
    // The null literal alone, also with white space around it.
    {"null", {}},
    {" \t null\r ", {}},
    // An empty object, also with white space around and inside it.
    {"{}", {}},
    {"\t{ \r}\r", {}},
    // Keys differ from field names in case only.
    {R"({"ID":5,"OP":"heartbeat"})", {.ID = 5, .Op = "heartbeat"}},
    // An arm command with a full display.
    {R"({"id":7,"op":"arm","display":{"id":"1","x":0,"y":-900,"width":1512.5,"height":982}})",
     {.ID = 7, .Op = "arm", .Display = {.ID = "1", .Y = -900, .Width = 1512.5, .Height = 982}}},
    // An input command with every event field.
    {R"({"id":1,"op":"input","event":{"type":"button","x":0.25,"y":1,"position":3,"button":2,)"
     R"("down":true,"dx":-1.5,"dy":1000,"code":"KeyA","text":"hi"}})",
     {.ID = 1,
      .Op = "input",
      .Event = {.Type = "button",
                .X = 0.25,
                .Y = 1,
                .Position = 3,
                .Button = 2,
                .Down = true,
                .DX = -1.5,
                .DY = 1000,
                .Code = "KeyA",
                .Text = "hi"}}},
    // A cleanup command with both lists.
    {R"({"op":"cleanup","keys":["ShiftLeft","KeyA"],"buttons":[0,2]})",
     {.Keys = {"ShiftLeft", "KeyA"}, .Buttons = {0, 2}, .Op = "cleanup"}},
    // White space between every token.
    {" { \"id\" : 1 ,\t\"keys\" : [ \"KeyA\" , null ] , \"buttons\" :[ 1 ,2 ] }",
     {.Keys = {"KeyA", ""}, .Buttons = {1, 2}, .ID = 1}},
    // Empty lists.
    {R"({"keys":[],"buttons":[ ]})", {}},
    // Null for every top-level field keeps it empty.
    {R"({"keys":null,"buttons":null,"id":null,"op":null,"display":null,"event":null})", {}},
    // Null for fields inside the records.
    {R"({"display":{"id":null,"x":null,"y":null,"width":null,"height":null},)"
     R"("event":{"type":null,"x":null,"y":null,"position":null,"button":null,"down":null,)"
     R"("dx":null,"dy":null,"code":null,"text":null}})",
     {}},
    // A null list entry holds the empty value of its entry.
    {R"({"keys":["KeyA",null,"KeyB"],"buttons":[null,2,null]})",
     {.Keys = {"KeyA", "", "KeyB"}, .Buttons = {0, 2, 0}}},
    // A repeated number or text: the later one wins, whatever the key's case.
    {R"({"id":1,"op":"a","ID":2,"OP":"b"})", {.ID = 2, .Op = "b"}},
    // A repeated list replaces the earlier one instead of adding to it.
    {R"({"keys":["KeyA","KeyB"],"buttons":[1,2],"keys":["KeyC"],"buttons":[0]})",
     {.Keys = {"KeyC"}, .Buttons = {0}}},
    // A repeated list may also replace with an empty one.
    {R"({"keys":["KeyA"],"keys":[],"buttons":[1],"buttons":[]})", {}},
    // A repeated boolean: the later false wins.
    {R"({"event":{"down":true,"down":false}})", {}},
    // A later null leaves the earlier value as it is.
    {R"({"id":5,"id":null,"op":"x","op":null,"keys":["KeyA"],"keys":null,"buttons":[1],)"
     R"("buttons":null})",
     {.Keys = {"KeyA"}, .Buttons = {1}, .ID = 5, .Op = "x"}},
    // A repeated display merges: fields only the first set keep their values.
    {R"({"display":{"id":"1","x":5,"height":9},"display":{"x":6,"width":10}})",
     {.Display = {.ID = "1", .X = 6, .Width = 10, .Height = 9}}},
    // A repeated event merges the same way, across key cases.
    {R"({"event":{"type":"move","position":4,"code":"KeyA"},"EVENT":{"position":5,"down":true}})",
     {.Event = {.Type = "move", .Position = 5, .Down = true, .Code = "KeyA"}}},
    // A null after a display or event object leaves the record as it is.
    {R"({"display":{"id":"2"},"display":null,"event":{"x":1},"event":null})",
     {.Display = {.ID = "2"}, .Event = {.X = 1}}},
    // Every key of every record in upper or mixed case.
    {R"({"Keys":["KeyA"],"BUTTONS":[1],"iD":3,"oP":"x","DISPLAY":{"ID":"1","X":1,"Y":2,)"
     R"("WIDTH":3,"HEIGHT":4},"Event":{"TYPE":"key","X":0.5,"Y":0.25,"POSITION":1,"BUTTON":1,)"
     R"("DOWN":true,"DX":1,"DY":2,"CODE":"KeyB","TEXT":"t"}})",
     {.Keys = {"KeyA"},
      .Buttons = {1},
      .ID = 3,
      .Op = "x",
      .Display = {.ID = "1", .X = 1, .Y = 2, .Width = 3, .Height = 4},
      .Event = {.Type = "key",
                .X = 0.5,
                .Y = 0.25,
                .Position = 1,
                .Button = 1,
                .Down = true,
                .DX = 1,
                .DY = 2,
                .Code = "KeyB",
                .Text = "t"}}},
    // Keys are matched after their escapes are resolved.
    {R"({"\u0069d":9,"\u004Fp":"x","e\u0076ent":{"\u0054ype":"key"}})",
     {.ID = 9, .Op = "x", .Event = {.Type = "key"}}},
    // U+017F LATIN SMALL LETTER LONG S folds to "s", escaped or raw.
    {R"({"event":{"po\u017Fition":3},"di\u017Fplay":{"id":"1"},"button\u017F":[1]})",
     {.Buttons = {1}, .Display = {.ID = "1"}, .Event = {.Position = 3}}},
    {"{\"event\":{\"po\xC5\xBFition\":3}}", {.Event = {.Position = 3}}},
    // U+212A KELVIN SIGN folds to "k", escaped or raw.
    {R"({"\u212Aeys":["KeyA"]})", {.Keys = {"KeyA"}}},
    {"{\"\xE2\x84\xAA"
     "eys\":[\"KeyA\"]}",
     {.Keys = {"KeyA"}}},
    // A negative zero integer is 0.
    {R"({"id":-0})", {}},
    // The permission's token: the empty one asks for consent to remember.
    {R"({"id":7,"op":"permission","token":""})", {.ID = 7, .Op = "permission", .Token = ""}},
    // Any text, whatever the key's case; a later one wins, a later null
    // leaves it; null alone leaves it absent, as the field's absence does.
    {R"({"TOKEN":"a","Token":"b\u00e9","token":null})", {.Token = "b\xC3\xA9"}},
    {R"({"op":"permission","token":null})", {.Op = "permission"}},
    // Read for any op: only "permission" uses it.
    {R"({"op":"probe","to\u006Ben":"t"})", {.Op = "probe", .Token = "t"}},
    // The texts of the display id, op, type and code are read like any text.
    {R"({"op":"\u0061rm","display":{"id":"\u0031\u0032"},"event":{"code":"Key\u0041"}})",
     {.Op = "arm", .Display = {.ID = "12"}, .Event = {.Code = "KeyA"}}},
};

#pragma GCC diagnostic pop

TEST(DecodeCommandTest, ReadsAcceptedLines) {
  for (const auto& c : kAccepted) {
    std::optional<Command> got = DecodeCommand(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(Show(*got), Show(c.want)) << c.line;
  }
}

const std::string_view kRejected[] = {
    "",                             // empty line
    "   ",                          // blank line
    " \t\r\n",                      // only JSON white space
    "\v{}",                         // a vertical tab is no JSON white space
    "{}\f",                         // nor a form feed
    "\xC2\xA0{}",                   // nor a no-break space
    "[]",                           // an array at the top
    "5",                            // a number at the top
    R"("id")",                      // a string at the top
    "true",                         // a boolean at the top
    "nul",                          // a cut null
    "Null",                         // literals are lower case
    "nullx",                        // garbage after null
    "null null",                    // two values
    "{}{}",                         // two objects
    "{} {}",                        // two objects with a space
    R"({"id":1} {"id":2})",         // two commands
    R"({"id":1}x)",                 // garbage after the object
    R"({"id":1},)",                 // a comma after the object
    R"({"id":1}})",                 // a second closing brace
    "{} \x00"sv,                    // a NUL after the object
    "{",                            // an unclosed object
    R"({"id":1)",                   // an unclosed object with a member
    R"({"id":1,)",                  // cut after a comma
    R"({"id":})",                   // a missing value
    R"({"id" 1})",                  // a missing colon
    R"({"id"})",                    // a key alone
    R"({id:1})",                    // an unquoted key
    R"({'id':1})",                  // single quotes
    R"({"id":1,})",                 // a trailing comma
    R"({,})",                       // a comma alone
    R"({"id":1 "op":"x"})",         // a missing comma
    R"({"id":1,,"op":"x"})",        // a doubled comma
    R"({"version":2})",             // the record has no version
    R"({"version":null})",          // an unknown key even with null
    R"({"tokens":""})",             // a longer key
    R"({"display":{"token":""}})",  // the command's token in the display
    R"({"ids":1})",                 // a longer key
    R"({"i":1})",                   // a shorter key
    R"({"":1})",                    // the empty key
    R"({"id ":1})",                 // a key with a space
    R"({"i\u0000d":1})",            // a key with an escaped NUL
    R"({"\u0130d":1})",             // U+0130 has no simple folding to "i"
    R"({"\u0131d":1})",             // nor has U+0131, the dotless i
    "{\"\xC4\xB1"  // NOLINT(bugprone-suspicious-missing-comma): split so "d" is no hex digit
    "d\":1}",      // the dotless i raw
    "{\"i\xFF"
    "d\":1}",                          // an invalid byte in a key
    "{\"\xF0\x9F\x98\x80\":1}",        // a four-byte character as a key
    R"({"display":{"name":"x"}})",     // an unknown key in the display
    R"({"display":{"type":"move"}})",  // an event key in the display
    R"({"display":{"dx":1}})",         // another event key in the display
    R"({"event":{"id":1}})",           // a command key in the event
    R"({"event":{"width":1}})",        // a display key in the event
    R"({"event":{"positions":1}})",    // a key longer than any field
    R"({"event":{"keys":null}})",      // a command key in the event, null value
    R"({"id":"5"})",                   // an id as text
    R"({"id":1.5})",                   // an id with a fraction
    R"({"display":{"id":1}})",         // a display id as a number
    R"({"event":{"down":1}})",         // a boolean as a number
    R"({"event":{"down":"true"}})",    // a boolean as text
    R"({"event":{"down":True}})",      // literals are lower case
    R"({"event":{"down":tru}})",       // a cut literal
    R"({"event":{"down":truex}})",     // garbage after a literal
    R"({"id":NULL})",                  // null is lower case
    R"({"keys":"KeyA"})",              // a list as text
    R"({"keys":[1]})",                 // a number in the key list
    R"({"keys":[["KeyA"]]})",          // a list in the key list
    R"({"keys":[{}]})",                // an object in the key list
    R"({"buttons":["0"]})",            // text in the button list
    R"({"buttons":[1.0]})",            // a fraction in the button list
    R"({"buttons":[true]})",           // a boolean in the button list
    R"({"keys":[null,]})",             // a trailing comma in a list
    R"({"keys":[,]})",                 // a comma alone in a list
    R"({"keys":["a" "b"]})",           // a missing comma in a list
    R"({"keys":[)",                    // an unclosed list
    R"({"keys":["a"})",                // a list closed by a brace
    R"({"display":[]})",               // a display as a list
    R"({"display":"1"})",              // a display as text
    R"({"event":"move"})",             // an event as text
    R"({"event":{"type":"move"})",     // an unclosed outer object
    R"({"event":{"type":"move"]})",    // an object closed by a bracket
    "{\"op\":\"a\tb\"}",               // a raw tab inside a string
    "{\"op\":\"a\x01\"}",              // a raw control character
    "{\"op\":\"a\x1F\"}",              // the last control character
    "{\"op\":\"a\nb\"}",               // a raw line feed
    "{\"op\":\"\x00\"}"sv,             // a raw NUL
    R"({"op":"\x41"})",                // an unknown escape
    R"({"op":"\a"})",                  // another unknown escape
    R"({"op":"\'"})",                  // an escaped single quote
    R"({"op":"\U0041"})",              // an upper-case u escape
    R"({"op":"\u12"})",                // a short \u escape
    R"({"op":"\u12G4"})",              // a \u escape with a non-hex digit
    R"({"op":"\uD800\u12"})",          // a short escape after a high surrogate
    R"({"op":"abc)",                   // an unclosed string
    R"({"op":"abc\"})",                // an escaped quote does not close
    R"({"op":"abc\)",                  // a backslash at the end of the line
    R"({"id":+1})",                    // a leading plus
    R"({"id":01})",                    // a leading zero
    R"({"id":-01})",                   // a negative leading zero
    R"({"id":0x10})",                  // hexadecimal
    R"({"event":{"x":.5}})",           // no digit before the point
    R"({"event":{"x":5.}})",           // no digit after the point
    R"({"event":{"x":-.5}})",          // no digit after the minus
    R"({"event":{"x":-}})",            // a minus alone
    R"({"event":{"x":--1}})",          // two minus signs
    R"({"event":{"x":1e}})",           // an empty exponent
    R"({"event":{"x":1e+}})",          // an exponent with a sign only
    R"({"event":{"x":1.5.2}})",        // two points
    R"({"event":{"x":1e2e3}})",        // two exponents
    R"({"event":{"x":NaN}})",          // no NaN in JSON
    R"({"event":{"x":Infinity}})",     // no infinity in JSON
    R"({"event":{"x":-Infinity}})",    // nor a negative one
    R"({"event":{"x":1e400}})",        // too large for a double
    R"({"event":{"x":-1e400}})",       // too large in magnitude
};

TEST(DecodeCommandTest, RejectsMalformedLines) {
  for (std::string_view line : kRejected) {
    EXPECT_FALSE(DecodeCommand(line).has_value()) << Quote(line);
  }
}

// Every line is read from an all-empty Command: nothing carries over.
TEST(DecodeCommandTest, StartsEachLineEmpty) {
  ASSERT_TRUE(DecodeCommand(R"({"id":5,"keys":["KeyA"],"event":{"x":1}})").has_value());
  std::optional<Command> got = DecodeCommand("{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), Show(Command{}));
}

// Where each integer field sits in a line ('@' marks the value) and how to
// read it back.
struct IntField {
  std::string_view pattern;
  std::int64_t (*get)(const Command&);
};

const IntField kIntFields[] = {
    {R"({"id":@})", [](const Command& c) { return c.ID; }},
    {R"({"event":{"position":@}})", [](const Command& c) { return c.Event.Position; }},
    {R"({"event":{"button":@}})", [](const Command& c) { return c.Event.Button; }},
    {R"({"buttons":[@]})",
     [](const Command& c) { return c.Buttons.size() == 1 ? c.Buttons[0] : std::int64_t{-12345}; }},
    {R"({"buttons":[7,@]})",
     [](const Command& c) { return c.Buttons.size() == 2 ? c.Buttons[1] : std::int64_t{-12345}; }},
};

TEST(DecodeCommandTest, IntegerFieldsTakeInt64LiteralsOnly) {
  struct {
    std::string_view value;
    std::int64_t want;
  } accepted[] = {
      {"0", 0},
      {"-0", 0},  // negative zero is plain 0
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", kMax},   // the largest int64
      {"-9223372036854775808", kMin},  // the smallest int64
  };
  std::string_view rejected[] = {
      "9223372036854775808",   // one past the largest
      "-9223372036854775809",  // one past the smallest
      "18446744073709551616",  // past the unsigned range too
      "1.0",                   // a fraction, even a whole one
      "-0.0",                  // a negative zero with a fraction
      "1e2",                   // an exponent, even a whole value
      "1E2",                   // an upper-case exponent
      "0e0",                   // a zero with an exponent
      "1.5",                   // a real fraction
      "01",                    // a leading zero
      "+1",                    // a leading plus
      R"("5")",                // text
      "true",                  // a boolean
      "[]",                    // a list
      "{}",                    // an object
  };
  for (const auto& f : kIntFields) {
    for (const auto& a : accepted) {
      std::string line = Replace(f.pattern, a.value);
      std::optional<Command> got = DecodeCommand(line);
      ASSERT_TRUE(got.has_value()) << line;
      EXPECT_EQ(f.get(*got), a.want) << line;
    }
    for (std::string_view value : rejected) {
      std::string line = Replace(f.pattern, value);
      EXPECT_FALSE(DecodeCommand(line).has_value()) << line;
    }
  }
}

struct DoubleField {
  std::string_view pattern;
  double (*get)(const Command&);
};

const DoubleField kDoubleFields[] = {
    {R"({"event":{"x":@}})", [](const Command& c) { return c.Event.X; }},
    {R"({"event":{"y":@}})", [](const Command& c) { return c.Event.Y; }},
    {R"({"event":{"dx":@}})", [](const Command& c) { return c.Event.DX; }},
    {R"({"event":{"dy":@}})", [](const Command& c) { return c.Event.DY; }},
    {R"({"display":{"x":@}})", [](const Command& c) { return c.Display.X; }},
    {R"({"display":{"y":@}})", [](const Command& c) { return c.Display.Y; }},
    {R"({"display":{"width":@}})", [](const Command& c) { return c.Display.Width; }},
    {R"({"display":{"height":@}})", [](const Command& c) { return c.Display.Height; }},
};

TEST(DecodeCommandTest, DoubleFieldsTakeAnyFiniteNumber) {
  const std::string zeros(400, '0');
  const double denorm_min = std::numeric_limits<double>::denorm_min();
  struct {
    std::string value;
    double want;
  } accepted[] = {
      {"0", 0},
      {"-0", -0.0},  // the sign of zero is kept
      {"1", 1},
      {"0.5", 0.5},
      {"-1920", -1920},
      {"1512.5", 1512.5},
      {"0.1", 0.1},    // the nearest double
      {"1e2", 100},    // an exponent
      {"1E+2", 100},   // an upper-case exponent with a sign
      {"25e-1", 2.5},  // a negative exponent
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1e-310", 1e-310},              // a denormal
      {"4.9e-324", denorm_min},        // the smallest denormal
      {"3e-324", denorm_min},          // rounds up to the smallest denormal
      {"2e-324", 0},                   // rounds down to zero
      {"1e-400", 0},                   // far below: zero
      {"-1e-400", -0.0},               // a negative zero
      {"1e-99999999999999999999", 0},  // an exponent past any integer type
      {"0." + zeros + "1", 0},         // underflow without an exponent
      {"100e-326", 0},                 // underflow with integer digits
      {"0." + zeros + "1e500", 1e99},  // leading zeros and an exponent
      {"1" + zeros + "e-300", 1e100},  // many digits and a negative exponent
      {"0.0001e312", 1e308},           // just below the largest double
      {"null", 0},                     // null keeps the empty value

      // Underflow rounds to the nearest double, however a version of the
      // number library reports it.
      {"-4.9e-324", -denorm_min},                            // the smallest negative denormal
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},  // the largest denormal
      {"2.4703282292062328e-324", denorm_min},               // just past half of it: up
      {"2.4703282292062327e-324", 0},                        // just below half of it: down
      {"-2e-324", -0.0},                                     // to a zero of its sign
      {"1e-330", 0},                                         // below the denormals
  };
  std::string rejected[] = {
      "1e400",                   // too large
      "-1e400",                  // too large in magnitude
      "1.7976931348623159e308",  // rounds past the largest double
      "1e99999999999999999999",  // an exponent past any integer type
      "1" + zeros,               // too large without an exponent
      "-1" + zeros + ".5",       // too large in magnitude, with a fraction
      "0.001e312",               // too large with leading zeros
      R"("1")",                  // text
      "true",                    // a boolean
      "[]",                      // a list
      "{}",                      // an object
  };
  for (const auto& f : kDoubleFields) {
    for (const auto& a : accepted) {
      std::string line = Replace(f.pattern, a.value);
      std::optional<Command> got = DecodeCommand(line);
      ASSERT_TRUE(got.has_value()) << line;
      EXPECT_EQ(Hex(f.get(*got)), Hex(a.want)) << line;
    }
    for (const auto& value : rejected) {
      std::string line = Replace(f.pattern, value);
      EXPECT_FALSE(DecodeCommand(line).has_value()) << line;
    }
  }
}

// Each field takes only values of its own kind, and null.
TEST(DecodeCommandTest, EveryFieldRejectsOtherKinds) {
  enum Kind { kInt, kDouble, kBool, kText, kObject, kList };
  struct {
    std::string_view pattern;
    Kind kind;
  } fields[] = {
      {R"({"keys":@})", kList},
      {R"({"buttons":@})", kList},
      {R"({"id":@})", kInt},
      {R"({"op":@})", kText},
      {R"({"token":@})", kText},
      {R"({"display":@})", kObject},
      {R"({"event":@})", kObject},
      {R"({"display":{"id":@}})", kText},
      {R"({"display":{"x":@}})", kDouble},
      {R"({"display":{"y":@}})", kDouble},
      {R"({"display":{"width":@}})", kDouble},
      {R"({"display":{"height":@}})", kDouble},
      {R"({"event":{"type":@}})", kText},
      {R"({"event":{"x":@}})", kDouble},
      {R"({"event":{"y":@}})", kDouble},
      {R"({"event":{"position":@}})", kInt},
      {R"({"event":{"button":@}})", kInt},
      {R"({"event":{"down":@}})", kBool},
      {R"({"event":{"dx":@}})", kDouble},
      {R"({"event":{"dy":@}})", kDouble},
      {R"({"event":{"code":@}})", kText},
      {R"({"event":{"text":@}})", kText},
      {R"({"keys":[@]})", kText},
      {R"({"buttons":[@]})", kInt},
  };
  struct {
    std::string_view value;
    bool fits[6];  // kInt, kDouble, kBool, kText, kObject, kList
  } values[] = {
      {"null", {true, true, true, true, true, true}},
      {"3", {true, true, false, false, false, false}},
      {"1.5", {false, true, false, false, false, false}},
      {"true", {false, false, true, false, false, false}},
      {"false", {false, false, true, false, false, false}},
      {R"("a")", {false, false, false, true, false, false}},
      {"{}", {false, false, false, false, true, false}},
      {"[]", {false, false, false, false, false, true}},
  };
  for (const auto& f : fields) {
    for (const auto& v : values) {
      std::string line = Replace(f.pattern, v.value);
      EXPECT_EQ(DecodeCommand(line).has_value(), v.fits[f.kind]) << line;
    }
  }
}

TEST(DecodeCommandTest, ResolvesEscapesAndRepairsUtf8) {
  // Each invalid byte becomes one U+FFFD, and reading goes on at the next
  // byte: a cut or overlong sequence gives one U+FFFD per byte it holds.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct {
    std::string_view raw;  // between the quotes of the text value
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},          // the short escapes
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},  // one-, two-, three-byte forms
      {R"(\u0000)", std::string(1, '\0')},                 // an escaped NUL is read
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},             // a surrogate pair
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},             // in lower-case hex
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},             // the last pair
      {R"(\uD800\u0041)", r + "A"},                        // a high surrogate, then A
      {R"(\uD800)", r},                                    // a high surrogate at the end
      {R"(\uD800x)", r + "x"},                             // a high surrogate, then raw text
      {R"(\uDC00)", r},                                    // a lone low surrogate
      {R"(\uDC00\uD800)", r + r},                          // a pair in the wrong order
      {R"(\uD800\uD800\uDC00)", r + "\xF0\x90\x80\x80"},   // a lone high, then a pair
      {R"(\uD800\n)", r + "\n"},                           // a high before a short escape
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // raw
      {"\x7F", "\x7F"},     // DEL is no control for JSON
      {"\xEF\xBF\xBD", r},  // a raw U+FFFD stays
      {"a\xFF"
       "b",
       "a" + r + "b"},                           // an invalid byte
      {"\x80", r},                               // a stray continuation byte
      {"\xC0\xAF", r + r},                       // an overlong "/"
      {"\xC1\xBF", r + r},                       // an overlong DEL
      {"\xE0\x80\xAF", r + r + r},               // an overlong three-byte form
      {"\xF0\x80\x80\xAF", r + r + r + r},       // an overlong four-byte form
      {"\xED\xA0\x80", r + r + r},               // an encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below, is valid
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is valid
      {"\xF5\x80\x80\x80", r + r + r + r},       // a lead byte that is never valid
      {"\xE2\x82"
       "A",
       r + r + "A"},                     // a cut sequence, then text
      {"\xE2\x82", r + r},               // a cut sequence at the end
      {"\xF0\x9F\x98", r + r + r},       // a cut four-byte sequence
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},  // a cut lead before a valid pair
      {"\xE2\x82\\u0041", r + r + "A"},  // a cut sequence before an escape
  };
  for (const auto& c : cases) {
    std::string line = "{\"event\":{\"text\":\"" + std::string(c.raw) + "\"}}";
    std::optional<Command> got = DecodeCommand(line);
    ASSERT_TRUE(got.has_value()) << Quote(line);
    EXPECT_EQ(Quote(got->Event.Text), Quote(c.want)) << Quote(line);
    // Every text field decodes alike.
    got = DecodeCommand("{\"keys\":[\"" + std::string(c.raw) + "\"],\"op\":\"" +
                        std::string(c.raw) + "\"}");
    ASSERT_TRUE(got.has_value()) << Quote(line);
    ASSERT_EQ(got->Keys.size(), 1u);
    EXPECT_EQ(Quote(got->Keys[0]), Quote(c.want));
    EXPECT_EQ(Quote(got->Op), Quote(c.want));
  }
}

// The records have a fixed depth; deep nesting must fail at once, not
// exhaust the stack.
TEST(DecodeCommandTest, RejectsDeepNestingWithoutRecursing) {
  const std::string open(4000, '['), close(4000, ']');
  const std::string braces(4000, '{'), unbraces(4000, '}');
  const std::string lines[] = {
      open + close,
      braces + unbraces,
      R"({"keys":)" + open + close + "}",
      R"({"buttons":[)" + open + close + "]}",
      R"({"event":)" + braces + unbraces + "}",
      R"({"display":{"x":)" + open + close + "}}",
      R"({"version":)" + open + close + "}",
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(DecodeCommand(line).has_value()) << line.substr(0, 20);
  }
}

// The longest line the loop hands over still decodes whole.
TEST(DecodeCommandTest, ReadsALineOf4095Bytes) {
  const std::string head = R"({"event":{"type":"text","text":")";
  const std::string tail = R"("}})";
  const std::string text(4095 - head.size() - tail.size(), 'a');
  const std::string line = head + text + tail;
  ASSERT_EQ(line.size(), 4095u);
  std::optional<Command> got = DecodeCommand(line);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Event.Text, text);

  // A long cleanup list of mixed entries.
  std::string list = R"({"keys":[)";
  std::vector<std::string> want;
  while (list.size() < 4000) {
    list += want.empty() ? "" : ",";
    list += want.size() % 3 == 2 ? "null" : R"("Key\u0041")";
    want.emplace_back(want.size() % 3 == 2 ? "" : "KeyA");
  }
  list += "]}";
  got = DecodeCommand(list);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Keys, want);
}

}  // namespace
}  // namespace desktopinput
