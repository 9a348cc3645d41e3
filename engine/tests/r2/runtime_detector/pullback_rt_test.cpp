/*
 * Checks when a pullback state trades the return through a level that price first closed beyond,
 * with an opening range or an HL band as the base. Hand-written parents go through run(), which
 * gives each one a start instant and collects the signals as Seen values; an opening range has to
 * be built from one-minute bars before that. State carries over from parent to parent, so parents
 * go in by rising index and each scenario starts from a fresh state. The last test compares this
 * parent-by-parent path with the batch detector over synthetic minutes.
 */
#include "zu225_vavivavu/r2/runtime_detector/pullback_rt.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "detector_cases.hpp"
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"
#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace pd = zu225_vavivavu::engine::signal::pullback_detector;
using namespace detector_cases;
using zu225_vavivavu::r2::runtime_detector::pullback_rt::PullbackRtState;

constexpr ct::Date kJan5{2024, 1, 5};

// The civil time is read as JST and returned in UTC: 09:30 becomes 00:30 of the same day.
ct::DateTime utc_of(uint32_t hh, uint32_t mm) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(ct::DateTime{kJan5, hh, mm, 0}));
}

/// Parents of 5 minutes from 09:30, index i starting at 09:30 + 5 i.
std::vector<Seen> run(PullbackRtState& s, const std::vector<Parent>& parents,
                      std::optional<std::vector<double>> closes = std::nullopt) {
  std::vector<Seen> got;
  for (const Parent& p : parents) {
    // 570 is 09:30 in minutes of the day, so index 3 starts at 585, which is 09:45. The start
    // follows from the index, not from the position in the list.
    const uint32_t start = 570 + 5 * static_cast<uint32_t>(p.index);
    std::optional<std::span<const double>> inner;
    // The same minute closes go with every parent of a run. The span merely views `closes`, which
    // outlives the loop.
    if (closes) inner = std::span<const double>(*closes);
    for (const auto& sig : s.on_parent_close(p.index, p.open, p.high, p.low, p.close,
                                             utc_of(start / 60, start % 60), inner)) {
      // Checked here for each signal of each run, so the expected lists need not carry these
      // fields.
      EXPECT_EQ(sig.aux_price, sig.break_price);
      EXPECT_FALSE(sig.has_simultaneous_break);
      got.push_back(seen(sig));
    }
  }
  return got;
}

TEST(PullbackRt, OpeningRangeBase) {
  struct Case {
    const char* name;
    std::vector<Parent> parents;
    std::vector<Seen> expected;
  };
  // The minutes below give a range of 37900 to 38000. In the first case 38010 and 38020 are the
  // two closes above the high, then parent 3 falls to 37990 and sells at 38000 - 5 = 37995. The
  // second mirrors it: after 37890 and 37880 the rise to 37920 buys at 37900 + 5 = 37905.
  const std::vector<Case> cases = {
      {"two closes above the range high, then back below it",
       {{0, 37950, 37990, 37910, 37950},
        {1, 37990, 38015, 37985, 38010},
        {2, 38010, 38030, 38005, 38020},
        {3, 38005, 38010, 37990, 37995}},
       {{3, S, 37995, false}}},
      {"two closes below the range low, then back above it",
       {{0, 37950, 37990, 37910, 37950},
        {1, 37910, 37915, 37880, 37890},
        {2, 37890, 37895, 37870, 37880},
        {3, 37890, 37920, 37885, 37915}},
       {{3, L, 37905, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullbackRtState s = PullbackRtState::new_ir(2, 0, 5, 5, "09:00", "09:30", 0);
    EXPECT_EQ(s.base_kind(), 1);
    // 09:30 itself is fed too. The bars are identical, so the range is the same whether or not
    // that last one counts towards it.
    for (uint32_t m = 0; m <= 30; ++m) {
      s.on_1m_bar(synthetic::make_bar(ct::DateTime{kJan5, 9, m, 0}, 37950, 38000, 37900, 37950));
    }
    EXPECT_EQ(run(s, c.parents), c.expected);
  }
  // Minute closes all inside the range confirm nothing.
  PullbackRtState inside = PullbackRtState::new_ir(2, 0, 5, 5, "09:00", "09:30", 0);
  for (uint32_t m = 0; m <= 30; ++m) {
    inside.on_1m_bar(synthetic::make_bar(ct::DateTime{kJan5, 9, m, 0}, 37950, 38000, 37900, 37950));
  }
  // These parents sold at 37995 in the first case. Here the minute closes 37950 and 37960 stand in
  // for the parents' own closes of 38010 and 38020, so no break is confirmed and there is no
  // return to sell.
  EXPECT_TRUE(run(inside, cases[0].parents, std::vector<double>{37950, 37960}).empty());
}

TEST(PullbackRt, HlBandBaseIgnoresMinuteCloses) {
  // The break of 114 moves the band's top by less than half a tick of 10,
  // so the watch of 110 holds and the return below it sells.
  const std::vector<Parent> parents = {
      {0, 100, 110, 90, 100}, {1, 100, 110, 90, 100}, {2, 105, 114, 104, 112},
      {3, 112, 113, 105, 106}};
  // Both states are built alike and differ in the minute closes they get. The zeros given to the
  // second lie far below the band's bottom of 90, so reading them would change the result.
  PullbackRtState plain = PullbackRtState::new_hl_band(2, 1, 0, 10, 0);
  PullbackRtState with = PullbackRtState::new_hl_band(2, 1, 0, 10, 0);
  EXPECT_EQ(plain.base_kind(), 0);
  const std::vector<Seen> got = run(plain, parents);
  EXPECT_EQ(got, (std::vector<Seen>{{3, S, 100, false}}));
  EXPECT_EQ(got, run(with, parents, std::vector<double>{0, 0, 0}));
  EXPECT_EQ(PullbackRtState::new_pb(2, 1, 0, 1, 0).base_kind(), 2);
}

TEST(PullbackRt, HlBandBaseWaitsForTheBandAsItStoodAtTheBreak) {
  // The break of 130 lifts the band's top to 130; the watch stays on 110 and
  // sells the return below it.
  const std::vector<Parent> parents = {{0, 100, 110, 90, 100},
                                       {1, 100, 110, 90, 100},
                                       {2, 105, 130, 104, 125},
                                       {3, 125, 128, 115, 120},
                                       {4, 120, 121, 105, 108}};
  PullbackRtState s = PullbackRtState::new_hl_band(2, 1, 0, 10, 0);
  // Parent 3 tells a kept level from a moved one: its high of 128 is already below 130, but its
  // low of 115 is still above 110, so it gives nothing. Parent 4 falls to 105 and sells at 110 -
  // 10 = 100.
  EXPECT_EQ(run(s, parents), (std::vector<Seen>{{4, S, 100, false}}));
  EXPECT_EQ(s.detector().moved_level, pd::MovedLevel::Kept);
  EXPECT_EQ(PullbackRtState::new_ir(2, 0, 5, 5, "09:00", "09:30", 0).detector().moved_level,
            pd::MovedLevel::Resets);
  EXPECT_EQ(PullbackRtState::new_pb(2, 1, 0, 5, 0).detector().moved_level,
            pd::MovedLevel::Resets);
}

// Fed parent by parent, the HL band base gives the backtest's HL-band
// pullback signals.
TEST(PullbackRt, HlBandBaseGivesTheBatchSignals) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 15};
  const auto minutes = synthetic::minute_bars(options);
  std::vector<double> highs, lows, opens, closes;
  // Five minutes make one parent by position, not by clock. The bound drops a tail of fewer than
  // five, which keeps m + 4 a valid index.
  for (size_t m = 0; m + 5 <= minutes.size(); m += 5) {
    double high = dec::to_f64_or_zero(minutes[m].high);
    double low = dec::to_f64_or_zero(minutes[m].low);
    for (size_t k = m; k < m + 5; ++k) {
      high = std::max(high, dec::to_f64_or_zero(minutes[k].high));
      low = std::min(low, dec::to_f64_or_zero(minutes[k].low));
    }
    highs.push_back(high);
    lows.push_back(low);
    opens.push_back(dec::to_f64_or_zero(minutes[m].open));
    closes.push_back(dec::to_f64_or_zero(minutes[m + 4].close));
  }
  for (const uint32_t length : {3u, 20u}) {
    for (const uint64_t confirm : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(confirm));
      const auto band = zu225_vavivavu::models::hlband::calc_hlband(highs, lows, length);
      // The settings have to match those of the live state below. Kept is spelled out here because
      // new_hl_band chooses it by itself.
      const auto batch = pd::detect_pullback_signals(
          {highs, lows, opens, closes},
          {band.upper, band.lower, confirm, 5.0, 5.0, std::nullopt, 0, pd::MovedLevel::Kept});
      // Without a minimum, two empty lists would compare equal and prove nothing.
      ASSERT_GT(batch.size(), 10u);
      std::vector<Seen> expected;
      for (const auto& b : batch) {
        expected.push_back(
            {b.signal_bar_index, b.direction == zu225_vavivavu::engine::signal::SignalDirection::Long ? L : S,
             b.trigger_price, false});
      }
      PullbackRtState live = PullbackRtState::new_hl_band(length, confirm, 5.0, 5.0, 0);
      std::vector<Seen> got;
      for (size_t i = 0; i < highs.size(); ++i) {
        // Every parent gets the same instant of 09:00, and the lists must still agree: the HL band
        // base may not depend on the time.
        for (const auto& sig : live.on_parent_close(i, opens[i], highs[i], lows[i], closes[i],
                                                    utc_of(9, 0), std::nullopt)) {
          got.push_back(seen(sig));
        }
      }
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
