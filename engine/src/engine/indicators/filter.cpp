#include "zu225_vavivavu/engine/indicators/filter.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <type_traits>
#include <utility>

#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_params.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

namespace {

namespace json = platform::json;

namespace cw = models::condition_words;

// ---------------------------------------------------------------------------
// Parameters

using models::indicator_params::count_param;

using models::indicator_params::text_param;

// A kernel's series as a column; a NaN value reads as absent there.
IndicatorColumn column_of(const IndicatorSeries& series) {
  IndicatorColumn out(series.size(), kAbsent);
  for (size_t i = 0; i < series.size(); ++i) {
    if (series[i]) out[i] = *series[i];
  }
  return out;
}

template <class Label>
IndicatorColumns compute_one(const IndicatorCondition& condition, std::span<const double> closes,
                             std::span<const double> highs, std::span<const double> lows,
                             std::optional<std::span<const OhlcBar>> ir_bars,
                             std::span<const Label> datetimes,
                             std::optional<std::span<const double>> volumes) {
  const json::Value& params = condition.params;
  const uint64_t period1 = count_param(params, "period1").value_or(cw::kBacktestPeriod1);
  // A period2 of 0 counts as not given.
  const uint64_t period2 = count_param(params, "period2").value_or(0);
  const auto period2_or = [period2](uint64_t fallback) {
    return period2 != 0 ? period2 : fallback;
  };
  const std::string& kind = condition.indicator;
  const size_t n = closes.size();

  IndicatorColumns out;
  if (kind == "sma" || kind == "ema" || kind == "rsi") {
    using Fn = IndicatorColumn (*)(std::span<const double>, uint64_t);
    const Fn fn = kind == "sma" ? &sma_column : kind == "ema" ? &ema_column : &rsi_column;
    out.values = fn(closes, period1);
    if (period2 != 0) out.line2 = fn(closes, period2);
  } else if (kind == "rci") {
    out.values = column_of(calc_rci(closes, period1));
    if (period2 != 0) out.line2 = column_of(calc_rci(closes, period2));
  } else if (kind == "stc") {
    StochasticColumns s =
        stochastic_columns(highs, lows, closes, period1, period2_or(cw::kStochasticDPeriod),
                           count_param(params, "slowing").value_or(cw::kStochasticSlowing));
    out.values = std::move(s.k);
    out.line2 = std::move(s.d);
    out.line3 = std::move(s.slow_d);
  } else if (kind == "macd") {
    const MacdSeries m =
        calc_macd(closes, period1, period2_or(cw::kMacdSlowPeriod),
                  count_param(params, "signal_period").value_or(cw::kMacdSignalPeriod));
    out.values = column_of(m.macd);
    out.line2 = column_of(m.signal);
    out.hist = column_of(m.histogram);
  } else if (kind == "vwap" && volumes) {
    out.values = column_of(calc_vwap(highs, lows, closes, *volumes, datetimes,
                                     text_param(params, "vwap_reset").value_or("session")));
  } else if (kind == "ir" && ir_bars) {
    const IrSeries ir = calc_ir(*ir_bars, datetimes,
                                text_param(params, "ir_start").value_or(cw::kOpeningRangeStart),
                                text_param(params, "ir_end").value_or(cw::kOpeningRangeEnd));
    out.values = column_of(ir.ir_high);
    out.line2 = column_of(ir.ir_low);
  } else if (kind == "pb_trend") {
    const PbTrendResult pb = calc_pb_trend(highs, lows, period1);
    out.values = column_of(pb.trend);
    out.line2 = column_of(pb.peak_dir);
    out.line3 = column_of(pb.bottom_dir);
    out.line4 = column_of(pb.wave);
    out.line5 = column_of(pb.last_peak);
    out.line6 = column_of(pb.last_bottom);
  } else {
    out.values = IndicatorColumn(n, kAbsent);
  }
  if (out.line2) out.cross_count = cross_counter::cross_counter_column(out.values, *out.line2);
  return out;
}

template <class Label>
std::vector<IndicatorColumns> compute_all(std::span<const IndicatorCondition> conditions,
                                          std::span<const double> closes,
                                          std::span<const double> highs,
                                          std::span<const double> lows,
                                          std::optional<std::span<const OhlcBar>> ir_bars,
                                          std::span<const Label> datetimes,
                                          std::optional<std::span<const double>> volumes) {
  std::vector<IndicatorColumns> out;
  out.reserve(conditions.size());
  for (const IndicatorCondition& c : conditions) {
    out.push_back(compute_one(c, closes, highs, lows, ir_bars, datetimes, volumes));
  }
  return out;
}

std::optional<IndicatorSeries> series_of(const std::optional<IndicatorColumn>& column) {
  if (!column) return std::nullopt;
  return indicators::series_of(*column);
}

std::vector<ComputedIndicator> computed_of_all(std::span<const IndicatorColumns> columns) {
  std::vector<ComputedIndicator> out;
  out.reserve(columns.size());
  for (const IndicatorColumns& c : columns) out.push_back(computed_of(c));
  return out;
}

// ---------------------------------------------------------------------------
// How the filters read a word

using Word = cw::IndicatorConditionKind;

// The code of a word outside the vocabulary in a JudgedWord.
constexpr uint8_t kUnknownWordCode = 0xFF;

// The direction a cross-age gate demands of the lines.
enum class Side : uint8_t { None, Up, Down };

constexpr Side side_of(std::string_view word) {
  constexpr auto npos = std::string_view::npos;
  if (word.find("above") != npos || word.find("cross_up") != npos) return Side::Up;
  if (word.find("below") != npos || word.find("cross_down") != npos) return Side::Down;
  return Side::None;
}

// The threshold when the condition gives none: the middle of a 0-100
// oscillator for the value words, half a step of the PB trend's states for
// its own lines.
constexpr double default_threshold_of(Word word) {
  switch (word) {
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

struct WordInfo {
  // None for a text outside the vocabulary.
  std::optional<Word> word;
  Side side = Side::None;
  double default_threshold = 0.0;
};

constexpr std::array<WordInfo, cw::kConditionWords.size()> kWordInfos = [] {
  std::array<WordInfo, cw::kConditionWords.size()> out{};
  for (const cw::ConditionWord& w : cw::kConditionWords) {
    out[static_cast<size_t>(w.kind)] = {w.kind, side_of(w.text), default_threshold_of(w.kind)};
  }
  return out;
}();

constexpr WordInfo kUnknownWord{};

const WordInfo& lookup_word(std::string_view text) {
  const std::optional<Word> word = cw::condition_kind_of(text);
  return word ? kWordInfos[static_cast<size_t>(*word)] : kUnknownWord;
}

// ---------------------------------------------------------------------------
// Judging one word

// A line's element, or null where it is absent (past the line's end as
// well): an empty optional in the record, a NaN in the columns. Pointers
// rather than copies of optionals keep the values in registers.
inline const double* at(const IndicatorSeries* s, size_t k) {
  if (s == nullptr || k >= s->size()) return nullptr;
  const std::optional<double>& e = (*s)[k];
  return e ? &*e : nullptr;
}

inline const double* at(const IndicatorColumn* s, size_t k) {
  if (s == nullptr || k >= s->size()) return nullptr;
  const double& e = (*s)[k];
  return is_absent(e) ? nullptr : &e;
}

template <class Line>
inline const Line* line(const std::optional<Line>& s) {
  return s ? &*s : nullptr;
}

inline std::optional<int32_t> cross_count_at(const ComputedIndicator& c, size_t idx) {
  if (!c.cross_count || idx >= c.cross_count->size()) return std::nullopt;
  return (*c.cross_count)[idx];
}

inline std::optional<int32_t> cross_count_at(const IndicatorColumns& c, size_t idx) {
  if (!c.cross_count || idx >= c.cross_count->size()) return std::nullopt;
  const int32_t count = (*c.cross_count)[idx];
  if (count == kNoCrossCount) return std::nullopt;
  return count;
}

// A missing value lets a comparison hold.
template <class Pred>
inline bool holds_or_missing(const double* a, const double* b, Pred pred) {
  if (a == nullptr || b == nullptr) return true;
  return pred(*a, *b);
}

// Price crosses through line x: a missing value lets them hold.
template <class Line>
inline bool price_cross_up(const Line* x, std::span<const double> p, size_t k) {
  if (k == 0) return false;
  const double *before = at(x, k - 1), *now = at(x, k);
  if (before == nullptr || now == nullptr) return true;
  return *before > p[k - 1] && p[k] >= *now;
}

template <class Line>
inline bool price_cross_down(const Line* x, std::span<const double> p, size_t k) {
  if (k == 0) return false;
  const double *before = at(x, k - 1), *now = at(x, k);
  if (before == nullptr || now == nullptr) return true;
  return *before < p[k - 1] && p[k] <= *now;
}

// Line a crossing line b: a missing value lets them hold.
template <class Line>
inline bool line_cross_up(const Line* a, const Line* b, size_t k) {
  if (k == 0) return false;
  const double *a0 = at(a, k - 1), *b0 = at(b, k - 1), *a1 = at(a, k), *b1 = at(b, k);
  if (a0 == nullptr || b0 == nullptr || a1 == nullptr || b1 == nullptr) return true;
  return (*b0 > *a0) & (*a1 >= *b1);
}

template <class Line>
inline bool line_cross_down(const Line* a, const Line* b, size_t k) {
  if (k == 0) return false;
  const double *a0 = at(a, k - 1), *b0 = at(b, k - 1), *a1 = at(a, k), *b1 = at(b, k);
  if (a0 == nullptr || b0 == nullptr || a1 == nullptr || b1 == nullptr) return true;
  return (*a0 > *b0) & (*b1 >= *a1);
}

// Value crosses need both values: a missing one fails them.
template <class Line>
inline bool value_cross_up(const Line* s, double t, size_t k) {
  if (k == 0) return false;
  const double *before = at(s, k - 1), *now = at(s, k);
  return before != nullptr && now != nullptr && ((*before <= t) & (*now > t));
}

template <class Line>
inline bool value_cross_down(const Line* s, double t, size_t k) {
  if (k == 0) return false;
  const double *before = at(s, k - 1), *now = at(s, k);
  return before != nullptr && now != nullptr && ((*before >= t) & (*now < t));
}

// The wave line's crosses look at the bar itself only, and where a value is
// missing they hold unless the present one is on the wrong side.
template <class Line>
inline bool line4_cross(const Line* s, double t, size_t i, bool up) {
  if (i == 0 || s == nullptr) return true;
  const double *before = at(s, i - 1), *now = at(s, i);
  if (now == nullptr) return true;
  const bool beyond = up ? *now > t : *now < t;
  if (before == nullptr) return beyond;
  return (up ? *before <= t : *before >= t) && beyond;
}

// Rejects a word whose lines have crossed too recently, too long ago, or
// stand on the wrong side of each other.
template <class Lines>
bool cross_age_rejects(Side side, const Lines& computed, size_t idx,
                       std::optional<uint32_t> cross_from, std::optional<uint32_t> cross_within) {
  if (!cross_from && !cross_within) return false;
  const std::optional<int32_t> count = cross_count_at(computed, idx);
  if (!count) return false;
  if (side == Side::Up && *count <= 0) return true;
  if (side == Side::Down && *count >= 0) return true;
  const uint64_t age = static_cast<uint64_t>(std::abs(static_cast<int64_t>(*count)));
  if (cross_from && age < *cross_from) return true;
  if (cross_within && age > *cross_within) return true;
  return false;
}

// The side a cross-age gate demands of a word; an unknown word's is read
// from its text.
Side gate_side_of(const WordInfo& info, std::string_view word) {
  return info.word ? info.side : side_of(word);
}

// One word, its text read, on the lines of either form: the record and the
// columns are judged by this one body. `t` is the threshold with the word's
// default filled in.
template <class Lines>
bool judge_resolved(std::optional<Word> word, Side side, const Lines& computed, size_t idx,
                    std::span<const double> prices, double t,
                    std::optional<uint64_t> cross_lookback, std::optional<uint32_t> cross_from,
                    std::optional<uint32_t> cross_within) {
  if (cross_age_rejects(side, computed, idx, cross_from, cross_within)) return false;

  const auto* l1 = &computed.values;
  const auto* l2 = line(computed.line2);
  const auto* l3 = line(computed.line3);
  const auto* l4 = line(computed.line4);
  using Line = std::remove_cvref_t<decltype(*l1)>;
  const size_t i = idx;
  const double* price = &prices[i];
  const double* level = &t;
  const auto gt = [](double a, double b) { return a > b; };
  const auto lt = [](double a, double b) { return a < b; };
  const auto in = [](const double* v, double lo, double hi) {
    return v == nullptr || (lo < *v && *v < hi);
  };
  const double up_level = 0.25, down_level = -0.25;
  const auto price_lookback = [&](auto test, const Line* x) {
    return check_cross_with_lookback(i, cross_lookback,
                                     [&](size_t k) { return test(x, prices, k); });
  };
  const auto line_lookback = [&](auto test, const Line* a, const Line* b) {
    return check_cross_with_lookback(i, cross_lookback, [&](size_t k) { return test(a, b, k); });
  };
  const auto value_lookback = [&](auto test) {
    return check_cross_with_lookback(i, cross_lookback, [&](size_t k) { return test(l1, t, k); });
  };

  // A word the lines cannot judge lets the entry pass: an unknown text,
  // and the words that only the PB trend's own judges read.
  if (!word) return true;
  switch (*word) {
    case Word::Uptrend:
    case Word::Downtrend:
    case Word::WithinRange:
      return true;
    case Word::Above:
      return holds_or_missing(price, at(l1, i), gt);
    case Word::Below:
      return holds_or_missing(price, at(l1, i), lt);
    case Word::AboveLine2:
      return holds_or_missing(price, at(l2, i), gt);
    case Word::BelowLine2:
      return holds_or_missing(price, at(l2, i), lt);
    case Word::AboveValue:
      return holds_or_missing(at(l1, i), level, gt);
    case Word::BelowValue:
      return holds_or_missing(at(l1, i), level, lt);
    case Word::BetweenValue: {
      const double* v = at(l1, i);
      return v == nullptr || (-std::abs(t) <= *v && *v <= std::abs(t));
    }
    case Word::Line1AboveLine2:
      return holds_or_missing(at(l1, i), at(l2, i), gt);
    case Word::Line1BelowLine2:
      return holds_or_missing(at(l1, i), at(l2, i), lt);
    case Word::Line1AboveLine3:
      return holds_or_missing(at(l1, i), at(l3, i), gt);
    case Word::Line1BelowLine3:
      return holds_or_missing(at(l1, i), at(l3, i), lt);
    case Word::Line2AboveLine3:
      return holds_or_missing(at(l2, i), at(l3, i), gt);
    case Word::Line2BelowLine3:
      return holds_or_missing(at(l2, i), at(l3, i), lt);
    case Word::Line2AboveValue:
      return holds_or_missing(at(l2, i), level, gt);
    case Word::Line2BelowValue:
      return holds_or_missing(at(l2, i), level, lt);
    case Word::Line3AboveValue:
      return holds_or_missing(at(l3, i), level, gt);
    case Word::Line3BelowValue:
      return holds_or_missing(at(l3, i), level, lt);
    case Word::Line4AboveValue:
      return holds_or_missing(at(l4, i), level, gt);
    case Word::Line4BelowValue:
      return holds_or_missing(at(l4, i), level, lt);
    case Word::UptrendEffective:
      return holds_or_missing(at(l1, i), &up_level, gt);
    case Word::DowntrendEffective:
      return holds_or_missing(at(l1, i), &down_level, lt);
    case Word::EffectiveUpOnly:
      return in(at(l1, i), 0.25, 0.75);
    case Word::EffectiveDownOnly:
      return in(at(l1, i), -0.75, -0.25);
    case Word::CrossUp:
      return price_lookback(price_cross_up<Line>, l1);
    case Word::CrossDown:
      return price_lookback(price_cross_down<Line>, l1);
    case Word::CrossUpLine2:
      return price_lookback(price_cross_up<Line>, l2);
    case Word::CrossDownLine2:
      return price_lookback(price_cross_down<Line>, l2);
    case Word::Line1CrossUpLine2:
      return line_lookback(line_cross_up<Line>, l1, l2);
    case Word::Line1CrossDownLine2:
      return line_lookback(line_cross_down<Line>, l1, l2);
    case Word::Line1CrossUpLine3:
      return line_lookback(line_cross_up<Line>, l1, l3);
    case Word::Line1CrossDownLine3:
      return line_lookback(line_cross_down<Line>, l1, l3);
    case Word::Line2CrossUpLine3:
      return line_lookback(line_cross_up<Line>, l2, l3);
    case Word::Line2CrossDownLine3:
      return line_lookback(line_cross_down<Line>, l2, l3);
    case Word::CrossUpValue:
      return value_lookback(value_cross_up<Line>);
    case Word::CrossDownValue:
      return value_lookback(value_cross_down<Line>);
    case Word::Line4CrossUpValue:
      return line4_cross(l4, t, i, true);
    case Word::Line4CrossDownValue:
      return line4_cross(l4, t, i, false);
  }
  return true;
}

template <class Lines>
bool judge_word(std::string_view word, const Lines& computed, size_t idx,
                std::span<const double> prices, std::optional<double> threshold,
                std::optional<uint64_t> cross_lookback, std::optional<uint32_t> cross_from,
                std::optional<uint32_t> cross_within) {
  const WordInfo& info = lookup_word(word);
  return judge_resolved(info.word, gate_side_of(info, word), computed, idx, prices,
                        threshold.value_or(info.default_threshold), cross_lookback, cross_from,
                        cross_within);
}

template <class Lines>
bool condition_at(const IndicatorCondition& condition, const Lines& computed, size_t idx,
                  bool is_buy, std::span<const double> closes, std::span<const double> highs,
                  std::span<const double> lows) {
  return judge_word(condition_word(condition, is_buy), computed, idx,
                    condition_prices(condition, is_buy, closes, highs, lows),
                    condition_threshold(condition, is_buy), condition.cross_lookback,
                    condition.cross_from, condition.cross_within);
}

// The column a condition's side compares with, as condition_prices()
// promises.
enum class PriceColumn : uint8_t { Closes, Highs, Lows };

PriceColumn price_column_of(const IndicatorCondition& condition, bool is_buy) {
  if (condition.indicator != "ir") return PriceColumn::Closes;
  const bool own_sell_word = !is_buy && condition.sell_condition.has_value();
  const std::optional<std::string_view> source =
      text_param(condition.params, own_sell_word ? "sell_price_source" : "price_source");
  if (source == "high") return PriceColumn::Highs;
  if (source == "low") return PriceColumn::Lows;
  return is_buy ? PriceColumn::Highs : PriceColumn::Lows;
}

std::span<const double> prices_of(PriceColumn column, std::span<const double> closes,
                                  std::span<const double> highs, std::span<const double> lows) {
  switch (column) {
    case PriceColumn::Highs:
      return highs;
    case PriceColumn::Lows:
      return lows;
    case PriceColumn::Closes:
      break;
  }
  return closes;
}

}  // namespace

ComputedIndicator computed_of(const IndicatorColumns& columns) {
  ComputedIndicator out;
  out.values = indicators::series_of(columns.values);
  out.line2 = series_of(columns.line2);
  out.line3 = series_of(columns.line3);
  out.hist = series_of(columns.hist);
  out.line4 = series_of(columns.line4);
  out.line5 = series_of(columns.line5);
  out.line6 = series_of(columns.line6);
  if (columns.cross_count) {
    const std::vector<int32_t>& counts = *columns.cross_count;
    std::vector<std::optional<int32_t>>& into = out.cross_count.emplace(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] != kNoCrossCount) into[i] = counts[i];
    }
  }
  return out;
}

std::vector<IndicatorColumns> compute_indicator_columns(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars, std::span<const std::string> datetimes,
    std::optional<std::span<const double>> volumes) {
  return compute_all(conditions, closes, highs, lows, ir_bars, datetimes, volumes);
}

std::vector<IndicatorColumns> compute_indicator_columns(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars,
    std::span<const platform::civil_time::MinuteLabel> datetimes,
    std::optional<std::span<const double>> volumes) {
  return compute_all(conditions, closes, highs, lows, ir_bars, datetimes, volumes);
}

std::vector<ComputedIndicator> compute_indicators(std::span<const IndicatorCondition> conditions,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::span<const OhlcBar>> ir_bars,
                                                  std::span<const std::string> datetimes,
                                                  std::optional<std::span<const double>> volumes) {
  return computed_of_all(
      compute_all(conditions, closes, highs, lows, ir_bars, datetimes, volumes));
}

std::vector<ComputedIndicator> compute_indicators(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars,
    std::span<const platform::civil_time::MinuteLabel> datetimes,
    std::optional<std::span<const double>> volumes) {
  return computed_of_all(
      compute_all(conditions, closes, highs, lows, ir_bars, datetimes, volumes));
}

bool evaluate_single(std::string_view word, const ComputedIndicator& computed, size_t idx,
                     std::span<const double> prices, std::optional<double> threshold,
                     std::optional<uint64_t> cross_lookback, std::optional<uint32_t> cross_from,
                     std::optional<uint32_t> cross_within) {
  return judge_word(word, computed, idx, prices, threshold, cross_lookback, cross_from,
                    cross_within);
}

bool evaluate_single(std::string_view word, const IndicatorColumns& columns, size_t idx,
                     std::span<const double> prices, std::optional<double> threshold,
                     std::optional<uint64_t> cross_lookback, std::optional<uint32_t> cross_from,
                     std::optional<uint32_t> cross_within) {
  return judge_word(word, columns, idx, prices, threshold, cross_lookback, cross_from,
                    cross_within);
}

std::string_view condition_word(const IndicatorCondition& condition, bool is_buy) {
  if (is_buy) return condition.condition;
  if (condition.sell_condition) return *condition.sell_condition;
  if (condition.direction_aware) return mirror_word(condition.condition);
  return condition.condition;
}

std::optional<double> condition_threshold(const IndicatorCondition& condition, bool is_buy) {
  if (!is_buy && condition.threshold2) return condition.threshold2;
  return condition.threshold;
}

std::span<const double> condition_prices(const IndicatorCondition& condition, bool is_buy,
                                         std::span<const double> closes,
                                         std::span<const double> highs,
                                         std::span<const double> lows) {
  return prices_of(price_column_of(condition, is_buy), closes, highs, lows);
}

bool evaluate_condition_at(const IndicatorCondition& condition, const ComputedIndicator& computed,
                           size_t idx, bool is_buy, std::span<const double> closes,
                           std::span<const double> highs, std::span<const double> lows) {
  return condition_at(condition, computed, idx, is_buy, closes, highs, lows);
}

bool evaluate_condition_at(const IndicatorCondition& condition, const IndicatorColumns& columns,
                           size_t idx, bool is_buy, std::span<const double> closes,
                           std::span<const double> highs, std::span<const double> lows) {
  return condition_at(condition, columns, idx, is_buy, closes, highs, lows);
}

std::vector<JudgedWord> judged_words_of(std::span<const IndicatorCondition> conditions) {
  std::vector<JudgedWord> out;
  out.reserve(2 * conditions.size());
  for (const IndicatorCondition& c : conditions) {
    for (const bool is_buy : {true, false}) {
      const std::string_view word = condition_word(c, is_buy);
      const WordInfo& info = lookup_word(word);
      JudgedWord w;
      w.word = info.word ? static_cast<uint8_t>(*info.word) : kUnknownWordCode;
      w.side = static_cast<uint8_t>(gate_side_of(info, word));
      w.prices = static_cast<uint8_t>(price_column_of(c, is_buy));
      w.threshold = condition_threshold(c, is_buy).value_or(info.default_threshold);
      w.cross_lookback = c.cross_lookback;
      w.cross_from = c.cross_from;
      w.cross_within = c.cross_within;
      out.push_back(w);
    }
  }
  return out;
}

bool evaluate_judged_at(const JudgedWord& side, const IndicatorColumns& columns, size_t idx,
                        std::span<const double> closes, std::span<const double> highs,
                        std::span<const double> lows) {
  const std::span<const double> prices =
      prices_of(static_cast<PriceColumn>(side.prices), closes, highs, lows);
  const std::optional<Word> word =
      side.word == kUnknownWordCode ? std::nullopt : std::optional(static_cast<Word>(side.word));
  return judge_resolved(word, static_cast<Side>(side.side), columns, idx, prices, side.threshold,
                        side.cross_lookback, side.cross_from, side.cross_within);
}

std::string_view mirror_word(std::string_view word) {
  return cw::mirror_text(word);
}

std::string invert_condition(std::string_view word) {
  return std::string(mirror_word(word));
}

}  // namespace zu225_vavivavu::engine::indicators::filter
