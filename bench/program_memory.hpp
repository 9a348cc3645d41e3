#pragma once
// The allocator settings the program makes first thing in main, made by a
// benchmark before its first run, so that its figures are those of the
// program: freed memory is kept for the next run (platform::memory).
// KOVALIN_BENCH_RETURN_MEMORY=1 leaves the allocator's defaults, so that one
// binary shows both:
//
//   event_sink_bench
//   KOVALIN_BENCH_RETURN_MEMORY=1 event_sink_bench
//
// Include it in one file of a benchmark program only.

#include <cstdlib>

#include "platform/memory.hpp"

namespace kovalin::bench {

/// Whether the program's settings were made; report it as a counter.
inline const bool kKeepsFreedMemory = [] {
  if (std::getenv("KOVALIN_BENCH_RETURN_MEMORY") != nullptr) return false;
  return kovalin::platform::memory::keep_freed_memory();
}();

}  // namespace kovalin::bench
