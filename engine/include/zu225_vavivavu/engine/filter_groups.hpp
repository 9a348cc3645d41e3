#pragma once
// Filter cards: the filter groups of a strategy, each joining indicator
// conditions (of the run's own or a higher timeframe) and candle conditions
// with AND or OR; an entry passes only when every group passes.
//
// Cards are numbered over one list: with n indicator conditions and m
// candle filters, card i < n is indicator condition i and card n + j is
// candle filter j. Every per-card vector has this order. Nothing here fails:
// a card whose source is missing or out of range gets a fixed result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/candle_filter.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::filter_groups {

using candle_filter::evaluate_candle_filter;
using indicators::filter::ComputedIndicator;
using indicators::filter::IndicatorColumns;
using indicators::filter::IndicatorFilterCtx;
using indicators::mtf_filter::MtfFilterCtx;
using indicators::mtf_filter::TimeframeEvents1s;
using models::backtest::CandleFilterDef;
using models::backtest::FilterGroupDef;
using models::trading_rules::IndicatorCondition;

/// Where one card's result comes from.
struct CardSource {
  /// The `position`-th own-timeframe condition: its place among the results
  /// of the run's indicator filter.
  struct Indicator {
    size_t position = 0;
    friend bool operator==(const Indicator&, const Indicator&) = default;
  };
  /// Condition `position` of timeframe entry `timeframe` of the run's
  /// higher-timeframe context.
  struct Mtf {
    size_t timeframe = 0;
    size_t position = 0;
    friend bool operator==(const Mtf&, const Mtf&) = default;
  };
  /// A higher-timeframe condition whose timeframe has no entry.
  struct MtfMissing {
    friend bool operator==(const MtfMissing&, const MtfMissing&) = default;
  };
  /// Candle filter `position`.
  struct Candle {
    size_t position = 0;
    friend bool operator==(const Candle&, const Candle&) = default;
  };
  std::variant<Indicator, Mtf, MtfMissing, Candle> data;
  friend bool operator==(const CardSource&, const CardSource&) = default;
};

/// One filter group with its cards resolved to card numbers.
struct PreparedGroup {
  /// The group's logic is exactly "or".
  bool is_or = false;
  /// Its indicator cards, then its candle cards, each in the order listed;
  /// a card listed twice appears twice.
  std::vector<size_t> cards{};
  friend bool operator==(const PreparedGroup&, const PreparedGroup&) = default;
};

/// The inputs of one judgement, borrowed from the caller for the call.
struct CardEvalInputs {
  /// The current second (YYYYMMDDhhmmss) when judged inside a bar on
  /// 1-second data.
  std::optional<int64_t> now_1s{};
  /// Per timeframe entry of `mtf_ctx` (same order; may be shorter or
  /// empty), the 1-second PB-trend events of its conditions.
  std::span<const TimeframeEvents1s> mtf_events_1s{};
  std::span<const CandleFilterDef> candle_filters{};
  /// The run's bar columns, of equal length.
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  /// The judged bar's label, by which the indicator filter finds it; when
  /// empty, the filter judges `bar_index` of its own bars.
  std::string_view datetime{};
  const IndicatorFilterCtx* indicator_ctx = nullptr;
  const MtfFilterCtx* mtf_ctx = nullptr;
  /// The judged bar's index in the columns.
  size_t bar_index = 0;
  /// The evaluation minute, YYYYMMDDhhmm (Japan time).
  int64_t minute = 0;
  /// The price at the judgement.
  double price = 0.0;
  bool is_buy = true;
};

/// The filter groups of a run, prepared once; read-only afterwards, so
/// threads may share it.
struct FilterGroupsCtx {
  std::vector<PreparedGroup> groups{};
  /// One per card.
  std::vector<CardSource> cards{};
  /// n, the number of indicator conditions.
  size_t indicator_count = 0;

  /// Resolves every card: a condition whose timeframe is set and differs
  /// from `base_timeframe` reads the first entry of `mtf` with that
  /// timeframe, or is missing; every other condition reads the run's own
  /// filter. Group entries out of range are dropped.
  static FilterGroupsCtx build(std::span<const FilterGroupDef> groups,
                               std::span<const IndicatorCondition> conditions, size_t candle_count,
                               uint32_t base_timeframe, const MtfFilterCtx* mtf);

  /// Every card's result at one judgement. A card without a result to read
  /// (no context, out of range, missing timeframe) passes.
  std::vector<bool> card_results(const CardEvalInputs& in) const;
  /// Whether every group passes on `results`: an AND group when none of its
  /// cards is false, an OR group when one is true; cards beyond `results`
  /// count as passed, a group without cards passes.
  bool pass(const std::vector<bool>& results) const;
  /// pass() with every lacking card counted as passed.
  bool pass_if_lacking_passed(const std::vector<bool>& results,
                              const std::vector<bool>& lacking) const;
  /// Per card, whether it lacks data: the flag of an own-timeframe card
  /// (per own-timeframe condition, in their order), false for every other.
  std::vector<bool> lacking_cards(const std::vector<bool>& own_lacking) const;
  /// Per result, whether it is a false card of some failing group.
  std::vector<bool> blamed(const std::vector<bool>& results) const;
  /// Every card's result when the groups are the entry signal: indicator
  /// conditions judged at `bar_index` on their series (`conditions` and
  /// `lines` are the full list) and the bar's highs, lows and closes of
  /// `prices`, higher-timeframe cards read from `mtf_results` (per timeframe
  /// entry, per condition) and fail when missing, candle cards pass.
  /// `compiled`, when it covers a condition, is that condition as the run
  /// compiled it; a condition it does not cover is compiled for the call.
  std::vector<bool> signal_card_results(
      std::span<const IndicatorCondition> conditions, std::span<const ComputedIndicator> lines,
      const bar_columns::PriceColumns& prices, size_t bar_index, bool is_buy,
      std::span<const std::vector<bool>> mtf_results,
      std::span<const indicators::filter::CompiledCondition> compiled = {}) const;
  /// The same on the columns of the same lines.
  std::vector<bool> signal_card_results(
      std::span<const IndicatorCondition> conditions, std::span<const IndicatorColumns> lines,
      const bar_columns::PriceColumns& prices, size_t bar_index, bool is_buy,
      std::span<const std::vector<bool>> mtf_results,
      std::span<const indicators::filter::CompiledCondition> compiled = {}) const;
  /// The context with every group reduced to its candle cards.
  FilterGroupsCtx without_indicators() const&;
  FilterGroupsCtx without_indicators() &&;
  /// Some card reads a higher-timeframe entry.
  bool has_mtf_cards() const;

  friend bool operator==(const FilterGroupsCtx&, const FilterGroupsCtx&) = default;
};

/// Whether the condition is judged on the bars of `timeframe`: it names no
/// timeframe or that one.
bool is_parent_tf_condition(const IndicatorCondition& condition, uint32_t timeframe);

}  // namespace zu225_vavivavu::engine::filter_groups
