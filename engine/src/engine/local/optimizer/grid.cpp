#include <algorithm>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return kU64Max;
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return kU64Max;
  return out;
}

// Calls emit(v) for each number of the range's walk; returns how many. The
// walk ends where the value stops increasing (a step of 0 or below, or one
// too small to move the value), and after kMaxRangeValues values.
template <class Emit>
uint64_t walk_numbers(const ParamRange& range, Emit&& emit) {
  const bool skips_zero = range.name == "target_profit";
  const double zero_band = std::max(std::abs(range.step) * 0.5, 1e-9);
  const double upper = range.to + range.step * 0.01;
  uint64_t emitted = 0;
  uint64_t walked = 0;
  for (double v = range.from; v <= upper && walked < kMaxRangeValues; ++walked) {
    // A profit target of (nearly) zero is never a candidate.
    if (!(skips_zero && std::abs(v) < zero_band)) {
      emit(v);
      ++emitted;
    }
    const double next = v + range.step;
    if (!(next > v)) break;
    v = next;
  }
  return emitted;
}

// The numbers of a walk cut short at kMaxRangeValues, taken from the span
// the range covers: the request check names this count in its refusal, so it
// must be the range's and not the cut's.
uint64_t uncut_number_count(const ParamRange& range, uint64_t walked) {
  const long double upper = static_cast<long double>(range.to) + range.step * 0.01L;
  const long double span = (upper - range.from) / range.step;
  long double count = std::floor(span) + 1;
  if (range.name == "target_profit" && range.from <= 0 && upper >= 0) count -= 1;
  if (!(count > static_cast<long double>(walked))) return walked;
  if (count >= static_cast<long double>(kU64Max)) return kU64Max;
  return static_cast<uint64_t>(count);
}

uint64_t range_value_count(const ParamRange& range) {
  uint64_t numbers = walk_numbers(range, [](double) {});
  if (numbers >= kMaxRangeValues - 1) numbers = uncut_number_count(range, numbers);
  return std::max<uint64_t>(1, saturating_add(numbers, range.include_off ? 1 : 0));
}

// The length of a pattern list that is present, with the floor of 1 for the
// de-duplicated kinds.
template <class List>
uint64_t factor(const std::optional<List>& list) {
  return list ? static_cast<uint64_t>(list->size()) : 1;
}

// Full-width spaces count as white space: they are easy to type next to
// Japanese text.
std::string_view trim(std::string_view s) {
  return platform::text::trim_white_space(s);
}

}  // namespace

std::vector<CandidateValue> range_values(const ParamRange& range) {
  std::vector<CandidateValue> out;
  if (range.include_off) out.emplace_back(std::nullopt);
  walk_numbers(range, [&](double v) { out.emplace_back(v); });
  if (out.empty()) out.emplace_back(range.from);
  return out;
}

std::vector<Combination> generate_combinations(std::span<const ParamRange> ranges,
                                               const BacktestRequest& base) {
  const size_t n = ranges.size();
  std::vector<std::vector<CandidateValue>> values;
  values.reserve(n);
  uint64_t total = 1;
  for (const auto& range : ranges) {
    values.push_back(range_values(range));
    total = saturating_mul(total, values.back().size());
  }
  const bool filtered = filter_param::has_filter_param(ranges);

  std::vector<Combination> out;
  // A grid beyond the request checks' bound is not planned for in advance.
  if (!filtered && total <= 2 * kMaxRangeValues) out.reserve(total);
  // An odometer over the value lists, the last range turning fastest.
  std::vector<size_t> at(n, 0);
  for (;;) {
    Combination combination;
    combination.reserve(n);
    for (size_t i = 0; i < n; ++i) combination.push_back(ParamPair{&ranges[i], values[i][at[i]]});
    if (!filtered || filter_param::combo_satisfies_filter_constraints(combination, base)) {
      out.push_back(std::move(combination));
    }
    size_t i = n;
    while (i > 0) {
      --i;
      if (++at[i] < values[i].size()) break;
      at[i] = 0;
      if (i == 0) return out;
    }
    if (n == 0) return out;
  }
}

uint64_t count_combinations(std::span<const ParamRange> ranges) {
  uint64_t total = 1;
  for (const auto& range : ranges) total = saturating_mul(total, range_value_count(range));
  return total;
}

uint64_t pattern_multiplier(const OptimizationRequest& request) {
  uint64_t out =
      saturating_mul(factor(request.time_filter_patterns), factor(request.entry_patterns));
  if (request.weekday_patterns) {
    out = saturating_mul(
        out, std::max<uint64_t>(1, dedup_weekday_patterns(*request.weekday_patterns).size()));
  }
  if (request.timed_patterns) {
    out = saturating_mul(
        out, std::max<uint64_t>(1, dedup_timed_patterns(*request.timed_patterns).size()));
  }
  return out;
}

uint64_t count_total_evaluations(const OptimizationRequest& request) {
  uint64_t grid = 0;
  if (filter_param::has_filter_param(request.param_ranges)) {
    // The period constraint reads only the filter-period pairs: the filtered
    // grid is their own filtered grid times the other ranges, and counting it
    // so never builds the whole grid.
    std::vector<ParamRange> filter_ranges;
    uint64_t others = 1;
    for (const auto& range : request.param_ranges) {
      if (filter_param::is_filter_param_key(range.name))
        filter_ranges.push_back(range);
      else
        others = saturating_mul(others, range_value_count(range));
    }
    grid = saturating_mul(generate_combinations(filter_ranges, request.base_params).size(), others);
  } else {
    grid = count_combinations(request.param_ranges);
  }
  return saturating_mul(grid, pattern_multiplier(request));
}

std::vector<std::vector<uint8_t>> dedup_weekday_patterns(
    std::span<const WeekdayPatternReq> patterns) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& pattern : patterns) {
    std::vector<uint8_t> days;
    for (const uint8_t d : pattern.days) {
      if (d <= 5) days.push_back(d);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    if (days.empty() || std::find(out.begin(), out.end(), days) != out.end()) continue;
    out.push_back(std::move(days));
  }
  return out;
}

std::vector<std::string> dedup_timed_patterns(std::span<const TimedPatternReq> patterns) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    const std::string_view time = trim(pattern.time);
    if (time.empty() || std::find(out.begin(), out.end(), time) != out.end()) continue;
    out.emplace_back(time);
  }
  return out;
}

std::optional<std::vector<uint8_t>> resolve_weekday_filter(const std::vector<uint8_t>& days) {
  if (days.size() >= 6) return std::nullopt;
  return days;
}

std::map<std::string, double> combo_to_param_map(const Combination& combination) {
  std::map<std::string, double> out;
  for (const auto& pair : combination) {
    out.insert_or_assign(std::string(pair.name()), pair.value.value_or(0.0));
  }
  return out;
}

std::vector<std::string> extract_off_params(const Combination& combination) {
  std::vector<std::string> out;
  for (const auto& pair : combination) {
    if (pair.is_off()) out.emplace_back(pair.name());
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::local::optimizer
