/*
 * Checks how detect_indicator_signals turns conditions judged bar by bar into long and short entry
 * signals. Test data is written as lines of optional values, which columns_of converts into the
 * columns the detector reads. Everything pairs by position: condition k goes with line k, and
 * entry i of a line, a price column or the minutes goes with bar i. The first tests join
 * conditions by a logic word, the grouped ones by filter groups that also take in a 60-minute
 * condition, and the last compares the detector with a bar-by-bar evaluation of the unconverted
 * lines.
 */
#include "zu225_vavivavu/engine/signal/indicator_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::engine::signal::indicator_detector;
using zu225_vavivavu::engine::bar_columns::PriceColumns;
using zu225_vavivavu::engine::indicators::filter::ComputedIndicator;
using zu225_vavivavu::engine::indicators::mtf_filter::MtfTimeframeData;
using zu225_vavivavu::engine::indicators::mtf_filter::MtfValueProvider;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
using zu225_vavivavu::models::backtest::FilterGroupDef;

// Leaves threshold2 unset, in which case the sell side is judged against threshold as well: with
// 50, a value of 60 buys and 40 sells. A test that wants a gap between the sides sets threshold2
// afterwards. The indicator name stays "rsi" even for two-line conditions, since the values come
// from the lines passed beside the conditions.
IndicatorCondition rsi(const std::string& buy, std::optional<std::string> sell, double threshold) {
  IndicatorCondition c;
  c.indicator = "rsi";
  c.condition = buy;
  c.sell_condition = std::move(sell);
  c.threshold = threshold;
  return c;
}

// Fills only the main values, so columns_of produces neither a second line nor cross counts unless
// a test adds them to the result.
ComputedIndicator line(std::vector<std::optional<double>> values) {
  ComputedIndicator ci;
  ci.values = std::move(values);
  return ci;
}

namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace ind = zu225_vavivavu::models::indicators;

IndicatorColumns columns_of(const ComputedIndicator& r) {
  const auto column = [](const ind::IndicatorSeries& s) {
    // Every bar starts as absent and only bars with a value are overwritten, so {70, none} becomes
    // {70, kAbsent}. Filling gaps with an ordinary number such as 0 would change the outcome: a
    // number is judged against the threshold, while a missing value holds for both sides.
    ind::IndicatorColumn c(s.size(), ind::kAbsent);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i]) c[i] = *s[i];
    }
    return c;
  };
  IndicatorColumns c;
  c.values = column(r.values);
  // An indicator without a second line keeps line2 unset, rather than getting a column full of
  // absent entries.
  if (r.line2) c.line2 = column(*r.line2);
  if (r.cross_count) {
    // The column is created before the loop, so a present but empty list of counts stays present.
    std::vector<int32_t>& counts = c.cross_count.emplace();
    for (const std::optional<int32_t>& k : *r.cross_count) {
      // A plain int32_t has no empty state, so a missing count is written as kNoCrossCount.
      // Skipping it instead would shift later counts onto the wrong bars.
      counts.push_back(k.value_or(zu225_vavivavu::engine::indicators::filter::kNoCrossCount));
    }
  }
  return c;
}

// Keeps the order of the record, because the detector finds a condition's column by its index.
std::vector<IndicatorColumns> columns_of(std::span<const ComputedIndicator> record) {
  std::vector<IndicatorColumns> out;
  for (const ComputedIndicator& r : record) out.push_back(columns_of(r));
  return out;
}

// The detector judging by the logic, on the columns of the record's lines.
std::vector<EntrySignal> by_logic(std::span<const IndicatorCondition> conditions,
                                  std::string_view logic,
                                  std::span<const ComputedIndicator> computed,
                                  const PriceColumns& prices,
                                  std::optional<std::string_view> direction) {
  // With no groups and no higher-timeframe context, the logic word alone decides, and the bar
  // minutes can stay empty. The converted columns are a temporary that lives until the call
  // returns.
  return detect_indicator_signals(prices, columns_of(computed),
                                  {conditions, logic, nullptr, nullptr, {}, direction});
}

struct Fixture {
  // Bar 0: long only (70), bar 1: short only (20), bar 2: neither (40),
  // bar 3: no value, so both hold.
  std::vector<IndicatorCondition> conditions = {rsi("above_value", "below_value", 60)};
  // The 40 at bar 2 falls in the gap between the sides only once a test sets threshold2 to 30: it
  // is not above 60 and not below 30. Against 60 alone it would be a sell.
  std::vector<ComputedIndicator> computed = {line({70.0, 20.0, 40.0, std::nullopt})};
  std::vector<double> closes = {30000, 30010, 30020, 30030};
  // Highs and lows sit 5 above and below the closes, so a mixed-up column shows in the expected
  // signals.
  std::vector<double> highs = {30005, 30015, 30025, 30035};
  std::vector<double> lows = {29995, 30005, 30015, 30025};
  // The empty third column is the opens; these signals enter at the close and need none.
  PriceColumns prices() const { return {highs, lows, {}, closes}; }
};

TEST(DetectIndicatorSignals, OneSideGivesASignalAtTheClose) {
  // Sells below 30: bar 1 (20) only; bar 2 (40) holds for neither side.
  Fixture f;
  f.conditions[0].threshold2 = 30.0;
  const auto signals = by_logic(f.conditions, "and", f.computed, f.prices(), {});
  // Bar 3 has no value, so both sides hold there; with no direction given they cancel out and only
  // bars 0 and 1 signal.
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0], (EntrySignal{0, 30000, 30005, 29995, 30000, SignalDirection::Long, false}));
  EXPECT_EQ(signals[1],
            (EntrySignal{1, 30010, 30015, 30005, 30010, SignalDirection::Short, false}));
}

// The direction is compared as exact text. "Long" and "both" act like no direction at all, so bar
// 3 stays silent, whereas "long" or "short" drops the other side first and thereby keeps bar 3.
TEST(DetectIndicatorSignals, BothSidesHoldingSignalOnlyForAnExactDirection) {
  Fixture f;
  f.conditions[0].threshold2 = 30.0;
  struct Case {
    std::optional<std::string_view> direction;
    std::vector<std::pair<uint64_t, SignalDirection>> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{0, SignalDirection::Long}, {1, SignalDirection::Short}}},
      {"Long", {{0, SignalDirection::Long}, {1, SignalDirection::Short}}},
      {"both", {{0, SignalDirection::Long}, {1, SignalDirection::Short}}},
      // Bar 3 lacks a value: both sides hold there.
      {"long", {{0, SignalDirection::Long}, {3, SignalDirection::Long}}},
      {"short", {{1, SignalDirection::Short}, {3, SignalDirection::Short}}},
  };
  for (const auto& c : cases) {
    const auto signals = by_logic(f.conditions, "and", f.computed, f.prices(), c.direction);
    std::vector<std::pair<uint64_t, SignalDirection>> got;
    for (const auto& s : signals) got.emplace_back(s.signal_bar_index, s.direction);
    EXPECT_EQ(got, c.expected) << (c.direction ? *c.direction : "(none)");
  }
}

TEST(DetectIndicatorSignals, LogicCombinesTheConditions) {
  Fixture f;
  // A second condition that holds on every bar for buys and never for sells.
  f.conditions.push_back(rsi("above_value", "above_value", 0));
  // Sells now need a value above 1000, which the constant 50 never reaches, while buys need one
  // above 0, which it always exceeds.
  f.conditions[1].threshold2 = 1000.0;
  // The new line must be added in step with the new condition, as the two lists are matched by
  // index.
  f.computed.push_back(line({50.0, 50.0, 50.0, 50.0}));
  f.conditions[0].threshold2 = 30.0;
  // "and": bar 1's short needs both, so only longs remain: bar 0, and bar 3
  // where the first holds both ways and the second only for buys.
  auto signals = by_logic(f.conditions, "and", f.computed, f.prices(), {});
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].signal_bar_index, 0u);
  EXPECT_EQ(signals[1].signal_bar_index, 3u);
  EXPECT_EQ(signals[1].direction, SignalDirection::Long);
  // "or": bars 1 and 3 hold both ways (the first for sells, the second for
  // buys), bar 2 only for buys.
  signals = by_logic(f.conditions, "or", f.computed, f.prices(), {});
  std::vector<uint64_t> bars;
  for (const auto& s : signals) bars.push_back(s.signal_bar_index);
  EXPECT_EQ(bars, (std::vector<uint64_t>{0, 2}));
}

// Bar 0 and 2 hold the own condition for buys, bar 1 for sells; the 60-minute
// condition holds for buys at bars 0 and 1 (its 08:00 bar), for sells at bar 2
// (the 09:00 bar, the last closed at 10:30).
struct Grouped {
  std::vector<IndicatorCondition> conditions = {rsi("above_value", "below_value", 50),
                                                rsi("above_value", "below_value", 50)};
  // The second line only keeps the lists aligned. The 60-minute condition must take its result
  // from the context instead: judged on these zeros it would hold for sells at every bar, and bar
  // 0 could not give the long expected below.
  std::vector<ComputedIndicator> computed = {line({60.0, 40.0, 60.0}), line({0.0, 0.0, 0.0})};
  std::vector<double> closes = {30000, 30010, 30020};
  std::vector<double> highs = {30005, 30015, 30025};
  std::vector<double> lows = {29995, 30005, 30015};
  // Times are whole numbers of year, month, day, hour and minute, so 202411050830 is 08:30 on 5
  // November 2024.
  std::vector<int64_t> minutes = {202411050830, 202411050930, 202411051030};
  MtfFilterCtx mtf;

  Grouped() {
    // Must be set before the condition is put into the context below, so that both places carry
    // the same 60-minute condition.
    conditions[1].timeframe = 60;
    MtfValueProvider::Series series;
    series.times = {202411050800, 202411050900, 202411051000};
    series.computed = line({60.0, 40.0, 40.0});
    series.prices = {30000, 30000, 30000};
    mtf.timeframes.push_back(
        MtfTimeframeData{{conditions[1]}, "and", {MtfValueProvider{series}}, 60});
  }

  // Builds the groups and runs the detector, returning bar and side only. The two flags withhold
  // the context from one step at a time, so a test can tell a group built without it from a
  // detection run without it.
  std::vector<std::pair<uint64_t, SignalDirection>> signals(
      const std::vector<FilterGroupDef>& defs, bool build_with_mtf, bool detect_with_mtf,
      std::optional<std::string_view> direction = std::nullopt, size_t candles = 0) {
    const FilterGroupsCtx groups =
        FilterGroupsCtx::build(defs, conditions, candles, 5, build_with_mtf ? &mtf : nullptr);
    std::vector<std::pair<uint64_t, SignalDirection>> out;
    // The logic is left empty because the groups carry their own. The settings hold a pointer to
    // groups, which therefore has to stay alive through the call.
    const IndicatorSignalSettings settings{
        conditions, {}, &groups, detect_with_mtf ? &mtf : nullptr, minutes, direction};
    for (const auto& s :
         detect_indicator_signals({highs, lows, {}, closes}, columns_of(computed), settings)) {
      out.emplace_back(s.signal_bar_index, s.direction);
    }
    return out;
  }
};

TEST(DetectIndicatorSignalsGrouped, TheGroupsAreTheSignal) {
  Grouped g;
  using Signals = std::vector<std::pair<uint64_t, SignalDirection>>;
  const std::vector<FilterGroupDef> both = {{"and", {0, 1}, {}}};
  // Bar 0 has 60 on both timeframes and buys. Bar 1 sells on its own 40 but buys on the hourly 60,
  // and bar 2 is the reverse, so "and" finds no side there.
  EXPECT_EQ(g.signals(both, true, true), (Signals{{0, SignalDirection::Long}}));
  // "or": bars 1 and 2 hold both ways, so only an exact direction keeps them.
  const std::vector<FilterGroupDef> either = {{"or", {0, 1}, {}}};
  EXPECT_EQ(g.signals(either, true, true), (Signals{{0, SignalDirection::Long}}));
  EXPECT_EQ(g.signals(either, true, true, "short"),
            (Signals{{1, SignalDirection::Short}, {2, SignalDirection::Short}}));
  EXPECT_EQ(g.signals(either, true, true, "long"), (Signals{{0, SignalDirection::Long},
                                                            {1, SignalDirection::Long},
                                                            {2, SignalDirection::Long}}));
}

TEST(DetectIndicatorSignalsGrouped, MissingHigherTimeframeResultsFail) {
  Grouped g;
  using Signals = std::vector<std::pair<uint64_t, SignalDirection>>;
  const std::vector<FilterGroupDef> both = {{"and", {0, 1}, {}}};
  // A condition without results fails for both sides, unlike a missing value, which holds for
  // both. If it held, the own condition alone would give a long, a short and a long, as in the
  // last check of this test.
  EXPECT_EQ(g.signals(both, false, true), Signals{});  // no entry for 60 minutes
  EXPECT_EQ(g.signals(both, true, false), Signals{});  // no context to judge it
  // Only the own condition, and a candle card that passes in the signal
  // whatever the bars.
  const std::vector<FilterGroupDef> own = {{"and", {0}, {0}}};
  EXPECT_EQ(g.signals(own, false, false, std::nullopt, 1), (Signals{{0, SignalDirection::Long},
                                                                    {1, SignalDirection::Short},
                                                                    {2, SignalDirection::Long}}));
}

// ---------------------------------------------------------------------------
// The columns of the same lines give the same signals

// The signals of a judgement of each side on the record's lines, with the
// detector's direction rule: the reference the columns must agree with.
template <class Holds>
std::vector<EntrySignal> on_the_record(const PriceColumns& prices,
                                       std::optional<std::string_view> direction,
                                       const Holds& holds) {
  std::vector<EntrySignal> out;
  for (size_t i = 0; i < prices.closes.size(); ++i) {
    bool is_long = holds(i, true);
    bool is_short = holds(i, false);
    // The direction is applied before the two sides are compared, so a bar where both hold
    // survives under "long" or "short" and is dropped otherwise. At most one signal per bar is
    // left after this step.
    if (direction == "long") {
      is_short = false;
    } else if (direction == "short") {
      is_long = false;
    } else if (is_long && is_short) {
      is_long = is_short = false;
    }
    // The close appears twice, as the second and the fifth field, matching the signals spelled out
    // in the first test.
    const EntrySignal at{i,
                         prices.closes[i],
                         prices.highs[i],
                         prices.lows[i],
                         prices.closes[i],
                         SignalDirection::Long,
                         false};
    if (is_long) out.push_back(at);
    if (is_short) {
      out.push_back(at);
      out.back().direction = SignalDirection::Short;
    }
  }
  return out;
}

// Runs 3 condition lists with 2 logic words and 3 directions, 18 combinations, each checked once
// by logic and once as a group.
TEST(DetectIndicatorSignalsColumns, SignalLikeTheRecord) {
  const std::optional<double> none;
  const double nan = std::nan("");
  // An absent head, a NaN that is a value, a line shorter than the bars.
  std::vector<ComputedIndicator> computed = {line({none, 70.0, 20.0, nan, 65.0, 30.0, 55.0}),
                                             line({none, none, 45.0, 55.0, nan, 52.0}),
                                             line({60.0, 40.0})};
  computed[1].line2 = ind::IndicatorSeries{none, 50.0, 50.0, 50.0, 50.0, nan};
  // The counts follow the lines: -1 at bar 2, where 45 is under 50, and 1 at bar 3, where 55 is
  // over it. Missing entries exercise kNoCrossCount.
  computed[1].cross_count = std::vector<std::optional<int32_t>>{none, none, -1, 1, none, 1};
  std::vector<IndicatorColumns> columns;
  for (const ComputedIndicator& c : computed) columns.push_back(columns_of(c));
  const std::vector<double> closes = {30000, 30010, 30020, 30030, 30040, 30050, 30060};
  const std::vector<double> highs = {30005, 30015, 30025, 30035, 30045, 30055, 30065};
  const std::vector<double> lows = {29995, 30005, 30015, 30025, 30035, 30045, 30055};
  const std::vector<int64_t> minutes = {202411050830, 202411050930, 202411051030, 202411051130,
                                        202411051230, 202411051330, 202411051430};
  const PriceColumns prices{highs, lows, {}, closes};

  IndicatorCondition cross = rsi("cross_up_value", "cross_down_value", 50);
  IndicatorCondition lines2 = rsi("line1_above_line2", "line1_below_line2", 0);
  lines2.cross_within = 2;
  IndicatorCondition hourly = rsi("above_value", "below_value", 50);
  hourly.timeframe = 60;
  const std::vector<std::vector<IndicatorCondition>> lists = {
      {rsi("above_value", "below_value", 60)},
      {cross, lines2},
      {rsi("above", "below", 0), cross, lines2},
  };
  // The hourly series has a gap at 10:00, a NaN price and an absent first value, and it is given
  // as columns, while the Grouped fixture gives its series as a computed line.
  MtfValueProvider::Series series{.times = {202411050800, 202411050900, 202411051100},
                                  .prices = {30000, nan, 30000}};
  series.columns = columns_of(line({none, 60.0, 40.0}));
  MtfFilterCtx mtf;
  mtf.timeframes.push_back(MtfTimeframeData{{hourly}, "and", {MtfValueProvider{series}}, 60});

  for (const auto& conditions : lists) {
    for (const std::string_view logic : {"and", "or"}) {
      for (const std::optional<std::string_view> direction :
           {std::optional<std::string_view>{}, std::optional<std::string_view>{"long"},
            std::optional<std::string_view>{"short"}}) {
        // The list sizes 1, 2 and 3 differ, so the size is enough to name the failing list, as in
        // "2 or long".
        const std::string what = std::to_string(conditions.size()) + " " + std::string(logic) +
                                 " " + std::string(direction.value_or("-"));
        const std::span<const ComputedIndicator> record(computed.data(), conditions.size());
        const std::span<const IndicatorColumns> cols(columns.data(), conditions.size());
        const filter::ConditionList list{conditions, logic, {}};
        EXPECT_EQ(detect_indicator_signals(prices, cols,
                                           {conditions, logic, nullptr, nullptr, {}, direction}),
                  on_the_record(prices, direction,
                                [&](size_t i, bool is_buy) {
                                  return filter::evaluate_conditions(list, record, i, is_buy,
                                                                     prices);
                                }))
            << what;
        // The same conditions as signal cards beside the hourly one.
        std::vector<IndicatorCondition> carded = conditions;
        // The hourly card comes last and has no line of its own: record and cols stay one shorter
        // than carded, and its result comes from mtf.
        carded.push_back(hourly);
        std::vector<uint64_t> members(carded.size());
        // One group holds every card, so its logic spans the chart conditions and the hourly one
        // together.
        for (size_t m = 0; m < members.size(); ++m) members[m] = m;
        const FilterGroupsCtx groups = FilterGroupsCtx::build(
            std::vector<FilterGroupDef>{{std::string(logic), members, {}}}, carded, 0, 5, &mtf);
        EXPECT_EQ(
            detect_indicator_signals(prices, cols, {carded, {}, &groups, &mtf, minutes, direction}),
            on_the_record(prices, direction,
                          [&](size_t i, bool is_buy) {
                            // The reference follows the same route by hand for one bar and one
                            // side: get the higher-timeframe results at that bar's minute, combine
                            // them with the cards' own results, then let the groups decide.
                            return groups.pass(groups.signal_card_results(
                                carded, record, prices, i, is_buy,
                                mtf.condition_results_with_i14_events_1s(minutes[i], std::nullopt,
                                                                         is_buy, closes[i], {})));
                          }))
            << what << " grouped";
      }
    }
  }
}

}  // namespace
