/*
 * Turns indicator conditions into long and short entry signals, for one bar or for a whole series.
 * Each bar is judged once as a buy and once as a sell, and the two answers pass through a common
 * direction rule that lets at most one side through. The plain form combines conditions by a logic
 * string, while the grouped form leaves the verdict to a FilterGroupsCtx and can add
 * higher-timeframe results. The public overloads come in pairs that differ in how the indicator
 * lines are stored, and both of a pair run the same template.
 */
#include "zu225_vavivavu/engine/signal/indicator_detector.hpp"

#include "contract.hpp"

namespace zu225_vavivavu::engine::signal::indicator_detector {

namespace {

constexpr const char* kWhere = "indicator_detector";

// The signal is priced at the bar's close, which also fills the level field. The closing flag is a
// constant false because the direction rule never passes both sides of one bar, so there is no
// opposite signal to report.
EntrySignal signal_at(size_t i, SignalDirection direction, std::span<const double> closes,
                      std::span<const double> highs, std::span<const double> lows) {
  return EntrySignal{i, closes[i], highs[i], lows[i], closes[i], direction, false};
}

// The direction rule of every indicator form.
std::pair<bool, bool> apply_direction_rule(bool long_holds, bool short_holds,
                                           std::optional<std::string_view> trade_direction) {
  // An empty optional equals neither text, so it falls through to the last line, as does any other
  // word. If both sides hold, "long" gives {true, false} and "short" gives {false, true}, but
  // without a fixed direction the bar is ambiguous and gives {false, false}. A fixed direction
  // therefore ignores the opposite side instead of being blocked by it.
  if (trade_direction == "long") return {long_holds, false};
  if (trade_direction == "short") return {false, short_holds};
  return {long_holds && !short_holds, short_holds && !long_holds};
}

// detect_indicator_signal_at() on the record's or the columns' lines.
template <class Lines>
std::pair<bool, bool> signal_at_bar(const indicators::filter::ConditionList& list,
                                    std::span<const Lines> lines,
                                    const bar_columns::PriceColumns& prices, size_t idx,
                                    std::optional<std::string_view> trade_direction) {
  using indicators::filter::evaluate_conditions_counting;
  // The same condition list serves both sides; the bool argument alone tells the evaluator which
  // side to judge. Both are needed even for a fixed direction, since the choice is made
  // afterwards.
  const bool long_holds = evaluate_conditions_counting(list, lines, idx, true, prices, nullptr);
  const bool short_holds = evaluate_conditions_counting(list, lines, idx, false, prices, nullptr);
  return apply_direction_rule(long_holds, short_holds, trade_direction);
}

template <class Lines>
std::vector<EntrySignal> signals_of(std::span<const IndicatorCondition> conditions,
                                    std::string_view logic, std::span<const Lines> lines,
                                    std::span<const double> closes, std::span<const double> highs,
                                    std::span<const double> lows,
                                    std::optional<std::string_view> trade_direction) {
  const size_t n = closes.size();
  // The loop indexes all three price columns with the same i, so highs and lows must be as long as
  // closes. With no bars the loop does not run and the result is empty.
  contract::require_length(kWhere, highs.size(), n, "highs");
  contract::require_length(kWhere, lows.size(), n, "lows");
  namespace ic = models::indicator_condition;
  // Compiled once before the loop and reused for every bar. The single-bar functions pass an empty
  // compiled list instead.
  const std::vector<ic::CompiledCondition> compiled =
      ic::compile_all(conditions, ic::Defaults::Backtest);
  const indicators::filter::ConditionList list{conditions, logic, compiled};
  // The third column stays empty because callers of these functions supply highs, lows and closes
  // and nothing else.
  const bar_columns::PriceColumns prices{highs, lows, {}, closes};
  std::vector<EntrySignal> signals;
  for (size_t i = 0; i < n; ++i) {
    // At most one of the two flags is true, so a bar adds one signal or none, and the result is in
    // bar order.
    const auto [is_long, is_short] = signal_at_bar(list, lines, prices, i, trade_direction);
    if (is_long) signals.push_back(signal_at(i, SignalDirection::Long, closes, highs, lows));
    if (is_short) signals.push_back(signal_at(i, SignalDirection::Short, closes, highs, lows));
  }
  return signals;
}

template <class Lines>
std::vector<EntrySignal> grouped_signals_of(
    std::span<const IndicatorCondition> conditions, const FilterGroupsCtx& groups,
    std::span<const Lines> lines, std::span<const double> closes, std::span<const double> highs,
    std::span<const double> lows, const MtfFilterCtx* mtf, std::span<const int64_t> minutes,
    std::optional<std::string_view> trade_direction) {
  const size_t n = closes.size();
  contract::require_length(kWhere, highs.size(), n, "highs");
  contract::require_length(kWhere, lows.size(), n, "lows");
  // Higher-timeframe judging needs both a context and at least one card that uses it. If either is
  // missing, mtf is not touched and minutes may be empty, which is why the length of minutes is
  // required just in the judged case.
  const bool judge_mtf = mtf != nullptr && groups.has_mtf_cards();
  if (judge_mtf) contract::require_length(kWhere, minutes.size(), n, "minute numbers");

  // Gives the verdict for one side of one bar: card results are collected first, then
  // groups.pass() reduces them to a single answer. The lambda captures by reference and depends on
  // the spans and contexts of this call.
  const auto side_holds = [&](size_t i, bool is_buy) {
    // Stays empty when no higher timeframe is judged, and is handed on in that state.
    std::vector<std::vector<bool>> higher;
    if (judge_mtf) {
      // Asked again for every bar and side, because the bar's minute, its close and the side all
      // go into the answer. A result kept from the buy side would not serve the sell side.
      higher = mtf->condition_results_with_i14_events_1s(minutes[i], std::nullopt, is_buy,
                                                         closes[i], {});
    }
    return groups.pass(
        groups.signal_card_results(conditions, lines, i, is_buy, closes, highs, lows, higher));
  };
  std::vector<EntrySignal> signals;
  for (size_t i = 0; i < n; ++i) {
    // C++ leaves the order of these two argument calls open, so side_holds() must not let one
    // side's evaluation influence the other.
    const auto [is_long, is_short] =
        apply_direction_rule(side_holds(i, true), side_holds(i, false), trade_direction);
    if (is_long) signals.push_back(signal_at(i, SignalDirection::Long, closes, highs, lows));
    if (is_short) signals.push_back(signal_at(i, SignalDirection::Short, closes, highs, lows));
  }
  return signals;
}

}  // namespace

// Judges the single bar idx without comparing column lengths first, so the caller has to keep idx
// inside the columns. The empty third member of the condition list means nothing was compiled
// ahead.
std::pair<bool, bool> detect_indicator_signal_at(std::span<const IndicatorCondition> conditions,
                                                 std::string_view logic,
                                                 std::span<const ComputedIndicator> computed,
                                                 std::span<const double> closes,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows, size_t idx,
                                                 std::optional<std::string_view> trade_direction) {
  return signal_at_bar(indicators::filter::ConditionList{conditions, logic, {}}, computed,
                       bar_columns::PriceColumns{highs, lows, {}, closes}, idx, trade_direction);
}

std::pair<bool, bool> detect_indicator_signal_at(std::span<const IndicatorCondition> conditions,
                                                 std::string_view logic,
                                                 std::span<const IndicatorColumns> columns,
                                                 std::span<const double> closes,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows, size_t idx,
                                                 std::optional<std::string_view> trade_direction) {
  return signal_at_bar(indicators::filter::ConditionList{conditions, logic, {}}, columns,
                       bar_columns::PriceColumns{highs, lows, {}, closes}, idx, trade_direction);
}

// Scans all bars with the same evaluation and direction rule as the single-bar form, but with
// conditions compiled under the Backtest defaults.
std::vector<EntrySignal> detect_indicator_signals(std::span<const IndicatorCondition> conditions,
                                                  std::string_view logic,
                                                  std::span<const ComputedIndicator> computed,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::string_view> trade_direction) {
  return signals_of(conditions, logic, computed, closes, highs, lows, trade_direction);
}

std::vector<EntrySignal> detect_indicator_signals(std::span<const IndicatorCondition> conditions,
                                                  std::string_view logic,
                                                  std::span<const IndicatorColumns> columns,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::string_view> trade_direction) {
  return signals_of(conditions, logic, columns, closes, highs, lows, trade_direction);
}

// Takes no logic string, since groups decides how the cards combine. mtf may be null; when it is
// given and the groups hold higher-timeframe cards, minutes needs one entry per close.
std::vector<EntrySignal> detect_indicator_signals_grouped(
    std::span<const IndicatorCondition> conditions, const FilterGroupsCtx& groups,
    std::span<const ComputedIndicator> computed, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows, const MtfFilterCtx* mtf,
    std::span<const int64_t> minutes, std::optional<std::string_view> trade_direction) {
  return grouped_signals_of(conditions, groups, computed, closes, highs, lows, mtf, minutes,
                            trade_direction);
}

std::vector<EntrySignal> detect_indicator_signals_grouped(
    std::span<const IndicatorCondition> conditions, const FilterGroupsCtx& groups,
    std::span<const IndicatorColumns> columns, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows, const MtfFilterCtx* mtf,
    std::span<const int64_t> minutes, std::optional<std::string_view> trade_direction) {
  return grouped_signals_of(conditions, groups, columns, closes, highs, lows, mtf, minutes,
                            trade_direction);
}

}  // namespace zu225_vavivavu::engine::signal::indicator_detector
