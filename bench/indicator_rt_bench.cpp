// The replay's indicator states and filter, one parent bar at a time.
//
// - IndicatorRt/<form>: one update per bar over a year of 5-minute parents
//   (both sessions). Goals: under 50 ns per bar for RSI, SMA, EMA, MACD,
//   the stochastic (14, 5, 4) and VWAP; under 2 us for RCI(26).
// - RuntimeFilter/<condition>: one parent fed and one evaluation per bar, the
//   work a replay does per parent with one indicator condition.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"

namespace {

namespace rt = zu225_vavivavu::r2::runtime_detector::indicator_rt;
namespace ct = zu225_vavivavu::platform::civil_time;

// Feeds a synthetic year of 5-minute bars, one at a time, to the replay's indicator states and to
// its runtime filter. The bars are made once as parallel columns, where one index means the same
// bar in each, and every benchmark reads that same series. Each iteration builds a fresh state and
// runs it through the whole year in time order, because a state carries what it learned from
// earlier bars. Time is reported per bar, so the forms can be compared directly.
struct Parents {
  std::vector<double> highs, lows, closes, volumes;
  std::vector<int64_t> times;
};

// 245 trading days of a day session (08:45-15:45) and a night session
// (17:00-06:00) in 5-minute parents, prices in 5-yen ticks.
const Parents& year_of_parents() {
  static const Parents p = [] {
    Parents out;
    // A fixed start makes the series the same in every run. It must not be zero, since the
    // xorshift steps below would then give zero for ever.
    uint64_t x = 88172645463325252ULL;
    double price = 38'000;
    int64_t day = ct::unix_seconds_from_jst(ct::DateTime{ct::Date{2025, 1, 6}, 0, 0, 0});
    for (int d = 0; d < 245; ++d, day += 86'400) {
      const auto session = [&](int64_t from, int64_t to) {
        for (int64_t t = from; t < to; t += 300) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          // The remainder is cast to int before 3 is taken off, otherwise small values would wrap
          // as unsigned. The step is -15 to +15 yen: a remainder of 6 moves 38,000 to 38,015.
          price += 5.0 * static_cast<double>(static_cast<int>(x % 7) - 3);
          out.closes.push_back(price);
          out.highs.push_back(price + 5.0 * static_cast<double>(x % 3));
          // High and low lie 0, 5 or 10 yen from the close, so low <= close <= high holds. Shifted
          // bits keep the low and the volume from simply following the high's remainder.
          out.lows.push_back(price - 5.0 * static_cast<double>((x >> 8) % 3));
          out.volumes.push_back(static_cast<double>((x >> 16) % 200));
          out.times.push_back(t);
        }
      };
      // The end is exclusive, so the day session gives 84 bars, the last at 15:40, and the night
      // 156, up to 30:00, which is 06:00 the next morning. That makes 240 bars a day and 58,800 in
      // all. The days follow each other without weekends, and each night ends before the next day
      // session, so times keep rising.
      session(day + 8 * 3600 + 45 * 60, day + 15 * 3600 + 45 * 60);
      session(day + 17 * 3600, day + 30 * 3600);
    }
    return out;
  }();
  return p;
}

template <class Make>
void run_state(benchmark::State& state, Make make) {
  const Parents& p = year_of_parents();
  for (auto _ : state) {
    // Made inside the timed loop so that no iteration starts warmed up by the one before; its cost
    // is spread over the year's bars.
    rt::IndicatorRtState s = make();
    size_t present = 0;
    for (size_t i = 0; i < p.closes.size(); ++i) {
      // Summing the results gives DoNotOptimize a value that depends on every update, so the work
      // cannot be dropped.
      present += s.on_bar_full(p.highs[i], p.lows[i], p.closes[i], p.volumes[i], p.times[i]);
    }
    benchmark::DoNotOptimize(present);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.closes.size()));
  // An inverted rate gives seconds per bar, printed with a unit prefix. A pass of 2.94 ms over
  // 58,800 bars reads as 50n.
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations() * p.closes.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Rsi(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::RsiRtState(14)}; });
}
void BM_Sma(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::SmaRtState(25)}; });
}
void BM_Ema(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::EmaRtState(25)}; });
}
void BM_Macd(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::MacdRtState(12, 26)}; });
}
void BM_Stc(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::StcRtState(14, 5, 4)}; });
}
void BM_Vwap(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::VwapRtState("session")}; });
}
void BM_Rci(benchmark::State& s) {
  run_state(s, [] { return rt::IndicatorRtState{rt::RciRtState(26)}; });
}

BENCHMARK(BM_Rsi)->Name("IndicatorRt/rsi14")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sma)->Name("IndicatorRt/sma25")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ema)->Name("IndicatorRt/ema25")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Macd)->Name("IndicatorRt/macd12_26")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stc)->Name("IndicatorRt/stc14_5_4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vwap)->Name("IndicatorRt/vwap_session")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rci)->Name("IndicatorRt/rci26")->Unit(benchmark::kMillisecond);

// Period and threshold stay as a default-constructed condition has them. The pair of names must be
// one that try_from_single turns into a state, as the loop uses it directly.
void BM_Filter(benchmark::State& state, const char* indicator, const char* condition) {
  rt::IndicatorCondition c;
  c.indicator = indicator;
  c.condition = condition;
  c.cross_lookback = 3;
  const Parents& p = year_of_parents();
  for (auto _ : state) {
    std::optional<rt::RuntimeFilterState> f = rt::RuntimeFilterState::try_from_single(c);
    size_t passed = 0;
    for (size_t i = 0; i < p.closes.size(); ++i) {
      // The close goes in before the evaluation, so bar i is judged with its own close included;
      // swapping the two calls would judge it on the bar before. The side alternates, with even
      // bars passing true.
      f->on_parent_close(p.closes[i]);
      passed += f->evaluate_for(i % 2 == 0).passed;
    }
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.closes.size()));
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations() * p.closes.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Filter, rsi_above_value, "rsi", "above_value")
    ->Name("RuntimeFilter/rsi_above_value")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Filter, rsi_cross_up_value, "rsi", "cross_up_value")
    ->Name("RuntimeFilter/rsi_cross_up_value")
    ->Unit(benchmark::kMillisecond);

}  // namespace
