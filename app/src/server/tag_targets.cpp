/*
 * Works out what a request's tag target refers to and which bars it covers. A snapshot is made by
 * binary search on the bars' packed minutes, or by a scan for a single bar; a covered run is
 * half-open, and its count, ends and hash go into a local struct that is written as JSON text. The
 * Record specialisations stand before the functions because they have to be declared before the
 * first call that serialises those structs. A target that cannot be matched to the series gives no
 * snapshot rather than an error.
 */
#include "server/tag_targets.hpp"

#include <algorithm>

#include "server/chart_series.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;

namespace {

/// A day's (or a day's bars of one timeframe) snapshot: the bars from the
/// day's start to its end.
struct DaySnapshot {
  uint64_t count = 0;
  json::Value first;
  int64_t from = 0;
  // Taken over the whole run, so a changed bar in the middle can show here while count, first and
  // last stay equal.
  std::string hash;
  std::string kind;
  json::Value last;
  int64_t source_timeframe = 1;
  std::optional<int64_t> timeframe;
  int64_t to = 0;
  std::string trade_date;
};

/// The bars from one bar's start to another's.
struct RangeSnapshot {
  uint64_t count = 0;
  json::Value first;
  int64_t from = 0;
  std::string hash;
  std::string kind = "range";
  json::Value last;
  std::optional<int64_t> timeframe;
  int64_t to = 0;
};

// One bar stored whole with its start minute, so it needs no count or hash.
struct BarSnapshot {
  int64_t at = 0;
  json::Value bar;
  std::string kind = "bar";
  std::optional<int64_t> timeframe;
};

struct StaleAnswer {
  std::string error = "stale";
  std::string message;
  std::string server_generation;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// Specialisations belong to the template's own namespace, hence the switch; the structs of the
// unnamed namespace stay reachable in this file by their qualified names.
template <>
struct Record<kovalin::server::DaySnapshot> {
  using T = kovalin::server::DaySnapshot;
  static constexpr std::string_view name = "DaySnapshot";
  static constexpr auto fields = json::fields(
      required("count", &T::count), required("first", &T::first), required("from", &T::from),
      required("hash", &T::hash), required("kind", &T::kind), required("last", &T::last),
      required("source_timeframe", &T::source_timeframe), optional("timeframe", &T::timeframe),
      required("to", &T::to), required("trade_date", &T::trade_date));
};

template <>
struct Record<kovalin::server::RangeSnapshot> {
  using T = kovalin::server::RangeSnapshot;
  static constexpr std::string_view name = "RangeSnapshot";
  static constexpr auto fields = json::fields(
      required("count", &T::count), required("first", &T::first), required("from", &T::from),
      required("hash", &T::hash), required("kind", &T::kind), required("last", &T::last),
      optional("timeframe", &T::timeframe), required("to", &T::to));
};

template <>
struct Record<kovalin::server::BarSnapshot> {
  using T = kovalin::server::BarSnapshot;
  static constexpr std::string_view name = "BarSnapshot";
  static constexpr auto fields =
      json::fields(required("at", &T::at), required("bar", &T::bar), required("kind", &T::kind),
                   optional("timeframe", &T::timeframe));
};

template <>
struct Record<kovalin::server::StaleAnswer> {
  using T = kovalin::server::StaleAnswer;
  static constexpr std::string_view name = "StaleAnswer";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("message", &T::message),
                   required("server_generation", &T::server_generation));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

/// The number of bars whose minute is below `i12` (`or_equal`: at most it).
size_t count_before(std::span<const OhlcBar> bars, int64_t i12, bool or_equal) {
  // Binary search: the bars have to be in ascending minute order, or the count means nothing. With
  // bars at 202401050900, 202401050901 and 202401050902 and i12 202401050901, the result is 1, or
  // 2 with or_equal.
  auto it = std::partition_point(bars.begin(), bars.end(), [&](const OhlcBar& b) {
    const int64_t m = bar_i12(b);
    return or_equal ? m <= i12 : m < i12;
  });
  return static_cast<size_t>(it - bars.begin());
}

/// count, first, last and hash of bars [i, j); j > i.
template <class Snapshot>
void add_run(Snapshot& o, std::span<const OhlcBar> bars, size_t i, size_t j) {
  // For i = 3 and j = 7 this gives count 4, first bars[3] and last bars[6]; with an empty run
  // bars[j - 1] would lie outside it.
  o.count = static_cast<uint64_t>(j - i);
  o.first = ohlc_json(bars[i]);
  o.last = ohlc_json(bars[j - 1]);
  o.hash = bars_hash(bars.subspan(i, j - i));
}

}  // namespace

std::expected<local_db::ChartTagTarget, Response> parse_tag_target(const json::Value& body) {
  // A body that is not an object is answered like one without the member.
  const json::Value* target = body.is_object() ? body.find("target") : nullptr;
  if (target == nullptr)
    return std::unexpected(error_answer(ErrorKind::InvalidInput, "target が要ります"));
  auto read = local_db::chart_tag_target_from_value(*target);
  if (!read)
    return std::unexpected(
        error_answer(ErrorKind::InvalidInput, "target の形が違います: " + read.error()));
  return std::move(*read);
}

std::optional<Response> reject_hidden_tag_date(const LocalAppState& state, std::string_view date) {
  const auto visible = visible_start_of(state);
  if (!visible || !visible->warmup) return std::nullopt;
  // Plain text comparison, which relies on both dates being zero-padded and year first:
  // "2024-01-09" sorts before "2024-01-10". The visible date itself passes.
  if (date < std::string_view(visible->date)) {
    return error_answer(ErrorKind::InvalidInput, visible->date + " より前の日は対象外です");
  }
  return std::nullopt;
}

std::optional<DayRangeI12> day_range_of(const day_features_cache::DayFeatures& record) {
  if (!record.session_start || !record.session_end) return std::nullopt;
  return DayRangeI12{i12_of(*record.session_start), i12_of(*record.session_end)};
}

std::unordered_map<std::string, DayRangeI12> day_ranges_by_date(
    std::span<const day_features_cache::DayFeatures> records) {
  std::unordered_map<std::string, DayRangeI12> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    // A record without both session ends is skipped, so it does not erase an earlier range of the
    // same date.
    if (auto range = day_range_of(r)) out.insert_or_assign(civil_time::format_date(r.date), *range);
  }
  return out;
}

std::optional<std::string> build_target_snapshot(std::span<const OhlcBar> bars,
                                                 const local_db::ChartTagTarget& target,
                                                 const std::optional<DayRangeI12>& day_range) {
  if (target.kind == "day" || target.kind == "day_tf") {
    if (!day_range || bars.empty()) return std::nullopt;
    const auto [from, to] = *day_range;
    // The series has to reach the day's end: with to at 202401051545 and a last bar at
    // 202401051544 there is no snapshot. The empty test above comes first because back() needs a
    // bar.
    if (bar_i12(bars.back()) < to) return std::nullopt;
    // i is the index of the first bar at or after from, j one past the last bar at or before to;
    // neither minute has to be a bar start.
    const size_t i = count_before(bars, from, false);
    const size_t j = count_before(bars, to, true);
    if (j <= i) return std::nullopt;
    DaySnapshot o;
    o.kind = target.kind;
    o.timeframe = target.timeframe;
    o.source_timeframe = target.timeframe.value_or(1);
    o.trade_date = target.trade_date;
    o.from = from;
    o.to = to;
    add_run(o, bars, i, j);
    return json::to_text(o);
  }
  if (target.kind == "range") {
    if (!target.start_i12 || !target.end_i12 || bars.empty()) return std::nullopt;
    const size_t i = count_before(bars, *target.start_i12, false);
    const size_t j = count_before(bars, *target.end_i12, true);
    // Testing j <= i first keeps both indexes inside the series. Both ends have to match exactly:
    // with bars at 09:00, 09:05 and 09:15, a range from 09:00 to 09:10 gives j = 2, and bars[1] at
    // 09:05 is not the end asked for.
    if (j <= i || bar_i12(bars[i]) != *target.start_i12 ||
        bar_i12(bars[j - 1]) != *target.end_i12) {
      return std::nullopt;
    }
    RangeSnapshot o;
    o.timeframe = target.timeframe;
    o.from = *target.start_i12;
    o.to = *target.end_i12;
    add_run(o, bars, i, j);
    return json::to_text(o);
  }
  if (target.kind == "bar") {
    if (!target.start_i12) return std::nullopt;
    // A linear scan, so unlike the branches above it does not rely on the order of the bars.
    auto it = std::ranges::find_if(
        bars, [&](const OhlcBar& b) { return bar_i12(b) == *target.start_i12; });
    if (it == bars.end()) return std::nullopt;
    BarSnapshot o;
    o.timeframe = target.timeframe;
    o.at = *target.start_i12;
    o.bar = ohlc_json(*it);
    return json::to_text(o);
  }
  // A kind other than these four has no snapshot.
  return std::nullopt;
}

Response stale_answer(std::string_view message, std::string generation) {
  return error_answer(
      Error(ErrorKind::Conflict, "stale"),
      json::to_value(StaleAnswer{"stale", std::string(message), std::move(generation)}));
}

}  // namespace kovalin::server
