#pragma once
// The day query language: which trading days a day search or a tagging rule
// wants. A query is a list of groups; a day matches when any group matches,
// and a group when at least `at_least` of its conditions match. A condition
// reads a day column (models/day_columns.hpp) on the day or an earlier day
// row, optionally minus a second column, optionally in a unit, and compares
// it with a number, a range, a set of enum words or a yes/no value.
//
// Reading never looks at the catalogue: a query that reads may still be
// refused by validate(), which also normalises it for evaluation (negation
// folded into the operator, `at_least` capped, indicator parameters complete,
// timeframe and read point filled in). Every refusal is one Japanese sentence
// for the user. evaluate() then judges the query on every day of a context.
// Everything here is pure, so any thread may call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_series.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::day_query {

using day_columns::Indicator;
using day_series::Params;
using day_series::ReadAt;
using day_series::SeriesKey;
using platform::result::Result;

/// The comparison; the order is the one-byte code.
enum class Op : uint8_t {
  Gt,          // number > value
  Gte,         // number >= value
  Lt,          // number < value
  Lte,         // number <= value
  Between,     // min <= number <= max
  NotBetween,  // number < min or number > max
  In,          // the day's enum word is one of values
  NotIn,       // the day's enum word is none of values
  Is,          // the day's yes/no column equals value
};

/// How the number is normalised: unchanged (yen for price columns), percent
/// of the previous day's day-session close, or multiples of the 20-day
/// average day-session range.
enum class Unit : uint8_t { Yen, Pct, AvgRange };

/// "column", the kind of a condition that names none.
std::string default_kind();

/// A column read on a day row.
struct Operand {
  /// A column key of the catalogue ("day_range", "sma", "weekday").
  std::string column;
  /// Day rows back: 0 is the evaluated day, 1 the row before it.
  uint64_t lag = 0;
  /// Indicator parameters; a name given twice in JSON keeps the later value.
  Params params;
  /// Timeframe in minutes of an indicator that needs one.
  std::optional<uint32_t> tf;
  std::optional<ReadAt> at;

  friend bool operator==(const Operand&, const Operand&) = default;
};

/// One comparison. Which of `value`, `min`/`max` and `values` matter depends
/// on `op`; the others are kept but not used.
struct Condition {
  /// "column" is the only kind validation accepts; others read and are kept.
  std::string kind = default_kind();
  Operand lhs;
  /// Subtracted from `lhs`.
  std::optional<Operand> rhs;
  std::optional<Unit> unit;
  Op op = Op::Gt;
  /// For gt, gte, lt, lte (a number) and is (true or false); kept exactly as
  /// read, so 100 and 100.0 stay apart.
  std::optional<platform::json::Value> value;
  std::optional<double> min;
  std::optional<double> max;
  /// The enum words of in / not_in.
  std::vector<std::string> values;
  /// The JSON key `not`: the condition is negated.
  bool negated = false;

  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Group {
  /// How many conditions must match.
  uint64_t at_least = 0;
  std::vector<Condition> conditions;

  friend bool operator==(const Group&, const Group&) = default;
};

struct DayQuery {
  uint32_t version = 0;
  std::vector<Group> groups;

  friend bool operator==(const DayQuery&, const DayQuery&) = default;
};

/// The number a numeric condition reads: lhs, minus rhs when given, in the
/// unit when given.
struct ValueSpec {
  Operand lhs;
  std::optional<Operand> rhs;
  std::optional<Unit> unit;

  /// Copies of the condition's lhs, rhs and unit.
  static ValueSpec of(const Condition& condition);

  friend bool operator==(const ValueSpec&, const ValueSpec&) = default;
};

/// A refusal of the module, shown as its message alone.
struct QueryError {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// ---------------------------------------------------------------------------
// JSON form

/// Reads a query from JSON text (a stored rule body or a request body). The
/// error's message is the reader's ("missing field `version`"), its path the
/// keys and list positions leading to the failing field. Request bodies may
/// equally go through json_body::read_body<DayQuery>.
platform::json::Expected<DayQuery> read_query(std::string_view text);

/// Compact JSON: keys in the fixed order, absent values, a false `not`, empty
/// `values` and empty `params` left out; `min` and `max` always with a
/// fraction ("5.0").
std::string to_json(const DayQuery& query);

/// The JSON words ("gte", "avg_range"); json::write gives them as JSON texts.
std::string_view word(Op op);
std::string_view word(Unit unit);

// ---------------------------------------------------------------------------
// Validation

inline constexpr uint32_t kQueryVersion = 2;
inline constexpr size_t kMaxGroups = 20;
inline constexpr size_t kMaxConditions = 50;
inline constexpr size_t kMaxSeries = 20;
inline constexpr uint32_t kDefaultTimeframe = 1440;
/// The timeframes, in minutes, an indicator that needs one may be read on.
inline constexpr std::array<uint32_t, 12> kTimeframes = {1,  2,  3,  5,   7,   10,
                                                         15, 30, 60, 120, 240, 1440};

/// Checks the query for a tagging rule (no empty query, no empty group). On
/// success its groups are replaced by their normalised form; on a refusal
/// the query is left exactly as it was.
Result<void> validate(DayQuery& query);

/// The same for a day search: a query without groups matches every day, and
/// an empty group is skipped (it still counts in the group numbers).
Result<void> validate_for_search(DayQuery& query);

/// The body of both: search options when `for_search`, else rule options.
Result<void> validate_with(DayQuery& query, bool for_search);

/// The spec with complete parameters, and timeframe and read point filled in
/// for indicators that need them; or the first refusal.
Result<ValueSpec> validate_spec(const ValueSpec& spec);

/// The operand's complete parameter map for a column of `indicator` (none
/// for a stored column), or the first refusal of its params, tf and at.
Result<Params> check_params(std::optional<Indicator> indicator, const Operand& operand);

/// The derived series the query reads, and `extra` when given (it must
/// outlive the call): one key per distinct indicator, parameters, timeframe
/// and read point, whatever line, lag or unit reads it.
std::set<SeriesKey> series_keys(const DayQuery& query, const ValueSpec* extra = nullptr);

/// The timeframes of those keys, in minutes.
std::set<uint32_t> needed_timeframes(const DayQuery& query, const ValueSpec* extra = nullptr);

// ---------------------------------------------------------------------------
// Evaluation
//
// Three-valued: a condition whose number cannot be read (too few earlier
// rows, a missing value, an uncertain night link, a zero denominator) is
// neither a match nor a miss but unavailable, and groups and days carry that
// up. Evaluation never fails; an unvalidated query is judged by the same
// rules (an unknown column or a wrong operator is unavailable).

/// What one evaluation reads; evaluation never changes it.
struct DayEvalContext {
  /// One row per trading day in date order; a day is its index here.
  std::vector<day_features::DayFeatureRow> rows;
  /// Per row, true leaves the day out of scope; a row past the end is in
  /// scope.
  std::vector<bool> out_of_scope;
  /// Prepared for series_keys() of the query over the same rows; a key that
  /// is missing reads absent.
  day_series::SeriesTable series;
  /// Read columns that depend on the night session even where the night
  /// link is uncertain.
  bool include_quality_flagged = false;

  bool in_scope(size_t day) const { return day >= out_of_scope.size() || !out_of_scope[day]; }
};

/// The order is the one-byte code; out of scope only for days.
enum class Verdict : uint8_t { Match, Miss, Unavailable, OutOfScope };

/// One condition on one day.
struct ConditionResult {
  Verdict verdict = Verdict::Unavailable;
  /// The number read (lhs, or lhs - rhs) before the unit; present exactly
  /// when a numeric condition is judged match or miss.
  std::optional<double> raw;
  /// The number compared, after the unit; present exactly when `raw` is.
  std::optional<double> normalized;

  friend bool operator==(const ConditionResult&, const ConditionResult&) = default;
};

/// One group on one day.
struct GroupResult {
  Verdict verdict = Verdict::Miss;
  uint64_t matched = 0;
  uint64_t unavailable = 0;
  uint64_t total = 0;
  /// One per condition, in condition order.
  std::vector<ConditionResult> conditions;

  friend bool operator==(const GroupResult&, const GroupResult&) = default;
};

/// The query on one day.
struct DayResult {
  std::string date;
  Verdict verdict = Verdict::Miss;
  /// Summed over the groups.
  uint64_t matched = 0;
  uint64_t total = 0;
  /// One per group in group order; empty for a day out of scope.
  std::vector<GroupResult> groups;

  friend bool operator==(const DayResult&, const DayResult&) = default;
};

/// One result per row, in row order.
std::vector<DayResult> evaluate(const DayQuery& query, const DayEvalContext& context);

/// The query on day `day`, which must be below the number of rows.
DayResult evaluate_one(const DayQuery& query, const DayEvalContext& context, size_t day);

/// The condition on day `day`, whether or not the day is in scope.
ConditionResult evaluate_condition(const Condition& condition, const DayEvalContext& context,
                                   size_t day);

/// Out of scope for a day out of scope, else the verdict of
/// evaluate_condition().
Verdict evaluate_condition_for_stats(const Condition& condition, const DayEvalContext& context,
                                     size_t day);

/// (raw, normalised) of the spec on day `day`; absent when an operand, or
/// the unit's base on the day itself, cannot be read, or either number is
/// not finite.
std::optional<std::pair<double, double>> value_at(const ValueSpec& spec,
                                                  const DayEvalContext& context, size_t day);

/// The operand's number for day `day` (read on the row `lag` rows back);
/// absent when it cannot be read.
std::optional<double> read_number(const DayEvalContext& context, size_t day,
                                  const Operand& operand);

/// Per row: absent out of scope, else the normalised number of value_at().
std::vector<std::optional<double>> values(const ValueSpec& spec, const DayEvalContext& context);

/// The series the query and `extra` (when given; it must outlive the call)
/// read, computed over the rows; or the refusal of the preparation.
Result<day_series::SeriesTable> prepare_series_for(
    const DayQuery& query, const ValueSpec* extra,
    std::span<const day_features::DayFeatureRow> rows, const day_series::SeriesInputs& inputs);

// The same judgements for callers that judge conditions or specs on many
// days. Preparing reads each column a set of conditions uses once per row,
// under the context's dirty rule, into a ReadCache that the prepared forms
// share; judging a prepared condition on a day is then a few list reads.
// The prepared forms point into the cache, the conditions or specs and the
// context: all of them must outlive the forms unchanged, and a form is used
// only with the context it was prepared for.

/// One enum column's words per row, as positions in the column's `values`.
struct WordLine {
  static constexpr int32_t kNone = -2;   // no word (or not readable)
  static constexpr int32_t kOther = -1;  // a word outside `values`, kept in `other`
  std::vector<int32_t> index;
  /// Per row when some row holds a word outside `values`, else empty.
  std::vector<std::string> other;
};

/// The lines of the columns read so far, by column and series line.
struct ReadCache {
  using Key = std::pair<const day_columns::DayColumn*, const day_series::Line*>;
  std::map<Key, day_series::Line> numbers;
  std::map<Key, day_series::Line> bools;  // 1 for yes, 0 for no
  std::map<Key, WordLine> words;
  /// When set, only the rows that this day reads are filled in, for judging
  /// one day without reading every row; forms prepared with such a cache
  /// judge that day only.
  std::optional<size_t> day;
};

/// An operand with the lines of its column; a line is null when the column
/// gives nothing of that sort.
struct PreparedOperand {
  const Operand* operand = nullptr;
  /// Null when the column is not in the catalogue.
  const day_columns::DayColumn* column = nullptr;
  const day_series::Line* numbers = nullptr;
  const day_series::Line* bools = nullptr;
  const WordLine* words = nullptr;
};

struct PreparedSpec {
  PreparedOperand lhs;
  std::optional<PreparedOperand> rhs;
  std::optional<Unit> unit;
  /// The unit's base column (prev_day_close, avg_day_range20) per row.
  const day_series::Line* base = nullptr;
};

struct PreparedCondition {
  const Condition* condition = nullptr;
  PreparedSpec spec;
  /// The condition's `value` as a number, when it is a JSON number.
  bool has_number = false;
  double number = 0;
  /// Per word of the lhs column's `values`: 1 when the condition lists it.
  std::vector<uint8_t> listed;
};

PreparedSpec prepare(const ValueSpec& spec, const DayEvalContext& context, ReadCache& cache);
PreparedCondition prepare(const Condition& condition, const DayEvalContext& context,
                          ReadCache& cache);

ConditionResult evaluate_condition(const PreparedCondition& condition, size_t day);
std::optional<std::pair<double, double>> value_at(const PreparedSpec& spec, size_t day);

}  // namespace zu225_vavivavu::models::day_query

// ---------------------------------------------------------------------------
// Record declarations

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::day_query::Op> {
  using E = models::day_query::Op;
  static constexpr std::string_view name = "Op";
  static constexpr std::array values = {
      variant(E::Gt, "gt"),   variant(E::Gte, "gte"),         variant(E::Lt, "lt"),
      variant(E::Lte, "lte"), variant(E::Between, "between"), variant(E::NotBetween, "not_between"),
      variant(E::In, "in"),   variant(E::NotIn, "not_in"),    variant(E::Is, "is"),
  };
};

template <>
struct Enum<models::day_query::Unit> {
  using E = models::day_query::Unit;
  static constexpr std::string_view name = "Unit";
  static constexpr std::array values = {
      variant(E::Yen, "yen"),
      variant(E::Pct, "pct"),
      variant(E::AvgRange, "avg_range"),
  };
};

template <>
struct Enum<models::day_query::Verdict> {
  using E = models::day_query::Verdict;
  static constexpr std::string_view name = "Verdict";
  static constexpr std::array values = {
      variant(E::Match, "match"),
      variant(E::Miss, "miss"),
      variant(E::Unavailable, "unavailable"),
      variant(E::OutOfScope, "out_of_scope"),
  };
};

// Every member without a default is required; the others may be left off the
// end of the array form, and those held in std::optional read null as absent.
// One key a line: the lists are the records' JSON layout.
// clang-format off
template <>
struct Record<models::day_query::Operand> {
  using T = models::day_query::Operand;
  static constexpr std::string_view name = "Operand";
  static constexpr auto fields = json::fields(
      required("column", &T::column),
      defaulted("lag", &T::lag),
      defaulted("params", &T::params).omit_if_empty(),
      defaulted("tf", &T::tf).omit_if_none(),
      defaulted("at", &T::at).omit_if_none());
};

template <>
struct Record<models::day_query::Condition> {
  using T = models::day_query::Condition;
  static constexpr std::string_view name = "Condition";
  static constexpr auto fields = json::fields(
      defaulted("kind", &T::kind),
      required("lhs", &T::lhs),
      defaulted("rhs", &T::rhs).omit_if_none(),
      defaulted("unit", &T::unit).omit_if_none(),
      required("op", &T::op),
      defaulted("value", &T::value).omit_if_none(),
      defaulted("min", &T::min).omit_if_none(),
      defaulted("max", &T::max).omit_if_none(),
      defaulted("values", &T::values).omit_if_empty(),
      defaulted("not", &T::negated).omit_if_false());
};

template <>
struct Record<models::day_query::Group> {
  using T = models::day_query::Group;
  static constexpr std::string_view name = "Group";
  static constexpr auto fields = json::fields(
      required("at_least", &T::at_least),
      required("conditions", &T::conditions));
};

template <>
struct Record<models::day_query::DayQuery> {
  using T = models::day_query::DayQuery;
  static constexpr std::string_view name = "DayQuery";
  static constexpr auto fields = json::fields(
      required("version", &T::version),
      required("groups", &T::groups));
};

// The results are written through json::to_value, whose objects sort their
// members by key; these lists keep the records' field order.
template <>
struct Record<models::day_query::ConditionResult> {
  using T = models::day_query::ConditionResult;
  static constexpr std::string_view name = "ConditionResult";
  static constexpr auto fields = json::fields(
      required("verdict", &T::verdict),
      defaulted("raw", &T::raw).omit_if_none(),
      defaulted("normalized", &T::normalized).omit_if_none());
};

template <>
struct Record<models::day_query::GroupResult> {
  using T = models::day_query::GroupResult;
  static constexpr std::string_view name = "GroupResult";
  static constexpr auto fields = json::fields(
      required("verdict", &T::verdict),
      required("matched", &T::matched),
      required("unavailable", &T::unavailable),
      required("total", &T::total),
      required("conditions", &T::conditions));
};

template <>
struct Record<models::day_query::DayResult> {
  using T = models::day_query::DayResult;
  static constexpr std::string_view name = "DayResult";
  static constexpr auto fields = json::fields(
      required("date", &T::date),
      required("verdict", &T::verdict),
      required("matched", &T::matched),
      required("total", &T::total),
      required("groups", &T::groups));
};
// clang-format on

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::day_query::Operand>;
extern template struct Compiled<models::day_query::Condition>;
extern template struct Compiled<models::day_query::Group>;
extern template struct Compiled<models::day_query::DayQuery>;
extern template struct Compiled<models::day_query::ConditionResult>;
extern template struct Compiled<models::day_query::GroupResult>;
extern template struct Compiled<models::day_query::DayResult>;

}  // namespace zu225_vavivavu::platform::json
