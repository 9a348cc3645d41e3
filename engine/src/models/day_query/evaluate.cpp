#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"

namespace zu225_vavivavu::models::day_query {

namespace {

using day_columns::ColumnKind;
using day_columns::DayColumn;
using day_features::DayFeatureRow;

// The stored column a unit divides by, read on the evaluated day itself.
struct UnitBase {
  const DayColumn* column = nullptr;
  day_columns::NumberReader read = nullptr;
};

UnitBase unit_base_of(std::string_view key) {
  return UnitBase{day_columns::column(key), day_columns::number_reader(key)};
}

const UnitBase& unit_base(Unit unit) {
  static const UnitBase prev_close = unit_base_of("prev_day_close");
  static const UnitBase avg_range = unit_base_of("avg_day_range20");
  return unit == Unit::Pct ? prev_close : avg_range;
}

bool readable(const DayEvalContext& context, const DayFeatureRow& row, const DayColumn& column) {
  return context.include_quality_flagged || !day_columns::dirty(row, column);
}

std::optional<double> read_base(Unit unit, const DayEvalContext& context, size_t day) {
  const UnitBase& base = unit_base(unit);
  if (day >= context.rows.size() || base.column == nullptr || base.read == nullptr) {
    return std::nullopt;
  }
  const DayFeatureRow& row = context.rows[day];
  if (!readable(context, row, *base.column)) return std::nullopt;
  return base.read(row);
}

// The row an operand with `lag` reads for `day`, when there is one.
std::optional<size_t> lagged_row(const DayEvalContext& context, size_t day, uint64_t lag) {
  if (lag > day) return std::nullopt;
  const size_t row = day - static_cast<size_t>(lag);
  if (row >= context.rows.size()) return std::nullopt;
  return row;
}

std::optional<double> series_at(const day_series::Line* line, size_t row) {
  if (line == nullptr || row >= line->size()) return std::nullopt;
  return (*line)[row];
}

std::optional<double> read_prepared(const PreparedOperand& operand, const DayEvalContext& context,
                                    size_t day) {
  if (operand.column == nullptr) return std::nullopt;
  const auto row = lagged_row(context, day, operand.operand->lag);
  if (!row) return std::nullopt;
  const DayFeatureRow& r = context.rows[*row];
  if (!readable(context, r, *operand.column)) return std::nullopt;
  if (operand.column->indicator) return series_at(operand.series, *row);
  if (operand.stored == nullptr) return std::nullopt;
  return operand.stored(r);
}

PreparedOperand prepare_operand(const Operand& operand, const DayEvalContext& context) {
  PreparedOperand out;
  out.operand = &operand;
  out.column = day_columns::column(operand.column);
  if (out.column == nullptr) return out;
  if (!out.column->indicator) {
    out.stored = day_columns::number_reader(operand.column);
    return out;
  }
  const auto key = day_series::key_for(*out.column, operand.params, operand.tf);
  if (!key) return out;
  const auto it = context.series.series.find(*key);
  if (it != context.series.series.end() && out.column->line < it->second.size()) {
    out.series = &it->second[out.column->line];
  }
  return out;
}

ConditionResult unavailable() {
  return ConditionResult{Verdict::Unavailable, std::nullopt, std::nullopt};
}

Verdict judged(bool holds, bool negated) {
  return holds != negated ? Verdict::Match : Verdict::Miss;
}

ConditionResult numeric_result(const PreparedCondition& prepared, const DayEvalContext& context,
                               size_t day) {
  const Condition& c = *prepared.condition;
  const auto value = value_at(prepared.spec, context, day);
  if (!value) return unavailable();
  const double n = value->second;
  bool holds = false;
  switch (c.op) {
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte: {
      const std::optional<double> v = c.value ? c.value->as_f64() : std::nullopt;
      if (!v) return unavailable();
      if (c.op == Op::Gt) holds = n > *v;
      if (c.op == Op::Gte) holds = n >= *v;
      if (c.op == Op::Lt) holds = n < *v;
      if (c.op == Op::Lte) holds = n <= *v;
      break;
    }
    case Op::Between:
    case Op::NotBetween:
      if (!c.min || !c.max) return unavailable();
      holds = c.op == Op::Between ? (*c.min <= n && n <= *c.max) : (n < *c.min || n > *c.max);
      break;
    case Op::In:
    case Op::NotIn:
    case Op::Is:
      return unavailable();
  }
  return ConditionResult{judged(holds, c.negated), value->first, value->second};
}

ConditionResult bool_result(const Condition& c, const DayFeatureRow& row) {
  const auto day_value = day_columns::bool_of(row, c.lhs.column);
  if (!day_value) return unavailable();
  const bool* wanted = c.value ? c.value->as_bool() : nullptr;
  if (wanted == nullptr) return unavailable();
  return ConditionResult{judged(*day_value == *wanted, c.negated), std::nullopt, std::nullopt};
}

// The word a series number names among the column's words: the number is
// cut to a whole position, a negative number or NaN to the first.
std::optional<std::string_view> series_word(const DayColumn& column, std::optional<double> number) {
  if (!number) return std::nullopt;
  const double n = *number;
  if (std::isnan(n) || n < 0) {
    if (column.values.empty()) return std::nullopt;
    return column.values.front();
  }
  if (n >= static_cast<double>(column.values.size())) return std::nullopt;
  return column.values[static_cast<size_t>(n)];
}

ConditionResult enum_result(const PreparedCondition& prepared, const DayEvalContext& context,
                            size_t row) {
  const Condition& c = *prepared.condition;
  const DayColumn& column = *prepared.spec.lhs.column;
  if (c.op != Op::In && c.op != Op::NotIn) return unavailable();
  std::optional<std::string> stored;
  std::optional<std::string_view> word;
  if (column.indicator) {
    word = series_word(column, series_at(prepared.spec.lhs.series, row));
  } else {
    stored = day_columns::enum_of(context.rows[row], c.lhs.column);
    if (stored) word = *stored;
  }
  if (!word) return unavailable();
  const bool listed = std::find(c.values.begin(), c.values.end(), *word) != c.values.end();
  const bool holds = c.op == Op::In ? listed : !listed;
  return ConditionResult{judged(holds, c.negated), std::nullopt, std::nullopt};
}

GroupResult evaluate_group(const Group& group, std::span<const PreparedCondition> prepared,
                           const DayEvalContext& context, size_t day) {
  GroupResult out;
  out.total = prepared.size();
  out.conditions.reserve(prepared.size());
  for (const PreparedCondition& p : prepared) {
    ConditionResult r = evaluate_condition(p, context, day);
    if (r.verdict == Verdict::Match) ++out.matched;
    if (r.verdict == Verdict::Unavailable) ++out.unavailable;
    out.conditions.push_back(std::move(r));
  }
  if (prepared.empty()) {
    out.verdict = Verdict::Miss;
  } else if (out.matched >= group.at_least) {
    out.verdict = Verdict::Match;
  } else if (out.matched + out.unavailable >= group.at_least) {
    // The unreadable conditions could still have made the group match.
    out.verdict = Verdict::Unavailable;
  } else {
    out.verdict = Verdict::Miss;
  }
  return out;
}

using PreparedQuery = std::vector<std::vector<PreparedCondition>>;

PreparedQuery prepare_query(const DayQuery& query, const DayEvalContext& context) {
  PreparedQuery out;
  out.reserve(query.groups.size());
  for (const Group& g : query.groups) {
    std::vector<PreparedCondition>& conditions = out.emplace_back();
    conditions.reserve(g.conditions.size());
    for (const Condition& c : g.conditions) conditions.push_back(prepare(c, context));
  }
  return out;
}

DayResult evaluate_prepared(const DayQuery& query, const PreparedQuery& prepared,
                            const DayEvalContext& context, size_t day) {
  DayResult out;
  out.date = context.rows[day].date;
  if (!context.in_scope(day)) {
    out.verdict = Verdict::OutOfScope;
    return out;
  }
  out.groups.reserve(query.groups.size());
  bool any_taking_part = false;
  bool any_match = false;
  bool any_unavailable = false;
  for (size_t g = 0; g < query.groups.size(); ++g) {
    GroupResult r = evaluate_group(query.groups[g], prepared[g], context, day);
    out.matched += r.matched;
    out.total += r.total;
    // An empty group has nothing to say about the day.
    if (r.total > 0) {
      any_taking_part = true;
      any_match = any_match || r.verdict == Verdict::Match;
      any_unavailable = any_unavailable || r.verdict == Verdict::Unavailable;
    }
    out.groups.push_back(std::move(r));
  }
  if (!any_taking_part || any_match) {
    out.verdict = Verdict::Match;
  } else if (any_unavailable) {
    out.verdict = Verdict::Unavailable;
  } else {
    out.verdict = Verdict::Miss;
  }
  return out;
}

}  // namespace

PreparedSpec prepare(const ValueSpec& spec, const DayEvalContext& context) {
  PreparedSpec out;
  out.lhs = prepare_operand(spec.lhs, context);
  if (spec.rhs) out.rhs = prepare_operand(*spec.rhs, context);
  out.unit = spec.unit;
  return out;
}

PreparedCondition prepare(const Condition& condition, const DayEvalContext& context) {
  PreparedCondition out;
  out.condition = &condition;
  out.spec.lhs = prepare_operand(condition.lhs, context);
  if (condition.rhs) out.spec.rhs = prepare_operand(*condition.rhs, context);
  out.spec.unit = condition.unit;
  return out;
}

std::optional<std::pair<double, double>> value_at(const PreparedSpec& spec,
                                                  const DayEvalContext& context, size_t day) {
  const auto lhs = read_prepared(spec.lhs, context, day);
  if (!lhs) return std::nullopt;
  double raw = *lhs;
  if (spec.rhs) {
    const auto rhs = read_prepared(*spec.rhs, context, day);
    if (!rhs) return std::nullopt;
    raw -= *rhs;
  }
  double normalized = raw;
  if (spec.unit == Unit::Pct) {
    const auto base = read_base(Unit::Pct, context, day);
    if (!base || *base == 0) return std::nullopt;
    normalized = raw / *base * 100;
  } else if (spec.unit == Unit::AvgRange) {
    const auto base = read_base(Unit::AvgRange, context, day);
    if (!base || !(*base > 0)) return std::nullopt;
    normalized = raw / *base;
  }
  if (!std::isfinite(raw) || !std::isfinite(normalized)) return std::nullopt;
  return std::pair{raw, normalized};
}

ConditionResult evaluate_condition(const PreparedCondition& prepared,
                                   const DayEvalContext& context, size_t day) {
  const PreparedOperand& lhs = prepared.spec.lhs;
  if (lhs.column == nullptr) return unavailable();
  const auto row = lagged_row(context, day, lhs.operand->lag);
  if (!row) return unavailable();
  const DayFeatureRow& r = context.rows[*row];
  if (!readable(context, r, *lhs.column)) return unavailable();
  switch (lhs.column->kind) {
    case ColumnKind::Number:
    case ColumnKind::Minutes:
      return numeric_result(prepared, context, day);
    case ColumnKind::Bool:
      return bool_result(*prepared.condition, r);
    case ColumnKind::Enum:
      return enum_result(prepared, context, *row);
    case ColumnKind::Text:
      break;
  }
  return unavailable();
}

std::vector<DayResult> evaluate(const DayQuery& query, const DayEvalContext& context) {
  const PreparedQuery prepared = prepare_query(query, context);
  std::vector<DayResult> out;
  out.reserve(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    out.push_back(evaluate_prepared(query, prepared, context, day));
  }
  return out;
}

DayResult evaluate_one(const DayQuery& query, const DayEvalContext& context, size_t day) {
  return evaluate_prepared(query, prepare_query(query, context), context, day);
}

ConditionResult evaluate_condition(const Condition& condition, const DayEvalContext& context,
                                   size_t day) {
  return evaluate_condition(prepare(condition, context), context, day);
}

Verdict evaluate_condition_for_stats(const Condition& condition, const DayEvalContext& context,
                                     size_t day) {
  if (!context.in_scope(day)) return Verdict::OutOfScope;
  return evaluate_condition(condition, context, day).verdict;
}

std::optional<std::pair<double, double>> value_at(const ValueSpec& spec,
                                                  const DayEvalContext& context, size_t day) {
  return value_at(prepare(spec, context), context, day);
}

std::optional<double> read_number(const DayEvalContext& context, size_t day,
                                  const Operand& operand) {
  return read_prepared(prepare_operand(operand, context), context, day);
}

std::vector<std::optional<double>> values(const ValueSpec& spec, const DayEvalContext& context) {
  const PreparedSpec prepared = prepare(spec, context);
  std::vector<std::optional<double>> out(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    if (!context.in_scope(day)) continue;
    if (const auto v = value_at(prepared, context, day)) out[day] = v->second;
  }
  return out;
}

Result<day_series::SeriesTable> prepare_series_for(const DayQuery& query, const ValueSpec* extra,
                                                   std::span<const DayFeatureRow> rows,
                                                   const day_series::SeriesInputs& inputs) {
  return day_series::prepare_series(series_keys(query, extra), rows, inputs);
}

}  // namespace zu225_vavivavu::models::day_query
