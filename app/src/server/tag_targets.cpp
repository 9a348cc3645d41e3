/*
 * Reads a tag target from a request, screens its date, and records which bars it covered. Day
 * targets need a minute range, which day_ranges_by_date prepares from the day records and
 * build_target_snapshot takes as an argument. The snapshot cuts day and range targets out of one
 * bar series by binary search, so that series has to be in ascending time order. Refusals of a
 * request come back as a ready Response, while a target that the bars do not fully cover gives an
 * empty optional.
 */
#include "server/tag_targets.hpp"

#include <algorithm>

#include "server/chart_series.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;

namespace {

/// The number of bars whose minute is below `i12` (`or_equal`: at most it).
size_t count_before(std::span<const OhlcBar> bars, int64_t i12, bool or_equal) {
  // With bars at 0900, 0901 and 0903, a minute of 0901 gives 1 when or_equal is false and 2 when
  // it is true. Used as start and end, the two counts form a half-open index run that includes
  // both end minutes.
  auto it = std::partition_point(bars.begin(), bars.end(), [&](const OhlcBar& b) {
    const int64_t m = bar_i12(b);
    return or_equal ? m <= i12 : m < i12;
  });
  return static_cast<size_t>(it - bars.begin());
}

json::Value optional_int(const std::optional<int64_t>& v) {
  return v ? json::Value(*v) : json::Value();
}

/// count, first, last and hash of bars [i, j); j > i.
void add_run(json::Object& o, std::span<const OhlcBar> bars, size_t i, size_t j) {
  o.emplace("count", json::Value(static_cast<uint64_t>(j - i)));
  o.emplace("first", ohlc_json(bars[i]));
  o.emplace("last", ohlc_json(bars[j - 1]));
  o.emplace("hash", json::Value(bars_hash(bars.subspan(i, j - i))));
}

}  // namespace

std::expected<local_db::ChartTagTarget, Response> parse_tag_target(const json::Value& body) {
  // A body that is not an object is treated like one without the member, so both get the same
  // answer.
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
  // This is a text comparison, which follows date order only while both sides are zero-padded
  // year-month-day. The visible date itself passes.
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
    // A record without both session ends leaves no key, so a failed lookup can mean either no
    // record or no sessions.
    if (auto range = day_range_of(r)) out.insert_or_assign(civil_time::format_date(r.date), *range);
  }
  return out;
}

std::optional<json::Value> build_target_snapshot(std::span<const OhlcBar> bars,
                                                 const local_db::ChartTagTarget& target,
                                                 const std::optional<DayRangeI12>& day_range) {
  json::Object o;
  if (target.kind == "day" || target.kind == "day_tf") {
    if (!day_range || bars.empty()) return std::nullopt;
    const auto [from, to] = *day_range;
    // The series must reach the day's last minute; if it stops earlier, the day counts as
    // incomplete and gets no snapshot.
    if (bar_i12(bars.back()) < to) return std::nullopt;
    const size_t i = count_before(bars, from, false);
    const size_t j = count_before(bars, to, true);
    if (j <= i) return std::nullopt;
    o.emplace("kind", json::Value(target.kind));
    o.emplace("timeframe", optional_int(target.timeframe));
    // Without a timeframe, the member above stays null while this one says 1.
    o.emplace("source_timeframe", json::Value(target.timeframe.value_or(1)));
    o.emplace("trade_date", json::Value(target.trade_date));
    o.emplace("from", json::Value(from));
    o.emplace("to", json::Value(to));
    add_run(o, bars, i, j);
  } else if (target.kind == "range") {
    if (!target.start_i12 || !target.end_i12 || bars.empty()) return std::nullopt;
    const size_t i = count_before(bars, *target.start_i12, false);
    const size_t j = count_before(bars, *target.end_i12, true);
    // The emptiness test comes first because it guards both index reads. With bars at 0900, 0905
    // and 0910, a range from 0901 to 0910 finds i = 1, but that bar starts at 0905, so nothing is
    // returned. A reversed range also ends here.
    if (j <= i || bar_i12(bars[i]) != *target.start_i12 ||
        bar_i12(bars[j - 1]) != *target.end_i12) {
      return std::nullopt;
    }
    o.emplace("kind", json::Value("range"));
    o.emplace("timeframe", optional_int(target.timeframe));
    o.emplace("from", json::Value(*target.start_i12));
    o.emplace("to", json::Value(*target.end_i12));
    add_run(o, bars, i, j);
  } else if (target.kind == "bar") {
    if (!target.start_i12) return std::nullopt;
    // Takes the first exact match by linear scan; an empty series simply finds nothing.
    auto it = std::ranges::find_if(
        bars, [&](const OhlcBar& b) { return bar_i12(b) == *target.start_i12; });
    if (it == bars.end()) return std::nullopt;
    o.emplace("kind", json::Value("bar"));
    o.emplace("timeframe", optional_int(target.timeframe));
    o.emplace("at", json::Value(*target.start_i12));
    o.emplace("bar", ohlc_json(*it));
  } else {
    return std::nullopt;
  }
  return json::Value(std::move(o));
}

}  // namespace kovalin::server
