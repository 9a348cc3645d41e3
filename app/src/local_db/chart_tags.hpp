#pragma once
// Chart tags: the tags themselves, the targets they are attached to (a day, a
// day in one timeframe, a run of bars or one bar), the assignments that attach
// them and the exclusions that keep tagging rules away. What the user sees as
// carrying a tag is always the view chart_tag_visible_assignments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

inline constexpr size_t kMaxTagNameChars = 40;
inline constexpr size_t kMaxAssignmentNoteChars = 500;

/// A tag as handed out; members in ascending key order.
struct ChartTag {
  /// Distinct targets on which the tag is visible.
  int64_t assignment_count = 0;
  /// As the user gave it; none when the tag has no colour.
  std::optional<std::string> color;
  std::string created_at;
  std::string id;
  std::string name;
  int64_t sort_order = 0;
  /// Distinct targets with any assignment of the tag, hidden ones included.
  int64_t total_assignment_count = 0;
  std::string updated_at;

  friend bool operator==(const ChartTag&, const ChartTag&) = default;
};

/// What a tag is attached to. `kind` is "day", "day_tf", "range" or "bar";
/// bar times are Japan-time YYYYMMDDhhmm of a bar's start.
struct ChartTagTarget {
  std::string kind;
  /// "YYYY-MM-DD".
  std::string trade_date;
  std::optional<int64_t> timeframe;
  std::optional<int64_t> start_i12;
  std::optional<int64_t> end_i12;
  /// Stored with the target, never read here.
  std::optional<std::string> snapshot_json;
  std::optional<std::string> data_version;

  friend bool operator==(const ChartTagTarget&, const ChartTagTarget&) = default;
};

/// The target in a parsed request body, object or array form; the reader's
/// message when it does not fit.
Result<ChartTagTarget> chart_tag_target_from_value(const json::Value& value);

/// The name trimmed of Unicode white space; refused when empty or longer than
/// 40 characters.
Result<std::string> normalize_tag_name(std::string_view name);
/// The new tag, or the stored record of the tag already named so in any ASCII
/// case (then nothing is written and `color` is ignored).
Result<ChartTag> create_chart_tag(Connection& conn, std::string_view name,
                                  std::optional<std::string_view> color);
/// `color`: absent leaves the colour, a present none clears it. False (and
/// nothing checked or changed) when no tag has the id. No transaction: a
/// failing later step leaves the earlier changes.
Result<bool> update_chart_tag(Connection& conn, std::string_view id,
                              std::optional<std::string_view> name,
                              std::optional<std::optional<std::string_view>> color,
                              std::optional<int64_t> sort_order);
/// Refused while tagging rules use the tag; otherwise removes the tag, its
/// assignments, its exclusions and the targets left without references, in
/// one transaction. False when no tag has the id.
Result<bool> delete_chart_tag(Connection& conn, std::string_view id);
/// The same removal inside the caller's transaction, without the rule check.
Result<bool> delete_chart_tag_in(Connection& conn, std::string_view id);
/// By sort order, ties by name without regard to ASCII case.
Result<std::vector<ChartTag>> list_chart_tags(Connection& conn);
Result<bool> chart_tag_exists(Connection& conn, std::string_view id);
/// (id, name) of the tagging rules that attach the tag, by name ignoring
/// ASCII case.
Result<std::vector<std::pair<std::string, std::string>>> rules_using_tag(Connection& conn,
                                                                         std::string_view tag_id);

/// A range whose two ends are the same minute becomes a bar.
ChartTagTarget normalize_tag_target(const ChartTagTarget& target);
/// Nothing when valid, else the first message.
std::optional<std::string> validate_target(const ChartTagTarget& target);
/// Normalises, validates and checks the bar times against the trading day's
/// span (when trading_days knows the day), then returns the id of the target
/// row, inserted when new. A stored snapshot is never replaced; an empty one
/// is filled in. Runs inside the caller's transaction, if any.
Result<std::string> upsert_chart_tag_target(Connection& conn, const ChartTagTarget& target);
/// Removes the targets no assignment and no exclusion refers to.
Result<void> delete_orphan_targets(Connection& conn);

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::ChartTag> {
  using T = kovalin::local_db::ChartTag;
  static constexpr std::string_view name = "ChartTag";
  static constexpr auto fields = json::fields(
      json::required("assignment_count", &T::assignment_count), json::optional("color", &T::color),
      json::required("created_at", &T::created_at), json::required("id", &T::id),
      json::required("name", &T::name), json::required("sort_order", &T::sort_order),
      json::required("total_assignment_count", &T::total_assignment_count),
      json::required("updated_at", &T::updated_at));
};

template <>
struct Record<kovalin::local_db::ChartTagTarget> {
  using T = kovalin::local_db::ChartTagTarget;
  static constexpr std::string_view name = "ChartTagTarget";
  static constexpr auto fields = json::fields(
      json::required("kind", &T::kind), json::required("trade_date", &T::trade_date),
      json::defaulted("timeframe", &T::timeframe), json::defaulted("start_i12", &T::start_i12),
      json::defaulted("end_i12", &T::end_i12), json::defaulted("snapshot_json", &T::snapshot_json),
      json::defaulted("data_version", &T::data_version));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::ChartTag>;
extern template struct Compiled<kovalin::local_db::ChartTagTarget>;

}  // namespace zu225_vavivavu::platform::json
