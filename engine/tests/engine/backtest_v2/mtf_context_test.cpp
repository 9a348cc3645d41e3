/*
 * Follows indicator conditions on higher timeframes from the request to the filter cards.
 * build_mtf_filter_ctx groups them by timeframe, picks the bars for each timeframe and attaches
 * one provider per condition, holding either a value series or trend events.
 * build_filter_groups_ctx then turns the request's groups into card numbers, and
 * format_filter_groups_debug prints those cards with their results. Expected values are computed
 * from the same minute bars through the aggregator and indicator functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine/backtest_v2/mtf_context.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace mtf = indicators::mtf_filter;
using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;
using indicators::mtf_pb_events::build_pb_trend_events;

// The number in the name is the timeframe in minutes, not the period. kSma5 has period 20 and
// names no timeframe, so it belongs to the run's own 5-minute bars.
const std::string kRsi60 = condition("rsi", R"({"period1":14})", "above_value", 60);
const std::string kSma60 = condition("sma", R"({"period1":3})", "above", 60);
const std::string kEma15 = condition("ema", R"({"period1":5})", "above", 15);
const std::string kSma5 = condition("sma", R"({"period1":20})", "above");

// Takes the cache before the whole series, the other way round from build_mtf_filter_ctx, because
// more tests need the cache.
std::optional<MtfFilterCtx> build(const BacktestRequest& req,
                                  std::optional<std::span<const OhlcBar>> daily = std::nullopt,
                                  const TimeframeBarCache* cache = nullptr,
                                  std::optional<std::span<const OhlcBar>> all = std::nullopt) {
  return build_mtf_filter_ctx(req, minutes(), daily, all, cache);
}

// Throws if the provider holds events instead of a series. The reference points into tf, so the
// context must outlive it.
const mtf::MtfValueProvider::Series& series_of(const mtf::MtfTimeframeData& tf, size_t i) {
  return std::get<mtf::MtfValueProvider::Series>(tf.providers.at(i).data);
}

// Converts the bars' labels to packed integers, the form in which providers keep times, so a
// provider's times reveal which bars it was built from.
std::vector<int64_t> times_of(std::span<const OhlcBar> bars) {
  const RunColumns c = make_run_columns(bars, 0, true, nullptr);
  std::vector<int64_t> times;
  for (const std::string& t : c.datetimes) times.push_back(intrabar::datetime_to_i64(t));
  return times;
}

TEST(BuildMtfFilterCtx, OneEntryPerHigherTimeframeAscendingWithItsConditionsInOrder) {
  const BacktestRequest req = request(filters({kRsi60, kSma5, kEma15, kSma60}, "or"));
  const std::optional<MtfFilterCtx> ctx = build(req);
  ASSERT_TRUE(ctx);
  // The request lists 60, own, 15 and 60 minutes. The two hourly conditions share one entry, the
  // own timeframe gets none, and 15 comes first.
  ASSERT_EQ(ctx->timeframes.size(), 2u);
  const mtf::MtfTimeframeData& m15 = ctx->timeframes[0];
  const mtf::MtfTimeframeData& m60 = ctx->timeframes[1];
  EXPECT_EQ(m15.timeframe, 15u);
  EXPECT_EQ(m60.timeframe, 60u);
  ASSERT_EQ(m60.conditions.size(), 2u);
  EXPECT_EQ(m60.conditions[0].indicator, "rsi");
  EXPECT_EQ(m60.conditions[1].indicator, "sma");
  EXPECT_EQ(m60.logic, "or");
  // Providers run parallel to conditions: provider i answers for condition i, which is what the
  // loop below relies on.
  ASSERT_EQ(m60.providers.size(), 2u);

  // Each provider holds the hourly bars' packed labels, closes and series,
  // the series as columns.
  const std::vector<OhlcBar> hourly = aggregator::aggregate_bars(minutes(), 60);
  const RunColumns c = make_run_columns(hourly, 60, true, nullptr);
  const std::vector<ComputedIndicator> expected = indicators::filter::compute_indicators(
      m60.conditions, c.closes, c.highs, c.lows, std::nullopt, c.datetimes, c.volumes);
  for (size_t i = 0; i < 2; ++i) {
    const auto& s = series_of(m60, i);
    EXPECT_EQ(s.times, times_of(hourly));
    EXPECT_EQ(s.prices, std::vector<double>(c.closes.begin(), c.closes.end()));
    ASSERT_TRUE(s.columns.has_value());
    // The columns are turned back into plain values, so they can be compared with a direct
    // computation over the same hourly bars.
    EXPECT_EQ(indicators::filter::computed_of(*s.columns).values, expected[i].values);
  }
}

TEST(BuildMtfFilterCtx, NoContextWithoutAHigherTimeframeOrOneMinuteBars) {
  EXPECT_FALSE(build(request()));
  EXPECT_FALSE(build(request(filters({kSma5}))));
  // A condition naming the run's own timeframe is no higher timeframe.
  EXPECT_FALSE(build(request(filters({condition("sma", "{}", "above", 5)}))));
  // A valid hourly condition is not enough: missing minute bars and an empty span both give no
  // context.
  const BacktestRequest req = request(filters({kRsi60}));
  EXPECT_FALSE(build_mtf_filter_ctx(req, std::nullopt, std::nullopt, std::nullopt, nullptr));
  EXPECT_FALSE(
      build_mtf_filter_ctx(req, std::span<const OhlcBar>(), std::nullopt, std::nullopt, nullptr));
}

TEST(BuildMtfFilterCtx, DailyBarsBeforeTheCacheBeforeAggregation) {
  const std::vector<OhlcBar> daily_all = aggregator::aggregate_bars(minutes(), 1440);
  // At least three days are needed, or the two-day cut below would equal the full list and the
  // daily source could not be told from the cache.
  ASSERT_GE(daily_all.size(), 3u);
  const std::vector<OhlcBar> daily(daily_all.begin(), daily_all.begin() + 2);
  const std::vector<OhlcBar> hourly = aggregator::aggregate_bars(minutes(), 60);
  // Cut to five bars so that cached hours differ from freshly aggregated ones.
  const std::vector<OhlcBar> hourly_cut(hourly.begin(), hourly.begin() + 5);
  const TimeframeBarCache cache = {{1440, daily_all}, {60, hourly_cut}};
  // The day condition is listed first but ends up at index 1, since timeframes are sorted.
  const BacktestRequest req =
      request(filters({condition("sma", R"({"period1":2})", "above", 1440), kSma60}));

  // Daily bars win for the day timeframe even over its cache entry; the
  // cache serves the hour.
  std::optional<MtfFilterCtx> ctx = build(req, daily, &cache);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->timeframes.size(), 2u);
  EXPECT_EQ(series_of(ctx->timeframes[0], 0).times, times_of(hourly_cut));
  EXPECT_EQ(series_of(ctx->timeframes[1], 0).times, times_of(daily));

  // Without daily bars the cache serves the day too; without a cache the
  // 1-minute bars are aggregated.
  ctx = build(req, std::nullopt, &cache);
  EXPECT_EQ(series_of(ctx->timeframes[1], 0).times, times_of(daily_all));
  ctx = build(req);
  EXPECT_EQ(series_of(ctx->timeframes[0], 0).times, times_of(hourly));
  EXPECT_EQ(series_of(ctx->timeframes[1], 0).times, times_of(daily_all));

  // An empty daily list is taken as none, so the day is not left out.
  ctx = build(req, std::span<const OhlcBar>());
  ASSERT_EQ(ctx->timeframes.size(), 2u);
  EXPECT_EQ(series_of(ctx->timeframes[1], 0).times, times_of(daily_all));

  // A timeframe without bars is left out.
  const TimeframeBarCache empty_hour = {{60, {}}};
  ctx = build(req, std::nullopt, &empty_hour);
  // An empty cache entry still counts as the answer for its timeframe: the hour is not aggregated
  // from the minutes instead, and the day moves up to index 0.
  ASSERT_EQ(ctx->timeframes.size(), 1u);
  EXPECT_EQ(ctx->timeframes[0].timeframe, 1440u);
}

TEST(BuildMtfFilterCtx, PbTrendConditionsGetTheirEvents) {
  const std::vector<OhlcBar> hourly = aggregator::aggregate_bars(minutes(), 60);
  struct Case {
    std::string params;
    uint64_t period;
  };
  // Only a positive whole period1 is used, as with 4; a missing, fractional or negative one falls
  // back to 3.
  for (const Case& k : {Case{"{}", 3}, Case{R"({"period1":2.5})", 3}, Case{R"({"period1":-2})", 3},
                        Case{R"({"period1":4})", 4}}) {
    SCOPED_TRACE(k.params);
    const BacktestRequest req = request(filters({condition("pb_trend", k.params, "uptrend", 60)}));
    const std::optional<MtfFilterCtx> ctx = build(req);
    ASSERT_TRUE(ctx);
    const auto& events =
        std::get<mtf::MtfValueProvider::Events>(ctx->timeframes[0].providers.at(0).data).events;
    EXPECT_EQ(events, build_pb_trend_events(hourly, minutes(), k.period));
    // Two empty lists would also be equal, so the comparison above needs this check to mean
    // anything.
    EXPECT_FALSE(events.empty());
  }
}

TEST(BuildMtfFilterCtx, DayTimeframeEventsAreTimedOnTheWholeSeriesWhenGiven) {
  const std::vector<OhlcBar> whole =
      testing::synthetic_bars::minute_bars({.first = {2024, 9, 2}, .last = {2024, 10, 11}});
  // The first two thirds of the minutes. The span only views whole, which has to stay alive and
  // unchanged.
  const std::span<const OhlcBar> part(whole.data(), whole.size() * 2 / 3);
  const std::vector<OhlcBar> daily = aggregator::aggregate_bars(whole, 1440);
  const BacktestRequest req = request(filters({condition("pb_trend", "{}", "uptrend", 1440)}));
  // Returns a copy. The calls below pass a temporary context, and a reference into it would dangle
  // once the statement ends.
  const auto events_of = [](const std::optional<MtfFilterCtx>& ctx) {
    return std::get<mtf::MtfValueProvider::Events>(ctx->timeframes.at(0).providers.at(0).data)
        .events;
  };
  const auto on_whole = build_pb_trend_events(daily, whole, 3);
  const auto on_part = build_pb_trend_events(daily, part, 3);
  // If both series gave the same events, the two checks below could not show which one was used.
  ASSERT_NE(on_whole, on_part);
  // Both calls use the same partial minutes and daily bars; only the whole series differs, so it
  // alone decides the event times.
  EXPECT_EQ(events_of(build_mtf_filter_ctx(req, part, daily, whole, nullptr)), on_whole);
  EXPECT_EQ(events_of(build_mtf_filter_ctx(req, part, daily, std::nullopt, nullptr)), on_part);
}

// ---------------------------------------------------------------------------
// Filter cards

TEST(BuildFilterGroupsCtx, CardsOverConditionsAndCandleFilters) {
  const std::string groups = R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]}])";
  const BacktestRequest req = request(filters({kSma5, kRsi60}) + "," + groups);
  const std::optional<MtfFilterCtx> mtf = build(req);
  ASSERT_TRUE(mtf);

  // Without filter_groups in the request there is no card context, even when a higher timeframe
  // context is at hand.
  EXPECT_FALSE(build_filter_groups_ctx(request(filters({kSma5})), &*mtf, 1));

  const std::optional<FilterGroupsCtx> cards = build_filter_groups_ctx(req, &*mtf, 1);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->groups.size(), 1u);
  EXPECT_TRUE(cards->groups[0].is_or);
  // Conditions are numbered first and candle filters after them: with two conditions, candle 0
  // becomes card 0 + 2 = 2.
  EXPECT_EQ(cards->groups[0].cards, (std::vector<size_t>{0, 1, 2}));
  // Card 1 is the hourly RSI, the only member that reads a higher timeframe.
  EXPECT_TRUE(cards->has_mtf_cards());

  // The indicator signal keeps only candle members and reads no higher
  // timeframe.
  const BacktestRequest kind4 =
      request(filters({kSma5, kRsi60}) + "," + groups + R"(,"entry_signal":4)");
  const std::optional<FilterGroupsCtx> cards4 = build_filter_groups_ctx(kind4, &*mtf, 1);
  ASSERT_TRUE(cards4);
  // The candle keeps number 2 although cards 0 and 1 are gone, so card numbers still fit results
  // and labels laid out for the full list.
  EXPECT_EQ(cards4->groups[0].cards, (std::vector<size_t>{2}));
  EXPECT_FALSE(cards4->has_mtf_cards());

  // Without indicator conditions the candle filters are numbered from 0.
  const std::optional<FilterGroupsCtx> candles_only = build_filter_groups_ctx(
      request(R"("filter_groups":[{"logic":"and","indicators":[0],"candles":[0]}])"), nullptr, 1);
  ASSERT_TRUE(candles_only);
  // Indicator 0 names a condition that does not exist and is dropped.
  EXPECT_EQ(candles_only->groups[0].cards, (std::vector<size_t>{0}));
}

// Sets nothing but the groups, which is enough for the formatter. The braces in the calls are the
// OR flag and the card numbers.
FilterGroupsCtx cards(std::vector<filter_groups::PreparedGroup> groups) {
  FilterGroupsCtx ctx;
  ctx.groups = std::move(groups);
  return ctx;
}

TEST(FormatFilterGroupsDebug, WritesEveryCard) {
  const std::vector<std::string> labels = {"①EMA(20) 価格 > 短期線", "②RSI(14) 短期RSI > 70",
                                           "陽線"};
  // The first word of a label, its number and indicator name, is cut off: "①EMA(20) 価格 > 短期線"
  // leaves "価格 > 短期線". Card numbers index both the results and the labels.
  EXPECT_EQ(format_filter_groups_debug(cards({{true, {0, 1}}}), {true, false}, labels),
            "[G1 OR] 価格 > 短期線 → OK / 短期RSI > 70 → NG");
  // A group without members prints a fixed remark that its indicators were already met as
  // conditions of the signal.
  EXPECT_EQ(format_filter_groups_debug(cards({{false, {}}}), {}, labels),
            "[G1 AND] （指標はシグナルの条件・成立済み）");
  // A label of one word shows whole; a member without a result is OK, one
  // without a label shows no text.
  EXPECT_EQ(format_filter_groups_debug(cards({{true, {0}}, {false, {2, 5}}}), {false}, labels),
            "[G1 OR] 価格 > 短期線 → NG ‖ [G2 AND] 陽線 → OK /  → OK");
  EXPECT_EQ(format_filter_groups_debug(cards({}), {}, labels), "");
}

TEST(FormatFilterGroupsDebug, IndicatorSignalCardOfConditionsOnly) {
  const BacktestRequest req =
      request(filters({kSma5, kRsi60}) +
              R"(,"entry_signal":4,"filter_groups":[{"logic":"and","indicators":[0,1]}])");
  // Kind 4 removes both condition members, but the group itself stays, so the count in "G1" is
  // kept and the remark is printed. Neither the two results nor the empty label list is needed for
  // it.
  const std::optional<FilterGroupsCtx> ctx = build_filter_groups_ctx(req, nullptr, 0);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(format_filter_groups_debug(*ctx, {true, true}, {}),
            "[G1 AND] （指標はシグナルの条件・成立済み）");
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
