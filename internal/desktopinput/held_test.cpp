#include "desktopinput/held.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace desktopinput {
namespace {

using Loans = std::vector<std::pair<unsigned, std::uint64_t>>;

TEST(HeldRecord, KeysAndButtonsAreMarkedAndClearedOneByOne) {
  HeldRecord r;
  EXPECT_TRUE(r.Empty());
  // Both ends of each range and a word boundary; beyond it, nothing.
  for (unsigned key : {0u, 63u, 64u, 255u, HeldRecord::kKeys - 1}) r.MarkKey(key, true);
  r.MarkKey(HeldRecord::kKeys, true);
  r.MarkButton(1, true);
  r.MarkButton(HeldRecord::kButtons - 1, true);
  r.MarkButton(HeldRecord::kButtons, true);
  EXPECT_EQ(r.Keys(), (std::vector<unsigned>{0, 63, 64, 255, HeldRecord::kKeys - 1}));
  EXPECT_EQ(r.Buttons(), (std::vector<unsigned>{1, HeldRecord::kButtons - 1}));
  EXPECT_FALSE(r.KeyMarked(HeldRecord::kKeys));
  r.MarkKey(64, false);
  r.MarkKey(64, false);  // twice: still just up
  r.MarkButton(1, false);
  EXPECT_EQ(r.Keys(), (std::vector<unsigned>{0, 63, 255, HeldRecord::kKeys - 1}));
  EXPECT_TRUE(r.KeyMarked(63));
  EXPECT_FALSE(r.KeyMarked(64));
  EXPECT_FALSE(r.Empty());
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(r.Keys().empty());
}

TEST(HeldRecord, LoansAreReplacedGivenBackAndBounded) {
  HeldRecord r;
  ASSERT_TRUE(r.Lend(200, 0x1004e2d));
  ASSERT_TRUE(r.Lend(201, 0x61));
  ASSERT_TRUE(r.Lend(200, 0x1006587));  // lent again to another character
  EXPECT_EQ(r.Lent(), (Loans{{200, 0x1006587}, {201, 0x61}}));
  EXPECT_FALSE(r.Empty());
  r.GiveBack(200);
  r.GiveBack(7);  // never lent
  EXPECT_EQ(r.Lent(), (Loans{{201, 0x61}}));
  // Its slot is reused; the record holds at most kLent loans.
  for (unsigned k = 0; k < HeldRecord::kLent - 1; ++k) ASSERT_TRUE(r.Lend(1000 + k, 1));
  EXPECT_FALSE(r.Lend(5000, 1));
  EXPECT_TRUE(r.Lend(201, 0x62));  // one already lent still changes
  EXPECT_EQ(r.Lent().size(), HeldRecord::kLent);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(r.Lent().empty());
}

}  // namespace
}  // namespace desktopinput
