#pragma once
// The ready-made day conditions the day analysis offers beside its own
// query builder: a day that opened far below the previous close, a close near
// the day high, an overbought RSI and the like. Each is one or two day-query
// conditions (models/day_query.hpp) under a Japanese name, sometimes with a
// short note, listed under one of ten bundles.
//
// The list is built on the first call of commons() and then shared, read
// only, for the life of the process; every entry is already in the
// normalised form day_query::validate() gives. wire() and operand_wire() are
// the forms the day-columns endpoint sends to the front end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::day_common {

using day_query::Condition;
using day_query::Op;
using day_query::Operand;

/// The heading a ready-made condition is listed under, in display order.
enum class CommonBundle : uint8_t {
  Gap,
  DayShape,
  Range,
  NightAndDay,
  PrevDay,
  Trend,
  Oscillator,
  Position,
  Volume,
  AfterOpen,
};

/// One ready-made condition; a day has it when every one of its conditions
/// matches.
struct CommonCondition {
  std::vector<Condition> conditions;
  std::string name;
  /// Empty when there is none.
  std::string note;
  CommonBundle bundle = CommonBundle::Gap;

  friend bool operator==(const CommonCondition&, const CommonCondition&) = default;
};

inline constexpr size_t kCommonCount = 41;

/// The kCommonCount entries in their fixed order. The first call builds
/// them, also when several threads make it at once; every call returns the
/// same list, which stays valid and unchanged until the process ends.
const std::vector<CommonCondition>& commons();

/// A new list of the entries; what commons() keeps.
std::vector<CommonCondition> build();

/// `operand` compared with the number `value` by `op`, without a second
/// operand or a unit.
Condition num(Operand operand, Op op, double value);

/// `operand`'s enum word is one of `words`, in the given order.
Condition pick(Operand operand, std::vector<std::string> words);

/// `lhs` minus `rhs` in multiples of the 20-day average day range, compared
/// with `value` by `op`.
Condition diff_u(Operand lhs, Operand rhs, Op op, double value);

/// The condition with every member present ("rhs", "unit", "value", "min"
/// and "max" null when absent, "values" an empty array); `not` is not part
/// of it.
platform::json::Value wire(const Condition& condition);

/// The operand with "column", "lag" and "params" (an empty object when there
/// are none) always present, "tf" and "at" only when the operand has them.
platform::json::Value operand_wire(const Operand& operand);

}  // namespace zu225_vavivavu::models::day_common

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::day_common::CommonBundle> {
  using E = models::day_common::CommonBundle;
  static constexpr std::string_view name = "CommonBundle";
  static constexpr std::array values = {
      variant(E::Gap, "gap"),
      variant(E::DayShape, "day_shape"),
      variant(E::Range, "range"),
      variant(E::NightAndDay, "night_and_day"),
      variant(E::PrevDay, "prev_day"),
      variant(E::Trend, "trend"),
      variant(E::Oscillator, "oscillator"),
      variant(E::Position, "position"),
      variant(E::Volume, "volume"),
      variant(E::AfterOpen, "after_open"),
  };
};

}  // namespace zu225_vavivavu::platform::json
