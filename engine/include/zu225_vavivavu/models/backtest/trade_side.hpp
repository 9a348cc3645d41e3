#pragma once
// The sides a run trades, `trade_direction` read once: the trade builders
// test a side per entry, which is no place for a text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zu225_vavivavu::models::backtest {

/// "long" or "short" restricts a run to that side; any other text, and none,
/// trades both.
enum class TradeSide : uint8_t { Both, LongOnly, ShortOnly };

constexpr TradeSide trade_side_of(std::optional<std::string_view> direction) {
  if (direction == "long") return TradeSide::LongOnly;
  if (direction == "short") return TradeSide::ShortOnly;
  return TradeSide::Both;
}

/// Whether a run on `side` may take a position of that direction.
constexpr bool takes(TradeSide side, bool is_long) {
  return side == TradeSide::Both || (side == TradeSide::LongOnly) == is_long;
}

}  // namespace zu225_vavivavu::models::backtest
