// PB-trend conditions judged at a moment: from the latest event before it,
// or from the series of a closed bar, both lifted by the live price.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "ascending_keys.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

using ascending_keys::count_up_to;

namespace {

namespace cw = models::condition_words;
using Word = cw::IndicatorConditionKind;

// Toward zero, saturating at the 32-bit limits; NaN gives 0.
int32_t whole(double x) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, whose
  // result is undefined for it.
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(x);
}

double direction_of(const PbTrendEvent& e) { return e.wave_down ? -1.0 : 1.0; }

// The overloads of read hide how a line stores a missing value: each returns a pointer to the
// value, or null if the index is past the end or the value is absent. The pointer refers into the
// series, so it must not outlive it.
const double* read(const IndicatorSeries& s, size_t k) {
  if (k >= s.size() || !s[k]) return nullptr;
  return &*s[k];
}

const double* read(const IndicatorColumn& s, size_t k) {
  if (k >= s.size() || is_absent(s[k])) return nullptr;
  return &s[k];
}

// Adds one more case, a line that was not computed at all, which reads like an absent value.
template <class Line>
const double* read(const std::optional<Line>& s, size_t k) {
  return s ? read(*s, k) : nullptr;
}

// The state of a word judged on a closed bar's lines, lifted by `price`.
template <class Lines>
bool pb_trend_with_price(const ConditionSide& side, const Lines& computed, size_t idx,
                         size_t cur_idx, bool is_buy, double price) {
  // An absent value counts as 0, which is neutral for directions and trend alike.
  const auto value = [](const double* x) { return x != nullptr ? *x : 0.0; };
  PbTrendState state;
  state.u = value(read(computed.line2, idx));
  state.v = value(read(computed.line3, idx));
  const double* peak = read(computed.line5, idx);
  const double* bottom = read(computed.line6, idx);
  if (is_buy) {
    // The live price may already be over the peak known at idx, which makes the peak direction up
    // before any bar records it. The bottom direction rises likewise if the bottom at cur_idx is
    // above the one at idx. For a sell both tests are mirrored.
    if (peak != nullptr && price > *peak) state.u = 1.0;
    const double* bottom_now = read(computed.line6, cur_idx);
    if (bottom != nullptr && bottom_now != nullptr && *bottom_now > *bottom) state.v = 1.0;
  } else {
    const double* peak_now = read(computed.line5, cur_idx);
    if (peak != nullptr && peak_now != nullptr && *peak_now < *peak) state.u = -1.0;
    if (bottom != nullptr && price < *bottom) state.v = -1.0;
  }
  state.w0 = value(read(computed.values, idx));
  state.d = value(read(computed.line4, idx));
  double p = 0.0;
  if (side.word && cw::is_line4_cross(*side.word)) {
    if (idx == 0 || !computed.line4) return true;
    p = value(read(computed.line4, idx - 1));
  }
  return pb_trend_word_holds(side.word, state, p, side.threshold, false);
}

}  // namespace

// Reduces the state to one number. Directions that agree, or of which one leads while the other is
// flat, give 1 or -1: u = 1 with v = 0 gives 1. Otherwise w0 passes if its size lies strictly
// between 0.25 and 0.75, so u = 1, v = -1 and w0 = 0.5 give 0.5, while w0 = 1 gives 0.
double pb_effective_trend(const PbTrendState& state) {
  const int32_t u = whole(state.u);
  const int32_t v = whole(state.v);
  if (u == 1 && (v == 0 || v == 1)) return 1.0;
  if ((u == 0 || u == -1) && v == -1) return -1.0;
  const double a = std::fabs(state.w0);
  return a > 0.25 && a < 0.75 ? state.w0 : 0.0;
}

// Decides whether a condition word holds for the state; p is the earlier wave direction, needed by
// the two cross words. No word means no restriction. With trend_words false, Uptrend and Downtrend
// hold regardless of the trend. A missing threshold falls back to 0.5 or -0.5, according to the
// side the word looks at.
bool pb_trend_word_holds(std::optional<Word> kind, const PbTrendState& state, double p,
                         std::optional<double> threshold, bool trend_words) {
  if (!kind) return true;
  const double w = pb_effective_trend(state);
  const auto level = [threshold](double fallback) { return threshold.value_or(fallback); };
  switch (*kind) {
    case Word::Uptrend:
      return !trend_words || w > 0.75;
    case Word::Downtrend:
      return !trend_words || w < -0.75;
    case Word::UptrendEffective:
      return w > 0.25;
    case Word::DowntrendEffective:
      return w < -0.25;
    case Word::EffectiveUpOnly:
      return w > 0.25 && w < 0.75;
    case Word::EffectiveDownOnly:
      return w > -0.75 && w < -0.25;
    case Word::AboveValue:
      return w > level(0.5);
    case Word::BelowValue:
      return w < level(-0.5);
    case Word::BetweenValue: {
      // The size of the threshold spans a band around zero, ends included, so 0.5 and -0.5 mean
      // the same.
      const double l = std::fabs(level(0.5));
      return -l <= w && w <= l;
    }
    case Word::Line2AboveValue:
      return state.u > level(0.5);
    case Word::Line2BelowValue:
      return state.u < level(-0.5);
    case Word::Line3AboveValue:
      return state.v > level(0.5);
    case Word::Line3BelowValue:
      return state.v < level(-0.5);
    case Word::Line4AboveValue:
      return state.d > level(0.5);
    case Word::Line4BelowValue:
      return state.d < level(-0.5);
    case Word::Line4CrossUpValue: {
      const double l = level(0.5);
      // Equality belongs to the earlier value, so leaving the level counts as a cross. With a
      // level of 0.5, p = -1 and d = 1 cross up, and so does p = 0, the value used when there is
      // no earlier direction.
      return p <= l && state.d > l;
    }
    case Word::Line4CrossDownValue: {
      const double l = level(-0.5);
      return p >= l && state.d < l;
    }
    default:
      // Words of the lines of other indicators say nothing of the trend.
      return true;
  }
}

// Takes the state from the current event and p from the event in force around the bar's opening,
// so a cross word sees a wave that turned within the bar. Wherever there is no event to judge by,
// the condition counts as met.
bool evaluate_pb_trend_at(const ConditionSide& side,
                          std::optional<std::span<const PbTrendEvent>> events,
                          std::optional<PbEventsBySecond> events_1s, const JudgedEntry& entry) {
  const int64_t t = entry.minute;
  const int64_t bar_open = entry.bar_open;
  const std::optional<int64_t> now_1s = entry.now_1s;
  const bool is_buy = entry.is_buy;
  const double price = entry.price;
  std::span<const PbTrendEvent> list;
  size_t end = 0;  // one past the current event
  double p = 0.0;
  const auto by_minute = [&list](size_t k) { return list[k].datetime_i; };
  // Events by second take precedence, but need a known current second; without one the minute
  // events are used.
  if (events_1s && !events_1s->events.empty() && now_1s) {
    list = events_1s->events;
    const std::span<const int64_t> seconds = events_1s->seconds;
    // Seconds can index the events only if there is one for each. Otherwise the same events are
    // searched by their minutes.
    if (seconds.size() == list.size()) {
      const auto by_second = [seconds](size_t k) { return seconds[k]; };
      end = count_up_to(list.size(), by_second, *now_1s, false);
      const size_t before =
          count_up_to(list.size(), by_second, platform::packed_time::i14_of_minute(bar_open), true);
      if (before > 0) p = direction_of(list[before - 1]);
    } else {
      end = count_up_to(list.size(), by_minute, t, false);
      const size_t before = count_up_to(list.size(), by_minute, bar_open, true);
      if (before > 0) p = direction_of(list[before - 1]);
    }
  } else {
    if (!events || events->empty()) return true;
    list = *events;
    end = count_up_to(list.size(), by_minute, t, false);
    const size_t before = count_up_to(list.size(), by_minute, bar_open, true);
    if (before > 0) p = direction_of(list[before - 1]);
  }
  if (end == 0) return true;
  const PbTrendEvent& e = list[end - 1];
  PbTrendState state{e.peak_dir, e.bottom_dir, e.trend, direction_of(e)};
  // The live price lifts one side: for a buy the peak direction, for a sell the bottom direction.
  // A stored level of 0 or less is treated as no level, or any price would count as above it.
  if (is_buy && e.last_peak > 0.0 && price > e.last_peak) state.u = 1.0;
  if (!is_buy && e.last_bottom > 0.0 && price < e.last_bottom) state.v = -1.0;
  return pb_trend_word_holds(side.word, state, p, side.threshold, false);
}

// Both overloads lead to the same template, so the two storage forms of the lines cannot drift
// apart in their rules.
bool evaluate_pb_trend_with_price(const ConditionSide& side, const ComputedIndicator& computed,
                                  size_t idx, size_t cur_idx, bool is_buy, double price) {
  return pb_trend_with_price(side, computed, idx, cur_idx, is_buy, price);
}

bool evaluate_pb_trend_with_price(const ConditionSide& side, const IndicatorColumns& columns,
                                  size_t idx, size_t cur_idx, bool is_buy, double price) {
  return pb_trend_with_price(side, columns, idx, cur_idx, is_buy, price);
}

}  // namespace zu225_vavivavu::engine::indicators::filter
