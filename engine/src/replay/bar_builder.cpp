/*
 * Folds one-second bars into one-minute bars. push grows the current minute and hands it back when
 * a bar of another minute arrives, while flush hands back the last one. Prices stay floating point
 * while a minute grows and become decimals when it closes.
 */
#include "zu225_vavivavu/replay/bar_builder.hpp"

#include <tuple>
#include <utility>

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::replay::bar_builder {

namespace ct = platform::civil_time;

std::expected<BuildingMinute, BarBuildError> start_new_minute(const Bar1s& first,
                                                              int64_t minute_i12) {
  int64_t as_second = 0;
  // This value only serves the error below, so an overflow is clamped instead of failing in its
  // own right.
  if (__builtin_mul_overflow(minute_i12, int64_t{100}, &as_second)) {
    as_second = minute_i12 < 0 ? INT64_MIN : INT64_MAX;
  }
  const std::optional<ct::DateTime> start = platform::packed_time::utc_of_i12(minute_i12);
  if (!start) return std::unexpected(InvalidDatetime{as_second});
  BuildingMinute m;
  m.minute_i12 = minute_i12;
  m.open = first.open;
  m.high = first.high;
  m.low = first.low;
  m.close = first.close;
  m.start_utc = *start;
  return m;
}

std::expected<OhlcBar, BarBuildError> build_ohlc_bar(const BuildingMinute& minute) {
  OhlcBar bar;
  for (const auto& [value, field, into] :
       {std::tuple{minute.open, "open", &bar.open}, std::tuple{minute.high, "high", &bar.high},
        std::tuple{minute.low, "low", &bar.low}, std::tuple{minute.close, "close", &bar.close}}) {
    // The first price that cannot be converted ends the build, and its field name goes into the
    // error.
    auto d = decimal_from_f64(value, field);
    if (!d) return std::unexpected(d.error());
    *into = *d;
  }
  bar.datetime = minute.start_utc;
  // No volume is gathered from the seconds, so the bar reports zero.
  bar.volume = 0;
  return bar;
}

// The bar is checked before any state changes, so a bad time or price leaves the current minute as
// it was. Seconds 09:00:58 and 09:00:59 return nothing; 09:01:00 returns the 09:00 minute and
// opens the next. Minutes without seconds produce no bar.
std::expected<std::optional<OhlcBar>, BarBuildError> BarBuilder::push(const Bar1s& bar) {
  if (!platform::packed_time::is_bar_time_i14(bar.datetime_i))
    return std::unexpected(InvalidDatetime{bar.datetime_i});
  for (const auto& [value, field] : {std::pair{bar.open, "open"}, std::pair{bar.high, "high"},
                                     std::pair{bar.low, "low"}, std::pair{bar.close, "close"}}) {
    if (auto ok = validate_finite(value, field); !ok) return std::unexpected(ok.error());
  }
  const int64_t key = platform::packed_time::minute_of_i14(bar.datetime_i);
  if (building_ && building_->minute_i12 == key) {
    BuildingMinute& m = *building_;
    if (bar.high > m.high) m.high = bar.high;
    if (bar.low < m.low) m.low = bar.low;
    m.close = bar.close;
    return std::nullopt;
  }
  std::optional<OhlcBar> closed;
  if (building_) {
    auto built = build_ohlc_bar(*building_);
    if (!built) return std::unexpected(built.error());
    closed = std::move(*built);
  }
  auto started = start_new_minute(bar, key);
  if (!started) return std::unexpected(started.error());
  building_ = *started;
  return closed;
}

std::expected<std::optional<OhlcBar>, BarBuildError> BarBuilder::flush() {
  if (!building_) return std::nullopt;
  const BuildingMinute m = *building_;
  // Cleared before the conversion, so a second flush returns nothing even if this one fails.
  building_.reset();
  auto built = build_ohlc_bar(m);
  if (!built) return std::unexpected(built.error());
  return std::optional<OhlcBar>(std::move(*built));
}

}  // namespace zu225_vavivavu::replay::bar_builder
