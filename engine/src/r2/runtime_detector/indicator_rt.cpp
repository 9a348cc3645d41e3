/*
 * Feeds finished parent bars into one running indicator and judges entries against it. A condition
 * is checked, compiled and turned into a RuntimeFilterState, whose IndicatorRtState holds the
 * state of one indicator in a variant. At each parent close the indicator is updated first, then
 * its main value and the close are remembered; evaluate_for() only reads that state. The choice of
 * close call matters, because the stochastic also needs high and low, and the VWAP needs volume
 * and time on top.
 */
#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/models/session.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::runtime_detector::indicator_rt {

namespace {

namespace json = platform::json;
namespace cw = models::condition_words;
namespace ct = platform::civil_time;
namespace ind = engine::indicators;
namespace session = models::session;

live_value::EmaLine ema_line(uint64_t period) {
  live_value::EmaLine line;
  line.period = period;
  // A period of 0 gets weight 0 here and is not passed to ema_weight().
  line.weight = period == 0 ? 0.0 : ind::ema_weight(period);
  return line;
}

template <class T>
live_value::RecentRing<T> ring_of(uint64_t capacity) {
  return live_value::RecentRing<T>{capacity, {}, 0};
}

// The session phase of a bar by its Japan date and minute, as the batch VWAP
// reads it from the bar's label.
std::optional<ind::SessionPhase> phase_of(int64_t bar_time_utc) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(bar_time_utc);
  const std::optional<session::SessionKind> kind =
      session::classify_session(jst.date, session::TimeOfDay{jst.hour, jst.minute, 0});
  // A time outside the sessions becomes Closed rather than an empty result, so the VWAP is told a
  // phase for each bar.
  if (!kind) return ind::SessionPhase::Closed;
  return *kind == session::SessionKind::Day ? ind::SessionPhase::Day : ind::SessionPhase::Night;
}

namespace ic = models::indicator_condition;
using Word = IndicatorConditionKind;
using Indicator = cw::IndicatorKind;

// The word when this filter judges it.
std::optional<Word> filter_word(std::optional<Word> word) {
  if (!word || std::find(kFilterWords.begin(), kFilterWords.end(), *word) == kFilterWords.end()) {
    return std::nullopt;
  }
  return word;
}

bool is_cross(Word c) {
  return c == Word::CrossUpValue || c == Word::CrossDownValue;
}

// The words of the stochastic's own lines.
bool is_stc_line(Word c) {
  return c == Word::Line2AboveValue || c == Word::Line2BelowValue || c == Word::Line3AboveValue ||
         c == Word::Line3BelowValue;
}

// An RSI of 45 judged by above_value against 50 gives
// "filter:rsi:above_value:value=45.000000:threshold=50.000000". A missing value is written as
// None.
std::string format_reason(std::string_view indicator, std::string_view condition,
                          std::optional<double> value, double threshold) {
  char v[64];
  if (value) {
    std::snprintf(v, sizeof v, "%.6f", *value);
  } else {
    std::snprintf(v, sizeof v, "None");
  }
  char t[64];
  std::snprintf(t, sizeof t, "%.6f", threshold);
  std::string out = "filter:";
  out.append(indicator).append(":").append(condition).append(":value=").append(v);
  out.append(":threshold=").append(t);
  return out;
}

}  // namespace

RsiRtState::RsiRtState(uint64_t period) {
  line.period = period;
}
bool RsiRtState::on_close(double close) {
  // A push without a result leaves the former value standing, so the return tells whether there
  // has been a value so far, not whether this close made one.
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

SmaRtState::SmaRtState(uint64_t period) : line{period, ring_of<double>(period), 0.0} {}
bool SmaRtState::on_close(double close) {
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

EmaRtState::EmaRtState(uint64_t period) : line(ema_line(period)) {}
bool EmaRtState::on_close(double close) {
  // The line keeps its own value, which primary() reads, so nothing is copied here and the return
  // is the outcome of this very push.
  return line.push(close).has_value();
}

RciRtState::RciRtState(uint64_t period) : line{period, ring_of<double>(period), {}, {}} {}
bool RciRtState::on_close(double close) {
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

MacdRtState::MacdRtState(uint64_t fast_period, uint64_t slow_period)
    : fast(ema_line(fast_period)), slow(ema_line(slow_period)) {}
bool MacdRtState::on_close(double close) {
  const std::optional<double> f = fast.push(close);
  // Both averages are pushed before either is tested; skipping one while the other has no value
  // would let them fall out of step.
  const std::optional<double> s = slow.push(close);
  if (f && s) macd = *f - *s;
  return macd.has_value();
}

StcRtState::StcRtState(uint64_t k_period, uint64_t smoothing, uint64_t slowing)
    : stc{k_period,
          smoothing,
          slowing,
          ring_of<std::array<double, 2>>(k_period),
          ring_of<double>(smoothing),
          ring_of<double>(slowing)} {}
bool StcRtState::on_bar(double high, double low, double close) {
  const live_value::LiveValues v = live_value::push(stc, high, low, close);
  // Each line is taken over on its own, and one without a new value keeps its last. The return
  // speaks for raw_k alone, so line2 and line3 may still be empty when it is true.
  if (v.line1) raw_k = v.line1;
  if (v.line2) line2 = v.line2;
  if (v.line3) line3 = v.line3;
  return raw_k.has_value();
}

VwapRtState::VwapRtState(std::string_view reset_mode) {
  vwap.reset_text = std::string(reset_mode);
  // The text is kept next to the parsed reset, so the mode stays readable in its given form.
  vwap.reset = ind::vwap_reset_of(reset_mode);
}
bool VwapRtState::on_bar(double high, double low, double close, double volume,
                         int64_t bar_time_utc) {
  live_value::push(vwap, phase_of(bar_time_utc), high, low, close, volume);
  return vwap.last.has_value();
}

// A close alone cannot move the stochastic or the VWAP. Both are left as they are and false is
// returned, even if they already hold a value.
bool IndicatorRtState::on_close(double close) {
  return std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StcRtState> || std::is_same_v<S, VwapRtState>) {
          return false;
        } else {
          return s.on_close(close);
        }
      },
      form);
}

bool IndicatorRtState::on_bar(double high, double low, double close) {
  // A VWAP falls through to on_close() and stays unchanged; only on_bar_full() can feed it.
  if (auto* s = std::get_if<StcRtState>(&form)) return s->on_bar(high, low, close);
  return on_close(close);
}

bool IndicatorRtState::on_bar_full(double high, double low, double close, double volume,
                                   int64_t bar_time_utc) {
  if (auto* s = std::get_if<VwapRtState>(&form)) {
    return s->on_bar(high, low, close, volume, bar_time_utc);
  }
  return on_bar(high, low, close);
}

// Picks the value that plain words are judged on: the raw K for the stochastic, the difference of
// the two averages for MACD, and the single line for the others.
std::optional<double> IndicatorRtState::primary() const {
  return std::visit(
      [](const auto& s) -> std::optional<double> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, EmaRtState>) {
          return s.line.value;
        } else if constexpr (std::is_same_v<S, MacdRtState>) {
          return s.macd;
        } else if constexpr (std::is_same_v<S, StcRtState>) {
          return s.raw_k;
        } else if constexpr (std::is_same_v<S, VwapRtState>) {
          return s.value();
        } else {
          return s.value;
        }
      },
      form);
}

std::optional<double> IndicatorRtState::line2() const {
  if (const auto* s = std::get_if<StcRtState>(&form)) return s->line2;
  return std::nullopt;
}

std::optional<double> IndicatorRtState::line3() const {
  if (const auto* s = std::get_if<StcRtState>(&form)) return s->line3;
  return std::nullopt;
}

std::string_view IndicatorRtState::name() const {
  // The names are picked by the variant's index, so this list must keep the order of the
  // alternatives in form. Adding one there needs a name at the same place here.
  static constexpr std::array<std::string_view, 7> kNames = {"rsi",  "sma", "ema", "rci",
                                                             "macd", "stc", "vwap"};
  return kNames[form.index()];
}

namespace {

// The indicator's state, or none for an indicator or VWAP reset this
// filter does not keep.
std::optional<IndicatorRtState> state_of(const ic::CompiledCondition& c) {
  if (!c.indicator) return std::nullopt;
  const uint64_t period1 = c.period1;
  switch (*c.indicator) {
    case Indicator::Rsi:
      return IndicatorRtState{RsiRtState(period1)};
    case Indicator::Sma:
      return IndicatorRtState{SmaRtState(period1)};
    case Indicator::Ema:
      return IndicatorRtState{EmaRtState(period1)};
    case Indicator::Rci:
      return IndicatorRtState{RciRtState(period1)};
    case Indicator::Stc:
      return IndicatorRtState{
          StcRtState(period1, c.period2.value_or(cw::kStochasticDPeriod), c.slowing)};
    case Indicator::Macd:
      return IndicatorRtState{MacdRtState(period1, c.period2.value_or(cw::kMacdSlowPeriod))};
    case Indicator::Vwap:
      // Any other reset text gives no state, which makes try_from_single() refuse the condition.
      if (c.vwap_reset != "session" && c.vwap_reset != "day_start" &&
          c.vwap_reset != "night_start") {
        return std::nullopt;
      }
      return IndicatorRtState{VwapRtState(c.vwap_reset)};
    case Indicator::Ir:
    case Indicator::PbTrend:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Builds a filter only when each part of the condition can be judged here; the first part that
// cannot ends the attempt with an empty result. Conditions that name a timeframe, cross_from or
// cross_within are turned away before compiling.
std::optional<RuntimeFilterState> RuntimeFilterState::try_from_single(const IndicatorCondition& c) {
  if (c.timeframe || c.cross_from || c.cross_within) return std::nullopt;
  const ic::CompiledCondition compiled = ic::compile(c, ic::Defaults::Replay);
  const std::optional<Word> condition = filter_word(compiled.buy.word);
  if (!condition) return std::nullopt;
  // On another indicator line2() and line3() are always empty, and evaluate_for() lets an empty
  // value pass, so such a condition would never block anything.
  if (is_stc_line(*condition) && !compiled.is(Indicator::Stc)) return std::nullopt;
  const std::optional<IndicatorRtState> indicator = state_of(compiled);
  if (!indicator) return std::nullopt;

  // A sell judges its own word, the mirror, or with neither the buy word.
  std::optional<Word> sell;
  if (c.sell_condition || c.direction_aware) {
    sell = filter_word(compiled.sell.word);
    // A sell word that cannot be judged refuses the whole condition, buys included.
    if (!sell) return std::nullopt;
  }

  // The values are matched by position, so their order must follow the member order of
  // RuntimeFilterState.
  RuntimeFilterState state{
      compiled.buy.level, c.threshold2, c.cross_lookback, std::nullopt, *indicator,
      *condition,         sell,         std::nullopt};
  // Either side's word may need the history, since one state serves both buys and sells. Without a
  // cross word no history is kept.
  if (is_cross(*condition) || (sell && is_cross(*sell))) {
    // A look-back near the top of the range must not wrap to a history too
    // short for any cross; the ring only grows as parents come.
    const uint64_t lookback = c.cross_lookback.value_or(0);
    // A look-back of L covers L + 1 steps, and each step needs the value before it. A look-back of
    // 3 means 4 steps and so 5 values.
    const uint64_t capacity = lookback > UINT64_MAX - 2 ? UINT64_MAX : lookback + 2;
    state.history = ring_of<std::optional<double>>(capacity);
    // The cap limits only the memory taken up front; a larger ring still grows past 4096 slots.
    state.history->slots.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, 4096)));
  }
  return state;
}

std::optional<RuntimeFilterState> RuntimeFilterState::try_from_conditions(
    std::span<const IndicatorCondition> conditions) {
  // Several conditions are refused here as a whole; build_each_from_conditions() is the way to get
  // one state for each.
  if (conditions.size() != 1) return std::nullopt;
  return try_from_single(conditions.front());
}

std::vector<RuntimeFilterState> RuntimeFilterState::build_each_from_conditions(
    std::span<const IndicatorCondition> conditions) {
  std::vector<RuntimeFilterState> out;
  for (const IndicatorCondition& c : conditions) {
    // Conditions that give no state are dropped silently, so the result can be shorter than the
    // input and its indexes need not match.
    if (std::optional<RuntimeFilterState> s = try_from_single(c)) out.push_back(std::move(*s));
  }
  return out;
}

// Must run after the indicator has taken the bar, since it stores primary() as it then stands.
// Empty values are stored too, which keeps one slot for each parent and lets the look-back count
// parents.
void RuntimeFilterState::remember(double close) {
  if (history) history->push(indicator.primary());
  last_close = close;
}

void RuntimeFilterState::on_parent_close(double close) {
  // The result is not needed, because remember() reads the value back. A stochastic or VWAP does
  // not move on this path, but its old value is still remembered.
  indicator.on_close(close);
  remember(close);
}

void RuntimeFilterState::on_parent_close_with_hl(double high, double low, double close) {
  indicator.on_bar(high, low, close);
  remember(close);
}

void RuntimeFilterState::on_parent_close_full(double high, double low, double close, double volume,
                                              int64_t bar_time_utc) {
  indicator.on_bar_full(high, low, close, volume, bar_time_utc);
  remember(close);
}

// Picks the word and threshold for the side, then the indicator line the word speaks of, then
// compares. Plain words pass while their value is missing, so a young indicator does not block
// entries; a cross has to be found in the history to pass.
RuntimeFilterEvaluation RuntimeFilterState::evaluate_for(bool buy) const {
  const Word applied = buy || !sell_condition ? condition : *sell_condition;
  // The second threshold serves sells only, and a sell without one uses the buy's. This is chosen
  // independently of the word above.
  const double t = buy || !threshold2 ? threshold : *threshold2;
  std::optional<double> value;
  switch (applied) {
    case Word::Line2AboveValue:
    case Word::Line2BelowValue:
      value = indicator.line2();
      break;
    case Word::Line3AboveValue:
    case Word::Line3BelowValue:
      value = indicator.line3();
      break;
    default:
      value = indicator.primary();
      break;
  }

  bool passed = true;
  if (is_cross(applied)) {
    passed = false;
    const size_t n = history ? history->slots.size() : 0;
    if (n >= 2) {
      // Oldest first: entry k sits `k` slots after the oldest.
      const size_t oldest = history->full() ? history->next : 0;
      const auto at = [&](size_t k) -> const std::optional<double>& {
        return history->slots[(oldest + k) % n];
      };
      // The latest L + 1 steps with a look-back L, else the latest one.
      size_t first = n - 1;
      // With 6 values and a look-back of 2, first is 3 and steps 3, 4 and 5 are tried. With a
      // look-back of 10 it becomes 1, not 0, because each step reads the entry before it.
      if (cross_lookback) first = n - 1 > *cross_lookback ? n - 1 - *cross_lookback : 1;
      for (size_t k = first; k < n && !passed; ++k) {
        const std::optional<double>& prev = at(k - 1);
        const std::optional<double>& cur = at(k);
        // A step that touches an empty value is no cross, but later steps are still tried.
        if (!prev || !cur) continue;
        // The start may lie on the threshold, the end must be past it. For an upward cross of 50,
        // a move from 49 to 50 does not count, but 50 to 51 does, so a pause on the line yields
        // one cross, not two.
        passed =
            applied == Word::CrossUpValue ? (*prev <= t && t < *cur) : (*prev >= t && t > *cur);
      }
    }
  } else if (value && applied != Word::Above && applied != Word::Below) {
    // These comparisons are strict, so a value equal to the threshold passes neither way.
    const double v = *value;
    switch (applied) {
      case Word::AboveValue:
      case Word::Line2AboveValue:
      case Word::Line3AboveValue:
        passed = v > t;
        break;
      default:
        passed = v < t;
        break;
    }
  } else if (value && last_close) {
    // Above and Below set the last close against the indicator and ignore the threshold: a close
    // of 105 over an average of 100 passes Above. Before the first close both pass.
    passed = applied == Word::Above ? *last_close > *value : *last_close < *value;
  }

  RuntimeFilterEvaluation out{value, cw::condition_text(applied), std::nullopt, t, passed};
  // The reason is filled only for a blocked entry.
  if (!passed) out.reason = format_reason(indicator.name(), out.condition, value, t);
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::indicator_rt
