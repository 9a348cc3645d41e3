/*
 * Judges entries against indicator conditions on timeframes other than the strategy's own. The
 * build step groups usable conditions by timeframe, aggregates the minute bars and computes each
 * indicator series or PB-trend event list once. evaluate_for then looks up what was known at the
 * entry moment and gives a pass or a block with its reason. Within a timeframe the conditions
 * combine by "and" or "or", while across timeframes all must pass. Most missing data lets an entry
 * through, but a cross condition needs a cross it can see.
 */
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/aggregator.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::mtf_filter_rt {

namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace json = platform::json;
namespace ind = engine::indicators;
namespace pbe = engine::indicators::mtf_pb_events;

namespace cw = models::condition_words;
using Word = cw::IndicatorConditionKind;

// The words judged here, for a series and for the PB trend; a condition of
// any other word is skipped. The PB trend's "uptrend" and "downtrend" are
// judged here on a higher timeframe, not by the PB-trend filter of the
// strategy's own.
constexpr std::array kSeriesWords = {Word::AboveValue, Word::BelowValue, Word::CrossUpValue,
                                     Word::CrossDownValue};
// Each word listed here needs its case in pb_passes, because a word without one falls to the
// default there and lets the entry through.
constexpr std::array kPbWords = {
    Word::Uptrend,
    Word::Downtrend,
    Word::AboveValue,
    Word::BelowValue,
    Word::BetweenValue,
    Word::Line2AboveValue,
    Word::Line2BelowValue,
    Word::Line3AboveValue,
    Word::Line3BelowValue,
    Word::Line4AboveValue,
    Word::Line4BelowValue,
    Word::UptrendEffective,
    Word::DowntrendEffective,
    Word::EffectiveUpOnly,
    Word::EffectiveDownOnly,
};

template <size_t N>
bool is_accepted(const std::array<Word, N>& words, std::optional<Word> word) {
  return word && std::find(words.begin(), words.end(), *word) != words.end();
}

template <size_t N>
std::optional<Word> accepted_word(const std::array<Word, N>& words, std::string_view text) {
  // A text that is no known word and a known word outside the list both give no value, so callers
  // can't tell the two apart.
  const std::optional<Word> word = cw::condition_kind_of(text);
  return is_accepted(words, word) ? word : std::nullopt;
}

// The mirror of an accepted word; "above_value" for any other text.
template <size_t N>
std::string_view accepted_mirror(const std::array<Word, N>& words, std::string_view text) {
  const std::optional<Word> word = accepted_word(words, text);
  return word ? cw::condition_text(cw::mirror_of(*word)) : "above_value";
}

namespace ic = models::indicator_condition;
using Indicator = cw::IndicatorKind;

// An absent kind matches none of these. A kind added here also needs its calculation in the build
// step, or its values stay empty.
bool is_series_indicator(std::optional<Indicator> kind) {
  return kind == Indicator::Rsi || kind == Indicator::Sma || kind == Indicator::Ema ||
         kind == Indicator::Rci || kind == Indicator::Stc || kind == Indicator::Macd;
}

// Saturating conversion of a direction; NaN counts as 0.
int64_t whole(double v) {
  if (std::isnan(v)) return 0;
  // The bounds lie just inside the 64-bit range, since casting a double beyond that range is
  // undefined. Values in between are cut toward zero: 0.9 gives 0 and -1.5 gives -1.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string six(double v) {
  // The largest double has 309 digits before the point, so with sign, point and six decimals the
  // text still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Index of the last element <= key in an ascending list.
std::optional<size_t> last_at_or_before(std::span<const int64_t> times, int64_t key) {
  // With times 10, 15 and 20, key 17 gives index 1, key 15 also gives 1, and key 9 gives none
  // because no element is early enough.
  const auto it = std::upper_bound(times.begin(), times.end(), key);
  if (it == times.begin()) return std::nullopt;
  return static_cast<size_t>(it - times.begin()) - 1;
}

// --- Indicator conditions. ---

struct SeriesJudgement {
  // Starts as true, so returns made for lack of data let the entry pass; the cross words set it to
  // false before they search.
  bool passed = true;
  std::optional<double> value;  // bar u - 1
};

// Bar u is the latest one stamped at or before the moment, and the judged value belongs to the bar
// before it. Bar u's own value is never read, since the series was computed from all minutes and
// that bar may include some later than the moment.
SeriesJudgement judge_series(const MtfConditionFixedData& c, std::span<const int64_t> bar_times,
                             const ConditionSide& side, int64_t moment) {
  const std::optional<size_t> found =
      last_at_or_before(bar_times, platform::packed_time::minute_of_i14(moment));
  if (!found) return {};
  const size_t u = *found;
  const auto value_at = [&](size_t i) -> std::optional<double> {
    return i < c.values.size() ? c.values[i] : std::nullopt;
  };
  SeriesJudgement out;
  if (u > 0) out.value = value_at(u - 1);
  const std::optional<Word> word = side.word;
  const double t = side.level;
  // The build takes no other word; a replay-time filter lets a condition it
  // cannot judge pass rather than refuse every entry.
  if (!is_accepted(kSeriesWords, word)) return out;
  const bool up = word == Word::CrossUpValue;
  if (up || word == Word::CrossDownValue) {
    out.passed = false;
    // A cross compares two bars, u - 2 and u - 1, so with fewer than two earlier bars it blocks.
    if (u < 2) return out;
    size_t first = u - 1;
    if (side.cross_lookback) {
      // The lookback widens the search to older pairs. With u = 10 and a lookback of 3, first is 6
      // and the pairs run from (5, 6) to (8, 9). It never drops below 1, because the loop reads i
      // - 1; the comparison comes first so that the unsigned subtraction can't wrap.
      first = *side.cross_lookback >= u - 1 ? 1 : u - 1 - *side.cross_lookback;
    }
    for (size_t i = first; i <= u - 1 && !out.passed; ++i) {
      const std::optional<double> prev = value_at(i - 1);
      const std::optional<double> cur = value_at(i);
      if (!prev || !cur) continue;
      // Touching the level is not yet a cross: with t = 50, going from 49 to 50 fails and from 50
      // to 51 passes.
      out.passed = up ? (*prev <= t && t < *cur) : (*prev >= t && t > *cur);
    }
    return out;
  }
  // A level word passes while the indicator has no value yet, whereas a cross word above blocks.
  if (!out.value) return out;
  out.passed = word == Word::AboveValue ? *out.value > t : *out.value < t;
  return out;
}

// --- PB-trend conditions. ---

std::optional<size_t> event_in_force(const MtfConditionFixedData& c, int64_t moment,
                                     std::span<const PbTrendEvent>& events) {
  // Events timed to the second take precedence over those by minute. The events argument is set to
  // the list that the returned index belongs to, so the two must be used together.
  if (c.second_events) {
    events = c.second_events->events;
    return second_event_at(*c.second_events, moment);
  }
  if (!c.minute_events) return std::nullopt;
  events = *c.minute_events;
  return minute_event_at(events, platform::packed_time::minute_of_i14(moment));
}

bool pb_passes(std::optional<Word> word, const AdjustedPbTrend& a, double d, double t) {
  // The trend is read in bands. At 1.0 Uptrend and UptrendEffective pass, but EffectiveUpOnly
  // fails; at 0.5 UptrendEffective and EffectiveUpOnly pass, but Uptrend fails. The down words
  // mirror this.
  const double s = a.trend;
  if (!word) return true;
  switch (*word) {
    case Word::Uptrend:
      return s > 0.75;
    case Word::Downtrend:
      return s < -0.75;
    case Word::AboveValue:
      return s > t;
    case Word::BelowValue:
      return s < t;
    case Word::BetweenValue:
      // The sign of the threshold doesn't matter: -0.5 and 0.5 both allow trends from -0.5 to 0.5,
      // ends included.
      return -std::abs(t) <= s && s <= std::abs(t);
    case Word::Line2AboveValue:
      return a.peak_dir > t;
    case Word::Line2BelowValue:
      return a.peak_dir < t;
    case Word::Line3AboveValue:
      return a.bottom_dir > t;
    case Word::Line3BelowValue:
      return a.bottom_dir < t;
    case Word::Line4AboveValue:
      return d > t;
    case Word::Line4BelowValue:
      return d < t;
    case Word::UptrendEffective:
      return s > 0.25;
    case Word::EffectiveUpOnly:
      return 0.25 < s && s < 0.75;
    case Word::DowntrendEffective:
      return s < -0.25;
    case Word::EffectiveDownOnly:
      return -0.75 < s && s < -0.25;
    default:
      // The build takes no other word; a replay-time filter lets a
      // condition it cannot judge pass rather than refuse every entry.
      return true;
  }
}

// Whether the condition passes; when it blocks and `reason` is given, the
// reason is written there.
bool judge(const MtfConditionFixedData& c, const MtfTimeframeData& tf, bool buy, int64_t moment,
           double price, std::string* reason) {
  const ConditionSide& side = c.side(buy);
  // The presence of minute events is what marks a PB-trend condition; the build step sets them for
  // that indicator alone and never stores it without them.
  if (!c.minute_events) {
    const SeriesJudgement j = judge_series(c, tf.bar_times, side, moment);
    if (j.passed) return true;
    // A side that blocks has its word.
    if (reason != nullptr) {
      *reason = "mtf:" + c.label + ":" + std::string(cw::condition_text(*side.word)) +
                ":tf=" + std::to_string(tf.timeframe) +
                ":value=" + (j.value ? six(*j.value) : std::string("None")) +
                ":threshold=" + six(side.level);
    }
    return false;
  }
  std::span<const PbTrendEvent> events;
  const std::optional<size_t> at = event_in_force(c, moment, events);
  // Before the first event there is no trend to judge, so the entry passes.
  if (!at) return true;
  const PbTrendEvent& e = events[*at];
  // The adjustment depends on side and entry price, so it is made for each call and the stored
  // event stays as it was built.
  const AdjustedPbTrend adj = adjust_pb_trend(e, buy, price);
  const double d = e.wave_down ? -1.0 : 1.0;
  if (pb_passes(side.word, adj, d, side.level)) return true;
  if (reason != nullptr) {
    *reason = "mtf:" + c.label + ":" + std::string(cw::condition_text(*side.word)) +
              ":tf=" + std::to_string(tf.timeframe) +
              ":direction=" + (e.wave_down ? "Downbreak" : "Upbreak") +
              ":event_datetime=" + e.datetime + ":entry_price=" + six(price) +
              ":threshold=" + six(side.level);
  }
  return false;
}

std::vector<double> column(std::span<const OhlcBar> bars, dec::Decimal OhlcBar::* field) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(dec::to_f64_or_zero(b.*field));
  return out;
}

}  // namespace

int64_t datetime_jst_to_i12(const ct::DateTime& utc) {
  return platform::packed_time::utc_to_jst_datetime_i12(utc);
}

std::string_view invert_scope_condition(std::string_view c) {
  return accepted_mirror(kSeriesWords, c);
}

bool is_scope_condition_pb_trend(std::string_view c) {
  return accepted_word(kPbWords, c).has_value();
}

std::string_view invert_scope_condition_pb_trend(std::string_view c) {
  return accepted_mirror(kPbWords, c);
}

// Brings an event up to date with the entry price before its trend is judged. Example: with trend
// 0.5, peak_dir -1, bottom_dir 1 and last_peak 100, a buy at 105 sets peak_dir to 1 and the trend
// becomes 1.0. A peak or bottom of 0 or less is ignored.
AdjustedPbTrend adjust_pb_trend(const PbTrendEvent& e, bool buy, double price) {
  AdjustedPbTrend out{e.trend, e.peak_dir, e.bottom_dir};
  if (buy && e.last_peak > 0.0 && price > e.last_peak) out.peak_dir = 1.0;
  if (!buy && e.last_bottom > 0.0 && price < e.last_bottom) out.bottom_dir = -1.0;
  const int64_t r = whole(out.peak_dir);
  const int64_t q = whole(out.bottom_dir);
  if (r == 1 && (q == 0 || q == 1)) {
    out.trend = 1.0;
  } else if ((r == 0 || r == -1) && q == -1) {
    out.trend = -1.0;
  } else {
    // With directions that agree on neither side, just a partial trend survives: 0.5 stays 0.5,
    // while a full 1.0 or exactly 0.75 becomes 0.0.
    const double m = std::abs(e.trend);
    out.trend = 0.25 < m && m < 0.75 ? e.trend : 0.0;
  }
  return out;
}

// Gives the search the time of each event, which runs parallel to the events, and the full moment
// as well as its minute. minute_event_at below has the minute alone to go by.
std::optional<size_t> second_event_at(const SecondEvents& s, int64_t moment) {
  return pbe::pb_trend_cutoff_index(s.events, std::span<const int64_t>(s.times),
                                    platform::packed_time::minute_of_i14(moment), true, moment);
}

std::optional<size_t> minute_event_at(std::span<const PbTrendEvent> events, int64_t minute) {
  return pbe::pb_trend_cutoff_index(events, std::nullopt, minute, false, 0);
}

// Conditions that can't be judged here are skipped without an error, so no value as a result means
// there is nothing to filter on, not that the build failed.
std::optional<MtfFilterRtState> MtfFilterRtState::try_build_from_conditions_with_logic(
    std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
    uint32_t strategy_timeframe, std::string_view logic, std::span<const Bar1s> seconds) {
  // The map keeps timeframes in ascending order, and evaluate_for follows it, so the reported
  // reason comes from the shortest timeframe that blocks.
  std::map<uint32_t, std::vector<ic::CompiledCondition>> groups;
  for (const IndicatorCondition& c : conditions) {
    // Timeframes of a day (1440 minutes) or longer are left out, as is the strategy's own.
    if (!c.timeframe || *c.timeframe >= 1440 || *c.timeframe == strategy_timeframe) continue;
    if (c.cross_from || c.cross_within) continue;
    ic::CompiledCondition compiled = ic::compile(c, ic::Defaults::ReplayHigherTimeframe);
    const bool pb = compiled.is(Indicator::PbTrend);
    const auto accepted = [&](std::optional<Word> word) {
      return pb ? is_accepted(kPbWords, word) : is_accepted(kSeriesWords, word);
    };
    if (pb) {
      if (c.cross_lookback) continue;
    } else if (!is_series_indicator(compiled.indicator)) {
      continue;
    }
    // The sell side judges the buy word unless it names or mirrors its own.
    if (!accepted(compiled.buy.word) || !accepted(compiled.sell.word)) continue;
    groups[*c.timeframe].push_back(std::move(compiled));
  }
  if (groups.empty()) return std::nullopt;

  MtfFilterRtState state;
  for (const auto& [timeframe, pending] : groups) {
    const std::vector<OhlcBar> bars = models::aggregator::aggregate_bars(minutes, timeframe);
    if (bars.empty()) continue;
    MtfTimeframeData data;
    data.logic = std::string(logic);
    data.timeframe = timeframe;
    data.bar_times.reserve(bars.size());
    // Bar times and indicator values share their indexes, which is how judge_series gets from a
    // moment to a value.
    for (const OhlcBar& b : bars) data.bar_times.push_back(datetime_jst_to_i12(b.datetime));
    const std::vector<double> closes = column(bars, &OhlcBar::close);
    std::vector<double> highs;
    std::vector<double> lows;

    for (const ic::CompiledCondition& compiled : pending) {
      MtfConditionFixedData fixed;
      fixed.buy = compiled.buy;
      fixed.sell = compiled.sell;
      const std::optional<Indicator> kind = compiled.indicator;
      if (kind == Indicator::PbTrend) {
        const uint64_t period = compiled.period1;
        fixed.label = "pb_trend(" + std::to_string(period) + ")";
        std::vector<PbTrendEvent> events = pbe::build_pb_trend_events(bars, minutes, period);
        // Without any event the condition is dropped here and can't block later.
        if (events.empty()) continue;
        fixed.minute_events = std::move(events);
        if (!seconds.empty()) {
          pbe::PbTrendEventsWithLevels timed =
              pbe::build_pb_trend_events_hybrid_with_levels(bars, minutes, seconds, period);
          if (!timed.events.empty()) {
            // The second-level events are added beside the minute ones, not in their place,
            // because judge still needs the latter to recognise the condition.
            fixed.second_events = SecondEvents{std::move(timed.events), std::move(timed.times)};
          }
        }
      } else if (kind == Indicator::Stc || kind == Indicator::Macd) {
        const uint64_t period1 = compiled.period1;
        const uint64_t period2 = compiled.period2.value_or(
            kind == Indicator::Stc ? cw::kStochasticDPeriod : cw::kMacdSlowPeriod);
        if (kind == Indicator::Stc) {
          const uint64_t slowing = compiled.slowing;
          // Empty highs mean not yet computed, which works because bars is known to be non-empty
          // here. Further conditions on the same timeframe reuse both columns.
          if (highs.empty()) {
            highs = column(bars, &OhlcBar::high);
            lows = column(bars, &OhlcBar::low);
          }
          // Just the k line is judged, and for MACD below just the macd line; the other periods
          // still appear in the label.
          fixed.values = ind::calc_stochastic(highs, lows, closes, period1, period2, slowing).k;
          fixed.label = "stc(" + std::to_string(period1) + "," + std::to_string(period2) + "," +
                        std::to_string(slowing) + ")";
        } else {
          const uint64_t signal = compiled.signal_period;
          fixed.values = ind::calc_macd(closes, period1, period2, signal).macd;
          fixed.label = "macd(" + std::to_string(period1) + "," + std::to_string(period2) + "," +
                        std::to_string(signal) + ")";
        }
      } else {
        const uint64_t period = compiled.period1;
        if (kind == Indicator::Rsi) fixed.values = ind::calc_rsi(closes, period);
        if (kind == Indicator::Sma) fixed.values = ind::calc_sma(closes, period);
        if (kind == Indicator::Ema) fixed.values = ind::calc_ema(closes, period);
        if (kind == Indicator::Rci) fixed.values = ind::calc_rci(closes, period);
        fixed.label = compiled.indicator_text + "(" + std::to_string(period) + ")";
      }
      data.conditions.push_back(std::move(fixed));
    }
    // A timeframe that lost all its conditions is not kept, so the state holds no empty groups.
    if (!data.conditions.empty()) state.timeframes.push_back(std::move(data));
  }
  if (state.timeframes.empty()) return std::nullopt;
  return state;
}

std::optional<MtfFilterRtState> MtfFilterRtState::try_build_from_conditions(
    std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
    uint32_t strategy_timeframe) {
  return try_build_from_conditions_with_logic(conditions, minutes, strategy_timeframe, "and");
}

// Any logic text other than "or" works as "and". Conditions are first judged without a reason, so
// no text is built for an entry that passes.
FilterGateVerdict MtfFilterRtState::evaluate_for(bool buy, int64_t moment,
                                                 double entry_price) const {
  for (const MtfTimeframeData& tf : timeframes) {
    const bool or_logic = tf.logic == "or";
    if (or_logic) {
      bool any = false;
      for (const MtfConditionFixedData& c : tf.conditions) {
        if (judge(c, tf, buy, moment, entry_price, nullptr)) {
          any = true;
          break;
        }
      }
      if (any || tf.conditions.empty()) continue;
      std::string joined = "OR[";
      for (size_t i = 0; i < tf.conditions.size(); ++i) {
        std::string r;
        // All conditions have failed at this point, so each one is judged again with the same
        // inputs and writes its reason. Two failures read "OR[first|second]".
        judge(tf.conditions[i], tf, buy, moment, entry_price, &r);
        if (i > 0) joined += "|";
        joined += r;
      }
      joined += "]";
      return {false, std::move(joined)};
    }
    for (const MtfConditionFixedData& c : tf.conditions) {
      if (judge(c, tf, buy, moment, entry_price, nullptr)) continue;
      // The first failing condition decides, and the second call exists just to obtain its reason;
      // later conditions and timeframes are not looked at.
      std::string r;
      judge(c, tf, buy, moment, entry_price, &r);
      return {false, std::move(r)};
    }
  }
  return {true, std::nullopt};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::mtf_filter_rt
