/*
 * Finds the peaks and bottoms for a chart answer and the moment each one became known. The date
 * range comes from the request or the window's labels and is widened to the left to give the
 * detection history. A series in the chart's timeframe is then taken from the cache or aggregated
 * from minutes. A band over that series drives the detection, and the same band supplies the price
 * level whose first crossing in the 1-second bars marks the reveal time. Points outside the wanted
 * dates are dropped after detection, so their bars still count as history.
 */
#include "server/chart_peaks.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "server/run_inputs.hpp"
#include "zu225_vavivavu/chart_daily.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/replay_run.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace chart_daily = zu225_vavivavu::chart_daily;
namespace trading_rules = zu225_vavivavu::models::trading_rules;
namespace backtest = zu225_vavivavu::models::backtest;
using civil_time::DateTime;

namespace {

constexpr uint32_t kDailyTimeframe = 1440;

/// The bars the points are sought in, as columns. Labels are views into the
/// 1-minute cache or into `label_store`, which never grows once filled.
struct PbSeries {
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<std::string_view> labels;
  std::vector<DateTime> times;
  // Moving the struct keeps the views valid, since the vector's buffer moves along with it. A copy
  // would still have views into the store of the original.
  std::vector<civil_time::MinuteLabel> label_store;
};

bool wants_points(const ChartDataRequest& request) {
  // A length that was sent decides alone: 0 turns the points off and any other value turns them
  // on. The entry signal is consulted just when no length was sent.
  if (request.pb_length) return *request.pb_length != 0;
  using backtest::EntryKind;
  const EntryKind kind = backtest::entry_kind_of(request.entry_signal.value_or(0));
  return kind == EntryKind::HlbandCloseBreak || kind == EntryKind::SignalBarPullback ||
         kind == EntryKind::PbTrendTurn;
}

/// The request's text when sent and not empty, else the window's label.
std::optional<std::string_view> range_text(const std::optional<std::string>& sent,
                                           const std::string* label) {
  if (sent && !sent->empty()) return std::string_view(*sent);
  if (label != nullptr && !label->empty()) return std::string_view(*label);
  return std::nullopt;
}

// Binary search, so the bars must be in ascending time order.
size_t count_before(std::span<const OhlcBar> bars, const DateTime& t) {
  return static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [&](const OhlcBar& b) { return b.datetime < t; }) -
      bars.begin());
}

DateTime add_seconds(const DateTime& t, int64_t seconds) {
  return civil_time::from_unix_seconds(civil_time::to_unix_seconds(t) + seconds);
}

PbSeries columns_of(std::span<const OhlcBar> bars) {
  PbSeries out;
  out.highs.reserve(bars.size());
  out.lows.reserve(bars.size());
  out.times.reserve(bars.size());
  out.label_store.reserve(bars.size());
  for (const OhlcBar& bar : bars) {
    out.highs.push_back(decimal::to_f64_or_zero(bar.high));
    out.lows.push_back(decimal::to_f64_or_zero(bar.low));
    out.times.push_back(bar.datetime);
    out.label_store.push_back(civil_time::format_minute_label(
        civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(bar.datetime))));
  }
  out.labels.reserve(bars.size());
  for (const auto& label : out.label_store) out.labels.push_back(label.view());
  return out;
}

/// The search series of 1-minute bars [s, e) in the request's timeframe.
PbSeries pb_series(const ChartDataRequest& request, const DataSnapshot& snapshot, size_t s,
                   size_t e, bool daily_cut, const std::optional<DateTime>& to_instant) {
  // The caller ensures that the minute cache exists and that s < e; the bars at s and e - 1 are
  // read below without a check.
  const Bars1mCache& cache = *snapshot.bars_1m;
  const uint32_t tf = request.timeframe_minutes;
  if (tf == 1) {
    // The cache's ready columns; no bar is converted again.
    PbSeries out;
    out.highs.assign(cache.high.begin() + static_cast<ptrdiff_t>(s),
                     cache.high.begin() + static_cast<ptrdiff_t>(e));
    out.lows.assign(cache.low.begin() + static_cast<ptrdiff_t>(s),
                    cache.low.begin() + static_cast<ptrdiff_t>(e));
    out.labels.reserve(e - s);
    out.times.reserve(e - s);
    for (size_t i = s; i < e; ++i) {
      out.labels.push_back(cache.label(i));
      out.times.push_back(cache.bars[i].datetime);
    }
    return out;
  }
  std::vector<OhlcBar> series;
  const auto* cached = cached_timeframe(snapshot.tf_cache.get(), tf);
  if (cached != nullptr) {
    const std::span<const OhlcBar> all(*cached);
    // A parent bar that starts before the range's first minute is left out: if that minute is
    // 09:02, the 5-minute bar of 09:00 is skipped and the one of 09:05 is the first taken.
    const size_t a = count_before(all, cache.bars[s].datetime);
    // A parent bar that starts shortly after the range's last minute still
    // holds minutes of the range.
    const size_t b =
        std::min(count_before(all, add_seconds(cache.bars[e - 1].datetime, 120)), all.size());
    if (b > a)
      series.assign(all.begin() + static_cast<ptrdiff_t>(a),
                    all.begin() + static_cast<ptrdiff_t>(b));
  } else {
    series = zu225_vavivavu::engine::aggregator::aggregate_cache(cache, tf, s, e);
  }
  // The series is a copy of its own here, so the cut leaves the cached bars untouched.
  if (tf == kDailyTimeframe && daily_cut && to_instant) {
    chart_daily::cut_last_daily_bar(series, cache.bars, *to_instant);
  }
  return columns_of(series);
}

/// The label's digits followed by "00"; 0 when that is no 64-bit number.
int64_t label_i14(std::string_view label) {
  // For example, 2024-05-10 09:05 gives the digits 202405100905 and then the number
  // 20240510090500.
  std::string digits;
  for (char c : label) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return 0;
  digits += "00";
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

std::vector<ReplayPbPointJson> compute_chart_peaks_bottoms(
    const ChartDataRequest& request, std::span<const std::string> window_labels,
    const DataSnapshot& snapshot, const Bars1sSource* bars_1s, bool daily_cut,
    const std::optional<DateTime>& to_instant) {
  std::vector<ReplayPbPointJson> out;
  // The null test here is what allows the minute cache to be dereferenced further down and in
  // pb_series.
  if (!wants_points(request) || !snapshot.bars_1m) return out;
  const backtest::EntryKind entry_kind = backtest::entry_kind_of(
      request.entry_signal.value_or(backtest::code_of(backtest::EntryKind::HlbandBreakout)));
  const uint32_t tf = request.timeframe_minutes;

  const auto start_text =
      range_text(request.from, window_labels.empty() ? nullptr : &window_labels.front());
  const auto end_text =
      range_text(request.to, window_labels.empty() ? nullptr : &window_labels.back());
  // The first ten characters are taken as the date, so a shorter text cannot give a range.
  if (!start_text || !end_text || start_text->size() < 10 || end_text->size() < 10) return out;
  const std::string start_date(start_text->substr(0, 10));
  const std::string end_date(end_text->substr(0, 10));

  const std::span<const trading_rules::IndicatorCondition> conditions =
      request.indicator_filters ? std::span(request.indicator_filters->conditions)
                                : std::span<const trading_rules::IndicatorCondition>();
  const uint64_t hl = request.hl_band_length.value_or(0);
  // The larger of two look-backs is used: that of the actual entry kind and that of
  // HlbandCloseBreak. The history is therefore long enough for either.
  const int64_t lookback_days = std::max(
      trading_rules::entry_lookback_days(tf, entry_kind, hl, request.pb_length, conditions),
      trading_rules::entry_lookback_days(tf, backtest::EntryKind::HlbandCloseBreak, hl,
                                         request.pb_length, conditions));

  const Bars1mCache& cache = *snapshot.bars_1m;
  const std::span<const OhlcBar> minutes(cache.bars);
  // An unreadable date opens its side of the range: the search then starts at the first minute or
  // runs to the last one. The end is moved on by one day because it is exclusive, so the minutes
  // of the end date are included.
  const std::optional<DateTime> start_instant = parse_date_jst(start_date, -lookback_days);
  const std::optional<DateTime> end_instant = parse_date_jst(end_date, 1);
  const size_t s = start_instant ? count_before(minutes, *start_instant) : 0;
  const size_t e = end_instant ? count_before(minutes, *end_instant) : minutes.size();
  if (e <= s) return out;

  const PbSeries series = pb_series(request, snapshot, s, e, daily_cut, to_instant);
  if (series.labels.empty()) return out;

  // A length of 0 does not arrive here, because wants_points has already refused it.
  const auto band = zu225_vavivavu::engine::hlband::calc_hlband(series.highs, series.lows,
                                                                request.pb_length.value_or(7));
  const auto detected = zu225_vavivavu::engine::signal::pb_detector::detect_peaks_bottoms(
      series.highs, series.lows, band);

  // When newer bars are loaded, points from the look-back days are kept as well. With a start date
  // of 2024-05-10 and a look-back of 5 days the key is 2024-05-05; in the other cases it stays
  // 2024-05-10.
  const bool loading_right = request.from.has_value() && !request.to.has_value();
  const std::string start_key =
      loading_right && start_instant
          ? civil_time::format_date(
                civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(*start_instant)).date)
          : start_date;
  // Sorts after every minute label of the end date and before those of the next day, so a plain
  // text comparison includes the whole date.
  const std::string end_key = end_date + " 99:99";
  const size_t n = series.labels.size();

  for (const auto& point : detected.points) {
    if (point.index >= n) continue;
    const std::string_view label = series.labels[point.index];
    std::optional<std::string> daily_key;
    // On a daily chart the trade date is compared with the start key, while the end test below
    // still uses the label itself.
    if (tf == kDailyTimeframe) daily_key = chart_daily::trade_date_str_of_label(label);
    const std::string_view key = daily_key ? std::string_view(*daily_key) : label;
    if (key < std::string_view(start_key) || label > std::string_view(end_key)) continue;

    // A confirmation index past the series falls back to the last bar; n is at least 1 here.
    const size_t c = std::min<uint64_t>(point.confirmed_at, n - 1);
    ReplayPbPointJson entry;
    entry.datetime_jst = std::string(label);
    entry.price = point.price;
    entry.pb_type = point.is_bottom ? "bottom" : "peak";
    entry.confirmed_at = std::string(series.labels[c]);
    entry.confirmed_at_i14 = label_i14(series.labels[c]);

    // A bottom is revealed by a rise above the upper band, a peak by a fall below the lower one.
    // The level is that of the bar before the confirming bar, so a point confirmed on bar 0 has
    // none and gets no reveal time.
    const auto& level = point.is_bottom ? band.upper : band.lower;
    if (c >= 1 && bars_1s != nullptr && c - 1 < level.size() && level[c - 1]) {
      const double edge = *level[c - 1];
      const DateTime t0 = series.times[c];
      // The search covers the confirming bar up to the start of the next one. The last bar has no
      // successor, so its end is computed: for a 5-minute bar, 300 seconds after its start.
      const DateTime t1 = c + 1 < n               ? series.times[c + 1]
                          : tf == kDailyTimeframe ? chart_daily::daily_bar_end(t0)
                                                  : add_seconds(t0, int64_t{tf} * 60);
      for (const auto& second : zu225_vavivavu::r2::replay_run::slice_1s_source(*bars_1s, t0, t1)) {
        // The comparison is strict, and the first match ends the search. With an edge of 38000 and
        // highs of 37995, 38000 and 38005 a bottom is revealed at the third second. Without a
        // match the reveal fields keep their defaults and the point is still returned.
        if (point.is_bottom ? second.high > edge : second.low < edge) {
          entry.reveal_at = std::string(second.datetime.view());
          entry.reveal_at_i14 = second.datetime_i;
          break;
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kovalin::server
