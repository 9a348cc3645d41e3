#pragma once
// Parent bars as self-contained boxes: each carries its own 1-minute bars,
// its Japan-time start and end, its prices and where it stands in its
// trading session.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::r2::aggregator::parent_box {

using models::market_data::OhlcBar;
using platform::decimal::Decimal;

/// The session a box starts in. Closed lies between the two sessions;
/// Invalid is a start time that is no valid date and time.
enum class BoxSession : uint8_t { Day = 0, Night = 1, Closed = 2, Invalid = 3 };

/// One confirmed parent bar.
struct ParentBox {
  /// The last box of its session with a box after it: that box's start.
  std::optional<int64_t> next_session_start_i14{};
  /// The box's 1-minute bars, in time order.
  std::vector<OhlcBar> children{};
  uint64_t index = 0;
  /// Start of the parent bar, Japan time YYYYMMDDhhmmss.
  int64_t start_i14 = 0;
  /// Time of its last 1-minute bar, Japan time.
  int64_t end_i14 = 0;
  Decimal open{};
  Decimal high{};
  Decimal low{};
  Decimal close{};
  int64_t volume = 0;
  uint32_t timeframe_minutes = 0;
  bool is_session_start = false;
  bool is_session_end = false;
  bool is_data_end = false;
  BoxSession session = BoxSession::Invalid;

  friend bool operator==(const ParentBox&, const ParentBox&) = default;
};

/// The parent bar still being built.
struct FormingBox {
  /// The pushed 1-minute bars after the last confirmed box's.
  std::vector<OhlcBar> children{};
  /// The index it will get: the number of confirmed boxes.
  uint64_t index = 0;
  int64_t start_i14 = 0;
  Decimal open{};
  Decimal high{};
  Decimal low{};
  Decimal close{};
  /// Always 0: the volume is known once the bar closes.
  int64_t volume = 0;
  uint32_t timeframe_minutes = 0;
  BoxSession session = BoxSession::Invalid;

  friend bool operator==(const FormingBox&, const FormingBox&) = default;
};

}  // namespace zu225_vavivavu::r2::aggregator::parent_box
