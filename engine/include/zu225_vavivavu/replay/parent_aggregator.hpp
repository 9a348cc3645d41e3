#pragma once
// 1-minute bars in, the strategy's confirmed parent bars out, on the shared
// session-aligned parent builder; and, before a minute is pushed, whether it
// opens a new parent and which parent its push would confirm.

#include <cstdint>
#include <expected>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/parent_bar.hpp"
#include "zu225_vavivavu/replay/bar_builder.hpp"

namespace zu225_vavivavu::replay::parent_aggregator {

using bar_builder::BarBuildError;
using models::market_data::OhlcBar;
using models::parent_bar::ParentBarBuilder;

/// Confirmed parent `index` of `builder` as a bar: exact decimals of its
/// prices (refused under "parent.open" and so on), its UTC start and its
/// volume saturated to 32 bits (NaN as 0).
std::expected<OhlcBar, BarBuildError> confirmed_to_ohlc_bar(const ParentBarBuilder& builder,
                                                            uint64_t index);

struct PartialParentAggregator {
  ParentBarBuilder builder;
  /// Confirmed parents handed out; never more than the builder holds.
  uint64_t emitted_parents = 0;
  /// 1-minute bars pushed: the index of the next one.
  uint64_t minutes_pushed = 0;

  /// A fresh builder for `timeframe` minutes (below 2: every minute is its
  /// own parent).
  static PartialParentAggregator make(int32_t timeframe);

  /// The parent this minute confirmed, if any. A parent that cannot be
  /// converted is reported and handed out by no later push.
  std::expected<std::optional<OhlcBar>, BarBuildError> push(const OhlcBar& minute);
  /// Confirms the parent in progress at the end of the data and gives it.
  std::expected<std::optional<OhlcBar>, BarBuildError> flush();

  /// Whether pushing `minute` would open a new parent. Changes no bars.
  bool peek_starts_new_parent(const OhlcBar& minute);
  /// The parent that pushing `minute` would confirm, prices that do not
  /// convert as 0, volume 0. Changes no bars.
  std::optional<OhlcBar> peek_confirmed_parent_on_push(const OhlcBar& minute);
  /// The 0-based index of the parent `minute` belongs to, `parents_closed`
  /// parents having closed before it.
  uint64_t effective_parent_index_at_minute_close(const OhlcBar& minute, uint64_t parents_closed);

 private:
  std::expected<std::optional<OhlcBar>, BarBuildError> emit_new();
};

}  // namespace zu225_vavivavu::replay::parent_aggregator
