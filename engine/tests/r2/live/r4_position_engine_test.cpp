/*
 * Drives an engine that holds at most one open position and a list of closed trades, feeding it
 * entry signals, one-second ticks, parent-bar closes, session exits and a final finish. Many cases
 * start from one shared long at 38,000 in parent 10, push a few events and compare the resulting
 * trade. State carries over between calls: the checker's snapshot inside the position, and the
 * last tick's price and time, which finish uses for its close. The band tests near the end add a
 * further exit level, read from the parent bar before the current one.
 */
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::r2::live::r4_position_engine;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;

constexpr R2Direction L = R2Direction::Long;
constexpr R2Direction S = R2Direction::Short;
// Japan time packed as yyyymmddhhmmss, 09:03:12; the bar conversion test turns the same number
// into 00:03:12 UTC.
constexpr int64_t kEntry = 20240105090312;

// The distances are price points, not ticks of 5: a long at 38,000 gets its target at 38,050 and
// its stop at 37,970, a short its stop at 38,030. The tick prices in the tests below are placed
// around these levels.
sj::StrategySpec spec(bool reverse = true) {
  sj::StrategySpec s;
  s.instrument.tick_size = 5;
  s.exit.target_profit = {true, 50};
  s.exit.stop_loss = {true, 30};
  s.entry.use_reverse_signal = reverse;
  return s;
}

Bar1s tick(int64_t t, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = t;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

Bar1s flat(int64_t t, double price) { return tick(t, price, price, price, price); }

/// Long at 38,000 in parent 10.
R4PositionEngine long_in_parent_10(const sj::StrategySpec& s = spec()) {
  R4PositionEngine e(s);
  e.on_entry_signal(L, 38000, kEntry, 10);
  return e;
}

TEST(R4PositionEngine, StartsFlatWithTheDocumentsExits) {
  const R4PositionEngine e(spec(false));
  EXPECT_FALSE(e.position);
  EXPECT_TRUE(e.trades.empty());
  EXPECT_EQ(e.last_price, 0.0);
  EXPECT_EQ(e.last_datetime_i14, 0);
  EXPECT_EQ(e.exit_params().target_profit, 50.0);
  EXPECT_EQ(e.exit_params().stop_loss, 30.0);
  EXPECT_FALSE(e.reverse_allowed());
}

TEST(R4PositionEngine, AnEntrySignalOpensWithTheStopOfTheParameters) {
  const R4PositionEngine e = long_in_parent_10();
  ASSERT_TRUE(e.position);
  EXPECT_TRUE(e.position->is_long);
  EXPECT_EQ(e.position->entry_price, 38000);
  EXPECT_EQ(e.position->entry_datetime_i14, kEntry);
  EXPECT_EQ(e.position->entry_parent_index, 10u);
  EXPECT_FALSE(e.position->signal_bar_stop_set);
  EXPECT_EQ(e.position->checker.stop_price, 37970.0);
  EXPECT_TRUE(e.trades.empty());
}

TEST(R4PositionEngine, OpenReplacesAPositionWithoutATrade) {
  R4PositionEngine e = long_in_parent_10();
  // Calling open directly skips the reverse logic: the long is dropped unrecorded, whereas an
  // opposite entry signal in a later parent would first book a reverse_signal trade.
  e.open(false, 38100, 20240105091000, 12);
  ASSERT_TRUE(e.position);
  EXPECT_FALSE(e.position->is_long);
  EXPECT_EQ(e.position->entry_price, 38100);
  EXPECT_EQ(e.position->entry_parent_index, 12u);
  EXPECT_TRUE(e.trades.empty());
}

TEST(R4PositionEngine, EntrySignalsWhileLong) {
  struct Case {
    const char* name;
    bool reverse_allowed;
    R2Direction direction;
    uint64_t parent;
    bool open_allowed;
    std::optional<R4Trade> trade;   // the reverse close, if any
    std::optional<bool> long_after;  // the position afterwards; none = flat
  };
  // The reverse close fills at the signal's own price and time. No tick has been seen at this
  // point, so neither can come from the last price.
  const R4Trade reverse{"reverse_signal", 38000, kEntry, 37990, 20240105091005, L, false};
  // An opposite signal acts only if reversing is on and it comes in a parent after the entry's 10.
  // Closing and opening are then separate steps: with opening not allowed the long is still closed
  // at 37,990 and the engine stays flat, with opening allowed a short follows at the same price.
  // With reversing off, the long survives whatever the opening flag says.
  const std::vector<Case> cases = {
      {"same direction", true, L, 11, true, std::nullopt, true},
      {"opposite in the entry parent", true, S, 10, true, std::nullopt, true},
      {"opposite, opening not allowed", true, S, 11, false, reverse, std::nullopt},
      {"opposite, reversing off", false, S, 11, true, std::nullopt, true},
      {"opposite, reversing off, no opening", false, S, 11, false, std::nullopt, true},
      {"opposite, reverses", true, S, 11, true, reverse, false},
  };
  for (const Case& c : cases) {
    R4PositionEngine e = long_in_parent_10(spec(c.reverse_allowed));
    e.on_entry_signal_with_filter(c.direction, 37990, 20240105091005, c.parent, c.open_allowed);
    if (c.trade) {
      ASSERT_EQ(e.trades.size(), 1u) << c.name;
      EXPECT_EQ(e.trades[0], *c.trade) << c.name;
    } else {
      EXPECT_TRUE(e.trades.empty()) << c.name;
    }
    ASSERT_EQ(e.position.has_value(), c.long_after.has_value()) << c.name;
    if (!c.long_after) continue;
    EXPECT_EQ(e.position->is_long, *c.long_after) << c.name;
    if (*c.long_after) {
      EXPECT_EQ(e.position->entry_datetime_i14, kEntry) << c.name;
    } else {
      EXPECT_EQ(e.position->entry_price, 37990) << c.name;
      EXPECT_EQ(e.position->entry_parent_index, 11u) << c.name;
    }
  }
}

TEST(R4PositionEngine, FlatSignalsOpenOnlyWhenAllowed) {
  R4PositionEngine e(spec());
  e.on_entry_signal_with_filter(S, 38000, kEntry, 3, false);
  EXPECT_FALSE(e.position);
  e.on_entry_signal_with_filter(S, 38000, kEntry, 3, true);
  ASSERT_TRUE(e.position);
  EXPECT_FALSE(e.position->is_long);
  EXPECT_EQ(e.position->checker.stop_price, 38030.0);
  EXPECT_TRUE(e.trades.empty());
}

TEST(R4PositionEngine, TimeExpiryCountsParentsAfterTheEntryParent) {
  sj::StrategySpec s = spec();
  s.exit.time_expire_bars = 3;
  R4PositionEngine e = long_in_parent_10(s);
  // The price of 37,000 is far beyond the stop at 37,970 and still closes nothing, because this
  // call counts bars and does not judge the stop. Parent 9 lies before the entry parent; an
  // unsigned 9 - 10 would wrap to a huge count and expire the position at once.
  e.on_parent_close(9, 37000, 20240105085900);  // an earlier parent holds 0 bars
  e.on_parent_close(10, 38010, 20240105090900);
  e.on_parent_close(11, 38020, 20240105091900);
  e.on_parent_close(12, 38030, 20240105092900);
  ASSERT_TRUE(e.position);
  EXPECT_TRUE(e.trades.empty());
  // 13 - 10 = 3 bars reaches the limit, where parent 12 had held only 2. The trade takes the close
  // price and time handed in.
  e.on_parent_close(13, 38040, 20240105093900);
  EXPECT_FALSE(e.position);
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0],
            (R4Trade{"time_expire", 38000, kEntry, 38040, 20240105093900, L, false}));
  e.on_parent_close(14, 38050, 20240105094900);  // flat: nothing more
  EXPECT_EQ(e.trades.size(), 1u);
}

TEST(R4PositionEngine, WithoutTimeExpiryParentsNeverClose) {
  R4PositionEngine e = long_in_parent_10();
  for (uint64_t p = 10; p < 100; ++p) e.on_parent_close(p, 38000, 20240105090000);
  EXPECT_TRUE(e.position);
}

TEST(R4PositionEngine, TicksAreJudgedByTheExitChecker) {
  R4PositionEngine e = long_in_parent_10();
  e.on_tick(tick(20240105090313, 38000, 38020, 37990, 38010), 10);
  ASSERT_TRUE(e.position);
  // The state the checker left is kept for the next tick.
  EXPECT_EQ(e.position->checker.mfe, 20.0);
  EXPECT_EQ(e.position->checker.mae, 10.0);
  EXPECT_EQ(e.last_price, 38010);
  EXPECT_EQ(e.last_datetime_i14, 20240105090313);
  // The high of 38,060 passes the target, but the fill is the target price of 38,050, as the tick
  // opened short of it at 38,010.
  e.on_tick(tick(20240105090314, 38010, 38060, 38005, 38055), 10);
  EXPECT_FALSE(e.position);
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0], (R4Trade{"target", 38000, kEntry, 38050, 20240105090314, L, true}));
}

TEST(R4PositionEngine, AStopExitIsNoTargetReached) {
  R4PositionEngine e(spec());
  e.on_entry_signal(S, 38000, kEntry, 10);
  e.on_tick(tick(20240105090500, 38020, 38035, 38015, 38030), 10);
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0], (R4Trade{"stop_loss", 38000, kEntry, 38030, 20240105090500, S, false}));
}

TEST(R4PositionEngine, FlatTicksOnlyMoveTheLastPrice) {
  R4PositionEngine e(spec());
  e.on_tick(flat(20240105090000, 38100), 0);
  EXPECT_EQ(e.last_price, 38100);
  EXPECT_EQ(e.last_datetime_i14, 20240105090000);
  EXPECT_FALSE(e.position);
  EXPECT_TRUE(e.trades.empty());
}

TEST(R4PositionEngine, AReverseLevelReachesTheCheckerWithTheTickAsItsSecond) {
  // The tick opens through the reverse level and also touches the stop: on
  // its own second the reverse level comes first, at the open.
  const Bar1s t = tick(20240105090500, 37980, 37985, 37960, 37965);
  R4PositionEngine with_level = long_in_parent_10();
  with_level.on_tick_with_reverse(t, 11, 37990.0);
  ASSERT_EQ(with_level.trades.size(), 1u);
  EXPECT_EQ(with_level.trades[0],
            (R4Trade{"reverse_signal", 38000, kEntry, 37980, 20240105090500, L, false}));

  // Without the level, the open of 37,980 is still above the stop, so the same tick runs down to
  // 37,970 and fills there, ten points lower than the reverse did.
  R4PositionEngine without = long_in_parent_10();
  without.on_tick(t, 11);
  ASSERT_EQ(without.trades.size(), 1u);
  EXPECT_EQ(without.trades[0],
            (R4Trade{"stop_loss", 38000, kEntry, 37970, 20240105090500, L, false}));
}

TEST(R4PositionEngine, TicksBecomeBarsInUtcWithShortestDecimals) {
  // The Japan time loses nine hours on the way to UTC. The prices become the shortest decimals
  // that name them, so 38,260.0 keeps no trailing zero.
  const OhlcBar bar = tick_to_bar(tick(20240105090312, 38250.5, 38260.0, 38240.25, 38250.0));
  EXPECT_EQ(bar.datetime, (DateTime{{2024, 1, 5}, 0, 3, 12}));
  EXPECT_EQ(dec::to_string(bar.open), "38250.5");
  EXPECT_EQ(dec::to_string(bar.high), "38260");
  EXPECT_EQ(dec::to_string(bar.low), "38240.25");
  EXPECT_EQ(dec::to_string(bar.close), "38250");
  EXPECT_EQ(bar.volume, 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: 30 February, hour 24, minute 60, second 60, month 13, zero and a negative number.
  // Each must fall back to the epoch instead of rolling over into a neighbouring valid time, and
  // the NaN open becomes zero.
  for (int64_t impossible : {20240230090000LL, 20240105240000LL, 20240105096000LL,
                             20240105090060LL, 20241305090000LL, 0LL, -20240105090000LL}) {
    const OhlcBar b = tick_to_bar(tick(impossible, nan, 1, 1, 1));
    EXPECT_EQ(b.datetime, (DateTime{{1970, 1, 1}, 0, 0, 0})) << impossible;
    EXPECT_TRUE(b.open.is_zero()) << impossible;
  }
}

TEST(R4PositionEngine, ATickOfAnImpossibleTimeKeepsItsOwnTimeInTheTrade) {
  R4PositionEngine e = long_in_parent_10();
  // Hour 25 has no valid bar time, but the prices are still judged against the target, and the
  // trade copies its time from the tick's integer instead of the converted bar.
  e.on_tick(tick(20240105250000, 38000, 38060, 38000, 38060), 10);
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0].exit_reason, "target");
  EXPECT_EQ(e.trades[0].exit_datetime_i14, 20240105250000);
}

TEST(R4PositionEngine, TheSignalBarStopIsFixedOnceAtTheEntryParent) {
  sj::StrategySpec s = spec();
  s.exit.stop_loss = {false, 0};
  s.exit.signal_bar_stop = {true, 5};
  R4PositionEngine e = long_in_parent_10(s);
  e.on_tick(tick(20240105090313, 38000, 38020, 37990, 38010), 10);
  const ExitCheckerSnapshot tracked = e.position->checker;

  e.finalize_signal_bar_stop(9, 38100, 37900);  // another parent
  EXPECT_EQ(e.position->checker, tracked);

  // The stop goes 5 points below the low of the entry parent: 37,960 - 5 = 37,955. The high of
  // 38,030 plays no part for a long.
  e.finalize_signal_bar_stop(10, 38030, 37960);
  ASSERT_TRUE(e.position);
  EXPECT_TRUE(e.position->signal_bar_stop_set);
  EXPECT_EQ(e.position->checker.stop_price, 37955.0);
  EXPECT_EQ(e.position->checker.stop_reason, "signal_bar_stop");
  // What the checker tracked since the entry stays.
  EXPECT_EQ(e.position->checker.mfe, tracked.mfe);
  EXPECT_EQ(e.position->checker.mae, tracked.mae);
  EXPECT_EQ(e.position->checker.last_1m_time_i, tracked.last_1m_time_i);

  const ExitCheckerSnapshot fixed = e.position->checker;
  // Were the stop computed again, it would drop to 37,500 - 5 = 37,495; a position whose signal
  // bar stop is already set keeps 37,955.
  e.finalize_signal_bar_stop(10, 38500, 37500);  // a second time
  EXPECT_EQ(e.position->checker, fixed);

  e.on_tick(tick(20240105091000, 37960, 37965, 37950, 37952), 11);
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0].exit_reason, "signal_bar_stop");
  EXPECT_EQ(e.trades[0].exit_price, 37955);
}

TEST(R4PositionEngine, WithoutASignalBarStopTheStopStays) {
  R4PositionEngine e = long_in_parent_10();
  const OpenPosition before = *e.position;
  e.finalize_signal_bar_stop(10, 38030, 37960);
  EXPECT_EQ(*e.position, before);
}

TEST(R4PositionEngine, SessionExitsAndTheEndOfTheData) {
  R4PositionEngine flat_engine(spec());
  flat_engine.on_tick(flat(20240105151459, 38250), 3);
  flat_engine.on_session_exit(38250, 20240105151500, "session_end_day");
  flat_engine.finish();
  EXPECT_TRUE(flat_engine.trades.empty());

  R4PositionEngine session = long_in_parent_10();
  session.on_session_exit(38020, 20240105151500, "session_end_day");
  EXPECT_FALSE(session.position);
  ASSERT_EQ(session.trades.size(), 1u);
  EXPECT_EQ(session.trades[0],
            (R4Trade{"session_end_day", 38000, kEntry, 38020, 20240105151500, L, false}));

  sj::StrategySpec wide = spec();
  // The usual target of 38,050 would close the long at the 38,250 tick, before finish is reached;
  // 500 points move it out to 38,500.
  wide.exit.target_profit = {true, 500};
  R4PositionEngine end = long_in_parent_10(wide);
  end.on_tick(flat(20240105151459, 38250), 20);
  ASSERT_TRUE(end.position);
  // finish takes no price of its own, so its trade carries the last tick's 38,250 and 15:14:59. A
  // repeated call finds no position and adds nothing.
  end.finish();
  EXPECT_FALSE(end.position);
  ASSERT_EQ(end.trades.size(), 1u);
  EXPECT_EQ(end.trades[0], (R4Trade{"data_end", 38000, kEntry, 38250, 20240105151459, L, false}));
  end.finish();
  EXPECT_EQ(end.trades.size(), 1u);
}

TEST(R4PositionEngine, TradesStayInClosingOrder) {
  R4PositionEngine e = long_in_parent_10();
  // Each opposite signal comes one parent later, because one in the entry parent would be ignored.
  // Three trades result: a long until 37,990, a short from there until 38,010, and a last long
  // that finish closes.
  e.on_entry_signal(S, 37990, 20240105091005, 11);
  e.on_entry_signal(L, 38010, 20240105092005, 12);
  e.finish();
  ASSERT_EQ(e.trades.size(), 3u);
  EXPECT_EQ(e.trades[0].entry_datetime_i14, kEntry);
  EXPECT_EQ(e.trades[1].entry_datetime_i14, 20240105091005);
  EXPECT_EQ(e.trades[1].direction, S);
  EXPECT_EQ(e.trades[1].exit_price, 38010);
  EXPECT_EQ(e.trades[2].exit_reason, "data_end");
}

}  // namespace

namespace {

// Band lines of parents 0 to 11: parent 10's long watches the lower line at
// parent 9, its short the upper line; parent 0 and the band's first parents
// have none.
zu225_vavivavu::models::hlband::HlBandColumns band_lines() {
  zu225_vavivavu::models::hlband::HlBandColumns band;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  band.upper.assign(12, kNone);
  band.lower.assign(12, kNone);
  for (size_t i = 2; i < 12; ++i) {
    band.upper[i] = 38050;
    band.lower[i] = 37990;
  }
  return band;
}

TEST(R4PositionEngine, TheExitBandIsTheParentBeforesOfTheSide) {
  R4PositionEngine e(spec());
  EXPECT_EQ(e.exit_band_at(10, true), std::nullopt) << "no band set";
  e.set_exit_band(band_lines());
  EXPECT_EQ(e.exit_band_at(10, true), 37990.0);
  EXPECT_EQ(e.exit_band_at(10, false), 38050.0);
  EXPECT_EQ(e.exit_band_at(0, true), std::nullopt);
  EXPECT_EQ(e.exit_band_at(2, true), std::nullopt) << "parent 1 has no value";
  // Parent 12 reads index 11, the last of the 12 values. Parent 13 would need index 12 and must
  // get nothing instead of a read past the end.
  EXPECT_EQ(e.exit_band_at(12, true), 37990.0);
  EXPECT_EQ(e.exit_band_at(13, true), std::nullopt) << "beyond the lines";
}

TEST(R4PositionEngine, ATickThroughTheBandClosesByIt) {
  // The stop lies at 37,970, below the band: the band is met first.
  R4PositionEngine inside = long_in_parent_10();
  inside.set_exit_band(band_lines());
  // Adding to the packed time works only while the seconds stay below 60: 09:03:12 plus 5 is
  // 09:03:17.
  inside.on_tick(tick(kEntry + 5, 38000, 38000, 37990, 37995), 10);
  EXPECT_TRUE(inside.position) << "touching the band is no break";
  // The fill is the band less one tick size, 37,990 - 5 = 37,985, and not the open of 37,995,
  // which was still inside the band.
  inside.on_tick(tick(kEntry + 6, 37995, 37995, 37985, 37985), 10);
  ASSERT_EQ(inside.trades.size(), 1u);
  EXPECT_EQ(inside.trades[0].exit_reason, "hlband_reverse");
  EXPECT_EQ(inside.trades[0].exit_price, 37985) << "one tick beyond the band";
  EXPECT_EQ(inside.trades[0].exit_datetime_i14, kEntry + 6);

  // A tick that opens below the band fills at its open.
  R4PositionEngine gap = long_in_parent_10();
  gap.set_exit_band(band_lines());
  gap.on_tick(flat(kEntry + 5, 37980), 10);
  ASSERT_EQ(gap.trades.size(), 1u);
  EXPECT_EQ(gap.trades[0].exit_reason, "hlband_reverse");
  EXPECT_EQ(gap.trades[0].exit_price, 37980);

  // Without the band the same ticks leave the position open.
  R4PositionEngine plain = long_in_parent_10();
  // The low of 37,985 stays above the stop at 37,970, so no other exit can hide the missing band.
  plain.on_tick(tick(kEntry + 6, 37995, 37995, 37985, 37985), 10);
  EXPECT_TRUE(plain.position);
}

// A minute that opens beyond the reverse level and beyond a stop or the band
// at once closes by the reverse signal at its open, as the backtest judges
// such a minute; a later second of the minute, or an open short of the
// reverse level, keeps the checker's exit.
TEST(R4PositionEngine, AMinuteOpeningThroughTheReverseLevelClosesByTheReverse) {
  // At an open of 37,980 both the band and the reverse level are passed, and opens_minute decides:
  // true gives reverse_signal, false gives hlband_reverse. At 37,988 the reverse level is not
  // reached, so the band closes the position even on the first second.
  struct Case {
    const char* name;
    double open;
    bool band;
    std::optional<double> reverse;
    bool opens_minute;
    const char* reason;
  };
  // Long at 38,000: stop 37,970, band 37,990, reverse level 37,985.
  const Case cases[] = {
      {"through the band and the reverse", 37980, true, 37985, true, "reverse_signal"},
      {"the same, a later second", 37980, true, 37985, false, "hlband_reverse"},
      {"through the band, the stop and the reverse", 37965, true, 37985, true, "reverse_signal"},
      {"through the stop and the reverse", 37965, false, 37985, true, "reverse_signal"},
      {"the same, a later second", 37965, false, 37985, false, "stop_loss"},
      {"through the band, short of the reverse", 37988, true, 37985, true, "hlband_reverse"},
      {"through the band, no reverse", 37980, true, std::nullopt, true, "hlband_reverse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R4PositionEngine e = long_in_parent_10();
    if (c.band) e.set_exit_band(band_lines());
    e.on_tick_with_reverse(flat(20240105090500, c.open), 11, c.reverse, c.opens_minute);
    ASSERT_EQ(e.trades.size(), 1u);
    EXPECT_EQ(e.trades[0].exit_reason, c.reason);
    // Each tick is flat and opens beyond the level that closes it, so the fill is the open
    // whatever the reason. At 37,988 that is better than 37,985, the fill for a break within a
    // tick.
    EXPECT_EQ(e.trades[0].exit_price, c.open);
    EXPECT_EQ(e.trades[0].exit_datetime_i14, 20240105090500);
    EXPECT_FALSE(e.trades[0].target_reached);
  }
}

}  // namespace
