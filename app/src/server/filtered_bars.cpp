/*
 * Answers one page request: it checks the body, turns the text cursor into a time, takes the
 * market data and runs it through the bar filter. Single minutes are judged first, and the kept
 * ones pick the shown bars that hold them. Those hits are indexes into the chosen timeframe's
 * series, and they pass the visible cut and then the paging. Times are compared as DateTime values
 * and are Japan-time text only at the edges, read by cursor_time and written by jst_text.
 */
#include "server/filtered_bars.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/chart_series.hpp"
#include "server/data_guards.hpp"
#include "server/day_features.hpp"
#include "server/run_inputs.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace bar_filter = zu225_vavivavu::models::bar_filter;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

/// A Japan-time minute, else a Japan date (`day_offset` days on).
std::optional<DateTime> cursor_time(std::string_view text, int64_t day_offset) {
  // The minute form is tried first and ignores day_offset, which moves only a plain date. With an
  // offset of 1, "2024-03-05" is read as 2024-03-06, while "2024-03-05 09:00" stays that very
  // minute, 00:00 UTC.
  if (auto jst = civil_time::parse_date_time_minute(text)) {
    return civil_time::from_unix_seconds(civil_time::unix_seconds_from_jst(*jst));
  }
  return parse_date_jst(text, day_offset);
}

// Japan time is nine hours ahead, so 00:30 UTC gives 09:30 of the same day. The text has the
// minute form that cursor_time reads, so a cursor sent out can come back as `to` or `from`.
std::string jst_text(const DateTime& utc) {
  return civil_time::format_date_time_minute(
      civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(utc)));
}

std::optional<std::string> jst_text(const std::optional<DateTime>& utc) {
  if (!utc) return std::nullopt;
  return jst_text(*utc);
}

/// One listed bar, prices as numbers.
struct FilteredBar {
  // The handler fills this struct by position. Reordering the prices here without changing the
  // push_back there would still compile and send them under the wrong names.
  double close = 0;
  std::string datetime_jst;
  /// Where the bar's content ends: the next bar's start, or the data's end.
  std::optional<std::string> end_jst;
  double high = 0;
  double low = 0;
  double open = 0;
};

/// Members in ascending key order, the order the page has always read them
/// in.
struct FilteredBarsAnswer {
  std::vector<FilteredBar> bars;
  std::optional<std::string> cursor_left;
  std::optional<std::string> cursor_right;
  bool has_more_left = false;
  bool has_more_right = false;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// Record lives in the json namespace, so the server namespace is closed for it, and it must be
// seen before the handler's to_text call needs it.
template <>
struct Record<kovalin::server::FilteredBar> {
  using T = kovalin::server::FilteredBar;
  static constexpr std::string_view name = "FilteredBar";
  static constexpr auto fields =
      json::fields(required("close", &T::close), required("datetime_jst", &T::datetime_jst),
                   optional("end_jst", &T::end_jst), required("high", &T::high),
                   required("low", &T::low), required("open", &T::open));
};

template <>
struct Record<kovalin::server::FilteredBarsAnswer> {
  using T = kovalin::server::FilteredBarsAnswer;
  static constexpr std::string_view name = "FilteredBarsAnswer";
  static constexpr auto fields = json::fields(
      required("bars", &T::bars), optional("cursor_left", &T::cursor_left),
      optional("cursor_right", &T::cursor_right), required("has_more_left", &T::has_more_left),
      required("has_more_right", &T::has_more_right));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

Response filtered_bars_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<FilteredBarsRequest>(request);
  if (!body) return std::move(body.error());
  const FilteredBarsRequest& req = *body;
  // The request is checked in full before the data is looked at, so a bad filter gets its 400 even
  // while the data is not ready.
  auto filter = bar_filter::validate(req.filter);
  if (!filter) return error_answer(ErrorKind::InvalidInput, filter.error());
  if (req.limit == 0) return error_answer(ErrorKind::InvalidInput, "limit は 1 以上");
  // A limit above the cap is lowered, not refused: 8000 gives a page of at most 5000.
  const size_t page_size = std::min(req.limit, kFilteredBarsMaxLimit);
  if (req.timeframe_minutes == 0)
    return error_answer(ErrorKind::InvalidInput, "timeframe_minutes は 1 以上");
  // Stays default-constructed when neither `to` nor `from` was sent.
  bar_filter::Cursor cursor;
  if (req.to && req.from)
    return error_answer(ErrorKind::InvalidInput, "to と from は どちらか 1 つだけ");
  if (req.to) {
    // The offset of 1 puts the whole of a plain date before the cursor; `from` uses 0, so its day
    // lies after it.
    auto t = cursor_time(*req.to, 1);
    if (!t) return error_answer(ErrorKind::InvalidInput, "to の形が違います: " + *req.to);
    cursor = bar_filter::CursorBefore{*t};
  } else if (req.from) {
    auto t = cursor_time(*req.from, 0);
    if (!t) return error_answer(ErrorKind::InvalidInput, "from の形が違います: " + *req.from);
    cursor = bar_filter::CursorAfter{*t};
  }
  if (auto refused = require_data_ready(state)) return json_response(*refused);

  // These pointers own the bars that the spans below look into, so they must stay in scope until
  // the answer is built.
  std::shared_ptr<const Bars1mCache> bars_1m;
  std::shared_ptr<const TfMap> caches;
  std::optional<VisibleStart> visible;
  std::vector<bar_filter::DaySpan> days;
  if (filter->unit != bar_filter::FilterUnit::Bar) {
    auto ready = prepare_day_features(state);
    if (!ready) return json_response(ready.error());
    for (const auto& f : *ready->features) {
      // A day that is not a trading day, or lacks either session end, adds no span to judge by.
      if (f.status == TradingDayStatus::Trading && f.session_start && f.session_end) {
        days.push_back({*f.session_start, *f.session_end});
      }
    }
    // Bars, caches and cut come from the same preparation as the day spans. A separate snapshot
    // read here could pair those spans with newer bars.
    bars_1m = ready->bars;
    caches = ready->tf_caches;
    visible = ready->visible_start;
  } else {
    DataSnapshot snapshot = read_data_snapshot(state);
    // Both pointers are dereferenced below, so empty objects take the place of null ones.
    bars_1m = snapshot.bars_1m ? snapshot.bars_1m : std::make_shared<const Bars1mCache>();
    caches = snapshot.tf_cache ? snapshot.tf_cache : std::make_shared<const TfMap>();
    visible = snapshot.visible_start;
  }
  const std::span<const OhlcBar> minutes = bars_1m->bars;
  const TfSeries series = select_tf_source(minutes, *caches, req.timeframe_minutes);
  const std::span<const OhlcBar> shown = series.bars();

  const auto ranges = bar_filter::day_ranges(minutes, days);
  const auto kept = bar_filter::kept_minutes(minutes, ranges, *filter);
  // starts[i] belongs to shown[i], so an index in hits is valid for both.
  std::vector<DateTime> starts;
  starts.reserve(shown.size());
  for (const auto& b : shown) starts.push_back(b.datetime);
  std::vector<size_t> hits = bar_filter::matched_bars(starts, minutes, kept);
  // Cutting before paging keeps hidden bars from using up places on the page or counting as
  // further hits. A bar that starts exactly at the cut stays.
  if (const auto cut = VisibleStart::cut_ts(visible)) {
    const DateTime cut_time = civil_time::from_unix_seconds(*cut);
    std::erase_if(hits, [&](size_t i) { return starts[i] < cut_time; });
  }
  const bar_filter::Page page = bar_filter::page(starts, hits, cursor, page_size);

  // The last shown bar's content ends at the data's end, which only the last
  // minute's time decides: copying every minute's time here cost more than
  // the whole filter.
  std::vector<DateTime> minute_times;
  if (!minutes.empty()) minute_times.push_back(minutes.back().datetime);
  namespace decimal = zu225_vavivavu::platform::decimal;
  FilteredBarsAnswer out;
  out.bars.reserve(page.hits.size());
  for (const size_t i : page.hits) {
    const OhlcBar& b = shown[i];
    out.bars.push_back({decimal::to_f64_or_zero(b.close), jst_text(b.datetime),
                        jst_text(bar_filter::bar_content_end(shown, minute_times, i)),
                        decimal::to_f64_or_zero(b.high), decimal::to_f64_or_zero(b.low),
                        decimal::to_f64_or_zero(b.open)});
  }
  out.cursor_left = jst_text(page.cursor_left);
  out.cursor_right = jst_text(page.cursor_right);
  out.has_more_left = page.has_more_left;
  out.has_more_right = page.has_more_right;
  return json_response(200, json::to_text(out));
}

void add_filtered_bars_routes(Router& router, const LocalAppState& state) {
  // The closure copies state, so it does not depend on the caller's reference after registration.
  router.add(Method::Post, "/api/chart/filtered-bars", Group::B,
             [state](Request& req) -> Reply { return filtered_bars_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Pairs with the header's extern template; without this definition, code using the codec would not
// link.
template struct Compiled<kovalin::server::FilteredBarsRequest>;

}  // namespace zu225_vavivavu::platform::json
