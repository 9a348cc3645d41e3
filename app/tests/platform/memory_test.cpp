#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kovalin::platform::memory {
namespace {

TEST(ResidentBytes, GrowsWithMemoryTouched) {
  const auto before = resident_bytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0u);
  constexpr size_t kSize = 64u << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const auto after = resident_bytes();
  ASSERT_TRUE(after.has_value());
  // Other threads may free a little meanwhile; half the block is plenty.
  EXPECT_GT(*after, *before + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(LimitMallocArenas, AnArenaCountSetFromOutsideIsLeftToTheAllocator) {
  ::setenv(kArenaVariable, "4", 1);
  EXPECT_FALSE(limit_malloc_arenas());
  ::unsetenv(kArenaVariable);
}

}  // namespace
}  // namespace kovalin::platform::memory
