// PB-trend change events timed to the second, for the chart, the run's own
// filter and its higher timeframes, and the chart's background bands made
// of them.

#include <algorithm>
#include <limits>

#include "chart_parts.hpp"
#include "indicator_entries.hpp"
#include "mtf_context.hpp"
#include "pb_bands.hpp"
#include "pb_turn_entries.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace {

using namespace chart_parts;
namespace ct = platform::civil_time;
namespace mtf = indicators::mtf_filter;
using bars_1s::Bar1s;

// Timeframes are counted in minutes here, so 1440 and above means a day or longer.
constexpr uint32_t kDayTimeframe = 1440;
// In seconds, like the Unix times it is added to; it is the assumed bar length when there is only
// one parent bar and so no step to measure.
constexpr int64_t kFourHours = 14'400;
constexpr int64_t kOneMinute = 60;

// The 1-second bars from the first bar's start to one bar length after the
// last one (the step between the last two, else `single`).
std::vector<Bar1s> slice_for(std::span<const OhlcBar> bars, const Bars1sSource& source,
                             int64_t single) {
  if (bars.empty()) return {};
  const int64_t first = ct::to_unix_seconds(bars.front().datetime);
  const int64_t last = ct::to_unix_seconds(bars.back().datetime);
  // The length comes from the last step alone: bars at 09:00 and 09:05 give 300 seconds, so the
  // slice ends at 09:10. A gap before the last bar makes the length, and so the slice, longer.
  const int64_t length =
      bars.size() >= 2 ? last - ct::to_unix_seconds(bars[bars.size() - 2].datetime) : single;
  return bars_1s::slice_1s(source, bars_1s::utc_ts_to_datetime_i14(first),
                           bars_1s::utc_ts_to_datetime_i14(last + length));
}

// Builds the events of one condition from parent bars, minutes and seconds together. No events
// gives nullopt rather than an empty entry, so callers need to test only the optional; the events
// and their times stay parallel by index.
std::optional<TimedPbTrendEvents> event_entry(std::span<const OhlcBar> parents,
                                              std::span<const OhlcBar> minutes,
                                              std::span<const Bar1s> seconds,
                                              const IndicatorCondition& condition) {
  indicators::mtf_pb_events::PbTrendEventsWithLevels built =
      indicators::mtf_pb_events::build_pb_trend_events_hybrid_with_levels(
          parents, minutes, seconds, pb_trend_period(condition));
  if (built.events.empty()) return std::nullopt;
  return TimedPbTrendEvents{std::move(built.events), std::move(built.times)};
}

// A condition without a timeframe of its own belongs to the chart, whatever the chart's timeframe
// is.
bool on_chart(const IndicatorCondition& condition, uint32_t timeframe) {
  return !condition.timeframe || *condition.timeframe == timeframe;
}

// Gives the direction after an event as a number. It is never 0.0, which leaves that value free to
// mean "no earlier event" where a previous direction is passed on.
double line4_of(const PbTrendEvent& e) {
  return e.wave_down ? -1.0 : 1.0;
}

// A word that maps to no known kind counts as not momentary, so its pass state lasts until a later
// event changes it.
bool momentary(std::string_view word) {
  const auto kind = models::condition_words::condition_kind_of(word);
  return kind && models::condition_words::is_line4_cross(*kind);
}

// The bands of one condition, built as its state changes.
class BandWriter {
 public:
  // Writes into the caller's vector by reference, so that vector must outlive the writer. Nothing
  // is flushed on destruction: the last band appears only if close is called.
  BandWriter(std::vector<PbTrendBgSegment>& out, uint32_t card_index, std::string key)
      : out_(out), card_index_(card_index), key_(std::move(key)) {}

  // Overwrites an open band without writing it, so call it only when none is open or right after
  // close.
  void start(int64_t at, int8_t state) {
    open_ = true;
    from_ = at;
    state_ = state;
  }
  // Closes the open band at `at` and opens one of `state` there, when the
  // state changes.
  void change(int64_t at, int8_t state) {
    if (!open_) {
      start(at, state);
    } else if (state != state_) {
      close(at);
      start(at, state);
    }
  }
  void close(int64_t at) {
    if (!open_) return;
    open_ = false;
    // Drops bands of no length. If the state goes from 1 to -1 at the very second the band opened,
    // only the -1 band is written.
    if (from_ >= at) return;
    // The palette repeats when there are more cards than colours. State 0 still produces a band,
    // but with an empty colour string.
    const BgColours& colours = kBgPalette[card_index_ % kBgPalette.size()];
    std::string colour;
    if (state_ > 0) colour = colours.buy;
    if (state_ < 0) colour = colours.sell;
    out_.push_back({from_, at, state_, std::move(colour), card_index_, key_});
  }

 private:
  std::vector<PbTrendBgSegment>& out_;
  uint32_t card_index_;
  std::string key_;
  bool open_ = false;
  int64_t from_ = 0;
  int8_t state_ = 0;
};

// Finds the state on entering the visible range, then walks the bars and applies the events inside
// each one, passing every resulting state to the band writer. Lines needs only a values member
// that can be indexed by bar.
template <class Lines>
void condition_bands(std::vector<PbTrendBgSegment>& out, const IndicatorCondition& condition,
                     const Lines& computed, std::span<const std::string> labels,
                     std::span<const double> closes, const TimedPbTrendEvents& timed,
                     uint32_t timeframe, size_t first_visible, uint32_t card_index) {
  const size_t s = first_visible;
  // Also guards the labels.back() call below, since an empty label list always ends here.
  if (s >= labels.size()) return;
  const std::span<const PbTrendEvent> events = timed.events;
  const std::span<const int64_t> times = timed.times;
  const PbSide buy = buy_side(condition);
  const std::optional<PbSide> sell = sell_side(condition);
  const bool buy_momentary = momentary(buy.word);
  const bool sell_momentary = sell && momentary(sell->word);
  bool buy_pass = false;
  bool sell_pass = false;
  // Buy wins when both sides pass, so the two bands of one condition never overlap.
  const auto state_now = [&] { return static_cast<int8_t>(buy_pass ? 1 : (sell_pass ? -1 : 0)); };
  // Sets both sides from one event, measured against the direction before it. Without a sell side,
  // sell_pass is always false.
  const auto judge = [&](const PbTrendEvent& e, double previous) {
    buy_pass = classify_pb_event_pass(buy.word, buy.threshold, e, previous, true, e.price);
    sell_pass =
        sell && classify_pb_event_pass(sell->word, sell->threshold, e, previous, false, e.price);
  };
  TimeCursor cursor(times);  // bar starts ascend
  const auto count_before = [&cursor](int64_t at) { return cursor.count_before(at); };
  const auto has_value = [&computed](size_t i) {
    return i < computed.values.size() && present(computed.values[i]);
  };

  BandWriter band(out, card_index, chart_line_id::condition_key(condition, timeframe));
  // Multiplying by 100 appends two zero digits for the seconds, so a label of 202401050900 becomes
  // 20240105090000 and can be compared with the event times.
  const int64_t t0 = intrabar::datetime_to_i64(labels[s]) * 100;
  const size_t k = count_before(t0);
  // The last event before the visible range decides the opening state. For a momentary word, the
  // loop clears that state at t0 if the first bar has a value, and the band then has no length and
  // is dropped.
  if (k >= 1) {
    judge(events[k - 1], k >= 2 ? line4_of(events[k - 2]) : 0.0);
    band.start(t0, state_now());
  } else if (s > 0 && has_value(s - 1)) {
    // With no earlier event, the state comes from the indicator values of the bar just before the
    // range, and sell is tried only if buy fails. If that bar has no value either, no band opens
    // until the first change.
    const double price = s - 1 < closes.size() ? closes[s - 1] : 0.0;
    buy_pass = indicators::filter::evaluate_pb_trend_with_price(buy.side, computed, s - 1, s - 1,
                                                                true, price);
    sell_pass = !buy_pass && sell &&
                indicators::filter::evaluate_pb_trend_with_price(sell->side, computed, s - 1, s - 1,
                                                                 false, price);
    band.start(t0, state_now());
  }

  // The last bar has no following label to end it, so its end is its own start plus the timeframe.
  const int64_t last_end = add_tf_minutes_i14(labels.back(), timeframe);
  int64_t next_start = t0;
  for (size_t i = s; i < labels.size(); ++i) {
    const int64_t bar_start = next_start;
    // A bar lasts until the next label, so a gap in trading belongs to the bar before it, and an
    // event in the gap is still picked up.
    const int64_t bar_end =
        i + 1 < labels.size() ? intrabar::datetime_to_i64(labels[i + 1]) * 100 : last_end;
    // Must be set before the skip below, or the bar after a skipped one would start too early.
    next_start = bar_end;
    // A bar without a value judges no events and leaves the open band running. Its events still
    // count as earlier ones for the bars that follow.
    if (!has_value(i)) continue;
    // A cross holds only inside the bar in which it happened.
    if (buy_momentary) buy_pass = false;
    if (sell_momentary) sell_pass = false;
    // Done before the bar's own events, so a cross from the previous bar ends exactly at this
    // bar's start. A side that is not momentary keeps its state.
    if (buy_momentary || sell_momentary) band.change(bar_start, state_now());

    const size_t from = count_before(bar_start);
    // The max keeps the range empty, not reversed, if a bar's end does not lie after its start.
    const size_t to = std::max(from, count_before(bar_end));
    // Fixed for the whole bar: each event is compared with the direction before the bar, not with
    // the event just before it. With 1.0 before the bar, a down then an up event are judged as
    // -1.0 and 1.0, both against 1.0.
    const double previous = from > 0 ? line4_of(events[from - 1]) : 0.0;
    for (size_t e = from; e < to; ++e) {
      judge(events[e], previous);
      band.change(times[e], state_now());
    }
  }
  band.close(last_end);
}

// Two counters run beside the condition index: j numbers the conditions on the chart and matches
// the layout of events_1s, while p numbers only the PB-trend ones and picks the colours. For an
// off-chart condition, another indicator and a PB trend, the third has entry 1 and card 0.
template <class Lines>
std::vector<PbTrendBgSegment> bg_segments_of(
    std::span<const IndicatorCondition> conditions, std::span<const Lines> computed,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible) {
  std::vector<PbTrendBgSegment> out;
  const size_t pairs = std::min(conditions.size(), computed.size());
  size_t j = 0;
  uint32_t p = 0;
  for (size_t c = 0; c < pairs; ++c) {
    const IndicatorCondition& condition = conditions[c];
    if (!on_chart(condition, timeframe)) continue;
    // Must advance before the indicator test, because other indicators on the chart hold an empty
    // slot in events_1s too.
    const size_t entry = j++;
    if (condition.indicator != kPbTrend) continue;
    // Taken before the checks on events, so a card without events still uses up its number and
    // later cards keep their colours.
    const uint32_t card_index = p++;
    if (entry >= events_1s.size() || !events_1s[entry]) continue;
    const TimedPbTrendEvents& timed = *events_1s[entry];
    // The two lists are read with one index, so a length mismatch skips the condition.
    if (timed.events.empty() || timed.times.size() != timed.events.size()) continue;
    condition_bands(out, condition, computed[c], labels, closes, timed, timeframe, first_visible,
                    card_index);
  }
  return out;
}

}  // namespace

// Returns one slot per condition on the chart, in their order, as the band builder expects. The
// size holds on early returns too, with every slot empty.
PbEvents1s build_pb_bg_events_1s_for_chart(std::span<const IndicatorCondition> conditions,
                                           std::span<const OhlcBar> parents,
                                           std::span<const OhlcBar> bars_1m,
                                           const Bars1sSource* source_1s, uint32_t timeframe) {
  std::vector<const IndicatorCondition*> taken;
  bool any_pb = false;
  for (const IndicatorCondition& c : conditions) {
    if (!on_chart(c, timeframe)) continue;
    taken.push_back(&c);
    any_pb = any_pb || c.indicator == kPbTrend;
  }
  PbEvents1s out(taken.size());
  if (!any_pb || parents.empty() || timeframe >= kDayTimeframe || source_1s == nullptr) return out;
  // Loaded once and shared by all conditions, and only after the checks show that a PB trend needs
  // it.
  const std::vector<Bar1s> seconds = slice_for(parents, *source_1s, kFourHours);
  if (seconds.empty()) return out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]->indicator != kPbTrend) continue;
    out[i] = event_entry(parents, bars_1m, seconds, *taken[i]);
  }
  return out;
}

std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible) {
  return bg_segments_of(conditions, computed, labels, closes, events_1s, timeframe, first_visible);
}

std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const IndicatorColumns> columns,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible) {
  return bg_segments_of(conditions, columns, labels, closes, events_1s, timeframe, first_visible);
}

// Slots follow the full condition list here, with no filtering by timeframe, so these indexes
// differ from those of the chart version.
PbEvents1s build_pb_events_1s_for_filter(
    std::span<const IndicatorCondition> conditions,
    std::span<const std::optional<std::vector<PbTrendEvent>>> minute_events,
    std::optional<std::span<const OhlcBar>> parents,
    std::optional<std::span<const OhlcBar>> bars_1m, const Bars1sSource* source_1s) {
  PbEvents1s out(conditions.size());
  if (!parents || !bars_1m || source_1s == nullptr || parents->empty()) return out;
  const std::vector<Bar1s> seconds = slice_for(*parents, *source_1s, kFourHours);
  if (seconds.empty()) return out;
  for (size_t i = 0; i < conditions.size(); ++i) {
    // The minute events only mark which conditions take part; their content is not read, and the
    // events are built anew from the bars.
    if (i >= minute_events.size() || !minute_events[i] || conditions[i].indicator != kPbTrend) {
      continue;
    }
    out[i] = event_entry(*parents, *bars_1m, seconds, conditions[i]);
  }
  return out;
}

std::vector<TimeframeEvents1s> build_mtf_filter_events_1s(
    std::span<const MtfTimeframeData> timeframes, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s) {
  std::vector<TimeframeEvents1s> out;
  out.reserve(timeframes.size());
  // The slots are laid out before any early return, so the result can always be indexed by
  // timeframe and then provider.
  for (const MtfTimeframeData& entry : timeframes) out.emplace_back(entry.providers.size());
  if (!bars_1m || bars_1m->empty() || source_1s == nullptr) return out;
  // One slice over the minute bars serves all timeframes, so the fallback length is a minute.
  const std::vector<Bar1s> seconds = slice_for(*bars_1m, *source_1s, kOneMinute);
  if (seconds.empty()) return out;

  for (size_t t = 0; t < timeframes.size(); ++t) {
    const MtfTimeframeData& entry = timeframes[t];
    const bool day_or_more = entry.timeframe >= kDayTimeframe;
    const std::vector<OhlcBar>* cached = nullptr;
    if (timeframe_cache != nullptr) {
      const auto found = timeframe_cache->find(entry.timeframe);
      if (found != timeframe_cache->end()) cached = &found->second;
    }
    std::span<const OhlcBar> parents;
    // Declared outside the branches because parents is only a view: bars aggregated here must live
    // until the conditions below are done.
    std::vector<OhlcBar> aggregated;
    // Daily bars come first for a day or more, then cached bars; aggregation from minutes is the
    // last resort, also for a day or more when no daily bars were given.
    if (day_or_more && daily_bars) {
      parents = *daily_bars;
    } else if (cached != nullptr) {
      parents = *cached;
    } else {
      aggregated = aggregator::aggregate_bars(*bars_1m, entry.timeframe);
      parents = aggregated;
    }
    if (parents.empty()) continue;
    const std::span<const OhlcBar> minutes = day_or_more && all_bars_1m ? *all_bars_1m : *bars_1m;
    const size_t pairs = std::min(entry.conditions.size(), entry.providers.size());
    for (size_t c = 0; c < pairs; ++c) {
      // Only providers that already hold events get timed ones; the others keep an empty slot.
      if (!std::holds_alternative<mtf::MtfValueProvider::Events>(entry.providers[c].data)) continue;
      out[t][c] = event_entry(parents, minutes, seconds, entry.conditions[c]);
    }
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
