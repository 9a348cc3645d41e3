// Multi-unit exits over a year of 5-minute parent bars with their 1-minute
// bars (synthetic, 2024-01-04 to 2024-12-27): 10,000 trades split into 4
// units, each unit held about 200 minutes (an expiry of 40 bars and wide
// targets and stops; one unit also trails, one watches a 240-bar exit band,
// one judges every session end and passes it over). A 1-second source holds
// 60 seconds for every entry minute, so every unit enters on seconds.
//
// - One call of resolve_multi_unit_exits() over all trades. Goal: under
//   500 ms on one core.
// - Beside it the plain loop of the same work: one exit checker per unit
//   asked about each minute the unit was held, with nothing else around it.
//   The ratio of the two is the resolver's own cost.
//
// The machine may be shared: compare CPU time beside the wall time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace ib = zu225_vavivavu::engine::intrabar;
namespace ec = zu225_vavivavu::engine::exit_checker;
using namespace zu225_vavivavu::engine::backtest_v2;
using zu225_vavivavu::engine::signal::SignalDirection;
using zu225_vavivavu::models::backtest::UnitExitRule;

constexpr size_t kTrades = 10'000;
constexpr uint64_t kUnits = 4;
constexpr uint64_t kExpiryBars = 40;  // 200 minutes of 5-minute bars

struct Fixture {
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  IntrabarData intrabar;
  SessionBoundaries sessions;
  std::vector<EntrySignal> signals;
  std::vector<TradeDetail> trades;
  TradeExitParams params;
  b1s::Bars1sSource seconds;
  size_t second_count = 0;
  // Per trade its entry minute; per trade and unit the minutes it was held.
  std::vector<size_t> entry_minute;
  std::vector<size_t> held;
  size_t minutes_held = 0;
};

MultiUnitExitInputs inputs_of(const Fixture& f) {
  MultiUnitExitInputs in;
  in.exit_params = &f.params;
  in.signals = f.signals;
  in.highs = f.highs;
  in.lows = f.lows;
  in.opens = f.opens;
  in.closes = f.closes;
  in.datetimes = f.datetimes;
  in.use_reverse_signal = false;
  in.sessions = &f.sessions;
  in.bars_1s = &f.seconds;
  return in;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    synthetic::Options options;
    options.first = {2024, 1, 4};
    options.last = {2024, 12, 27};
    const auto minutes = synthetic::minute_bars(options);
    const auto parents = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    out.intrabar = IntrabarData::build(parents, minutes);
    out.sessions = SessionBoundaries::from_1m_bars(minutes);
    for (const auto& p : parents) {
      out.highs.push_back(dec::to_f64_or_zero(p.high));
      out.lows.push_back(dec::to_f64_or_zero(p.low));
      out.opens.push_back(dec::to_f64_or_zero(p.open));
      out.closes.push_back(dec::to_f64_or_zero(p.close));
      const auto label =
          ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(p.datetime)));
      out.datetimes.emplace_back(label.view());
    }

    // Entries spread over the year, alternating sides, each at the open of
    // its minute; one signal per trade on its parent bar.
    const IntrabarData& d = out.intrabar;
    const size_t n_parents = parents.size();
    std::vector<b1s::Bar1s> seconds;
    seconds.reserve(kTrades * 60);
    for (size_t i = 0; i < kTrades; ++i) {
      const size_t bar = (i * (n_parents - kExpiryBars - 1)) / kTrades;
      const size_t k = d.bar_ranges[bar].first;
      const bool is_long = i % 2 == 0;
      TradeDetail t;
      t.direction = is_long ? "long" : "short";
      t.entry_datetime = std::string(d.label(k).view());
      t.entry_bar_datetime = out.datetimes[bar];
      t.entry_price = d.opens[k];
      out.trades.push_back(t);
      out.entry_minute.push_back(k);
      EntrySignal s;
      s.signal_bar_index = bar;
      s.direction = is_long ? SignalDirection::Long : SignalDirection::Short;
      s.trigger_price = d.opens[k];
      s.signal_bar_high = out.highs[bar];
      s.signal_bar_low = out.lows[bar];
      out.signals.push_back(s);
      synthetic::append_minute_seconds(seconds, d.datetime_i[k], d.opens[k], d.highs[k], d.lows[k],
                                       d.closes[k]);
    }
    out.second_count = seconds.size();
    out.seconds = std::move(*b1s::Bars1sSource::from_bars(std::move(seconds)));

    out.params.mintick = 5;
    out.params.target_profit = 1500;
    out.params.stop_loss = 1500;
    out.params.time_expire_bars = kExpiryBars;
    UnitExitRule trailing;
    trailing.trailing_start = 600;
    trailing.trailing_offset = 400;
    UnitExitRule banded;
    banded.exit_hl_band_length = 240;
    UnitExitRule sessions;
    sessions.session_exit_day = true;
    sessions.session_exit_night = true;
    sessions.session_exit_conditional = true;
    sessions.session_exit_condition_type = "above";
    sessions.session_exit_condition_value1 = 100'000;
    out.params.multi_unit = MultiUnitConfig{kUnits, {trailing, banded, sessions}, std::nullopt};

    // How long each unit was held, from one call.
    std::vector<TradeDetail> resolved = out.trades;
    resolve_multi_unit_exits(resolved, out.intrabar, inputs_of(out));
    const auto& mi = d.datetime_i;
    for (size_t i = 0; i < resolved.size(); ++i) {
      for (const auto& u : *resolved[i].unit_results) {
        const int64_t exit_i = ib::datetime_to_i64(u.exit_datetime);
        const size_t to =
            static_cast<size_t>(std::upper_bound(mi.begin(), mi.end(), exit_i) - mi.begin());
        const size_t held = to > out.entry_minute[i] ? to - out.entry_minute[i] : 1;
        out.held.push_back(held);
        out.minutes_held += held;
      }
    }
    return out;
  }();
  return f;
}

void counters(benchmark::State& state, const Fixture& f) {
  state.counters["trades"] = static_cast<double>(f.trades.size());
  state.counters["units"] = static_cast<double>(kUnits);
  state.counters["minutes"] = static_cast<double>(f.intrabar.datetime_i.size());
  state.counters["avg_minutes_held"] =
      static_cast<double>(f.minutes_held) / static_cast<double>(f.held.size());
  state.counters["seconds"] = static_cast<double>(f.second_count);
}

void BM_MultiUnitExits(benchmark::State& state) {
  const Fixture& f = fixture();
  const MultiUnitExitInputs in = inputs_of(f);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TradeDetail> trades = f.trades;
    state.ResumeTiming();
    resolve_multi_unit_exits(trades, f.intrabar, in);
    benchmark::DoNotOptimize(trades.data());
  }
  counters(state, f);
}
BENCHMARK(BM_MultiUnitExits)->Unit(benchmark::kMillisecond);

// The floor: each unit's checker over the minutes it was held, no more.
void BM_CheckerLoopReference(benchmark::State& state) {
  const Fixture& f = fixture();
  const IntrabarData& d = f.intrabar;
  std::vector<TradeExitParams> unit_params;
  for (uint64_t u = 0; u < kUnits; ++u) unit_params.push_back(f.params.for_unit(u, false));
  for (auto _ : state) {
    size_t exits = 0;
    for (size_t i = 0; i < f.trades.size(); ++i) {
      const TradeDetail& t = f.trades[i];
      const bool is_long = t.direction == "long";
      for (uint64_t u = 0; u < kUnits; ++u) {
        ec::ExitChecker checker;
        checker.init_params(unit_params[u]);
        checker.set_computed_stop(
            is_long, t.entry_price, unit_params[u],
            std::pair{f.signals[i].signal_bar_high, f.signals[i].signal_bar_low});
        const size_t from = f.entry_minute[i];
        const size_t to = std::min(d.datetime_i.size(), from + f.held[i * kUnits + u]);
        for (size_t k = from; k < to; ++k) {
          const auto minute_label = d.label(k);
          const std::string_view label = minute_label.view();
          const ec::ExitCheckBar bar{label,
                                     d.opens[k],
                                     d.highs[k],
                                     d.lows[k],
                                     d.closes[k],
                                     d.datetime_i[k],
                                     ib::datetime_to_minute_of_day(label)};
          const auto hit = checker.check_1m_with_kind(
              bar,
              {is_long, t.entry_price, 0, std::nullopt, std::nullopt,
               k == from ? ec::ExitCheckKind::EntryMinute : ec::ExitCheckKind::Regular,
               k == from ? std::optional<size_t>(0) : std::nullopt, false},
              unit_params[u], &f.seconds);
          if (hit) {
            ++exits;
            break;
          }
        }
      }
    }
    benchmark::DoNotOptimize(exits);
  }
  counters(state, f);
}
BENCHMARK(BM_CheckerLoopReference)->Unit(benchmark::kMillisecond);

}  // namespace
