#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::signal::SignalDirection;

struct Minute {
  std::string datetime;
  double open, high, low;
};

// Appends one parent bar's minutes to `d` (an empty list gives the parent an
// empty range).
void add_parent(IntrabarData& d, const std::vector<Minute>& minutes) {
  const size_t start = d.opens.size();
  for (const auto& m : minutes) {
    d.opens.push_back(m.open);
    d.highs.push_back(m.high);
    d.lows.push_back(m.low);
    d.closes.push_back(m.open);
    d.datetime_i.push_back(zu225_vavivavu::engine::intrabar::datetime_to_i64(m.datetime));
  }
  d.bar_ranges.emplace_back(start, d.opens.size());
}

// Twenty flat bars around 30000 (high 30010, low 29990); the signal bar 10
// has high 30020 and low 29980, so a long breaks at 30025, a short at 29975.
struct Bars {
  std::vector<double> highs = std::vector<double>(20, 30010);
  std::vector<double> lows = std::vector<double>(20, 29990);
  std::vector<double> opens = std::vector<double>(20, 30000);
  Bars() {
    highs[10] = 30020;
    lows[10] = 29980;
  }
};

TEST(ResolveSigbarBreakout, TriesOnlyTheBarsOfTheWindow) {
  Bars b;
  // Breaks on bar 14 only: one past an expiry of 3.
  b.highs[14] = 30100;
  EXPECT_FALSE(
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr));
  const auto late =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 4, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->entry_bar_index, 14u);
  EXPECT_EQ(late->fill_price, 30025);
  EXPECT_FALSE(late->fill_datetime);
  // The bar limit cuts the window too; a limit at the signal bar leaves none.
  EXPECT_FALSE(
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 13, 4, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr));
  EXPECT_FALSE(
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 10, 4, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr));
  EXPECT_FALSE(
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 0, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr));
  // A huge expiry stops at the last bar.
  b.highs[14] = 30010;
  b.highs[19] = 30100;
  const auto end = resolve_sigbar_breakout(
      SigbarBreakoutAsk{10, SignalDirection::Long, UINT64_MAX, UINT64_MAX, 5, false},
      {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->entry_bar_index, 19u);
}

TEST(ResolveSigbarBreakout, GapFillsAtTheOpenTouchAtTheLevel) {
  Bars b;
  b.opens[11] = 30040;
  b.highs[11] = 30050;
  const auto gap =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->entry_bar_index, 11u);
  EXPECT_EQ(gap->fill_price, 30040);

  Bars t;
  t.highs[12] = 30025;  // touching the level is enough
  const auto touch =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {t.highs, t.lows, t.opens, {}}, nullptr);
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->entry_bar_index, 12u);
  EXPECT_EQ(touch->fill_price, 30025);

  // An open exactly at the level is no gap: the level fills.
  Bars at;
  at.opens[11] = 30025;
  at.highs[11] = 30030;
  EXPECT_EQ(resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                                    {at.highs, at.lows, at.opens, {}}, nullptr)
                ->fill_price,
            30025);
}

TEST(ResolveSigbarBreakout, SellSideAndInversion) {
  Bars b;
  b.lows[12] = 29970;
  b.highs[11] = 30030;
  const auto sell =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Short, 100, 3, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(sell);
  EXPECT_EQ(sell->entry_bar_index, 12u);
  EXPECT_EQ(sell->fill_price, 29975);
  // Inverted, a short waits for the high side and a long for the low side.
  const auto up =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Short, 100, 3, 5, true},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->entry_bar_index, 11u);
  EXPECT_EQ(up->fill_price, 30025);
  const auto down =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, true},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->entry_bar_index, 12u);
  // A sell gap below the level fills at the open.
  Bars g;
  g.opens[11] = 29950;
  g.lows[11] = 29940;
  EXPECT_EQ(resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Short, 100, 3, 5, false},
                                    {g.highs, g.lows, g.opens, {}}, nullptr)
                ->fill_price,
            29950);
}

TEST(ResolveSigbarBreakout, LevelIsRoundedToTheTick) {
  Bars b;
  b.highs[10] = 30021;  // 30026 rounds to 30025
  b.highs[11] = 30025;
  const auto fill =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {b.highs, b.lows, b.opens, {}}, nullptr);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->fill_price, 30025);
}

TEST(ResolveSigbarBreakout, WithMinutesABarWithoutThemIsPassedOver) {
  Bars b;
  b.highs[11] = 30100;  // crosses, but bar 11 has no minutes
  b.highs[12] = 30100;
  IntrabarData d;
  for (int i = 0; i < 11; ++i) add_parent(d, {});
  add_parent(d, {});  // bar 11
  add_parent(d, {{"2024-11-05 10:10", 30000, 30010, 29990},
                 {"2024-11-05 10:11", 30010, 30030, 30000},
                 {"2024-11-05 10:12", 30040, 30050, 30030}});  // bar 12
  const auto fill =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {b.highs, b.lows, b.opens, {}}, &d);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->entry_bar_index, 12u);
  EXPECT_EQ(fill->fill_price, 30025);
  ASSERT_TRUE(fill->fill_datetime);
  EXPECT_EQ(fill->fill_datetime->view(), "2024-11-05 10:11");

  // A minute opening beyond the level fills at its open; the bar's own
  // prices play no part.
  IntrabarData gap;
  for (int i = 0; i < 11; ++i) add_parent(gap, {});
  add_parent(gap, {{"2024-11-05 10:05", 30040, 30045, 30035}});
  Bars flat;
  const auto open_fill =
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, false},
                              {flat.highs, flat.lows, flat.opens, {}}, &gap);
  ASSERT_TRUE(open_fill);
  EXPECT_EQ(open_fill->entry_bar_index, 11u);
  EXPECT_EQ(open_fill->fill_price, 30040);
  EXPECT_EQ(open_fill->fill_datetime->view(), "2024-11-05 10:05");
  // Bars past the intrabar ranges have no minutes either.
  EXPECT_FALSE(
      resolve_sigbar_breakout(SigbarBreakoutAsk{10, SignalDirection::Long, 100, 3, 5, true},
                              {b.highs, b.lows, b.opens, {}}, &gap));
}

IntrabarData ir_bar() {
  IntrabarData d;
  add_parent(d, {{"2024-11-05 09:29", 30050, 30100, 30000},
                 {"2024-11-05 09:30", 30050, 30100, 30000},
                 {"2024-11-05 09:31", 30000, 30012, 29990},
                 {"2024-11-05 09:32", 30030, 30040, 30020}});
  add_parent(d, {{"2024-11-06 01:15", 30002, 30020, 29990}});
  add_parent(d, {{"2024-11-06 09:35", 30020, 30030, 30010}});
  add_parent(d, {});
  return d;
}

TEST(FindIrBreakout1m, PassesOverTheRangeAndCountsLaterAndNightMinutes) {
  const IntrabarData d = ir_bar();
  // Level 30010: 09:29 and 09:30 are inside the range; 09:31 breaks (high
  // 30012), capped by its high.
  const auto buy = find_ir_breakout_1m(d, 0, true, 30010, 5, 930);
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->first, 30012);
  EXPECT_EQ(buy->second.view(), "2024-11-05 09:31");
  // Ending the range at 09:31 moves the fill to 09:32's open.
  const auto later = find_ir_breakout_1m(d, 0, true, 30010, 5, 931);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, 30030);
  EXPECT_EQ(later->second.view(), "2024-11-05 09:32");
  // A night minute counts: level + tick below its high.
  const auto night = find_ir_breakout_1m(d, 1, true, 30010, 5, 930);
  ASSERT_TRUE(night);
  EXPECT_EQ(night->first, 30015);
  EXPECT_EQ(night->second.view(), "2024-11-06 01:15");
  // Opening above the level fills at the open, not level + tick.
  const auto gap = find_ir_breakout_1m(d, 2, true, 30010, 5, 930);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->first, 30020);
}

TEST(FindIrBreakout1m, SellsAndMisses) {
  const IntrabarData d = ir_bar();
  const auto sell = find_ir_breakout_1m(d, 0, false, 29995, 5, 930);
  ASSERT_TRUE(sell);
  EXPECT_EQ(sell->first, 29990);  // max(29990, low 29990)
  EXPECT_EQ(sell->second.view(), "2024-11-05 09:31");
  const auto open_sell = find_ir_breakout_1m(d, 1, false, 30005, 5, 930);
  ASSERT_TRUE(open_sell);
  EXPECT_EQ(open_sell->first, 30002);
  // A high exactly at the level is no break.
  EXPECT_FALSE(find_ir_breakout_1m(d, 2, true, 30030, 5, 930));
  EXPECT_FALSE(find_ir_breakout_1m(d, 3, true, 0, 5, 930));   // empty range
  EXPECT_FALSE(find_ir_breakout_1m(d, 99, true, 0, 5, 930));  // no such bar
}

TEST(FindFirstBreak1m, FirstTouchInTheRange) {
  const IntrabarData d = ir_bar();
  // Buy touches at a high or open reaching the level (inclusive).
  auto hit = find_first_break_1m(d, 0, 6, 30040, false, false, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first.view(), "2024-11-05 09:29");
  EXPECT_EQ(hit->second, 202411050929);
  hit = find_first_break_1m(d, 2, 6, 30040, false, false, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, 202411050932);
  // The minimum time passes over earlier minutes.
  hit = find_first_break_1m(d, 0, 6, 30100, false, true, 202411050930);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, 202411050930);
  // Sell: low or open at or below the level.
  hit = find_first_break_1m(d, 0, 6, 29990, true, false, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, 202411050931);
  EXPECT_FALSE(find_first_break_1m(d, 3, 3, 0, false, false, 0));        // start == end
  EXPECT_FALSE(find_first_break_1m(d, 0, 6, 40000, false, false, 0));    // no touch
  EXPECT_FALSE(find_first_break_1m(d, 4, 100, 40000, false, false, 0));  // end cut to the columns
}

}  // namespace
