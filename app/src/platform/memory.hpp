#pragma once
// The process's memory as the allocator and the kernel see it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kovalin::platform::memory {

/// Allocator arenas the program allows. glibc gives every thread that meets
/// a locked arena one of its own, up to eight per core; the runs of the
/// blocking pool and the optimiser then each keep tens of megabytes that are
/// never handed back. Two keep the same speed at a fraction of the memory.
inline constexpr int kMallocArenas = 2;
/// Set, it wins over kMallocArenas (the allocator reads it itself).
inline constexpr const char* kArenaVariable = "MALLOC_ARENA_MAX";

/// Caps the allocator's arenas at kMallocArenas unless kArenaVariable is
/// set. Call first thing in main, before any thread starts. False when the
/// allocator refused the setting or the variable was set.
bool limit_malloc_arenas();

/// The bytes of the process resident in memory now, or nothing where that
/// cannot be read.
std::optional<uint64_t> resident_bytes();

/// Asks for huge pages over the whole 2 MiB pages of the fresh buffer
/// [p, p + bytes), before it is first written. A file of a million bars
/// fills tens of thousands of small pages, and the first touch of each is a
/// page fault that costs more than the work on the bytes in it. Only
/// advice: where huge pages are off, nothing changes; a buffer under 4 MiB
/// is left alone.
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace kovalin::platform::memory
