#include "desktopinput/input.h"

#include <string_view>

#include "desktopinput/keys.h"

namespace desktopinput {
namespace {

using namespace std::literals;

// Written as ranges so that NaN, which fails every comparison, fails too.
bool InUnit(double v) { return v >= 0 && v <= 1; }
bool PointOK(const Event& e) { return InUnit(e.X) && InUnit(e.Y); }

bool TextOK(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  return text.find_first_of("\0\t\n\r"sv) == std::string_view::npos;
}

}  // namespace

bool KeyCode(std::string_view code) { return FindKey(code) != nullptr; }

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
