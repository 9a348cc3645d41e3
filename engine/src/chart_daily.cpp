/*
 * Assigns UTC bar times to Japanese trade dates and trims a daily series so that it shows nothing
 * from a cut-off on. A time is converted to Japan time, the trading-day rules give the date its
 * day started, and the trade date is the next business day after that. The trade date in turn
 * gives the day's end, which tells the trimming whether the last daily bar must be rebuilt from
 * minute bars. Both series must be in ascending time order, because they are binary searched.
 */
#include "zu225_vavivavu/chart_daily.hpp"

#include <algorithm>
#include <cstddef>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"

namespace zu225_vavivavu::chart_daily {

namespace ct = platform::civil_time;
namespace tv = engine::tv_rules;

namespace {

// Number of bars strictly before `t`.
size_t count_before(std::span<const OhlcBar> bars, const DateTime& t) {
  const auto it = std::partition_point(bars.begin(), bars.end(),
                                       [&](const OhlcBar& b) { return b.datetime < t; });
  return static_cast<size_t>(it - bars.begin());
}

}  // namespace

Date trade_date_of(const DateTime& utc) {
  const DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  // The search begins the day after the start date, so a start date is never its own trade date.
  const Date start = tv::trading_day_start_of(jst.date, jst.hour * 60 + jst.minute).first;
  // The next business day is a few days on at most (over New Year).
  Date date = ct::add_days(start, 1);
  while (!tv::is_business_day(date)) date = ct::add_days(date, 1);
  return date;
}

std::vector<std::string> trade_dates(std::span<const OhlcBar> bars) {
  std::vector<std::string> out;
  out.reserve(bars.size());
  for (const OhlcBar& bar : bars) out.push_back(ct::format_date(trade_date_of(bar.datetime)));
  return out;
}

std::optional<std::string> trade_date_str_of_label(std::string_view label) {
  const auto jst = ct::parse_date_time_minute(label);
  if (!jst) return std::nullopt;
  const DateTime utc = ct::from_unix_seconds(ct::unix_seconds_from_jst(*jst));
  return ct::format_date(trade_date_of(utc));
}

DateTime daily_bar_end(const DateTime& utc) {
  return trading_day_end(trade_date_of(utc));
}

DateTime trading_day_end(Date trade_date) {
  // Minutes after midnight, Japan time: 1020 would become 17:00.
  const uint32_t open = tv::night_open_for_date(trade_date);
  const DateTime jst{trade_date, open / 60, open % 60, 0};
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(jst));
}

// Returns true when `daily` changed, whether bars were dropped or the last one was replaced or
// removed.
bool cut_last_daily_bar(std::vector<OhlcBar>& daily, std::span<const OhlcBar> bars_1m,
                        const DateTime& cutoff) {
  if (daily.empty()) return false;
  const size_t keep = count_before(daily, cutoff);
  const bool dropped = keep < daily.size();
  daily.resize(keep);
  if (daily.empty()) return dropped;

  const DateTime day_start = daily.back().datetime;
  const DateTime day_end = daily_bar_end(day_start);
  if (cutoff >= day_end) return dropped;

  // `day_start` lies before `cutoff`, so `first` cannot exceed `before_cut` and the subtraction
  // below cannot wrap.
  const size_t first = count_before(bars_1m, day_start);
  const size_t before_cut = count_before(bars_1m, cutoff);
  const size_t before_end = count_before(bars_1m, day_end);
  // Nothing of that day lies at or after the cut-off: its bar already shows
  // only what came before it.
  if (before_cut >= before_end) return dropped;

  const auto rebuilt =
      engine::aggregator::aggregate_bars(bars_1m.subspan(first, before_cut - first), 1440);
  if (rebuilt.size() == 1 && rebuilt.front().datetime == day_start) {
    daily.back() = rebuilt.front();
  } else {
    // Without exactly one bar at the same start, for example when no minute bars precede the
    // cut-off, the day is removed.
    daily.pop_back();
  }
  return true;
}

}  // namespace zu225_vavivavu::chart_daily
