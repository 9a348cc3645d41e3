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

/// The size to ask the allocator for, at least `bytes`, such that a block
/// it maps afresh is a whole number of huge pages long: the kernel then maps
/// it from a huge-page boundary, and with advise_whole_block() none of it is
/// left on small pages. `bytes` itself below two huge pages.
size_t huge_page_block_bytes(size_t bytes);

/// advise_huge_pages() over every small page [p, p + bytes) touches, so that
/// the huge pages at the ends of a block aligned as above are covered too.
void advise_whole_block(const void* p, size_t bytes);

}  // namespace zu225_vavivavu::platform::pages
