/*
 * Judges day queries against rows of day features in two steps. Preparing resolves each operand to
 * a column and fills lines of values, one slot per row, in a ReadCache; judging then indexes those
 * lines by day and lag. Prepared objects hold pointers into the cache and the query, so both must
 * outlive them. The one-day entry points mark the day in the cache, which limits filling to the
 * rows that day reads. A value that cannot be read gives Unavailable, which groups and days weigh
 * separately from a miss.
 */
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
using day_series::Line;

// A cell flagged as dirty reads as missing unless the context asks for such cells to be included.
bool readable(const DayEvalContext& context, const DayFeatureRow& row, const DayColumn& column) {
  return context.include_quality_flagged || !day_columns::dirty(row, column);
}

// The row an operand with `lag` reads for `day`, when there is one.
std::optional<size_t> lagged_row(size_t rows, size_t day, uint64_t lag) {
  // Tested before the subtraction, which is unsigned and would wrap. Day 5 with lag 2 reads row 3,
  // and day 3 with lag 5 has no row.
  if (lag > day) return std::nullopt;
  const size_t row = day - static_cast<size_t>(lag);
  if (row >= rows) return std::nullopt;
  return row;
}

std::optional<double> series_at(const Line* line, size_t row) {
  if (line == nullptr || row >= line->size()) return std::nullopt;
  return (*line)[row];
}

// The series line that serves an indicator column for the operand, or null.
const Line* series_line(const DayColumn& column, const Operand& operand,
                        const DayEvalContext& context) {
  const auto key = day_series::key_for(column, operand.params, operand.tf);
  if (!key) return nullptr;
  const auto it = context.series.series.find(*key);
  // The column's line number is checked against the entry found, so a shorter entry reads as no
  // line instead of past its end.
  if (it == context.series.series.end() || column.line >= it->second.size()) return nullptr;
  return &it->second[column.line];
}

// Fills the rows of a cached line that reading with `lag` needs: every row
// of a new line, or in a one-day cache the one row that day reads.
template <class L, class Fill>
const L& cached(std::map<ReadCache::Key, L>& lines, const ReadCache::Key& key,
                const ReadCache& cache, size_t rows, uint64_t lag, Fill fill) {
  // A std::map keeps its elements in place, so the references handed out stay valid while further
  // lines are added.
  auto [it, inserted] = lines.try_emplace(key);
  L& line = it->second;
  if (!cache.day) {
    // A full line serves every lag, so an existing one is returned as it is.
    if (inserted) {
      for (size_t r = 0; r < rows; ++r) fill(line, r);
    }
  } else if (const auto r = lagged_row(rows, *cache.day, lag)) {
    // Runs even for a line that already exists, because another operand may read the same column
    // at another lag: for day 10, lag 0 fills row 10 and lag 3 fills row 7 of one line. A lag
    // before the first row fills nothing.
    fill(line, *r);
  }
  return line;
}

const Line* number_line(const DayColumn& column, const Line* series, uint64_t lag,
                        const DayEvalContext& context, ReadCache& cache) {
  const size_t rows = context.rows.size();
  const day_columns::NumberReader read = day_columns::number_reader(column.key);
  // A plain column without a number reader has no line at all, and read_line treats the null
  // pointer as a missing value.
  if (!column.indicator && read == nullptr) return nullptr;
  // The series pointer is part of the key, so one indicator column read with different series gets
  // a line for each.
  return &cached(cache.numbers, {&column, series}, cache, rows, lag, [&](Line& line, size_t r) {
    // The line gets its size at the first fill; repeating the call changes nothing and keeps the
    // rows already filled.
    line.resize(rows);
    const DayFeatureRow& row = context.rows[r];
    if (!readable(context, row, column)) return;
    line[r] = column.indicator ? series_at(series, r) : read(row);
  });
}

// Yes and no are stored as 1.0 and 0.0, so read_line can serve these lines too; a missing answer
// stays empty.
const Line* bool_line(const DayColumn& column, uint64_t lag, const DayEvalContext& context,
                      ReadCache& cache) {
  const size_t rows = context.rows.size();
  return &cached(cache.bools, {&column, nullptr}, cache, rows, lag, [&](Line& line, size_t r) {
    line.resize(rows);
    const DayFeatureRow& row = context.rows[r];
    if (!readable(context, row, column)) return;
    if (const auto b = day_columns::bool_of(row, column.key)) line[r] = *b ? 1.0 : 0.0;
  });
}

// The position of a series number among the column's words: cut to a whole
// position, a negative number or NaN to the first.
int32_t series_position(const DayColumn& column, std::optional<double> number) {
  if (!number || column.values.empty()) return WordLine::kNone;
  const double n = *number;
  // Sorted out before the cast, since converting NaN or a number out of range to an integer is
  // undefined. With three words, 1.9 gives position 1, -0.5 gives 0 and 3.0 gives none.
  if (std::isnan(n) || n < 0) return 0;
  if (n >= static_cast<double>(column.values.size())) return WordLine::kNone;
  return static_cast<int32_t>(n);
}

// A word outside the column's list gives kOther, which tells word_line to keep the text itself.
int32_t word_position(const DayColumn& column, std::string_view word) {
  for (size_t j = 0; j < column.values.size(); ++j) {
    if (column.values[j] == word) return static_cast<int32_t>(j);
  }
  return WordLine::kOther;
}

const WordLine* word_line(const DayColumn& column, const Line* series, uint64_t lag,
                          const DayEvalContext& context, ReadCache& cache) {
  const size_t rows = context.rows.size();
  return &cached(cache.words, {&column, series}, cache, rows, lag, [&](WordLine& line, size_t r) {
    line.index.resize(rows, WordLine::kNone);
    const DayFeatureRow& row = context.rows[r];
    if (!readable(context, row, column)) return;
    if (column.indicator) {
      line.index[r] = series_position(column, series_at(series, r));
      return;
    }
    const auto word = day_columns::enum_of(row, column.key);
    if (!word) return;
    line.index[r] = word_position(column, *word);
    if (line.index[r] == WordLine::kOther) {
      // The texts get storage only once an unlisted word turns up; other lines carry positions
      // alone.
      line.other.resize(rows);
      line.other[r] = *word;
    }
  });
}

// Keeps a pointer to `operand`, which must outlive the result. An unknown column returns early
// with `column` null, and judge then leaves the condition unavailable.
PreparedOperand prepare_operand(const Operand& operand, bool judged, const DayEvalContext& context,
                                ReadCache& cache) {
  PreparedOperand out;
  out.operand = &operand;
  out.column = day_columns::column(operand.column);
  if (out.column == nullptr) return out;
  const DayColumn& column = *out.column;
  const Line* series = column.indicator ? series_line(column, operand, context) : nullptr;
  out.numbers = number_line(column, series, operand.lag, context, cache);
  // Only the operand a condition judges reads yes/no values and words.
  if (judged && column.kind == ColumnKind::Bool) {
    out.bools = bool_line(column, operand.lag, context, cache);
  }
  if (judged && column.kind == ColumnKind::Enum) {
    out.words = word_line(column, series, operand.lag, context, cache);
  }
  return out;
}

const Line* base_line(std::optional<Unit> unit, const DayEvalContext& context, ReadCache& cache) {
  // An empty unit differs from both, so it gets no base line either.
  if (unit != Unit::Pct && unit != Unit::AvgRange) return nullptr;
  // Read on the evaluated day itself, whatever the operands' lags.
  const DayColumn* column =
      day_columns::column(unit == Unit::Pct ? "prev_day_close" : "avg_day_range20");
  if (column == nullptr) return nullptr;
  return number_line(*column, nullptr, 0, context, cache);
}

PreparedSpec prepare_spec(const Operand& lhs, const std::optional<Operand>& rhs,
                          std::optional<Unit> unit, const DayEvalContext& context,
                          ReadCache& cache) {
  PreparedSpec out;
  out.lhs = prepare_operand(lhs, true, context, cache);
  if (rhs) out.rhs = prepare_operand(*rhs, false, context, cache);
  out.unit = unit;
  out.base = base_line(unit, context, cache);
  return out;
}

// The readers give a number through `out` and say whether there is one:
// handing back std::optional here costs the search a store-forwarding stall
// per condition (the flag byte is stored, then reloaded with the value as
// one wide word).
bool read_line(const Line* line, uint64_t lag, size_t day, double& out) {
  if (line == nullptr) return false;
  // Bounded by the line's own size, so a line that was never filled gives no row rather than a
  // read past its end.
  const auto row = lagged_row(line->size(), day, lag);
  if (!row) return false;
  const std::optional<double>& v = (*line)[*row];
  if (!v) return false;
  out = *v;
  return true;
}

// Subtracts the right side first and applies the unit to the difference. A raw 150 is 0.5 in Pct
// against a previous close of 30,000, and also 0.5 in AvgRange against an average of 300.
bool spec_number(const PreparedSpec& spec, size_t day, double& raw, double& normalized) {
  if (!read_line(spec.lhs.numbers, spec.lhs.operand->lag, day, raw)) return false;
  if (spec.rhs) {
    double rhs = 0;
    // A missing right side makes the whole value missing; it is not taken as zero.
    if (!read_line(spec.rhs->numbers, spec.rhs->operand->lag, day, rhs)) return false;
    raw -= rhs;
  }
  normalized = raw;
  double base = 0;
  if (spec.unit == Unit::Pct) {
    if (!read_line(spec.base, 0, day, base) || base == 0) return false;
    normalized = raw / base * 100;
  } else if (spec.unit == Unit::AvgRange) {
    // Written as a negated comparison so that a NaN average is refused along with zero and
    // negative ones.
    if (!read_line(spec.base, 0, day, base) || !(base > 0)) return false;
    normalized = raw / base;
  }
  // Refuses NaN and infinity in one place, so the comparisons in judge_number see finite day
  // values.
  return std::isfinite(raw) && std::isfinite(normalized);
}

// The judgements write into a result the caller placed where it is kept,
// field by field, for the same reason. `out` comes in unavailable, without
// numbers, and stays so unless judged.

Verdict judged(bool holds, bool negated) {
  return holds != negated ? Verdict::Match : Verdict::Miss;
}

void judge_number(const PreparedCondition& prepared, size_t day, ConditionResult& out) {
  const Condition& c = *prepared.condition;
  double raw = 0;
  double n = 0;
  if (!spec_number(prepared.spec, day, raw, n)) return;
  bool holds = false;
  switch (c.op) {
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte: {
      // Every early return leaves the result unavailable, so a condition without a number to
      // compare with is not counted as a miss.
      if (!prepared.has_number) return;
      const double v = prepared.number;
      if (c.op == Op::Gt) holds = n > v;
      if (c.op == Op::Gte) holds = n >= v;
      if (c.op == Op::Lt) holds = n < v;
      if (c.op == Op::Lte) holds = n <= v;
      break;
    }
    case Op::Between:
    case Op::NotBetween:
      if (!c.min || !c.max) return;
      // Compares the normalized value. Both bounds belong to the range: with 1 and 2, a value of 2
      // satisfies Between and fails NotBetween.
      holds = c.op == Op::Between ? (*c.min <= n && n <= *c.max) : (n < *c.min || n > *c.max);
      break;
    case Op::In:
    case Op::NotIn:
    case Op::Is:
      return;
  }
  out.verdict = judged(holds, c.negated);
  out.raw = raw;
  out.normalized = n;
}

// The operator plays no part here; the day's value is compared with the wanted one, and a
// condition whose value is not a yes or no stays unavailable.
void judge_bool(const PreparedCondition& prepared, size_t day, ConditionResult& out) {
  const Condition& c = *prepared.condition;
  double day_value = 0;
  if (!read_line(prepared.spec.lhs.bools, c.lhs.lag, day, day_value)) return;
  const bool* wanted = c.value ? c.value->as_bool() : nullptr;
  if (wanted == nullptr) return;
  out.verdict = judged((day_value != 0) == *wanted, c.negated);
}

void judge_enum(const PreparedCondition& prepared, size_t day, ConditionResult& out) {
  const Condition& c = *prepared.condition;
  if (c.op != Op::In && c.op != Op::NotIn) return;
  const WordLine* words = prepared.spec.lhs.words;
  if (words == nullptr) return;
  const auto row = lagged_row(words->index.size(), day, c.lhs.lag);
  if (!row) return;
  const int32_t at = words->index[*row];
  bool listed = false;
  if (at >= 0) {
    // Listed words were looked up once in prepare, so the usual case is an array read; only an
    // unlisted word is compared as text below.
    listed = prepared.listed[static_cast<size_t>(at)] != 0;
  } else if (at == WordLine::kOther) {
    const std::string& word = words->other[*row];
    listed = std::find(c.values.begin(), c.values.end(), word) != c.values.end();
  } else {
    return;
  }
  // NotIn and `negated` cancel each other: a listed word under both gives Match.
  out.verdict = judged(c.op == Op::In ? listed : !listed, c.negated);
}

// The kind of the left column decides how to judge. A text column or an unknown one leaves the
// result as it came in, unavailable.
void judge(const PreparedCondition& prepared, size_t day, ConditionResult& out) {
  const DayColumn* column = prepared.spec.lhs.column;
  if (column == nullptr) return;
  switch (column->kind) {
    case ColumnKind::Number:
    case ColumnKind::Minutes:
      judge_number(prepared, day, out);
      return;
    case ColumnKind::Bool:
      judge_bool(prepared, day, out);
      return;
    case ColumnKind::Enum:
      judge_enum(prepared, day, out);
      return;
    case ColumnKind::Text:
      return;
  }
}

// Needs `at_least` matches. With at_least 2, one match, one unavailable and one miss give
// Unavailable, while one match and two misses give Miss.
GroupResult evaluate_group(const Group& group, std::span<const PreparedCondition> prepared,
                           size_t day) {
  GroupResult out;
  out.total = prepared.size();
  out.conditions.reserve(prepared.size());
  for (const PreparedCondition& p : prepared) {
    ConditionResult& r = out.conditions.emplace_back();
    judge(p, day, r);
    if (r.verdict == Verdict::Match) ++out.matched;
    if (r.verdict == Verdict::Unavailable) ++out.unavailable;
  }
  // Tested first, since a threshold of zero would otherwise let an empty group match.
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

// The result runs parallel to query.groups and their conditions, and evaluate_prepared pairs the
// two by index.
PreparedQuery prepare_query(const DayQuery& query, const DayEvalContext& context,
                            ReadCache& cache) {
  PreparedQuery out;
  out.reserve(query.groups.size());
  for (const Group& g : query.groups) {
    std::vector<PreparedCondition>& conditions = out.emplace_back();
    conditions.reserve(g.conditions.size());
    for (const Condition& c : g.conditions) conditions.push_back(prepare(c, context, cache));
  }
  return out;
}

DayResult evaluate_prepared(const DayQuery& query, const PreparedQuery& prepared,
                            const DayEvalContext& context, size_t day) {
  DayResult out;
  out.date = context.rows[day].date;
  // A day outside the scope returns before its groups are judged, so it carries a date and a
  // verdict but no counts.
  if (!context.in_scope(day)) {
    out.verdict = Verdict::OutOfScope;
    return out;
  }
  out.groups.reserve(query.groups.size());
  bool any_taking_part = false;
  bool any_match = false;
  bool any_unavailable = false;
  for (size_t g = 0; g < query.groups.size(); ++g) {
    GroupResult r = evaluate_group(query.groups[g], prepared[g], day);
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
  // One matching group is enough, and a match outweighs an unavailable group. A query without
  // conditions matches every day in scope.
  if (!any_taking_part || any_match) {
    out.verdict = Verdict::Match;
  } else if (any_unavailable) {
    out.verdict = Verdict::Unavailable;
  } else {
    out.verdict = Verdict::Miss;
  }
  return out;
}

ReadCache one_day(size_t day) {
  ReadCache cache;
  cache.day = day;
  return cache;
}

}  // namespace

PreparedSpec prepare(const ValueSpec& spec, const DayEvalContext& context, ReadCache& cache) {
  return prepare_spec(spec.lhs, spec.rhs, spec.unit, context, cache);
}

// The result points at `condition` and at lines in `cache`, so neither may go away before it.
PreparedCondition prepare(const Condition& condition, const DayEvalContext& context,
                          ReadCache& cache) {
  PreparedCondition out;
  out.condition = &condition;
  out.spec = prepare_spec(condition.lhs, condition.rhs, condition.unit, context, cache);
  if (const auto v = condition.value ? condition.value->as_f64() : std::nullopt) {
    out.has_number = true;
    out.number = *v;
  }
  if (out.spec.lhs.words != nullptr) {
    const DayColumn& column = *out.spec.lhs.column;
    // One flag per word of the column, in the column's order, because judge_enum indexes it with
    // the position stored in the word line.
    out.listed.resize(column.values.size());
    for (size_t j = 0; j < column.values.size(); ++j) {
      out.listed[j] = std::find(condition.values.begin(), condition.values.end(),
                                column.values[j]) != condition.values.end();
    }
  }
  return out;
}

std::optional<std::pair<double, double>> value_at(const PreparedSpec& spec, size_t day) {
  double raw = 0;
  double normalized = 0;
  if (!spec_number(spec, day, raw, normalized)) return std::nullopt;
  return std::pair{raw, normalized};
}

ConditionResult evaluate_condition(const PreparedCondition& prepared, size_t day) {
  ConditionResult out;
  judge(prepared, day, out);
  return out;
}

// One cache serves the whole query, so operands on the same column and series share a line that is
// filled once for all days.
std::vector<DayResult> evaluate(const DayQuery& query, const DayEvalContext& context) {
  ReadCache cache;
  const PreparedQuery prepared = prepare_query(query, context, cache);
  std::vector<DayResult> out;
  out.reserve(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    out.push_back(evaluate_prepared(query, prepared, context, day));
  }
  return out;
}

DayResult evaluate_one(const DayQuery& query, const DayEvalContext& context, size_t day) {
  ReadCache cache = one_day(day);
  // The prepared query is a temporary that lives until the call returns, and the cache is declared
  // before it, so the pointers hold throughout.
  return evaluate_prepared(query, prepare_query(query, context, cache), context, day);
}

// Does not look at the scope; the variant for statistics below tests it first.
ConditionResult evaluate_condition(const Condition& condition, const DayEvalContext& context,
                                   size_t day) {
  ReadCache cache = one_day(day);
  return evaluate_condition(prepare(condition, context, cache), day);
}

Verdict evaluate_condition_for_stats(const Condition& condition, const DayEvalContext& context,
                                     size_t day) {
  if (!context.in_scope(day)) return Verdict::OutOfScope;
  return evaluate_condition(condition, context, day).verdict;
}

std::optional<std::pair<double, double>> value_at(const ValueSpec& spec,
                                                  const DayEvalContext& context, size_t day) {
  ReadCache cache = one_day(day);
  return value_at(prepare(spec, context, cache), day);
}

std::optional<double> read_number(const DayEvalContext& context, size_t day,
                                  const Operand& operand) {
  ReadCache cache = one_day(day);
  // Prepared as not judged, so only the number line is filled; a yes/no or word column gives a
  // value here only if it also has a number reader.
  const PreparedOperand prepared = prepare_operand(operand, false, context, cache);
  double out = 0;
  if (!read_line(prepared.numbers, operand.lag, day, out)) return std::nullopt;
  return out;
}

// The result has one slot per row. Days out of scope and days without a value stay empty, and the
// others hold the normalized number, not the raw one.
std::vector<std::optional<double>> values(const ValueSpec& spec, const DayEvalContext& context) {
  ReadCache cache;
  const PreparedSpec prepared = prepare(spec, context, cache);
  std::vector<std::optional<double>> out(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    if (!context.in_scope(day)) continue;
    if (const auto v = value_at(prepared, day)) out[day] = v->second;
  }
  return out;
}

Result<day_series::SeriesTable> prepare_series_for(const DayQuery& query, const ValueSpec* extra,
                                                   std::span<const DayFeatureRow> rows,
                                                   const day_series::SeriesInputs& inputs) {
  return day_series::prepare_series(series_keys(query, extra), rows, inputs);
}

}  // namespace zu225_vavivavu::models::day_query
