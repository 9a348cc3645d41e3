/*
 * Judges a set of indicator conditions at each bar, once for the long side and once for the short
 * side, and turns the bars where a side holds into entry signals at that bar's close. The
 * conditions are compiled at most once before the walk, and SideJudge then reads them by the plain
 * logic or by the groups. Nothing is carried from one bar to the next, so a side that holds for
 * five bars in a row can give five signals.
 */
#include "zu225_vavivavu/engine/signal/indicator_detector.hpp"

#include "contract.hpp"

namespace zu225_vavivavu::engine::signal::indicator_detector {

namespace {

constexpr const char* kWhere = "indicator_detector";

// The close fills both the price slot and the level slot, since no separate level is broken here.
EntrySignal signal_at(size_t i, SignalDirection direction,
                      const bar_columns::PriceColumns& prices) {
  return EntrySignal{
      i, prices.closes[i], prices.highs[i], prices.lows[i], prices.closes[i], direction, false};
}

// Without a "long" or "short" restriction, the sides cancel each other: both holding gives {false,
// false}, so a bar yields at most one signal.
std::pair<bool, bool> apply_direction_rule(bool long_holds, bool short_holds,
                                           std::optional<std::string_view> trade_direction) {
  if (trade_direction == "long") return {long_holds, false};
  if (trade_direction == "short") return {false, short_holds};
  return {long_holds && !short_holds, short_holds && !long_holds};
}

// Whether each side holds at a bar, by the logic or by the groups.
struct SideJudge {
  const IndicatorSignalSettings& settings;
  std::span<const IndicatorColumns> lines;
  const bar_columns::PriceColumns& prices;
  indicators::filter::ConditionList list;
  bool judge_mtf = false;

  bool holds(size_t i, bool is_buy) const {
    if (settings.groups == nullptr) {
      return indicators::filter::evaluate_conditions_counting(list, lines, i, is_buy, prices,
                                                              nullptr);
    }
    // Stays empty unless judge_mtf is set, and is still handed to the cards in that case.
    std::vector<std::vector<bool>> higher;
    if (judge_mtf) {
      higher = settings.mtf->condition_results_with_i14_events_1s(settings.minutes[i], std::nullopt,
                                                                  is_buy, prices.closes[i], {});
    }
    return settings.groups->pass(settings.groups->signal_card_results(
        settings.conditions, lines, prices, i, is_buy, higher, list.compiled));
  }
};

}  // namespace

std::vector<EntrySignal> detect_indicator_signals(const bar_columns::PriceColumns& prices,
                                                  std::span<const IndicatorColumns> lines,
                                                  const IndicatorSignalSettings& settings) {
  const size_t n = prices.closes.size();
  contract::require_length(kWhere, prices.highs.size(), n, "highs");
  contract::require_length(kWhere, prices.lows.size(), n, "lows");
  const bool judge_mtf =
      settings.groups != nullptr && settings.mtf != nullptr && settings.groups->has_mtf_cards();
  // Minute numbers are indexed only on the higher-timeframe path, so their length matters only
  // there.
  if (judge_mtf) contract::require_length(kWhere, settings.minutes.size(), n, "minute numbers");
  namespace ic = models::indicator_condition;
  // Both judgements read each condition compiled once for the run: the
  // run's own when given, else compiled here.
  std::vector<ic::CompiledCondition> own;
  std::span<const ic::CompiledCondition> compiled = settings.compiled;
  // A span shorter than the conditions is replaced as a whole, not topped up. `own` holds the
  // storage behind `compiled`, so it must outlive `judge`.
  if (compiled.size() < settings.conditions.size()) {
    own = ic::compile_all(settings.conditions, ic::Defaults::Backtest);
    compiled = own;
  }
  const SideJudge judge{
      settings, lines, prices,
      indicators::filter::ConditionList{settings.conditions, settings.logic, compiled}, judge_mtf};
  std::vector<EntrySignal> signals;
  for (size_t i = 0; i < n; ++i) {
    const auto [is_long, is_short] =
        apply_direction_rule(judge.holds(i, true), judge.holds(i, false), settings.trade_direction);
    if (is_long) signals.push_back(signal_at(i, SignalDirection::Long, prices));
    if (is_short) signals.push_back(signal_at(i, SignalDirection::Short, prices));
  }
  return signals;
}

}  // namespace zu225_vavivavu::engine::signal::indicator_detector
