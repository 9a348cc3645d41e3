#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace civil = zu225_vavivavu::platform::civil_time;
using namespace zu225_vavivavu::models::trading_rules;
using zu225_vavivavu::models::backtest::entry_kind_of;
using zu225_vavivavu::models::backtest::EntryKind;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A condition whose params are the JSON text `params` (parsed, so that 14 and
// 14.0 stay apart as they do in a request).
IndicatorCondition cond(std::string indicator, std::string_view params,
                        std::optional<uint32_t> timeframe = std::nullopt) {
  auto parsed = json::parse(params);
  EXPECT_TRUE(parsed.has_value()) << params;
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = parsed.has_value() ? *parsed : json::Value();
  c.condition = "above";
  c.timeframe = timeframe;
  return c;
}

TEST(ConditionLookbackBars, ThreeTimesTheLongestPeriod) {
  struct Case {
    const char* indicator;
    const char* params;
    int64_t bars;
  };
  const Case cases[] = {
      {"rsi", R"({"period1":14})", 42},
      {"rsi", R"({"period1":14,"period2":50})", 150},
      {"rsi", R"({"period":30})", 90},
      // Neither the signal period nor slowing nor any other key counts.
      {"macd", R"({"period1":12,"period2":26,"signal_period":9})", 78},
      {"stc", R"({"period1":5,"slowing":400,"signal_period":400})", 15},
      {"sma", R"({})", 0},
      {"sma", R"({"period1":0})", 0},
      // Negative periods count as they are.
      {"sma", R"({"period1":-5,"period2":-7,"period":-9})", -15},
      {"sma", R"({"period1":-5,"period2":4})", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(condition_lookback_bars(cond(c.indicator, c.params)), c.bars)
        << c.indicator << " " << c.params;
  }
}

TEST(ConditionLookbackBars, OnlyJsonIntegersArePeriods) {
  // A period written 14.0 counts as an absent one: 0.
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":14.0})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":1.4e1})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":"14"})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":null})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":[14]})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":{"v":14}})")), 0);
  // The fraction does not hide a whole period beside it.
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":14.0,"period2":20})")), 60);
  // Params that are not an object hold no periods.
  for (const char* params : {"null", "14", "[14,50]", R"("period1")"}) {
    EXPECT_EQ(condition_lookback_bars(cond("rsi", params)), 0) << params;
  }
  // A whole number beyond int64 counts as 0, not as a wrapped negative.
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":9223372036854775808})")), 0);
  EXPECT_EQ(condition_lookback_bars(cond("rsi", R"({"period1":18446744073709551615})")), 0);
}

TEST(ConditionLookbackBars, PbTrend) {
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({"period1":5})")), 600);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({"period1":20})")), 1200);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({})")), 600);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", "null")), 600);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({"period1":-40})")), 600);
  // A longer other period wins unscaled.
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({"period1":20,"period2":5000})")), 5000);
  // Only the exact name is a PB trend.
  EXPECT_EQ(condition_lookback_bars(cond("PB_TREND", R"({"period1":5})")), 15);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend ", R"({"period1":5})")), 15);
}

TEST(PbTrendLookbackBars, SixtyPerLengthAtLeastSixHundred) {
  EXPECT_EQ(pb_trend_lookback_bars(kI64Min), 600);
  EXPECT_EQ(pb_trend_lookback_bars(-1), 600);
  EXPECT_EQ(pb_trend_lookback_bars(0), 600);
  EXPECT_EQ(pb_trend_lookback_bars(1), 600);
  EXPECT_EQ(pb_trend_lookback_bars(10), 600);
  EXPECT_EQ(pb_trend_lookback_bars(11), 660);
  EXPECT_EQ(pb_trend_lookback_bars(20), 1200);
  EXPECT_EQ(pb_trend_lookback_bars(kI64Max / 60), kI64Max / 60 * 60);
  EXPECT_EQ(pb_trend_lookback_bars(kI64Max / 60 + 1), kI64Max);
}

TEST(EntryLookbackBars, BaseCountBySignal) {
  struct Case {
    uint8_t signal;
    uint64_t hl_band_length;
    std::optional<uint64_t> pb_length;
    int64_t bars;
  };
  const Case cases[] = {
      {3, 400, std::nullopt, 50},
      {3, 400, 400, 50},
      {6, 400, std::nullopt, 10},
      {5, 400, std::nullopt, 50},
      {5, 20, 12, 50},  // 48 is not above 50
      {5, 20, 13, 52},
      {5, 20, 0, 50},
      {16, 20, std::nullopt, 600},
      {16, 20, 0, 600},
      {16, 20, 20, 1200},
      {16, 20, 100, 6000},  // never capped
      {1, 20, std::nullopt, 100},
      {1, 50, std::nullopt, 150},
      {1, 400, std::nullopt, 1000},  // 1200 capped
      {1, 0, std::nullopt, 100},
      // Every code without a rule of its own sizes by the HL band.
      {0, 50, 400, 150},
      {4, 50, std::nullopt, 150},
      {9, 50, std::nullopt, 150},
      {255, 50, std::nullopt, 150},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_lookback_bars(entry_kind_of(c.signal), c.hl_band_length, c.pb_length, {}), c.bars)
        << int{c.signal} << " " << c.hl_band_length;
  }
}

TEST(EntryLookbackBars, ConditionsAndTheCap) {
  const std::vector<IndicatorCondition> rsi400 = {cond("rsi", R"({"period1":400})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, 20, std::nullopt, rsi400), 1000);

  const std::vector<IndicatorCondition> rsi14 = {cond("rsi", R"({"period1":14})"),
                                                 cond("sma", R"({"period1":60})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::IrBreakout, 20, std::nullopt, rsi14), 180);
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, 100, std::nullopt, rsi14), 300);

  // A negative need never lowers the base.
  const std::vector<IndicatorCondition> negative = {
      cond("sma", R"({"period1":-5,"period2":-7,"period":-9})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::CandleBreak, 20, std::nullopt, negative), 10);

  // A PB trend anywhere in the list lifts the cap.
  const std::vector<IndicatorCondition> with_pb = {cond("rsi", R"({"period1":14})"),
                                                   cond("pb_trend", R"({"period1":5})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, 400, std::nullopt, with_pb), 1200);
  const std::vector<IndicatorCondition> pb_long = {cond("pb_trend", R"({"period1":50})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, 20, std::nullopt, pb_long), 3000);

  const std::vector<IndicatorCondition> needs3000 = {cond("sma", R"({"period1":1000})")};
  EXPECT_EQ(entry_lookback_bars(EntryKind::PbTrendTurn, 20, std::nullopt, needs3000), 3000);
  EXPECT_EQ(entry_lookback_bars(EntryKind::PbTrendTurn, 20, 20, needs3000), 3000);
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandCloseBreak, 20, 13, needs3000), 1000);
}

TEST(EntryLookbackDays, MainTimeframe) {
  EXPECT_EQ(entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt, {}), 7);       // 150 / 240
  EXPECT_EQ(entry_lookback_days(0, EntryKind::HlbandBreakout, 50, std::nullopt, {}), 7);       // 150 / 1200
  EXPECT_EQ(entry_lookback_days(1440, EntryKind::HlbandBreakout, 50, std::nullopt, {}), 157);  // 150 / 1
  EXPECT_EQ(entry_lookback_days(1201, EntryKind::HlbandBreakout, 50, std::nullopt, {}), 157);
  EXPECT_EQ(entry_lookback_days(60, EntryKind::HlbandBreakout, 400, std::nullopt, {}), 57);  // 1000 / 20
  EXPECT_EQ(entry_lookback_days(60, EntryKind::PbTrendTurn, 20, 20, {}), 67);            // 1200 / 20
  EXPECT_EQ(entry_lookback_days(std::numeric_limits<uint32_t>::max(), EntryKind::HlbandBreakout, 50, std::nullopt, {}),
            157);
}

TEST(EntryLookbackDays, HigherTimeframeConditionsCountInTheirOwnBars) {
  // Main: 150 bars at 240 a day, 7 days. The condition: 42 bars at 20 a day,
  // 2 + 7 = 9 days.
  EXPECT_EQ(entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt,
                                std::vector{cond("rsi", R"({"period1":14})", 60)}),
            9);
  // On the run's own timeframe (or a shorter one) it counts only through the
  // entry's bars.
  EXPECT_EQ(
      entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt, std::vector{cond("rsi", R"({"period1":14})", 5)}),
      7);
  EXPECT_EQ(entry_lookback_days(60, EntryKind::HlbandBreakout, 50, std::nullopt,
                                std::vector{cond("sma", R"({"period1":1000})", 5)}),
            57);  // 1000 capped bars / 20
  // Uncapped in its own bars: 3000 bars on 240-minute bars (5 a day).
  EXPECT_EQ(entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt,
                                std::vector{cond("sma", R"({"period1":1000})", 240)}),
            607);
  // A negative need divides toward zero and leaves the main days in charge.
  EXPECT_EQ(entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt,
                                std::vector{cond("sma", R"({"period1":-400})", 60)}),
            7);
  // The longest of several.
  EXPECT_EQ(entry_lookback_days(5, EntryKind::HlbandBreakout, 50, std::nullopt,
                                std::vector{cond("sma", R"({"period1":100})", 60),
                                            cond("sma", R"({"period1":100})", 1440),
                                            cond("sma", R"({"period1":100})")}),
            307);
}

TEST(ChartIndicatorLookbackBars, AtLeastTwoHundredNoCeiling) {
  EXPECT_EQ(chart_indicator_lookback_bars({}), 200);
  EXPECT_EQ(chart_indicator_lookback_bars(std::vector<IndicatorCondition>{}), 200);
  EXPECT_EQ(chart_indicator_lookback_bars(std::vector{cond("sma", R"({"period1":100})")}), 300);
  EXPECT_EQ(chart_indicator_lookback_bars(std::vector{cond("sma", R"({"period1":25})")}), 200);
  EXPECT_EQ(chart_indicator_lookback_bars(
                std::vector{cond("sma", R"({"period1":25})"), cond("ema", R"({"period1":5000})")}),
            15000);
}

// Periods and lengths have no upper bound on input; the sizes saturate and
// the days stay small enough to move any request date back safely.
TEST(LookbackSizing, HugePeriodsSaturate) {
  const std::string huge = std::to_string(kI64Max);
  const std::string most_negative = std::to_string(kI64Min);
  EXPECT_EQ(condition_lookback_bars(cond("sma", R"({"period1":)" + huge + "}")), kI64Max);
  EXPECT_EQ(condition_lookback_bars(cond("sma", R"({"period1":3074457345618258603})")), kI64Max);
  EXPECT_EQ(condition_lookback_bars(cond("sma", R"({"period1":3074457345618258602})")),
            3074457345618258602 * 3);
  // Every period most negative: the product saturates downwards.
  EXPECT_EQ(condition_lookback_bars(cond("sma", R"({"period1":)" + most_negative +
                                                    R"(,"period2":)" + most_negative +
                                                    R"(,"period":)" + most_negative + "}")),
            kI64Min);
  EXPECT_EQ(condition_lookback_bars(cond("pb_trend", R"({"period1":)" + huge + "}")), kI64Max);

  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, kU64Max, std::nullopt, {}), 1000);
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandCloseBreak, 20, kU64Max, {}), 1000);
  EXPECT_EQ(entry_lookback_bars(EntryKind::PbTrendTurn, 20, kU64Max, {}), kI64Max);
  EXPECT_EQ(entry_lookback_bars(EntryKind::PbTrendTurn, 20, uint64_t{1} << 62, {}), kI64Max);

  const std::vector<IndicatorCondition> huge_conditions = {
      cond("pb_trend", R"({"period1":)" + huge + "}"),
      cond("sma", R"({"period1":)" + huge + R"(,"period2":)" + huge + "}", 1440),
      cond("rsi", R"({"period":)" + huge + "}", 60)};
  EXPECT_EQ(entry_lookback_bars(EntryKind::HlbandBreakout, kU64Max, kU64Max, huge_conditions), kI64Max);
  EXPECT_EQ(chart_indicator_lookback_bars(huge_conditions), kI64Max);

  // A whole request of huge values: the days are capped, and the start moved
  // back by them stays a date civil time handles (the caller formats it).
  for (uint32_t timeframe : {0u, 1u, 5u, 60u, 1440u}) {
    for (uint8_t signal : {uint8_t{1}, uint8_t{5}, uint8_t{16}}) {
      const int64_t days =
          entry_lookback_days(timeframe, entry_kind_of(signal), kU64Max, kU64Max, huge_conditions);
      EXPECT_EQ(days, kMaxLookbackDays) << timeframe << " " << int{signal};
    }
  }
  const civil::Date latest{9999, 12, 31};
  EXPECT_EQ(civil::add_days(latest, -kMaxLookbackDays), (civil::Date{0, 1, 1}));
  const civil::Date moved = civil::add_days(civil::Date{2024, 3, 4}, -kMaxLookbackDays);
  EXPECT_EQ(civil::add_days(moved, kMaxLookbackDays), (civil::Date{2024, 3, 4}));
  EXPECT_EQ(civil::format_date(moved), "-7976-03-05");
}

}  // namespace
