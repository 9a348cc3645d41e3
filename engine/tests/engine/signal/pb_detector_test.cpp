#include "zu225_vavivavu/engine/signal/pb_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::pb_detector;
using zu225_vavivavu::engine::hlband::calc_hlband;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

constexpr std::optional<double> kNone = std::nullopt;

PbResult detect(const std::vector<double>& highs, const std::vector<double>& lows,
                uint64_t length) {
  return detect_peaks_bottoms(highs, lows, calc_hlband(highs, lows, length));
}

// The swing example: two equal highs before the first peak, then a bottom and
// a higher peak.
const std::vector<double> kHighs{100, 105, 105, 101, 106, 108, 106, 103};
const std::vector<double> kLows{95, 99, 96, 94, 97, 101, 100, 96};
const std::vector<double> kOpens{97, 100, 102, 98, 99, 107, 104, 101};

TEST(PbDetectorTest, PeaksAndBottomsOfTheSwingExample) {
  const PbResult pb = detect(kHighs, kLows, 2);
  EXPECT_EQ(pb.points, (std::vector<PbPoint>{
                           {2, 105, 3, false},  // the later of the equal highs
                           {3, 94, 4, true},
                           {5, 108, 7, false},
                       }));
  EXPECT_EQ(pb.last_peak,
            (IndicatorSeries{kNone, kNone, kNone, 105.0, 105.0, 105.0, 105.0, 108.0}));
  EXPECT_EQ(pb.last_bottom, (IndicatorSeries{kNone, kNone, kNone, kNone, 94.0, 94.0, 94.0, 94.0}));
  EXPECT_EQ(pb.wave_up, (std::vector<bool>{true, true, true, false, true, true, true, false}));
  EXPECT_EQ(pb.last_peak_before,
            (IndicatorSeries{kNone, kNone, kNone, kNone, 105.0, 105.0, 105.0, 105.0}));
  EXPECT_EQ(pb.last_bottom_before,
            (IndicatorSeries{kNone, kNone, kNone, kNone, kNone, 94.0, 94.0, 94.0}));
  EXPECT_EQ(pb.wave_up_before,
            (std::vector<bool>{true, true, true, true, false, true, true, true}));
}

TEST(PbDetectorTest, OneBuyAtTheOpenOfTheGapBarOrOneTickAboveThePeak) {
  const PbResult pb = detect(kHighs, kLows, 2);
  const std::vector<EntrySignal> signals = detect_pb_signals(kHighs, kLows, kOpens, pb, 5);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], (EntrySignal{5, 107, 108, 101, 105, SignalDirection::Long, false}));

  std::vector<double> opens = kOpens;
  opens[5] = 104;
  const std::vector<EntrySignal> inside = detect_pb_signals(kHighs, kLows, opens, pb, 5);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].trigger_price, 110);
}

TEST(PbDetectorTest, FirstPointIsAPeakAndBreaksAreStrict) {
  // Length 2. Bar 2 rises above the band while waiting for a peak: ignored.
  // Bar 3's low equals the band's lower value: nothing. Bar 4 breaks below.
  const std::vector<double> highs{10, 11, 14, 13, 12, 12, 15};
  const std::vector<double> lows{8, 9, 12, 11, 10, 11, 12};
  const PbResult pb = detect(highs, lows, 2);
  // Lower band at bar 2 is 9 (lows 9, 12): bar 3's low 11 is above; at bar 3
  // it is 11 and bar 4's low 10 breaks it. Bar 5's high 12 stays under the
  // upper band of bar 4 (13); bar 6's high 15 breaks that of bar 5 (12). The
  // bottom is the least low after the peak, bar 4's.
  EXPECT_EQ(pb.points, (std::vector<PbPoint>{{2, 14, 4, false}, {4, 10, 6, true}}));

  // Bar 2's low 11 equals the lower band of bar 1 (lows 11, 12): no peak.
  const std::vector<double> flat_highs{13, 13, 13};
  const std::vector<double> flat_lows{11, 12, 11};
  EXPECT_TRUE(detect(flat_highs, flat_lows, 2).points.empty());
}

TEST(PbDetectorTest, NothingIsConfirmedBeforeTheBandExists) {
  // Falling lows from bar 1 on; with length 3 the first band value is at bar
  // 2, so bar 3 is the first bar examined.
  const std::vector<double> highs{20, 19, 18, 17, 16};
  const std::vector<double> lows{15, 14, 13, 12, 11};
  const PbResult pb = detect(highs, lows, 3);
  EXPECT_EQ(pb.points, (std::vector<PbPoint>{{0, 20, 3, false}}));
  const PbResult none = detect(highs, lows, 5);
  EXPECT_TRUE(none.points.empty());
  EXPECT_EQ(none.wave_up, std::vector<bool>(5, true));
}

TEST(PbDetectorTest, EmptyAndShortInputs) {
  const PbResult empty = detect({}, {}, 2);
  EXPECT_TRUE(empty.points.empty());
  EXPECT_TRUE(empty.wave_up.empty());
  EXPECT_TRUE(detect_pb_signals({}, {}, {}, empty, 5).empty());
  std::vector<PbBarTrace> trace;
  EXPECT_TRUE(detect_pb_signals_with_trace({}, {}, {}, empty, 5, trace).empty());
  EXPECT_TRUE(trace.empty());

  const std::vector<double> one{100};
  const PbResult single = detect(one, one, 1);
  EXPECT_TRUE(detect_pb_signals_with_trace(one, one, one, single, 5, trace).empty());
  EXPECT_EQ(trace, (std::vector<PbBarTrace>{{kNone, kNone, {}, 0, 100, 100, true, false, false}}));

  // A band of length 0 has no values: nothing is confirmed, nothing read
  // outside the columns.
  const PbResult zero = detect(kHighs, kLows, 0);
  EXPECT_TRUE(zero.points.empty());
  EXPECT_EQ(zero.last_peak.size(), kHighs.size());
}

// Levels in force given by hand: peak and bottom per bar, and the wave.
PbResult levels(const IndicatorSeries& peaks, const IndicatorSeries& bottoms,
                const std::vector<bool>& wave_up) {
  PbResult pb;
  pb.last_peak_before = peaks;
  pb.last_bottom_before = bottoms;
  pb.wave_up_before = wave_up;
  return pb;
}

TEST(PbDetectorTest, SimultaneousBreaksAndLevelsUsedOnce) {
  // Bar 1: only a peak is known, its break gives nothing. Bar 2 breaks both:
  // buy, then sell, both marked. Bar 3 breaks both again: both levels used.
  // Bar 4: a new peak re-arms buys only; the sell level is still used.
  const PbResult pb =
      levels({kNone, 110.0, 110.0, 110.0, 120.0, 120.0}, {kNone, kNone, 90.0, 90.0, 90.0, 90.0},
             {true, false, true, true, false, false});
  const std::vector<double> highs{100, 120, 115, 120, 121, 125};
  const std::vector<double> lows{95, 100, 85, 80, 80, 70};
  const std::vector<double> opens{100, 100, 100, 100, 100, 100};
  std::vector<PbBarTrace> trace;
  const std::vector<EntrySignal> signals =
      detect_pb_signals_with_trace(highs, lows, opens, pb, 5, trace);
  EXPECT_EQ(signals, (std::vector<EntrySignal>{
                         {2, 115, 115, 85, 110, SignalDirection::Long, true},
                         {2, 85, 115, 85, 90, SignalDirection::Short, true},
                         {4, 125, 121, 80, 120, SignalDirection::Long, false},
                     }));
  EXPECT_EQ(detect_pb_signals(highs, lows, opens, pb, 5), signals);

  using D = SignalDirection;
  EXPECT_EQ(trace, (std::vector<PbBarTrace>{
                       {kNone, kNone, {}, 0, 100, 95, true, false, false},
                       {110.0, kNone, {}, 1, 120, 100, false, false, false},
                       {110.0, 90.0, {D::Long, D::Short}, 2, 115, 85, true, false, false},
                       {110.0, 90.0, {}, 3, 120, 80, true, true, true},
                       {120.0, 90.0, {D::Long}, 4, 121, 80, false, false, true},
                       {120.0, 90.0, {}, 5, 125, 70, false, true, true},
                   }));
}

TEST(PbDetectorTest, InvariantsOverSyntheticBars) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 8};
  std::vector<double> highs, lows, opens;
  for (const auto& bar : synthetic::minute_bars(options)) {
    highs.push_back(dec::to_f64_or_zero(bar.high));
    lows.push_back(dec::to_f64_or_zero(bar.low));
    opens.push_back(dec::to_f64_or_zero(bar.open));
  }
  const PbResult pb = detect(highs, lows, 7);
  ASSERT_GT(pb.points.size(), 50u);
  for (size_t k = 0; k < pb.points.size(); ++k) {
    const PbPoint& p = pb.points[k];
    EXPECT_EQ(p.is_bottom, k % 2 == 1) << k;
    EXPECT_LT(p.index, p.confirmed_at);
    EXPECT_EQ(p.price, p.is_bottom ? lows[p.index] : highs[p.index]);
    if (k > 0) {
      EXPECT_LT(pb.points[k - 1].confirmed_at, p.confirmed_at);
    }
  }
  for (size_t i = 1; i < highs.size(); ++i) {
    ASSERT_EQ(pb.last_peak_before[i], pb.last_peak[i - 1]);
    ASSERT_EQ(pb.last_bottom_before[i], pb.last_bottom[i - 1]);
    ASSERT_EQ(pb.wave_up_before[i], pb.wave_up[i - 1]);
  }

  std::vector<PbBarTrace> trace;
  const std::vector<EntrySignal> signals =
      detect_pb_signals_with_trace(highs, lows, opens, pb, 5, trace);
  EXPECT_EQ(detect_pb_signals(highs, lows, opens, pb, 5), signals);
  EXPECT_EQ(trace.size(), highs.size());
  ASSERT_FALSE(signals.empty());
  for (const EntrySignal& s : signals) {
    const size_t i = s.signal_bar_index;
    const bool buy = s.direction == SignalDirection::Long;
    EXPECT_EQ(s.break_level, buy ? *pb.last_peak_before[i] : *pb.last_bottom_before[i]);
    EXPECT_TRUE(buy ? highs[i] > s.break_level : lows[i] < s.break_level);
    EXPECT_EQ(s.trigger_price, trigger_price(s.direction, s.break_level, opens[i], 5));
  }
}

}  // namespace
