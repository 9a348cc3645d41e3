// The exit checker following one long position over one million ordinary
// minutes, with a target, a stop and a trailing stop configured and never
// reached, the way the exit walk of independent trades drives it.
//
// - Without 1-second data. Goal: under 20 ns a minute, no allocation.
//   Beside it a plain loop of the same tests and excursion updates on the
//   same bars: the floor the checker is measured against.
// - With a 1-second source (5,000 minutes of 60 seconds each) in which a
//   minute in ten touches both the target and the stop on its 1-minute bar,
//   so the checker fetches that minute's seconds and walks all 60 of them
//   (the seconds themselves stay inside both levels, so the position lives
//   on). Goal: no allocation per minute.
//
// "per_minute" is the time per checked minute; "allocs_per_minute" counts
// heap allocations while the minutes are checked.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"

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
namespace ec = zu225_vavivavu::engine::exit_checker;

constexpr size_t kMinutes = 1'000'000;
constexpr uint64_t kSourceMinutes = 5'000;
constexpr double kEntry = 30'000;
// 2024-11-05 09:00 Japan time.
constexpr int64_t kFirstUtc = 1'730'764'800;

ec::TradeExitParams params() {
  ec::TradeExitParams p;
  p.mintick = 5;
  p.target_profit = 200;  // 30200
  p.stop_loss = 200;      // 29800
  p.trailing_start = 500;
  p.trailing_offset = 100;
  return p;
}

struct Lcg {
  uint64_t state = 88172645463325252ULL;
  // A whole number of ticks in [-n, n].
  double ticks(int n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return 5.0 * (static_cast<int>((state >> 33) % static_cast<uint64_t>(2 * n + 1)) - n);
  }
};

// A walk that stays within 150 yen of the entry.
double step(Lcg& rng, double price) {
  const double next = price + rng.ticks(3);
  return std::fabs(next - kEntry) > 150 ? price : next;
}

int64_t minute_i_of_utc(int64_t utc) {
  return b1s::utc_ts_to_datetime_i14(utc) / 100;
}

// The run's 1-minute columns, as the exit walk reads them; it builds the
// checked bar from them minute by minute.
struct Minutes {
  std::vector<double> open, high, low, close;
  std::vector<int64_t> datetime_i;
  std::vector<uint16_t> minute_of_day;

  size_t size() const { return open.size(); }
  ec::ExitCheckBar bar(size_t i) const {
    return ec::ExitCheckBar{{},       open[i],       high[i],         low[i],
                            close[i], datetime_i[i], minute_of_day[i]};
  }
};

struct Fixture {
  Minutes plain;    // no level touched
  Minutes touched;  // a minute in ten touches two levels
  b1s::Bars1sSource source;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    Lcg rng;
    double price = kEntry;
    Minutes& m = out.plain;
    for (size_t k = 0; k < kMinutes; ++k) {
      const double open = price;
      price = step(rng, price);
      m.open.push_back(open);
      m.close.push_back(price);
      m.high.push_back(std::fmax(open, price) + 5);
      m.low.push_back(std::fmin(open, price) - 5);
      const int64_t utc = kFirstUtc + static_cast<int64_t>(k) * 60;
      m.datetime_i.push_back(minute_i_of_utc(utc));
      m.minute_of_day.push_back(static_cast<uint16_t>((utc + 32'400) / 60 % 1440));
    }
    out.touched = out.plain;
    for (size_t k = 0; k < kMinutes; k += 10) {
      out.touched.high[k] = 30'250;
      out.touched.low[k] = 29'750;
      out.touched.datetime_i[k] =
          minute_i_of_utc(kFirstUtc + static_cast<int64_t>((k / 10) % kSourceMinutes) * 60);
    }
    std::vector<b1s::Bar1s> seconds;
    seconds.reserve(kSourceMinutes * 60);
    double sp = kEntry;
    for (uint64_t s = 0; s < kSourceMinutes * 60; ++s) {
      b1s::Bar1s bar;
      bar.datetime_i = b1s::utc_ts_to_datetime_i14(kFirstUtc + static_cast<int64_t>(s));
      bar.open = sp;
      sp = step(rng, sp);
      bar.close = sp;
      bar.high = std::fmax(bar.open, bar.close);
      bar.low = std::fmin(bar.open, bar.close);
      seconds.push_back(bar);
    }
    out.source = std::move(*b1s::Bars1sSource::from_bars(std::move(seconds)));
    return out;
  }();
  return f;
}

void run_checker(benchmark::State& state, const Minutes& minutes, const b1s::Bars1sSource* source) {
  const ec::TradeExitParams p = params();
  uint64_t exits = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    ec::ExitChecker checker;
    checker.init_params(p);
    checker.set_computed_stop(true, kEntry, p, std::nullopt);
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (size_t i = 0; i < minutes.size(); ++i) {
      auto r = checker.check_1m_with_kind(minutes.bar(i), {true, kEntry, i}, p, source);
      if (r) ++exits;
      benchmark::DoNotOptimize(r);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(checker);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(minutes.size());
  state.counters["per_minute"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_minute"] = static_cast<double>(allocations) / n;
  state.counters["exits"] = static_cast<double>(exits);
}

void BM_CheckMinutesWithout1s(benchmark::State& state) {
  run_checker(state, fixture().plain, nullptr);
}
BENCHMARK(BM_CheckMinutesWithout1s)->Unit(benchmark::kMillisecond);

void BM_CheckMinutesWith1sTwoLevelsInTen(benchmark::State& state) {
  const Fixture& f = fixture();
  run_checker(state, f.touched, &f.source);
}
BENCHMARK(BM_CheckMinutesWith1sTwoLevelsInTen)->Unit(benchmark::kMillisecond);

// The reference: the same level tests and excursion updates in a plain loop
// over the same columns.
void BM_ReferencePlainLoop(benchmark::State& state) {
  const Minutes& m = fixture().plain;
  const double target = 30'200;
  const double stop = 29'800;
  const double trailing_start = 500;
  uint64_t exits = 0;
  for (auto _ : state) {
    double max_profit = 0;
    double max_adverse = 0;
    int32_t last = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      const bool hit = m.open[i] >= target || m.open[i] <= stop || m.high[i] >= target ||
                       m.low[i] <= stop ||
                       std::fmax(max_profit, m.high[i] - kEntry) >= trailing_start;
      exits += hit ? 1 : 0;
      max_profit = std::fmax(max_profit, m.high[i] - kEntry);
      max_adverse = std::fmax(max_adverse, kEntry - m.low[i]);
      last = m.minute_of_day[i] / 60 * 100 + m.minute_of_day[i] % 60 +
             static_cast<int32_t>(m.datetime_i[i] & 1) + static_cast<int32_t>(m.close[i]) * 0;
    }
    benchmark::DoNotOptimize(max_profit);
    benchmark::DoNotOptimize(max_adverse);
    benchmark::DoNotOptimize(last);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(m.size());
  state.counters["per_minute"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["exits"] = static_cast<double>(exits);
}
BENCHMARK(BM_ReferencePlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
