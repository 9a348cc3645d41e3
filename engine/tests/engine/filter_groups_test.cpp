#include "zu225_vavivavu/engine/filter_groups.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace fg = zu225_vavivavu::engine::filter_groups;
namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace mtf = zu225_vavivavu::engine::indicators::mtf_filter;
using fg::CardEvalInputs;
using fg::CardSource;
using fg::FilterGroupsCtx;
using fg::PreparedGroup;
using zu225_vavivavu::engine::indicators::IndicatorSeries;
using zu225_vavivavu::models::backtest::CandleFilterDef;
using zu225_vavivavu::models::backtest::FilterGroupDef;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

IndicatorCondition cond(std::string word, std::optional<double> threshold,
                        std::optional<uint32_t> timeframe = std::nullopt) {
  IndicatorCondition c;
  c.indicator = "rsi";
  c.condition = std::move(word);
  c.threshold = threshold;
  c.timeframe = timeframe;
  return c;
}

mtf::MtfTimeframeData tf_entry(uint32_t timeframe,
                               std::vector<IndicatorCondition> conditions = {}) {
  return {.conditions = std::move(conditions), .timeframe = timeframe};
}

FilterGroupDef group(std::string logic, std::vector<uint64_t> indicators,
                     std::vector<uint64_t> candles = {}) {
  return {std::move(logic), std::move(indicators), std::move(candles)};
}

CardSource indicator(size_t k) {
  return {CardSource::Indicator{k}};
}
CardSource higher(size_t t, size_t k) {
  return {CardSource::Mtf{t, k}};
}
CardSource missing() {
  return {CardSource::MtfMissing{}};
}
CardSource candle(size_t j) {
  return {CardSource::Candle{j}};
}

// A own, B 60, C own, D 60; the base timeframe is 5 minutes.
const std::vector<IndicatorCondition> kMixed = {cond("above_value", 0), cond("above_value", 0, 60),
                                                cond("above_value", 0, 5),
                                                cond("above_value", 0, 60)};

TEST(FilterGroupsBuild, CardsResolveToTheirSources) {
  const mtf::MtfFilterCtx ctx{{tf_entry(60), tf_entry(240), tf_entry(60)}};
  const FilterGroupsCtx built =
      FilterGroupsCtx::build(std::vector<FilterGroupDef>{}, kMixed, 2, 5, &ctx);
  EXPECT_EQ(built.cards, (std::vector<CardSource>{indicator(0), higher(0, 0), indicator(1),
                                                  higher(0, 1), candle(0), candle(1)}));
  EXPECT_EQ(built.indicator_count, 4u);
  EXPECT_TRUE(built.has_mtf_cards());

  // The position in the timeframe list, whatever the order of first use.
  const mtf::MtfFilterCtx later{{tf_entry(15), tf_entry(60)}};
  EXPECT_EQ(FilterGroupsCtx::build(std::vector<FilterGroupDef>{}, kMixed, 0, 5, &later).cards,
            (std::vector<CardSource>{indicator(0), higher(1, 0), indicator(1), higher(1, 1)}));

  // Without the 60-minute entry, or without a context, B and D are missing.
  const mtf::MtfFilterCtx other{{tf_entry(240)}};
  for (const mtf::MtfFilterCtx* m : {&other, static_cast<const mtf::MtfFilterCtx*>(nullptr)}) {
    const FilterGroupsCtx without =
        FilterGroupsCtx::build(std::vector<FilterGroupDef>{}, kMixed, 0, 5, m);
    EXPECT_EQ(without.cards,
              (std::vector<CardSource>{indicator(0), missing(), indicator(1), missing()}));
    EXPECT_FALSE(without.has_mtf_cards());
  }
}

TEST(FilterGroupsBuild, GroupsKeepTheirCardsInRangeInListedOrder) {
  const std::vector<FilterGroupDef> defs = {
      group("or", {3, 7, 0, 3}, {1, 5, 0}),  // 7 and candle 5 are out of range
      group("OR", {1}),                      // upper case: AND
      group("", {9}, {9}),                   // nothing left
      group(" or", {}, {0}),
  };
  const FilterGroupsCtx built = FilterGroupsCtx::build(defs, kMixed, 2, 5, nullptr);
  EXPECT_EQ(built.groups, (std::vector<PreparedGroup>{
                              {true, {3, 0, 3, 5, 4}}, {false, {1}}, {false, {}}, {false, {4}}}));
  // A group left without cards passes.
  EXPECT_TRUE(FilterGroupsCtx::build(std::vector{group("and", {9})}, kMixed, 0, 5, nullptr)
                  .pass({false, false, false, false}));
}

TEST(FilterGroups, PassAndBlame) {
  FilterGroupsCtx ctx;
  ctx.cards.assign(5, indicator(0));
  ctx.indicator_count = 5;
  ctx.groups = {{false, {1, 2}}, {true, {2, 3}}};
  // Card 0 and card 4 are in no group.
  struct Case {
    std::vector<bool> results;
    bool pass;
    std::vector<bool> blamed;
  };
  const Case cases[] = {
      {{false, false, false, true, false}, false, {false, true, true, false, false}},
      {{false, true, false, true, false}, false, {false, false, true, false, false}},
      {{false, true, true, false, false}, true, {false, false, false, false, false}},
      {{true, true, false, false, true}, false, {false, false, true, true, false}},
      // Cards beyond the results count as passed and are never blamed.
      {{true, true}, true, {false, false}},
      {{true, false}, false, {false, true}},
      {{}, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctx.pass(c.results), c.pass) << ::testing::PrintToString(c.results);
    EXPECT_EQ(ctx.blamed(c.results), c.blamed) << ::testing::PrintToString(c.results);
  }
  // An OR group fails only when every card is within the results and false.
  ctx.groups = {{true, {2, 3}}};
  EXPECT_FALSE(ctx.pass({true, true, false, false}));
  EXPECT_TRUE(ctx.pass({true, true, false}));
  EXPECT_TRUE(FilterGroupsCtx{}.pass({false}));
}

TEST(FilterGroups, LackingCardsAreOwnTimeframeOnlyAndCanBeCountedAsPassed) {
  const mtf::MtfFilterCtx m{{tf_entry(60)}};
  const FilterGroupsCtx ctx =
      FilterGroupsCtx::build(std::vector{group("and", {0, 1, 2}, {0})}, kMixed, 1, 5, &m);
  // Flags per own-timeframe condition (A, C); a short list counts as false.
  EXPECT_EQ(ctx.lacking_cards({false, true}),
            (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(ctx.lacking_cards({true}), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(ctx.lacking_cards({}), (std::vector<bool>(5, false)));

  const std::vector<bool> results = {true, true, false, true, true};
  EXPECT_FALSE(ctx.pass(results));
  EXPECT_TRUE(ctx.pass_if_lacking_passed(results, ctx.lacking_cards({false, true})));
  EXPECT_FALSE(ctx.pass_if_lacking_passed(results, ctx.lacking_cards({true, false})));
  EXPECT_FALSE(ctx.pass_if_lacking_passed(results, {}));
  EXPECT_FALSE(ctx.pass_if_lacking_passed({true, false, true}, {true}));
}

TEST(FilterGroups, WithoutIndicatorsKeepsOnlyCandleCards) {
  const FilterGroupsCtx ctx = FilterGroupsCtx::build(
      std::vector{group("and", {0, 1}, {1, 0}), group("or", {2})}, kMixed, 2, 5, nullptr);
  const FilterGroupsCtx candles_only = ctx.without_indicators();
  EXPECT_EQ(candles_only.groups, (std::vector<PreparedGroup>{{false, {5, 4}}, {true, {}}}));
  EXPECT_EQ(candles_only.cards, ctx.cards);
  EXPECT_EQ(candles_only.indicator_count, 4u);
  EXPECT_TRUE(candles_only.pass({false, false, false, false, true, true}));
  EXPECT_FALSE(candles_only.pass({true, true, true, true, true, false}));
  EXPECT_EQ(FilterGroupsCtx(ctx).without_indicators(), candles_only);
}

TEST(FilterGroups, IsParentTimeframeCondition) {
  EXPECT_TRUE(fg::is_parent_tf_condition(cond("x", 0), 5));
  EXPECT_TRUE(fg::is_parent_tf_condition(cond("x", 0, 5), 5));
  EXPECT_FALSE(fg::is_parent_tf_condition(cond("x", 0, 60), 5));
}

// Three 5-minute bars; bar 2 closes above its open and above bar 1's high.
// Own conditions A and C are judged on the bar before the entered one.
struct Bars {
  std::vector<std::string> labels = {"2024-11-06 10:00", "2024-11-06 10:05", "2024-11-06 10:10"};
  std::vector<double> highs = {101, 103, 106};
  std::vector<double> lows = {99, 100, 102};
  std::vector<double> opens = {100, 102, 103};
  std::vector<double> closes = {100, 101, 105};
  std::vector<IndicatorCondition> conditions = {
      cond("above_value", 50), cond("above_value", 50, 60), cond("below_value", 50, 5),
      cond("above_value", 15, 60)};
  std::vector<IndicatorCondition> own = {conditions[0], conditions[2]};
  std::vector<filter::ComputedIndicator> own_computed;
  std::vector<CandleFilterDef> candles;
  mtf::MtfFilterCtx mtf_ctx;

  Bars() {
    own_computed.resize(2);
    own_computed[0].values = IndicatorSeries{60, 40, 60};
    own_computed[1].values = IndicatorSeries{60, 60, 40};
    CandleFilterDef bullish;
    bullish.bars_ago = 0;
    bullish.bullish = true;
    CandleFilterDef reversed;  // no flag set, reversed
    reversed.bars_ago = 0;
    reversed.reverse = true;
    candles = {bullish, reversed};
    // Hourly bars 09:00 and 10:00 with line 1 at 10 and 20: from 10:00 on
    // the 09:00 bar is judged, so B (above 50) and D (above 15) fail.
    mtf::MtfValueProvider::Series s{.times = {202411060900, 202411061000}, .prices = {100, 101}};
    s.computed.values = IndicatorSeries{10, 20};
    mtf_ctx.timeframes = {
        {.conditions = {conditions[1], conditions[3]}, .providers = {{s}, {s}}, .timeframe = 60}};
  }

  filter::IndicatorFilterCtx indicator_ctx() const {
    filter::IndicatorFilterCtx c;
    c.conditions = own;
    c.logic = "and";
    c.computed = own_computed;
    c.closes = closes;
    c.highs = highs;
    c.lows = lows;
    c.bar_index_by_datetime = filter::bar_index_by_datetime_of(labels);
    return c;
  }

  zu225_vavivavu::engine::bar_columns::PriceColumns prices() const {
    return {highs, lows, opens, closes};
  }

  CardEvalInputs inputs(size_t bar, const filter::IndicatorFilterCtx* own_ctx,
                        const mtf::MtfFilterCtx* m, bool is_buy = true) const {
    CardEvalInputs in;
    in.candle_filters = candles;
    in.highs = highs;
    in.lows = lows;
    in.opens = opens;
    in.closes = closes;
    in.datetime = labels[bar];
    in.indicator_ctx = own_ctx;
    in.mtf_ctx = m;
    in.bar_index = bar;
    in.minute = 202411061000 + static_cast<int64_t>(bar) * 5;
    in.price = closes[bar];
    in.is_buy = is_buy;
    return in;
  }
};

TEST(FilterGroupsCardResults, EveryCardFromItsSource) {
  const Bars run;
  const filter::IndicatorFilterCtx own_ctx = run.indicator_ctx();
  const FilterGroupsCtx ctx =
      FilterGroupsCtx::build(std::vector{group("and", {0, 1, 2, 3}, {0, 1})}, run.conditions,
                             run.candles.size(), 5, &run.mtf_ctx);

  // Bar 2 is judged on bar 1: A (40 > 50) fails, C (60 < 50) fails; the
  // hourly 09:00 bar (10) fails both B and D; bar 2 is bullish; the
  // reversed empty candle filter fails.
  std::vector<bool> r = ctx.card_results(run.inputs(2, &own_ctx, &run.mtf_ctx));
  EXPECT_EQ(r, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(ctx.blamed(r), (std::vector<bool>{true, true, true, true, false, true}));

  // Bar 1 is judged on bar 0: A passes, C fails; bar 1 is bearish.
  r = ctx.card_results(run.inputs(1, &own_ctx, &run.mtf_ctx));
  EXPECT_EQ(r, (std::vector<bool>{true, false, false, false, false, false}));

  // At bar 0 both candle filters pass (no bar before it), even reversed.
  r = ctx.card_results(run.inputs(0, &own_ctx, &run.mtf_ctx));
  EXPECT_EQ(r[4], true);
  EXPECT_EQ(r[5], true);

  // Without contexts every indicator card passes.
  r = ctx.card_results(run.inputs(2, nullptr, nullptr));
  EXPECT_EQ(r, (std::vector<bool>{true, true, true, true, true, false}));

  // A candle card beyond the given filters passes.
  CardEvalInputs few = run.inputs(2, nullptr, nullptr);
  few.candle_filters = std::span<const CandleFilterDef>(run.candles).first(1);
  EXPECT_EQ(ctx.card_results(few), (std::vector<bool>{true, true, true, true, true, true}));

  // Missing higher timeframe: B and D pass here, fail as signal cards.
  const FilterGroupsCtx no_hour = FilterGroupsCtx::build(
      std::vector{group("or", {1, 3})}, run.conditions, run.candles.size(), 5, nullptr);
  r = no_hour.card_results(run.inputs(2, &own_ctx, &run.mtf_ctx));
  EXPECT_EQ(r, (std::vector<bool>{false, true, false, true, true, false}));
  const std::vector<bool> signal =
      no_hour.signal_card_results(run.conditions, run.own_computed, run.prices(), 2, true, {});
  EXPECT_FALSE(signal[1]);
  EXPECT_FALSE(signal[3]);
  EXPECT_FALSE(no_hour.pass(signal));
}

TEST(FilterGroupsCardResults, SignalCardsJudgeTheFullListOnTheBarItself) {
  const Bars run;
  const FilterGroupsCtx ctx =
      FilterGroupsCtx::build(std::vector{group("and", {0, 1, 2, 3}, {0, 1})}, run.conditions,
                             run.candles.size(), 5, &run.mtf_ctx);
  // Condition c with computed c of the full list, at the bar itself.
  std::vector<filter::ComputedIndicator> full(4);
  full[0] = run.own_computed[0];
  full[2] = run.own_computed[1];
  const std::vector<std::vector<bool>> hourly = {{true, false}};
  EXPECT_EQ(ctx.signal_card_results(run.conditions, full, run.prices(), 2, true, hourly),
            (std::vector<bool>{true, true, true, false, true, true}));
  // Higher-timeframe results out of range fail; candle cards always pass.
  EXPECT_EQ(ctx.signal_card_results(run.conditions, full, run.prices(), 1, true, {}),
            (std::vector<bool>{false, false, false, false, true, true}));
  // A condition without a computed series passes.
  EXPECT_EQ(ctx.signal_card_results(run.conditions, std::span(full).first(1), run.prices(), 1, true,
                                    hourly),
            (std::vector<bool>{false, true, true, false, true, true}));
}

}  // namespace
