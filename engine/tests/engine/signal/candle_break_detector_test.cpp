/*
 * Runs hand-built candles through the break detector and compares the entry signals and the
 * optional per-bar trace with exact expected values. The one-bar form tests a bar against the
 * candle just before it. The multi-bar form, mode 1 with two or more valid bars, keeps an anchor
 * candle's level armed over several bars. Helpers build price columns and fix the settings a test
 * does not vary, with a tick of 5.0 throughout. The later tests compare traced with untraced runs
 * on generated bars and cover empty and uneven columns.
 */
#include "zu225_vavivavu/engine/signal/candle_break_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::candle_break_detector;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

using zu225_vavivavu::engine::bar_columns::PriceColumns;
using D = SignalDirection;
using K = CandleBreakCandle::Kind;
constexpr std::optional<double> kNone = std::nullopt;

// Four parallel columns in which one index means one bar. Tests overwrite single cells after
// building, for instance to turn a doji into a bearish candle.
struct Bars {
  std::vector<double> highs, lows, opens, closes;
  void add(double open, double high, double low, double close) {
    opens.push_back(open);
    highs.push_back(high);
    lows.push_back(low);
    closes.push_back(close);
  }
  // The column order here is highs, lows, opens, closes, unlike the open, high, low, close order
  // of add. All four have the same type, so a swap would compile and silently test the wrong
  // prices.
  PriceColumns prices() const { return {highs, lows, opens, closes}; }
};

std::vector<EntrySignal> one_bar(const Bars& b, uint8_t mode, bool include_doji, bool reverse) {
  return detect_candle_break_signals(b.prices(), {mode, include_doji, reverse, 5.0, 1, false});
}

// Doji candles and reversal stay off here, so the results depend on mode, valid bars and anchor
// preservation alone.
std::vector<EntrySignal> anchored(const Bars& b, uint8_t mode, uint64_t valid_bars,
                                  bool preserve = false) {
  return detect_candle_break_signals(b.prices(), {mode, false, false, 5.0, valid_bars, preserve});
}

// A candle (high 30100, low 30000) and the bar after it.
Bars candle_then(double open, double close, double next_open, double next_high, double next_low) {
  Bars b;
  b.add(open, 30100, 30000, close);
  // The second bar closes at its own open. No bar follows it, so its colour cannot affect a
  // result.
  b.add(next_open, next_high, next_low, next_open);
  return b;
}

TEST(CandleBreakDetectorTest, OneBarFormSidesAndPrices) {
  struct Case {
    const char* name;
    double open, close;  // the candle's
    double next_open, next_high, next_low;
    uint8_t mode;
    bool include_doji, reverse;
    // Each signal lists the bar index, entry price, that bar's high and low, the level, the
    // direction, and a flag that is true when both sides broke on the same bar. A sell through
    // 30000 is priced 30000 - 5 = 29995, but a bar opening at 29980 is already past that, so its
    // open is the price.
    std::vector<EntrySignal> expected;
  };
  // The reversed cases differ in where the price comes from. For a break of the low at 30000, mode
  // 2 buys at 29995 with level 30000, while mode 0 buys at 30105 with level 30100, taken from the
  // opposite side.
  const Case cases[] = {
      {"mode 1 bullish: a break of the low sells one tick under it",
       30010,
       30090,
       30050,
       30080,
       29990,
       1,
       false,
       false,
       {{1, 29995, 30080, 29990, 30000, D::Short, false}}},
      {"mode 1 bullish: opening under the low sells at the open",
       30010,
       30090,
       29980,
       29990,
       29970,
       1,
       false,
       false,
       {{1, 29980, 29990, 29970, 30000, D::Short, false}}},
      {"mode 1 bullish: a break of the high alone gives nothing",
       30010,
       30090,
       30050,
       30150,
       30010,
       1,
       false,
       false,
       {}},
      {"mode 1 bearish: a break of the high buys one tick above it",
       30090,
       30010,
       30050,
       30110,
       30010,
       1,
       false,
       false,
       {{1, 30105, 30110, 30010, 30100, D::Long, false}}},
      {"mode 1 bullish reversed: the high buys",
       30010,
       30090,
       30050,
       30110,
       30010,
       1,
       false,
       true,
       {{1, 30105, 30110, 30010, 30100, D::Long, false}}},
      {"mode 1 bearish reversed: the low sells",
       30090,
       30010,
       30050,
       30080,
       29990,
       1,
       false,
       true,
       {{1, 29995, 30080, 29990, 30000, D::Short, false}}},
      {"mode 1 doji without include doji: nothing",
       30050,
       30050,
       30050,
       30150,
       29950,
       1,
       false,
       false,
       {}},
      {"mode 1 doji with include doji: both sides",
       30050,
       30050,
       30050,
       30150,
       29950,
       1,
       true,
       false,
       {{1, 30105, 30150, 29950, 30100, D::Long, true},
        {1, 29995, 30150, 29950, 30000, D::Short, true}}},
      {"mode 0: a break of both, Long then Short",
       30010,
       30090,
       30050,
       30150,
       29950,
       0,
       false,
       false,
       {{1, 30105, 30150, 29950, 30100, D::Long, true},
        {1, 29995, 30150, 29950, 30000, D::Short, true}}},
      {"mode 0 doji without include doji: nothing",
       30050,
       30050,
       30050,
       30150,
       29950,
       0,
       false,
       false,
       {}},
      {"mode 2 reversed: a break of the low buys one tick under the low",
       30010,
       30090,
       30050,
       30080,
       29990,
       2,
       false,
       true,
       {{1, 29995, 30080, 29990, 30000, D::Long, false}}},
      {"mode 2 reversed: a break of the high sells one tick above the high",
       30090,
       30010,
       30050,
       30110,
       30010,
       2,
       false,
       true,
       {{1, 30105, 30110, 30010, 30100, D::Short, false}}},
      {"mode 0 reversed: a break of the low buys, priced on the high side",
       30010,
       30090,
       30050,
       30080,
       29990,
       0,
       false,
       true,
       {{1, 30105, 30080, 29990, 30100, D::Long, false}}},
      {"mode 0 reversed: a break of the high sells, priced on the low side",
       30090,
       30010,
       30050,
       30110,
       30010,
       0,
       false,
       true,
       {{1, 29995, 30110, 30010, 30000, D::Short, false}}},
      {"touching a level is no break", 30010, 30090, 30050, 30100, 30000, 0, false, false, {}},
  };
  for (const Case& c : cases) {
    const Bars b = candle_then(c.open, c.close, c.next_open, c.next_high, c.next_low);
    EXPECT_EQ(one_bar(b, c.mode, c.include_doji, c.reverse), c.expected) << c.name;
    // Every setting but mode 1 with two valid bars or more is the one-bar
    // form, whatever the valid bars and the anchor update say.
    for (const bool preserve : {false, true}) {
      EXPECT_EQ(detect_candle_break_signals(b.prices(), {c.mode, c.include_doji, c.reverse, 5.0,
                                                         c.mode == 1 ? 1u : 3u, preserve}),
                c.expected)
          << c.name << (preserve ? " (preserving)" : "");
    }
  }
}

// Ten doji bars (they arm nothing without include doji), a bearish candle on
// bar 10 (high 30120, low 29980), dojis that stay inside it, and a break of
// its high on bar `break_at`.
Bars bearish_then_break(size_t break_at) {
  // Yields 16 bars, 0 to 15. A break_at outside 11 to 15, such as 0, gives a series in which no
  // bar breaks 30120.
  Bars b;
  for (int i = 0; i < 10; ++i) b.add(30050, 30060, 30040, 30050);
  b.add(30100, 30120, 29980, 30000);
  for (size_t i = 11; i <= 15; ++i) {
    if (i == break_at) {
      // The high of 30130 passes 30120 while the low of 30040 stays above 29980, so just one side
      // breaks.
      b.add(30050, 30130, 30040, 30050);
    } else {
      b.add(30050, 30100, 30000, 30050);
    }
  }
  return b;
}

TEST(CandleBreakDetectorTest, ValidBarsKeepTheLevelArmedInModeOneOnly) {
  // With three valid bars the candle on bar 10 can be broken on bars 11, 12 and 13. Bar 14 is one
  // too late, which the check after the loop pins down.
  for (const size_t k : {11u, 12u, 13u}) {
    EXPECT_EQ(anchored(bearish_then_break(k), 1, 3),
              (std::vector<EntrySignal>{{k, 30125, 30130, 30040, 30120, D::Long, false}}))
        << k;
  }
  EXPECT_TRUE(anchored(bearish_then_break(14), 1, 3).empty());
  // In mode 0 the valid bars are not used: only bar 11 is tested.
  EXPECT_EQ(anchored(bearish_then_break(11), 0, 3).size(), 1u);
  // By bar 12 the candle before it is the doji on bar 11, which gives no level here.
  EXPECT_TRUE(anchored(bearish_then_break(12), 0, 3).empty());
  // A break disarms: a second bar through the same level gives nothing.
  Bars twice = bearish_then_break(11);
  // Bar 12 is still inside the three-bar window, so the count of one shows that the first break
  // ended the anchor, not that the window ran out.
  twice.highs[12] = 30130;
  EXPECT_EQ(anchored(twice, 1, 3).size(), 1u);
}

TEST(CandleBreakDetectorTest, ALaterCandleReanchorsUnlessTheStructureIsPreserved) {
  // Bar 11 is a weaker bearish candle (high 30080, low 30000, above the
  // anchor's low 29980); bar 12 trades to 30100.
  Bars b = bearish_then_break(0);
  // Closing at 30010 under an open of 30060 makes bar 11 bearish, so it can compete with bar 10 as
  // anchor. Its low stays at 30000.
  b.opens[11] = 30060;
  b.highs[11] = 30080;
  b.closes[11] = 30010;
  EXPECT_EQ(anchored(b, 1, 3),
            (std::vector<EntrySignal>{{12, 30085, 30100, 30000, 30080, D::Long, false}}));
  // With the anchor kept, the level stays 30120 and no later high exceeds 30100.
  EXPECT_TRUE(anchored(b, 1, 3, true).empty());
  // Preserved, the first anchor's bars keep running: bar 13 is its last.
  Bars late = b;
  late.highs[13] = 30130;
  EXPECT_EQ(anchored(late, 1, 3, true),
            (std::vector<EntrySignal>{{13, 30125, 30130, 30000, 30120, D::Long, false}}));
  // Bar 13 goes back inside the range so that bar 14 is the first to pass 30120. Had the count
  // restarted at bar 11, bar 14 would still be valid and would signal.
  late.highs[13] = 30100;
  late.highs[14] = 30130;
  EXPECT_TRUE(anchored(late, 1, 3, true).empty());
  // A new candle whose low is at or below the anchor's low re-anchors even
  // when preserving.
  Bars lower = b;
  // Exactly equal to the anchor's low, so this pins the boundary: a tie replaces the anchor. The
  // level of 30080 checked below belongs to bar 11.
  lower.lows[11] = 29980;
  EXPECT_EQ(anchored(lower, 1, 3, true).size(), 1u);
  EXPECT_EQ(anchored(lower, 1, 3, true)[0].break_level, 30080);

  // The short side mirrors it: bullish candles on bars 0 and 1, the second
  // one's high below the first's, bar 2 breaking the second one's low.
  Bars shorts;
  shorts.add(30000, 30100, 29900, 30050);
  shorts.add(30000, 30050, 29950, 30040);
  shorts.add(29970, 29990, 29930, 29970);
  EXPECT_EQ(anchored(shorts, 1, 2),
            (std::vector<EntrySignal>{{2, 29945, 29990, 29930, 29950, D::Short, false}}));
  // Bar 1's high of 30050 is below 30100, so bar 0 remains the anchor. Its low of 29900 is not
  // reached by bar 2's low of 29930.
  EXPECT_TRUE(anchored(shorts, 1, 2, true).empty());
}

TEST(CandleBreakDetectorTest, TraceRows) {
  const Bars b = candle_then(30010, 30090, 30050, 30080, 29990);
  std::vector<CandleBreakBarTrace> trace;
  detect_candle_break_signals(b.prices(), {0, false, false, 5.0, 1, false}, &trace);
  // A row holds the long level, the short level, the candle, the signal directions, then the bar's
  // index, high and low. The first bar has no candle before it, hence no kind and no levels. The
  // second row describes the candle on bar 0 but carries bar 1's own range.
  EXPECT_EQ(trace, (std::vector<CandleBreakBarTrace>{
                       {kNone, kNone, {K::None, 0, 0}, {}, 0, 30100, 30000},
                       {30100.0, 30000.0, {K::Bullish, 0, 0}, {D::Short}, 1, 30080, 29990},
                   }));
  // A doji without include doji shows its colour and no levels.
  trace.clear();
  const Bars doji = candle_then(30050, 30050, 30050, 30150, 29950);
  detect_candle_break_signals(doji.prices(), {1, false, false, 5.0, 1, false}, &trace);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[1], (CandleBreakBarTrace{kNone, kNone, {K::Doji, 0, 0}, {}, 1, 30150, 29950}));

  // The multi-bar form: a row for every bar, with the bars left.
  trace.clear();
  const Bars m = bearish_then_break(12);
  detect_candle_break_signals(m.prices(), {1, false, false, 5.0, 3, false}, &trace);
  ASSERT_EQ(trace.size(), m.highs.size());
  // In this form the kind is Anchored even before any anchor exists; zero bars left and two empty
  // levels mark that state.
  EXPECT_EQ(trace[0],
            (CandleBreakBarTrace{kNone, kNone, {K::Anchored, 0, 0}, {}, 0, 30060, 30040}));
  // The count includes the bar being tested: three left on bar 11, two on bar 12, even though bar
  // 12 is where the break happens.
  EXPECT_EQ(trace[11].candle, (CandleBreakCandle{K::Anchored, 3, 0}));
  EXPECT_EQ(trace[11].long_level, 30120.0);
  EXPECT_EQ(trace[12].candle, (CandleBreakCandle{K::Anchored, 2, 0}));
  EXPECT_EQ(trace[12].signals, std::vector<D>{D::Long});
  // Bar 13 would have been the last valid bar, so the missing level comes from the break on bar
  // 12.
  EXPECT_EQ(trace[13].long_level, kNone);
}

TEST(CandleBreakDetectorTest, TheTraceNeverChangesTheSignals) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 6};
  Bars b;
  for (const auto& bar : synthetic::minute_bars(options)) {
    b.add(dec::to_f64_or_zero(bar.open), dec::to_f64_or_zero(bar.high),
          dec::to_f64_or_zero(bar.low), dec::to_f64_or_zero(bar.close));
  }
  for (const uint8_t mode : {0, 1, 2}) {
    // One valid bar gives the one-bar form in every mode; four switches mode 1 to the multi-bar
    // form, so both paths run with and without a trace.
    for (const uint64_t valid : {1u, 4u}) {
      for (const bool flags : {false, true}) {
        // One flag drives doji inclusion, reversal and anchor preservation together, giving twelve
        // settings in all rather than every combination.
        const CandleBreakSettings settings{mode, flags, flags, 5.0, valid, flags};
        std::vector<CandleBreakBarTrace> trace;
        const std::vector<EntrySignal> traced =
            detect_candle_break_signals(b.prices(), settings, &trace);
        const std::vector<EntrySignal> plain = detect_candle_break_signals(b.prices(), settings);
        EXPECT_EQ(traced, plain);
        // Without this, two empty lists would compare equal and the test would prove nothing.
        EXPECT_FALSE(plain.empty());
        EXPECT_EQ(trace.size(), b.highs.size());
        size_t signalled = 0;
        for (const CandleBreakBarTrace& row : trace) signalled += row.signals.size();
        // Ties the two outputs together: every emitted signal must be accounted for in the trace
        // rows.
        EXPECT_EQ(signalled, plain.size());
      }
    }
  }
}

TEST(CandleBreakDetectorTest, EmptyInputAndShortColumns) {
  EXPECT_TRUE(detect_candle_break_signals({}, {1, false, false, 5.0, 1, false}).empty());
  std::vector<CandleBreakBarTrace> trace;
  detect_candle_break_signals({}, {1, false, false, 5.0, 3, false}, &trace);
  EXPECT_TRUE(trace.empty());

  // The threadsafe style runs each death test in a freshly started copy of the test program
  // instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<double> three(3, 30000);
  const std::vector<double> two(2, 30000);
  // One short column must end the process with a message naming it. This call takes the one-bar
  // form and the next the multi-bar form, so the length check is covered on both.
  EXPECT_DEATH(
      detect_candle_break_signals({three, three, three, two}, {0, false, false, 5.0, 1, false}),
      "closes");
  EXPECT_DEATH(
      detect_candle_break_signals({three, two, three, three}, {1, false, false, 5.0, 3, false}),
      "lows");
}

}  // namespace
