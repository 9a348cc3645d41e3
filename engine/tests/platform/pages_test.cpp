/*
 * Checks the rounding of block sizes to 2 MiB pages and that advice on a block never changes its
 * bytes.
 */
#include "zu225_vavivavu/platform/pages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace zu225_vavivavu::platform::pages {
namespace {

constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kSmall = size_t{4} << 10;

TEST(PagesTest, LargeBlocksGrowToWholeHugePagesWithRoomForTheHeader) {
  // The three checks together allow one answer. 3 * kHuge - kSmall already fits and stays; one
  // byte more must give 4 * kHuge - kSmall.
  for (const size_t bytes : {2 * kHuge, 2 * kHuge + 1, 3 * kHuge - kSmall, 3 * kHuge - kSmall + 1,
                             3 * kHuge, size_t{9'600'000}, 40 * kHuge + 17}) {
    const size_t asked = huge_page_block_bytes(bytes);
    EXPECT_GE(asked, bytes) << bytes;
    EXPECT_LT(asked - bytes, kHuge) << bytes;
    EXPECT_EQ((asked + kSmall) % kHuge, 0u) << bytes;
  }
}

TEST(PagesTest, SmallBlocksAreLeftAsAsked) {
  for (const size_t bytes : {size_t{0}, size_t{1}, kSmall, kHuge, 2 * kHuge - 1}) {
    EXPECT_EQ(huge_page_block_bytes(bytes), bytes);
  }
}

TEST(PagesTest, AdviceLeavesTheBlockAsItWas) {
  std::vector<unsigned char> block(huge_page_block_bytes(3 * kHuge), 0x5a);
  advise_whole_block(block.data(), block.size());
  // A null pointer and a one-byte size must pass without a crash.
  advise_whole_block(nullptr, block.size());
  advise_whole_block(block.data(), 1);
  for (size_t i = 0; i < block.size(); i += kSmall / 2) ASSERT_EQ(block[i], 0x5a) << i;
}

}  // namespace
}  // namespace zu225_vavivavu::platform::pages
