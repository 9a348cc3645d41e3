/*
 * Turns the Japan dates of a run request into positions in time-ordered bars, then cuts out the
 * data a run over those positions needs. lookback_days_of() gives the number of days by which
 * tested_range() moves the start back; the range it returns is what sessions_for_range() and
 * run_bars() take. The dates pass through parse_date_jst() and bars_before(), so both ends of a
 * range follow one rule. Nothing here keeps state: results are computed from the arguments, and
 * the spans handed back stay valid no longer than the caches or request they look into.
 */
#include "server/run_inputs.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "server/data_guards.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace trading_rules = zu225_vavivavu::models::trading_rules;
using zu225_vavivavu::models::visible_range::VisibleStart;

namespace {

/// Sessions are stored by the instants of their first and last 1-minute
/// bar, so a session that opens right after the range's last bar still
/// closes it.
constexpr int64_t kSessionSlackSeconds = 120;
constexpr uint32_t kDailyMinutes = 1440;

DateTime plus_seconds(const DateTime& t, int64_t seconds) {
  return civil_time::from_unix_seconds(civil_time::to_unix_seconds(t) + seconds);
}

// The body is built first because the text is moved into the error afterwards; the other way round
// it would be made from a moved-from string.
ErrorResponse error_400(std::string text) {
  json::Value body = error_body(text);
  return error_response(Error(ErrorKind::InvalidInput, std::move(text)), std::move(body));
}

}  // namespace

// With offset 0, "2024-03-05" gives 2024-03-04 15:00 UTC, the start of that day in Japan; with
// offset 1 it gives 2024-03-05 15:00 UTC, the exclusive end of the same day.
std::optional<DateTime> parse_date_jst(std::string_view text, int64_t day_offset) {
  auto date = civil_time::parse_date(text);
  if (!date) return std::nullopt;
  // 00:00 in Japan is 15:00 UTC of the day before.
  return DateTime{civil_time::add_days(*date, day_offset - 1), 15, 0, 0};
}

std::optional<ErrorResponse> check_visible_dates(const std::optional<VisibleStart>& visible,
                                                 std::optional<std::string>& start_date,
                                                 const std::optional<std::string>& end_date) {
  auto refused = VisibleStart::check_dates(visible, start_date, end_date);
  if (!refused) return std::nullopt;
  return error_400(std::move(*refused));
}

std::optional<ErrorResponse> check_visible_dates(const local_state::LocalAppState& state,
                                                 std::optional<std::string>& start_date,
                                                 const std::optional<std::string>& end_date) {
  return check_visible_dates(visible_start_of(state), start_date, end_date);
}

std::string missing_1s_bars_message(std::string_view label, bool use_1s_bar) {
  std::string out(label);
  if (use_1s_bar) {
    out +=
        "は1秒足データを使用しますが、1秒足のデータを読み込めませんでした。［データ］の［配布データ"
        "更新］で"
        "株価データ（1秒足を含む）を取得してから実行してください。";
  } else {
    out += "は1秒足データを使用します。「1秒足精度」をオンにしてから実行してください。";
  }
  return out;
}

const std::vector<OhlcBar>* cached_timeframe(const TfMap* tf_cache, uint32_t timeframe_minutes) {
  if (tf_cache == nullptr) return nullptr;
  const auto it = tf_cache->find(timeframe_minutes);
  return it == tf_cache->end() ? nullptr : &it->second;
}

// The binary search needs bars in ascending time order. An instant before the first bar gives 0
// and one after the last gives the size, so the result may be one past the last valid index.
size_t bars_before(std::span<const OhlcBar> bars, const DateTime& instant) {
  const auto it = std::partition_point(bars.begin(), bars.end(),
                                       [&](const OhlcBar& b) { return b.datetime < instant; });
  return static_cast<size_t>(it - bars.begin());
}

// The ends are not ordered against each other: a `from` later than `to` can leave first above end.
// BarRange::empty() covers that case, so test it before subtracting the two.
BarRange bar_range(std::span<const OhlcBar> bars, const std::optional<DateTime>& from,
                   const std::optional<DateTime>& to) {
  BarRange r;
  r.first = from ? bars_before(bars, *from) : 0;
  r.end = to ? bars_before(bars, *to) : bars.size();
  return r;
}

BarRange tested_range(std::span<const OhlcBar> bars, const BacktestRequest& request,
                      int64_t lookback_days) {
  std::optional<DateTime> from;
  std::optional<DateTime> to;
  // The negative offset widens the range to the left: a start of 2024-03-05 with 10 look-back days
  // begins at 00:00 Japan time on 2024-02-24.
  if (request.start_date) from = parse_date_jst(*request.start_date, -lookback_days);
  if (request.end_date) to = parse_date_jst(*request.end_date, 1);
  return bar_range(bars, from, to);
}

zu225_vavivavu::models::backtest::EntryKind entry_kind(const BacktestRequest& request) {
  namespace backtest = zu225_vavivavu::models::backtest;
  return backtest::entry_kind_of(
      request.entry_signal.value_or(backtest::code_of(backtest::EntryKind::HlbandBreakout)));
}

std::span<const trading_rules::IndicatorCondition> indicator_conditions(
    const BacktestRequest& request) {
  // The span looks into the request's own conditions, so the request has to outlive it.
  if (!request.indicator_filters) return {};
  return request.indicator_filters->conditions;
}

int64_t lookback_days_of(const BacktestRequest& request) {
  return trading_rules::entry_lookback_days(request.timeframe_minutes, entry_kind(request),
                                            request.hl_band_length, request.pb_length,
                                            indicator_conditions(request));
}

std::optional<SessionList> sessions_for_range(const SessionList& sessions,
                                              std::span<const OhlcBar> bars, BarRange range) {
  // Both ends are used as indexes below, so an empty range or one reaching past the bars has to
  // leave here.
  if (range.empty() || range.end > bars.size()) return std::nullopt;
  const DateTime t0 = bars[range.first].datetime;
  const DateTime t1 = plus_seconds(bars[range.end - 1].datetime, kSessionSlackSeconds);
  // Both comparisons include equality: a session starting exactly 120 s after the last bar's start
  // is kept, one starting 121 s after it is not.
  const auto overlaps = [&](const SessionList::value_type& row) {
    return row.end_datetime >= t0 && row.start_datetime <= t1;
  };
  // Counted first: years of rows grown by doubling were copied again and
  // again, each with its texts.
  const auto count = static_cast<size_t>(std::count_if(sessions.begin(), sessions.end(), overlaps));
  if (count == 0) return std::nullopt;
  SessionList out;
  out.reserve(count);
  std::copy_if(sessions.begin(), sessions.end(), std::back_inserter(out), overlaps);
  return out;
}

std::optional<std::vector<OhlcBar>> daily_bars_for(const BacktestRequest& request,
                                                   const TfMap* tf_cache,
                                                   std::span<const OhlcBar> all_bars) {
  const auto conditions = indicator_conditions(request);
  const bool daily = std::any_of(conditions.begin(), conditions.end(), [](const auto& c) {
    return c.timeframe && *c.timeframe == kDailyMinutes;
  });
  if (!daily) return std::nullopt;
  // The return type makes this a copy, so the result does not depend on the life of the cache map.
  if (const auto* cached = cached_timeframe(tf_cache, kDailyMinutes)) return *cached;
  // Daily conditions look back far beyond the tested range.
  return zu225_vavivavu::engine::aggregator::aggregate_bars(all_bars, kDailyMinutes);
}

RunBars run_bars(const Bars1mCache& cache, BarRange range, uint32_t timeframe_minutes,
                 const TfMap* tf_cache) {
  RunBars out;
  // A range computed from a longer series is cut to the cache before any pointer is formed from
  // it; if nothing remains, the empty result goes back.
  range.end = std::min(range.end, cache.size());
  if (range.empty()) return out;
  const std::span<const OhlcBar> minutes(cache.bars.data() + range.first, range.end - range.first);

  const std::vector<OhlcBar>* cached =
      timeframe_minutes >= 2 ? cached_timeframe(tf_cache, timeframe_minutes) : nullptr;
  if (cached != nullptr) {
    const std::span<const OhlcBar> series(*cached);
    const size_t lo = bars_before(series, minutes.front().datetime);
    // The slack lets in a timeframe bar that starts with the last minute or just after it. With
    // minutes from 09:02 to 09:20 and 5-minute bars, 09:00 is left out, 09:05 is the first and
    // 09:20 the last, as the limit is 09:22. Taking the maximum with `lo` keeps hi - lo from
    // wrapping around when no bar fits.
    const size_t hi = std::max(
        lo, bars_before(series, plus_seconds(minutes.back().datetime, kSessionSlackSeconds)));
    out.bars = series.subspan(lo, hi - lo);
    out.pre_aggregated = true;
    return out;
  }

  out.bars = minutes;
  // Other timeframes without a cached series leave with plain 1-minute bars and pre_aggregated
  // still false, which tells the run that they are not yet bars of its timeframe.
  if (timeframe_minutes != 1) return out;

  const size_t n = range.end - range.first;
  // Cuts a cache column at the same positions as `minutes`, so element i of each column belongs to
  // bar i. This relies on the columns being as long as the bars.
  const auto column = [&](const auto& values) {
    return std::span(values.data() + range.first, n);
  };
  PrecomputedColumns& c = out.columns.emplace();
  c.highs = column(cache.high);
  c.lows = column(cache.low);
  c.opens = column(cache.open);
  c.closes = column(cache.close);
  c.volumes = column(cache.volume);
  if (cache.wide_labels.empty()) {
    c.minutes = column(cache.datetime_i12);
    c.minutes_ascend = cache.minutes_ascend;
  } else {
    // A label wider than usual is packed by its own reading; the run reads
    // the labels themselves then.
    out.labels.reserve(n);
    for (size_t i = range.first; i < range.end; ++i) out.labels.emplace_back(cache.label(i));
    // Assigned after the loop, once the vector has stopped growing. Moving a RunBars keeps the
    // vector's buffer and so the view; a copy would still point at the labels of its source, which
    // is why copying is deleted.
    c.datetimes = out.labels;
  }
  return out;
}

}  // namespace kovalin::server
