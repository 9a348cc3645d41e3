#pragma once
// Builds a replay's precomputed data from a backtest request and its
// 1-minute bars, through the batch pipeline's shared-data preparation.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/replay/prebuilt.hpp"

namespace zu225_vavivavu::replay::v2_prebuilt_bridge {

using models::backtest::BacktestRequest;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using prebuilt::V2PrebuiltData;

/// "MarketDataMissing: {reason}".
struct MarketDataMissing {
  std::string reason;
  friend bool operator==(const MarketDataMissing&, const MarketDataMissing&) = default;
};
/// "InvalidConfig({field}): {reason}".
struct InvalidConfig {
  std::string field;
  std::string reason;
  friend bool operator==(const InvalidConfig&, const InvalidConfig&) = default;
};
using BridgeError = std::variant<MarketDataMissing, InvalidConfig>;

std::string display_text(const BridgeError& error);
/// "MarketDataMissing { reason: \"...\" }", "InvalidConfig { field: ..., reason: ... }":
/// what a replay driver quotes after "prebuilt build: ".
std::string debug_text(const BridgeError& error);

/// The request's precomputed data over `bars_1m`. Refuses no bars, then a
/// band length of 0; everything else is the pipeline's. An empty `session_rows`
/// counts as none.
std::expected<V2PrebuiltData, BridgeError> from_backtest_request(
    const BacktestRequest& request, std::span<const OhlcBar> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows);

}  // namespace zu225_vavivavu::replay::v2_prebuilt_bridge
