#include "zu225_vavivavu/engine/indicators/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

namespace {

using zu225_vavivavu::engine::indicators::filter::invert_condition;

TEST(InvertCondition, SwapsEveryPairBothWays) {
  const std::pair<const char*, const char*> pairs[] = {
      {"above", "below"},
      {"cross_up", "cross_down"},
      {"above_line2", "below_line2"},
      {"above_value", "below_value"},
      {"cross_up_line2", "cross_down_line2"},
      {"cross_up_value", "cross_down_value"},
      {"line1_above_line2", "line1_below_line2"},
      {"line1_above_line3", "line1_below_line3"},
      {"line2_above_line3", "line2_below_line3"},
      {"line2_above_value", "line2_below_value"},
      {"line3_above_value", "line3_below_value"},
      {"line4_above_value", "line4_below_value"},
      {"uptrend_effective", "downtrend_effective"},
      {"effective_up_only", "effective_down_only"},
      {"line1_cross_up_line2", "line1_cross_down_line2"},
      {"line1_cross_up_line3", "line1_cross_down_line3"},
      {"line2_cross_up_line3", "line2_cross_down_line3"},
      {"line4_cross_up_value", "line4_cross_down_value"},
  };
  for (const auto& [buy, sell] : pairs) {
    EXPECT_EQ(invert_condition(buy), sell);
    EXPECT_EQ(invert_condition(sell), buy);
  }
}

TEST(InvertCondition, WordsWithoutMirrorComeBackUnchanged) {
  // Matching is exact: no case folding, no trimming, no partial words.
  for (const char* word : {"between_value", "uptrend", "", "ABOVE", "above ", "cross", "abov",
                           "line3_cross_up_value", "日本語"}) {
    EXPECT_EQ(invert_condition(word), word);
  }
}

TEST(MtfFilterCtx, ProvidersHoldEitherSeriesOrEvents) {
  namespace ind = zu225_vavivavu::engine::indicators;
  ind::mtf_filter::MtfValueProvider series{
      ind::mtf_filter::MtfValueProvider::Series{{202401040845, 202401040945}, {}}};
  std::get<ind::mtf_filter::MtfValueProvider::Series>(series.data).computed.values = {std::nullopt,
                                                                                      51.5};
  ind::mtf_filter::MtfValueProvider events{
      ind::mtf_filter::MtfValueProvider::Events{{{"2024-01-04 09:12"}}}};
  ind::mtf_filter::MtfFilterCtx ctx{{{{}, {series, events}, 60}}};
  ASSERT_EQ(ctx.timeframes.size(), 1u);
  EXPECT_EQ(ctx.timeframes[0].timeframe, 60u);
  const auto& first =
      std::get<ind::mtf_filter::MtfValueProvider::Series>(ctx.timeframes[0].providers[0].data);
  EXPECT_EQ(first.times.back(), 202401040945);
  EXPECT_FALSE(first.computed.line2.has_value());
  EXPECT_EQ(std::get<ind::mtf_filter::MtfValueProvider::Events>(ctx.timeframes[0].providers[1].data)
                .events[0]
                .datetime,
            "2024-01-04 09:12");
}

}  // namespace
