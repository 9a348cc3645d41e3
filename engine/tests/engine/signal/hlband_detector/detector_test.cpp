#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::indicators::IndicatorSeries;

constexpr std::optional<double> kNone = std::nullopt;
constexpr auto kLong = SignalDirection::Long;
constexpr auto kShort = SignalDirection::Short;

TEST(ParseHhmmTest, TwoUnsignedPartsWithoutRangeCheck) {
  struct Case {
    const char* text;
    std::optional<uint16_t> minutes;
  };
  const std::vector<Case> cases = {
      {"09:30", 570},
      {"9:5", 545},
      {"+9:30", 570},
      {"09:+30", 570},
      {"0009:05", 545},
      {"25:99", 1599},
      {"00:00", 0},
      {"65535:0", 65476},  // 3,932,100 kept to 16 bits
      {"09:30:00", std::nullopt},
      {"09:", std::nullopt},
      {":30", std::nullopt},
      {"", std::nullopt},
      {"0930", std::nullopt},
      {"+:30", std::nullopt},
      {"++9:30", std::nullopt},
      {"-9:30", std::nullopt},
      {" 9:30", std::nullopt},
      {"9:30 ", std::nullopt},
      {"9:3a", std::nullopt},
      {"65536:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.minutes) << '"' << c.text << '"';
}

// Bar 1 tests the band of bar 0, which is still warming up; from bar 2 on the
// band is 90 to 110.
struct HlFixture {
  std::vector<double> highs{100, 130, 115, 105, 105, 120, 120, 130};
  std::vector<double> lows{95, 50, 95, 85, 80, 95, 80, 120};
  std::vector<double> opens{97, 100, 100, 100, 100, 100, 100, 123.7};
  // One value shorter than the bars: the last bar's band is never tested.
  HlBandValues bands{IndicatorSeries{kNone, 110, 110, 110, 110, 110, 110},
                     IndicatorSeries{kNone, 90, 90, 90, 90, 90, 90}};
};

TEST(HlBandDetectorTest, AlternatesFromADownsideBreakOneSignalPerBar) {
  HlFixture f;
  HlBandDetector detector{5.0, true};
  const std::vector<EntrySignal> signals = detector.detect(f.highs, f.lows, f.opens, f.bands);
  // Bar 1 (no band) and bar 2 (upside while awaiting a Short) give nothing,
  // nor does bar 4 (downside while awaiting a Long).
  const std::vector<EntrySignal> expected = {
      {3, 85, 105, 85, 90, kShort, false},
      {5, 115, 120, 95, 110, kLong, false},
      {6, 85, 120, 80, 90, kShort, true},       // both bands broken: the awaited side
      {7, 123.7, 130, 120, 110, kLong, false},  // gap: the open itself, unrounded
  };
  EXPECT_EQ(signals, expected);
  EXPECT_TRUE(detector.awaiting_short);
}

TEST(HlBandDetectorTest, TraceRowsAndTheSameSignals) {
  HlFixture f;
  HlBandDetector plain{5.0, true};
  HlBandDetector traced{5.0, true};
  std::vector<HlBandBarTrace> trace;
  EXPECT_EQ(traced.detect_with_trace(f.highs, f.lows, f.opens, f.bands, trace),
            plain.detect(f.highs, f.lows, f.opens, f.bands));
  const std::vector<HlBandBarTrace> expected = {
      {kNone, kNone, {}, 0, 100, 95, true},  {kNone, kNone, {}, 1, 130, 50, true},
      {110, 90, {}, 2, 115, 95, true},       {110, 90, {kShort}, 3, 105, 85, true},
      {110, 90, {}, 4, 105, 80, false},      {110, 90, {kLong}, 5, 120, 95, false},
      {110, 90, {kShort}, 6, 120, 80, true}, {110, 90, {kLong}, 7, 130, 120, false},
  };
  EXPECT_EQ(trace, expected);
}

// The columns' NaN is the record's absent value: the same signals and the
// same state to carry over, on the fixture and on a band the run computes.
TEST(HlBandDetectorTest, ColumnsGiveTheRecordsSignals) {
  HlFixture f;
  const auto columns_of = [](const HlBandValues& band) {
    const auto column = [](const IndicatorSeries& s) {
      std::vector<double> out;
      for (const auto& v : s) out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
      return out;
    };
    return HlBandColumns{column(band.upper), column(band.lower)};
  };
  std::vector<double> highs = f.highs;
  std::vector<double> lows = f.lows;
  std::vector<double> opens = f.opens;
  for (int k = 0; k < 40; ++k) {
    highs.push_back(100 + (k * 37 % 23));
    lows.push_back(90 - (k * 29 % 19));
    opens.push_back(95);
  }
  const HlBandValues computed = zu225_vavivavu::engine::hlband::calc_hlband(highs, lows, 3);
  for (const bool awaiting_short : {true, false}) {
    HlBandDetector records{5.0, awaiting_short};
    HlBandDetector columns{5.0, awaiting_short};
    EXPECT_EQ(columns.detect_columns(f.highs, f.lows, f.opens, columns_of(f.bands)),
              records.detect(f.highs, f.lows, f.opens, f.bands));
    EXPECT_EQ(columns.awaiting_short, records.awaiting_short);
    const auto from_records = records.detect(highs, lows, opens, computed);
    EXPECT_FALSE(from_records.empty());
    EXPECT_EQ(columns.detect_columns(highs, lows, opens,
                                     zu225_vavivavu::engine::hlband::calc_hlband_columns(highs, lows, 3)),
              from_records);
    EXPECT_EQ(columns.awaiting_short, records.awaiting_short);
  }
}

// The signals as text, every price by its bits: a NaN bar's NaN high is the
// same value in both lists, which == on the records would deny.
std::string bits_of(const std::vector<EntrySignal>& signals) {
  std::string out;
  for (const EntrySignal& s : signals) {
    out += std::to_string(s.signal_bar_index);
    for (const double v : {s.trigger_price, s.signal_bar_high, s.signal_bar_low, s.break_level}) {
      out += ' ' + std::to_string(std::bit_cast<uint64_t>(v));
    }
    out += s.direction == kLong ? " L" : " S";
    out += s.simultaneous_break ? "+\n" : "\n";
  }
  return out;
}

// Working the band out while testing the bars is the columns' detector over
// the band of calc_hlband_columns: the same signals and the same state to
// carry over, for every band length and for bars the band cannot span.
TEST(HlBandDetectorTest, BandFromTheBarsGivesTheColumnsSignals) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bars {
    const char* name;
    std::vector<double> highs, lows, opens;
  };
  std::vector<Bars> inputs = {{"none", {}, {}, {}}, {"one", {100}, {95}, {97}}};
  HlFixture f;
  inputs.push_back({"fixture", f.highs, f.lows, f.opens});
  Bars wave{"wave", {}, {}, {}};
  for (int k = 0; k < 97; ++k) {
    wave.highs.push_back(100 + (k * 37 % 23));
    wave.lows.push_back(90 - (k * 29 % 19));
    wave.opens.push_back(95 + (k % 7));
  }
  inputs.push_back(wave);
  Bars holes = wave;
  holes.name = "NaN bars";
  for (const size_t k : {0, 5, 6, 40, 96}) holes.highs[k] = nan;
  for (const size_t k : {3, 6, 41, 95}) holes.lows[k] = nan;
  inputs.push_back(holes);
  Bars longer = wave;
  longer.name = "lows and opens longer";
  longer.highs.resize(60);
  inputs.push_back(longer);
  // Every bar reaches both extremes of the bars before it: a break on every
  // bar once the band stands, the sides alternating inside one block.
  Bars widening{"widening", {}, {}, {}};
  for (int k = 0; k < 50; ++k) {
    widening.highs.push_back(100 + k);
    widening.lows.push_back(90 - k);
    widening.opens.push_back(k % 2 == 0 ? 95 : 200);
  }
  inputs.push_back(widening);
  // Highs and lows at the band's own values: touched, never broken.
  Bars flat{"equal highs and lows", std::vector<double>(40, 110), std::vector<double>(40, 90),
            std::vector<double>(40, 100)};
  inputs.push_back(flat);

  for (const Bars& in : inputs) {
    for (const uint64_t length : {0, 1, 2, 3, 7, 20, 60, 97, 98}) {
      for (const bool awaiting_short : {true, false}) {
        HlBandDetector from_columns{5.0, awaiting_short};
        HlBandDetector from_bars{5.0, awaiting_short};
        const auto band =
            zu225_vavivavu::engine::hlband::calc_hlband_columns(in.highs, in.lows, length);
        EXPECT_EQ(bits_of(from_bars.detect_from_bars(in.highs, in.lows, in.opens, length)),
                  bits_of(from_columns.detect_columns(in.highs, in.lows, in.opens, band)))
            << in.name << " length " << length;
        EXPECT_EQ(from_bars.awaiting_short, from_columns.awaiting_short)
            << in.name << " length " << length;
      }
    }
  }
}

// Length 2, so that a block holds two bars: bar 1 tests a band not yet
// formed, a touch of either side is no break, a gap fills at the open, the
// first signal is a downside one, and the sides alternate from bar to bar.
TEST(HlBandDetectorTest, BandFromTheBarsOnKnownBars) {
  const std::vector<double> highs{100, 102, 103, 103, 104, 104, 110, 111, 112};
  const std::vector<double> lows{90, 92, 91, 91, 88, 80, 85, 79, 90};
  const std::vector<double> opens{95, 96, 97, 95, 92, 90, 106, 100, 100};
  HlBandDetector detector{5.0, true};
  const std::vector<EntrySignal> expected = {
      {4, 85, 104, 88, 91, kShort, true},    // bar 3's low equals the band: no break there
      {6, 106, 110, 85, 104, kLong, false},  // bar 5's high equals the band; a gap
      {7, 75, 111, 79, 80, kShort, true},    // the very next bar turns it back
      {8, 115, 112, 90, 111, kLong, false},
  };
  EXPECT_EQ(detector.detect_from_bars(highs, lows, opens, 2), expected);
  EXPECT_TRUE(detector.awaiting_short);
}

TEST(HlBandDetectorTest, ALevelTouchedIsNotBroken) {
  const std::vector<double> highs{100, 110, 110};
  const std::vector<double> lows{95, 90, 90};
  const std::vector<double> opens{100, 100, 100};
  const HlBandValues bands{IndicatorSeries{110, 110}, IndicatorSeries{90, 90}};
  for (const bool awaiting_short : {true, false}) {
    HlBandDetector detector{5.0, awaiting_short};
    EXPECT_TRUE(detector.detect(highs, lows, opens, bands).empty());
    EXPECT_EQ(detector.awaiting_short, awaiting_short);
  }
}

TEST(HlBandDetectorTest, StateCarriesOverToTheNextCall) {
  const std::vector<double> highs{100, 105, 115};
  const std::vector<double> lows{95, 85, 95};
  const std::vector<double> opens{100, 100, 100};
  const HlBandValues bands{IndicatorSeries{110, 110}, IndicatorSeries{90, 90}};
  HlBandDetector detector{5.0, true};
  EXPECT_EQ(detector.detect(highs, lows, opens, bands),
            (std::vector<EntrySignal>{{1, 85, 105, 85, 90, kShort, false},
                                      {2, 115, 115, 95, 110, kLong, false}}));
  // The next call awaits a Short again: the upside break of bar 2 gives nothing.
  const std::vector<double> h2{100, 115};
  const std::vector<double> l2{95, 95};
  EXPECT_TRUE(detector.detect(h2, l2, opens, bands).empty());
  EXPECT_TRUE(detector.awaiting_short);
}

TEST(HlBandDetectorTest, NoBarsOrOneBar) {
  HlBandDetector detector{5.0, true};
  std::vector<HlBandBarTrace> trace;
  EXPECT_TRUE(detector.detect_with_trace({}, {}, {}, {}, trace).empty());
  EXPECT_TRUE(trace.empty());
  const std::vector<double> one{100};
  EXPECT_TRUE(detector.detect_with_trace(one, one, one, {}, trace).empty());
  EXPECT_EQ(trace, (std::vector<HlBandBarTrace>{{kNone, kNone, {}, 0, 100, 100, true}}));
}

TEST(HlBandDetectorDeathTest, AShortColumnStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HlFixture f;
  HlBandDetector detector{5.0, true};
  std::vector<double> short_opens = f.opens;
  short_opens.pop_back();
  EXPECT_DEATH(detector.detect(f.highs, f.lows, short_opens, f.bands), "opens");
  HlBandValues short_band = f.bands;
  short_band.lower.pop_back();
  EXPECT_DEATH(detector.detect(f.highs, f.lows, f.opens, short_band), "lower");
}

// Levels 90 to 110 from bar 0 on, tick 5, target 20.
struct ReverseFixture {
  std::vector<double> highs{105, 105, 100, 115, 150, 145, 70, 115};
  std::vector<double> lows{95, 85, 70, 95, 115, 85, 55, 95};
  std::vector<double> opens{100, 100, 88, 100, 120, 140, 60, 100};
  std::vector<std::optional<double>> upper = std::vector<std::optional<double>>(7, 110.0);
  std::vector<std::optional<double>> lower = std::vector<std::optional<double>>(7, 90.0);
  std::vector<std::string> datetimes{"2024-11-05 09:00", "2024-11-05 09:05", "2024-11-05 09:10",
                                     "2024-11-05 09:15", "2024-11-05 09:20", "2024-11-05 09:25",
                                     "2024-11-05 09:30", "2024-11-05 09:35"};
};

void expect_trade(const TradeDetail& t, const char* direction, const std::string& entry,
                  const std::string& exit, double entry_price, double exit_price, double best,
                  double profit, const char* reason, int64_t bars_held) {
  EXPECT_EQ(t.direction, direction);
  EXPECT_EQ(t.entry_datetime, entry);
  EXPECT_EQ(t.exit_datetime, exit);
  EXPECT_EQ(t.entry_bar_datetime, entry);
  EXPECT_EQ(t.exit_bar_datetime, exit);
  EXPECT_EQ(t.entry_price, entry_price);
  EXPECT_EQ(t.exit_price, exit_price);
  EXPECT_EQ(t.range, best);
  EXPECT_EQ(t.mfe, best);
  EXPECT_EQ(t.mae, 0.0);
  EXPECT_EQ(t.profit, profit);
  EXPECT_EQ(t.target_reached, best >= 20.0);
  EXPECT_EQ(t.exit_reason, reason);
  EXPECT_EQ(t.bars_held, bars_held);
  EXPECT_FALSE(t.entry_on_open || t.entry_fill_kind || t.exit_on_open || t.exit_fill_kind ||
               t.debug || t.unit_results || t.source_signal_index || t.entry_datetime_1s ||
               t.entry_datetime_i14);
}

TEST(BreakDetectorTest, StopAndReverseTradesWithTargetAndReversalExits) {
  ReverseFixture f;
  BreakDetector detector{5.0, 20.0};
  const BreakRunResult run = detector.run(f.highs, f.lows, f.opens, f.upper, f.lower, f.datetimes);
  EXPECT_EQ(run.reversals, (std::vector<ReversalRow>{{1, false, true, true, false},
                                                     {3, true, false, false, true},
                                                     {5, true, true, true, false},
                                                     {7, true, false, false, true}}));
  ASSERT_EQ(run.trades.size(), 3u);
  // The first reversal only opens the short at 85; its best is 85 - 70.
  expect_trade(run.trades[0], "short", f.datetimes[1], f.datetimes[3], 85, 115, 15, -30,
               "reverse_signal", 2);
  // Best 150 - 115; bar 4's high reaches 135 first: the target is booked,
  // while the exit price stays the reversal price.
  expect_trade(run.trades[1], "long", f.datetimes[3], f.datetimes[5], 115, 85, 35, 20, "target", 2);
  // Bar 6 opens at 60, beyond the target level 65: the gap is booked.
  expect_trade(run.trades[2], "short", f.datetimes[5], f.datetimes[7], 85, 115, 30, 25, "target",
               2);
  EXPECT_TRUE(detector.is_long);
  EXPECT_EQ(detector.long_entry_price, 115);
  EXPECT_EQ(detector.long_entry_index, 7);
  EXPECT_EQ(detector.long_entry_bar_low, 95);
  EXPECT_EQ(detector.short_entry_price, -1.0);
  EXPECT_EQ(detector.short_entry_index, -1);
  EXPECT_EQ(detector.highest_high, 115);
}

TEST(BreakDetectorTest, AbsentLevelsGiveNoReversal) {
  ReverseFixture f;
  f.upper[0] = kNone;  // bar 1 is not judged
  f.lower[2] = kNone;  // nor bar 3
  BreakDetector detector{5.0, 20.0};
  const BreakRunResult run = detector.run(f.highs, f.lows, f.opens, f.upper, f.lower, f.datetimes);
  // Bar 2 opens below 90 and the short starts at that open; bar 4 reverses it.
  EXPECT_EQ(run.reversals, (std::vector<ReversalRow>{{2, false, true, true, false},
                                                     {4, true, false, false, true},
                                                     {5, true, true, true, false},
                                                     {7, true, false, false, true}}));
  ASSERT_EQ(run.trades.size(), 3u);
  // Best 88 - 70 is short of the target.
  expect_trade(run.trades[0], "short", f.datetimes[2], f.datetimes[4], 88, 120, 18, -32,
               "reverse_signal", 2);  // bar 4 gaps above 110: its open
}

}  // namespace
