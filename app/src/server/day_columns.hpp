#pragma once
// The catalogue the day-condition editor is built from: every day column
// with its texts, units, caveats, notes, timeframes and parameters, the
// per-session column bundles, the group headings, the ready-made common
// conditions and the two version numbers. Depends only on built-in tables,
// so every answer is the same.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_state.hpp"
#include "server/http.hpp"
#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::server {

/// A unit a value may be given in.
struct DayColumnUnit {
  std::string label;
  std::string unit;
};

/// A word of an enum column with its text.
struct DayColumnValue {
  std::string label;
  std::string value;
};

/// Why the column can be unreliable on a day, with its text.
struct DayColumnFlag {
  zu225_vavivavu::models::day_columns::QualityFlag flag{};
  std::string label;
};

/// A standing remark with its text.
struct DayColumnNote {
  std::string label;
  zu225_vavivavu::models::day_columns::Note note{};
};

/// A rule between two parameters of one indicator.
struct DayColumnParamRule {
  bool allow_equal = false;
  std::string greater;
  std::string less;
  std::string message;
};

/// One parameter of a computed column.
struct DayColumnParam {
  uint64_t default_value = 0;
  /// "minutes" for a Japan-time minute of the day, else "count".
  std::string kind;
  std::string label;
  uint64_t max = 0;
  uint64_t min = 0;
  std::string name;
};

/// One catalogue entry. Members in ascending key order, the order the page
/// has always read them in.
struct DayColumnAnswer {
  /// Only for a column computed over the bars of a timeframe.
  std::optional<uint64_t> default_timeframe;
  std::string description;
  std::vector<DayColumnUnit> diff_units;
  zu225_vavivavu::models::day_columns::Dimension dimension{};
  std::vector<DayColumnFlag> dirty_when;
  std::string group;
  zu225_vavivavu::models::day_columns::ColumnKind kind{};
  std::string label;
  std::string name;
  std::vector<DayColumnNote> notes;
  std::vector<DayColumnParamRule> param_rules;
  std::vector<DayColumnParam> params;
  std::string pick;
  /// "computed" or "stored".
  std::string source;
  std::vector<std::string> tags;
  std::vector<uint64_t> timeframes;
  std::vector<DayColumnUnit> units;
  bool usable = false;
  std::vector<DayColumnValue> values;
};

/// A ready-made common condition.
struct DayCommonAnswer {
  std::string bundle;
  /// Each condition in its wire form.
  std::vector<json::Value> conditions;
  std::string name;
  std::string note;
};

struct DayCommonBundle {
  std::string key;
  std::string label;
};

/// The column of one item for one session.
struct DayItemSubject {
  std::string column;
  std::string label;
  /// "day", "night" or "all".
  std::string subject;
};

/// One per-session item: the same measure of the day, the night and (where
/// it has one) the whole trading day.
struct DayItemAnswer {
  std::string label;
  std::vector<DayItemSubject> subjects;
};

struct DayColumnsAnswer {
  std::vector<DayColumnAnswer> columns;
  std::vector<DayCommonAnswer> common;
  std::vector<DayCommonBundle> common_bundles;
  uint64_t condition_version = 0;
  int64_t feature_version = 0;
  std::vector<std::string> headings;
  std::vector<DayItemAnswer> items;
};

/// The catalogue entry of one column.
DayColumnAnswer day_column_answer(const zu225_vavivavu::models::day_columns::DayColumn& column);

/// The whole answer.
DayColumnsAnswer day_columns_answer();

/// GET /api/chart/day-columns: 200 with day_columns_answer().
Response day_columns_handler();

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::DayColumnUnit> {
  using T = kovalin::server::DayColumnUnit;
  static constexpr std::string_view name = "DayColumnUnit";
  static constexpr auto fields =
      json::fields(required("label", &T::label), required("unit", &T::unit));
};

template <>
struct Record<kovalin::server::DayColumnValue> {
  using T = kovalin::server::DayColumnValue;
  static constexpr std::string_view name = "DayColumnValue";
  static constexpr auto fields =
      json::fields(required("label", &T::label), required("value", &T::value));
};

template <>
struct Record<kovalin::server::DayColumnFlag> {
  using T = kovalin::server::DayColumnFlag;
  static constexpr std::string_view name = "DayColumnFlag";
  static constexpr auto fields =
      json::fields(required("flag", &T::flag), required("label", &T::label));
};

template <>
struct Record<kovalin::server::DayColumnNote> {
  using T = kovalin::server::DayColumnNote;
  static constexpr std::string_view name = "DayColumnNote";
  static constexpr auto fields =
      json::fields(required("label", &T::label), required("note", &T::note));
};

template <>
struct Record<kovalin::server::DayColumnParamRule> {
  using T = kovalin::server::DayColumnParamRule;
  static constexpr std::string_view name = "DayColumnParamRule";
  static constexpr auto fields =
      json::fields(required("allow_equal", &T::allow_equal), required("greater", &T::greater),
                   required("less", &T::less), required("message", &T::message));
};

template <>
struct Record<kovalin::server::DayColumnParam> {
  using T = kovalin::server::DayColumnParam;
  static constexpr std::string_view name = "DayColumnParam";
  static constexpr auto fields =
      json::fields(required("default", &T::default_value), required("kind", &T::kind),
                   required("label", &T::label), required("max", &T::max), required("min", &T::min),
                   required("name", &T::name));
};

template <>
struct Record<kovalin::server::DayColumnAnswer> {
  using T = kovalin::server::DayColumnAnswer;
  static constexpr std::string_view name = "DayColumnAnswer";
  static constexpr auto fields = json::fields(
      optional("default_timeframe", &T::default_timeframe),
      required("description", &T::description), required("diff_units", &T::diff_units),
      required("dimension", &T::dimension), required("dirty_when", &T::dirty_when),
      required("group", &T::group), required("kind", &T::kind), required("label", &T::label),
      required("name", &T::name), required("notes", &T::notes),
      required("param_rules", &T::param_rules), required("params", &T::params),
      required("pick", &T::pick), required("source", &T::source), required("tags", &T::tags),
      required("timeframes", &T::timeframes), required("units", &T::units),
      required("usable", &T::usable), required("values", &T::values));
};

template <>
struct Record<kovalin::server::DayCommonAnswer> {
  using T = kovalin::server::DayCommonAnswer;
  static constexpr std::string_view name = "DayCommonAnswer";
  static constexpr auto fields =
      json::fields(required("bundle", &T::bundle), required("conditions", &T::conditions),
                   required("name", &T::name), required("note", &T::note));
};

template <>
struct Record<kovalin::server::DayCommonBundle> {
  using T = kovalin::server::DayCommonBundle;
  static constexpr std::string_view name = "DayCommonBundle";
  static constexpr auto fields =
      json::fields(required("key", &T::key), required("label", &T::label));
};

template <>
struct Record<kovalin::server::DayItemSubject> {
  using T = kovalin::server::DayItemSubject;
  static constexpr std::string_view name = "DayItemSubject";
  static constexpr auto fields =
      json::fields(required("column", &T::column), required("label", &T::label),
                   required("subject", &T::subject));
};

template <>
struct Record<kovalin::server::DayItemAnswer> {
  using T = kovalin::server::DayItemAnswer;
  static constexpr std::string_view name = "DayItemAnswer";
  static constexpr auto fields =
      json::fields(required("label", &T::label), required("subjects", &T::subjects));
};

template <>
struct Record<kovalin::server::DayColumnsAnswer> {
  using T = kovalin::server::DayColumnsAnswer;
  static constexpr std::string_view name = "DayColumnsAnswer";
  static constexpr auto fields =
      json::fields(required("columns", &T::columns), required("common", &T::common),
                   required("common_bundles", &T::common_bundles),
                   required("condition_version", &T::condition_version),
                   required("feature_version", &T::feature_version),
                   required("headings", &T::headings), required("items", &T::items));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::DayColumnAnswer>;
extern template struct Compiled<kovalin::server::DayColumnsAnswer>;

}  // namespace zu225_vavivavu::platform::json
