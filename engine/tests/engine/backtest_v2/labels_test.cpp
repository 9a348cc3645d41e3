/*
 * Fixes the exact Japanese text shown for indicator conditions and candle filters. A condition's
 * label is built from its position, indicator name, valid periods and a phrase for the condition
 * word, and the table walks through the fallbacks of each part. Trend phrases and candle filter
 * labels are checked on their own afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/backtest_v2/labels.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace json = platform::json;

// Builds a condition with an optional threshold. EXPECT is used because ASSERT cannot return from
// a function with a value; the check before the dereference is therefore needed, and bad JSON
// leaves params at its default.
IndicatorCondition condition(const std::string& indicator, const std::string& params,
                             const std::string& word, std::optional<double> threshold = {}) {
  IndicatorCondition c;
  c.indicator = indicator;
  auto value = json::parse(params);
  EXPECT_TRUE(value.has_value()) << params;
  if (value) c.params = *value;
  c.condition = word;
  c.threshold = threshold;
  return c;
}

TEST(ConditionLabels, IndicatorConditions) {
  struct Case {
    // Zero-based: 0 prints as ① and 8 as ⑨, while 9 switches to plain "10.".
    size_t index;
    IndicatorCondition condition;
    std::string label;
  };
  // Periods must be positive integers: 14.0, -5 and "5" are dropped, and without a valid period1 a
  // valid period2 is dropped as well. A missing RSI threshold shows as 0.5. Whole thresholds print
  // without decimals, 1e30 is capped at the largest 64-bit integer, and a range uses the absolute
  // value, so -30 and 30 read alike. Unknown condition words are shown as they are, and words are
  // case-sensitive.
  const std::vector<Case> cases = {
      {0, condition("sma", R"({"period1":5,"period2":25})", "above"), "①SMA(5, 25) 価格 > 短期線"},
      {9, condition("pb_trend", "{}", "uptrend_effective"),
       "10.PBトレンド 上昇トレンド（実質含む）"},
      {8, condition("ema", R"({"period1":20})", "cross_up"), "⑨EMA(20) 価格が短期線を上抜け"},
      {1, condition("rsi", R"({"period1":14})", "above_value", 70.0), "②RSI(14) 短期RSI > 70"},
      {1, condition("rsi", R"({"period1":14})", "above_value", 70.5), "②RSI(14) 短期RSI > 70.5"},
      {0, condition("rsi", "{}", "below_value"), "①RSI 短期RSI < 0.5"},
      {0, condition("rci", "{}", "cross_down_value", -1.25), "①RCI 短期RCIが -1.25 を下抜け"},
      {0, condition("sma", "{}", "between_value", -30.0), "①SMA 短期線が ±30 の範囲内"},
      {0, condition("sma", "{}", "between_value", 30.0), "①SMA 短期線が ±30 の範囲内"},
      {0, condition("xyz", "{}", "line1_above_line3"), "①XYZ ライン1 > ライン3"},
      {0, condition("stc", "{}", "line2_above_line3"), "①STC %D > Slow%D"},
      {0, condition("sma", "{}", "line1_above_line3"), "①SMA 短期線 > "},
      {0, condition("vwap", "{}", "above"), "①VWAP 終値 > VWAP"},
      {0, condition("macd", "{}", "line1_cross_up_line2"), "①MACD MACD線がSignal線を上抜け"},
      {0, condition("ir", "{}", "below_line2"), "①IR 価格 < IR Low"},
      {0, condition("candle", "{}", "line4_cross_up_value", 2.0), "①CANDLE 波動が 2 を上抜け"},
      {0, condition("pb_trend", "{}", "above_value"), "①PBトレンド 上昇トレンド"},
      {0, condition("pb_trend", "{}", "above"), "①PBトレンド 価格 > トレンド値"},
      {0, condition("rsi", "{}", "effective_up_only"), "①RSI 実質上昇のみ"},
      {0, condition("sma", "{}", "Above"), "①SMA Above"},
      {0, condition("sma", "{}", ""), "①SMA "},
      {0, condition("sma", R"({"period1":14,"period2":0})", "above"), "①SMA(14) 価格 > 短期線"},
      {0, condition("sma", R"({"period2":26})", "above"), "①SMA 価格 > 短期線"},
      {0, condition("sma", R"({"period1":14.0})", "above"), "①SMA 価格 > 短期線"},
      {0, condition("sma", R"({"period1":-5})", "above"), "①SMA 価格 > 短期線"},
      {0, condition("sma", R"({"period1":"5"})", "above"), "①SMA 価格 > 短期線"},
      {0, condition("sma", R"({"period1":5,"period2":2.5})", "above"), "①SMA(5) 価格 > 短期線"},
      {0, condition("rsi", "{}", "above_value", 1e30), "①RSI 短期RSI > 9223372036854775807"},
      {0, condition("rsi", "{}", "above_value", 0.0000001), "①RSI 短期RSI > 0.0000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(indicator_condition_label(c.index, c.condition), c.label) << c.label;
  }
}

TEST(ConditionLabels, PbTrendPhrases) {
  EXPECT_EQ(pb_trend_condition_label("line4_cross_down_value"), "下落波動に転換");
  EXPECT_EQ(pb_trend_condition_label("between_value"), "トレンドレス");
  // No phrase means the general wording applies, which is why "above" on pb_trend reads as price
  // against trend value in the table above.
  EXPECT_FALSE(pb_trend_condition_label("Above_value").has_value());
  EXPECT_FALSE(pb_trend_condition_label("above").has_value());
}

TEST(ConditionLabels, CandleFilters) {
  CandleFilterDef none;
  // Zero bars ago is the signal bar itself and gets an extra remark in the label.
  none.bars_ago = 0;
  EXPECT_EQ(candle_filter_label(none), "ローソク足(0本前・シグナル足) 条件なし");

  CandleFilterDef two;
  two.bars_ago = 2;
  // Set before higher_high but printed after it: the order of the parts is fixed by the label.
  // reverse adds the bracketed suffix, and direction_aware adds no text.
  two.bullish = true;
  two.higher_high = true;
  two.reverse = true;
  two.direction_aware = true;
  EXPECT_EQ(candle_filter_label(two), "ローソク足(2本前) 高値切り上げ・陽線 [反転]");

  // bars_ago is left at its default, which prints as one bar ago. Flags that contradict each other
  // are all listed, as the label does not judge them.
  CandleFilterDef all;
  all.higher_high = all.lower_high = all.higher_low = all.lower_low = true;
  all.bullish = all.bearish = all.doji = true;
  EXPECT_EQ(candle_filter_label(all),
            "ローソク足(1本前) "
            "高値切り上げ・高値切り下げ・安値切り上げ・安値切り下げ・陽線・陰線・十字線");
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
