#include "zu225_vavivavu/platform/pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace zu225_vavivavu::platform::pages {

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;
constexpr uintptr_t kSmall = uintptr_t{4} << 10;

}  // namespace

void advise_huge_pages(const void* p, size_t bytes) {
  if (p == nullptr || bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // A kernel without huge pages refuses and leaves the memory as it is.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t huge_page_block_bytes(size_t bytes) {
  if (bytes < 2 * kHuge) return bytes;
  // The allocator maps a large block with its header in front and rounds
  // the mapping up to small pages; one small page leaves room for that.
  return (bytes + kSmall + kHuge - 1) / kHuge * kHuge - kSmall;
}

void advise_whole_block(const void* p, size_t bytes) {
  if (p == nullptr || bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(p) & ~(kSmall - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes + kSmall - 1) & ~(kSmall - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zu225_vavivavu::platform::pages
