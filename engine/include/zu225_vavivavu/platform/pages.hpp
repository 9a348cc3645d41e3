#pragma once
// Advice to the kernel about the pages of a block of memory.

#include <cstddef>

namespace zu225_vavivavu::platform::pages {

/// Asks the kernel to back the whole 2 MiB pages of [p, p + bytes) with huge
/// pages: fresh memory written once front to back right after it was
/// allocated (a run's trade list, a large answer, a column of a period) then
/// faults in a few hundred times instead of tens of thousands. Only advice,
/// and nothing for blocks of less than two huge pages.
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace zu225_vavivavu::platform::pages
