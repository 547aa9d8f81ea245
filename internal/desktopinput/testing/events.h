// Comparing events in tests, written out here independently of the code
// under test, and printing error codes as the writer writes them. Header
// only; for tests alone.
#ifndef DESKTOPINPUT_TESTING_EVENTS_H_
#define DESKTOPINPUT_TESTING_EVENTS_H_

#include <cmath>
#include <ostream>

#include "desktopinput/input.h"
#include "desktopinput/json_writer.h"

namespace desktopinput {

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
