/*
 * Follows one-minute bars into a dry replay: warm-up bars before the first live second become four
 * ticks each, these and the live seconds run through an entry detector, and the accepted signals
 * lead to trades. The detector is a stub that signals on every tick, so the signal counts show
 * which ticks the run treats as live. Bars hold their time in UTC, while ticks carry
 * fourteen-digit Japan time.
 */
#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::live::r4_replay_core;
using zu225_vavivavu::platform::civil_time::DateTime;

TEST(BarMinuteI14, JapanMinuteWithoutSeconds) {
  // The helper takes Japan time, so this is the same moment as the 23:59:30 UTC of the day before
  // that is set directly below; both are cut to the minute.
  OhlcBar bar = synthetic::flat_bar(DateTime{{2024, 6, 3}, 8, 59, 30}, 100);
  EXPECT_EQ(bar_minute_i14(bar), 20240603085900);
  bar.datetime = DateTime{{2024, 6, 2}, 23, 59, 30};  // UTC
  EXPECT_EQ(bar_minute_i14(bar), 20240603085900);
}

TEST(WarmupTicks, FourTicksPerBarInOpenHighLowCloseOrder) {
  const std::vector<OhlcBar> bars = {
      synthetic::make_bar(DateTime{{2024, 6, 3}, 8, 59, 0}, 100, 110, 90, 105),
      // A falling bar keeps the same order.
      synthetic::make_bar(DateTime{{2024, 6, 3}, 9, 0, 0}, 105, 106, 80, 81),
  };
  // The four prices sit at seconds 0, 30, 45 and 59 of the minute, each as a tick whose open,
  // high, low and close are equal.
  const std::vector<Bar1s> ticks = warmup_1m_to_ticks(bars);
  struct Expected {
    int64_t datetime_i;
    const char* text;
    double price;
  };
  const std::vector<Expected> expected = {
      {20240603085900, "2024-06-03 08:59:00", 100}, {20240603085930, "2024-06-03 08:59:30", 110},
      {20240603085945, "2024-06-03 08:59:45", 90},  {20240603085959, "2024-06-03 08:59:59", 105},
      {20240603090000, "2024-06-03 09:00:00", 105}, {20240603090030, "2024-06-03 09:00:30", 106},
      {20240603090045, "2024-06-03 09:00:45", 80},  {20240603090059, "2024-06-03 09:00:59", 81},
  };
  ASSERT_EQ(ticks.size(), expected.size());
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].datetime_i, expected[i].datetime_i) << i;
    EXPECT_EQ(std::string(ticks[i].datetime.view()), expected[i].text) << i;
    EXPECT_EQ(ticks[i].open, expected[i].price) << i;
    EXPECT_EQ(ticks[i].high, expected[i].price) << i;
    EXPECT_EQ(ticks[i].low, expected[i].price) << i;
    EXPECT_EQ(ticks[i].close, expected[i].price) << i;
  }
}

TEST(WarmupTicks, ABarOffItsMinuteStartTicksFromTheMinute) {
  OhlcBar bar = synthetic::make_bar(DateTime{{2024, 12, 31}, 23, 59, 0}, 1, 2, 0, 1);
  // Second 17 must not shift the ticks: 17 + 59 would spill into the next minute, here even into
  // the next year.
  bar.datetime.second = 17;
  const std::vector<Bar1s> ticks = warmup_1m_to_ticks(std::vector<OhlcBar>{bar});
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].datetime_i, 20241231235900);
  EXPECT_EQ(ticks[3].datetime_i, 20241231235959);
  EXPECT_EQ(std::string(ticks[3].datetime.view()), "2024-12-31 23:59:59");
}

TEST(WarmupTicks, NoBarsNoTicks) { EXPECT_TRUE(warmup_1m_to_ticks({}).empty()); }

}  // namespace

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace json = zu225_vavivavu::platform::json;
namespace drv = zu225_vavivavu::r2::live::r4_live_driver;
using zu225_vavivavu::r2::types::R2Direction;

/// A long signal on every tick; remembers the ticks it saw.
class EveryTick final : public drv::R4FormingFamily {
 public:
  // The vector belongs to the test and must outlive the run. The family itself is moved into the
  // run, so this pointer is how the test still sees the ticks.
  explicit EveryTick(std::vector<int64_t>* seen) : seen_(seen) {}
  void on_parent_boundary(const drv::ParentTable&, uint64_t, std::optional<uint64_t>) override {}
  void on_tick(const Bar1s& tick, double, uint64_t p, std::vector<drv::R4EntrySig>& out) override {
    seen_->push_back(tick.datetime_i);
    out.push_back(drv::R4EntrySig{tick.close, tick.datetime_i, p, R2Direction::Long, 0});
  }

 private:
  std::vector<int64_t>* seen_;
};

// A timeframe of one minute makes each parent a single minute. No exit is set here, and the trade
// checked below lasts until the data ends.
sj::StrategySpec dry_document(sj::SignalKind signal = sj::SignalKind::HlbandBreakout) {
  sj::StrategySpec s;
  s.timeframe_minutes = 1;
  s.instrument.tick_size = 5;
  s.entry.signal = signal;
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(7)}});
  return s;
}

Bar1s second(int64_t t, double price) {
  Bar1s b;
  b.datetime_i = t;
  b.open = b.high = b.low = b.close = price;
  return b;
}

TEST(R4ReplayDry, WarmupBarsBeforeTheFirstSecondWarmTheRun) {
  const std::vector<OhlcBar> warmup = {
      synthetic::make_bar(DateTime{{2024, 6, 3}, 8, 59, 0}, 100, 110, 90, 105),
      synthetic::flat_bar(DateTime{{2024, 6, 3}, 9, 0, 0}, 200),  // the first second's minute
  };
  // The 09:00 warm-up bar shares its minute with the first second and is left out, so
  // warmup_minute_bars is 1, not 2. minute_bars counts the minutes of the seconds alone, 09:00 and
  // 09:01.
  const std::vector<Bar1s> seconds = {second(20240603090005, 106), second(20240603090006, 107),
                                      second(20240603090100, 108)};
  std::vector<int64_t> seen;
  auto out = run_r4_replay_dry_with_parts(dry_document(), seconds, warmup, {}, "L",
                                          std::make_unique<EveryTick>(&seen), nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->minute_bars, 2u);
  EXPECT_EQ(out->warmup_minute_bars, 1u);
  EXPECT_EQ(out->family_name, "hl_band");
  // The warm-up ticks passed through the detector, but their signals count
  // nowhere: the first signal is the first second's.
  EXPECT_EQ(seen, (std::vector<int64_t>{20240603085900, 20240603085930, 20240603085945,
                                        20240603085959, 20240603090005, 20240603090006,
                                        20240603090100}));
  // All seven ticks raise a long signal; less the four of the warm-up bar, three remain. The first
  // opens the trade, and the two later longs meet an open long and add none.
  ASSERT_EQ(out->accepted_signals.size(), 3u);
  EXPECT_EQ(out->accepted_signals[0].datetime_i14, 20240603090005);
  EXPECT_TRUE(out->rejected_signals.empty());
  ASSERT_EQ(out->trades.size(), 1u);
  EXPECT_EQ(out->trades[0].entry_datetime_i14, 20240603090005);
  EXPECT_EQ(out->trades[0].exit_reason, "data_end");
}

TEST(R4ReplayDry, WithoutWarmupEveryTickCounts) {
  const std::vector<Bar1s> seconds = {second(20240603090005, 106)};
  std::vector<int64_t> seen;
  auto out = run_r4_replay_dry_with_parts(dry_document(), seconds, {}, {}, "L",
                                          std::make_unique<EveryTick>(&seen), nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->warmup_minute_bars, 0u);
  EXPECT_EQ(out->accepted_signals.size(), 1u);

  // No seconds: no warm-up bar is used and nothing runs.
  const std::vector<OhlcBar> warmup = {synthetic::flat_bar(DateTime{{2024, 6, 3}, 8, 59, 0}, 1)};
  seen.clear();
  // Warm-up is cut off at the first second's minute; with no second there is no cut-off, and the
  // bar stays unused instead of being replayed.
  auto empty = run_r4_replay_dry_with_parts(dry_document(), {}, warmup, {}, "L",
                                            std::make_unique<EveryTick>(&seen), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->warmup_minute_bars, 0u);
  EXPECT_EQ(empty->minute_bars, 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(empty->trades.empty());
}

TEST(R4ReplayDry, ARefusedDocumentEndsTheRunWithItsText) {
  std::vector<int64_t> seen;
  // No seconds are given here either, yet the run fails where the empty one above succeeds: the
  // document is judged whatever the data.
  auto out = run_r4_replay_dry_with_parts(dry_document(sj::SignalKind::SignalBarBreak), {}, {}, {},
                                          "L", std::make_unique<EveryTick>(&seen), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "R4LiveDriver: unsupported entry signal SignalBarBreak(G2 対象外: HL return 等は V2 保留)");
}

}  // namespace
