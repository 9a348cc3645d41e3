/*
 * Computes the lines of indicator conditions over a run of bars and judges, bar by bar, whether
 * one side of a condition lets an entry pass. Each condition is compiled, its kernel fills
 * NaN-marked columns, and a signed cross count is added when there is a second line. The columns
 * can be copied into a record of optionals, and one templated judge reads either form through
 * small accessors that return null for a missing element. Missing data mostly lets a word hold, so
 * the helpers differ on purpose in how they treat null and bar 0.
 */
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

namespace ic = models::indicator_condition;
using Indicator = cw::IndicatorKind;

// A kernel's series as a column; a NaN value reads as absent there.
IndicatorColumn column_of(const IndicatorSeries& series) {
  IndicatorColumn out(series.size(), kAbsent);
  for (size_t i = 0; i < series.size(); ++i) {
    if (series[i]) out[i] = *series[i];
  }
  return out;
}

template <class Label>
IndicatorColumns compute_one(const CompiledCondition& condition, std::span<const double> closes,
                             std::span<const double> highs, std::span<const double> lows,
                             std::optional<std::span<const OhlcBar>> ir_bars,
                             std::span<const Label> datetimes,
                             std::optional<std::span<const double>> volumes) {
  const uint64_t period1 = condition.period1;
  const std::optional<uint64_t> period2 = condition.period2;
  const std::optional<Indicator> kind = condition.indicator;
  const size_t n = closes.size();

  IndicatorColumns out;
  if (kind == Indicator::Sma || kind == Indicator::Ema || kind == Indicator::Rsi) {
    using Fn = IndicatorColumn (*)(std::span<const double>, uint64_t);
    // The three column kernels share one signature, so a single pointer serves both periods and
    // the second line is the same indicator over period2.
    const Fn fn = kind == Indicator::Sma   ? &sma_column
                  : kind == Indicator::Ema ? &ema_column
                                           : &rsi_column;
    out.values = fn(closes, period1);
    if (period2) out.line2 = fn(closes, *period2);
  } else if (kind == Indicator::Rci) {
    out.values = column_of(calc_rci(closes, period1));
    if (period2) out.line2 = column_of(calc_rci(closes, *period2));
  } else if (kind == Indicator::Stc) {
    // Unlike the averages above, the stochastic has its second and third lines even without
    // period2, because a default period stands in for it.
    StochasticColumns s = stochastic_columns(
        highs, lows, closes, period1, period2.value_or(cw::kStochasticDPeriod), condition.slowing);
    out.values = std::move(s.k);
    out.line2 = std::move(s.d);
    out.line3 = std::move(s.slow_d);
  } else if (kind == Indicator::Macd) {
    const MacdSeries m =
        calc_macd(closes, period1, period2.value_or(cw::kMacdSlowPeriod), condition.signal_period);
    out.values = column_of(m.macd);
    out.line2 = column_of(m.signal);
    out.hist = column_of(m.histogram);
  } else if (kind == Indicator::Vwap && volumes) {
    // VWAP without volumes fails this test and matches no later branch, so it ends in the
    // all-absent column. IR without its bars does the same.
    out.values =
        column_of(calc_vwap(highs, lows, closes, *volumes, datetimes, condition.vwap_reset));
  } else if (kind == Indicator::Ir && ir_bars) {
    const IrSeries ir = calc_ir(*ir_bars, datetimes, condition.ir_start, condition.ir_end);
    out.values = column_of(ir.ir_high);
    out.line2 = column_of(ir.ir_low);
  } else if (kind == Indicator::PbTrend) {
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

// Keeps the order of the conditions, so result k belongs to condition k. Label is deduced from the
// datetimes, which lets both public overloads share this body.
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
    // Compiling happens once per condition here, not per bar, with the backtest defaults filling
    // in what the condition leaves out.
    out.push_back(compute_one(ic::compile(c, ic::Defaults::Backtest), closes, highs, lows, ir_bars,
                              datetimes, volumes));
  }
  return out;
}

std::optional<IndicatorSeries> series_of(const std::optional<IndicatorColumn>& column) {
  if (!column) return std::nullopt;
  // The qualified name is needed: a plain series_of would find this function first, wrap the
  // column in an optional again and call itself without end.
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

using Side = ic::CrossSide;

// ---------------------------------------------------------------------------
// Judging one word

// A line's element, or null where it is absent (past the line's end as
// well): an empty optional in the record, a NaN in the columns. Pointers
// rather than copies of optionals keep the values in registers.
inline const double* at(const IndicatorSeries* s, size_t k) {
  // The pointer aims into the series itself, so it is valid only while the series lives and is not
  // resized. A null line and an index past the end give the same answer, so callers need no checks
  // of their own.
  if (s == nullptr || k >= s->size()) return nullptr;
  const std::optional<double>& e = (*s)[k];
  return e ? &*e : nullptr;
}

inline const double* at(const IndicatorColumn* s, size_t k) {
  if (s == nullptr || k >= s->size()) return nullptr;
  const double& e = (*s)[k];
  return is_absent(e) ? nullptr : &e;
}

// Turns a line that was not computed into null, which at() passes on as a missing value at every
// bar.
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
  // The sentinel becomes an empty optional here, so the age check sees the same answer from the
  // columns as from the record.
  if (count == kNoCrossCount) return std::nullopt;
  return count;
}

// A missing value lets a comparison hold.
template <class Pred>
inline bool holds_or_missing(const double* a, const double* b, Pred pred) {
  // Only a null counts as missing. A NaN behind a valid pointer, such as a NaN price, makes the
  // comparison false instead.
  if (a == nullptr || b == nullptr) return true;
  return pred(*a, *b);
}

// Price crosses through line x: a missing value lets them hold.
template <class Line>
inline bool price_cross_up(const Line* x, std::span<const double> p, size_t k) {
  // Bar 0 has no bar before it and cannot cross. Without this check k - 1 would wrap to a huge
  // index, at() would return null and the cross would hold as missing.
  if (k == 0) return false;
  const double *before = at(x, k - 1), *now = at(x, k);
  if (before == nullptr || now == nullptr) return true;
  // The bar before must be strictly below the line, but touching it now is enough. With the line
  // at 100, prices of 99 then 100 cross up; 100 then 101 do not, since the first bar was not
  // below.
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
  // The single & compares both pairs without a branch between them. That is allowed because all
  // four pointers were checked above. As with prices, line a must have been strictly below and may
  // now just touch.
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
  // The equality sits on the earlier bar, the reverse of the line crosses: for a level of 30,
  // going from 30 to 31 crosses up, while 29 to 30 does not yet. The && must stay in front of the
  // reads, as it keeps null pointers from being followed.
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
  // Bar 0 and a line that was not computed hold here, whereas the other crosses fail at bar 0.
  if (i == 0 || s == nullptr) return true;
  const double *before = at(s, i - 1), *now = at(s, i);
  if (now == nullptr) return true;
  const bool beyond = up ? *now > t : *now < t;
  // With no earlier value the cross cannot be seen, so the present side of the level decides
  // alone.
  if (before == nullptr) return beyond;
  return (up ? *before <= t : *before >= t) && beyond;
}

// Rejects a word whose lines have crossed too recently, too long ago, or
// stand on the wrong side of each other.
template <class Lines>
bool cross_age_rejects(Side side, const Lines& computed, size_t idx,
                       std::optional<uint32_t> cross_from, std::optional<uint32_t> cross_within) {
  // With no age limit set the side is not checked either, so cross_side matters only together with
  // cross_from or cross_within. A missing count rejects nothing.
  if (!cross_from && !cross_within) return false;
  const std::optional<int32_t> count = cross_count_at(computed, idx);
  if (!count) return false;
  // A count of 0 means the lines have been equal since the run began, so it satisfies neither
  // direction.
  if (side == Side::Up && *count <= 0) return true;
  if (side == Side::Down && *count >= 0) return true;
  // Widening to 64 bits before taking the absolute value keeps the lowest 32-bit count from
  // overflowing. The first bar after a cross has age 1.
  const uint64_t age = static_cast<uint64_t>(std::abs(static_cast<int64_t>(*count)));
  // Both limits are inclusive: from 2 and within 5 keeps ages 2, 3, 4 and 5, for example counts of
  // -2 to -5 on the down side.
  if (cross_from && age < *cross_from) return true;
  if (cross_within && age > *cross_within) return true;
  return false;
}

// One side on the lines of either form: the record and the columns are
// judged by this one body.
template <class Lines>
bool judge_side(const ConditionSide& s, const Lines& computed, size_t idx,
                std::span<const double> prices) {
  // The age limits come before the word, so they can reject a side even when its word is unknown
  // and would otherwise pass.
  if (cross_age_rejects(s.cross_side, computed, idx, s.cross_from, s.cross_within)) return false;
  const std::optional<Word> word = s.word;
  const double t = s.level;
  const std::optional<uint64_t> cross_lookback = s.cross_lookback;

  const auto* l1 = &computed.values;
  const auto* l2 = line(computed.line2);
  const auto* l3 = line(computed.line3);
  const auto* l4 = line(computed.line4);
  using Line = std::remove_cvref_t<decltype(*l1)>;
  const size_t i = idx;
  // The index must lie inside prices whatever the word is, because the element is addressed here
  // before the word is looked at.
  const double* price = &prices[i];
  // Holding the level by address lets it go through the same comparison helper as a line. It is
  // never null, so only the line's own value can be missing.
  const double* level = &t;
  const auto gt = [](double a, double b) { return a > b; };
  const auto lt = [](double a, double b) { return a < b; };
  const auto in = [](const double* v, double lo, double hi) {
    // Both ends are excluded, so a value of exactly 0.25 is not inside 0.25 to 0.75; a missing
    // value holds.
    return v == nullptr || (lo < *v && *v < hi);
  };
  const double up_level = 0.25, down_level = -0.25;
  // The three lookback helpers wrap a cross test as a question about bar k, so that the lookback
  // code can ask it of bars other than the current one without knowing which lines are involved.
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
      // The sign of the level does not matter and both ends count: levels of 80 and -80 both
      // accept -80 to 80.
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
      // There is no upper bound here, so 0.8 passes this word but fails EffectiveUpOnly, which
      // stops below 0.75.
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
      // The fourth line's crosses go straight to their test, so cross_lookback has no effect on
      // them.
      return line4_cross(l4, t, i, true);
    case Word::Line4CrossDownValue:
      return line4_cross(l4, t, i, false);
  }
  // Reached only by a word value that no case names; it passes like an unknown text.
  return true;
}

}  // namespace

// Copies the columns into optionals, line by line. A line that was not computed stays an empty
// optional, which is different from a line whose elements are all absent.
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
    // The vector starts with every element empty, so the loop writes just the bars that have a
    // count and skips the sentinel.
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
  // The record form is made from the finished columns, not by a second calculation, so both forms
  // carry the same values at the cost of one more copy.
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

// Takes the prices as given and ignores side.prices; evaluate_condition_at is the entry that
// chooses highs, lows or closes from the side first.
bool evaluate_single(const ConditionSide& side, const ComputedIndicator& computed, size_t idx,
                     std::span<const double> prices) {
  return judge_side(side, computed, idx, prices);
}

bool evaluate_single(const ConditionSide& side, const IndicatorColumns& columns, size_t idx,
                     std::span<const double> prices) {
  return judge_side(side, columns, idx, prices);
}

std::string_view condition_word(const IndicatorCondition& condition, bool is_buy) {
  return ic::side_text(condition, is_buy);
}

std::span<const double> side_prices(const ConditionSide& side, const PriceColumns& prices) {
  switch (side.prices) {
    case ic::PriceSource::Highs:
      return prices.highs;
    case ic::PriceSource::Lows:
      return prices.lows;
    case ic::PriceSource::Closes:
      // Closes leaves the switch for the shared return below, so a source outside the named ones
      // also falls back to the closes.
      break;
  }
  return prices.closes;
}

bool evaluate_condition_at(const ConditionSide& side, const ComputedIndicator& computed, size_t idx,
                           const PriceColumns& prices) {
  return judge_side(side, computed, idx, side_prices(side, prices));
}

bool evaluate_condition_at(const ConditionSide& side, const IndicatorColumns& columns, size_t idx,
                           const PriceColumns& prices) {
  return judge_side(side, columns, idx, side_prices(side, prices));
}

std::string_view mirror_word(std::string_view word) {
  return cw::mirror_text(word);
}

std::string invert_condition(std::string_view word) {
  // Builds an owned string, so the result does not depend on the lifetime of the view that
  // mirror_word returns.
  return std::string(mirror_word(word));
}

}  // namespace zu225_vavivavu::engine::indicators::filter
