/*
 * Checks a day query against the column catalogue and rewrites it in one normal form, with
 * negations folded into operators, parameters filled in and timeframes defaulted. Both entry
 * points lead to validate_with, which works on a copy, sends its non-empty groups through
 * check_group and then counts the distinct series the query needs. The caller's query is replaced
 * only at the very end, so a refused query stays as it was given. validate_spec checks one value,
 * or a difference of two columns, and check_condition reuses it for the operands of a condition.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "zu225_vavivavu/models/day_query.hpp"

namespace zu225_vavivavu::models::day_query {

namespace {

namespace json = platform::json;
using day_columns::ColumnKind;
using day_columns::DayColumn;
using day_columns::Dimension;
using platform::result::fail;

std::string num(uint64_t v) {
  return std::to_string(v);
}

// The shortest text that reads back to the same double, never with an
// exponent and without a trailing ".0": 2.5, 5.
std::string decimal_text(double v) {
  // Fixed notation can be very long: 1e308 alone has 309 digits. The buffer has room for that, so
  // the error code of to_chars is not looked at.
  char buf[512];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string timeframes_text() {
  std::string out = "[";
  for (size_t i = 0; i < kTimeframes.size(); ++i) {
    if (i > 0) out += ", ";
    out += num(kTimeframes[i]);
  }
  return out + "]";
}

// Minutes count as numbers, so such a column may be compared, ranged over and subtracted. Words
// and yes/no values may not.
bool numeric(const DayColumn& c) {
  return c.kind == ColumnKind::Number || c.kind == ColumnKind::Minutes;
}

// The column of a condition operand, refusing keys outside the catalogue and
// columns a condition may not use.
Result<const DayColumn*> usable_column(const std::string& key) {
  // A success never carries a null pointer, so callers dereference the result without a second
  // test.
  const DayColumn* c = day_columns::column(key);
  if (c == nullptr) return fail("知らない列です: " + key);
  if (!c->usable) return fail("この列は条件に使えません: " + key);
  return c;
}

// A difference of two price levels is a price difference; any other
// difference keeps the (equal) dimension of its columns.
Dimension difference_dimension(Dimension d) {
  return d == Dimension::PriceLevel ? Dimension::PriceDiff : d;
}

// Expects parameters that check_params has already filled. Only an indicator on a timeframe gets
// tf and at here; for other columns check_params has refused both, so they stay empty. A query
// that leaves the defaults out and one that spells them out therefore end up equal.
void normalise_operand(Operand& operand, const DayColumn& column, Params params) {
  operand.params = std::move(params);
  if (column.indicator && day_series::needs_timeframe(*column.indicator)) {
    operand.tf = operand.tf.value_or(kDefaultTimeframe);
    operand.at = ReadAt::DayClose;
  }
}

// The inverse comparison of a negated condition; `is` has none (its value is
// inverted instead).
Op opposite(Op op) {
  // The boundary changes sides with the negation: not (x > 5) is x <= 5, so Gt becomes Lte and not
  // Lt.
  switch (op) {
    case Op::Gt:
      return Op::Lte;
    case Op::Lte:
      return Op::Gt;
    case Op::Gte:
      return Op::Lt;
    case Op::Lt:
      return Op::Gte;
    case Op::Between:
      return Op::NotBetween;
    case Op::NotBetween:
      return Op::Between;
    case Op::In:
      return Op::NotIn;
    case Op::NotIn:
      return Op::In;
    case Op::Is:
      break;
  }
  return op;
}

// Only the operator or the truth value changes; min, max and the chosen words stay as they are. A
// negated Between 1 to 3 becomes NotBetween 1 to 3. Folding a second time changes nothing, because
// the flag is already cleared.
void fold_negation(Condition& c) {
  if (!c.negated) return;
  if (c.op != Op::Is) {
    c.op = opposite(c.op);
    c.negated = false;
    return;
  }
  // A value that is not true or false keeps the negation; the check of `is`
  // refuses the condition anyway.
  if (c.value && c.value->is_bool()) {
    *c.value = json::Value(!*c.value->as_bool());
    c.negated = false;
  }
}

// The column must be the one the left operand names. For a difference that is enough:
// validate_spec has made both sides numeric, so In, NotIn and Is fail here on the kind of the left
// column.
Result<void> check_operator(const Condition& c, const DayColumn& column) {
  const std::string& key = c.lhs.column;
  switch (c.op) {
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte:
      if (!numeric(column)) return fail("数の列ではありません: " + key);
      if (!c.value || !c.value->is_number()) return fail("比べる数が指定されていません");
      return {};
    case Op::Between:
    case Op::NotBetween:
      if (!numeric(column)) return fail("数の列ではありません: " + key);
      if (!c.min || !c.max) return fail("範囲（min / max）が指定されていません");
      // Equal bounds pass, so 5 to 5 is a valid range, while 10 to 5 is refused.
      if (*c.min > *c.max) {
        return fail("範囲が逆さまです: " + decimal_text(*c.min) + " 〜 " + decimal_text(*c.max));
      }
      return {};
    case Op::In:
    case Op::NotIn:
      if (column.kind != ColumnKind::Enum) return fail("区分の列ではありません: " + key);
      if (c.values.empty()) return fail("選んだ値がありません");
      // One unknown word refuses the whole condition. Repeated words are accepted and kept.
      for (const std::string& w : c.values) {
        if (!day_columns::enum_value_allowed(column, w)) return fail(key + " に無い値です: " + w);
      }
      return {};
    case Op::Is:
      if (column.kind != ColumnKind::Bool) return fail("はい・いいえの列ではありません: " + key);
      if (!c.value || !c.value->is_bool()) return fail("はい・いいえが指定されていません");
      return {};
  }
  return {};
}

// Checks one condition and writes its normalised operands back.
Result<void> check_condition(Condition& c) {
  if (c.kind != "column") return fail("知らない条件の種類です: " + c.kind);
  // The condition's own operands are overwritten only once the spec has passed, so an operand that
  // is refused keeps what it had.
  auto spec = validate_spec(ValueSpec::of(c));
  if (!spec) return fail(std::move(spec.error()));
  c.lhs.params = std::move(spec->lhs.params);
  c.lhs.tf = spec->lhs.tf;
  c.lhs.at = spec->lhs.at;
  // The right side of the spec is read without a test, which relies on ValueSpec::of carrying one
  // whenever the condition does.
  if (c.rhs) {
    c.rhs->params = std::move(spec->rhs->params);
    c.rhs->tf = spec->rhs->tf;
    c.rhs->at = spec->rhs->at;
  }
  // validate_spec found the column.
  return check_operator(c, *day_columns::column(c.lhs.column));
}

// The number g counts from 1 and serves the messages only. The group must have at least one
// condition; validate_with deals with empty groups before calling.
Result<void> check_group(Group& group, size_t g) {
  const std::string gtext = num(g);
  if (group.conditions.size() > kMaxConditions) {
    return fail(gtext + " 個目のグループの条件が多すぎます（" + num(group.conditions.size()) +
                " 個・上限 " + num(kMaxConditions) + "）");
  }
  if (group.at_least == 0) {
    return fail(gtext + " 個目のグループの「何個以上」が 1 未満です（" + num(group.at_least) +
                "）");
  }
  // Asking for more than there is means asking for all: 5 out of 3 conditions becomes 3. As the
  // group is not empty, the result lies between 1 and the number of conditions.
  group.at_least = std::min<uint64_t>(group.at_least, group.conditions.size());
  // Folding comes first so that the checks see the operator that will be kept. After a successful
  // check no condition in the group is negated any more.
  for (Condition& c : group.conditions) fold_negation(c);
  for (size_t i = 0; i < group.conditions.size(); ++i) {
    if (auto r = check_condition(group.conditions[i]); !r) {
      return fail(gtext + " 個目のグループの " + num(i + 1) + " 個目: " + r.error());
    }
  }
  return {};
}

// Unknown columns are skipped without an error, because series_keys can also be given a query that
// was not validated. A column without an indicator needs no series and adds no key.
void add_key(std::set<SeriesKey>& keys, const Operand& operand) {
  const DayColumn* c = day_columns::column(operand.column);
  if (c == nullptr) return;
  if (auto key = day_series::key_for(*c, operand.params, operand.tf)) keys.insert(std::move(*key));
}

}  // namespace

Result<void> validate(DayQuery& query) {
  return validate_with(query, false);
}

Result<void> validate_for_search(DayQuery& query) {
  return validate_with(query, true);
}

Result<void> validate_with(DayQuery& query, bool for_search) {
  // The version comes first, so the rules below are applied only to a query of the version they
  // are written for.
  if (query.version != kQueryVersion) {
    return fail("条件の版が違います（この版は " + num(kQueryVersion) + "、渡されたのは " +
                num(query.version) + "）");
  }
  if (!for_search && query.groups.empty()) return fail("条件のグループがありません");
  if (query.groups.size() > kMaxGroups) {
    return fail("条件のグループが多すぎます（" + num(query.groups.size()) + " 個・上限 " +
                num(kMaxGroups) + "）");
  }
  DayQuery copy{query.version, query.groups};
  for (size_t i = 0; i < copy.groups.size(); ++i) {
    Group& group = copy.groups[i];
    if (group.conditions.empty()) {
      // A search takes an empty group unchanged, at_least included, since check_group is not run
      // on it.
      if (for_search) continue;
      return fail(num(i + 1) + " 個目のグループに条件がありません");
    }
    if (auto r = check_group(group, i + 1); !r) return r;
  }
  // Counting has to follow the normalising. key_for takes the timeframe as it stands, so an
  // operand without one and an operand naming the default would otherwise count as two series.
  const size_t series = series_keys(copy).size();
  if (series > kMaxSeries) {
    return fail("計算する列が多すぎます（" + num(series) + " 種類・上限 " + num(kMaxSeries) + "）");
  }
  query.groups = std::move(copy.groups);
  return {};
}

// Returns a normalised copy and leaves the argument alone. Columns are checked before the unit and
// the parameters, so the first error names the most basic problem.
Result<ValueSpec> validate_spec(const ValueSpec& spec) {
  auto lhs = usable_column(spec.lhs.column);
  if (!lhs) return fail(std::move(lhs.error()));
  Dimension dimension = (*lhs)->dimension;
  const DayColumn* rhs = nullptr;
  if (spec.rhs) {
    auto r = usable_column(spec.rhs->column);
    if (!r) return fail(std::move(r.error()));
    rhs = *r;
    if (!numeric(**lhs) || !numeric(*rhs)) {
      return fail("引き算できるのは数の列だけです: " + spec.lhs.column + " − " + spec.rhs->column);
    }
    if ((*lhs)->dimension != rhs->dimension) {
      return fail("次元の違う列は引けません: " + spec.lhs.column + " と " + spec.rhs->column);
    }
    // For two price levels, 39000 − 38500 = 500 is an amount and not a level, so the unit below is
    // judged as for a PriceDiff. Without a unit this dimension is not used.
    dimension = difference_dimension(dimension);
  }
  if (spec.unit) {
    // The catalogue's unit rule, asked about the dimension of the number.
    DayColumn probe = **lhs;
    probe.dimension = dimension;
    if (!day_columns::unit_allowed(probe, word(*spec.unit))) {
      return fail("この列にこの単位は付けられません: " + spec.lhs.column + " に " +
                  std::string(word(*spec.unit)));
    }
  }
  auto lhs_params = check_params((*lhs)->indicator, spec.lhs);
  if (!lhs_params) return fail(std::move(lhs_params.error()));
  ValueSpec out = spec;
  normalise_operand(out.lhs, **lhs, std::move(*lhs_params));
  if (rhs != nullptr) {
    auto rhs_params = check_params(rhs->indicator, *spec.rhs);
    if (!rhs_params) return fail(std::move(rhs_params.error()));
    normalise_operand(*out.rhs, *rhs, std::move(*rhs_params));
  }
  return out;
}

// Gives back the complete parameter set, empty for a column without an indicator. A missing
// timeframe is checked as the default but not written in; normalise_operand does that afterwards.
Result<Params> check_params(std::optional<Indicator> indicator, const Operand& operand) {
  const std::string& key = operand.column;
  if (!indicator) {
    if (!operand.params.empty()) return fail("この列にパラメータは付けられません: " + key);
    if (operand.tf) return fail("この列に足種は付けられません: " + key);
    if (operand.at) return fail("この列に時点は付けられません: " + key);
    return Params{};
  }
  if (auto r = day_series::check(*indicator, operand.params); !r) {
    return fail(key + ": " + r.error());
  }
  if (day_series::needs_timeframe(*indicator)) {
    const uint32_t tf = operand.tf.value_or(kDefaultTimeframe);
    if (std::find(kTimeframes.begin(), kTimeframes.end(), tf) == kTimeframes.end()) {
      return fail("この足種は使えません: " + num(tf) + " 分（使えるのは " + timeframes_text() +
                  "）");
    }
  } else {
    // Indicators that do not run on a timeframe, such as Ir, refuse both settings instead of
    // ignoring them.
    if (operand.tf) return fail("この列に足種は付けられません: " + key);
    if (operand.at) return fail("この列に時点は付けられません: " + key);
  }
  return day_series::filled(*indicator, operand.params);
}

// Two conditions on the same indicator, parameters and timeframe share one key, so the size of the
// set is the number of series to compute. The optional extra value joins the same set.
std::set<SeriesKey> series_keys(const DayQuery& query, const ValueSpec* extra) {
  std::set<SeriesKey> keys;
  for (const Group& group : query.groups) {
    for (const Condition& c : group.conditions) {
      add_key(keys, c.lhs);
      if (c.rhs) add_key(keys, *c.rhs);
    }
  }
  if (extra != nullptr) {
    add_key(keys, extra->lhs);
    if (extra->rhs) add_key(keys, *extra->rhs);
  }
  return keys;
}

std::set<uint32_t> needed_timeframes(const DayQuery& query, const ValueSpec* extra) {
  std::set<uint32_t> out;
  for (const SeriesKey& key : series_keys(query, extra)) {
    // Keys of indicators without a timeframe add nothing, so the result can be empty even when
    // there are series to compute.
    if (key.tf) out.insert(*key.tf);
  }
  return out;
}

}  // namespace zu225_vavivavu::models::day_query
