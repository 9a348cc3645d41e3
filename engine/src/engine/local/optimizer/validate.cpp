/*
 * Checks an optimization request before any run starts and hands back the first problem found as a
 * message for the user. validate_optimization_request goes from the base parameters through the
 * entry mode, the ranges and the size of the grid to the weekday and time patterns, and stops at
 * the first check that fails. The helpers keep no state. The step and limit checks sit outside the
 * unnamed namespace because the walk-forward validation calls them too.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

using models::backtest::entry_kind_of;
using models::backtest::EntryKind;
using platform::result::fail;
using platform::result::Result;

// A base without an entry signal does not count as journal mode; the optional has to be tested
// before it is read.
bool is_journal_mode(const BacktestRequest& base) {
  return base.entry_signal && entry_kind_of(*base.entry_signal) == EntryKind::JournalEntries;
}

// 3.0 passes; 2.5, 0, NaN and infinity do not.
bool is_whole_at_least_one(double v) {
  return std::isfinite(v) && v >= 1 && v == std::floor(v);
}

struct LengthParam {
  std::string_view name;
  std::string_view label;
};

// Names are matched exactly against the range's name, and the label opens the error message. A
// parameter missing from this table skips the length check without any error.
constexpr LengthParam kLengthParams[] = {
    {"pb_length", "PB の長さ"},
    {"hl_band_length", "HL バンドの本数"},
    {"exit_hl_band_length", "決済の HL バンドの本数"},
};

// The ends are checked before they are compared, so a NaN end is reported as not whole rather than
// as reversed. The step is tested even when both ends are equal: 5 to 5 with step 0 fails here,
// though check_range_steps would let it pass.
Result<void> check_length_range(const ParamRange& range, std::string_view label) {
  const std::string l(label);
  if (!is_whole_at_least_one(range.from) || !is_whole_at_least_one(range.to)) {
    return fail(l + " は 1 以上の整数にしてください。");
  }
  if (range.from > range.to) return fail(l + " の範囲が逆さまです。");
  if (!(std::isfinite(range.step) && range.step >= 1)) {
    return fail(l + " の刻みは 1 以上にしてください。");
  }
  return {};
}

Result<void> check_length_ranges(std::span<const ParamRange> ranges) {
  for (const auto& range : ranges) {
    for (const auto& param : kLengthParams) {
      if (range.name != param.name) continue;
      if (auto checked = check_length_range(range, param.label); !checked) return checked;
    }
  }
  return {};
}

// A wrapped product could look small and slip under the limit: 2^63 times 2 would wrap to 0. The
// maximum stays above any smaller limit.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// One or more ASCII digits after at most one "+", read with saturation: a
// number too long for 32 bits is out of every range checked here anyway.
std::optional<uint64_t> unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is removed.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap holds v at 2^31 or less, so the next v * 10 plus a digit cannot overflow 64 bits
    // however long the text is.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 1u << 31);
  }
  return v;
}

// Splits at the first colon and refuses a second one. "9:05" and "+9:5" pass; "9:05:00", "24:00"
// and "9" do not.
bool is_set_time(std::string_view trimmed) {
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hour = trimmed.substr(0, colon);
  const std::string_view minute = trimmed.substr(colon + 1);
  if (minute.find(':') != std::string_view::npos) return false;
  const auto h = unsigned_decimal(hour);
  const auto m = unsigned_decimal(minute);
  return h && m && *h < 24 && *m < 60;
}

Result<void> check_weekday_patterns(std::span<const WeekdayPatternReq> patterns) {
  for (const auto& pattern : patterns) {
    if (pattern.days.empty()) return fail("曜日セットに曜日が選択されていません。");
    for (const uint8_t day : pattern.days) {
      // Days run 0 Monday to 6 Sunday; there is no Sunday session.
      if (day > 5) return fail("曜日セットに日曜は指定できません。");
    }
  }
  return {};
}

// The trimmed view is what gets tested, while the format error quotes the time as it was entered.
// A time of white space alone gets the message for missing input.
Result<void> check_timed_patterns(std::span<const TimedPatternReq> patterns) {
  for (const auto& pattern : patterns) {
    const std::string_view trimmed = platform::text::trim_white_space(pattern.time);
    if (trimmed.empty()) return fail("指定時刻セットに時刻が入力されていません。");
    if (!is_set_time(trimmed)) return fail("指定時刻セットの時刻形式が不正です: " + pattern.time);
  }
  return {};
}

}  // namespace

// A range whose from is not below its to is skipped whatever its step, so a fixed value such as 5
// to 5 may carry step 0. The test is written as a negation so that a NaN step is refused as well.
Result<void> check_range_steps(std::span<const ParamRange> ranges) {
  for (const auto& range : ranges) {
    if (range.from < range.to && !(range.step > 0)) {
      return fail("刻みは 0 より大きい値で指定してください: " + range.name);
    }
  }
  return {};
}

// The limit is inclusive: a total equal to it passes.
Result<void> check_evaluation_limit(uint64_t total, uint64_t limit) {
  if (total <= limit) return {};
  return fail("検証する組合せが多すぎます: 最大 " + std::to_string(total) + " 通り（上限 " +
              std::to_string(limit) + " 通り）。範囲を狭めるか刻みを大きくしてください。");
}

Result<void> validate_optimization_request(const OptimizationRequest& request) {
  const BacktestRequest& base = request.base_params;
  if (auto params = models::backtest::validate_backtest_params(base); !params) return params;

  if (is_journal_mode(base)) {
    for (const auto& range : request.param_ranges) {
      if (range.name == "signal_bar_stop_offset" || range.name == "use_reverse_signal") {
        return fail("売買記録ではこの項目は最適化できません（" + range.name + "）");
      }
    }
    // Presence alone is refused here, so an empty list of patterns fails too.
    if (request.entry_patterns) return fail("売買記録ではエントリーパターンは使えません。");
  } else if (request.entry_patterns) {
    for (const auto& pattern : *request.entry_patterns) {
      const EntryKind kind = entry_kind_of(pattern.entry_signal);
      // Only the two IR kinds have their window checked; a pattern of another kind passes whatever
      // its IR times hold.
      if (kind != EntryKind::IrBreakout && kind != EntryKind::IrPullback) continue;
      if (auto window = models::backtest::validate_ir_window(pattern.ir_start, pattern.ir_end,
                                                             "IR のエントリーパターン");
          !window) {
        return window;
      }
    }
  }

  if (auto periods = filter_param::validate_filter_param_ranges(request.param_ranges, base);
      !periods) {
    return periods;
  }
  if (auto lengths = check_length_ranges(request.param_ranges); !lengths) return lengths;
  // Comes before count_combinations, so no range with from below to reaches the count with a zero,
  // negative or NaN step.
  if (auto steps = check_range_steps(request.param_ranges); !steps) return steps;

  // The bound counts the grid before the filter-period constraint thins it:
  // the most the run can plan. The filter-period bound is the tighter one, so
  // it is the one a grid past both names.
  const uint64_t planned =
      saturating_mul(count_combinations(request.param_ranges), pattern_multiplier(request));
  if (filter_param::has_filter_param(request.param_ranges)) {
    if (auto limit = check_evaluation_limit(planned, kMaxFilterPeriodEvaluations); !limit) {
      return limit;
    }
  }
  if (auto limit = check_evaluation_limit(planned, kMaxEvaluations); !limit) return limit;

  if (request.weekday_patterns) {
    if (auto days = check_weekday_patterns(*request.weekday_patterns); !days) return days;
  }
  if (request.timed_patterns) {
    if (auto times = check_timed_patterns(*request.timed_patterns); !times) return times;
  }
  return {};
}

}  // namespace zu225_vavivavu::engine::local::optimizer
