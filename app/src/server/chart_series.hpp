#pragma once
// The bar series of one chart timeframe, the packed Japan-time minute of a
// bar, the fingerprint of a run of bars and a bar's prices as a JSON object.
// The chart tag records store these texts and numbers, so their form must
// never change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "local_state.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::server {

using local_state::TfMap;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;

/// The bars of one timeframe: borrowed from the caller's inputs, or built for
/// the caller and owned here. A moved series still points at its own bars.
struct TfSeries {
  std::span<const OhlcBar> borrowed;
  std::optional<std::vector<OhlcBar>> owned;

  std::span<const OhlcBar> bars() const {
    return owned ? std::span<const OhlcBar>(*owned) : borrowed;
  }
};

/// Timeframe 1: `bars_1m` itself. A cached timeframe: the whole cached
/// series, however little of the 1-minute series was given. Otherwise the
/// aggregation of `bars_1m`. The borrowed forms live as long as the inputs.
TfSeries select_tf_source(std::span<const OhlcBar> bars_1m, const TfMap& caches,
                          uint32_t timeframe);

/// The Japan-time minute of a UTC time as YYYYMMDDhhmm; seconds are dropped.
int64_t i12_of(const DateTime& utc);
/// i12_of() of the bar's start.
int64_t bar_i12(const OhlcBar& bar);

/// SHA-256, in 64 lower-case hexadecimal digits, of one line per bar:
/// "<bar_i12>|<open>|<high>|<low>|<close>\n" with every price in its
/// normalised decimal form (38250.00 as 38250, 38250.50 as 38250.5).
std::string bars_hash(std::span<const OhlcBar> bars);

/// {"c","h","l","o"}: the bar's prices as texts in the same normalised form.
zu225_vavivavu::platform::json::Value ohlc_json(const OhlcBar& bar);

}  // namespace kovalin::server
