#pragma once
// Summaries of a day query over the trading days in scope: a histogram of
// one value, the value at a top percentage of its distribution, and a funnel
// per condition group. Values and verdicts come from the day query's own
// evaluation, so every number here is the number the day search judges.
// Nothing fails: unreadable days are counted as unavailable. Everything here
// is pure, so any thread may call it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::models::day_stats {

using day_query::DayEvalContext;
using day_query::Group;
using day_query::ValueSpec;

struct Bin {
  double from = 0;  // lower edge
  double to = 0;    // upper edge
  uint64_t count = 0;

  friend bool operator==(const Bin&, const Bin&) = default;
};

struct Histogram {
  /// Absent when there are no values.
  std::optional<double> min;
  std::optional<double> max;
  /// In ascending order.
  std::vector<Bin> bins;
  /// Every value read, ascending.
  std::vector<double> values;
  /// The number of values.
  uint64_t count = 0;
  /// Days in scope without a value.
  uint64_t unavailable = 0;
  /// Days flagged out of scope; count + unavailable + out_of_scope is the
  /// number of rows.
  uint64_t out_of_scope = 0;

  friend bool operator==(const Histogram&, const Histogram&) = default;
};

struct FunnelStep {
  /// The condition's position in its group, from 0.
  uint64_t index = 0;
  /// Days still matching after this condition.
  uint64_t remaining = 0;
  /// Days dropped here because the condition could not be judged.
  uint64_t unavailable = 0;

  friend bool operator==(const FunnelStep&, const FunnelStep&) = default;
};

struct GroupFunnel {
  /// One per condition, in condition order; none for an empty group.
  std::vector<FunnelStep> steps;
  /// The days in scope the funnel starts from.
  uint64_t start = 0;

  friend bool operator==(const GroupFunnel&, const GroupFunnel&) = default;
};

/// The normalised values of the spec on the days in scope, in `bins` equal
/// bins from the smallest to the largest (0 bins count as 1); a single bin
/// when all values are (nearly) equal.
Histogram histogram(const ValueSpec& spec, const DayEvalContext& context, size_t bins);

/// The value at the top `percent` of the spec's values on the days in
/// scope: 0 the largest, 100 the smallest, 50 the median (the upper middle
/// value of an even count). Absent without values or for a percent outside
/// 0 to 100.
std::optional<double> top_percentile(const ValueSpec& spec, const DayEvalContext& context,
                                     double percent);

/// Per group in group order: the days in scope, filtered by each condition
/// in turn as if all of them had to hold (`at_least` plays no part).
std::vector<GroupFunnel> funnel(std::span<const Group> groups, const DayEvalContext& context);

}  // namespace zu225_vavivavu::models::day_stats

namespace zu225_vavivavu::platform::json {

// Bins, funnels and steps are written through json::to_value, whose objects
// sort their members by key; these lists keep the records' field order.
// clang-format off
template <>
struct Record<models::day_stats::Bin> {
  using T = models::day_stats::Bin;
  static constexpr std::string_view name = "Bin";
  static constexpr auto fields = json::fields(
      required("from", &T::from),
      required("to", &T::to),
      required("count", &T::count));
};

template <>
struct Record<models::day_stats::Histogram> {
  using T = models::day_stats::Histogram;
  static constexpr std::string_view name = "Histogram";
  static constexpr auto fields = json::fields(
      optional("min", &T::min),
      optional("max", &T::max),
      required("bins", &T::bins),
      required("values", &T::values),
      required("count", &T::count),
      required("unavailable", &T::unavailable),
      required("out_of_scope", &T::out_of_scope));
};

template <>
struct Record<models::day_stats::FunnelStep> {
  using T = models::day_stats::FunnelStep;
  static constexpr std::string_view name = "FunnelStep";
  static constexpr auto fields = json::fields(
      required("index", &T::index),
      required("remaining", &T::remaining),
      required("unavailable", &T::unavailable));
};

template <>
struct Record<models::day_stats::GroupFunnel> {
  using T = models::day_stats::GroupFunnel;
  static constexpr std::string_view name = "GroupFunnel";
  static constexpr auto fields = json::fields(
      required("steps", &T::steps),
      required("start", &T::start));
};
// clang-format on

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::day_stats::Bin>;
extern template struct Compiled<models::day_stats::Histogram>;
extern template struct Compiled<models::day_stats::FunnelStep>;
extern template struct Compiled<models::day_stats::GroupFunnel>;

}  // namespace zu225_vavivavu::platform::json
