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

TEST(KeepFreedMemory, ThresholdsSetFromOutsideAreLeftToTheAllocator) {
  for (const char* variable : {kTrimVariable, kMmapVariable, kTopPadVariable}) {
    ::setenv(variable, "131072", 1);
    EXPECT_FALSE(keep_freed_memory()) << variable;
    ::unsetenv(variable);
  }
}

TEST(AdviseHugePages, MemoryKeepsItsContentsWhateverTheBlock) {
  // Advice on a block that starts and ends inside huge pages, a short one
  // and none at all: the written bytes stay as they were and the rest of the
  // block can still be written.
  constexpr size_t kSize = (9u << 20) + 12345;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 7, kSize / 2);
  advise_huge_pages(block.get() + 3, kSize - 3);
  advise_huge_pages(block.get(), 4096);
  advise_huge_pages(nullptr, kSize);
  std::memset(block.get() + kSize / 2, 9, kSize - kSize / 2);
  for (size_t i : {size_t{0}, kSize / 2 - 1, size_t{2} << 20, kSize / 2, kSize - 1}) {
    EXPECT_EQ(block[i], i < kSize / 2 ? 7 : 9) << i;
  }
}

}  // namespace
}  // namespace kovalin::platform::memory
