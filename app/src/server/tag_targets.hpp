#pragma once
// What the tag endpoints share around a target: reading it from a request
// body, refusing a trade date before the visible start in force, the day
// range of each trading day, the snapshot of the bars a target covered
// when it was tagged, which is stored with the target beside the data
// generation, and the refusal of a request made against older data.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "day_features_cache.hpp"
#include "local_db/chart_tags.hpp"
#include "local_state.hpp"
#include "server/data_guards.hpp"
#include "server/http.hpp"

namespace kovalin::server {

/// The first and last packed Japan-time minute (YYYYMMDDhhmm) of a trading
/// day's sessions.
using DayRangeI12 = std::pair<int64_t, int64_t>;

/// The member "target" of `body` as a target; 400 "target が要ります" without
/// it, 400 "target の形が違います: …" when it does not fit.
std::expected<local_db::ChartTagTarget, Response> parse_tag_target(const json::Value& body);

/// 400 "<date> より前の日は対象外です" when the visible start's cut is in force
/// and `date` sorts before its date; nothing otherwise.
std::optional<Response> reject_hidden_tag_date(const LocalAppState& state, std::string_view date);

/// The day range of one record: from its first session's start to its last
/// session's end; nothing without both.
std::optional<DayRangeI12> day_range_of(const day_features_cache::DayFeatures& record);

/// "%Y-%m-%d" to the day range, for every record that has one; a later
/// record of a date replaces an earlier one.
std::unordered_map<std::string, DayRangeI12> day_ranges_by_date(
    std::span<const day_features_cache::DayFeatures> records);

/// The snapshot's text of the bars of `bars` (one timeframe, time order) that the
/// target covers, or nothing when they are not all in the series: a day or
/// day_tf target needs `day_range`, a range needs both ends to be bar
/// starts, a bar its start.
std::optional<std::string> build_target_snapshot(std::span<const OhlcBar> bars,
                                                 const local_db::ChartTagTarget& target,
                                                 const std::optional<DayRangeI12>& day_range);

/// 409 {"error": "stale", "message": message, "server_generation": generation}:
/// the data changed since the client read `generation`'s predecessor.
Response stale_answer(std::string_view message, std::string generation);

}  // namespace kovalin::server
