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

/// Free memory an arena keeps at its top for the next run instead of handing
/// it back to the kernel. A run's answer (a replay's events and their JSON
/// values, a backtest's trades) is tens to hundreds of megabytes built afresh
/// each time; memory handed back is faulted in again page by page on the next
/// run, which on a virtual machine costs several times the work of building
/// the answer. With kMallocArenas arenas, at most twice this stays mapped.
inline constexpr size_t kKeptFreeBytes = size_t{256} << 20;
/// Blocks up to this size come from the arenas, so that they are kept as
/// well; larger ones are mapped apart and handed back when freed. It is the
/// largest threshold the allocator takes.
inline constexpr size_t kMappedBlockBytes = size_t{32} << 20;
/// Free room an arena keeps past its top. An arena of a thread other than
/// main's is a chain of 64 MiB heaps, and glibc unmaps a heap the moment it
/// is wholly free unless this much room would then be missing; the trim
/// threshold is never asked. A run on the blocking pool's thread (a backtest
/// of five years of minutes) outgrows the first heap, so without a pad of a
/// whole heap it faulted its memory in afresh, thousands of pages, on every
/// call. The pad costs address space only: room not written stays unbacked.
inline constexpr size_t kTopPadBytes = size_t{64} << 20;
/// Set, they win over the settings above (the allocator reads them itself).
inline constexpr const char* kTrimVariable = "MALLOC_TRIM_THRESHOLD_";
inline constexpr const char* kMmapVariable = "MALLOC_MMAP_THRESHOLD_";
inline constexpr const char* kTopPadVariable = "MALLOC_TOP_PAD_";

/// Keeps up to kKeptFreeBytes of freed memory in each arena, the heaps of
/// the other threads' arena kept whole (kTopPadBytes), and serves blocks up
/// to kMappedBlockBytes from the arenas, unless kTrimVariable, kMmapVariable
/// or kTopPadVariable is set. Call first thing in main. False when the
/// allocator refused a setting or a variable was set.
bool keep_freed_memory();

/// The smallest block mapped apart while runs share the arenas (a burst):
/// the columns of a long run, a few megabytes each. Blocks freed at a run's
/// end lie between the blocks of the runs still going, where they stay
/// resident beside the fresh memory the next run lays past them; a burst of
/// two-year backtests kept some 900 MiB so. Mapped apart, a block goes back
/// to the system the moment it is freed. A run alone keeps kMappedBlockBytes
/// and the speed of memory already faulted in.
inline constexpr size_t kBurstMappedBlockBytes = size_t{4} << 20;

/// While `apart`, serves blocks of kBurstMappedBlockBytes and more apart
/// from the arenas; otherwise from kMappedBlockBytes again. Does nothing
/// unless keep_freed_memory() applied its settings (a variable set by the
/// user wins here too).
void map_large_blocks_apart(bool apart);

/// Hands the free memory of every arena back to the system, the kept
/// kKeptFreeBytes among it. For the end of a burst of runs: the arenas then
/// hold the free memory of all the runs that were in flight at once, spread
/// between blocks still in use where no trim of an arena's top reaches it.
void give_back_free_memory();

/// The bytes of the process resident in memory now, or nothing where that
/// cannot be read.
std::optional<uint64_t> resident_bytes();

/// Asks the kernel to back the whole 2 MiB pages of [p, p + bytes) with huge
/// pages: fresh memory written once front to back right after it was
/// allocated (a large answer, a column of a period) then faults in a few
/// hundred times instead of tens of thousands. Only advice, and nothing for
/// blocks of less than two huge pages.
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace kovalin::platform::memory
