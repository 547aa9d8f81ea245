// The native event bridge: the one layer that creates and posts macOS input
// events and asks for the Accessibility trust. Only plain values cross it;
// every native object it creates is released before it returns. It checks no
// argument and reports failure only by a result of 0. Loop thread only.
#ifndef DESKTOPINPUT_NATIVE_DARWIN_H_
#define DESKTOPINPUT_NATIVE_DARWIN_H_

#include <cstdint>

// The bridge has a namespace of its own, so that its calls read as what
// they are: bridge::Post, bridge::Trusted.
namespace desktopinput::bridge {

// Event kinds of Post().
inline constexpr std::int32_t kKindMotion = 0;
inline constexpr std::int32_t kKindButton = 1;
inline constexpr std::int32_t kKindWheel = 2;
inline constexpr std::int32_t kKindKey = 3;

// One event to post, as plain numbers.
struct Posting {
  std::int32_t kind = kKindMotion;
  double x = 0;  // global display space, in points
  double y = 0;
  std::int32_t button = 0;
  std::int32_t down = 0;
  std::int32_t key = 0;  // virtual key code
  double dx = 0;         // wheel amounts in pixels
  double dy = 0;
  std::int32_t count = 0;  // UTF-16 units of the text passed beside
  std::uint64_t flags = 0;
  std::int32_t clicks = 0;           // click state of a button event
  std::int32_t preserve_cursor = 0;  // non-zero: at the pointer, not at (x, y)
};

// Creates and posts one event, carrying `count` UTF-16 units at `text`
// when both are non-zero: 1 when it was posted, 0 when nothing was.
std::int32_t Post(const Posting& p, const std::uint16_t* text);

// 1 when the process is trusted for Accessibility; non-zero prompt lets the
// system ask the user first.
std::int32_t Trusted(std::int32_t prompt);

}  // namespace desktopinput::bridge

#endif  // DESKTOPINPUT_NATIVE_DARWIN_H_
