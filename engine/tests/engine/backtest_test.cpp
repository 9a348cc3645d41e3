/*
 * Checks run_backtest() from the outside: which trades and chart bars the date limits keep, how
 * the figures follow from the kept trades, and when the bars are aggregated first. Most tests feed
 * it a zigzag series whose entries are known in advance, with request_of() giving the matching
 * settings. The flag passed last says whether the bars are parents already. Records are compared
 * as JSON text, which covers all the fields written there at once.
 */
#include "zu225_vavivavu/engine/backtest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::backtest;
using zu225_vavivavu::models::backtest::TradeDetail;
using zu225_vavivavu::models::backtest::TradeStatistics;
using zu225_vavivavu::platform::civil_time::DateTime;
namespace json = zu225_vavivavu::platform::json;
namespace stats = zu225_vavivavu::engine::stats;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// The settings make zigzag() predictable: a band of one bar is broken by each following bar, and
// the target of 1000 is far beyond its moves of 5 and 10, so positions end by reversal. An absent
// date leaves that side open.
BacktestRequest request_of(std::optional<std::string> start, std::optional<std::string> end) {
  BacktestRequest r;
  r.timeframe_minutes = 1;
  r.hl_band_length = 1;
  r.mintick = 5;
  r.target_profit = 1000;
  r.start_date = std::move(start);
  r.end_date = std::move(end);
  return r;
}

// One bar per Japan time, breaking the bar before alternately downwards and
// upwards, so that with a band of one bar every bar from the second on
// reverses the position: the trades enter at every bar but the first and the
// last.
std::vector<OhlcBar> zigzag(const std::vector<DateTime>& times) {
  std::vector<OhlcBar> bars;
  int64_t high = 30'100;
  int64_t low = 30'000;
  for (size_t i = 0; i < times.size(); ++i) {
    // Taken before the limits move, so each bar opens at the middle of the bar before. Bar 1 opens
    // at 30050, has high 30095 and low 29990, and closes at 30042, since integer division drops
    // the half.
    const int64_t open = (high + low) / 2;
    if (i > 0 && i % 2 == 1) {
      // An odd bar breaks the low by 10 while its high stays 5 under the last one, so just one
      // side is broken. Even bars mirror this, and over two bars the range widens by 5 at each
      // end.
      high -= 5;
      low -= 10;
    } else if (i > 0) {
      high += 10;
      low += 5;
    }
    bars.push_back(synthetic::make_bar(times[i], open, high, low, (high + low) / 2));
  }
  return bars;
}

// Entry times stand for the trades, because in a zigzag each bar gives at most one entry.
std::vector<std::string> entries(const BacktestResult& r) {
  std::vector<std::string> out;
  for (const TradeDetail& t : r.trades) out.push_back(t.entry_datetime.str());
  return out;
}

std::vector<std::string> bar_times(const BacktestResult& r) {
  std::vector<std::string> out;
  for (const auto& b : r.bars) out.push_back(b.datetime_jst);
  return out;
}

TEST(RunBacktest, StartDateKeepsItsWholeFirstDay) {
  const std::vector<OhlcBar> bars = zigzag({{{2024, 1, 4}, 23, 57, 0},
                                            {{2024, 1, 4}, 23, 58, 0},
                                            {{2024, 1, 4}, 23, 59, 0},
                                            {{2024, 1, 5}, 0, 0, 0},
                                            {{2024, 1, 5}, 0, 1, 0},
                                            {{2024, 1, 5}, 0, 2, 0}});
  const BacktestResult all = run_backtest(bars, request_of(std::nullopt, std::nullopt), true);
  // Six bars give four entries, at the second to the fifth bar. This unfiltered run is the
  // reference for the filtered one below.
  ASSERT_EQ(entries(all), (std::vector<std::string>{"2024-01-04 23:58", "2024-01-04 23:59",
                                                    "2024-01-05 00:00", "2024-01-05 00:01"}));
  EXPECT_EQ(bar_times(all).size(), 6u);

  // The limit is applied to the results and not to the input. If the earlier bars were cut off
  // first, 00:00 would be the first bar of the run and could have no entry.
  const BacktestResult from = run_backtest(bars, request_of("2024-01-05", std::nullopt), true);
  EXPECT_EQ(entries(from), (std::vector<std::string>{"2024-01-05 00:00", "2024-01-05 00:01"}));
  EXPECT_EQ(bar_times(from),
            (std::vector<std::string>{"2024-01-05 00:00", "2024-01-05 00:01", "2024-01-05 00:02"}));
  // The remaining trades are the unfiltered ones, unchanged and in order.
  EXPECT_EQ(json::to_text(from.trades[0]), json::to_text(all.trades[2]));
  // Entries 2 and 3 of the full run are the first two on 5 January, so equal text means that the
  // filter renumbers or recalculates nothing within a trade.
  EXPECT_EQ(json::to_text(from.trades[1]), json::to_text(all.trades[3]));
}

TEST(RunBacktest, EndDateKeepsEveryMinuteOfItsDay) {
  // The end of 31 January in Japan is 15:00 UTC, so comparing these Japan times with a limit in
  // UTC would lose the 15:00 bar.
  const std::vector<OhlcBar> bars = zigzag({{{2024, 1, 31}, 14, 58, 0},
                                            {{2024, 1, 31}, 14, 59, 0},
                                            {{2024, 1, 31}, 15, 0, 0},
                                            {{2024, 2, 1}, 0, 0, 0},
                                            {{2024, 2, 1}, 0, 1, 0},
                                            {{2024, 2, 1}, 0, 2, 0}});
  const BacktestResult r = run_backtest(bars, request_of(std::nullopt, "2024-01-31"), true);
  // The trade entered at 15:00 is reversed by the next bar, on 1 February, and is still kept: the
  // entry date decides, not the exit date.
  EXPECT_EQ(entries(r), (std::vector<std::string>{"2024-01-31 14:59", "2024-01-31 15:00"}));
  EXPECT_EQ(bar_times(r),
            (std::vector<std::string>{"2024-01-31 14:58", "2024-01-31 14:59", "2024-01-31 15:00"}));
  // With the same day as start and end, the range is that whole day and not empty.
  const BacktestResult both = run_backtest(bars, request_of("2024-01-31", "2024-01-31"), true);
  EXPECT_EQ(entries(both), entries(r));
}

TEST(RunBacktest, FiguresCurveAndChartBarsOfTheKeptTrades) {
  const std::vector<OhlcBar> bars = zigzag({{{2024, 3, 5}, 9, 0, 0},
                                            {{2024, 3, 5}, 9, 1, 0},
                                            {{2024, 3, 5}, 9, 2, 0},
                                            {{2024, 3, 5}, 9, 3, 0},
                                            {{2024, 3, 5}, 9, 4, 0},
                                            {{2024, 3, 5}, 9, 5, 0},
                                            {{2024, 3, 5}, 9, 6, 0}});
  const BacktestRequest request = request_of("2024-03-05", "2024-03-05");
  const BacktestResult r = run_backtest(bars, request, true);
  // Seven bars give entries at bars 1 to 5. The odd ones break downwards and make three shorts,
  // and the even ones break upwards and make two longs.
  ASSERT_EQ(r.trades.size(), 5u);
  std::vector<TradeDetail> longs;
  std::vector<TradeDetail> shorts;
  for (const TradeDetail& t : r.trades) (t.direction == "long" ? longs : shorts).push_back(t);
  EXPECT_EQ(longs.size(), 2u);
  EXPECT_EQ(shorts.size(), 3u);
  // The figures are recalculated here from the returned trades, so they must describe the kept
  // trades, split by direction and in the same order.
  EXPECT_EQ(json::to_text(r.stats_all), json::to_text(stats::calc_statistics(r.trades)));
  EXPECT_EQ(json::to_text(r.stats_long), json::to_text(stats::calc_statistics(longs)));
  EXPECT_EQ(json::to_text(r.stats_short), json::to_text(stats::calc_statistics(shorts)));
  EXPECT_EQ(r.equity_curve, stats::calc_equity_curve(r.trades));
  EXPECT_EQ(r.params, request);

  ASSERT_EQ(r.bars.size(), bars.size());
  EXPECT_EQ(r.bars[1].datetime_jst, "2024-03-05 09:01");
  // Worked from zigzag(): the open is (30100 + 30000) / 2, the high 30100 - 5, the low 30000 - 10
  // and the close 60085 / 2 rounded down.
  EXPECT_EQ(r.bars[1].open, 30'050);
  EXPECT_EQ(r.bars[1].high, 30'095);
  EXPECT_EQ(r.bars[1].low, 29'990);
  EXPECT_EQ(r.bars[1].close, 30'042);

  // Nothing of the later run is filled in.
  EXPECT_TRUE(r.candidate_entries.empty());
  EXPECT_TRUE(r.projected_trades.empty());
  EXPECT_FALSE(r.projected_stats_all || r.projected_stats_long || r.projected_stats_short);
  EXPECT_TRUE(r.projected_equity_curve.empty());
  EXPECT_FALSE(r.pb_trend_turn_coverage || r.effective_start || r.warning || r.perf_debug);
  EXPECT_TRUE(r.indicator_lines.empty() && r.mtf_indicator_lines.empty());
  EXPECT_TRUE(r.peaks_bottoms.empty());
  EXPECT_FALSE(r.entry_funnel || r.entry_rejections || r.unit_stats);
}

TEST(RunBacktest, NoBarsGiveZeroFiguresAndNothingElse) {
  // Both routes must cope with an empty series, with aggregation and without it, and a date range
  // that matches nothing must not matter.
  for (const bool parent : {true, false}) {
    const BacktestResult r = run_backtest({}, request_of("2024-01-05", "2024-01-31"), parent);
    EXPECT_TRUE(r.trades.empty());
    // A default TradeStatistics is the zero result, so the figures are present even when there was
    // nothing to count.
    EXPECT_EQ(json::to_text(r.stats_all), json::to_text(TradeStatistics{}));
    EXPECT_EQ(json::to_text(r.stats_long), json::to_text(TradeStatistics{}));
    EXPECT_EQ(json::to_text(r.stats_short), json::to_text(TradeStatistics{}));
    EXPECT_TRUE(r.equity_curve.empty());
    EXPECT_TRUE(r.bars.empty());
  }
}

// Minute bars become 5-minute parents unless the flag says they already are
// the parents.
TEST(RunBacktest, TheFlagDecidesWhetherBarsAreAggregated) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 5};
  const std::vector<OhlcBar> minutes = synthetic::minute_bars(options);
  BacktestRequest request = request_of(std::nullopt, std::nullopt);
  request.timeframe_minutes = 5;
  request.hl_band_length = 10;

  // With the flag set, the minutes are taken as parent bars although the request says 5 minutes,
  // so the number of chart bars stays that of the input.
  const BacktestResult as_given = run_backtest(minutes, request, true);
  EXPECT_EQ(as_given.bars.size(), minutes.size());

  const std::vector<OhlcBar> parents =
      zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
  const BacktestResult aggregated = run_backtest(minutes, request, false);
  ASSERT_EQ(aggregated.bars.size(), parents.size());
  // Aggregating inside the run or beforehand must lead to the same trades, down to each written
  // field.
  EXPECT_EQ(json::to_text(aggregated.trades),
            json::to_text(run_backtest(parents, request, true).trades));
  // Guards the comparison above, which two empty lists would pass as well.
  EXPECT_FALSE(aggregated.trades.empty());
}

}  // namespace
