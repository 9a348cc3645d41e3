// The debug texts of the indicator filter. Every verdict printed comes from
// the evaluators the filter itself calls, so a trace never judges a
// condition differently from the run.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

namespace {

namespace cw = models::condition_words;
namespace ic = models::indicator_condition;

// What a debug text reads of condition i of a list: its texts and the side
// judged, compiled when the list has it, else resolved from the condition.
struct Described {
  // These views copy no text, so the list they were resolved from must outlive the Described.
  std::string_view indicator;
  std::string_view word;
  ConditionSide side;
  bool pb_trend = false;
};

// The test is per index, so a list compiled only in part also works: with two compiled forms and
// three conditions, index 2 is resolved from its condition. That fallback reads conditions[i]
// unchecked, which is why whole_line() bounds i first.
Described described(const ConditionList& list, size_t i, bool is_buy) {
  if (i < list.compiled.size()) {
    const CompiledCondition& c = list.compiled[i];
    return {c.indicator_text, c.word_text(is_buy), c.side(is_buy),
            c.is(cw::IndicatorKind::PbTrend)};
  }
  const IndicatorCondition& c = list.conditions[i];
  return {c.indicator, condition_word(c, is_buy),
          ic::compile_side(c, is_buy, ic::Defaults::Backtest),
          cw::indicator_kind_of(c.indicator) == cw::IndicatorKind::PbTrend};
}

// printf-formatted number; NaN is written "NaN" whatever the format, and a
// negative zero prints as zero so that a signed format gives "+0".
std::string number(const char* format, double v) {
  if (std::isnan(v)) return "NaN";
  // The largest double has 309 digits before the point, so the fixed formats used here fit with
  // room for a sign and decimals.
  char text[400];
  // Adding +0.0 changes only an exact negative zero; -0.3 under "%+.0f" still rounds to "-0".
  const int n = std::snprintf(text, sizeof text, format, v + 0.0);
  if (n < 0) return {};
  // snprintf returns the length it wanted to write, which can exceed the buffer; the cap of 399
  // keeps the copy inside the characters really written.
  return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

std::string part(std::string_view name, const char* format, double v) {
  std::string s(name);
  s += number(format, v);
  return s;
}

// Null covers both an index past the end and an empty slot, so callers can drop the part instead
// of printing a placeholder. The pointer is into the series and lasts only as long as its storage.
const double* value_at(const IndicatorSeries& s, size_t k) {
  if (k >= s.size() || !s[k]) return nullptr;
  return &*s[k];
}

const double* value_at(const std::optional<IndicatorSeries>& s, size_t k) {
  return s ? value_at(*s, k) : nullptr;
}

// Only ASCII letters change, whatever the locale; the bytes of multibyte UTF-8 characters fall
// outside a to z and pass through intact.
std::string upper(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "{name} {parts} [{word}] → {OK|NG}"; no parts leave two spaces.
std::string condition_text(std::string_view name, const std::vector<std::string>& parts,
                           std::string_view word, bool passed) {
  std::string s(name);
  s += ' ';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) s += ' ';
    s += parts[k];
  }
  s += " [";
  s += word;
  s += "] → ";
  s += passed ? "OK" : "NG";
  return s;
}

// A line with no value at idx is left out, but the condition is still judged by
// evaluate_condition_at() at the same idx. The text can therefore carry a verdict with no L parts
// before it.
std::string series_text(const Described& c, const ComputedIndicator& ci, size_t idx,
                        const PriceColumns& prices) {
  std::vector<std::string> parts;
  if (const double* v = value_at(ci.values, idx)) parts.push_back(part("L1=", "%.2f", *v));
  if (const double* v = value_at(ci.line2, idx)) parts.push_back(part("L2=", "%.2f", *v));
  if (const double* v = value_at(ci.line3, idx)) parts.push_back(part("L3=", "%.2f", *v));
  if (const std::optional<double> t = c.side.threshold) parts.push_back(part("TH=", "%.1f", *t));
  return condition_text(upper(c.indicator), parts, c.word,
                        evaluate_condition_at(c.side, ci, idx, prices));
}

double direction_of(const PbTrendEvent& e) {
  return e.wave_down ? -1.0 : 1.0;
}

// Events at or before `limit` (before it when `strict`), found the way the
// evaluator finds them: the list is in time order.
size_t events_up_to(std::span<const PbTrendEvent> events, int64_t limit, bool strict) {
  // The binary search needs events in ascending datetime_i. The result is a count, so the last
  // matching event is at count - 1: for times 900, 905, 905, 910 and limit 905 it is 3, or 1 when
  // strict.
  const auto end =
      std::partition_point(events.begin(), events.end(), [limit, strict](const PbTrendEvent& e) {
        return strict ? e.datetime_i < limit : e.datetime_i <= limit;
      });
  return static_cast<size_t>(end - events.begin());
}

// The event shown is the last one at or before the entry minute, while the verdict comes from a
// separate call to evaluate_pb_trend_at(). Both must use the same minute, or the printed values
// would not explain the OK or NG.
std::string pb_events_text(const Described& c, std::optional<std::span<const PbTrendEvent>> events,
                           const JudgedEntry& at) {
  // Judged on minute-timed events only.
  const JudgedEntry entry{at.is_buy, at.price, at.minute, at.bar_open, std::nullopt};
  const int64_t minute = entry.minute;
  const int64_t bar_minute = entry.bar_open;
  const double price = entry.price;
  const std::string_view word = c.word;
  const std::optional<double> threshold = c.side.threshold;
  const std::optional<cw::IndicatorConditionKind> kind = c.side.word;
  const bool passed = evaluate_pb_trend_at(c.side, events, std::nullopt, entry);
  // The evaluator gets the optional as it came; only the display turns missing events into an
  // empty list, which then prints as "ev=warmup".
  const std::span<const PbTrendEvent> list = events.value_or(std::span<const PbTrendEvent>{});
  const size_t end = events_up_to(list, minute, false);
  const PbTrendEvent* current = end > 0 ? &list[end - 1] : nullptr;

  std::vector<std::string> parts;
  // Line4 words print the direction alone, and the cross words among them add the earlier
  // direction. The other words print the trend, peak and bottom values and the entry price
  // instead.
  if (kind && cw::is_line4_word(*kind)) {
    if (current != nullptr) {
      parts.push_back("ev=" + current->datetime);
      parts.push_back(part("sp=", "%+.0f", direction_of(*current)));
      if (cw::is_line4_cross(*kind)) {
        // The search is strict, so an event stamped at the opening minute itself does not count as
        // previous. With an up event at 900, a down event at 905 and a bar opening at 905, an
        // entry at 905 shows sp=-1 and prev_sp@P_open=+1.
        const size_t before = events_up_to(list, bar_minute, true);
        const double previous = before > 0 ? direction_of(list[before - 1]) : 0.0;
        parts.push_back(part("prev_sp@P_open=", "%+.0f", previous));
      }
    } else {
      parts.emplace_back("ev=warmup");
    }
  } else {
    if (current != nullptr) {
      parts.push_back("ev=" + current->datetime);
      parts.emplace_back(current->wave_down ? "dir=down" : "dir=up");
      parts.push_back(part("T=", "%+.1f", current->trend));
      parts.push_back(part("PD=", "%+.0f", current->peak_dir));
      parts.push_back(part("BD=", "%+.0f", current->bottom_dir));
      // Zero or below counts as no peak recorded, so nothing is printed for it; the bottom follows
      // the same rule.
      if (current->last_peak > 0.0) parts.push_back(part("peak=", "%.0f", current->last_peak));
      if (current->last_bottom > 0.0) parts.push_back(part("bot=", "%.0f", current->last_bottom));
    } else {
      parts.emplace_back("ev=warmup");
    }
    parts.push_back(part("entry=", "%.0f", price));
  }
  if (threshold) parts.push_back(part("TH=", "%+.1f", *threshold));
  parts.emplace_back("src=events");
  return condition_text("PB_TREND", parts, word, passed);
}

// "[{label}] {text} / {text} ..." over the pairs; empty without conditions.
template <class Describe>
std::string whole_line(const ConditionList& list, std::span<const ComputedIndicator> computed,
                       bool is_buy, Describe&& describe) {
  if (list.conditions.empty()) return {};
  std::string line = list.logic == "or" ? "[OR] " : "[AND] ";
  // Conditions and computed indicators pair up by index, and a condition beyond the shorter list
  // is not printed.
  const size_t n = std::min(list.conditions.size(), computed.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) line += " / ";
    line += describe(described(list, i, is_buy), computed[i], i);
  }
  return line;
}

}  // namespace

std::string format_filter_debug(const ConditionList& list,
                                std::span<const ComputedIndicator> computed, size_t idx,
                                bool is_buy, const PriceColumns& prices) {
  return whole_line(list, computed, is_buy,
                    [&](const Described& c, const ComputedIndicator& ci, size_t) {
                      return series_text(c, ci, idx, prices);
                    });
}

std::string format_filter_debug_with_events(
    const ConditionList& list, std::span<const ComputedIndicator> computed,
    std::span<const std::optional<std::vector<PbTrendEvent>>> pb_events, size_t idx,
    const JudgedEntry& entry, const PriceColumns& prices) {
  return whole_line(list, computed, entry.is_buy,
                    [&](const Described& c, const ComputedIndicator& ci, size_t i) {
                      // Only PB trend conditions read the entry's minute and price; the others are
                      // judged at idx, so the caller must pass an idx and an entry that describe
                      // the same moment.
                      if (!c.pb_trend) return series_text(c, ci, idx, prices);
                      std::optional<std::span<const PbTrendEvent>> events;
                      // A missing slot, an unset one and an empty vector all become nullopt, so
                      // the evaluator sees a single form of "no events".
                      if (i < pb_events.size() && pb_events[i] && !pb_events[i]->empty()) {
                        events = std::span<const PbTrendEvent>(*pb_events[i]);
                      }
                      return pb_events_text(c, events, entry);
                    });
}

}  // namespace zu225_vavivavu::engine::indicators::filter
