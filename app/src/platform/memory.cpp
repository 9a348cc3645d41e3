/*
 * Tunes glibc's allocator through mallopt and reports the process's resident memory. A tuning call
 * backs off when the user has set a matching environment variable. keep_freed_memory() records in
 * threshold_ours whether the mapping threshold was taken, and map_large_blocks_apart() changes it
 * later on that condition alone.
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "zu225_vavivavu/platform/pages.hpp"

namespace kovalin::platform::memory {

bool limit_malloc_arenas() {
  if (std::getenv(kArenaVariable) != nullptr) return false;
  return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

namespace {

// Set once keep_freed_memory() chose the mapping threshold, so that a
// threshold the user set is never overwritten.
std::atomic<bool> threshold_ours{false};

bool set_mapped_block_bytes(size_t bytes) {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

}  // namespace

bool keep_freed_memory() {
  for (const char* variable : {kTrimVariable, kMmapVariable, kTopPadVariable}) {
    if (std::getenv(variable) != nullptr) return false;
  }
  // The three settings are tried even if one fails, so a false result can still leave some in
  // force.
  const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes)) == 1;
  const bool mapped = set_mapped_block_bytes(kMappedBlockBytes);
  const bool padded = ::mallopt(M_TOP_PAD, static_cast<int>(kTopPadBytes)) == 1;
  // Depends on the mapping threshold alone: a refused trim or pad setting does not stop later
  // switching.
  threshold_ours.store(mapped, std::memory_order_release);
  return trim && mapped && padded;
}

void map_large_blocks_apart(bool apart) {
  if (!threshold_ours.load(std::memory_order_acquire)) return;
  set_mapped_block_bytes(apart ? kBurstMappedBlockBytes : kMappedBlockBytes);
}

void give_back_free_memory() {
  ::malloc_trim(0);
}

std::optional<uint64_t> resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &total, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  // The second field of statm counts pages: 25600 pages of 4096 bytes give 104857600 bytes.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

void advise_huge_pages(const void* p, size_t bytes) {
  zu225_vavivavu::platform::pages::advise_huge_pages(p, bytes);
}

}  // namespace kovalin::platform::memory
