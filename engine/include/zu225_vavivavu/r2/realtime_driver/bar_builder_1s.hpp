#pragma once
// Closed 1-second bars in, closed 1-minute bars out: every second is checked
// before it is used, and a minute closes when a second of another minute
// arrives or when the data ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::r2::realtime_driver::bar_builder_1s {

using engine::bars_1s::Bar1s;

/// A second whose `datetime_i` names no real time from 1970 to 9999.
struct InvalidDatetime {
  int64_t datetime_i = 0;
  friend bool operator==(const InvalidDatetime&, const InvalidDatetime&) = default;
};

/// A price that is not finite or does not fit an exact decimal.
struct InvalidPrice {
  /// "open", "high", "low" or "close".
  std::string field;
  /// The number as written for a developer: NaN, inf, -inf, 1e30.
  std::string value_repr;
  friend bool operator==(const InvalidPrice&, const InvalidPrice&) = default;
};

using BarBuildError1s = std::variant<InvalidDatetime, InvalidPrice>;

/// "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): {}" and
/// "invalid price for {}: {} (NaN / inf / out of Decimal range)".
std::string display_text(const BarBuildError1s& error);
/// `InvalidDatetime { datetime_i: 20240230090000 }`,
/// `InvalidPrice { field: "high", value_repr: "NaN" }`.
std::string debug_text(const BarBuildError1s& error);

/// The minute being formed.
struct FormingState1m {
  /// In arrival order.
  std::vector<Bar1s> seconds{};
  /// Japan time YYYYMMDDhhmm.
  int64_t minute_key = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// The minute's start, UTC.
  platform::civil_time::DateTime minute_start{};
};

/// A closed minute.
struct MinuteConfirmed {
  std::vector<Bar1s> seconds{};
  /// Time the minute's start (UTC), exact-decimal prices, volume 0.
  models::market_data::OhlcBar bar{};
  /// Japan time YYYYMMDDhhmm.
  int64_t minute_key = 0;
};

class BarBuilder1s {
 public:
  /// A closed minute when `bar` belongs to another minute than the one
  /// forming (earlier or later: the order is not checked). A rejected
  /// second leaves the builder as it was. When the forming minute cannot be
  /// closed it is lost and `bar` is not used; when `bar` cannot start a
  /// minute the closed one is dropped.
  std::expected<std::optional<MinuteConfirmed>, BarBuildError1s> push(const Bar1s& bar);
  /// Closes the forming minute, if any; the builder is empty afterwards.
  std::expected<std::optional<MinuteConfirmed>, BarBuildError1s> flush();

  const std::optional<FormingState1m>& forming() const { return forming_; }
  bool has_forming() const { return forming_.has_value(); }

 private:
  std::optional<FormingState1m> forming_;
};

/// The forming minute as a closed one; its seconds move into the record.
std::expected<MinuteConfirmed, InvalidPrice> build_minute_confirmed(FormingState1m forming);
/// A minute holding only `first`, under `minute_key` (YYYYMMDDhhmm, Japan
/// time); InvalidDatetime with the key × 100 when the key names no minute.
std::expected<FormingState1m, InvalidDatetime> start_new_minute(const Bar1s& first,
                                                                int64_t minute_key);
std::expected<void, InvalidPrice> validate_finite(double value, std::string_view field);
/// The binary value's digits as far as the decimal holds them (no rounding
/// to the shortest decimal); InvalidPrice when not finite or out of range.
std::expected<platform::decimal::Decimal, InvalidPrice> decimal_from_f64(double value,
                                                                         std::string_view field);

/// NaN, inf, -inf, or the shortest text that reads back as the number.
std::string f64_debug_text(double value);

}  // namespace zu225_vavivavu::r2::realtime_driver::bar_builder_1s
