// Wheel travel into whole steps: the carried remainder, the cut, and that
// any split of the same travel makes the steps the whole makes.
//
// DESKTOPINPUT_WHEEL_SEED sets the seed of the random splits (by default a
// fresh one); every run prints it, and a failure prints the case.
#include "desktopinput/wheel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace desktopinput {
namespace {

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

struct Step {
  double pixels;
  int steps;
};

// Runs each case's events through a fresh axis, checking every answer and
// that what is carried stays below one step.
void ExpectSteps(WheelRate rate, const char* what, const std::vector<Step>& events) {
  SCOPED_TRACE(what);
  WheelAxis axis(rate);
  for (const Step& s : events) {
    SCOPED_TRACE(s.pixels);
    EXPECT_EQ(axis.Steps(s.pixels), s.steps);
    EXPECT_LT(std::fabs(axis.Remainder()), 1);
  }
}

TEST(Wheel, CarriesTheRemainderPerDirection) {
  struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"160 px is exactly 3 clicks", {{160, 3}, {-160, -3}}},
      {"one click's worth", {{160.0 / 3, 1}}},
      {"slow scrolling adds up", {{20, 0}, {20, 0}, {20, 1}, {20, 0}, {20, 0}, {70, 2}}},
      {"a flip drops the remainder", {{50, 0}, {-50, 0}, {-10, -1}}},
      {"a flip keeps whole clicks", {{100, 1}, {-100, -1}}},
      {"zero and -0 change nothing", {{40, 0}, {0, 0}, {-0.0, 0}, {20, 1}}},
      {"the largest event", {{1000, 18}, {1000, 19}}},
      {"far beyond is cut", {{1e300, kWheelClickRate.max_steps}, {1, 0}}},
      {"NaN is nothing", {{std::numeric_limits<double>::quiet_NaN(), 0}, {53.34, 1}}},
  };
  for (const auto& c : cases) ExpectSteps(kWheelClickRate, c.what, c.steps);
}

// Splits that once lost a click to rounding: what is left of the travel after
// whole clicks is counted exactly, so a remainder worth a click makes one.
TEST(Wheel, SplitsMakeTheClicksOfTheWhole) {
  struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one wheel of 320 px", {{320, 6}}},
      {"eight of 40 px make the same 6",
       {{40, 0}, {40, 1}, {40, 1}, {40, 1}, {40, 0}, {40, 1}, {40, 1}, {40, 1}}},
      {"four of 40 down, four of 40 up: 3 and 3",
       {{40, 0}, {40, 1}, {40, 1}, {40, 1}, {-40, 0}, {-40, -1}, {-40, -1}, {-40, -1}}},
      {"three of a click's worth", {{160.0 / 3, 1}, {160.0 / 3, 1}, {160.0 / 3, 1}}},
      {"eight of 20 px are 160 px",
       {{20, 0}, {20, 0}, {20, 1}, {20, 0}, {20, 0}, {20, 1}, {20, 0}, {20, 1}}},
  };
  for (const auto& c : cases) ExpectSteps(kWheelClickRate, c.what, c.steps);
}

// One random case: a run of same-signed parts, each a whole number of 1/64
// px, so that their sum is exact. Returns the parts in 1/64 px.
std::vector<std::int64_t> RandomRun(std::mt19937_64& rng, int sign) {
  const int parts = std::uniform_int_distribution<int>(1, 40)(rng);
  // Mostly small parts as a trackpad sends, sometimes a whole wheel's.
  const std::int64_t most = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 64000 : 64 * 60;
  std::vector<std::int64_t> run;
  run.reserve(static_cast<std::size_t>(parts));
  for (int i = 0; i < parts; ++i) {
    run.push_back(sign * std::uniform_int_distribution<std::int64_t>(1, most)(rng));
  }
  return run;
}

TEST(Wheel, RandomSplitsMakeTheStepsOfTheirSum) {
  const std::uint64_t seed = EnvNumber("DESKTOPINPUT_WHEEL_SEED", std::random_device{}());
  std::printf("wheel: DESKTOPINPUT_WHEEL_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // The X toolkits' clicks, Windows' wheel units, and a rate with nothing
  // round about it.
  const WheelRate rates[] = {kWheelClickRate, {120, 100, 1000000}, {7, 33, 1000}};
  for (const WheelRate& rate : rates) {
    for (int n = 0; n < 2000; ++n) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", rate " << rate.steps << "/"
                                        << rate.pixels << ", case " << n);
      // Runs of alternating direction: a change of direction drops what was
      // carried, so each run must make the steps of its own sum.
      WheelAxis axis(rate);
      int sign = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? 1 : -1;
      const int runs = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int r = 0; r < runs; ++r, sign = -sign) {
        const std::vector<std::int64_t> run = RandomRun(rng, sign);
        std::int64_t sum = 0, made = 0;
        for (std::int64_t part : run) {
          sum += part;
          made += axis.Steps(static_cast<double>(part) / 64);
        }
        // Whole steps of the sum, toward zero, in exact integers.
        const std::int64_t step = std::int64_t{64} * rate.pixels;  // in 1/64 px
        const std::int64_t want = sum * rate.steps / step;
        ASSERT_EQ(made, want) << "run " << r << " of " << run.size() << " parts, " << sum
                              << "/64 px";
        const double left =
            static_cast<double>(sum * rate.steps % step) / static_cast<double>(step);
        ASSERT_DOUBLE_EQ(axis.Remainder(), left);
      }
    }
  }
}

}  // namespace
}  // namespace desktopinput
