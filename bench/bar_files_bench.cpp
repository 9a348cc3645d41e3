// The bar files over five years of synthetic 1-minute bars (about 1.5
// million, whole-yen prices): the loads of start-up, the whole-file save of
// every rebuild and the tail write of an import of a few bars.
//
// Heap allocations are counted while each benchmark runs ("allocs" per call:
// the file buffer and the bar list, nothing per record). The reference is a
// plain loop of the same reading: one read of the file and the records
// copied into plain structs of doubles.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace dl = kovalin::data_loader;
namespace md = zu225_vavivavu::models::market_data;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace fs = std::filesystem;

const std::vector<md::OhlcBar>& five_years() {
  static const std::vector<md::OhlcBar> bars = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    return synthetic::minute_bars(options);
  }();
  return bars;
}

// A folder of this run's own, removed at exit.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("bar_files_bench_" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder dir;
  return dir.path;
}

// The 1-minute file, written once.
const fs::path& history_file() {
  static const fs::path p = [] {
    fs::path f = folder() / "de225d_1m.bin";
    if (!dl::save_bars_binary(f, five_years())) std::abort();
    return f;
  }();
  return p;
}

void count_allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["bars"] = static_cast<double>(five_years().size());
}

void BM_load_bars_tf(benchmark::State& state) {
  const fs::path& p = history_file();
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto bars = dl::load_bars_tf(p);
    if (!bars || bars->size() != five_years().size()) std::abort();
    benchmark::DoNotOptimize(bars->data());
  }
  count_allocations(state, before);
}
BENCHMARK(BM_load_bars_tf)->Unit(benchmark::kMillisecond);

void BM_load_bars_1m(benchmark::State& state) {
  const fs::path& p = history_file();
  std::freopen("/dev/null", "w", stderr);  // its log lines
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto cache = dl::load_bars_1m(p);
    if (!cache || cache->size() != five_years().size()) std::abort();
    benchmark::DoNotOptimize(cache->bars.data());
  }
  count_allocations(state, before);
}
BENCHMARK(BM_load_bars_1m)->Unit(benchmark::kMillisecond);

// The reference: one read and a plain copy of the records.
struct PlainRecord {
  int64_t time;
  double open, high, low, close;
  int64_t volume;
};

void BM_reference_read_plain(benchmark::State& state) {
  const fs::path& p = history_file();
  const size_t size = fs::file_size(p);
  for (auto _ : state) {
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
    const int fd = ::open(p.c_str(), O_RDONLY);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buffer.get() + got, size - got);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    uint64_t count = 0;
    std::memcpy(&count, buffer.get() + 8, 8);
    std::vector<PlainRecord> records;
    records.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      PlainRecord& r = records.emplace_back();
      std::memcpy(&r, buffer.get() + 32 + 48 * i, sizeof r);
    }
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_reference_read_plain)->Unit(benchmark::kMillisecond);

// The whole save, flush to the disk included.
void BM_save_bars_binary(benchmark::State& state) {
  const fs::path p = folder() / "de225d_save.bin";
  std::freopen("/dev/null", "w", stderr);
  for (auto _ : state) {
    if (!dl::save_bars_binary(p, five_years())) std::abort();
  }
  state.counters["bars"] = static_cast<double>(five_years().size());
}
BENCHMARK(BM_save_bars_binary)->Unit(benchmark::kMillisecond);

// The save's work without its flush: every record encoded into one buffer
// and written with one call, here through the unflushed tail write from
// record 0 of an empty file (no old records to keep, no rename).
void BM_save_work_without_flush(benchmark::State& state) {
  const fs::path p = folder() / "de225d_noflush.bin";
  if (!dl::save_bars_binary(p, {})) std::abort();
  for (auto _ : state) {
    auto j = dl::write_bars_tail_inner(p, 0, five_years(), false);
    if (!j) std::abort();
    state.PauseTiming();
    if (!dl::write_bars_tail_inner(p, 0, {}, false)) std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_save_work_without_flush)->Unit(benchmark::kMillisecond);

// Five bars onto the end of the history, flushed, and put back between runs;
// "bytes_written" counts what the write changes in the file.
void BM_tail_write_5_bars(benchmark::State& state) {
  const fs::path& p = history_file();
  const size_t count = five_years().size();
  const std::vector<md::OhlcBar> five(five_years().end() - 5, five_years().end());
  uint64_t written = 0;
  uint64_t writes = 0;
  const dl::TailIo& sys = dl::system_tail_io();
  const dl::TailIo counting{
      [&](int fd, std::span<const uint8_t> bytes, uint64_t offset) {
        written += bytes.size();
        ++writes;
        return sys.write_at(fd, bytes, offset);
      },
      sys.set_length, sys.flush};
  for (auto _ : state) {
    auto j = dl::write_bars_tail_inner(p, count, five, true, counting);
    if (!j) std::abort();
    state.PauseTiming();
    if (!dl::rollback_bars_tail(p, *j)) std::abort();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(written) / runs;
  state.counters["writes"] = static_cast<double>(writes) / runs;
}
BENCHMARK(BM_tail_write_5_bars)->Unit(benchmark::kMicrosecond);

}  // namespace
