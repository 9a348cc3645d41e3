/*
 * Pins the price, time and kind of fill that derive_intrabar_entry_fill reports when a break level
 * meets a list of minute bars. The fill helper wraps signal and bars in a fixed setup, so a case
 * states little more than the switches it is about. The later cases add the opening range, the
 * time guard and the search for the second inside the minute, and the last one covers the shift of
 * bar times to Japan time.
 */
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::checks::entry_derive;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::types::R2Direction;

OhlcBar minute(uint32_t h, uint32_t m, int64_t o, int64_t hi, int64_t lo, int64_t c) {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, h, m, 0}, o, hi, lo, c);
}

RuntimeSignal long_break(double price, double high = 0, double low = 0) {
  RuntimeSignal s;
  s.break_price = price;
  s.bar_high = high;
  s.bar_low = low;
  s.direction = R2Direction::Long;
  return s;
}

// Without has_ir the fallback of 29990 decides the side: a level of 30000 lies above it and is
// awaited from below, one of 29980 from above.
EntryFill fill(const RuntimeSignal& s, const std::vector<OhlcBar>& bars, bool precision = true,
               bool has_ir = false, const SecondsByMinute* seconds = nullptr,
               bool guard = false, uint32_t ir_end = 0) {
  return derive_intrabar_entry_fill(s,
                                    {.fallback_price = 29990,
                                     .minutes = bars,
                                     .tick_size = 5,
                                     .intrabar_precision = precision,
                                     .ir_time_guard = guard,
                                     .ir_end_hhmm = ir_end,
                                     .has_ir = has_ir,
                                     .seconds = seconds},
                                    true);
}

TEST(DeriveIntrabarEntryFill, WithoutOpeningRange) {
  const RuntimeSignal s = long_break(30000);
  const std::vector<OhlcBar> gap = {minute(9, 0, 29990, 29995, 29985, 29990),
                                    minute(9, 1, 30010, 30020, 30005, 30015)};
  // The 9:00 high of 29995 misses 30000; the 9:01 bar opens at 30010, already past it, so the open
  // is the fill.
  const EntryFill g = fill(s, gap);
  EXPECT_EQ(g.fill_kind, "gap_open");
  EXPECT_EQ(g.price, 30010.0);
  EXPECT_TRUE(g.entry_on_open);
  EXPECT_EQ(g.entry_datetime_i14, 20260901090100);

  const std::vector<OhlcBar> touch = {minute(9, 0, 29990, 29995, 29985, 29990),
                                      minute(9, 1, 29995, 30000, 29990, 29995)};
  const EntryFill t = fill(s, touch);
  EXPECT_EQ(t.fill_kind, "intrabar_break");
  EXPECT_EQ(t.price, 30000.0);
  EXPECT_FALSE(t.entry_on_open);
  EXPECT_EQ(t.entry_datetime_i14, 20260901090100);

  // Without minute precision the gap at 9:01 has no effect: the level is reported at the first
  // bar's time.
  const EntryFill off = fill(s, gap, false);
  EXPECT_EQ(off, (EntryFill{std::nullopt, "intrabar_break", 30000, 20260901090000, false}));
  EXPECT_EQ(fill(s, {}).entry_datetime_i14, 0);
  // Nothing reaches the level: the break price at the first minute.
  const EntryFill none = fill(s, {minute(9, 0, 29990, 29995, 29985, 29990)});
  EXPECT_EQ(none.price, 30000.0);
  EXPECT_EQ(none.entry_datetime_i14, 20260901090000);

  // A level below the fallback price is a short side.
  RuntimeSignal below = long_break(29980);
  // Direction still says Long; read that way, the open of 29985 would already be past 29980 and
  // give gap_open.
  const EntryFill sh = fill(below, {minute(9, 0, 29985, 29990, 29980, 29985)});
  EXPECT_EQ(sh.price, 29980.0);
  EXPECT_EQ(sh.fill_kind, "intrabar_break");
}

TEST(DeriveIntrabarEntryFill, WithOpeningRangeTheLevelMustBePassed) {
  const RuntimeSignal s = long_break(29990, 30000, 29950);
  EXPECT_EQ(fill(s, {minute(9, 40, 29990, 30000, 29980, 29995)}, true, true).entry_datetime_i14,
            20260901094000);  // default fill: not passed
  EXPECT_EQ(fill(s, {minute(9, 40, 29990, 30000, 29980, 29995)}, true, true).price, 29990.0);
  // Equalling the range high of 30000 is not enough; 30001 passes it. The fill is the edge plus
  // one tick, 30000 + 5, even above that bar's own high.
  const EntryFill passed = fill(s, {minute(9, 40, 29990, 30000, 29980, 29995),
                                    minute(9, 41, 29995, 30001, 29990, 30000)},
                                true, true);
  EXPECT_EQ(passed.price, 30005.0);
  EXPECT_EQ(passed.fill_kind, "intrabar_break");
  EXPECT_EQ(passed.entry_datetime_i14, 20260901094100);

  // Level and fallback are both 29990, so the side must come from direction: 29949 passes 29950
  // and fills at 29950 - 5.
  RuntimeSignal sh = s;
  sh.direction = R2Direction::Short;
  const EntryFill down = fill(sh, {minute(9, 40, 29960, 29965, 29949, 29955)}, true, true);
  EXPECT_EQ(down.price, 29945.0);
}

TEST(DeriveIntrabarEntryFill, TimeGuardAndSeconds) {
  const RuntimeSignal s = long_break(30000);
  const std::vector<OhlcBar> bars = {minute(9, 10, 30010, 30020, 30005, 30015),
                                     minute(9, 16, 30020, 30030, 30015, 30025)};
  const EntryFill guarded = fill(s, bars, true, false, nullptr, true, 915);
  EXPECT_EQ(guarded.entry_datetime_i14, 20260901091600);
  EXPECT_EQ(guarded.price, 30020.0);
  // 5:59 is below 915 and still fills at its open, so the guard is no plain comparison with
  // ir_end.
  const EntryFill early = fill(s, {minute(5, 59, 30010, 30020, 30005, 30015)}, true, false,
                               nullptr, true, 915);
  EXPECT_EQ(early.entry_datetime_i14, 20260901055900);
  EXPECT_EQ(early.fill_kind, "gap_open");

  zu225_vavivavu::engine::bars_1s::Bar1s a, b;
  a.datetime_i = 20260901091605;
  a.open = a.high = a.low = 30015;
  b.datetime_i = 20260901091606;
  b.open = 30020;
  b.high = 30022;
  b.low = 30018;
  // Keys are minutes without seconds. The fill at 30020 is outside a, flat at 30015, and within
  // b's 30018 to 30022, so b's second is the answer.
  const SecondsByMinute seconds = {{202609010916, {a, b}}};
  EXPECT_EQ(fill(s, bars, true, false, &seconds, true, 915).entry_datetime_i14_1s,
            20260901091606);
  const SecondsByMinute other = {{202609010917, {a, b}}};
  EXPECT_EQ(fill(s, bars, true, false, &other, true, 915).entry_datetime_i14_1s, std::nullopt);
  EXPECT_EQ(compute_entry_1s_datetime_i14(false, 30015, &seconds, 20260901091600),
            20260901091605);
  const SecondsByMinute empty = {{202609010916, {}}};
  EXPECT_EQ(compute_entry_1s_datetime_i14(true, 0, &empty, 20260901091600), std::nullopt);
}

TEST(OhlcBarToDatetimeI14, JapanTime) {
  // A directly set time is UTC and the conversion adds nine hours: 15:00 on the 5th becomes
  // midnight of the 6th.
  OhlcBar bar;
  bar.datetime = DateTime{{2024, 1, 5}, 15, 0, 0};
  EXPECT_EQ(ohlc_bar_to_datetime_i14(bar), 20240106000000);
  bar.datetime = DateTime{{2024, 1, 5}, 0, 0, 0};
  EXPECT_EQ(ohlc_bar_to_datetime_i14(bar), 20240105090000);
}

}  // namespace
