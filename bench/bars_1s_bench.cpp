// The 1-second source on a mapped month of synthetic seconds (about 1.5
// million records): one minute's bars, as the exit checks ask for them, and
// ten-minute windows with volumes, as the 1-second chart feed asks for them.
// Goal: under 10 µs per minute. Beside them a plain loop of the same work on
// an in-memory array (binary search on the seconds, copy the records out)
// shows what the mapping and the per-bar decoding cost.
//
// Heap allocations are counted while the queries run: "allocs_per_query"
// shows that a query allocates its result vector and nothing per bar.
//
// And the intrabar index over a year of 1-minute bars under 5-minute
// parents, the work of every backtest that resolves inside its bars.
// Goal: under 50 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/ri1v.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Out of line, so that the compiler does not pair the malloc and free it
// sees inside them with new and delete expressions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace intrabar = zu225_vavivavu::engine::intrabar;
namespace md = zu225_vavivavu::models::market_data;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ri1v = zu225_vavivavu::ri1v;

struct Month {
  b1s::SharedBars1sSource source;
  std::vector<int64_t> minutes;        // every minute that has bars, YYYYMMDDhhmm
  std::vector<int64_t> minute_starts;  // the same minutes as UTC seconds
  std::vector<int64_t> seconds;        // the reference's in-memory copy
  struct Plain {
    int64_t utc;
    double open, high, low, close;
    int64_t volume;
  };
  std::vector<Plain> plain;
};

void put(std::vector<unsigned char>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

const Month& month() {
  static const Month m = [] {
    synthetic::Options options;
    options.first = {2025, 3, 1};
    options.last = {2025, 3, 31};
    const std::vector<md::OhlcBar> seconds = synthetic::second_bars(options);
    Month out;
    std::vector<unsigned char> bytes(ri1v::kHeaderSize + ri1v::kRecordSizeV2 * seconds.size());
    std::copy(ri1v::kMagic.begin(), ri1v::kMagic.end(), bytes.begin());
    bytes[ri1v::kVersionOffset] = ri1v::kVersion2;
    put(bytes, ri1v::kCountOffset, seconds.size());
    out.plain.reserve(seconds.size());
    for (size_t i = 0; i < seconds.size(); ++i) {
      const md::OhlcBar& bar = seconds[i];
      const Month::Plain p{ct::to_unix_seconds(bar.datetime), dec::to_f64_or_zero(bar.open),
                           dec::to_f64_or_zero(bar.high),     dec::to_f64_or_zero(bar.low),
                           dec::to_f64_or_zero(bar.close),    bar.volume};
      const size_t at = ri1v::kHeaderSize + ri1v::kRecordSizeV2 * i;
      put(bytes, at, static_cast<uint64_t>(p.utc));
      put(bytes, at + 8, std::bit_cast<uint64_t>(p.open));
      put(bytes, at + 16, std::bit_cast<uint64_t>(p.high));
      put(bytes, at + 24, std::bit_cast<uint64_t>(p.low));
      put(bytes, at + 32, std::bit_cast<uint64_t>(p.close));
      put(bytes, at + 40, static_cast<uint64_t>(p.volume));
      out.plain.push_back(p);
      out.seconds.push_back(p.utc);
      const ct::DateTime jst = ct::jst_from_unix_seconds(p.utc);
      const int64_t minute = intrabar::datetime_to_i64(ct::format_minute_label(jst).view());
      if (out.minutes.empty() || out.minutes.back() != minute) {
        out.minutes.push_back(minute);
        out.minute_starts.push_back(p.utc - p.utc % 60);
      }
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("bars_1s_bench." + std::to_string(::getpid()) + ".bin"))
                                 .string();
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    }
    auto loaded = b1s::Bars1sSource::load(path);
    std::filesystem::remove(path);  // the mapping keeps the bytes
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
      std::abort();
    }
    out.source = std::make_shared<const b1s::Bars1sSource>(std::move(*loaded));
    return out;
  }();
  return m;
}

// Minutes spread over the month in a fixed stride, so successive lookups do
// not sit next to each other in the file.
size_t next_index(size_t i, size_t n) {
  return (i + 7919) % n;
}

void BM_GetBarsForMinute(benchmark::State& state) {
  const Month& m = month();
  size_t i = 0;
  size_t bars = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto r = m.source->get_bars_for_minute(m.minutes[i]);
    bars += (*r)->size();
    benchmark::DoNotOptimize(r);
    i = next_index(i, m.minutes.size());
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_query"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(m.source->count);
  state.counters["bars_per_minute"] =
      static_cast<double>(bars) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetBarsForMinute)->Unit(benchmark::kMicrosecond);

// The reference: the same search and copy on a plain array, without decoding.
void BM_ReferenceMinuteOnArray(benchmark::State& state) {
  const Month& m = month();
  size_t i = 0;
  for (auto _ : state) {
    const int64_t start = m.minute_starts[i];
    auto first = std::lower_bound(m.seconds.begin(), m.seconds.end(), start);
    auto last = std::lower_bound(first, m.seconds.end(), start + 60);
    std::vector<Month::Plain> out;
    out.reserve(60);
    out.insert(out.end(), m.plain.begin() + (first - m.seconds.begin()),
               m.plain.begin() + (last - m.seconds.begin()));
    benchmark::DoNotOptimize(out.data());
    i = next_index(i, m.minutes.size());
  }
}
BENCHMARK(BM_ReferenceMinuteOnArray)->Unit(benchmark::kMicrosecond);

void BM_BarsWithVolumeTenMinutes(benchmark::State& state) {
  const Month& m = month();
  size_t i = 0;
  size_t bars = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const int64_t from = b1s::utc_ts_to_datetime_i14(m.minute_starts[i]);
    const int64_t to = b1s::utc_ts_to_datetime_i14(m.minute_starts[i] + 600);
    auto r = m.source->bars_with_volume(from, to);
    bars += r.size();
    benchmark::DoNotOptimize(r.data());
    i = next_index(i, m.minutes.size());
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_query"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  const double minutes = 10.0 * static_cast<double>(state.iterations());
  state.counters["bars_per_window"] =
      static_cast<double>(bars) / static_cast<double>(state.iterations());
  state.counters["us_per_minute"] =
      benchmark::Counter(minutes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
}
BENCHMARK(BM_BarsWithVolumeTenMinutes)->Unit(benchmark::kMicrosecond);

const std::vector<md::OhlcBar>& year_of_minutes() {
  static const std::vector<md::OhlcBar> bars = [] {
    synthetic::Options options;
    options.first = {2025, 1, 1};
    options.last = {2025, 12, 31};
    return synthetic::minute_bars(options);
  }();
  return bars;
}

void BM_IntrabarBuild(benchmark::State& state) {
  const std::vector<md::OhlcBar>& minutes = year_of_minutes();
  const std::vector<md::OhlcBar> parents = zu225_vavivavu::engine::aggregator::aggregate_bars(
      minutes, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    intrabar::IntrabarData data = intrabar::IntrabarData::build(parents, minutes);
    benchmark::DoNotOptimize(data.bar_ranges);
    state.PauseTiming();
    { intrabar::IntrabarData drop = std::move(data); }  // freeing is not the build's work
    state.ResumeTiming();
  }
  state.counters["minutes"] = static_cast<double>(minutes.size());
  state.counters["parents"] = static_cast<double>(parents.size());
}
BENCHMARK(BM_IntrabarBuild)->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
