#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"

#include <optional>

#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::r2::live::r4_live_driver {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

namespace {

/// The UTC start of the Japan minute YYYYMMDDhhmm; none when the key names
/// no real minute.
std::optional<int64_t> minute_key_to_utc(int64_t key) {
  const int64_t year = key / 100'000'000;
  const int64_t month = (key / 1'000'000) % 100;
  const int64_t day = (key / 10'000) % 100;
  const int64_t hour = (key / 100) % 100;
  const int64_t minute = key % 100;
  if (year < INT32_MIN || year > INT32_MAX || month < 1 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59) {
    return std::nullopt;
  }
  const auto date = ct::make_date(static_cast<int32_t>(year), static_cast<uint32_t>(month),
                                  static_cast<uint32_t>(day));
  if (!date) return std::nullopt;
  return ct::unix_seconds_from_jst(
      {*date, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), 0});
}

OhlcBar close_group(int64_t key, double open, double high, double low, double close) {
  OhlcBar bar;
  bar.datetime = ct::from_unix_seconds(minute_key_to_utc(key).value_or(0));
  bar.open = dec::from_f64_shortest_or_zero(open);
  bar.high = dec::from_f64_shortest_or_zero(high);
  bar.low = dec::from_f64_shortest_or_zero(low);
  bar.close = dec::from_f64_shortest_or_zero(close);
  bar.volume = 0;
  return bar;
}

}  // namespace

std::vector<OhlcBar> aggregate_1s_to_1m(std::span<const Bar1s> bars_1s) {
  std::vector<OhlcBar> out;
  if (bars_1s.empty()) return out;
  // Seconds come in whole minutes; a 60th of the input is the usual size.
  out.reserve(bars_1s.size() / 60 + 1);
  int64_t key = bars_1s.front().datetime_i / 100;
  double open = bars_1s.front().open;
  double high = bars_1s.front().high;
  double low = bars_1s.front().low;
  double close = bars_1s.front().close;
  for (size_t i = 1; i < bars_1s.size(); ++i) {
    const Bar1s& b = bars_1s[i];
    const int64_t k = b.datetime_i / 100;
    if (k != key) {
      out.push_back(close_group(key, open, high, low, close));
      key = k;
      open = b.open;
      high = b.high;
      low = b.low;
      close = b.close;
      continue;
    }
    if (b.high > high) high = b.high;
    if (b.low < low) low = b.low;
    close = b.close;
  }
  out.push_back(close_group(key, open, high, low, close));
  return out;
}

int64_t minute_i14(const ct::DateTime& utc) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  return int64_t{jst.date.year} * 10'000'000'000 + int64_t{jst.date.month} * 100'000'000 +
         int64_t{jst.date.day} * 1'000'000 + int64_t{jst.hour} * 10'000 +
         int64_t{jst.minute} * 100;
}

}  // namespace zu225_vavivavu::r2::live::r4_live_driver
