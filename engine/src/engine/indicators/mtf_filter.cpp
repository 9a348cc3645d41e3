/*
 * Decides whether an entry passes the indicator conditions attached to several timeframes, and
 * prints how each was judged. The timeframes are joined by AND, while the conditions inside one
 * follow its own logic word. A value series is read at a bar chosen by judged_bar(), and trend
 * events at the latest one at or before the entry, by second when usable second-timed events and
 * the current second are supplied. judge() serves both the run, which stops early, and the full
 * result lists; the debug line calls the same evaluators with minute-timed events only. Bar
 * labels, event times and seconds must be ascending, since each lookup counts the keys up to a
 * limit.
 */
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ascending_keys.hpp"
#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_filter {

namespace {

using platform::civil_time::Date;

using ascending_keys::count_up_to;

constexpr size_t kMaxCachedDates = 4'096;

// The slot starts this thread has met, for one timeframe. The only state
// that outlives a call; per thread, so no lock.
struct SlotCache {
  // Zero is never a real key here: tf_bar_open_i12() returns before touching the cache for
  // timeframe 0, so the first use always sees a mismatch and sets the field.
  uint32_t timeframe = 0;
  parent_bar::StartsCache starts;
};

// Splits the minute count into hour and minute: 525 becomes 8:45 on the given date.
int64_t minute_label(Date date, uint32_t minute_of_day) {
  return platform::packed_time::i12_of_jst({date, minute_of_day / 60, minute_of_day % 60, 0});
}

double direction_of(const PbTrendEvent& e) {
  return e.wave_down ? -1.0 : 1.0;
}

namespace ic = models::indicator_condition;

bool is_line4_cross(const ConditionSide& side) {
  return side.word && models::condition_words::is_line4_cross(*side.word);
}

// The bar of `times` judged at t: the one before the last labelled at or
// before t, or bar 0 while t lies in it. Nothing before the first bar.
std::optional<size_t> judged_bar(std::span<const int64_t> times, int64_t t) {
  // With labels 900, 905, 910 and t = 907, two labels count and bar 0 is judged; at t = 910 three
  // count and bar 1 is judged. Stepping back one bar keeps values of the bar that holds t out of
  // the decision, except in the first bar, which has no predecessor.
  const size_t labelled = count_up_to(
      times.size(), [times](size_t k) { return times[k]; }, t, false);
  if (labelled == 0) return std::nullopt;
  return labelled == 1 ? 0 : labelled - 2;
}

// evaluate_continuous() on the record's or the columns' lines.
template <class Lines>
bool continuous(const ConditionSide& side, std::span<const int64_t> times, const Lines& lines,
                std::span<const double> prices, int64_t t) {
  const std::optional<size_t> idx = judged_bar(times, t);
  // With no bar to judge, or no price for it, the condition holds instead of blocking the entry.
  // In an "or" timeframe this alone lets the entry through.
  if (!idx || *idx >= prices.size()) return true;
  return filter::evaluate_single(side, lines, *idx, prices);
}

// The latest event at or before minute t, by minute.
std::optional<size_t> current_event(std::span<const PbTrendEvent> events, int64_t t) {
  const size_t n = count_up_to(
      events.size(), [events](size_t k) { return events[k].datetime_i; }, t, false);
  if (n == 0) return std::nullopt;
  return n - 1;
}

// The direction (+1 / -1) of the last event before the opening of the
// `timeframe` bar holding t; 0 when none.
double direction_before_open(std::span<const PbTrendEvent> events,
                             std::optional<std::span<const int64_t>> seconds, int64_t t,
                             uint32_t timeframe) {
  // When no opening can be worked out, t itself stands in, so the direction is then the one before
  // the entry minute.
  const int64_t open = tf_bar_open_i12(timeframe, t).value_or(t);
  // The seconds are i14 values and the opening is i12, so it is converted before the comparison;
  // mixing the two scales would make the count meaningless. The strict count leaves out an event
  // stamped exactly at the opening.
  const size_t before =
      seconds ? count_up_to(
                    events.size(), [s = *seconds](size_t k) { return s[k]; },
                    platform::packed_time::i14_of_minute(open), true)
              : count_up_to(
                    events.size(), [events](size_t k) { return events[k].datetime_i; }, open, true);
  return before == 0 ? 0.0 : direction_of(events[before - 1]);
}

// The side of condition j as compiled; a record built without its
// compiled forms (a run always has them) resolves it from the text by the
// same rule.
ConditionSide side_of(const MtfTimeframeData& tf, size_t j, bool is_buy) {
  if (j < tf.compiled.size()) return tf.compiled[j].side(is_buy);
  return ic::compile_side(tf.conditions[j], is_buy, ic::Defaults::Backtest);
}

// Condition j of the entry, with its 1-second events when they apply.
bool judge(const MtfTimeframeData& tf, size_t j, int64_t t, std::optional<int64_t> now_1s,
           bool is_buy, double price, const std::optional<TimedPbTrendEvents>* sidecar) {
  // The side is resolved for each call, and the provider's variant then selects the path: a series
  // is judged by bar, anything else must hold Events, or std::get throws.
  const ConditionSide side = side_of(tf, j, is_buy);
  if (const auto* series = std::get_if<MtfValueProvider::Series>(&tf.providers[j].data)) {
    return with_lines(*series, [&](const auto& lines) {
      return evaluate_continuous(side, series->times, lines, series->prices, t);
    });
  }
  const auto& events = std::get<MtfValueProvider::Events>(tf.providers[j].data);
  // The entry minute also fills the bar opening here. That is harmless to the cross words, because
  // evaluate_pb_trend_event_in_tf() derives the opening from t and the timeframe and does not read
  // this field.
  const JudgedEntry entry{is_buy, price, t, t, now_1s};
  // The second-timed events replace the provider's own only when they exist, are not empty and the
  // current second is known. Otherwise the minute-timed events decide.
  if (sidecar != nullptr && sidecar->has_value() && !(*sidecar)->events.empty() && now_1s) {
    const TimedPbTrendEvents& timed = **sidecar;
    return evaluate_pb_trend_event_in_tf(side, timed.events, std::span<const int64_t>(timed.times),
                                         entry, tf.timeframe);
  }
  return evaluate_pb_trend_event_in_tf(side, events.events, std::nullopt, entry, tf.timeframe);
}

// Conditions and providers match by index, so one without a partner is not judged. This bound also
// keeps the unchecked indexing in judge() in range.
size_t pairs_of(const MtfTimeframeData& tf) {
  return std::min(tf.conditions.size(), tf.providers.size());
}

// A list shorter than the conditions is allowed; null sends judge() to the minute-timed events.
const std::optional<TimedPbTrendEvents>* sidecar_at(
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, size_t j) {
  return j < events_1s.size() ? &events_1s[j] : nullptr;
}

// Whether one entry passes, stopping at the first condition that decides.
bool entry_passes(const MtfTimeframeData& tf, int64_t t, std::optional<int64_t> now_1s, bool is_buy,
                  double price, std::span<const std::optional<TimedPbTrendEvents>> events_1s) {
  // One flag serves both logics, as it is the result that settles the matter: true for "or", false
  // for anything else. For results false, true, false, "or" stops at the second with true, and
  // "and" stops at the first with false. With no pairs, "or" gives false and "and" gives true.
  const bool any = tf.logic == "or";
  const size_t n = pairs_of(tf);
  for (size_t j = 0; j < n; ++j) {
    const bool passed = judge(tf, j, t, now_1s, is_buy, price, sidecar_at(events_1s, j));
    if (passed == any) return any;
  }
  return !any;
}

std::span<const std::optional<TimedPbTrendEvents>> entry_events(
    std::span<const TimeframeEvents1s> events_1s, size_t i) {
  if (i >= events_1s.size()) return {};
  return events_1s[i];
}

// ---------------------------------------------------------------------------
// The debug line

// printf-formatted number; NaN is written "NaN" whatever the format.
std::string number(const char* format, double v) {
  if (std::isnan(v)) return "NaN";
  char text[400];
  const int n = std::snprintf(text, sizeof text, format, v);
  if (n < 0) return {};
  return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// Timeframes are in minutes, and only the listed ones get a special label: 15 gives "15m" and 180
// gives "180m".
std::string timeframe_label(uint32_t timeframe) {
  switch (timeframe) {
    case 60:
      return "1h";
    case 120:
      return "2h";
    case 240:
      return "4h";
    case 1440:
      return "日足";
    default:
      return std::to_string(timeframe) + "m";
  }
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// The value of a line at bar k; null where it has none.
const double* value_at(const IndicatorSeries& s, size_t k) {
  if (k >= s.size() || !s[k]) return nullptr;
  return &*s[k];
}

// Columns hold plain doubles and mark a gap by a value that is_absent() recognises, not by an
// empty optional. Having an overload for each form lets series_line() use one body for both.
const double* value_at(const IndicatorColumn& s, size_t k) {
  if (k >= s.size() || is_absent(s[k])) return nullptr;
  return &s[k];
}

template <class Line>
const double* value_at(const std::optional<Line>& s, size_t k) {
  return s ? value_at(*s, k) : nullptr;
}

// The parts and verdict of one condition's line.
struct DebugLine {
  std::string name;
  std::vector<std::string> parts;
  // Starts as true to agree with the evaluators, which pass a condition they have no data for;
  // series_line() returns it unchanged during warm-up.
  bool passed = true;
};

DebugLine events_line(const MtfValueProvider::Events& provider, uint32_t timeframe,
                      const ConditionSide& side, int64_t t, bool is_buy, double price) {
  const std::optional<double> threshold = side.threshold;
  DebugLine line{"PB_TREND", {"tf=" + timeframe_label(timeframe)}, true};
  const std::span<const PbTrendEvent> events = provider.events;
  // Uses the same minute rule as the evaluator does without seconds, so the event printed is the
  // one the verdict below rests on.
  if (const std::optional<size_t> k = current_event(events, t)) {
    const PbTrendEvent& e = events[*k];
    line.parts.push_back("ev=" + e.datetime);
    line.parts.push_back(std::string("dir=") + (e.wave_down ? "down" : "up"));
    line.parts.push_back("T=" + number("%+.1f", e.trend));
    line.parts.push_back("PD=" + number("%+.0f", e.peak_dir));
    line.parts.push_back("BD=" + number("%+.0f", e.bottom_dir));
    if (e.last_peak > 0.0) line.parts.push_back("peak=" + number("%.0f", e.last_peak));
    if (e.last_bottom > 0.0) line.parts.push_back("bot=" + number("%.0f", e.last_bottom));
  } else {
    line.parts.emplace_back("ev=warmup");
  }
  line.parts.push_back("entry=" + number("%.0f", price));
  if (threshold) line.parts.push_back("TH=" + number("%+.1f", *threshold));
  if (is_line4_cross(side)) {
    // Passing no seconds matches the verdict call below, so the printed direction is the one the
    // cross word is judged with.
    const double p = direction_before_open(events, std::nullopt, t, timeframe);
    line.parts.push_back(std::string("prev_sp@TF_open=") + (p < 0.0   ? "-1"
                                                            : p > 0.0 ? "+1"
                                                                      : "+0"));
  }
  line.parts.emplace_back("src=events");
  line.passed = evaluate_pb_trend_event_in_tf(
      side, events, std::nullopt, JudgedEntry{is_buy, price, t, t, std::nullopt}, timeframe);
  return line;
}

DebugLine series_line(std::string_view indicator, const MtfValueProvider::Series& provider,
                      uint32_t timeframe, const ConditionSide& side, int64_t t) {
  const std::optional<double> threshold = side.threshold;
  DebugLine line{upper_ascii(indicator), {"tf=" + timeframe_label(timeframe)}, true};
  const std::optional<size_t> idx = judged_bar(provider.times, t);
  // Returning early leaves the verdict at true, just as continuous() does when no bar is found.
  if (!idx) {
    if (threshold) line.parts.push_back("TH=" + number("%.1f", *threshold));
    line.parts.emplace_back("src=warmup");
    return line;
  }
  // with_lines() hands over the lines in whichever form the provider holds. The verdict is
  // computed inside the callback because evaluate_continuous() needs those same lines, and it
  // finds the same bar again from t.
  with_lines(provider, [&](const auto& lines) {
    if (const double* v = value_at(lines.values, *idx)) {
      line.parts.push_back("L1=" + number("%.2f", *v));
    }
    if (const double* v = value_at(lines.line2, *idx)) {
      line.parts.push_back("L2=" + number("%.2f", *v));
    }
    if (const double* v = value_at(lines.line3, *idx)) {
      line.parts.push_back("L3=" + number("%.2f", *v));
    }
    if (threshold) line.parts.push_back("TH=" + number("%.1f", *threshold));
    line.parts.push_back("src=prev_bar[" + std::to_string(*idx) + "]");
    line.passed = evaluate_continuous(side, provider.times, lines, provider.prices, t);
  });
  return line;
}

}  // namespace

// Both overloads go through continuous(), so records and columns share the choice of bar and the
// pass when there is nothing to judge.
bool evaluate_continuous(const ConditionSide& side, std::span<const int64_t> times,
                         const ComputedIndicator& computed, std::span<const double> prices,
                         int64_t t) {
  return continuous(side, times, computed, prices, t);
}

bool evaluate_continuous(const ConditionSide& side, std::span<const int64_t> times,
                         const IndicatorColumns& columns, std::span<const double> prices,
                         int64_t t) {
  return continuous(side, times, columns, prices, t);
}

// Finds the event in force at the entry, builds a state from it and the entry price, and has the
// word judged against that state. An entry that precedes the first event passes, as does an empty
// list.
bool evaluate_pb_trend_event_in_tf(const ConditionSide& side, std::span<const PbTrendEvent> events,
                                   std::optional<std::span<const int64_t>> seconds,
                                   const JudgedEntry& entry, uint32_t timeframe) {
  if (events.empty()) return true;
  const int64_t t = entry.minute;
  // The zero is only a filler: now_1s is read solely when by_second holds, which requires a real
  // value.
  const int64_t now_1s = entry.now_1s.value_or(0);
  const bool is_buy = entry.is_buy;
  const double price = entry.price;
  // The seconds run parallel to the events, so their sizes must match before an index found in one
  // is used in the other. On a mismatch the search falls back to the events' own minutes.
  const bool by_second = entry.now_1s && seconds && seconds->size() == events.size();
  const size_t end =
      by_second ? count_up_to(
                      events.size(), [s = *seconds](size_t k) { return s[k]; }, now_1s, false)
                : count_up_to(
                      events.size(), [events](size_t k) { return events[k].datetime_i; }, t, false);
  if (end == 0) return true;
  const PbTrendEvent& e = events[end - 1];
  filter::PbTrendState state{e.peak_dir, e.bottom_dir, e.trend, direction_of(e)};
  // A buy strictly above the last peak, or a sell strictly below the last bottom, overrides one
  // field of the local state; the event itself is untouched. With a last peak of 38000, a buy at
  // 38005 sets u to 1 and a buy at 38000 does not. A level of zero or below is ignored.
  if (is_buy && e.last_peak > 0.0 && price > e.last_peak) state.u = 1.0;
  if (!is_buy && e.last_bottom > 0.0 && e.last_bottom > price) state.v = -1.0;
  // Only the cross words read the direction at the bar's opening.
  const double p =
      is_line4_cross(side)
          ? direction_before_open(events, by_second ? seconds : std::nullopt, t, timeframe)
          : 0.0;
  return filter::pb_trend_word_holds(side.word, state, p, side.threshold, true);
}

std::vector<bool> MtfTimeframeData::condition_results_with_sidecar(
    int64_t t, std::optional<int64_t> now_1s, bool is_buy, double price,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s) const {
  const size_t n = pairs_of(*this);
  std::vector<bool> results(n);
  // Unlike entry_passes(), this judges each pair without stopping, so result j belongs to
  // condition j even after the outcome is settled.
  for (size_t j = 0; j < n; ++j) {
    results[j] = judge(*this, j, t, now_1s, is_buy, price, sidecar_at(events_1s, j));
  }
  return results;
}

bool MtfFilterCtx::evaluate_with_i14(int64_t t, bool is_buy, double price) const {
  // No current second and no second-timed events are passed, so trend conditions are judged by
  // minute.
  return evaluate_with_i14_events_1s(t, std::nullopt, is_buy, price, {});
}

bool MtfFilterCtx::evaluate(int64_t t, bool is_buy, double price) const {
  return evaluate_with_i14(t, is_buy, price);
}

bool MtfFilterCtx::evaluate_with_i14_events_1s(int64_t t, std::optional<int64_t> now_1s,
                                               bool is_buy, double price,
                                               std::span<const TimeframeEvents1s> events_1s) const {
  for (size_t i = 0; i < timeframes.size(); ++i) {
    const MtfTimeframeData& tf = timeframes[i];
    // Without this skip an "or" timeframe that has no conditions would refuse every entry, since
    // entry_passes() gives false for "or" with nothing to judge.
    if (tf.conditions.empty()) continue;
    if (!entry_passes(tf, t, now_1s, is_buy, price, entry_events(events_1s, i))) return false;
  }
  return true;
}

std::vector<std::vector<bool>> MtfFilterCtx::condition_results_with_i14_events_1s(
    int64_t t, std::optional<int64_t> now_1s, bool is_buy, double price,
    std::span<const TimeframeEvents1s> events_1s) const {
  std::vector<std::vector<bool>> results;
  results.reserve(timeframes.size());
  for (size_t i = 0; i < timeframes.size(); ++i) {
    // A timeframe without conditions still adds an empty list, which keeps the outer index equal
    // to the timeframe's index.
    results.push_back(timeframes[i].condition_results_with_sidecar(t, now_1s, is_buy, price,
                                                                   entry_events(events_1s, i)));
  }
  return results;
}

// Gives the opening label of the bar that holds t, or nullopt when the timeframe is zero, t is not
// a readable time or no slot is found. direction_before_open() then falls back to t.
std::optional<int64_t> tf_bar_open_i12(uint32_t timeframe, int64_t t) {
  if (timeframe == 0 || t <= 0) return std::nullopt;
  const std::optional<platform::civil_time::DateTime> jst = platform::packed_time::jst_of_i12(t);
  // The exchange calendar's grid is known for these years only.
  if (!jst || jst->date.year < 1900 || jst->date.year > 2200) return std::nullopt;
  if (timeframe == 1) return t;
  const Date date = jst->date;
  const uint32_t minute_of_day = jst->hour * 60 + jst->minute;
  if (timeframe >= tv_rules::kMinutesPerDay) {
    // The trading day's start comes with its own date, so the label must use that date and not the
    // calendar date of t.
    const auto [open_date, open_minute] = tv_rules::trading_day_start_of(date, minute_of_day);
    return minute_label(open_date, open_minute);
  }
  thread_local SlotCache cache;
  // The cached starts hold for a single timeframe, so a change of timeframe must empty them or a
  // 60-minute lookup could reuse 15-minute starts. The same branch bounds memory by dropping
  // everything once the size passes the limit.
  if (cache.timeframe != timeframe || cache.starts.size() > kMaxCachedDates) {
    cache.starts.clear();
    cache.timeframe = timeframe;
  }
  // The slot lookup takes a calendar without reading it.
  static const tv_rules::HolidayCalendar kNoCalendar{};
  const std::optional<parent_bar::ParentGroupSlot> slot =
      parent_bar::bar_slot_for_minute(date, minute_of_day, timeframe, kNoCalendar, cache.starts);
  if (!slot) return std::nullopt;
  // The slot carries its own date as well, and the label is built from that one.
  return minute_label(slot->date, slot->minute);
}

std::string format_mtf_debug(const MtfFilterCtx& ctx, int64_t t, bool is_buy, double price) {
  std::string lines;
  bool any_or = false;
  for (const MtfTimeframeData& tf : ctx.timeframes) {
    // Runs before the check for empty conditions, so a single "or" timeframe, even one with
    // nothing to print, labels the whole line OR. The label does not say how the timeframes
    // combine, which is by AND.
    any_or = any_or || tf.logic == "or";
    if (tf.conditions.empty()) continue;
    const size_t n = pairs_of(tf);
    // Each pair is printed, including those after the point where a run would have stopped, so the
    // line can show conditions that did not affect the decision.
    for (size_t j = 0; j < n; ++j) {
      // The texts as the condition writes them, from the condition itself
      // when it has no compiled form.
      const IndicatorCondition& c = tf.conditions[j];
      const bool compiled = j < tf.compiled.size();
      const std::string_view word =
          compiled ? tf.compiled[j].word_text(is_buy) : filter::condition_word(c, is_buy);
      const std::string_view indicator =
          compiled ? std::string_view(tf.compiled[j].indicator_text) : std::string_view(c.indicator);
      const ConditionSide side = side_of(tf, j, is_buy);
      const MtfValueProvider& provider = tf.providers[j];
      const DebugLine line = std::holds_alternative<MtfValueProvider::Series>(provider.data)
                                 ? series_line(indicator,
                                               std::get<MtfValueProvider::Series>(provider.data),
                                               tf.timeframe, side, t)
                                 : events_line(std::get<MtfValueProvider::Events>(provider.data),
                                               tf.timeframe, side, t, is_buy, price);
      // Testing the text gathered so far, not j, puts the separator between timeframes as well as
      // between conditions.
      if (!lines.empty()) lines += " / ";
      lines += line.name;
      for (const std::string& part : line.parts) {
        lines += ' ';
        lines += part;
      }
      lines += " [";
      lines += word;
      lines += "] → ";
      lines += line.passed ? "OK" : "NG";
    }
  }
  // With no condition printed the result is empty, without a bare "MTF" heading.
  if (lines.empty()) return {};
  return std::string("MTF [") + (any_or ? "OR" : "AND") + "] " + lines;
}

}  // namespace zu225_vavivavu::engine::indicators::mtf_filter
