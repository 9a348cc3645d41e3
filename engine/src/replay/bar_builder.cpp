#include "zu225_vavivavu/replay/bar_builder.hpp"

#include <tuple>
#include <utility>

namespace zu225_vavivavu::replay::bar_builder {

namespace ct = platform::civil_time;

namespace {

// A real Japan date-time from 1970 to 9999 in YYYYMMDDhhmmss.
bool is_datetime_i14(int64_t t) {
  const int64_t year = t / 10'000'000'000;
  const int64_t month = t / 100'000'000 % 100;
  const int64_t day = t / 1'000'000 % 100;
  const int64_t hour = t / 10'000 % 100;
  const int64_t minute = t / 100 % 100;
  const int64_t second = t % 100;
  if (year < 1970 || year > 9999 || hour > 23 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  return ct::make_date(static_cast<int32_t>(year), static_cast<uint32_t>(month),
                       static_cast<uint32_t>(day))
      .has_value();
}

}  // namespace

std::expected<BuildingMinute, BarBuildError> start_new_minute(const Bar1s& first,
                                                              int64_t minute_i12) {
  int64_t as_second = 0;
  if (__builtin_mul_overflow(minute_i12, int64_t{100}, &as_second)) {
    as_second = minute_i12 < 0 ? INT64_MIN : INT64_MAX;
  }
  const int64_t year = minute_i12 / 100'000'000;
  const int64_t month = minute_i12 / 1'000'000 % 100;
  const int64_t day = minute_i12 / 10'000 % 100;
  const int64_t hour = minute_i12 / 100 % 100;
  const int64_t minute = minute_i12 % 100;
  std::optional<ct::Date> date;
  // Years outside 1..9999 cannot be moved back nine hours into a date.
  if (year >= 1 && year <= 9999 && month >= 0 && day >= 0) {
    date = ct::make_date(static_cast<int32_t>(year), static_cast<uint32_t>(month),
                         static_cast<uint32_t>(day));
  }
  if (!date || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      (year == 1 && month == 1 && day == 1 && hour < 9)) {
    return std::unexpected(InvalidDatetime{as_second});
  }
  const ct::DateTime jst{*date, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), 0};
  BuildingMinute m;
  m.minute_i12 = minute_i12;
  m.open = first.open;
  m.high = first.high;
  m.low = first.low;
  m.close = first.close;
  m.start_utc = ct::from_unix_seconds(ct::unix_seconds_from_jst(jst));
  return m;
}

std::expected<OhlcBar, BarBuildError> build_ohlc_bar(const BuildingMinute& minute) {
  OhlcBar bar;
  for (const auto& [value, field, into] :
       {std::tuple{minute.open, "open", &bar.open}, std::tuple{minute.high, "high", &bar.high},
        std::tuple{minute.low, "low", &bar.low}, std::tuple{minute.close, "close", &bar.close}}) {
    auto d = decimal_from_f64(value, field);
    if (!d) return std::unexpected(d.error());
    *into = *d;
  }
  bar.datetime = minute.start_utc;
  bar.volume = 0;
  return bar;
}

std::expected<std::optional<OhlcBar>, BarBuildError> BarBuilder::push(const Bar1s& bar) {
  if (!is_datetime_i14(bar.datetime_i)) return std::unexpected(InvalidDatetime{bar.datetime_i});
  for (const auto& [value, field] : {std::pair{bar.open, "open"}, std::pair{bar.high, "high"},
                                     std::pair{bar.low, "low"}, std::pair{bar.close, "close"}}) {
    if (auto ok = validate_finite(value, field); !ok) return std::unexpected(ok.error());
  }
  const int64_t key = bar.datetime_i / 100;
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
  building_.reset();
  auto built = build_ohlc_bar(m);
  if (!built) return std::unexpected(built.error());
  return std::optional<OhlcBar>(std::move(*built));
}

}  // namespace zu225_vavivavu::replay::bar_builder
