#include <algorithm>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/engine/local/optimizer.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

// Smallest and largest of the finite values seen. Infinities and NaN stay out
// of the span: one candidate without a losing trade (profit factor +inf) would
// otherwise stretch the span to infinity and scale every finite value to 0.
struct FiniteSpan {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  void add(double x) {
    if (!std::isfinite(x)) return;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }

  // 0 .. 1 over the span, 0.5 when all finite values are equal; +inf is the
  // best (1), -inf the worst (0), NaN stays NaN.
  double scale(double x) const {
    if (std::isnan(x)) return x;
    if (x == std::numeric_limits<double>::infinity()) return 1;
    if (x == -std::numeric_limits<double>::infinity()) return 0;
    if (hi == lo) return 0.5;
    return (x - lo) / (hi - lo);
  }
};

// -1 when `a` goes first, 1 when `b` does, 0 when neither: larger first, NaN
// after every number and equal to another NaN, so that the comparison stays a
// strict weak order.
int larger_first(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

bool ranks_before(const EvalEntry& a, const EvalEntry& b) {
  if (const int c = larger_first(a.sort_value, b.sort_value)) return c < 0;
  if (const int c = larger_first(a.stats.total_pnl, b.stats.total_pnl)) return c < 0;
  return a.combination_index < b.combination_index;
}

}  // namespace

double sort_value_for(SortMetric metric, const TradeStatistics& stats) {
  switch (metric) {
    case SortMetric::PnL:
      return stats.total_pnl;
    case SortMetric::ProfitFactor:
      return stats.profit_factor;
    case SortMetric::WinRate:
      return stats.win_rate;
    case SortMetric::MaxDrawdown:
      return -stats.max_drawdown;
    case SortMetric::Composite:
      return 0;
  }
  return 0;
}

std::vector<double> compute_composite_scores(std::span<const TradeStatistics> stats,
                                             const CompositeWeights& weights) {
  std::vector<double> scores(stats.size(), 0.0);
  const double total =
      weights.pnl + weights.pf + weights.win_rate + weights.max_dd + weights.trades;
  if (total == 0) return scores;

  FiniteSpan pnl, pf, win_rate, drawdown, trades;
  for (const TradeStatistics& s : stats) {
    pnl.add(s.total_pnl);
    pf.add(s.profit_factor);
    win_rate.add(s.win_rate);
    drawdown.add(std::abs(s.max_drawdown));
    trades.add(static_cast<double>(s.total_trades));
  }
  for (size_t i = 0; i < stats.size(); ++i) {
    const TradeStatistics& s = stats[i];
    const double sum = weights.pnl * pnl.scale(s.total_pnl) +
                       weights.pf * pf.scale(s.profit_factor) +
                       weights.win_rate * win_rate.scale(s.win_rate) +
                       weights.max_dd * (1 - drawdown.scale(std::abs(s.max_drawdown))) +
                       weights.trades * trades.scale(static_cast<double>(s.total_trades));
    scores[i] = sum / total * 100;
  }
  return scores;
}

void rank_candidates(std::vector<EvalEntry>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
}

void fill_ranked_rows(OptimizationResult& out, std::span<const EvalEntry> ranked,
                      std::span<const Combination> combinations, uint64_t top_n) {
  out.all_entries.clear();
  out.all_entries.reserve(ranked.size());
  for (size_t k = 0; k < ranked.size(); ++k) {
    const EvalEntry& e = ranked[k];
    const Combination& combination = combinations[e.combination_index];
    HeatmapEntry row;
    row.rank = k + 1;
    row.params = combo_to_param_map(combination);
    row.off_params = extract_off_params(combination);
    row.total_pnl = e.stats.total_pnl;
    row.total_trades = e.stats.total_trades;
    row.win_rate = e.stats.win_rate;
    row.profit_factor = e.stats.profit_factor;
    row.max_drawdown = e.stats.max_drawdown;
    row.time_filter_pattern = e.pattern.time_filter_pattern;
    row.entry_pattern = e.pattern.entry_pattern;
    row.weekday_pattern = e.pattern.weekday_pattern;
    row.timed_pattern = e.pattern.timed_pattern;
    out.all_entries.push_back(std::move(row));
  }
  const size_t best = static_cast<size_t>(std::min<uint64_t>(top_n, out.all_entries.size()));
  out.results.assign(out.all_entries.begin(), out.all_entries.begin() + best);
}

}  // namespace zu225_vavivavu::engine::local::optimizer
