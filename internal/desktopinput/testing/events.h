// Events for tests: building them, comparing them (written out here
// independently of the code under test), and printing error codes as the
// writer writes them. Header only; for tests alone, from any thread.
#ifndef DESKTOPINPUT_TESTING_EVENTS_H_
#define DESKTOPINPUT_TESTING_EVENTS_H_

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "desktopinput/input.h"
#include "desktopinput/json_writer.h"

namespace desktopinput {

// A pointer event of any type name, known or not, at (x, y) of the display.
inline Event Pointer(std::string type, double x, double y, std::int64_t position = 1) {
  Event e;
  e.Type = std::move(type);
  e.X = x;
  e.Y = y;
  e.Position = position;
  return e;
}

// A move to (x, y); `position` orders it among the pointer events.
inline Event Move(double x, double y, std::int64_t position = 1) {
  return Pointer("move", x, y, position);
}

// A press (down) or release of `button` at (x, y).
inline Event Button(std::int64_t button, bool down, double x = 0.5, double y = 0.5,
                    std::int64_t position = 1) {
  Event e = Pointer("button", x, y, position);
  e.Button = button;
  e.Down = down;
  return e;
}

// A wheel turn of (dx, dy) pixels at (x, y); wheels carry no position.
inline Event Wheel(double dx, double dy, double x = 0.5, double y = 0.5) {
  Event e = Pointer("wheel", x, y, 0);
  e.DX = dx;
  e.DY = dy;
  return e;
}

// A press (down) or release of the key named `code`.
inline Event Key(std::string code, bool down) {
  Event e;
  e.Type = "key";
  e.Code = std::move(code);
  e.Down = down;
  return e;
}

// Characters to type.
inline Event Text(std::string text) {
  Event e;
  e.Type = "text";
  e.Text = std::move(text);
  return e;
}

// Field-by-field equality; a NaN equals a NaN, so that an event is posted
// unchanged also when it carries one.
inline bool SameEvent(const Event& a, const Event& b) {
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return a.Type == b.Type && same(a.X, b.X) && same(a.Y, b.Y) && a.Position == b.Position &&
         a.Button == b.Button && a.Down == b.Down && same(a.DX, b.DX) && same(a.DY, b.DY) &&
         a.Code == b.Code && a.Text == b.Text;
}

// Lets a failed expectation show "not_armed" rather than bytes.
inline void PrintTo(ErrorCode code, std::ostream* os) {
  *os << (code == ErrorCode::kNone ? "(none)" : ErrorText(code));
}

}  // namespace desktopinput

#endif  // DESKTOPINPUT_TESTING_EVENTS_H_
