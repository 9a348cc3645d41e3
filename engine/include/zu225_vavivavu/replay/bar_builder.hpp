#pragma once
// 1-second bars in, 1-minute bars out, for the earlier replay engine. Every
// second is checked before it changes anything, and a minute that cannot be
// closed stays in progress, so the engine can stop at the first error with
// the builder as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/realtime_driver/bar_builder_1s.hpp"

namespace zu225_vavivavu::replay::bar_builder {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
namespace b1s = r2::realtime_driver::bar_builder_1s;
/// The same two refusals, and texts, as the live driver's second builder.
using BarBuildError = b1s::BarBuildError1s;
using b1s::InvalidDatetime;
using b1s::InvalidPrice;
using b1s::decimal_from_f64;
using b1s::display_text;
using b1s::debug_text;
using b1s::validate_finite;

/// The minute in progress.
struct BuildingMinute {
  /// Japan time YYYYMMDDhhmm.
  int64_t minute_i12 = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// The minute's start, UTC.
  platform::civil_time::DateTime start_utc{};

  friend bool operator==(const BuildingMinute&, const BuildingMinute&) = default;
};

/// The minute `minute_i12` (YYYYMMDDhhmm, Japan time) opened by `first`;
/// InvalidDatetime with the key x 100 when the key names no minute.
std::expected<BuildingMinute, BarBuildError> start_new_minute(const Bar1s& first,
                                                              int64_t minute_i12);
/// The minute as a bar: exact decimals of the float prices, its UTC start,
/// volume 0.
std::expected<OhlcBar, BarBuildError> build_ohlc_bar(const BuildingMinute& minute);

class BarBuilder {
 public:
  /// The previous minute when `bar` opens another one (earlier or later: the
  /// order is not checked). On any error nothing changes.
  std::expected<std::optional<OhlcBar>, BarBuildError> push(const Bar1s& bar);
  /// Takes the minute in progress out and gives it as a bar; the builder is
  /// empty afterwards, whatever the result.
  std::expected<std::optional<OhlcBar>, BarBuildError> flush();

  const std::optional<BuildingMinute>& building() const { return building_; }

 private:
  std::optional<BuildingMinute> building_;
};

}  // namespace zu225_vavivavu::replay::bar_builder
