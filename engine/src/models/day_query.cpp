/*
 * Converts day queries to and from JSON text through the shared JSON layer, and looks up the words
 * by which operators and units are written. A text that does not parse is reported through the
 * Expected result and not as an empty query.
 */
#include "zu225_vavivavu/models/day_query.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::day_query {

namespace json = platform::json;

std::string default_kind() {
  return "column";
}

// Takes over the operands and the unit but not the operator or the comparison values, so the spec
// describes a number without judging it.
ValueSpec ValueSpec::of(const Condition& condition) {
  return ValueSpec{condition.lhs, condition.rhs, condition.unit};
}

json::Expected<DayQuery> read_query(std::string_view text) {
  return json::from_text<DayQuery>(text);
}

std::string to_json(const DayQuery& query) {
  return json::to_text(query);
}

std::string_view word(Op op) {
  return json::enum_text(op);
}

std::string_view word(Unit unit) {
  return json::enum_text(unit);
}

}  // namespace zu225_vavivavu::models::day_query

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::day_query::Operand>;
template struct Compiled<models::day_query::Condition>;
template struct Compiled<models::day_query::Group>;
template struct Compiled<models::day_query::DayQuery>;
template struct Compiled<models::day_query::ConditionResult>;
template struct Compiled<models::day_query::GroupResult>;
template struct Compiled<models::day_query::DayResult>;

}  // namespace zu225_vavivavu::platform::json
