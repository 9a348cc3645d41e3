#include "zu225_vavivavu/models/indicator_condition.hpp"

#include "zu225_vavivavu/models/indicator_params.hpp"

namespace zu225_vavivavu::models::indicator_condition {

namespace {

namespace cw = condition_words;
using Word = IndicatorConditionKind;
using indicator_params::count_param;
using indicator_params::text_param;

// The backtest's level when the condition gives none: the middle of a 0-100
// oscillator for the value words, half a step of the PB trend's states for
// its own lines.
constexpr double backtest_level_of(std::optional<Word> word) {
  if (!word) return 0.0;
  switch (*word) {
    case Word::AboveValue:
    case Word::BelowValue:
    case Word::Line2AboveValue:
    case Word::Line2BelowValue:
    case Word::CrossUpValue:
    case Word::CrossDownValue:
      return 50.0;
    case Word::BetweenValue:
    case Word::Line3AboveValue:
    case Word::Line4AboveValue:
    case Word::Line4CrossUpValue:
      return 0.5;
    case Word::Line3BelowValue:
    case Word::Line4BelowValue:
    case Word::Line4CrossDownValue:
      return -0.5;
    default:
      return 0.0;
  }
}

// The replay's level when the condition gives none, from the buy word: the
// PB trend's half step below for its "below" words (its downward cross of
// line 4 not among them), else above; the stochastic's own lines, else the
// middle of the RSI's and the stochastic's range and 0 for the series
// without one.
double replay_level_of(std::optional<IndicatorKind> indicator, std::optional<Word> word) {
  if (indicator == IndicatorKind::PbTrend) {
    const bool below =
        word && cw::side_named(*word) == cw::NamedSide::Down && !cw::is_cross_word(*word);
    return below ? -0.5 : 0.5;
  }
  if (word == Word::Line2AboveValue || word == Word::Line2BelowValue) return 50.0;
  if (word == Word::Line3AboveValue) return 0.5;
  if (word == Word::Line3BelowValue) return -0.5;
  return indicator == IndicatorKind::Rsi || indicator == IndicatorKind::Stc ? 50.0 : 0.0;
}

// The fallback applies only when period1 is missing or not readable as a count. An explicit 0
// passes through unchanged, so users of the period have to cope with it.
uint64_t period1_of(const IndicatorCondition& c, std::optional<IndicatorKind> indicator,
                    Defaults defaults) {
  uint64_t fallback = cw::kBacktestPeriod1;
  if (defaults != Defaults::Backtest) {
    fallback = cw::kReplayPeriod1;
    if (indicator == IndicatorKind::PbTrend) {
      fallback = defaults == Defaults::Replay ? cw::kReplayPbTrendPeriod1
                                              : cw::kReplayHigherPbTrendPeriod1;
    }
  }
  return count_param(c.params, "period1").value_or(fallback);
}

// The opening range compares the bar's high or low, as its price source
// names; every other indicator the closes.
PriceSource prices_of(const IndicatorCondition& c, std::optional<IndicatorKind> indicator,
                      bool is_buy) {
  if (indicator != IndicatorKind::Ir) return PriceSource::Closes;
  // sell_price_source counts only beside a sell word of its own. A mirrored or shared sell reads
  // price_source, so "high" there makes both sides compare highs; with neither "high" nor "low"
  // given, buys take highs and sells lows.
  const bool own_sell_word = !is_buy && c.sell_condition.has_value();
  const std::optional<std::string_view> source =
      text_param(c.params, own_sell_word ? "sell_price_source" : "price_source");
  if (source == "high") return PriceSource::Highs;
  if (source == "low") return PriceSource::Lows;
  return is_buy ? PriceSource::Highs : PriceSource::Lows;
}

ConditionSide side_of(const IndicatorCondition& c, std::optional<IndicatorKind> indicator,
                      bool is_buy, Defaults defaults) {
  const std::string_view text = side_text(c, is_buy);
  ConditionSide s;
  s.word = cw::condition_kind_of(text);
  s.cross_side = cross_side_of(text);
  s.prices = prices_of(c, indicator, is_buy);
  s.threshold = !is_buy && c.threshold2 ? c.threshold2 : c.threshold;
  if (defaults == Defaults::Backtest) {
    s.level = s.threshold.value_or(backtest_level_of(s.word));
  } else {
    // A sell without its own level shares the buy's, default included.
    const double buy_level =
        c.threshold.value_or(replay_level_of(indicator, cw::condition_kind_of(c.condition)));
    s.level = !is_buy && c.threshold2 ? *c.threshold2 : buy_level;
  }
  s.cross_lookback = c.cross_lookback;
  s.cross_from = c.cross_from;
  s.cross_within = c.cross_within;
  return s;
}

}  // namespace

// Precedence for a sell: its own text, then the mirrored buy text if direction_aware is set, then
// the buy text unchanged.
std::string_view side_text(const IndicatorCondition& c, bool is_buy) {
  if (is_buy) return c.condition;
  if (c.sell_condition) return *c.sell_condition;
  if (c.direction_aware) return cw::mirror_text(c.condition);
  return c.condition;
}

CrossSide cross_side_of(std::string_view word) {
  switch (cw::side_named_of(word)) {
    case cw::NamedSide::Up:
      return CrossSide::Up;
    case cw::NamedSide::Down:
      return CrossSide::Down;
    case cw::NamedSide::None:
      return CrossSide::None;
  }
  return CrossSide::None;
}

ConditionSide compile_side(const IndicatorCondition& condition, bool is_buy, Defaults defaults) {
  return side_of(condition, cw::indicator_kind_of(condition.indicator), is_buy, defaults);
}

CompiledCondition compile(const IndicatorCondition& c, Defaults defaults) {
  CompiledCondition out;
  out.indicator = cw::indicator_kind_of(c.indicator);
  out.buy = side_of(c, out.indicator, true, defaults);
  out.sell = side_of(c, out.indicator, false, defaults);
  out.own_sell_word = c.sell_condition.has_value();
  out.period1 = period1_of(c, out.indicator, defaults);
  // A period2 of 0 is treated as not given, unlike period1, slowing and signal_period, where an
  // explicit 0 is kept.
  if (const std::optional<uint64_t> p2 = count_param(c.params, "period2"); p2 && *p2 != 0) {
    out.period2 = p2;
  }
  out.slowing = count_param(c.params, "slowing").value_or(cw::kStochasticSlowing);
  out.signal_period = count_param(c.params, "signal_period").value_or(cw::kMacdSignalPeriod);
  out.vwap_reset = text_param(c.params, "vwap_reset").value_or("session");
  out.ir_start = text_param(c.params, "ir_start").value_or(cw::kOpeningRangeStart);
  out.ir_end = text_param(c.params, "ir_end").value_or(cw::kOpeningRangeEnd);
  out.timeframe = c.timeframe;
  out.indicator_text = c.indicator;
  out.buy_text = c.condition;
  // Taken from side_text, as in side_of, so the text always matches the word compiled for the
  // sell.
  out.sell_text = side_text(c, false);
  return out;
}

// Results keep the input order, one per condition, so indexes correspond.
std::vector<CompiledCondition> compile_all(std::span<const IndicatorCondition> conditions,
                                           Defaults defaults) {
  std::vector<CompiledCondition> out;
  out.reserve(conditions.size());
  for (const IndicatorCondition& c : conditions) out.push_back(compile(c, defaults));
  return out;
}

}  // namespace zu225_vavivavu::models::indicator_condition
