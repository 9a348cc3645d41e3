#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::pullback_detector;
using zu225_vavivavu::engine::hlband::calc_hlband;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

using D = SignalDirection;
using Opt = std::optional<double>;
constexpr Opt kNone = std::nullopt;

PullbackRtDetector make_detector(uint64_t confirm_bars, double offset = 0.0,
                                 uint64_t reset_bar_index = 0) {
  PullbackRtDetector d;
  d.confirm_bars = confirm_bars;
  d.offset = offset;
  d.tick_size = 5.0;
  d.reset_bar_index = reset_bar_index;
  return d;
}

// A bar fed to on_confirmed_bar against the upper level 30000 only.
PullbackBarResult short_bar(PullbackRtDetector& d, uint64_t i, double high, double low, double open,
                            double close, std::optional<InnerCloseWindow> inner = std::nullopt) {
  return d.on_confirmed_bar({i, high, low, open, close}, 30000.0, kNone, inner);
}

TEST(PullbackDetectorTest, ArmedShortTriggersOneTickBelowTheTargetOrAtAGapOpen) {
  // Armed at 30000 with offset 10: the target is 29990.
  struct Case {
    double open, low;
    Opt trigger;
  };
  const Case cases[] = {
      {30005, 29985, 29985.0},  // 29990 - 5
      {29980, 29975, 29980.0},  // opened below the target
      {30005, 29990, kNone},    // touching the target is no return
  };
  for (const Case& c : cases) {
    PullbackRtDetector d = make_detector(3, 10.0);
    d.short_side = PullbackSideState::armed(30000);
    const PullbackBarResult r = short_bar(d, 5, 30008, c.low, c.open, 29995);
    EXPECT_EQ(r.short_trigger, c.trigger) << c.open;
    EXPECT_EQ(r.short_level, c.trigger ? Opt{29990.0} : kNone);
    EXPECT_FALSE(r.long_trigger);
    EXPECT_EQ(d.short_side.kind,
              c.trigger ? PullbackSideState::Kind::Idle : PullbackSideState::Kind::Armed);
  }

  // The same through the batch form: one bar above and closing above with
  // confirm_bars 1 arms, the next returns.
  const std::vector<double> highs{29900, 30020, 30008, 30008};
  const std::vector<double> lows{29800, 29995, 29985, 29900};
  const std::vector<double> opens{29850, 29995, 30005, 29980};
  const std::vector<double> closes{29850, 30010, 29995, 29950};
  const std::vector<Opt> upper(4, 30000.0);
  const std::vector<Opt> lower(4, kNone);
  EXPECT_EQ(detect_pullback_signals({highs, lows, opens, closes},
                                    {upper, lower, 1, 10.0, 5.0, std::nullopt, 0}),
            (std::vector<EntrySignal>{{2, 29985, 30008, 29985, 29990, D::Short, false}}));
}

TEST(PullbackDetectorTest, LongSideMirrorsTheShortSide) {
  PullbackRtDetector d = make_detector(1, 10.0);
  // Below the lower level 30000 and closing below: armed at once.
  EXPECT_EQ(d.on_confirmed_bar({1, 30005, 29980, 30000, 29990}, kNone, 30000.0, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(d.long_side, PullbackSideState::armed(30000));
  // Target 30010: a high of 30012 after opening at 30000 buys at 30015.
  const PullbackBarResult r =
      d.on_confirmed_bar({2, 30012, 29990, 30000, 30005}, kNone, 30000.0, std::nullopt);
  EXPECT_EQ(r.long_trigger, 30015.0);
  EXPECT_EQ(r.long_level, 30010.0);
  // Opening above the target buys at the open.
  d.long_side = PullbackSideState::armed(30000);
  EXPECT_EQ(d.on_confirmed_bar({3, 30030, 30020, 30020, 30025}, kNone, 30000.0, std::nullopt)
                .long_trigger,
            30020.0);
}

TEST(PullbackDetectorTest, ConfirmationsWithoutInnerCloses) {
  // confirm_bars 1: high and close above arm at once, but the same bar's
  // low below the level is not yet a return.
  PullbackRtDetector one = make_detector(1);
  EXPECT_EQ(short_bar(one, 1, 30020, 29950, 29990, 30010), PullbackBarResult{});
  EXPECT_EQ(one.short_side, PullbackSideState::armed(30000));
  EXPECT_EQ(short_bar(one, 2, 30010, 29990, 30005, 29995).short_trigger, 29995.0);

  // confirm_bars 3: three closes above in a row arm; the watch starts only on
  // a high above the level.
  PullbackRtDetector three = make_detector(3);
  short_bar(three, 1, 30000, 29950, 29990, 29995);
  EXPECT_EQ(three.short_side, PullbackSideState::idle());
  short_bar(three, 2, 30020, 29990, 29995, 30010);
  EXPECT_EQ(three.short_side, PullbackSideState::counting(1, 30000));
  short_bar(three, 3, 30020, 29990, 30010, 30015);
  EXPECT_EQ(three.short_side, PullbackSideState::counting(2, 30000));
  short_bar(three, 4, 30020, 30005, 30010, 30015);
  EXPECT_EQ(three.short_side, PullbackSideState::armed(30000));

  // A close back at the level before the third ends the watch.
  PullbackRtDetector back = make_detector(3);
  short_bar(back, 1, 30020, 29990, 29995, 30010);
  short_bar(back, 2, 30020, 29990, 30010, 30015);
  short_bar(back, 3, 30020, 29990, 30010, 30000);
  EXPECT_EQ(back.short_side, PullbackSideState::idle());

  // A high above without a close above starts nothing.
  PullbackRtDetector no_close = make_detector(1);
  short_bar(no_close, 1, 30020, 29990, 29995, 30000);
  EXPECT_EQ(no_close.short_side, PullbackSideState::idle());
}

TEST(PullbackDetectorTest, InnerClosesConfirmInsideOneBar) {
  // Minute closes of one parent: three above 30000 in a row arm at once.
  const std::vector<double> minutes{29995, 30005, 30010, 30015, 29990};
  PullbackRtDetector d = make_detector(3);
  short_bar(d, 1, 30020, 29985, 29995, 29990, InnerCloseWindow{minutes, 0, 5});
  EXPECT_EQ(d.short_side, PullbackSideState::armed(30000));

  // A run broken before three: what is left at the end is carried over.
  const std::vector<double> broken{30005, 30010, 30000, 30005};
  PullbackRtDetector counting = make_detector(3);
  short_bar(counting, 1, 30020, 29985, 29995, 30005, InnerCloseWindow{broken, 0, 4});
  EXPECT_EQ(counting.short_side, PullbackSideState::counting(1, 30000));
  // ... and continued by the next bar's minutes; only [1, 3) is this bar's.
  const std::vector<double> next{29000, 30010, 30020, 29000};
  short_bar(counting, 2, 30025, 29995, 30005, 30015, InnerCloseWindow{next, 1, 3});
  EXPECT_EQ(counting.short_side, PullbackSideState::armed(30000));

  // A run ending at or below the level leaves the side idle.
  const std::vector<double> ends_back{30005, 30010, 29995};
  PullbackRtDetector idle = make_detector(3);
  short_bar(idle, 1, 30020, 29985, 29995, 30010, InnerCloseWindow{ends_back, 0, 3});
  EXPECT_EQ(idle.short_side, PullbackSideState::idle());

  // An empty range counts the bar's own close instead.
  PullbackRtDetector empty = make_detector(3);
  short_bar(empty, 1, 30020, 29985, 29995, 30010, InnerCloseWindow{ends_back, 2, 2});
  EXPECT_EQ(empty.short_side, PullbackSideState::counting(1, 30000));

  // The batch form hands bar i its own range of the inner closes.
  const std::vector<double> highs{29990, 30020, 30010};
  const std::vector<double> lows{29950, 29985, 29980};
  const std::vector<double> opens{29960, 29995, 30005};
  const std::vector<double> closes{29980, 29990, 29990};
  const std::vector<Opt> upper(3, 30000.0);
  const std::vector<Opt> lower(3, kNone);
  const std::vector<double> inner{29980, 29995, 30005, 30010, 30015, 29990, 29990};
  const std::vector<std::pair<size_t, size_t>> ranges{{0, 1}, {1, 6}, {6, 7}};
  const InnerCloses window{inner, ranges};
  EXPECT_EQ(
      detect_pullback_signals({highs, lows, opens, closes}, {upper, lower, 3, 0.0, 5.0, window, 0}),
      (std::vector<EntrySignal>{{2, 29995, 30010, 29980, 30000, D::Short, false}}));
  // Without them the bar's close 29990 confirms nothing.
  EXPECT_TRUE(detect_pullback_signals({highs, lows, opens, closes},
                                      {upper, lower, 3, 0.0, 5.0, std::nullopt, 0})
                  .empty());
}

TEST(PullbackDetectorTest, StartOfBarResets) {
  // The upper level moves by a tick: the armed short side is reset before
  // the return is tested.
  PullbackRtDetector moved = make_detector(1);
  moved.short_side = PullbackSideState::armed(30000);
  EXPECT_EQ(moved.on_confirmed_bar({5, 30005, 29900, 29990, 29950}, 30005.0, kNone, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(moved.short_side, PullbackSideState::idle());

  // Within half a tick it stays armed and returns.
  PullbackRtDetector jitter = make_detector(1);
  jitter.short_side = PullbackSideState::armed(30000);
  EXPECT_TRUE(jitter.on_confirmed_bar({5, 30005, 29900, 29990, 29950}, 30002.0, kNone, std::nullopt)
                  .short_trigger);

  // The lower level above the short side's level, and the upper below the
  // long side's: both reset (sync_states_for_bar alone does the same).
  PullbackRtDetector crossed = make_detector(1);
  crossed.short_side = PullbackSideState::armed(30000);
  crossed.long_side = PullbackSideState::counting(1, 29000);
  crossed.sync_states_for_bar(5, 28990.0, 30010.0);
  EXPECT_EQ(crossed.short_side, PullbackSideState::idle());
  EXPECT_EQ(crossed.long_side, PullbackSideState::idle());

  // The reset bar never continues a watch from before it.
  PullbackRtDetector reset = make_detector(1, 0.0, 5);
  reset.short_side = PullbackSideState::armed(30000);
  reset.long_side = PullbackSideState::armed(29000);
  reset.sync_states_for_bar(4, 30000.0, 29000.0);
  EXPECT_EQ(reset.short_side, PullbackSideState::armed(30000));
  EXPECT_EQ(reset.on_confirmed_bar({5, 30005, 28000, 29990, 29950}, 30000.0, 29000.0, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(reset.short_side, PullbackSideState::idle());
  EXPECT_EQ(reset.long_side, PullbackSideState::idle());

  // A missing level makes its side idle; bar 0 changes nothing.
  PullbackRtDetector missing = make_detector(1);
  missing.short_side = PullbackSideState::armed(30000);
  missing.long_side = PullbackSideState::armed(29000);
  EXPECT_EQ(missing.on_confirmed_bar({0, 40000, 20000, 30000, 30000}, kNone, kNone, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(missing.short_side, PullbackSideState::armed(30000));
  missing.on_confirmed_bar({1, 28990, 28950, 28960, 28960}, kNone, 29000.0, std::nullopt);
  EXPECT_EQ(missing.short_side, PullbackSideState::idle());
  EXPECT_EQ(missing.long_side, PullbackSideState::armed(29000));
}

TEST(PullbackDetectorTest, AKeptLevelWaitsForTheLevelAsItStoodAtTheBreak) {
  const auto kept = [](uint64_t confirm_bars, uint64_t reset_bar_index = 0) {
    PullbackRtDetector d = make_detector(confirm_bars, 0.0, reset_bar_index);
    d.moved_level = MovedLevel::Kept;
    return d;
  };
  // Broken at 30000, the upper level then follows the new highs: the armed
  // side stays on 30000 and sells the return below it.
  PullbackRtDetector armed = kept(1);
  EXPECT_EQ(armed.on_confirmed_bar({4, 30040, 29995, 29995, 30030}, 30000.0, kNone, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(armed.short_side, PullbackSideState::armed(30000));
  EXPECT_EQ(armed.on_confirmed_bar({5, 30035, 30005, 30030, 30010}, 30040.0, kNone, std::nullopt),
            PullbackBarResult{});
  EXPECT_EQ(armed.short_side, PullbackSideState::armed(30000));
  const PullbackBarResult back =
      armed.on_confirmed_bar({6, 30020, 29980, 30010, 29990}, 30040.0, kNone, std::nullopt);
  EXPECT_EQ(back.short_trigger, Opt{29995.0});
  EXPECT_EQ(back.short_level, Opt{30000.0});
  EXPECT_EQ(armed.short_side, PullbackSideState::idle());

  // The confirmations count against the broken level too, and the long side
  // mirrors it.
  PullbackRtDetector counting = kept(2);
  counting.long_side = PullbackSideState::counting(1, 29000);
  counting.on_confirmed_bar({5, 28990, 28950, 28980, 28995}, kNone, 28960.0, std::nullopt);
  EXPECT_EQ(counting.long_side, PullbackSideState::armed(29000));

  // What the level's move does not decide still resets: the opposite level
  // beyond the broken one, and the run's first bar.
  PullbackRtDetector crossed = kept(1);
  crossed.short_side = PullbackSideState::armed(30000);
  crossed.sync_states_for_bar(5, 30100.0, 30010.0);
  EXPECT_EQ(crossed.short_side, PullbackSideState::idle());
  PullbackRtDetector reset = kept(1, 5);
  reset.long_side = PullbackSideState::armed(29000);
  reset.sync_states_for_bar(5, 30000.0, 28950.0);
  EXPECT_EQ(reset.long_side, PullbackSideState::idle());
}

TEST(PullbackDetectorTest, ShortComesBeforeLongOnOneBar) {
  // Levels 30000 and 29000, confirm 1, offset 2000: bar 1 arms the short
  // side (target 28000), bar 2 the long side (target 31000) without
  // reaching the short target, bar 3 returns through both.
  const std::vector<double> highs{29500, 30020, 29500, 31100};
  const std::vector<double> lows{29100, 29500, 28990, 27900};
  const std::vector<double> opens{29500, 29500, 29500, 29500};
  const std::vector<double> closes{29500, 30010, 28995, 29500};
  const std::vector<Opt> upper(3, 30000.0);
  const std::vector<Opt> lower(3, 29000.0);
  std::vector<PullbackBarTrace> trace;
  const std::vector<EntrySignal> signals = detect_pullback_signals(
      {highs, lows, opens, closes}, {upper, lower, 1, 2000.0, 5.0, std::nullopt, 0}, &trace);
  EXPECT_EQ(signals, (std::vector<EntrySignal>{
                         {3, 27995, 31100, 27900, 28000, D::Short, false},
                         {3, 31005, 31100, 27900, 31000, D::Long, false},
                     }));
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0], (PullbackBarTrace{kNone,
                                        kNone,
                                        0,
                                        uint64_t{0},
                                        0,
                                        0.0,
                                        0,
                                        uint64_t{0},
                                        0,
                                        0.0,
                                        {},
                                        0,
                                        29500,
                                        29100,
                                        29500}));
  EXPECT_EQ(trace[2].short_state, 2u);
  EXPECT_EQ(trace[2].long_state, 0u);
  EXPECT_EQ(trace[3].short_count, (std::variant<uint64_t, double>{30000.0}));
  EXPECT_EQ(trace[3].long_count, (std::variant<uint64_t, double>{29000.0}));
  EXPECT_EQ(trace[3].signals, (std::vector<D>{D::Short, D::Long}));
}

TEST(PullbackDetectorTest, TraceRowsKeepWhatTheStateDoesNotSet) {
  // confirm 3 against a constant upper level: counting 1, 2, then armed,
  // then the return.
  const std::vector<double> highs{29990, 30020, 30020, 30020, 30010};
  const std::vector<double> lows{29950, 29990, 29990, 30005, 29980};
  const std::vector<double> opens{29960, 29995, 30010, 30010, 30005};
  const std::vector<double> closes{29980, 30010, 30010, 30010, 29985};
  const std::vector<Opt> upper(4, 30000.0);
  const std::vector<Opt> lower(4, kNone);
  std::vector<PullbackBarTrace> trace;
  const std::vector<EntrySignal> signals = detect_pullback_signals(
      {highs, lows, opens, closes}, {upper, lower, 3, 0.0, 5.0, std::nullopt, 0}, &trace);
  EXPECT_EQ(signals, (std::vector<EntrySignal>{{4, 29995, 30010, 29980, 30000, D::Short, false}}));
  ASSERT_EQ(trace.size(), 5u);
  using V = std::variant<uint64_t, double>;
  struct Row {
    uint64_t state;
    V count;
    uint64_t remaining;
    double level;
  };
  const Row expected[] = {
      {0, uint64_t{0}, 0, 0.0},      // bar 0
      {0, uint64_t{0}, 0, 0.0},      // idle before bar 1
      {1, uint64_t{1}, 2, 30000.0},  // counting 1
      {1, uint64_t{2}, 1, 30000.0},  // counting 2
      {2, 30000.0, 1, 30000.0},      // armed: the count shows the level, the rest is kept
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(trace[i].short_state, expected[i].state) << i;
    EXPECT_EQ(trace[i].short_count, expected[i].count) << i;
    EXPECT_EQ(trace[i].short_remaining, expected[i].remaining) << i;
    EXPECT_EQ(trace[i].short_level, expected[i].level) << i;
    EXPECT_EQ(trace[i].long_state, 0u);
    EXPECT_EQ(trace[i].bar_index, i);
    EXPECT_EQ(trace[i].close, closes[i]);
  }
  EXPECT_EQ(trace[0].upper, kNone);
  EXPECT_EQ(trace[1].upper, 30000.0);
  EXPECT_EQ(trace[4].signals, std::vector<D>{D::Short});
}

TEST(PullbackDetectorTest, EmptyAndOneBarInputs) {
  std::vector<PullbackBarTrace> trace;
  EXPECT_TRUE(detect_pullback_signals({}, {{}, {}, 3, 0, 5, std::nullopt, 0}, &trace).empty());
  EXPECT_TRUE(trace.empty());
  const std::vector<double> one{100};
  EXPECT_TRUE(
      detect_pullback_signals({one, one, one, one}, {{}, {}, 3, 0, 5, std::nullopt, 0}, &trace)
          .empty());
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].high, 100);
  EXPECT_EQ(trace[0].short_state, 0u);
}

TEST(PullbackDetectorTest, ShortColumnsAndRangesOutsideTheClosesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<double> bars(3, 30000);
  const std::vector<double> two(2, 30000);
  const std::vector<Opt> levels(2, 30000.0);
  const std::vector<Opt> one_level(1, 30000.0);
  EXPECT_DEATH(
      detect_pullback_signals({bars, bars, two, bars}, {levels, levels, 3, 0, 5, std::nullopt, 0}),
      "opens");
  EXPECT_DEATH(detect_pullback_signals({bars, bars, bars, bars},
                                       {levels, one_level, 3, 0, 5, std::nullopt, 0}),
               "lower");
  const std::vector<std::pair<size_t, size_t>> ranges{{0, 1}, {1, 4}};
  EXPECT_DEATH(detect_pullback_signals({bars, bars, bars, bars},
                                       {levels, levels, 3, 0, 5, InnerCloses{two, ranges}, 0}),
               "outside");
}

// Stepped levels from synthetic 5-minute parents, with the parents' minute
// closes: the batch form and a replay-style driver that hands each bar a
// fresh copy of its own minutes give the same signals.
TEST(PullbackDetectorTest, BarByBarDrivingGivesTheBatchSignals) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 12};
  std::vector<double> minute_closes;
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::pair<size_t, size_t>> ranges;
  const auto minutes = synthetic::minute_bars(options);
  for (size_t m = 0; m + 5 <= minutes.size(); m += 5) {
    double high = dec::to_f64_or_zero(minutes[m].high);
    double low = dec::to_f64_or_zero(minutes[m].low);
    for (size_t k = m; k < m + 5; ++k) {
      high = std::max(high, dec::to_f64_or_zero(minutes[k].high));
      low = std::min(low, dec::to_f64_or_zero(minutes[k].low));
      minute_closes.push_back(dec::to_f64_or_zero(minutes[k].close));
    }
    highs.push_back(high);
    lows.push_back(low);
    opens.push_back(dec::to_f64_or_zero(minutes[m].open));
    closes.push_back(minute_closes.back());
    ranges.emplace_back(m, m + 5);
  }
  const size_t n = highs.size();
  ASSERT_GT(n, 1000u);
  // The band of the last 12 bars, held for 24 bars at a time; a gap of
  // absent levels now and then.
  const auto band = calc_hlband(highs, lows, 12);
  std::vector<Opt> upper(n), lower(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i - i % 24;
    if (from % 240 == 0) continue;
    upper[i] = band.upper[from];
    lower[i] = band.lower[from];
  }

  for (const uint64_t confirm : {1u, 2u, 3u}) {
    for (const bool with_inner : {false, true}) {
      const uint64_t reset = 100;
      const std::optional<InnerCloses> inner =
          with_inner ? std::optional<InnerCloses>{InnerCloses{minute_closes, ranges}}
                     : std::nullopt;
      const std::vector<EntrySignal> batch = detect_pullback_signals(
          {highs, lows, opens, closes}, {upper, lower, confirm, 10.0, 5.0, inner, reset});
      std::vector<PullbackBarTrace> trace;
      EXPECT_EQ(detect_pullback_signals({highs, lows, opens, closes},
                                        {upper, lower, confirm, 10.0, 5.0, inner, reset}, &trace),
                batch);
      EXPECT_EQ(trace.size(), n);

      PullbackRtDetector d = make_detector(confirm, 10.0, reset);
      std::vector<EntrySignal> driven;
      for (size_t i = 0; i < n; ++i) {
        std::optional<InnerCloseWindow> window;
        std::vector<double> gathered;
        if (with_inner) {
          gathered.assign(minute_closes.begin() + static_cast<long>(ranges[i].first),
                          minute_closes.begin() + static_cast<long>(ranges[i].second));
          window = InnerCloseWindow{gathered, 0, gathered.size()};
        }
        const Opt up = i > 0 ? upper[i - 1] : kNone;
        const Opt down = i > 0 ? lower[i - 1] : kNone;
        const PullbackBarResult r =
            d.on_confirmed_bar({i, highs[i], lows[i], opens[i], closes[i]}, up, down, window);
        if (r.short_trigger) {
          driven.push_back(
              {i, *r.short_trigger, highs[i], lows[i], *r.short_level, D::Short, false});
        }
        if (r.long_trigger) {
          driven.push_back({i, *r.long_trigger, highs[i], lows[i], *r.long_level, D::Long, false});
        }
      }
      EXPECT_EQ(driven, batch) << confirm << " " << with_inner;
      EXPECT_GT(batch.size(), 10u) << confirm << " " << with_inner;
      for (const EntrySignal& s : batch) {
        const size_t i = s.signal_bar_index;
        EXPECT_TRUE(s.direction == D::Short ? lows[i] < s.break_level : highs[i] > s.break_level);
        EXPECT_EQ(s.trigger_price, trigger_price(s.direction, s.break_level, opens[i], 5.0));
        EXPECT_NE(i, reset);
      }
    }
  }
}

}  // namespace

namespace {

// 5-minute parents of synthetic minutes.
struct Parents {
  std::vector<double> highs, lows, opens, closes;
};

Parents five_minute_parents(const synthetic::Options& options) {
  Parents p;
  const auto minutes = synthetic::minute_bars(options);
  for (size_t m = 0; m + 5 <= minutes.size(); m += 5) {
    double high = dec::to_f64_or_zero(minutes[m].high);
    double low = dec::to_f64_or_zero(minutes[m].low);
    for (size_t k = m; k < m + 5; ++k) {
      high = std::max(high, dec::to_f64_or_zero(minutes[k].high));
      low = std::min(low, dec::to_f64_or_zero(minutes[k].low));
    }
    p.highs.push_back(high);
    p.lows.push_back(low);
    p.opens.push_back(dec::to_f64_or_zero(minutes[m].open));
    p.closes.push_back(dec::to_f64_or_zero(minutes[m + 4].close));
  }
  return p;
}

}  // namespace

// An HL band always moves on the bar that breaks it, so a watch that ends
// when its level moves never sees a return; kept at the band as it stood at
// the break, every signal is a return through that band.
TEST(PullbackDetectorTest, AnHlBandWatchKeptAtTheBreakReturns) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 19};
  const Parents p = five_minute_parents(options);
  const size_t n = p.highs.size();
  ASSERT_GT(n, 1000u);
  for (const size_t length : {3u, 20u}) {
    const auto band = calc_hlband(p.highs, p.lows, length);
    for (const uint64_t confirm : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(confirm));
      EXPECT_TRUE(detect_pullback_signals({p.highs, p.lows, p.opens, p.closes},
                                          {band.upper, band.lower, confirm, 0.0, 5.0, std::nullopt,
                                           0, MovedLevel::Resets})
                      .empty());
      std::vector<PullbackBarTrace> trace;
      const std::vector<EntrySignal> kept = detect_pullback_signals(
          {p.highs, p.lows, p.opens, p.closes},
          {band.upper, band.lower, confirm, 5.0, 5.0, std::nullopt, 0, MovedLevel::Kept}, &trace);
      EXPECT_EQ(kept, detect_pullback_signals({p.highs, p.lows, p.opens, p.closes},
                                              {band.upper, band.lower, confirm, 5.0, 5.0,
                                               std::nullopt, 0, MovedLevel::Kept}));
      ASSERT_GT(kept.size(), 10u);
      bool long_seen = false;
      bool short_seen = false;
      for (const EntrySignal& s : kept) {
        const size_t i = s.signal_bar_index;
        const bool is_short = s.direction == D::Short;
        (is_short ? short_seen : long_seen) = true;
        EXPECT_TRUE(is_short ? p.lows[i] < s.break_level : p.highs[i] > s.break_level);
        EXPECT_EQ(s.trigger_price, trigger_price(s.direction, s.break_level, p.opens[i], 5.0));
        // The watch was armed on the band as it stood at a break before i.
        const double broken = is_short ? s.break_level + 5.0 : s.break_level - 5.0;
        EXPECT_EQ(is_short ? trace[i].short_state : trace[i].long_state, 2u) << i;
        EXPECT_EQ(is_short ? trace[i].short_count : trace[i].long_count,
                  (std::variant<uint64_t, double>{broken}))
            << i;
        bool broken_before = false;
        for (size_t j = i - 1; j >= 1 && !broken_before; --j) {
          const Opt& level = is_short ? band.upper[j - 1] : band.lower[j - 1];
          broken_before = level && *level == broken &&
                          (is_short ? p.highs[j] > broken : p.lows[j] < broken);
        }
        EXPECT_TRUE(broken_before) << i;
      }
      EXPECT_TRUE(long_seen && short_seen);
    }
  }
}
