/*
 * Works with grid parameters named filter.<n>.period1 or filter.<n>.period2, which vary the
 * periods of the n-th indicator filter condition, counted from 0. Parsing turns such a name into a
 * condition number and a slot, and the other functions go through that key to read, write or check
 * a period. One part vets the requested ranges, another drops single combinations whose short
 * period is not below the long one, and a third raises the periods to the largest requested, for
 * lookback. Nothing is kept between calls; results come from the arguments alone.
 */
#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zu225_vavivavu::engine::local::filter_param {

using models::condition_words::IndicatorKind;
using models::condition_words::is_indicator;

namespace json = platform::json;
using platform::result::fail;

namespace {

constexpr std::string_view kPrefix = "filter.";

std::string_view slot_member(PeriodSlot slot) {
  return slot == PeriodSlot::Period1 ? "period1" : "period2";
}

// The member of `params` when it is a non-negative whole number as written.
std::optional<uint64_t> stored_period(const IndicatorCondition& condition, PeriodSlot slot) {
  // A missing member and one that as_u64 does not accept both end as nullopt, so callers fall back
  // the same way for either.
  const json::Value* member = condition.params.find(slot_member(slot));
  if (member == nullptr) return std::nullopt;
  if (const uint64_t* u = member->as_u64()) return *u;
  return std::nullopt;
}

// The pointer refers into `base` and lives no longer than its condition list. Null covers both a
// request without filters and a number past the end.
const IndicatorCondition* condition_at(const BacktestRequest& base, uint64_t n) {
  if (!base.indicator_filters) return nullptr;
  const auto& conditions = base.indicator_filters->conditions;
  return n < conditions.size() ? &conditions[n] : nullptr;
}

// Shortest text that reads back to the same value, without an exponent.
std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of a double can run to more than 300 characters, for very large and very small
  // values alike, so the buffer is sized for that and the conversion's error code is not needed.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

bool is_whole(double v) {
  // The finite test is needed because trunc(inf) equals inf and would pass as whole. 5.0 passes,
  // 2.5 does not.
  return std::isfinite(v) && std::trunc(v) == v;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // Sticking at the maximum keeps an overflowing product above the limit it is compared with; a
  // wrapped one could come out small and pass.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// Values from..to by step (step above 0), as the grid walks them.
uint64_t period_value_count(const ParamRange& range) {
  // The extra hundredth of a step keeps the end value in when additions drift slightly above it.
  // From 5 to 20 by 5 the bound is 20.05 and the walk counts 5, 10, 15 and 20, so 4.
  const double upper = range.to + range.step * 0.01;
  uint64_t count = 0;
  for (double v = range.from; v <= upper; v += range.step) ++count;
  return count == 0 ? 1 : count;
}

}  // namespace

// Looks at the prefix only, so a malformed name such as filter.x still counts as a filter key.
// That lets validation report it instead of passing over it.
bool is_filter_param_key(std::string_view name) {
  return name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix;
}

bool has_filter_param(std::span<const ParamRange> ranges) {
  for (const auto& r : ranges) {
    if (is_filter_param_key(r.name)) return true;
  }
  return false;
}

std::optional<FilterParamKey> parse_filter_param_key(std::string_view name) {
  if (!is_filter_param_key(name)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, dot);
  // Leading zeros are refused so that each condition number has a single spelling:
  // filter.1.period1 parses, filter.01.period1 does not, and filter.0.period1 stays valid.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too large for 64 bits makes the key invalid; wrapping round could point it at a
    // real condition.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  // Everything after the second dot must match exactly, so filter.0.period1.x is refused.
  const std::string_view member = rest.substr(dot + 1);
  if (member == "period1") return FilterParamKey{n, PeriodSlot::Period1};
  if (member == "period2") return FilterParamKey{n, PeriodSlot::Period2};
  return std::nullopt;
}

bool is_optimizable_filter_indicator(std::string_view indicator) {
  return is_indicator(indicator, IndicatorKind::Sma) || is_indicator(indicator, IndicatorKind::Ema) ||
         is_indicator(indicator, IndicatorKind::Rsi) || is_indicator(indicator, IndicatorKind::Rci);
}

// Looks for the text line2 in both the entry and the sell condition, since either one is enough to
// make the second period matter.
bool condition_uses_line2(const IndicatorCondition& condition) {
  if (condition.condition.find("line2") != std::string::npos) return true;
  return condition.sell_condition && condition.sell_condition->find("line2") != std::string::npos;
}

// A stored 0 is returned as 0; the defaults apply only when stored_period finds nothing. For the
// second slot, 0 therefore stands for no period given.
uint64_t condition_effective_period(const IndicatorCondition& condition, PeriodSlot slot) {
  if (auto stored = stored_period(condition, slot)) return *stored;
  return slot == PeriodSlot::Period1 ? 25 : 0;
}

void set_condition_period(IndicatorCondition& condition, PeriodSlot slot, double value) {
  json::Object* params = condition.params.as_object();
  if (params == nullptr) return;
  // std::round rounds halves away from zero. A value that is no number
  // cannot come from a JSON range; it takes the smallest period.
  const double rounded = std::round(value);
  uint64_t period = kMinPeriod;
  // The limits are compared as doubles before the cast, because converting an out-of-range double
  // to an integer is undefined. NaN fails both comparisons and keeps kMinPeriod, while 12.5
  // becomes 13 if that lies within the limits.
  if (rounded >= static_cast<double>(kMaxPeriod)) {
    period = kMaxPeriod;
  } else if (rounded > static_cast<double>(kMinPeriod)) {
    period = static_cast<uint64_t>(rounded);
  }
  params->insert_or_assign(std::string(slot_member(slot)), json::Value(period));
}

bool combo_satisfies_filter_constraints(const Combination& combination,
                                        const BacktestRequest& base) {
  if (!base.indicator_filters) return true;
  std::vector<uint64_t> handled;
  for (const auto& pair : combination) {
    const auto key = parse_filter_param_key(pair.name());
    if (!key) continue;
    const uint64_t n = key->condition;
    // Both slots of a condition may appear in the combination, and the inner loop reads them
    // together, so one pass per condition number is enough.
    if (std::find(handled.begin(), handled.end(), n) != handled.end()) continue;
    handled.push_back(n);
    const IndicatorCondition* condition = condition_at(base, n);
    if (condition == nullptr || !condition_uses_line2(*condition)) continue;

    std::optional<double> period1;
    std::optional<double> period2;
    for (const auto& other : combination) {
      // An off pair carries no value and leaves its slot to the stored period below. If a slot
      // appears twice, its first value counts.
      if (!other.value) continue;
      const auto other_key = parse_filter_param_key(other.name());
      if (!other_key || other_key->condition != n) continue;
      auto& slot = other_key->slot == PeriodSlot::Period1 ? period1 : period2;
      if (!slot) slot = *other.value;
    }
    if (!period1) {
      period1 = static_cast<double>(condition_effective_period(*condition, PeriodSlot::Period1));
    }
    if (!period2) {
      const auto stored = stored_period(*condition, PeriodSlot::Period2);
      // With no second period in the combination or in the condition there is nothing to compare,
      // so this condition cannot reject the combination.
      if (!stored) continue;
      period2 = static_cast<double>(*stored);
    }
    // Equal periods are rejected too: 25 against 25 fails, 10 against 25 passes. A second period
    // of 0 switches the comparison off.
    if (*period2 > 0 && *period1 >= *period2) return false;
  }
  return true;
}

std::optional<IndicatorFilterDef> max_period_filters(const BacktestRequest& base,
                                                     std::span<const ParamRange> ranges) {
  if (!base.indicator_filters) return std::nullopt;
  IndicatorFilterDef out = *base.indicator_filters;
  if (!has_filter_param(ranges)) return out;
  for (const auto& range : ranges) {
    const auto key = parse_filter_param_key(range.name);
    if (!key || key->condition >= out.conditions.size()) continue;
    IndicatorCondition& condition = out.conditions[key->condition];
    if (!is_optimizable_filter_indicator(condition.indicator)) continue;
    // std::max returns its first argument when a comparison involves NaN, so a NaN start has to be
    // caught here, while a NaN end already yields the start.
    const double target = std::isnan(range.from) ? range.to : std::max(range.from, range.to);
    // Periods are only ever raised. With a range of 10 to 50, a stored 20 becomes 50 and a stored
    // 75 stays; a missing first period counts as 25, so a range ending at 20 writes nothing.
    if (static_cast<double>(condition_effective_period(condition, key->slot)) < target) {
      set_condition_period(condition, key->slot, target);
    }
  }
  return out;
}

std::optional<IndicatorFilterDef> lookback_filters_for_optimization(
    const OptimizationRequest& request) {
  return max_period_filters(request.base_params, request.param_ranges);
}

platform::result::Result<void> validate_filter_param_ranges(std::span<const ParamRange> ranges,
                                                            const BacktestRequest& base) {
  // Requests without filter keys pass at once, even when the base has no filters.
  if (!has_filter_param(ranges)) return {};
  if (!base.indicator_filters) {
    return fail("フィルター期間を最適化するには、インジケーターフィルターを設定してください。");
  }
  const auto& conditions = base.indicator_filters->conditions;
  std::vector<FilterParamKey> seen;
  uint64_t product = 1;
  for (const auto& range : ranges) {
    if (!is_filter_param_key(range.name)) continue;
    const auto key = parse_filter_param_key(range.name);
    if (!key) {
      return fail("フィルター最適化のパラメータ名が不正です: " + range.name +
                  "（filter.<番号>.period1 / filter.<番号>.period2）");
    }
    // Keys are compared after parsing, by condition and slot, and a repeat is refused so that no
    // two ranges drive the same period.
    if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
      return fail("フィルター最適化のパラメータが重複しています: " + range.name);
    }
    seen.push_back(*key);
    if (range.include_off) {
      return fail("フィルター期間に OFF 候補は指定できません: " + range.name);
    }
    if (key->condition >= conditions.size()) {
      return fail("フィルター条件の番号が範囲外です: " + range.name + "（設定されている条件は " +
                  std::to_string(conditions.size()) + " 件）");
    }
    const IndicatorCondition& condition = conditions[key->condition];
    if (!is_optimizable_filter_indicator(condition.indicator)) {
      return fail("このインジケーターは期間の最適化に対応していません: " + condition.indicator +
                  "（対応: sma / ema / rsi / rci）");
    }
    // set_condition_period silently does nothing when params is not an object, so every candidate
    // would run with the same period. Refusing here makes that visible.
    if (!condition.params.is_object()) {
      return fail("フィルター条件のパラメータ形式が不正です: " + range.name);
    }
    if (key->slot == PeriodSlot::Period2 && !condition_uses_line2(condition)) {
      return fail("この条件は長期線を使わないため、長期期間は最適化できません: " + range.name +
                  "（条件: " + condition.condition + "）");
    }
    for (const auto& [label, value] : {std::pair{"開始", range.from}, std::pair{"終了", range.to},
                                       std::pair{"刻み", range.step}}) {
      // This also turns away NaN and infinity, so the comparisons below work on finite whole
      // numbers.
      if (!is_whole(value)) {
        return fail("期間は整数で指定してください: " + range.name + "（" + label + " = " +
                    shortest_decimal(value) + "）");
      }
    }
    if (!(range.step > 0)) {
      return fail("刻みは 0 より大きい値で指定してください: " + range.name);
    }
    if (range.from > range.to) {
      return fail("開始は終了以下で指定してください: " + range.name);
    }
    // Together with the whole, positive step this bounds the walk in period_value_count, so the
    // count must stay after these checks.
    if (range.from < static_cast<double>(kMinPeriod) ||
        range.to > static_cast<double>(kMaxPeriod)) {
      return fail("期間は " + std::to_string(kMinPeriod) + "〜" + std::to_string(kMaxPeriod) +
                  " で指定してください: " + range.name);
    }
    product = saturating_mul(product, period_value_count(range));
  }
  // The product covers the filter ranges alone and is taken before the short-below-long rule drops
  // anything: 4 first periods and 3 second periods count as 12, even if some pairs are rejected
  // later.
  if (product > kMaxFilterCombinations) {
    return fail("フィルター期間の組合せが多すぎます: " + std::to_string(product) + " 通り（上限 " +
                std::to_string(kMaxFilterCombinations) +
                " 通り）。範囲を狭めるか刻みを大きくしてください。");
  }
  return {};
}

}  // namespace zu225_vavivavu::engine::local::filter_param
