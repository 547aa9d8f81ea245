#include "desktopinput/input.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace desktopinput {
namespace {

using namespace std::literals;

// The named keys besides KeyA..KeyZ and Digit0..Digit9.
constexpr std::array kNamedKeys = {
    "F1"sv,           "F2"sv,         "F3"sv,          "F4"sv,           "F5"sv,
    "F6"sv,           "F7"sv,         "F8"sv,          "F9"sv,           "F10"sv,
    "F11"sv,          "F12"sv,        "Enter"sv,       "Escape"sv,       "Backspace"sv,
    "Tab"sv,          "Space"sv,      "Delete"sv,      "Insert"sv,       "Home"sv,
    "End"sv,          "PageUp"sv,     "PageDown"sv,    "ArrowUp"sv,      "ArrowDown"sv,
    "ArrowLeft"sv,    "ArrowRight"sv, "ShiftLeft"sv,   "ShiftRight"sv,   "ControlLeft"sv,
    "ControlRight"sv, "AltLeft"sv,    "AltRight"sv,    "MetaLeft"sv,     "MetaRight"sv,
    "Minus"sv,        "Equal"sv,      "BracketLeft"sv, "BracketRight"sv, "Backslash"sv,
    "Semicolon"sv,    "Quote"sv,      "Backquote"sv,   "Comma"sv,        "Period"sv,
    "Slash"sv,
};
static_assert(kNamedKeys.size() == 46);

// Written as ranges so that NaN, which fails every comparison, fails too.
bool InUnit(double v) { return v >= 0 && v <= 1; }
bool PointOK(const Event& e) { return InUnit(e.X) && InUnit(e.Y); }

bool TextOK(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  return text.find_first_of("\0\t\n\r"sv) == std::string_view::npos;
}

}  // namespace

bool KeyCode(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) return code[3] >= 'A' && code[3] <= 'Z';
  if (code.size() == 6 && code.starts_with("Digit")) return code[5] >= '0' && code[5] <= '9';
  return std::find(kNamedKeys.begin(), kNamedKeys.end(), code) != kNamedKeys.end();
}

EventType TypeOf(const Event& e) {
  const std::string_view type = e.Type;
  if (type == "move") return EventType::kMove;
  if (type == "button") return EventType::kButton;
  if (type == "wheel") return EventType::kWheel;
  if (type == "key") return EventType::kKey;
  if (type == "text") return EventType::kText;
  return EventType::kUnknown;
}

bool Valid(const Event& e) {
  switch (TypeOf(e)) {
    case EventType::kMove:
      return PointOK(e) && e.Position > 0;
    case EventType::kButton:
      return PointOK(e) && e.Position > 0 && ButtonInRange(e.Button);
    case EventType::kWheel:
      return PointOK(e) && WheelInRange(e.DX) && WheelInRange(e.DY);
    case EventType::kKey:
      return KeyCode(e.Code);
    case EventType::kText:
      return TextOK(e.Text);
    case EventType::kUnknown:
      break;
  }
  return false;
}

bool SameDisplay(const Display& a, const Display& b) {
  return a.ID == b.ID && a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

}  // namespace desktopinput
