/*
 * Checks how the opening range is collected from 1-minute bars, when it becomes final, and which
 * breakouts each parent reports against it. A range runs until a parent covering the window's end,
 * or a bar of a later date, confirms it under its date. Parents are then compared with the range
 * in force, and each side stays closed after a breakout until price retreats. The breakout table
 * stores confirmed ranges directly, so it does not depend on the bar path.
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

#include <gtest/gtest.h>

#include "detector_cases.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace detector_cases;
using namespace zu225_vavivavu::r2::runtime_detector::ir_rt;
using zu225_vavivavu::platform::civil_time::unix_seconds_from_jst;
using zu225_vavivavu::platform::civil_time::from_unix_seconds;

/// The UTC instant of a Japan time.
DateTime utc_of(Date d, uint32_t hh, uint32_t mm) {
  return from_unix_seconds(unix_seconds_from_jst(DateTime{d, hh, mm, 0}));
}

constexpr Date kJan5{2024, 1, 5};

TEST(IrRt, RangeWindowAndFinalising) {
  IrRtState s(5, 5, "09:00", "09:30");
  // The 09:31 bar has the widest prices of all, so a window one minute too long would show up in
  // both the high and the low.
  for (uint32_t m = 0; m <= 31; ++m) {
    const uint32_t hh = 9, mm = m;
    const int64_t high = m == 30 ? 38002 : m == 31 ? 38100 : 37990;
    const int64_t low = m == 31 ? 37800 : 37950;
    s.on_1m_bar(synthetic::make_bar(DateTime{kJan5, hh, mm, 0}, 37970, high, low, 37980));
  }
  ASSERT_TRUE(s.running());
  EXPECT_EQ(s.running()->high, 38002.0);  // 09:30 is in the window, 09:31 is not
  EXPECT_EQ(s.running()->low, 37950.0);
  // A 5-minute parent opening at 09:25 covers minutes 25 to 29 only. The one opening at 09:30
  // contains the end minute and confirms.
  s.fixate_running_if_parent_includes_ir_end(utc_of(kJan5, 9, 25));
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.confirmed_ir_for(kJan5), std::nullopt);
  s.fixate_running_if_parent_includes_ir_end(utc_of(kJan5, 9, 30));
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.confirmed_ir_for(kJan5), (std::pair{38002.0, 37950.0}));

  // A bar of a later date confirms a running range too.
  IrRtState t(5, 5, "09:00", "09:30");
  t.on_1m_bar(synthetic::make_bar(DateTime{kJan5, 9, 10, 0}, 100, 110, 90, 100));
  // The later bar only closes the range: its 120 and 80 do not widen the 110 and 90.
  t.on_1m_bar(synthetic::make_bar(DateTime{{2024, 1, 6}, 0, 10, 0}, 100, 120, 80, 100));
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.confirmed_ir_for(kJan5), (std::pair{110.0, 90.0}));
  EXPECT_EQ(t.ir_by_date_as_string_map().begin()->first, "2024-01-05");
}

TEST(IrRt, BreakoutsPerParent) {
  struct Step {
    Date date;
    uint32_t hh, mm;
    Parent parent;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Date, std::pair<double, double>>> ranges;
    std::vector<Step> steps;
    std::vector<Seen> expected;
  };
  // With a tick of 5, 38002 gives a long level of 38005 and 37950 a short level of 37945. A parent
  // opening beyond the level reports its open, as parent 4 does with 38010. Parent 5 reports only
  // the short side, because parent 4 broke the high and no retreat came between. In the night
  // case, 05:45 is after the close on 4 November but before it on 5 November, and parent 3 is
  // measured against the newer range.
  const std::vector<Case> cases = {
      {"one tick beyond the range, once per retreat",
       {{kJan5, {38002, 37950}}},
       {{kJan5, 9, 35, {0, 37990, 38002, 37960, 0}},
        {kJan5, 9, 40, {1, 37995, 38010, 37960, 0}},
        {kJan5, 9, 45, {2, 38005, 38020, 37960, 0}},
        {kJan5, 9, 50, {3, 37995, 38000, 37960, 0}},
        {kJan5, 9, 55, {4, 38010, 38015, 37960, 0}},
        {kJan5, 10, 0, {5, 37990, 38030, 37900, 0}},
        {kJan5, 10, 5, {6, 37990, 38000, 37960, 0}},
        {kJan5, 10, 10, {7, 37980, 38050, 37900, 0}}},
       {{1, L, 38005, false},
        {4, L, 38010, false},
        {5, S, 37945, false},
        {7, L, 38005, true},
        {7, S, 37945, true}}},
      {"the night session's mornings",
       {{{2024, 11, 1}, {39000, 38900}}, {{2024, 11, 5}, {39100, 39000}}},
       {{{2024, 11, 4}, 5, 45, {0, 39000, 39500, 38950, 0}},
        {{2024, 11, 5}, 5, 45, {1, 38990, 39050, 38950, 0}},
        {{2024, 11, 5}, 9, 0, {2, 38990, 39500, 38000, 0}},
        {{2024, 11, 6}, 0, 5, {3, 39050, 39150, 39050, 0}}},
       {{1, L, 39005, false}, {3, L, 39105, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case keeps broken sides from leaking into the next one.
    IrRtState s(5, 5, "09:00", "09:30");
    for (const auto& [date, hl] : c.ranges) s.store_confirmed(date, hl.first, hl.second);
    std::vector<Seen> got;
    for (const Step& st : c.steps) {
      const Parent& p = st.parent;
      for (const auto& sig : s.on_parent_close(p.index, utc_of(st.date, st.hh, st.mm), p.open,
                                               p.high, p.low)) {
        EXPECT_EQ(sig.aux_price, sig.break_price);
        got.push_back(seen(sig));
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(IrRt, DefaultsAndNightSessionEnd) {
  // A zero tick size becomes 1, and the window falls back to minutes 540 and 570, which are 09:00
  // and 09:30.
  const IrRtState s(0, 5, "x", "");
  EXPECT_EQ(s.range_start_minute(), 540);
  EXPECT_EQ(s.range_end_minute(), 570);
  EXPECT_EQ(s.tick_size(), 1.0);
  // The night session ends at 05:30 up to 4 November 2024 and at 06:00 from the next day.
  EXPECT_EQ(night_session_end_minute({2024, 11, 4}), 330);
  EXPECT_EQ(night_session_end_minute({2024, 11, 5}), 360);
  EXPECT_EQ(round_to_tick(38007, 5), 38005.0);
  // Halves round away from zero: -12.5 / 5 is -2.5, which becomes -3 and so -15.
  EXPECT_EQ(round_to_tick(-12.5, 5), -15.0);
  EXPECT_EQ(round_to_tick(12.5, 5), 15.0);
}

}  // namespace
