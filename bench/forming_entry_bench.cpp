// The forming-entry detectors and the entry filter gate, driven second by
// second over a month of 1-second bars in 5-minute parents.
//
// - Forming/<detector>: the parent boundary where one falls, then on_tick()
//   of the second; per second. Goal: under 100 ns per tick.
// - GateEvaluate: R4FilterGate::evaluate() with an own-timeframe RSI, an RSI on
//   15 minutes and an own-timeframe "pb_trend" condition, the parents fed at
//   their boundaries; per second. Goal: under 2 us per evaluation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/runtime_detector/candle_break_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_return_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_return_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_tick_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/r4_filter_gate.hpp"
#include "zu225_vavivavu/r2/runtime_detector/timed_entry_forming_rt.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace rd = zu225_vavivavu::r2::runtime_detector;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
using rd::mtf_filter_rt::Bar1s;
using rd::mtf_filter_rt::OhlcBar;

// One 5-minute bar folded from the seconds. `first` indexes into Month::seconds, and start_utc and
// start_unix are the same instant in two forms, since each detector wants one or the other.
struct Parent {
  size_t first = 0;  // its first second
  double open = 0, high = 0, low = 0, close = 0;
  ct::DateTime start_utc;
  int64_t start_unix = 0;
};

// The three series describe the same span. Seconds are expanded from the minutes and parents are
// folded from the seconds, so changing the synthetic options changes them all together.
struct Month {
  std::vector<OhlcBar> minutes;
  std::vector<Bar1s> seconds;
  std::vector<Parent> parents;
};

// Built once, on the first call, and then shared read-only by every benchmark here, so that all
// detectors are timed on identical input.
const Month& month() {
  static const Month m = [] {
    Month out;
    synth::Options o;
    o.first = ct::Date{2024, 10, 1};
    o.last = ct::Date{2024, 10, 31};
    out.minutes = synth::minute_bars(o);
    for (const OhlcBar& b : out.minutes) {
      synth::append_minute_seconds(out.seconds, rd::mtf_filter_rt::datetime_jst_to_i12(b.datetime),
                                   dec::to_f64_or_zero(b.open), dec::to_f64_or_zero(b.high),
                                   dec::to_f64_or_zero(b.low), dec::to_f64_or_zero(b.close));
    }
    // No real key is negative, so the very first second always opens a parent and parents.back()
    // below is never called on an empty vector.
    int64_t key = -1;
    for (size_t i = 0; i < out.seconds.size(); ++i) {
      const Bar1s& s = out.seconds[i];
      const int64_t minute = s.datetime_i / 100;
      // Dropping the two seconds digits leaves a number ending in HHMM. As 100 is a multiple of 5,
      // the remainder depends on the minute digits alone: 202410010907 gives 202410010905.
      const int64_t k = minute - minute % 5;
      // A parent is opened only when a second falls in it. Gaps in trading leave no empty parents,
      // so neighbouring indexes need not be neighbouring in time.
      if (k != key) {
        key = k;
        Parent p;
        p.first = i;
        // The close is left out here because the shared update below sets it in this same pass,
        // from this same second.
        p.open = p.high = p.low = s.open;
        // Splits the key back into its parts: 202410010905 gives d = 20241001, hence 2024, 10 and
        // 1, and the remaining 0905 gives hour 9 and minute 5.
        const int64_t d = k / 10'000;
        const ct::DateTime jst{{static_cast<int32_t>(d / 10'000), static_cast<uint32_t>(d / 100 % 100),
                                static_cast<uint32_t>(d % 100)},
                               static_cast<uint32_t>(k % 10'000 / 100),
                               static_cast<uint32_t>(k % 100), 0};
        // The key is in Japan time, so it has to be converted: 09:05 there is 00:05 UTC.
        p.start_unix = ct::unix_seconds_from_jst(jst);
        p.start_utc = ct::from_unix_seconds(p.start_unix);
        out.parents.push_back(p);
      }
      Parent& p = out.parents.back();
      p.high = std::max(p.high, s.high);
      p.low = std::min(p.low, s.low);
      // Overwritten by each second, so it ends as the close of the parent's last one.
      p.close = s.close;
    }
    return out;
  }();
  return m;
}

// Calls boundary(index of the new parent) at each parent's first second, then
// tick(second) for every second; counts the entries reported.
template <class Boundary, class Tick>
void drive(benchmark::State& state, Boundary boundary, Tick tick) {
  // Fetched ahead of the timed loop, so that building the month is not timed even for a benchmark
  // that does not call month() itself.
  const Month& m = month();
  uint64_t entries = 0;
  for (auto _ : state) {
    // Every iteration replays the whole month from parent 0. The callbacks rely on this: most of
    // them take p == 0 as the signal to rebuild their state.
    size_t next = 0;
    for (size_t i = 0; i < m.seconds.size(); ++i) {
      // Parent 0 starts at second 0, so boundary(0) runs before the first tick and the optional
      // states are filled before a tick dereferences them. The size test stops the lookup once the
      // last parent has begun.
      if (next < m.parents.size() && m.parents[next].first == i) boundary(next++);
      entries += tick(m.seconds[i]);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.seconds.size()));
  // Rate plus invert yields elapsed time divided by ticks, in seconds, which the console prints
  // with a suffix such as "50n". The work done at parent boundaries is spread over the ticks.
  state.counters["ns_per_tick"] = benchmark::Counter(
      static_cast<double>(state.iterations() * m.seconds.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Averaged per iteration, so the figure does not grow with the number of iterations the library
  // chooses.
  state.counters["entries"] = static_cast<double>(entries) / static_cast<double>(state.iterations());
}

void FormingIr(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::ir_forming_entry_rt::IrFormingEntryRtState> s;
  size_t minute = 0;
  drive(
      state,
      [&](size_t p) {
        // A new replay begins: the detector and the minute cursor must be reset together, or the
        // fresh detector would miss the minutes already passed.
        if (p == 0) {
          s.emplace(5, 5, "09:00", "09:30");
          minute = 0;
        }
        // The minutes that closed before this parent.
        while (minute < m.minutes.size() &&
               ct::to_unix_seconds(m.minutes[minute].datetime) < m.parents[p].start_unix) {
          s->on_1m_bar(m.minutes[minute++]);
        }
        // Stays empty for parent 0, where p - 1 would wrap around. Otherwise parent p - 1 is
        // complete, because this second is the first one after it.
        std::optional<rd::ir_forming_entry_rt::IrCompletedParent> done;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          // The fields are filled by position and several are doubles, so a swapped pair would
          // still compile. The completed-parent types differ in which prices they take and in what
          // order.
          done = rd::ir_forming_entry_rt::IrCompletedParent{p - 1, c.open, c.high, c.low, c.start_utc};
        }
        s->on_parent_boundary(p, m.parents[p].start_utc, done);
      },
      [&](const Bar1s& b) { return s->on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
// One iteration is a whole month of seconds, hence milliseconds; the cost of a single second is in
// ns_per_tick.
BENCHMARK(FormingIr)->Unit(benchmark::kMillisecond);

void FormingIrReturn(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::ir_return_forming_entry_rt::IrReturnFormingEntryRtState> s;
  size_t minute = 0;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) {
          s.emplace(5, 5, "09:00", "09:30", 2, 10, 0);
          minute = 0;
        }
        // The strict comparison holds back the minute that opens together with the parent: at
        // 09:05 the last minute fed is 09:04, since the seconds of 09:05 are still to be ticked.
        while (minute < m.minutes.size() &&
               ct::to_unix_seconds(m.minutes[minute].datetime) < m.parents[p].start_unix) {
          s->on_1m_bar(m.minutes[minute++]);
        }
        std::optional<rd::ir_return_forming_entry_rt::IrReturnCompletedParent> done;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          done = rd::ir_return_forming_entry_rt::IrReturnCompletedParent{p - 1, c.high, c.low,
                                                                         c.close, c.start_utc};
        }
        s->on_parent_boundary(p, done, {});
      },
      [&](const Bar1s& b) { return s->on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
BENCHMARK(FormingIrReturn)->Unit(benchmark::kMillisecond);

void FormingPbReturn(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::pb_return_forming_entry_rt::PbReturnFormingEntryRtState> s;
  // This detector gets no 1-minute bars, so its boundary consists of the completed parent alone.
  drive(
      state,
      [&](size_t p) {
        if (p == 0) s.emplace(7, 2, 10, 5, 0);
        std::optional<rd::pb_return_forming_entry_rt::PbReturnCompletedParent> done;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          done = rd::pb_return_forming_entry_rt::PbReturnCompletedParent{p - 1, c.open, c.high,
                                                                         c.low, c.close};
        }
        s->on_parent_boundary(p, done, {});
      },
      [&](const Bar1s& b) { return s->on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
BENCHMARK(FormingPbReturn)->Unit(benchmark::kMillisecond);

void FormingCandleBreak(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::candle_break_forming_entry_rt::CandleBreakFormingEntryRtState> s;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) {
          // Assigned from a factory function instead of emplaced, with the same effect of
          // replacing the previous iteration's state.
          s = rd::candle_break_forming_entry_rt::CandleBreakFormingEntryRtState::new_with_valid_bars(
              5, 1, true, false, 3, true);
        }
        std::optional<rd::candle_break_forming_entry_rt::CandleBreakCompletedParent> done;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          done = rd::candle_break_forming_entry_rt::CandleBreakCompletedParent{c.open, c.high, c.low,
                                                                               c.close};
        }
        s->on_parent_boundary(p, done);
      },
      [&](const Bar1s& b) { return s->on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
BENCHMARK(FormingCandleBreak)->Unit(benchmark::kMillisecond);

void FormingPb(benchmark::State& state) {
  const Month& m = month();
  // Built once for all iterations, unlike the optional states elsewhere; each boundary overwrites
  // the levels and begins the parent anew.
  rd::pb_forming_entry_rt::PbFormingEntryRtState s;
  s.common.tick_size = 5;
  s.armed = true;
  drive(
      state,
      [&](size_t p) {
        // Levels as a driver would set them: the previous parent's extremes.
        const Parent& c = m.parents[p == 0 ? 0 : p - 1];
        // Parent 0 has no predecessor and takes its own extremes, which also keeps p - 1 from
        // wrapping.
        s.peak = c.high;
        s.bottom = c.low;
        s.common.begin_parent(p);
      },
      [&](const Bar1s& b) { return s.on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
BENCHMARK(FormingPb)->Unit(benchmark::kMillisecond);

void FormingHlBand(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::hl_band_forming_entry_rt::HlBandFormingEntryRtState> s;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) s.emplace(20, 5);
        std::optional<rd::hl_band_forming_entry_rt::HlBandCompletedParent> done;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          done = rd::hl_band_forming_entry_rt::HlBandCompletedParent{p - 1, c.open, c.high, c.low};
        }
        // The parent's open is the open of its first second, so it is already known at the
        // boundary; its high, low and close are not and must not be passed.
        s->on_parent_boundary(p, m.parents[p].open, done);
      },
      // The driver's comparison of the second with the armed triggers.
      [&](const Bar1s& b) -> size_t {
        // Nothing here clears a trigger, so each second at or beyond it counts again, and one
        // second can count for both sides. The "entries" counter is therefore a number of touches.
        return (s->long_trigger && b.high >= *s->long_trigger ? 1 : 0) +
               (s->short_trigger && b.low <= *s->short_trigger ? 1 : 0);
      });
}
BENCHMARK(FormingHlBand)->Unit(benchmark::kMillisecond);

void FormingTimedEntry(benchmark::State& state) {
  std::optional<rd::timed_entry_forming_rt::TimedEntryFormingRtState> s;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) s.emplace(905, true, false);
        // No completed parent is handed over; the index is the only thing updated at a boundary.
        s->parent_index = p;
      },
      [&](const Bar1s& b) { return s->on_tick(b.high, b.low, b.open, b.datetime_i).size(); });
}
BENCHMARK(FormingTimedEntry)->Unit(benchmark::kMillisecond);

void FormingPbTick(benchmark::State& state) {
  const Month& m = month();
  std::optional<rd::pb_tick_rt::PbTickRtState> s;
  size_t parent = 0;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) s.emplace(7);
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          s->on_parent_close(c.high, c.low, c.start_unix);
        }
        // on_tick() takes the parent index as an argument, so the boundary leaves it here for the
        // seconds that follow.
        parent = p;
      },
      [&](const Bar1s& b) -> size_t {
        // The result is an optional, so a second adds at most one entry.
        return s->on_tick(parent, b.high, b.low, b.datetime_i).has_value() ? 1 : 0;
      });
}
BENCHMARK(FormingPbTick)->Unit(benchmark::kMillisecond);

void GateEvaluate(benchmark::State& state) {
  const Month& m = month();
  const auto cond = [](const char* indicator, const char* condition, double threshold,
                       std::optional<uint32_t> tf) {
    rd::mtf_filter_rt::IndicatorCondition c;
    c.indicator = indicator;
    c.condition = condition;
    c.threshold = threshold;
    c.timeframe = tf;
    c.direction_aware = true;
    return c;
  };
  const std::vector<rd::mtf_filter_rt::IndicatorCondition> cs = {
      cond("rsi", "above_value", 40, std::nullopt), cond("rsi", "above_value", 40, 15),
      cond("pb_trend", "between_value", 0.75, std::nullopt)};
  // Built once, outside the timed loop, from the full minute and second series; each replay then
  // starts from a copy.
  const rd::r4_filter_gate::R4FilterGate built =
      rd::r4_filter_gate::R4FilterGate::from_conditions_with_bars_1s(cs, m.minutes, 5, "and",
                                                                     m.seconds);
  std::optional<rd::r4_filter_gate::R4FilterGate> gate;
  uint64_t passed = 0;
  drive(
      state,
      [&](size_t p) {
        if (p == 0) gate = built;
        if (p > 0) {
          const Parent& c = m.parents[p - 1];
          gate->on_parent_close(c.high, c.low, c.close, 0, c.start_unix);
        }
      },
      [&](const Bar1s& b) -> size_t {
        // The last digit of the timestamp is the second's, so even seconds ask for a long and odd
        // ones for a short: 30 of each in a full minute.
        const bool buy = (b.datetime_i & 1) == 0;
        const auto v = gate->evaluate(buy ? rd::forming_entry::R2Direction::Long
                                          : rd::forming_entry::R2Direction::Short,
                                      b.datetime_i, b.close);
        passed += v.passed ? 1 : 0;
        return v.passed ? 1 : 0;
      });
  // `passed` sums over all iterations, so it is divided by all ticks and gives a share between 0
  // and 1, whereas "entries" is a count per month.
  state.counters["passed_share"] =
      static_cast<double>(passed) /
      static_cast<double>(state.iterations() * m.seconds.size());
}
// A fresh copy of the built gate per iteration is timed too (its indicator
// states start empty); small beside a month of evaluations.
BENCHMARK(GateEvaluate)->Unit(benchmark::kMillisecond);

}  // namespace
