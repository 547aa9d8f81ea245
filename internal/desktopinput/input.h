// Protocol records shared by the reader, the controller, the loop and the
// adapters, with the two pure validity tests. Plain values: copy them freely
// and use them from any thread.
#ifndef DESKTOPINPUT_INPUT_H_
#define DESKTOPINPUT_INPUT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktopinput {

// Protocol version carried by every response.
inline constexpr std::int64_t kVersion = 2;

// Why a command failed: kNone on success, else one of the eight codes a
// response may carry, never a message. Only the writer gives them their text.
enum class ErrorCode {
  kNone,
  kInvalidOperation,
  kInputDenied,
  kDisplayUnavailable,
  kDisplayMismatch,
  kPermissionRequired,
  kNotArmed,
  kInvalidInput,
  kDisplayChanged,
};

// Mouse buttons: 0 main, 1 middle, 2 secondary.
inline constexpr std::int64_t kMaxButton = 2;
// A text event carries 1 to kMaxTextBytes bytes of UTF-8.
inline constexpr std::size_t kMaxTextBytes = 1024;
// Wheel amounts lie within -kMaxWheelPixels..kMaxWheelPixels on each axis.
inline constexpr double kMaxWheelPixels = 1000;

// True for a button 0..kMaxButton. Pure.
constexpr bool ButtonInRange(std::int64_t b) { return b >= 0 && b <= kMaxButton; }
// True for a wheel amount within the limit. Written as a range so that NaN,
// which fails every comparison, fails too. Pure.
constexpr bool WheelInRange(double v) { return v >= -kMaxWheelPixels && v <= kMaxWheelPixels; }

// Instants are steady-clock readings, so wall-clock changes never stretch or
// shorten a window. The zero instant is Instant{}.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One display in the global display space, in points.
struct Display {
  std::string ID;  // decimal text of the system's display number
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

// One input event; which fields matter depends on Type (see Valid()).
struct Event {
  std::string Type;  // "move", "button", "wheel", "key" or "text"
  double X = 0;      // normalised to the armed display, 0..1
  double Y = 0;
  std::int64_t Position = 0;  // order of pointer events, larger is newer
  std::int64_t Button = 0;    // 0 main, 1 middle, 2 secondary
  bool Down = false;
  double DX = 0;  // wheel amounts in pixels
  double DY = 0;
  std::string Code;  // key name, as KeyCode() accepts it
  std::string Text;  // valid UTF-8 after reading
};

// One decoded input line. Every line starts from an all-empty Command.
struct Command {
  std::vector<std::string> Keys;      // "cleanup": keys to release
  std::vector<std::int64_t> Buttons;  // "cleanup": buttons to release
  std::int64_t ID = 0;
  std::string Op;
  ::desktopinput::Display Display;  // "arm"
  ::desktopinput::Event Event;      // "input"
};

// One reply line.
struct Response {
  std::int64_t ID = 0;
  bool OK = false;
  std::int64_t Version = kVersion;
  bool Permission = false;
  std::vector<::desktopinput::Display> Displays;  // written only when not empty
  ErrorCode Error = ErrorCode::kNone;             // written only when not kNone
};

// What an event's Type names; kUnknown for any other text, which stays
// unknown (Valid() refuses it, the adapters post nothing for it).
enum class EventType { kUnknown, kMove, kButton, kWheel, kKey, kText };

// The one reading of Event::Type. Pure.
EventType TypeOf(const Event& e);

// Field-by-field equality used by "arm" and by every "input": ID byte for
// byte, bounds as doubles (0 equals -0, NaN equals nothing).
bool SameDisplay(const Display& a, const Display& b);

// True when the event may be posted. Pure.
bool Valid(const Event& e);

// True when code is one of the 82 accepted key names, the rows of the key
// table (keys.h). Pure.
bool KeyCode(std::string_view code);

// Failure as a value. A default Status is success; the only failure the
// adapters and Release report is kErrInput.
class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  static constexpr Status Failure(std::string_view message) { return Status(message); }
  constexpr bool Ok() const { return message_.empty(); }
  friend constexpr bool operator==(const Status& a, const Status& b) {
    return a.message_ == b.message_;
  }

 private:
  constexpr explicit Status(std::string_view message) : message_(message) {}
  std::string_view message_;  // always a string literal
};

inline constexpr Status kErrInput = Status::Failure("invalid input");

}  // namespace desktopinput

#endif  // DESKTOPINPUT_INPUT_H_
