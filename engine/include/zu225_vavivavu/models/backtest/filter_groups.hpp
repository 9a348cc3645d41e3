#pragma once
// The check of filter cards: every indicator condition and every candle
// condition must sit in exactly one card, and each card must be usable.
// Both the backtest request check and the strategy document check refuse
// cards with it, so a card is judged the same way whichever form it came in.

#include <cstddef>
#include <span>

#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::backtest {

/// `indicator_count` and `candle_count` are the lengths of the lists the cards
/// point into (0 when a list is absent); `indicator_custom` is set when the
/// entry is the indicator signal. Gives the message of the first fault: card
/// numbers in it count from 1, positions from 0. An empty list of cards still
/// fails when any condition exists, since that condition is in no card.
platform::result::Result<void> check_filter_groups(std::span<const FilterGroupDef> groups,
                                                   size_t indicator_count, size_t candle_count,
                                                   bool indicator_custom);

}  // namespace zu225_vavivavu::models::backtest
