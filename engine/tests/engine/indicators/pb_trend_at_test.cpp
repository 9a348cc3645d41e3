#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"

namespace {

namespace filter = zu225_vavivavu::engine::indicators::filter;
using filter::ComputedIndicator;
using filter::ConditionSide;
using filter::evaluate_pb_trend_at;
using filter::evaluate_pb_trend_with_price;
using filter::JudgedEntry;
using filter::PbEventsBySecond;
using filter::PbTrendEvent;
using zu225_vavivavu::engine::indicators::IndicatorSeries;

constexpr std::optional<double> kNone = std::nullopt;
constexpr int64_t kT = 202411061005;
constexpr int64_t kOpen = 202411061000;

// A side judging `word` at the level the condition gives.
ConditionSide side(std::string_view word, std::optional<double> threshold) {
  ConditionSide s;
  s.word = zu225_vavivavu::models::condition_words::condition_kind_of(word);
  s.threshold = threshold;
  return s;
}

PbTrendEvent event(int64_t minute, double trend, double peak_dir, double bottom_dir,
                   bool wave_down = false, double last_peak = 0.0, double last_bottom = 0.0) {
  PbTrendEvent e;
  e.datetime_i = minute;
  e.trend = trend;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.wave_down = wave_down;
  e.last_peak = last_peak;
  e.last_bottom = last_bottom;
  return e;
}

bool at(std::string_view word, const std::vector<PbTrendEvent>& events, bool is_buy, double price,
        std::optional<double> threshold = std::nullopt) {
  return evaluate_pb_trend_at(side(word, threshold), std::span<const PbTrendEvent>(events),
                              std::nullopt, JudgedEntry{is_buy, price, kT, kOpen, std::nullopt});
}

TEST(PbTrendAt, PriceAboveTheLastPeakMakesAFullUptrend) {
  const std::vector<PbTrendEvent> events = {event(202411061001, 0.5, 0, 1, false, 38000.0)};
  EXPECT_TRUE(at("uptrend_effective", events, true, 38005.0));
  EXPECT_FALSE(at("effective_up_only", events, true, 38005.0));
  EXPECT_TRUE(at("effective_up_only", events, true, 37995.0));
  EXPECT_TRUE(at("above_value", events, true, 38005.0));   // w = 1 > 0.5
  EXPECT_FALSE(at("above_value", events, true, 37995.0));  // w = 0.5, not above 0.5
  // Not a word of the moment's vocabulary: it holds whatever the state.
  EXPECT_TRUE(at("uptrend", events, true, 37995.0));
  EXPECT_TRUE(at("downtrend", events, true, 38005.0));
  // A last peak of 0 is no peak yet and never lifts the peak side.
  const std::vector<PbTrendEvent> no_peak = {event(202411061001, 0.5, 0, 1, false, 0.0)};
  EXPECT_TRUE(at("effective_up_only", no_peak, true, 99999.0));
}

TEST(PbTrendAt, SellBelowTheLastBottomMakesAFullDowntrend) {
  for (const double peak_dir : {0.0, -1.0}) {
    const std::vector<PbTrendEvent> events = {
        event(202411061001, -0.5, peak_dir, 0, true, 0.0, 38000.0)};
    EXPECT_TRUE(at("downtrend_effective", events, false, 37990.0));
    EXPECT_FALSE(at("effective_down_only", events, false, 37990.0));
    EXPECT_TRUE(at("line3_below_value", events, false, 37990.0));
    EXPECT_TRUE(at("effective_down_only", events, false, 38010.0));
  }
}

TEST(PbTrendAt, WithoutAnEventEveryWordHolds) {
  const std::vector<PbTrendEvent> later = {event(202411061006, -1, -1, -1, true)};
  for (const char* word : {"uptrend_effective", "above_value", "line4_cross_up_value",
                           "effective_up_only", "line2_above_value"}) {
    EXPECT_TRUE(at(word, {}, true, 38000.0)) << word;
    EXPECT_TRUE(at(word, later, true, 38000.0)) << word;
    EXPECT_TRUE(evaluate_pb_trend_at(side(word, kNone), std::nullopt, std::nullopt,
                                     JudgedEntry{true, 38000.0, kT, kOpen, std::nullopt}))
        << word;
  }
}

TEST(PbTrendAt, LevelsAndTheirDefaults) {
  // trend 0.3 stays (effective level), directions 0.
  const std::vector<PbTrendEvent> events = {event(202411061001, 0.3, 0, 0, true)};
  EXPECT_TRUE(at("between_value", events, true, 1.0, -0.3));
  EXPECT_FALSE(at("between_value", events, true, 1.0, -0.2));
  EXPECT_TRUE(at("between_value", events, true, 1.0));         // |0.3| <= 0.5
  EXPECT_FALSE(at("below_value", events, true, 1.0));          // 0.3 < -0.5 fails
  EXPECT_TRUE(at("below_value", events, true, 1.0, 0.4));
  EXPECT_TRUE(at("line2_below_value", events, true, 1.0, 0.5));
  EXPECT_FALSE(at("line2_below_value", events, true, 1.0));    // 0 < -0.5 fails
  EXPECT_TRUE(at("line4_below_value", events, true, 1.0));     // wave down: d = -1
  EXPECT_FALSE(at("line4_above_value", events, true, 1.0));
  EXPECT_TRUE(at("not_a_word", events, true, 1.0));
  // A trend of 1 with both directions 0 is no effective level: w = 0.
  const std::vector<PbTrendEvent> full = {event(202411061001, 1.0, 0, 0)};
  EXPECT_FALSE(at("uptrend_effective", full, true, 1.0));
  // Peak up, bottom down keeps an effective trend.
  const std::vector<PbTrendEvent> mixed = {event(202411061001, 0.5, 1, -1)};
  EXPECT_TRUE(at("effective_up_only", mixed, true, 1.0));
}

TEST(PbTrendAt, CrossWordsCompareWithTheDirectionBeforeTheBarOpen) {
  const std::vector<PbTrendEvent> only = {event(202411061002, 0.5, 1, 0)};
  EXPECT_TRUE(at("line4_cross_up_value", only, true, 1.0));  // p = 0
  const std::vector<PbTrendEvent> up_before = {event(202411060950, 0.5, 1, 0),
                                               event(202411061002, 0.5, 1, 0)};
  EXPECT_FALSE(at("line4_cross_up_value", up_before, true, 1.0));
  const std::vector<PbTrendEvent> down_before = {event(202411060950, 0.5, 1, 0, true),
                                                 event(202411061002, 0.5, 1, 0)};
  EXPECT_TRUE(at("line4_cross_up_value", down_before, true, 1.0));
  // An event at the bar open itself is not before it.
  const std::vector<PbTrendEvent> at_open = {event(kOpen, 0.5, 1, 0)};
  EXPECT_TRUE(at("line4_cross_up_value", at_open, true, 1.0));
  EXPECT_TRUE(at("line4_cross_down_value",
                 {event(202411061002, -0.5, -1, -1, true)}, false, 1.0));
}

TEST(PbTrendAt, SecondModeTimesTheEventsBySecond) {
  const std::vector<PbTrendEvent> minutes = {event(202411061001, -1, -1, -1, true)};
  const std::vector<PbTrendEvent> seconds_events = {event(202411061003, 0.5, 0, 0),
                                                    event(202411061004, -0.5, 0, 0, true)};
  const std::vector<int64_t> seconds = {20241106100310, 20241106100450};
  const PbEventsBySecond by_second{seconds_events, seconds};
  const auto judge = [&](std::string_view word, std::optional<int64_t> now, PbEventsBySecond sets) {
    return evaluate_pb_trend_at(side(word, kNone), std::span<const PbTrendEvent>(minutes), sets,
                                JudgedEntry{true, 1.0, kT, kOpen, now});
  };
  // At 10:04:20 the second event has not happened yet.
  EXPECT_TRUE(judge("effective_up_only", 20241106100420, by_second));
  EXPECT_TRUE(judge("effective_down_only", 20241106100455, by_second));
  // Before the first second nothing has happened: holds.
  EXPECT_TRUE(judge("effective_down_only", 20241106100000, by_second));
  // Without a second the minute events are used.
  EXPECT_TRUE(judge("downtrend_effective", std::nullopt, by_second));
  // Seconds not one per event: that list by its minutes (10:04 <= 10:05).
  const std::vector<int64_t> short_seconds = {20241106100310};
  EXPECT_TRUE(judge("effective_down_only", 20241106100301,
                    PbEventsBySecond{seconds_events, short_seconds}));
  // The first second event points up; nothing precedes the bar's first
  // second, so it is a cross.
  EXPECT_TRUE(judge("line4_cross_up_value", 20241106100420, by_second));
}

ComputedIndicator pb_series(IndicatorSeries trend, IndicatorSeries peak_dir,
                            IndicatorSeries bottom_dir, IndicatorSeries wave,
                            IndicatorSeries last_peak, IndicatorSeries last_bottom) {
  ComputedIndicator c;
  c.values = std::move(trend);
  c.line2 = std::move(peak_dir);
  c.line3 = std::move(bottom_dir);
  c.line4 = std::move(wave);
  c.line5 = std::move(last_peak);
  c.line6 = std::move(last_bottom);
  return c;
}

TEST(PbTrendWithPrice, LevelsMovedByALaterBarCountOnlyForALaterBar) {
  const ComputedIndicator c = pb_series({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, -1},
                                        {110, 110, 105}, {90, 95, 95});
  // Buy: the last bottom rose from bar 0 to bar 1.
  EXPECT_TRUE(evaluate_pb_trend_with_price(side("line3_above_value", kNone), c, 0, 1, true, 100.0));
  EXPECT_FALSE(
      evaluate_pb_trend_with_price(side("line3_above_value", kNone), c, 0, 0, true, 100.0));
  // Sell: the last peak fell from bar 1 to bar 2.
  EXPECT_TRUE(
      evaluate_pb_trend_with_price(side("line2_below_value", kNone), c, 1, 2, false, 100.0));
  EXPECT_FALSE(
      evaluate_pb_trend_with_price(side("line2_below_value", kNone), c, 1, 1, false, 100.0));
  // A buy above the last peak is a full uptrend with a flat bottom side.
  EXPECT_TRUE(evaluate_pb_trend_with_price(side("above_value", kNone), c, 0, 0, true, 111.0));
  EXPECT_FALSE(evaluate_pb_trend_with_price(side("above_value", kNone), c, 0, 0, true, 109.0));
  // A sell below the last bottom with a flat peak side: w = -1.
  EXPECT_TRUE(
      evaluate_pb_trend_with_price(side("downtrend_effective", kNone), c, 1, 1, false, 94.0));
}

TEST(PbTrendWithPrice, CrossWordsReadTheWaveOfTheBarBefore) {
  const ComputedIndicator c = pb_series({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, -1},
                                        {110, 110, 105}, {90, 95, 95});
  EXPECT_TRUE(
      evaluate_pb_trend_with_price(side("line4_cross_up_value", kNone), c, 0, 0, true, 1.0));
  EXPECT_FALSE(
      evaluate_pb_trend_with_price(side("line4_cross_up_value", kNone), c, 1, 1, true, 1.0));
  EXPECT_TRUE(
      evaluate_pb_trend_with_price(side("line4_cross_down_value", kNone), c, 2, 2, false, 1.0));
  ComputedIndicator no_wave = c;
  no_wave.line4.reset();
  EXPECT_TRUE(
      evaluate_pb_trend_with_price(side("line4_cross_up_value", kNone), no_wave, 1, 1, true, 1.0));
  // Missing values read as 0, so the level words on them fail.
  ComputedIndicator gaps = pb_series({kNone, kNone}, {kNone, kNone}, {kNone, kNone},
                                     {kNone, kNone}, {kNone, kNone}, {kNone, kNone});
  EXPECT_FALSE(
      evaluate_pb_trend_with_price(side("line4_cross_up_value", kNone), gaps, 1, 1, true, 1.0));
  EXPECT_FALSE(
      evaluate_pb_trend_with_price(side("line4_above_value", kNone), gaps, 1, 1, true, 1.0));
  EXPECT_TRUE(evaluate_pb_trend_with_price(side("uptrend", kNone), gaps, 1, 1, true, 1.0));
}

}  // namespace
