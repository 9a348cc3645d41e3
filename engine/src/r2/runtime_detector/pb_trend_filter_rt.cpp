/*
 * Decides whether an entry may pass by comparing the pb trend events in force at its moment with a
 * list of conditions. The static builder does the heavy work once: it aggregates the minutes into
 * bars, keeps the conditions it can judge, and stores each one's events beside the bar start
 * times. evaluate_for then changes nothing: it finds the bar the moment falls in, has each
 * condition pick and judge one event, and joins the results by "and" or "or" logic. Whatever
 * cannot be judged (no bar yet, no event yet, no word) passes. A refusal carries a reason text
 * built from the same judged values.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_trend_filter_rt.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "zu225_vavivavu/models/aggregator.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt {

namespace {

namespace json = platform::json;
namespace pbe = engine::indicators::mtf_pb_events;
namespace mtf = mtf_filter_rt;

namespace cw = models::condition_words;
using Word = cw::IndicatorConditionKind;

// The words this filter judges; "uptrend" and "downtrend" are judged only on
// a higher timeframe (mtf_filter_rt).
constexpr std::array kWords = {
    Word::AboveValue,         Word::BelowValue,          Word::BetweenValue,
    Word::Line2AboveValue,    Word::Line2BelowValue,     Word::Line3AboveValue,
    Word::Line3BelowValue,    Word::Line4AboveValue,     Word::Line4BelowValue,
    Word::Line4CrossUpValue,  Word::Line4CrossDownValue, Word::UptrendEffective,
    Word::DowntrendEffective, Word::EffectiveUpOnly,     Word::EffectiveDownOnly,
};

// An empty optional is refused before the dereference, so a side without a word counts as not
// accepted.
bool accepted(std::optional<Word> word) {
  return word && std::find(kWords.begin(), kWords.end(), *word) != kWords.end();
}

std::optional<Word> accepted_word(std::string_view text) {
  const std::optional<Word> word = cw::condition_kind_of(text);
  return accepted(word) ? word : std::nullopt;
}

namespace ic = models::indicator_condition;

// The buffer holds the longest finite double at the places used here: at 4 places that is a sign,
// 309 digits, a point and 4 decimals, 315 characters.
std::string fixed(double v, int places) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// "None", or "Some(x)" with x the shortest text that reads back as the value,
// whole values written with ".0".
std::string optional_text(std::optional<double> v) {
  if (!v) return "None";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, *v);
  std::string text(buf, res.ptr);
  // A bare digit string gets ".0" (2 becomes "2.0"), while 0.25 and exponent forms such as 1e+30
  // are left alone. Infinity and NaN are kept out by isfinite, or they would gain the suffix too.
  if (std::isfinite(*v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return "Some(" + text + ")";
}

// Gives just -1.0 or 1.0, so any threshold strictly between them, such as the defaults 0.5 and
// -0.5, separates the two directions.
double direction_of(const PbTrendEvent& e) { return e.wave_down ? -1.0 : 1.0; }

// The result of one condition. As constructed it is a pass without an event, which is what the
// early returns and the missing-word case rely on. The line4 flag tells reason_of which fields
// were filled: direction and threshold, or adjusted.
struct Judged {
  bool passed = true;
  bool line4 = false;
  double direction = 0.0;  // line 4: D_now or D
  double threshold = 0.0;  // line 4: the threshold used
  mtf::AdjustedPbTrend adjusted;
  // Points into the condition's own event list, so it is valid only while the filter state lives
  // and its events stay unchanged.
  const PbTrendEvent* event = nullptr;
};

// The levels differ from the higher-timeframe filter's: a missing threshold
// is 0.5 for the "above" words and -0.5 for the "below" words by the word
// judged, and "between_value" without one spans -0.5 to 0.5.
Judged judge(const PbTrendCond& c, bool buy, int64_t moment, int64_t bar_start, double price,
             Word word, std::optional<double> given) {
  Judged out;
  std::span<const PbTrendEvent> events = c.minute_events;
  std::optional<size_t> at;
  // Second events, when present, replace the minute events entirely and are looked up by the exact
  // moment; minute events are looked up by the start of the bar. The index found belongs to the
  // list chosen here, so the two must be switched together.
  if (c.second_events) {
    events = c.second_events->events;
    at = mtf::second_event_at(*c.second_events, moment);
  } else {
    at = mtf::minute_event_at(events, bar_start);
  }
  // Before the first event there is nothing to compare, and the entry passes.
  if (!at) return out;
  const PbTrendEvent& e = events[*at];
  out.event = &e;

  const bool cross_up = word == Word::Line4CrossUpValue;
  if (cross_up || word == Word::Line4CrossDownValue) {
    out.line4 = true;
    out.direction = direction_of(e);
    // Strictly before the bar's start: at or before the instant just ahead of it.
    const std::optional<size_t> before =
        c.second_events ? mtf::second_event_at(*c.second_events, bar_start * 100 - 1)
                        : mtf::minute_event_at(events, bar_start - 1);
    // With no earlier event the direction before the bar is 0.0, which lies on the near side of
    // both default thresholds. A first event can thus count as a cross: 0.0 then 1.0 passes cross
    // up at 0.5, while 1.0 then 1.0 does not.
    const double d_before = before ? direction_of(events[*before]) : 0.0;
    out.threshold = given.value_or(cross_up ? 0.5 : -0.5);
    const double t = out.threshold;
    out.passed = cross_up ? (d_before <= t && out.direction > t)
                          : (d_before >= t && out.direction < t);
    return out;
  }
  // Looks at the present direction alone, with no regard to what came before the bar: at the
  // default 0.5, "above" passes for as long as the direction is 1.0.
  if (word == Word::Line4AboveValue || word == Word::Line4BelowValue) {
    out.line4 = true;
    out.direction = direction_of(e);
    const bool above = word == Word::Line4AboveValue;
    out.threshold = given.value_or(above ? 0.5 : -0.5);
    out.passed = above ? out.direction > out.threshold : out.direction < out.threshold;
    return out;
  }

  // The remaining words compare values adjusted for the side and the entry price, so a result
  // holds for one entry and cannot be reused for another.
  const mtf::AdjustedPbTrend a = mtf::adjust_pb_trend(e, buy, price);
  out.adjusted = a;
  const double x = a.trend;
  // A given threshold feeds both z and y; the two differ only when it is missing. Given 0.2,
  // "above" needs x > 0.2 and "below" needs x < 0.2.
  const double z = given.value_or(0.5);
  const double y = given.value_or(-0.5);
  switch (word) {
    case Word::AboveValue:
      out.passed = x > z;
      break;
    case Word::BelowValue:
      out.passed = x < y;
      break;
    case Word::BetweenValue: {
      // The sign of a given threshold is dropped, so -0.3 spans -0.3 to 0.3. Without abs a
      // negative value would make an empty range. Both ends count as inside, unlike the strict
      // tests of the other words.
      const double t = given ? std::abs(*given) : 0.5;
      out.passed = -t <= x && x <= t;
      break;
    }
    case Word::Line2AboveValue:
      out.passed = a.peak_dir > z;
      break;
    case Word::Line2BelowValue:
      out.passed = a.peak_dir < y;
      break;
    case Word::Line3AboveValue:
      out.passed = a.bottom_dir > z;
      break;
    case Word::Line3BelowValue:
      out.passed = a.bottom_dir < y;
      break;
    // The four "effective" words use fixed bounds and ignore a given threshold. A trend of 0.5
    // passes both up words; 1.0 passes this one but not the "only" word, whose upper bound 0.75 is
    // itself excluded.
    case Word::UptrendEffective:
      out.passed = x > 0.25;
      break;
    case Word::EffectiveUpOnly:
      out.passed = 0.25 < x && x < 0.75;
      break;
    case Word::DowntrendEffective:
      out.passed = x < -0.25;
      break;
    case Word::EffectiveDownOnly:
      out.passed = -0.75 < x && x < -0.25;
      break;
    default:
      // The build takes no other word; a replay-time filter lets a
      // condition it cannot judge pass rather than refuse every entry.
      out.passed = true;
      break;
  }
  return out;
}

std::string reason_of(const PbTrendCond& c, const Judged& j, std::string_view cond,
                      uint32_t timeframe, double price, std::optional<double> given) {
  std::string out = "pb_trend_single:" + c.label + ":" + std::string(cond) +
                    ":tf=" + std::to_string(timeframe);
  if (j.line4) {
    return out + ":seekpeak=" + fixed(j.direction, 1) + ":threshold=" + fixed(j.threshold, 4);
  }
  return out + ":adjusted_trend=" + fixed(j.adjusted.trend, 4) +
         ":adjusted_pd=" + fixed(j.adjusted.peak_dir, 1) +
         ":adjusted_bd=" + fixed(j.adjusted.bottom_dir, 1) + ":entry_price=" + fixed(price, 4) +
         ":event_dt=" + (j.event != nullptr ? j.event->datetime : std::string()) +
         ":threshold=" + optional_text(given);
}

// Matches "or" in any mix of cases and nothing longer, so " or " with spaces selects "and" logic.
bool equals_or_ignoring_case(std::string_view s) {
  return s.size() == 2 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'r' || s[1] == 'R');
}

}  // namespace

bool is_scope_condition_pb_trend(std::string_view c) {
  return accepted_word(c).has_value();
}

// Text that is not an accepted word is not reported as an error: the answer is then "above_value".
std::string_view invert_pb_trend_condition(std::string_view c) {
  const std::optional<Word> word = accepted_word(c);
  return word ? cw::condition_text(cw::mirror_of(*word)) : "above_value";
}

// Returns nothing both when the minutes yield no bars and when no condition is left to judge, so a
// state that exists has at least one condition and one bar time.
std::optional<PbTrendFilterRtState> PbTrendFilterRtState::try_build_from_conditions_with_logic(
    std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
    uint32_t timeframe, std::string_view logic, std::span<const Bar1s> seconds) {
  const std::vector<OhlcBar> bars = models::aggregator::aggregate_bars(minutes, timeframe);
  if (bars.empty()) return std::nullopt;

  PbTrendFilterRtState state;
  for (const IndicatorCondition& c : conditions) {
    // A condition with its own timeframe or a cross setting is left out here, not refused: the
    // others are still built.
    if (c.timeframe || c.cross_from || c.cross_within) continue;
    const ic::CompiledCondition compiled = ic::compile(c, ic::Defaults::Replay);
    if (!compiled.is(cw::IndicatorKind::PbTrend)) continue;
    // The sell side judges the buy word unless it names or mirrors its own.
    if (!accepted(compiled.buy.word) || !accepted(compiled.sell.word)) continue;
    PbTrendCond cond;
    cond.buy = compiled.buy;
    cond.sell = compiled.sell;
    const uint64_t period = compiled.period1;
    cond.label = "pb_trend(" + std::to_string(period) + ")";
    // Built even when seconds are supplied, because judge falls back on these events whenever the
    // second list stays unset.
    cond.minute_events = pbe::build_pb_trend_events(bars, minutes, period);
    if (!seconds.empty()) {
      pbe::PbTrendEventsWithLevels timed =
          pbe::build_pb_trend_events_hybrid_with_levels(bars, minutes, seconds, period);
      // An empty timed result must not be stored: judge would then search it, find no event and
      // let every entry pass.
      if (!timed.events.empty()) {
        cond.second_events = SecondEvents{std::move(timed.events), std::move(timed.times)};
      }
    }
    state.conditions.push_back(std::move(cond));
  }
  if (state.conditions.empty()) return std::nullopt;
  state.bar_times.reserve(bars.size());
  // evaluate_for searches these by bisection, so they must stay in ascending order, which they
  // take from the bars.
  for (const OhlcBar& b : bars) state.bar_times.push_back(mtf::datetime_jst_to_i12(b.datetime));
  state.timeframe = timeframe;
  state.or_logic = equals_or_ignoring_case(logic);
  return state;
}

FilterGateVerdict PbTrendFilterRtState::evaluate_for(bool buy, int64_t moment,
                                                     double entry_price) const {
  // Finds the first bar starting after the moment's minute; the one before it is the bar wanted.
  // With bars at 0900, 0905 and 0910, both 0905 and 0907 give 0905. A moment past the last start
  // keeps the last bar.
  const auto it = std::upper_bound(bar_times.begin(), bar_times.end(),
                                   platform::packed_time::minute_of_i14(moment));
  // The moment lies before the first bar. This check also keeps the step back below from leaving
  // the array.
  if (it == bar_times.begin()) return {true, std::nullopt};
  const int64_t bar_start = *(it - 1);

  // A word the filter does not judge (a record not made by the build) passes.
  const auto judged = [&](const PbTrendCond& c) {
    const ConditionSide& side = c.side(buy);
    if (!side.word) return Judged{};
    return judge(c, buy, moment, bar_start, entry_price, *side.word, side.threshold);
  };
  // Only a blocking side is written, and a side that blocks has its word.
  const auto reason = [&](const PbTrendCond& c, const Judged& j) {
    const ConditionSide& side = c.side(buy);
    return reason_of(c, j, cw::condition_text(*side.word), timeframe, entry_price,
                     side.threshold);
  };

  // With "and" logic the first blocking condition settles it, and the reason names that one alone,
  // even if later ones would block too.
  if (!or_logic) {
    for (const PbTrendCond& c : conditions) {
      const Judged j = judged(c);
      if (!j.passed) return {false, reason(c, j)};
    }
    return {true, std::nullopt};
  }
  for (const PbTrendCond& c : conditions) {
    if (judged(c).passed) return {true, std::nullopt};
  }
  // Reached only when every condition has blocked, so each has the word that its reason
  // dereferences. The conditions are judged a second time here, which costs time on refusals only
  // and gives the same results, since nothing has changed.
  std::string joined = "OR[";
  for (size_t i = 0; i < conditions.size(); ++i) {
    const Judged j = judged(conditions[i]);
    if (i > 0) joined += "|";
    joined += reason(conditions[i], j);
  }
  joined += "]";
  return {false, std::move(joined)};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt
