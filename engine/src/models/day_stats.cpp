/*
 * Sums up one value per day across the evaluation rows as a histogram or a top-share threshold,
 * and counts in funnels how many days survive successive conditions. The histogram and the
 * threshold share one reading step that sorts the readable values ascending, and both rely on that
 * order for their extremes or rank. The funnels bypass it and evaluate conditions day by day. Days
 * out of scope are set aside before a value or condition is evaluated.
 */
#include "zu225_vavivavu/models/day_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::day_stats {

namespace {

using day_query::Verdict;

struct SpecValues {
  std::vector<double> sorted;
  uint64_t unavailable = 0;
  uint64_t out_of_scope = 0;
};

SpecValues read_values(const ValueSpec& spec, const DayEvalContext& context) {
  day_query::ReadCache cache;
  const day_query::PreparedSpec prepared = day_query::prepare(spec, context, cache);
  SpecValues out;
  out.sorted.reserve(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    // Only the flags of existing rows count, so the three counts always add
    // up to the rows.
    if (!context.in_scope(day)) {
      ++out.out_of_scope;
      continue;
    }
    if (const auto v = day_query::value_at(prepared, day)) {
      out.sorted.push_back(v->second);
    } else {
      ++out.unavailable;
    }
  }
  std::sort(out.sorted.begin(), out.sorted.end());
  return out;
}

// The input must be sorted ascending, as the bin edges come from its two ends. With values from 0
// to 10 and 5 bins the width is 2, so a value of 3 gives quotient 1 and lands in the bin from 2 to
// 4.
std::vector<Bin> bins_of(const std::vector<double>& sorted, size_t requested) {
  if (sorted.empty()) return {};
  const double lo = sorted.front();
  const double hi = sorted.back();
  // A flat range would make the width zero and the division below meaningless, so it yields one
  // bin whatever number was requested.
  if (hi - lo < std::numeric_limits<double>::epsilon()) {
    return {Bin{lo, hi, sorted.size()}};
  }
  const size_t n = std::max<size_t>(requested, 1);
  const double width = (hi - lo) / static_cast<double>(n);
  std::vector<Bin> bins(n);
  for (size_t j = 0; j < n; ++j) {
    bins[j].from = static_cast<double>(j) * width + lo;
    bins[j].to = static_cast<double>(j + 1) * width + lo;
  }
  for (const double v : sorted) {
    const double q = std::floor((v - lo) / width);
    // The largest value lands on the top edge and belongs to the last bin.
    size_t j = n - 1;
    // Negated so that a NaN quotient, such as infinity over infinity, goes to bin 0 instead of
    // reaching the integer cast.
    if (!(q >= 0)) {
      j = 0;
    } else if (q < static_cast<double>(n - 1)) {
      j = static_cast<size_t>(q);
    }
    ++bins[j].count;
  }
  return bins;
}

}  // namespace

Histogram histogram(const ValueSpec& spec, const DayEvalContext& context, size_t bins) {
  SpecValues v = read_values(spec, context);
  Histogram out;
  out.count = v.sorted.size();
  out.unavailable = v.unavailable;
  out.out_of_scope = v.out_of_scope;
  if (!v.sorted.empty()) {
    out.min = v.sorted.front();
    out.max = v.sorted.back();
  }
  out.bins = bins_of(v.sorted, bins);
  out.values = std::move(v.sorted);
  return out;
}

std::optional<double> top_percentile(const ValueSpec& spec, const DayEvalContext& context,
                                     double percent) {
  // Written so that NaN is refused as well.
  if (!(percent >= 0.0 && percent <= 100.0)) return std::nullopt;
  const SpecValues v = read_values(spec, context);
  if (v.sorted.empty()) return std::nullopt;
  const size_t count = v.sorted.size();
  // With 10 values and 20 percent this is index 8, leaving two positions from there to the top.
  // Zero percent gives 10, which the next line pulls back to the largest value.
  const double at = std::floor(static_cast<double>(count) * ((100.0 - percent) / 100.0));
  const size_t position = std::min(static_cast<size_t>(at), count - 1);
  return v.sorted[position];
}

std::vector<GroupFunnel> funnel(std::span<const Group> groups, const DayEvalContext& context) {
  std::vector<size_t> start;
  start.reserve(context.rows.size());
  for (size_t day = 0; day < context.rows.size(); ++day) {
    if (context.in_scope(day)) start.push_back(day);
  }
  std::vector<GroupFunnel> out;
  out.reserve(groups.size());
  std::vector<size_t> days;
  day_query::ReadCache cache;
  for (const Group& group : groups) {
    GroupFunnel& f = out.emplace_back();
    f.start = start.size();
    f.steps.reserve(group.conditions.size());
    days = start;
    for (size_t i = 0; i < group.conditions.size(); ++i) {
      const day_query::PreparedCondition prepared =
          day_query::prepare(group.conditions[i], context, cache);
      FunnelStep step;
      step.index = i;
      size_t kept = 0;
      // Survivors are packed to the front of the same vector. The write position never passes the
      // read position, and resizing waits until the loop ends, so the iteration stays valid.
      for (const size_t day : days) {
        const Verdict verdict = day_query::evaluate_condition(prepared, day).verdict;
        if (verdict == Verdict::Match) {
          days[kept++] = day;
        } else if (verdict == Verdict::Unavailable) {
          // An unavailable day is dropped like a failed one, so this counts only days that passed
          // the group's earlier conditions.
          ++step.unavailable;
        }
      }
      days.resize(kept);
      step.remaining = kept;
      f.steps.push_back(step);
    }
  }
  return out;
}

}  // namespace zu225_vavivavu::models::day_stats

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::day_stats::Bin>;
template struct Compiled<models::day_stats::Histogram>;
template struct Compiled<models::day_stats::FunnelStep>;
template struct Compiled<models::day_stats::GroupFunnel>;

}  // namespace zu225_vavivavu::platform::json
