/*
 * Builds the ready-made list of named day conditions and turns conditions into JSON. Small helpers
 * make operands and conditions, build() combines them into grouped entries, and commons() keeps
 * one shared copy of the result. Conditions of one entry sit together in a vector, and wire()
 * writes a single condition, calling operand_wire() for each side. Thresholds are plain numbers
 * or, where the unit is AvgRange, multiples of an average range.
 */
#include "zu225_vavivavu/models/day_common.hpp"

#include <utility>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::day_common {

namespace json = platform::json;
using day_query::Unit;
using day_series::ReadAt;

namespace {

using B = CommonBundle;

// The window of ir_close ends on the minute it names, so a window up to 9:00
// sharp ends at 08:59; both entries after the open say so.
constexpr std::string_view kWindowEndNote =
    "終了の分の足も入るので、9 時ちょうどまでなら 終了は 08:59 です";

// Leaves tf and at unset, so operand_wire() omits both keys.
Operand stored(std::string_view key) {
  Operand o;
  o.column = key;
  return o;
}

// An indicator read on daily bars at the day close, with its one parameter.
Operand daily(std::string_view key, std::string_view param, uint32_t value) {
  // The 1440 set below is the minutes in a day, which makes this a daily bar.
  Operand o = stored(key);
  o.params.emplace(param, value);
  o.tf = 1440;
  o.at = ReadAt::DayClose;
  return o;
}

// The last price from 08:45 up to and including 08:59.
Operand window_close() {
  Operand o = stored("ir_close");
  // Minutes since midnight: 8 * 60 + 45 = 525 and 8 * 60 + 59 = 539. An end of 540 would let in
  // the 9:00 bar.
  o.params = {{"end", 539}, {"start", 525}};
  return o;
}

// Takes a finished condition and changes only its unit, so -0.25 stands for a quarter of an
// average range downward, not a price.
Condition in_avg_range(Condition c) {
  c.unit = Unit::AvgRange;
  return c;
}

// The value is set to an explicit false, so wire() writes false and not the null it uses for an
// absent value.
Condition is_false(Operand operand) {
  Condition c;
  c.lhs = std::move(operand);
  c.op = Op::Is;
  c.value = json::Value(false);
  return c;
}

json::Value number_or_null(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

// If build() throws, the list stays uninitialised and the next call tries again.
const std::vector<CommonCondition>& commons() {
  // Built by the first caller; later and concurrent callers wait for it and
  // then share it without a lock.
  static const std::vector<CommonCondition> list = build();
  return list;
}

// Makes a fresh list on each call, in the order of the add() lines; commons() is the cached way
// in.
std::vector<CommonCondition> build() {
  std::vector<CommonCondition> out;
  // Only saves reallocations; the entries themselves decide the final size.
  out.reserve(kCommonCount);
  const auto add = [&](CommonBundle bundle, std::string_view name, std::string_view note,
                       std::vector<Condition> conditions) {
    // The braces fill the members by position, so this order must follow the declaration of
    // CommonCondition. The names are copied into strings.
    out.push_back({std::move(conditions), std::string(name), std::string(note), bundle});
  };
  // clang-format off
  add(B::Gap, "大きく下に開けた", "", {in_avg_range(num(stored("gap_day"), Op::Lte, -0.25))});
  // The five gap entries meet without overlapping: exactly -0.25 belongs to the large drop,
  // exactly -0.1 to this one, and exactly 0.1 to the small rise.
  add(B::Gap, "少し下に開けた", "", {in_avg_range(num(stored("gap_day"), Op::Gt, -0.25)), in_avg_range(num(stored("gap_day"), Op::Lte, -0.1))});
  add(B::Gap, "ほぼ開けなかった", "", {in_avg_range(num(stored("gap_day"), Op::Gt, -0.1)), in_avg_range(num(stored("gap_day"), Op::Lt, 0.1))});
  add(B::Gap, "少し上に開けた", "", {in_avg_range(num(stored("gap_day"), Op::Gte, 0.1)), in_avg_range(num(stored("gap_day"), Op::Lt, 0.25))});
  add(B::Gap, "大きく上に開けた", "", {in_avg_range(num(stored("gap_day"), Op::Gte, 0.25))});
  add(B::Gap, "窓を埋めなかった", "ギャップの大きさは見ません（5 円の窓も入ります）", {is_false(stored("day_back_to_night_close"))});
  // Efficiency has no sign, so the candle supplies the direction.
  add(B::DayShape, "一方通行（上）", "", {pick(stored("day_candle"), {"bullish"}), num(stored("efficiency"), Op::Gte, 60.0)});
  add(B::DayShape, "一方通行（下）", "", {pick(stored("day_candle"), {"bearish"}), num(stored("efficiency"), Op::Gte, 60.0)});
  add(B::DayShape, "行って来い", "", {num(stored("efficiency"), Op::Lte, 20.0)});
  // The low came first and the close is in the top 30 percent of the range; the next entry mirrors
  // it.
  add(B::DayShape, "谷型", "", {pick(stored("hl_order"), {"low_first"}), num(stored("close_pos"), Op::Gte, 70.0)});
  add(B::DayShape, "山型", "", {pick(stored("hl_order"), {"high_first"}), num(stored("close_pos"), Op::Lte, 30.0)});
  add(B::DayShape, "高く引けた", "", {num(stored("close_pos"), Op::Gte, 80.0)});
  add(B::DayShape, "安く引けた", "", {num(stored("close_pos"), Op::Lte, 20.0)});
  add(B::DayShape, "寄り安・引け高", "", {num(stored("open_pos"), Op::Lte, 20.0), num(stored("close_pos"), Op::Gte, 80.0)});
  add(B::DayShape, "寄り高・引け安", "", {num(stored("open_pos"), Op::Gte, 80.0), num(stored("close_pos"), Op::Lte, 20.0)});
  add(B::Range, "値幅が広がった", "", {in_avg_range(num(stored("day_range"), Op::Gte, 1.3))});
  add(B::Range, "値幅が縮んだ", "", {in_avg_range(num(stored("day_range"), Op::Lte, 0.7))});
  add(B::NightAndDay, "ナイトの続き", "", {pick(stored("night_vs_day"), {"continue"})});
  add(B::NightAndDay, "ナイトを打ち消した", "", {pick(stored("night_vs_day"), {"reverse"})});
  add(B::NightAndDay, "ナイト主導", "", {num(stored("range_ratio"), Op::Gte, 1.5)});
  // 0.67 is about 1 / 1.5, so both sides need the same dominance.
  add(B::NightAndDay, "日中主導", "", {num(stored("range_ratio"), Op::Lte, 0.67)});
  add(B::PrevDay, "内側に収まった", "", {pick(stored("prev_range_rel"), {"inside"})});
  add(B::PrevDay, "外に振れた", "", {pick(stored("prev_range_rel"), {"outside"})});
  add(B::PrevDay, "上に抜けた", "", {pick(stored("prev_range_rel"), {"break_up"})});
  add(B::PrevDay, "下に抜けた", "", {pick(stored("prev_range_rel"), {"break_down"})});
  add(B::PrevDay, "3 日以上 上げ続け", "", {num(stored("up_streak"), Op::Gte, 3.0)});
  add(B::PrevDay, "3 日以上 下げ続け", "", {num(stored("down_streak"), Op::Gte, 3.0)});
  // Accepts the plain and the effective rise, so mixed shapes count too.
  add(B::Trend, "上昇基調", "", {pick(daily("pb_trend", "pb_length", 7), {"up", "up_effective"})});
  add(B::Trend, "下降基調", "", {pick(daily("pb_trend", "pb_length", 7), {"down", "down_effective"})});
  add(B::Trend, "方向なし", "", {pick(daily("pb_trend", "pb_length", 7), {"none"})});
  add(B::Trend, "25 日平均が上向き", "", {num(stored("sma25_slope5"), Op::Gt, 0.0)});
  add(B::Trend, "25 日平均が下向き", "", {num(stored("sma25_slope5"), Op::Lt, 0.0)});
  add(B::Oscillator, "買われすぎ", "", {num(daily("rsi", "period", 9), Op::Gte, 70.0)});
  add(B::Oscillator, "売られすぎ", "まれにしか出ません（この 2 年半は上げ相場でした）", {num(daily("rsi", "period", 9), Op::Lte, 30.0)});
  add(B::Position, "20 日レンジの上のほう", "", {num(stored("pos_in_20d"), Op::Gte, 80.0)});
  add(B::Position, "20 日レンジの下のほう", "", {num(stored("pos_in_20d"), Op::Lte, 20.0)});
  add(B::Volume, "出来高が多い", "", {num(stored("vol_rel_20"), Op::Gte, 1.3)});
  add(B::Volume, "出来高が少ない", "", {num(stored("vol_rel_20"), Op::Lte, 0.7)});
  add(B::Volume, "寄り 30 分に偏った", "", {num(stored("vol_open_share"), Op::Gte, 20.0)});
  // Compares the 08:59 price with the day open; 0.2 is a fifth of an average range.
  add(B::AfterOpen, "9 時までに上げた", kWindowEndNote, {diff_u(window_close(), stored("day_open"), Op::Gte, 0.2)});
  add(B::AfterOpen, "9 時までに下げた", kWindowEndNote, {diff_u(window_close(), stored("day_open"), Op::Lte, -0.2)});
  // clang-format on
  return out;
}

Condition num(Operand operand, Op op, double value) {
  Condition c;
  c.lhs = std::move(operand);
  c.op = op;
  c.value = json::Value(value);
  return c;
}

// Uses the word list and leaves value unset; any one of the words is enough.
Condition pick(Operand operand, std::vector<std::string> words) {
  Condition c;
  c.lhs = std::move(operand);
  c.op = Op::In;
  c.values = std::move(words);
  return c;
}

// num() sets the left side, operator and threshold; adding rhs makes the threshold apply to the
// difference between the two operands.
Condition diff_u(Operand lhs, Operand rhs, Op op, double value) {
  Condition c = num(std::move(lhs), op, value);
  c.rhs = std::move(rhs);
  c.unit = Unit::AvgRange;
  return c;
}

// Each key is written even when unused: absent optionals become null and an empty word list
// becomes an empty array.
json::Value wire(const Condition& condition) {
  json::Array values;
  values.reserve(condition.values.size());
  for (const std::string& w : condition.values) values.emplace_back(w);
  json::Object out;
  out.emplace("kind", condition.kind);
  out.emplace("lhs", operand_wire(condition.lhs));
  out.emplace("rhs", condition.rhs ? operand_wire(*condition.rhs) : json::Value(nullptr));
  out.emplace("unit", condition.unit ? json::Value(day_query::word(*condition.unit))
                                     : json::Value(nullptr));
  out.emplace("op", day_query::word(condition.op));
  out.emplace("value", condition.value ? *condition.value : json::Value(nullptr));
  out.emplace("min", number_or_null(condition.min));
  out.emplace("max", number_or_null(condition.max));
  out.emplace("values", std::move(values));
  return out;
}

json::Value operand_wire(const Operand& operand) {
  json::Object params;
  // Widened explicitly to uint64_t to give the JSON value a definite integer type.
  for (const auto& [name, value] : operand.params) params.emplace(name, uint64_t{value});
  json::Object out;
  out.emplace("column", operand.column);
  out.emplace("lag", operand.lag);
  out.emplace("params", std::move(params));
  // Unlike the nulls in wire(), an unset tf or at is left out altogether.
  if (operand.tf) out.emplace("tf", uint64_t{*operand.tf});
  if (operand.at) out.emplace("at", json::enum_text(*operand.at));
  return out;
}

}  // namespace zu225_vavivavu::models::day_common
