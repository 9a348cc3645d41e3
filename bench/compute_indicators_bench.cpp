// The computed indicators of a run and the judgement of one condition word.
//
// - ComputeIndicators: ten conditions over 300,000 synthetic 1-minute bars,
//   beside the same series (and the cross counts of the conditions with a
//   second line) computed one by one by the indicator functions; goal:
//   within 10 % of their sum.
// - EvaluateSingle: one word at one bar, cycling through words of every
//   kind (comparison, price, line and value crosses, with and without a
//   look-back and the cross-age gate); goal: under 20 ns a call and no heap
//   allocation ("allocs_per_call"); over bars that stay in cache and over
//   the whole series.
// - PbTrendEventsHybrid: the PB-trend events of 15-minute parents over a
//   month of 1-minute and 1-second bars.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/indicators/cross_counter.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

// Constant-initialised, so it is ready even for allocations made by other static initialisers. It
// is atomic because any thread of the program may allocate.
std::atomic<uint64_t> g_allocations{0};

// Results come from memory used before rather than from fresh pages, for
// the indicator computations and their references alike.
const bool g_reuse_memory = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

}  // namespace

// Replaces the global operator for the whole program, library code included, and therefore has to
// stand outside the unnamed namespace. The default array form ends up here too and is counted;
// forms for over-aligned types do not pass through it. Relaxed order is enough because the counter
// guards no other data.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for zero bytes, which would look like a failure here, while operator
  // new has to return a real pointer even for size zero.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so it must go back through free.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call this form when it knows the size. It is replaced as well so that both ways
// of deleting end in free; the size is not needed.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace ind = zu225_vavivavu::engine::indicators;
namespace ev = zu225_vavivavu::engine::indicators::mtf_pb_events;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ind::filter::ComputedIndicator;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

constexpr size_t kBars = 300'000;

// The five vectors run in step: index i is the same bar in each.
struct Columns {
  std::vector<double> high, low, close, volume;
  std::vector<ct::MinuteLabel> labels;
};

// Generated on the first call and kept for the whole program, so the benchmarks share the same
// bars.
const Columns& columns() {
  static const Columns c = [] {
    synthetic::Options options;
    options.first = {2023, 1, 1};
    options.last = {2024, 12, 31};
    Columns out;
    for (const auto& bar : synthetic::minute_bars(options)) {
      // Cuts the two years of bars off at kBars. report_bars divides by kBars and
      // BM_EvaluateSingle walks up to it, so the date range has to yield at least that many bars.
      if (out.close.size() == kBars) break;
      out.high.push_back(dec::to_f64_or_zero(bar.high));
      out.low.push_back(dec::to_f64_or_zero(bar.low));
      out.close.push_back(dec::to_f64_or_zero(bar.close));
      out.volume.push_back(static_cast<double>(bar.volume));
      out.labels.push_back(
          ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime))));
    }
    return out;
  }();
  return c;
}

// The word is a placeholder for computing the indicators; BM_EvaluateSingle puts its own word into
// a copy.
IndicatorCondition condition(std::string indicator, json::Object params) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = json::Value(std::move(params));
  c.condition = "above";
  return c;
}

// The positions matter: the Judged rows refer to them by number, for example 4 for the MACD and 7
// for the 75-bar average. The reference benchmark repeats these indicators by hand, so a change
// here needs the same change there.
const std::vector<IndicatorCondition>& ten_conditions() {
  static const std::vector<IndicatorCondition> c = {
      condition("sma", {{"period1", json::Value(5)}, {"period2", json::Value(25)}}),
      condition("ema", {{"period1", json::Value(12)}, {"period2", json::Value(26)}}),
      condition("rsi", {{"period1", json::Value(14)}}),
      condition("rci", {{"period1", json::Value(9)}, {"period2", json::Value(26)}}),
      condition("macd", {}),
      condition(
          "stc",
          {{"period1", json::Value(14)}, {"period2", json::Value(3)}, {"slowing", json::Value(3)}}),
      condition("vwap", {}),
      condition("sma", {{"period1", json::Value(75)}}),
      condition("ema", {{"period1", json::Value(200)}}),
      condition("rsi", {{"period1", json::Value(9)}, {"period2", json::Value(21)}}),
  };
  return c;
}

// The two flags turn the bar count into seconds per bar: it is multiplied by the iterations,
// divided by the time and inverted. A pass of 60 ms over 300,000 bars shows as 200 ns.
void report_bars(benchmark::State& state) {
  state.counters["bars"] = static_cast<double>(kBars);
  state.counters["s_per_bar"] =
      benchmark::Counter(static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Times only the call itself. Both the combined computation and its reference run through here, so
// neither is charged for freeing its results.
template <class Call>
void run_dropping_results(benchmark::State& state, Call call) {
  // Called for its side effect: the bars are generated now and not inside the first timed pass.
  columns();
  for (auto _ : state) {
    auto result = call();
    benchmark::DoNotOptimize(result);
    // The result is moved into a local whose scope ends while the clock is stopped. Without the
    // move, its memory would be released at the end of the pass, after timing has resumed.
    state.PauseTiming();
    { [[maybe_unused]] auto drop = std::move(result); }
    state.ResumeTiming();
  }
  report_bars(state);
}

void BM_ComputeIndicators(benchmark::State& state) {
  run_dropping_results(state, [] {
    const Columns& c = columns();
    return ind::filter::compute_indicators(ten_conditions(), c.close, c.high, c.low, std::nullopt,
                                           c.labels, std::span<const double>(c.volume));
  });
}
BENCHMARK(BM_ComputeIndicators)->Unit(benchmark::kMillisecond);

// The same series, one function call each, with the cross counts of the
// five conditions that have a second line.
void BM_ComputeIndicatorsReference(benchmark::State& state) {
  run_dropping_results(state, [] {
    const Columns& c = columns();
    namespace cc = ind::cross_counter;
    // The cross counts below address this list by position, so the order of the push_back calls
    // matters: 0 and 1 are the first SMA pair, 2 and 3 the EMA pair, 5 and 6 the RCI pair, 10 and
    // 11 the last RSI pair.
    std::vector<ind::IndicatorSeries> s;
    // Room for exactly the twelve series pushed below, so the list never has to move its elements
    // while growing.
    s.reserve(12);
    std::vector<std::vector<std::optional<int32_t>>> counts;
    s.push_back(ind::calc_sma(c.close, 5));
    s.push_back(ind::calc_sma(c.close, 25));
    counts.push_back(cc::calc_cross_counter(s[0], s[1]));
    s.push_back(ind::calc_ema(c.close, 12));
    s.push_back(ind::calc_ema(c.close, 26));
    counts.push_back(cc::calc_cross_counter(s[2], s[3]));
    s.push_back(ind::calc_rsi(c.close, 14));
    s.push_back(ind::calc_rci(c.close, 9));
    s.push_back(ind::calc_rci(c.close, 26));
    counts.push_back(cc::calc_cross_counter(s[5], s[6]));
    ind::MacdSeries macd = ind::calc_macd(c.close, 25, 26, 9);
    counts.push_back(cc::calc_cross_counter(macd.macd, macd.signal));
    ind::StochasticSeries stc = ind::calc_stochastic(c.high, c.low, c.close, 14, 3, 3);
    counts.push_back(cc::calc_cross_counter(stc.k, stc.d));
    s.push_back(ind::calc_vwap(c.high, c.low, c.close, c.volume, c.labels, "session"));
    s.push_back(ind::calc_sma(c.close, 75));
    s.push_back(ind::calc_ema(c.close, 200));
    s.push_back(ind::calc_rsi(c.close, 9));
    s.push_back(ind::calc_rsi(c.close, 21));
    counts.push_back(cc::calc_cross_counter(s[10], s[11]));
    // Handing everything out in one tuple keeps it alive until run_dropping_results releases it
    // with the clock stopped.
    return std::tuple(std::move(s), std::move(counts), std::move(macd), std::move(stc));
  });
}
BENCHMARK(BM_ComputeIndicatorsReference)->Unit(benchmark::kMillisecond);

// One row of the word table: the word, the condition whose series it is judged on, and the
// optional settings to put into a copy of that condition. An empty field leaves that setting
// unset.
struct Judged {
  std::string_view word;
  size_t condition;  // index into ten_conditions()
  std::optional<double> threshold;
  std::optional<uint64_t> lookback;
  std::optional<uint32_t> from, within;
};

void BM_EvaluateSingle(benchmark::State& state) {
  const Columns& c = columns();
  const std::vector<ComputedIndicator> computed =
      ind::filter::compute_indicators(ten_conditions(), c.close, c.high, c.low, std::nullopt,
                                      c.labels, std::span<const double>(c.volume));
  // Thresholds are given to the words that compare with a value. The second row with "above"
  // differs from the first only by the cross-age limits 2 and 20, and the last row holds a word
  // that names no known comparison.
  const Judged words[] = {
      {"above", 0, {}, {}, {}, {}},
      {"line1_above_line2", 1, {}, {}, {}, {}},
      {"below_value", 2, 30.0, {}, {}, {}},
      {"cross_up", 7, {}, {}, {}, {}},
      {"line1_cross_up_line2", 4, {}, 3, {}, {}},
      {"cross_up_value", 2, 70.0, 2, {}, {}},
      {"line2_below_line3", 5, {}, {}, {}, {}},
      {"above", 0, {}, {}, 2, 20},
      {"between_value", 3, 80.0, {}, {}, {}},
      {"cross_down_line2", 9, {}, 1, {}, {}},
      {"line2_above_value", 5, 20.0, {}, {}, {}},
      {"no_such_word", 6, {}, {}, {}, {}},
  };
  constexpr size_t kWords = std::size(words);
  // Each word compiled once, as a run compiles its conditions before its bars.
  std::vector<zu225_vavivavu::models::indicator_condition::ConditionSide> sides;
  // sides gets one entry per row in the same order, so sides[w] and words[w] belong together in
  // the loop below.
  for (const Judged& j : words) {
    zu225_vavivavu::models::trading_rules::IndicatorCondition condition =
        ten_conditions()[j.condition];
    condition.condition = std::string(j.word);
    condition.threshold = j.threshold;
    condition.cross_lookback = j.lookback;
    condition.cross_from = j.from;
    condition.cross_within = j.within;
    sides.push_back(zu225_vavivavu::models::indicator_condition::compile_side(
        condition, true, zu225_vavivavu::models::indicator_condition::Defaults::Backtest));
  }
  // Bars 1000 .. end, walked in steps of 7.
  const size_t end = 1000 + static_cast<size_t>(state.range(0));
  uint64_t calls = 0, allocations = 0, holds = 0;
  // Starting at bar 1000 leaves plenty of history for the longest window, 200 bars, and for the
  // look-backs. With the larger argument, kBars - 1000, end is exactly kBars, so the highest bar
  // used is still inside the series.
  size_t bar = 1000, w = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    // A batch of 1,000 calls spreads the cost of the loop control and of the two counter reads
    // over many judgements.
    for (int k = 0; k < 1000; ++k) {
      const Judged& j = words[w];
      // Summing the results and handing the sum to DoNotOptimize afterwards keeps the calls from
      // being removed as unused.
      holds += ind::filter::evaluate_single(sides[w], computed[j.condition], bar, c.close);
      if (++w == kWords) w = 0;
      // Wraps before reaching end: with end at 5000 the walk goes 1000, 1007 and so on up to 4997,
      // then back to 1000. Bar and word both carry on across batches, as 1,000 is not a multiple
      // of the twelve words.
      bar = bar + 7 < end ? bar + 7 : 1000;
    }
    // Only the difference over the batch is added, so allocations made outside it, by the
    // benchmark library for instance, do not count.
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    calls += 1000;
  }
  benchmark::DoNotOptimize(holds);
  // calls is already the total over all iterations, so the plain rate flag fits here and not the
  // per-iteration one used in report_bars.
  state.counters["s_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // One allocation in a batch of 1,000 calls would already show as 0.001 for that batch, so a
  // result of zero means that no call allocated.
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
// 4,000 bars keep the series in cache (the cost of the judgement itself); the
// whole series adds the memory traffic of far-apart bars.
BENCHMARK(BM_EvaluateSingle)->Arg(4000)->Arg(kBars - 1000);

// Three resolutions of the same days: the minute bars, the 15-minute parents made from them, and
// the second bars.
struct Month {
  std::vector<synthetic::OhlcBar> minutes, parents;
  std::vector<ev::Bar1s> seconds;
};

const Month& month() {
  static const Month m = [] {
    synthetic::Options options;
    options.first = {2024, 11, 1};
    options.last = {2024, 11, 30};
    Month out;
    out.minutes = synthetic::minute_bars(options);
    // Built from the very minutes stored above, so parents and minutes agree with each other.
    out.parents = zu225_vavivavu::engine::aggregator::aggregate_bars(out.minutes, 15);
    for (const auto& bar : synthetic::second_bars(options)) {
      ev::Bar1s s;
      // The second bars carry their time as a number and their prices as doubles, so the
      // conversion from decimals is done here, ahead of the timed loop.
      s.datetime_i = zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14(
          ct::to_unix_seconds(bar.datetime));
      s.open = dec::to_f64_or_zero(bar.open);
      s.high = dec::to_f64_or_zero(bar.high);
      s.low = dec::to_f64_or_zero(bar.low);
      s.close = dec::to_f64_or_zero(bar.close);
      out.seconds.push_back(s);
    }
    return out;
  }();
  return m;
}

void BM_PbTrendEventsHybrid(benchmark::State& state) {
  const Month& m = month();
  size_t events = 0;
  for (auto _ : state) {
    ev::PbTrendEventsWithLevels out =
        ev::build_pb_trend_events_hybrid_with_levels(m.parents, m.minutes, m.seconds, 5);
    events = out.events.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["parents"] = static_cast<double>(m.parents.size());
  state.counters["minutes"] = static_cast<double>(m.minutes.size());
  state.counters["seconds"] = static_cast<double>(m.seconds.size());
  state.counters["events"] = static_cast<double>(events);
  // Time per 1-second bar, which makes results comparable if the length of the month data changes.
  state.counters["s_per_second_bar"] = benchmark::Counter(
      static_cast<double>(m.seconds.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PbTrendEventsHybrid)->Unit(benchmark::kMillisecond);

}  // namespace
