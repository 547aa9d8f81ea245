// The point mapping every desktop shares: normalised points onto the first
// and last pixel, rounding each step once, and the range of each desktop's
// coordinate type.
#include "desktopinput/point.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace desktopinput {
namespace {

TEST(Point, MapsOntoFirstAndLastPixelAndRounds) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct {
    double origin = 0, extent = 0, v = 0;
    std::optional<int> want;
  } cases[] = {
      {100, 801, 0, 100},              // first pixel
      {100, 801, 1, 900},              // last pixel, never past the edge
      {100, 801, 0.5, 500},            //
      {-800, 800, 1, -1},              // left of the origin
      {640, 640, 0.5, 960},            // 319.5 rounds away from zero
      {0, 1280, 0.0004, 1},            // 0.5116 rounds up
      {0, 1280, 0.0003, 0},            // 0.3837 rounds down
      {0, 800, -0.0, 0},               //
      {-1, 2, -0.5, -2},               // -1.5: halves round away from zero
      {0, 1, kNaN, std::nullopt},      //
      {kNaN, 800, 0.5, std::nullopt},  //
      {0, kInf, 0.5, std::nullopt},    //
      {0, 1e12, 1, std::nullopt},      // past the 16-bit coordinate range (X11's)
      {32767, 1, 0, 32767},            // the largest 16-bit coordinate
      {-32768, 1, 0, -32768},          // the smallest
      {32767.4, 1, 0, 32767},          //
      {32767.5, 1, 0, std::nullopt},   // would round to 32768
      {-32768.4, 1, 0, -32768},        //
      {-32768.5, 1, 0, std::nullopt},  // would round to -32769
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin << " " << c.extent << " " << c.v);
    EXPECT_EQ(PixelOf<std::int16_t>(c.origin, c.extent, c.v), c.want);
  }
}

TEST(Point, TheRangeIsTheCoordinateTypes) {
  // 32-bit coordinates (Windows') reach past the 16-bit ones.
  EXPECT_EQ(PixelOf<std::int32_t>(32767.5, 1, 0), 32768);
  EXPECT_EQ(PixelOf<std::int32_t>(2147483647.4, 1, 0), 2147483647);
  EXPECT_FALSE(PixelOf<std::int32_t>(2147483647.5, 1, 0).has_value());
  EXPECT_EQ(PixelOf<std::int32_t>(-2147483648.4, 1, 0), -2147483648LL);
  EXPECT_FALSE(PixelOf<std::int32_t>(-2147483648.5, 1, 0).has_value());
  EXPECT_FALSE(PixelOf<std::int32_t>(0, 1e300, 1).has_value());
}

TEST(Point, PointsAreNotRounded) {
  EXPECT_EQ(PointOf(100, 801, 0.5), 500);
  EXPECT_EQ(PointOf(0, 1280, 0.5), 639.5);
  EXPECT_EQ(PointOf(-1600, 1600, 1), -1);
}

}  // namespace
}  // namespace desktopinput
