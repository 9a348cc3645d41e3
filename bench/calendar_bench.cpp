// Slot lookup of the parent-bar grid over a long 1-minute series: the work
// the 1-minute bar cache does once per timeframe, and the builders per push.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace pb = zu225_vavivavu::engine::parent_bar;
namespace tv = zu225_vavivavu::engine::tv_rules;

constexpr size_t kMinutes = 1'000'000;

// One million consecutive minutes from 2024-01-01 00:00 (about 694 days),
// weekends, holidays and the 2024-11-05 cut-over included.
struct Series {
  std::vector<ct::Date> dates;
  std::vector<uint32_t> minutes;
};

const Series& series() {
  static const Series s = [] {
    Series out;
    out.dates.reserve(kMinutes);
    out.minutes.reserve(kMinutes);
    ct::Date d{2024, 1, 1};
    uint32_t m = 0;
    for (size_t i = 0; i < kMinutes; ++i) {
      out.dates.push_back(d);
      out.minutes.push_back(m);
      if (++m == 1440) {
        m = 0;
        d = ct::add_days(d, 1);
      }
    }
    return out;
  }();
  return s;
}

void run(pb::StartsCache& cache, const tv::HolidayCalendar& calendar, uint32_t timeframe) {
  const Series& s = series();
  size_t found = 0;
  for (size_t i = 0; i < kMinutes; ++i) {
    const auto slot = pb::bar_slot_for_minute(s.dates[i], s.minutes[i], timeframe, calendar, cache);
    found += slot.has_value();
  }
  benchmark::DoNotOptimize(found);
}

// A fresh cache each time: every date's starts are built once, then looked up.
void BM_BarSlotForMinute_FreshCache(benchmark::State& state) {
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
  series();
  for (auto _ : state) {
    pb::StartsCache cache;
    run(cache, calendar, timeframe);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMinutes);
}
BENCHMARK(BM_BarSlotForMinute_FreshCache)->Arg(5)->Arg(45)->Arg(240)->Unit(benchmark::kMillisecond);

// Every date already cached: the per-minute lookup alone.
void BM_BarSlotForMinute_WarmCache(benchmark::State& state) {
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
  pb::StartsCache cache;
  run(cache, calendar, timeframe);
  for (auto _ : state) run(cache, calendar, timeframe);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMinutes);
}
BENCHMARK(BM_BarSlotForMinute_WarmCache)->Arg(5)->Arg(45)->Arg(240)->Unit(benchmark::kMillisecond);

// The whole series as the 1-minute bar cache precomputes it.
void BM_PrecomputeParentGroupSlots(benchmark::State& state) {
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  const Series& s = series();
  for (auto _ : state) {
    auto slots = pb::precompute_parent_group_slots(timeframe, s.dates, s.minutes);
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMinutes);
}
BENCHMARK(BM_PrecomputeParentGroupSlots)->Arg(5)->Arg(240)->Unit(benchmark::kMillisecond);

}  // namespace
