#pragma once
// The sides a run trades, `trade_direction` read once: the trade builders
// test a side per entry, which is no place for a text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zu225_vavivavu::models::backtest {

/// A position's direction as trades, replay events, journals and requests
/// write it.
inline constexpr std::string_view kLongText = "long";
inline constexpr std::string_view kShortText = "short";

constexpr std::string_view direction_text(bool is_long) {
  return is_long ? kLongText : kShortText;
}
/// Whether a direction text is "long" (any other text is not).
constexpr bool is_long_text(std::string_view direction) {
  return direction == kLongText;
}
/// Whether a direction text is "short" (any other text is not).
constexpr bool is_short_text(std::string_view direction) {
  return direction == kShortText;
}

/// "long" or "short" restricts a run to that side; any other text, and none,
/// trades both.
enum class TradeSide : uint8_t { Both, LongOnly, ShortOnly };

constexpr TradeSide trade_side_of(std::optional<std::string_view> direction) {
  if (!direction) return TradeSide::Both;
  if (is_long_text(*direction)) return TradeSide::LongOnly;
  if (is_short_text(*direction)) return TradeSide::ShortOnly;
  return TradeSide::Both;
}

/// Whether a run on `side` may take a position of that direction.
constexpr bool takes(TradeSide side, bool is_long) {
  return side == TradeSide::Both || (side == TradeSide::LongOnly) == is_long;
}

}  // namespace zu225_vavivavu::models::backtest
