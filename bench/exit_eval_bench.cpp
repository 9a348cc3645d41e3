// The minute close's per-unit and per-minute work:
// - run_exit_checker_for_bar on a minute that touches neither level, without
//   1-second bars (goal: under 2 us a call) and with the minute's 60 seconds
//   (the minute touches both levels, so the checker walks them; goal: under
//   10 us a call);
// - resolve_entries for three signals of a flat position with two units
//   (goal: under 1 us a call).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "zu225_vavivavu/r2/exit_eval.hpp"
#include "zu225_vavivavu/r2/resolve_entries.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ee = zu225_vavivavu::r2::exit_eval;
namespace re = zu225_vavivavu::r2::resolve_entries;
namespace t = zu225_vavivavu::r2::types;
using zu225_vavivavu::platform::civil_time::DateTime;

// Both checker benchmarks enter long at 38000 with these distances, so the target lies at 38050
// and the stop at 37970. The bars and seconds below are priced around those two levels, so
// changing either distance can change which path is measured.
ee::TradeExitParamsSnapshot params() {
  auto p = ee::TradeExitParamsSnapshot::minimal_for_test(5);
  p.target_profit = 50;
  p.stop_loss = 30;
  return p;
}

std::vector<ee::Bar1s> seconds_of_the_minute() {
  std::vector<ee::Bar1s> out;
  for (uint32_t s = 0; s < 60; ++s) {
    ee::Bar1s b;
    // The time is packed as decimal digits, so adding s changes just the seconds while it stays
    // below 60: s = 59 gives 20260901100559, matching the text label.
    b.datetime_i = 20260901100500 + s;
    const int n = std::snprintf(b.datetime.chars.data(), b.datetime.chars.size(),
                                "2026-09-01 10:05:%02u", s);
    // snprintf returns the length without the terminating null, here 19, which fits the narrow
    // size field.
    b.datetime.size = static_cast<uint8_t>(n);
    b.open = b.close = 38000;
    // A high of 38010 and a low of 37990 reach neither level, so no second settles the exit and
    // the walk has all 60 to go through.
    b.high = 38010;
    b.low = 37990;
    out.push_back(b);
  }
  return out;
}

void BM_ExitCheckerMinuteOnly(benchmark::State& state) {
  const auto p = params();
  const auto snap = ee::init_checker_snapshot_for_entry(true, 38000, p, std::nullopt, 20260901093015);
  // High 38020 stays under 38050 and low 37990 above 37970.
  const auto bar = synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, 38000, 38020, 37990, 38010);
  for (auto _ : state) {
    auto r = ee::run_exit_checker_for_bar(
        snap, p, bar, {.is_long = true, .entry_price = 38000, .bar_index = 7, .unit_index = 0});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExitCheckerMinuteOnly);

void BM_ExitCheckerWith60Seconds(benchmark::State& state) {
  const auto p = params();
  const auto snap = ee::init_checker_snapshot_for_entry(true, 38000, p, std::nullopt, 20260901093015);
  // High 38060 and low 37960 pass both levels, so the minute alone can't tell which came first.
  const auto bar = synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, 38000, 38060, 37960, 38010);
  // Built before the loop, so formatting the 60 labels isn't timed.
  const auto seconds = seconds_of_the_minute();
  for (auto _ : state) {
    auto r = ee::run_exit_checker_for_bar(snap, p, bar,
                                          {.is_long = true,
                                           .entry_price = 38000,
                                           .seconds = seconds,
                                           .bar_index = 7,
                                           .unit_index = 0});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExitCheckerWith60Seconds);

void BM_ResolveEntries3(benchmark::State& state) {
  std::vector<t::ObservedSignal> signals(3);
  for (uint64_t i = 0; i < 3; ++i) {
    signals[i].source_signal_index = i;
    signals[i].signal_parent_index = i + 1;
    signals[i].signal.break_price = 30000;
  }
  // The inputs are const and made once, so each iteration resolves the same three signals from the
  // same flat state.
  const t::UnitStateSnapshot flat;
  const t::ExitResolution exits;
  const re::FillSettings fill;
  for (auto _ : state) {
    auto r = re::resolve_entries(flat, signals, exits, fill, std::nullopt, 2);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveEntries3);

}  // namespace
