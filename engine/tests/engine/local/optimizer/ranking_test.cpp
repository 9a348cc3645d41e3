/*
 * Tests how evaluated candidates are scored, ordered and turned into result rows. The helpers
 * build statistics, give each candidate a sort value and pass the list to rank_candidates, which
 * sorts it in place; the tests then compare the combination indexes. Ties fall back to total_pnl,
 * then to the combination index, then to the order of evaluation. Composite scores need the whole
 * candidate list at once, because each quantity is scaled over the span found in it. The last test
 * takes ranked entries on to fill_ranked_rows, which looks up their parameters in the grid by
 * combination index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/local/optimizer.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
using opt::EvalEntry;
using opt::SortMetric;
using opt::TradeStatistics;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The defaults are the same for all rows, so a test that varies one quantity leaves the others
// tied.
TradeStatistics stats(double pnl, double pf = 1, double win_rate = 50, double drawdown = 100,
                      uint64_t trades = 10) {
  TradeStatistics s;
  s.total_pnl = pnl;
  s.profit_factor = pf;
  s.win_rate = win_rate;
  s.max_drawdown = drawdown;
  s.total_trades = trades;
  return s;
}

// Candidates in evaluation order, combination index i, sort values by metric
// (or by composite score), ranked.
std::vector<EvalEntry> ranked(const std::vector<TradeStatistics>& all, SortMetric metric,
                              const opt::CompositeWeights& weights = {}) {
  std::vector<EvalEntry> out;
  for (size_t i = 0; i < all.size(); ++i) {
    out.push_back(EvalEntry{{}, all[i], i, opt::sort_value_for(metric, all[i])});
  }
  // A composite score depends on the other candidates, so it can't come from one row's statistics;
  // the values set in the loop above are replaced here.
  if (metric == SortMetric::Composite) {
    const std::vector<double> scores = opt::compute_composite_scores(all, weights);
    for (size_t i = 0; i < out.size(); ++i) out[i].sort_value = scores[i];
  }
  opt::rank_candidates(out);
  return out;
}

std::vector<uint64_t> order(const std::vector<EvalEntry>& entries) {
  std::vector<uint64_t> out;
  for (const EvalEntry& e : entries) out.push_back(e.combination_index);
  return out;
}

}  // namespace

// With equal statistics no quantity has a span to scale over, and the score must be 50 rather than
// the result of a division by zero. Score and total_pnl then tie, which leaves the combination
// index to decide.
TEST(CompositeScore, EqualStatisticsScoreFiftyAndKeepGridOrder) {
  const std::vector<TradeStatistics> same(4, stats(1000, 1.5, 55, 200, 12));
  for (const double s : opt::compute_composite_scores(same, {})) EXPECT_DOUBLE_EQ(s, 50);
  EXPECT_EQ(order(ranked(same, SortMetric::Composite)), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(CompositeScore, WeightsChooseTheQuantitiesAndAllZeroGivesZero) {
  const std::vector<TradeStatistics> all = {stats(-100), stats(300), stats(100)};
  // The totals span -100 to 300, so 100 scores (100 + 100) / 400 = 50 percent of the way.
  EXPECT_EQ(opt::compute_composite_scores(all, {1, 0, 0, 0, 0}), (std::vector<double>{0, 100, 50}));
  EXPECT_EQ(opt::compute_composite_scores(all, {0, 0, 0, 0, 0}), (std::vector<double>{0, 0, 0}));
  // All weights 0 rank by total_pnl.
  EXPECT_EQ(order(ranked(all, SortMetric::Composite, {0, 0, 0, 0, 0})),
            (std::vector<uint64_t>{1, 2, 0}));

  // The drawdown is reversed: the smallest scores 100.
  const std::vector<TradeStatistics> dd = {stats(0, 1, 50, 300), stats(0, 1, 50, -100),
                                           stats(0, 1, 50, 200)};
  // A drawdown counts by its size, so -100 is taken as 100. The span is then 100 to 300, and 200
  // scores (300 - 200) / 200 = 50 percent.
  EXPECT_EQ(opt::compute_composite_scores(dd, {0, 0, 0, 1, 0}), (std::vector<double>{0, 100, 50}));
  // Default weights: 35 / 25 / 20 / 15 / 5, each over its own span.
  const std::vector<TradeStatistics> mixed = {stats(0, 1, 40, 100, 10), stats(100, 2, 60, 300, 20)};
  const std::vector<double> s = opt::compute_composite_scores(mixed, {});
  // The first row is worst in everything but drawdown, so it gets that weight alone, 15; the
  // second gets 35 + 25 + 20 + 5 = 85.
  EXPECT_DOUBLE_EQ(s[0], 15);
  EXPECT_DOUBLE_EQ(s[1], 85);
}

// One candidate without a losing trade (profit factor +inf) must neither get
// a NaN score nor flatten the other candidates' profit-factor terms to 0.
TEST(CompositeScore, AnInfiniteProfitFactorCountsAsTheBestAndLeavesTheOthersScaled) {
  const std::vector<TradeStatistics> all = {stats(0, 1), stats(0, 3), stats(0, kInf), stats(0, 2)};
  // The span is taken over the finite factors 1 to 3, so 2 scores 50, while +inf is given the same
  // 100 as the best finite one.
  EXPECT_EQ(opt::compute_composite_scores(all, {0, 1, 0, 0, 0}),
            (std::vector<double>{0, 100, 100, 50}));
  const std::vector<double> scores = opt::compute_composite_scores(all, {});
  for (const double s : scores) EXPECT_TRUE(std::isfinite(s)) << s;
  // Equal profit-factor terms of 3 and +inf: the earlier combination first.
  EXPECT_EQ(order(ranked(all, SortMetric::Composite)), (std::vector<uint64_t>{1, 2, 3, 0}));

  // Under "ProfitFactor" +inf is simply the largest value; two of them tie
  // and fall back to total_pnl.
  const std::vector<TradeStatistics> pf = {stats(10, 2), stats(5, kInf), stats(50, kInf),
                                           stats(0, 0)};
  EXPECT_EQ(order(ranked(pf, SortMetric::ProfitFactor)), (std::vector<uint64_t>{2, 1, 0, 3}));
}

TEST(Ranking, NanSortValuesGoLastAndTheOrderStaysConsistent) {
  // NaN against numbers in every position: a comparison that is no strict
  // weak order lets std::stable_sort scramble or read out of bounds.
  std::vector<EvalEntry> entries;
  // Values repeat every 11 steps, so there are ties to break: 1, 23 and 34 share the value 7 and
  // must come out as 23, 34, 1 by their totals 3, 2 and 1. Candidates 3, 27 and 39 have a NaN
  // value and the same total, 3, so their index decides.
  for (uint64_t i = 0; i < 40; ++i) {
    const double value = i % 3 == 0 ? kNan : static_cast<double>((i * 7) % 11);
    const double pnl = i % 5 == 0 ? kNan : static_cast<double>(i % 4);
    entries.push_back(EvalEntry{{}, stats(pnl), i, value});
  }
  opt::rank_candidates(entries);
  ASSERT_EQ(entries.size(), 40u);
  bool seen_nan = false;
  for (size_t k = 0; k < entries.size(); ++k) {
    const bool nan = std::isnan(entries[k].sort_value);
    EXPECT_FALSE(seen_nan && !nan) << "a number after NaN at " << k;
    seen_nan = seen_nan || nan;
    if (k == 0) continue;
    const EvalEntry& a = entries[k - 1];
    const EvalEntry& b = entries[k];
    // NaN never compares equal to itself, so two NaN values have to be recognised as a tie
    // explicitly.
    const bool same_value =
        (std::isnan(a.sort_value) && std::isnan(b.sort_value)) || a.sort_value == b.sort_value;
    if (!same_value) {
      EXPECT_TRUE(std::isnan(b.sort_value) || a.sort_value > b.sort_value) << k;
      continue;
    }
    const bool a_pnl_nan = std::isnan(a.stats.total_pnl);
    const bool b_pnl_nan = std::isnan(b.stats.total_pnl);
    if (a_pnl_nan == b_pnl_nan && (a_pnl_nan || a.stats.total_pnl == b.stats.total_pnl)) {
      // The strict comparison also fails if sorting has duplicated an entry.
      EXPECT_LT(a.combination_index, b.combination_index) << k;
    } else {
      // A NaN total followed by a number fails here, since a comparison with NaN is false; NaN
      // totals must come last within a tie.
      EXPECT_TRUE(b_pnl_nan || a.stats.total_pnl > b.stats.total_pnl) << k;
    }
  }
}

TEST(Ranking, MetricsAndTieBreaks) {
  // "MaxDrawdown": the smaller drawdown first; equal ones by total_pnl.
  EXPECT_EQ(order(ranked({stats(0, 1, 50, 300), stats(0, 1, 50, 100), stats(5, 1, 50, 0),
                          stats(9, 1, 50, 0)},
                         SortMetric::MaxDrawdown)),
            (std::vector<uint64_t>{3, 2, 1, 0}));
  // Totals are equal, so without the win rate the rows would stay in grid order.
  EXPECT_EQ(order(ranked({stats(0, 1, 40), stats(0, 1, 70)}, SortMetric::WinRate)),
            (std::vector<uint64_t>{1, 0}));

  // "PnL" with equal totals: the earlier combination first; one combination
  // under two patterns keeps its evaluation order.
  std::vector<EvalEntry> entries;
  // The pattern index serves as a label that tells apart rows of the same combination. The calls
  // below are made in evaluation order.
  const auto add = [&](uint64_t combination, size_t pattern, double pnl) {
    opt::PatternCase p;
    p.time_filter_pattern = pattern;
    entries.push_back(EvalEntry{p, stats(pnl), combination, pnl});
  };
  add(0, 0, 10);
  add(0, 1, 20);
  add(1, 0, 20);
  add(1, 1, 20);
  add(2, 0, 20);
  add(2, 1, 5);
  opt::rank_candidates(entries);
  std::vector<std::pair<uint64_t, size_t>> got;
  for (const EvalEntry& e : entries)
    got.emplace_back(e.combination_index, *e.pattern.time_filter_pattern);
  // Four rows tie at 20. The pairs {1, 0} and {1, 1} also share their combination index, so a
  // stable sort is what keeps them in this order.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, size_t>>{
                     {0, 1}, {1, 0}, {1, 1}, {2, 0}, {0, 0}, {2, 1}}));
}

TEST(RankedRows, BothListsCarryTheSameRanksAndTopNCutsTheBest) {
  const std::vector<opt::ParamRange> ranges = {{"stop_loss", 10, 70, 10, true}};
  const std::vector<opt::Combination> grid = opt::generate_combinations(ranges, {});
  // Seven values from 10 to 70 plus the off value, which takes index 0, so index i above 0 holds
  // stop 10 * i.
  ASSERT_EQ(grid.size(), 8u);
  std::vector<TradeStatistics> all;
  // Statistics cover indexes 0 to 6 only, so the last combination of the grid must not turn up in
  // the rows.
  for (int i = 0; i < 7; ++i) all.push_back(stats(i * 10.0, 1.5, 40, 50, 3));
  const std::vector<EvalEntry> best = ranked(all, SortMetric::PnL);

  opt::OptimizationResult out;
  // A limit of 20 is above the seven candidates, and the list must stop at seven.
  opt::fill_ranked_rows(out, best, grid, 20);
  ASSERT_EQ(out.results.size(), 7u);
  ASSERT_EQ(out.all_entries.size(), 7u);
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(out.results[k].rank, k + 1);
    EXPECT_EQ(out.all_entries[k].rank, k + 1);
    EXPECT_EQ(out.results[k], static_cast<const opt::OptResultEntry&>(out.all_entries[k]));
  }
  // The best is combination 6 (stop 60); combination 0 is the off value.
  const opt::OptResultEntry& first = out.results[0];
  EXPECT_EQ(first.params, (std::map<std::string, double>{{"stop_loss", 60}}));
  EXPECT_TRUE(first.off_params.empty());
  EXPECT_EQ(first.total_pnl, 60);
  EXPECT_EQ(first.total_trades, 3u);
  EXPECT_EQ(first.win_rate, 40);
  EXPECT_EQ(first.profit_factor, 1.5);
  EXPECT_EQ(first.max_drawdown, 50);
  EXPECT_FALSE(first.time_filter_pattern);
  const opt::OptResultEntry& last = out.all_entries.back();
  // The off value is written as 0 in params, and off_params is what marks it as off rather than a
  // real 0.
  EXPECT_EQ(last.params, (std::map<std::string, double>{{"stop_loss", 0}}));
  EXPECT_EQ(last.off_params, (std::vector<std::string>{"stop_loss"}));

  // The same result object is filled again: all_entries must stay at 7, so old rows are replaced
  // and not appended to. The limit cuts results alone, and a limit of 0 leaves it empty.
  opt::fill_ranked_rows(out, best, grid, 3);
  EXPECT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.all_entries.size(), 7u);
  opt::fill_ranked_rows(out, best, grid, 0);
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.all_entries.size(), 7u);
}
