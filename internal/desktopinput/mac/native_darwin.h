// The native event bridge: the one layer that creates and posts macOS input
// events and asks for the Accessibility trust. Only plain values cross it;
// every native object it creates is released before it returns. It checks no
// argument and reports failure only by a result of 0. Loop thread only.
#ifndef DESKTOPINPUT_NATIVE_DARWIN_H_
#define DESKTOPINPUT_NATIVE_DARWIN_H_

#include <cstdint>

namespace desktopinput {

// Event kinds of input().
inline constexpr std::int32_t kKindMotion = 0;
inline constexpr std::int32_t kKindButton = 1;
inline constexpr std::int32_t kKindWheel = 2;
inline constexpr std::int32_t kKindKey = 3;

// Creates and posts one event: 1 when it was posted, 0 when nothing was.
std::int32_t input(std::int32_t kind, double x, double y, std::int32_t button, std::int32_t down,
                   std::int32_t key, double dx, double dy, const std::uint16_t* text,
                   std::int32_t count, std::uint64_t flags, std::int32_t clicks,
                   std::int32_t preserveCursor);

// 1 when the process is trusted for Accessibility; non-zero prompt lets the
// system ask the user first.
std::int32_t permission(std::int32_t prompt);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_NATIVE_DARWIN_H_
