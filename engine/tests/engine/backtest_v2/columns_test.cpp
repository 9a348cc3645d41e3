/*
 * Checks how the price, volume and time columns of a backtest run are built from bars, or taken
 * from lists the caller already has. make_run_columns either views its input or fills storage
 * inside the record, and the tests tell the two apart by comparing data pointers as well as
 * values. A view holds only while the lists behind it live and keep their buffers, so the tests
 * keep those lists in locals and take a fresh view after changing one. The time of a bar exists as
 * a text label and as a packed minute, and several tests cover what happens when only one of them
 * is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/backtest_v2/columns.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace ct = platform::civil_time;
using fixtures::minutes;
using testing::synthetic_bars::make_bar;

TEST(RunColumns, AggregatesOneMinuteBarsAndConvertsEveryColumn) {
  // With the flag false the input is still 1-minute bars, so they are aggregated to 5 minutes
  // first.
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  const std::vector<OhlcBar> expected = aggregator::aggregate_bars(minutes(), 5);
  ASSERT_EQ(std::vector<OhlcBar>(c.bars.begin(), c.bars.end()), expected);
  // The sizes are asserted, not just expected, because the loop below indexes the columns by the
  // length of the expected bars.
  ASSERT_EQ(c.highs.size(), expected.size());
  ASSERT_EQ(c.datetimes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.highs[i], platform::decimal::to_f64_or_zero(expected[i].high));
    EXPECT_EQ(c.volumes[i], static_cast<double>(expected[i].volume));
  }
  // The record keeps a view of the original minutes beside the aggregated bars; source_1m_bars can
  // hand them out later.
  EXPECT_EQ(c.input_bars.data(), minutes().data());
  EXPECT_FALSE(c.bars_at_timeframe);
  EXPECT_FALSE(c.precomputed_given);
}

TEST(RunColumns, ConvertsPricesAndWritesJapanTimeLabels) {
  // The bar holds 23:55 UTC of the day before; its label is Japan time.
  const std::vector<OhlcBar> bars = {make_bar({{2024, 3, 4}, 8, 55, 0}, 100, 120, 90, 110, 7)};
  // With the flag true the bars count as already at the timeframe, so they are viewed in place and
  // no aggregation takes place.
  const RunColumns c = make_run_columns(bars, 5, true, nullptr);
  EXPECT_EQ(c.bars.data(), bars.data());
  EXPECT_EQ(c.opens[0], 100.0);
  EXPECT_EQ(c.highs[0], 120.0);
  EXPECT_EQ(c.lows[0], 90.0);
  EXPECT_EQ(c.closes[0], 110.0);
  EXPECT_EQ(c.volumes[0], 7.0);
  EXPECT_EQ(c.datetimes[0], "2024-03-04 08:55");
}

TEST(RunColumns, LabelsAreEachBarsJapanMinute) {
  // Every minute of the fixture across its day changes, UTC bars with
  // seconds, and years before 1970 and past 9999.
  std::vector<OhlcBar> bars = minutes();
  // Japan time is nine hours ahead, so 14:59:59 UTC is 23:59:59 there, one second before the epoch
  // in local seconds. Rounding that toward zero instead of down would give 1970. The last two bars
  // fall in year 10000, where the label grows by one character.
  for (const ct::DateTime utc :
       {ct::DateTime{{1969, 12, 31}, 14, 59, 59}, ct::DateTime{{1969, 12, 31}, 15, 0, 30},
        ct::DateTime{{9999, 12, 31}, 14, 59, 0}, ct::DateTime{{9999, 12, 31}, 15, 0, 0},
        ct::DateTime{{9999, 12, 31}, 15, 1, 0}}) {
    OhlcBar bar = minutes().front();
    bar.datetime = utc;
    bars.push_back(bar);
  }
  const RunColumns c = make_run_columns(bars, 1, true, nullptr);
  ASSERT_EQ(c.datetimes.size(), bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    // Each expected label is computed from its own bar alone, so a day wrongly carried over from
    // the bar before would show.
    const ct::DateTime jst =
        ct::from_unix_seconds(ct::to_unix_seconds(bars[i].datetime) + ct::kJstOffsetSeconds);
    ASSERT_EQ(c.datetimes[i], ct::format_minute_label(jst).view()) << i;
  }
  // The packed minutes are the labels as the trade builders read them.
  ASSERT_EQ(c.minutes.size(), bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    ASSERT_EQ(c.minutes[i], models::bar_label::datetime_to_i64(c.datetimes[i])) << i;
  }
  // Five bars were appended, so size - 4 is the second of them: 15:00:30 UTC, midnight in Japan
  // with the seconds dropped.
  EXPECT_EQ(c.datetimes[bars.size() - 4], "1970-01-01 00:00");
  EXPECT_EQ(c.datetimes.back(), "10000-01-01 00:01");
}

// The five price columns of two bars, as a caller that made its own lists
// hands them.
OwnedColumns prices_of_two_bars() {
  // Labels and minutes stay empty here; each test adds the ones it needs.
  OwnedColumns c;
  c.highs = {1, 2};
  c.lows = {0, 1};
  c.opens = {0.5, 1.5};
  c.closes = {0.7, 1.7};
  c.volumes = {3, 4};
  return c;
}

TEST(RunColumns, ViewsPrecomputedColumnsAndTheInputUnchanged) {
  OwnedColumns given = prices_of_two_bars();
  given.datetimes = {"2024-03-04 08:45", "2024-03-04 08:46"};
  const std::span<const OhlcBar> two(minutes().data(), 2);
  const PrecomputedColumns view = given.view();
  // Given columns rule out aggregation: even with the flag false and a timeframe of 5, the two
  // input bars stay as they are, one for each given entry.
  const RunColumns c = make_run_columns(two, 5, false, &view);
  EXPECT_EQ(c.bars.data(), two.data());
  EXPECT_EQ(c.bars.size(), 2u);
  EXPECT_EQ(c.highs.data(), given.highs.data());
  EXPECT_EQ(c.volumes.data(), given.volumes.data());
  EXPECT_EQ(c.datetimes.data(), given.datetimes.data());
  EXPECT_TRUE(c.aggregated.empty());
  EXPECT_TRUE(c.precomputed_given);
}

TEST(RunColumns, ViewsGivenMinutesOnlyWhenThereIsOnePerLabel) {
  OwnedColumns given = prices_of_two_bars();
  given.datetimes = {"2024-03-04 08:45", "2024-03-04 08:46"};
  const std::span<const OhlcBar> two(minutes().data(), 2);
  // The view is taken anew on each call because assigning to given.minutes may move its buffer.
  // The returned minutes outlive the temporary record only because they view the given list.
  const auto run_minutes = [&] {
    const PrecomputedColumns view = given.view();
    return make_run_columns(two, 1, true, &view).minutes;
  };
  // With no minutes given the column stays empty; it is not worked out from the labels.
  EXPECT_TRUE(run_minutes().empty());
  given.minutes = {202403040845};
  // One minute for two labels is not used in part: the whole list is ignored.
  EXPECT_TRUE(run_minutes().empty());
  given.minutes = {202403040845, 202403040846};
  EXPECT_EQ(run_minutes().data(), given.minutes.data());
}

TEST(RunColumns, LabelsMissingFromGivenColumnsAreWrittenFromTheirMinutes) {
  OwnedColumns given;
  given.highs = {1, 2, 3};
  given.lows = {0, 1, 2};
  given.opens = {0.5, 1.5, 2.5};
  given.closes = {0.7, 1.7, 2.7};
  given.volumes = {3, 4, 5};
  // The last value has too few digits for a full date. Read from the right, two digits at a time,
  // 1231231 is minute 31, hour 12, day 23, month 1 and year 0, which is padded to 0000.
  given.minutes = {202403040859, 202403040900, 1231231};
  const std::span<const OhlcBar> three(minutes().data(), 3);
  const PrecomputedColumns view = given.view();
  RunColumns c = make_run_columns(three, 1, true, &view);
  EXPECT_EQ(c.closes.data(), given.closes.data());
  EXPECT_EQ(c.minutes.data(), given.minutes.data());
  ASSERT_EQ(c.datetimes.size(), 3u);
  EXPECT_EQ(c.datetimes[0], "2024-03-04 08:59");
  EXPECT_EQ(c.datetimes[1], "2024-03-04 09:00");
  EXPECT_EQ(c.datetimes[2], "0000-01-23 12:31");
  // The written labels move with the record.
  const RunColumns moved = std::move(c);
  EXPECT_EQ(moved.datetimes[1], "2024-03-04 09:00");
  // After the move the view must point into the storage of the new record, not of the one moved
  // from.
  EXPECT_EQ(moved.datetimes.data(), moved.computed.datetimes.data());
}

TEST(RunColumns, MinutesAloneStayWithoutLabelsWhenTheRunWritesThemOnDemand) {
  OwnedColumns given = prices_of_two_bars();
  given.minutes = {202403040845, 202403040846};
  const std::span<const OhlcBar> two(minutes().data(), 2);
  const PrecomputedColumns view = given.view();
  // The last argument false turns off the writing of labels that make_run_columns did in the test
  // before.
  const RunColumns c = detail::run_columns_of(two, 1, true, &view, false);
  EXPECT_TRUE(c.datetimes.empty());
  EXPECT_TRUE(c.computed.datetimes.empty());
  EXPECT_EQ(c.minutes.data(), given.minutes.data());
  EXPECT_TRUE(c.minutes_give_labels);
  // The times object makes a label from the packed minute when asked, so a run without label texts
  // can still show one.
  const bar_times::BarTimes times = c.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times.label_text(1), "2024-03-04 08:46");
  // Given their labels too, the columns view both, with labels or without.
  given.datetimes = {"2024-03-04 08:45", "2024-03-04 08:46"};
  const PrecomputedColumns both = given.view();
  const RunColumns d = detail::run_columns_of(two, 1, true, &both, false);
  EXPECT_EQ(d.datetimes.data(), given.datetimes.data());
  EXPECT_EQ(d.minutes.data(), given.minutes.data());
}

TEST(RunColumns, AContextRunManyTimesGetsTheMissingLabelsWrittenOnce) {
  OwnedColumns given = prices_of_two_bars();
  given.minutes = {202403040845, 202403040846};
  const BacktestRequest req;
  const std::span<const OhlcBar> two(minutes().data(), 2);
  BacktestRunContext context{.bars = two, .request = req, .precomputed = given.view()};
  std::vector<std::string> labels;
  // The written labels go into the caller's vector and the returned context views them, so that
  // vector must outlive the context.
  const BacktestRunContext written = with_written_labels(context, labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"2024-03-04 08:45", "2024-03-04 08:46"}));
  EXPECT_EQ(written.precomputed->datetimes.data(), labels.data());
  EXPECT_EQ(written.precomputed->closes.data(), given.closes.data());
  // A run over it views them.
  EXPECT_EQ(make_run_columns(two, 1, true, &*written.precomputed).datetimes.data(), labels.data());

  given.datetimes = labels;
  // The context still holds the view taken before the labels were added, so it needs a new one.
  context.precomputed = given.view();
  std::vector<std::string> unused;
  const BacktestRunContext kept = with_written_labels(context, unused);
  EXPECT_TRUE(unused.empty());
  EXPECT_EQ(kept.precomputed->datetimes.data(), given.datetimes.data());
}

TEST(RunColumns, MovingKeepsTheViewsValid) {
  RunColumns a = make_run_columns(minutes(), 15, false, nullptr);
  // The addresses are taken before the move. Matching them afterwards shows that the buffers were
  // handed over, and matching b's own storage shows that the views belong to b.
  const double* highs = a.highs.data();
  const OhlcBar* bars = a.bars.data();
  const RunColumns b = std::move(a);
  EXPECT_EQ(b.highs.data(), highs);
  EXPECT_EQ(b.highs.data(), b.computed.highs.data());
  EXPECT_EQ(b.bars.data(), bars);
  EXPECT_EQ(b.bars.data(), b.aggregated.data());
}

TEST(RunColumns, OneMinuteSourceBars) {
  const std::span<const OhlcBar> all = minutes();
  // Ten bars, so that the address or the size tells which source was returned.
  const std::span<const OhlcBar> other(minutes().data(), 10);
  const RunColumns from_1m = make_run_columns(all, 5, false, nullptr);
  const RunColumns at_tf = make_run_columns(all, 5, true, nullptr);
  // Given 1-minute bars win; without them the input counts only when it is
  // not already at the timeframe.
  EXPECT_EQ(source_1m_bars(from_1m, other)->data(), other.data());
  EXPECT_EQ(source_1m_bars(at_tf, other)->size(), other.size());
  EXPECT_EQ(source_1m_bars(from_1m, std::nullopt)->size(), all.size());
  EXPECT_FALSE(source_1m_bars(at_tf, std::nullopt));
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
