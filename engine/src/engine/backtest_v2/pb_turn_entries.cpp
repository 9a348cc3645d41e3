// The PB trend-turn entry kind in the run: the detector's options, the
// 1-second bars it reads, its coverage record, and two PB-trend condition
// helpers of the chart bands.

#include <algorithm>

#include "pb_turn_entries.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace ct = platform::civil_time;
namespace turn = signal::pb_trend_turn_detector;

namespace {

// The span after the last parent when there is no earlier one to measure
// the interval from.
constexpr int64_t kSingleParentSpanSeconds = 14'400;

// Builds the result for a run without usable fine bars: one false flag per parent and every parent
// counted as skipped, so flags and count agree. Zero parents give an empty vector and a count of
// 0.
PbTrendTurnResult uncovered(size_t parent_count) {
  PbTrendTurnResult empty;
  empty.covered.assign(parent_count, false);
  empty.skipped_parent_bars = parent_count;
  return empty;
}

}  // namespace

PbTrendTurnParams pb_trend_turn_params_from(const BacktestRequest& request) {
  return pb_trend_turn_params_of(plan_of(request));
}

// Copies the options from the resolved plan; the request overload goes through here too, so both
// callers get the same mapping.
PbTrendTurnParams pb_trend_turn_params_of(const RunPlan& plan) {
  PbTrendTurnParams p;
  p.target = static_cast<uint8_t>(plan.pb_turn_target);
  p.from_effective = plan.pb_turn_from_effective;
  p.from_trendless = plan.pb_turn_from_trendless;
  p.reverse = plan.pb_turn_reverse;
  return p;
}

// Parents must be in time order, since the first and last entries set the span of seconds to load.
// On the early returns `trace` is left untouched.
PbTrendTurnResult detect_pb_trend_turn_for_v2_inner(std::span<const OhlcBar> parents,
                                                    std::optional<std::span<const OhlcBar>> bars_1m,
                                                    const Bars1sSource* source_1s,
                                                    uint64_t pb_length, double mintick,
                                                    PbTrendTurnParams options,
                                                    std::vector<PbTrendTurnTrace>* trace) {
  // These tests must come before `front()` and `back()`, which need at least one parent, and
  // before `bars_1m` is dereferenced.
  if (!bars_1m || bars_1m->empty() || parents.empty() || source_1s == nullptr) {
    return uncovered(parents.size());
  }
  const int64_t first = ct::to_unix_seconds(parents.front().datetime);
  const int64_t last = ct::to_unix_seconds(parents.back().datetime);
  // The last parent has no successor to mark its end, so its length is taken from the gap to the
  // one before: parents at 09:00 and 13:00 give 14400 seconds and an end at 17:00.
  const int64_t interval = parents.size() >= 2
                               ? last - ct::to_unix_seconds(parents[parents.size() - 2].datetime)
                               : kSingleParentSpanSeconds;
  // Adding the interval brings in the seconds inside the last parent; ending at its start time
  // would leave it without them.
  const std::vector<bars_1s::Bar1s> seconds =
      bars_1s::slice_1s(*source_1s, bars_1s::utc_ts_to_datetime_i14(first),
                        bars_1s::utc_ts_to_datetime_i14(last + interval));
  if (seconds.empty()) return uncovered(parents.size());
  return turn::detect_pb_trend_turn_signals(parents, *bars_1m, seconds, pb_length, mintick, options,
                                            trace);
}

// The counts are taken again from the coverage start onward, not copied from the totals in
// `result`.
models::backtest::PbTrendTurnCoverage pb_trend_turn_coverage(
    const PbTrendTurnResult& result, std::span<const OhlcBar> parents,
    std::span<const std::string> datetimes, std::optional<std::string_view> trade_start) {
  const turn::Coverage coverage =
      result.coverage_from(parents, pb_turn_coverage_start(datetimes, trade_start));
  return pb_trend_turn_coverage_record(coverage.covered_parent_bars, coverage.skipped_parent_bars,
                                       coverage.skipped_ranges);
}

models::backtest::PbTrendTurnCoverage pb_trend_turn_coverage_record(
    uint64_t covered, uint64_t skipped, std::span<const turn::SkippedRange> ranges) {
  auto c = models::backtest::PbTrendTurnCoverage::from_counts(covered, skipped);
  // Only the leading ranges are listed, up to the cap, to bound the size of the record.
  const size_t listed = std::min(ranges.size(), models::backtest::kMaxSkippedRanges);
  c.skipped_ranges.reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    const auto& [from, to, bars] = ranges[i];
    c.skipped_ranges.push_back({from, to, bars});
  }
  // Holds the full number, not the listed one, so a reader can tell that the list was cut when
  // this exceeds its length.
  c.skipped_range_count = ranges.size();
  return c;
}

// The event itself is not changed: the live price acts on a local state, so one call's price does
// not carry over to the next.
bool classify_pb_event_pass(std::string_view condition, std::optional<double> value,
                            const PbTrendEvent& event, double prev_line4, bool buy_side,
                            double price) {
  indicators::filter::PbTrendState state{event.peak_dir, event.bottom_dir, event.trend,
                                         event.wave_down ? -1.0 : 1.0};
  // The live price settles a side the event still shows open, as a break of
  // the last peak or bottom would.
  if (buy_side && price > event.last_peak) state.u = 1.0;
  // The comparison is strict, as on the buy side: with a last bottom of 100, a price of 100
  // changes nothing and 99 sets -1.
  if (!buy_side && price < event.last_bottom) state.v = -1.0;
  // "uptrend" and "downtrend" are no band words: they pass like any word
  // outside the vocabulary.
  return indicators::filter::pb_trend_word_holds(
      models::condition_words::condition_kind_of(condition), state, prev_line4, value, false);
}

// An explicit sell condition wins, whatever `direction_aware` says; without either there is no
// sell side and the result is empty.
std::optional<SideCondition> resolve_sell_pb_condition(const IndicatorCondition& condition) {
  // Here the fallback to `threshold` keeps its sign, unlike the mirrored case below.
  if (condition.sell_condition) {
    return SideCondition{*condition.sell_condition,
                         condition.threshold2 ? condition.threshold2 : condition.threshold};
  }
  if (!condition.direction_aware) return std::nullopt;
  std::optional<double> value = condition.threshold2;
  // Only the buy threshold is mirrored: 1.5 becomes -1.5, while a `threshold2` of 2 stays 2. With
  // neither set, the inverted condition carries no value.
  if (!value && condition.threshold) value = -*condition.threshold;
  return SideCondition{indicators::filter::invert_condition(condition.condition), value};
}

}  // namespace zu225_vavivavu::engine::backtest_v2
