/*
 * Drives the exit judgement one minute at a time and checks both the events it returns and the
 * position it leaves behind. A test switches rules on in the Fixture's strategy, opens a position,
 * then feeds bars whose outcome can be worked out by hand. Rules have to be set before the
 * position is opened, because opening takes a snapshot of them for each unit. The same judgement
 * runs in two modes: on each minute, or only when a minute comes with a newly confirmed parent
 * bar. Session tests also need prebuilt session ends and starts in the state.
 */
#include "zu225_vavivavu/replay/exit_eval.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/replay/snapshot_bridge.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rt = zu225_vavivavu::runtime;
using namespace zu225_vavivavu::replay::exit_eval;
using zu225_vavivavu::engine::intrabar::SessionBoundaries;
using zu225_vavivavu::engine::intrabar::SessionEnd;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::replay::prebuilt::V2PrebuiltData;
using zu225_vavivavu::replay::snapshot_bridge::trade_exit_params_snapshot_for_unit;

// Wednesday 2024-11-06, Japan time.
OhlcBar bar_at(uint32_t hour, uint32_t minute, int64_t o, int64_t h, int64_t l, int64_t c,
               uint32_t day = 6) {
  // Day 7 is needed for the night session, which opens on the 6th and ends after midnight.
  return synthetic::make_bar(ct::DateTime{{2024, 11, day}, hour, minute, 0}, o, h, l, c);
}

// Holds the state that one case works on. Use it in this order: set the rules in state.strategy,
// call open, then reverse_at if wanted, then minute. A position that has fully closed is gone from
// the state, so each case builds a new Fixture.
struct Fixture {
  RuntimeState state = RuntimeState::make({}, 20);

  // With intrabar true the minute itself is judged; with false a minute gives nothing until it
  // brings a confirmed parent bar.
  explicit Fixture(bool intrabar) {
    state.strategy.strategy_id = "s1";
    state.strategy.intrabar_precision = intrabar;
    state.strategy.instrument.tick_size = 5;
  }

  // Opens a position entered at 10:00 of parent `entry_parent` with one unit
  // per split unit, each with its snapshot and checker.
  void open(R2Direction dir, double price, uint64_t entry_parent, uint64_t units = 1) {
    rt::position::ActivePosition pos;
    pos.trade_id = "t1";
    pos.strategy_id = "s1";
    pos.direction = dir;
    pos.entry_price = price;
    // Fourteen digits, down to the second. The time stays 10:00 whatever entry_parent is, so a
    // test that needs both to agree must set it again.
    pos.entry_datetime_i14 = 20241106100000;
    pos.entry_bar_index = static_cast<int64_t>(entry_parent);
    pos.signal.bar_index = entry_parent;
    pos.signal.direction = dir;
    pos.params = trade_exit_params_snapshot_for_unit(state.strategy, 0);
    for (uint64_t u = 0; u < units; ++u) {
      rt::position::UnitState unit;
      unit.unit_index = u;
      // Each unit takes its own snapshot, so split rules can give unit 1 a nearer target than unit
      // 0. The checker below is built from that same snapshot and has to agree with it.
      unit.params = trade_exit_params_snapshot_for_unit(state.strategy, u);
      unit.checker = rt::position::init_checker_snapshot_for_entry(
          dir == R2Direction::Long, price, unit.params, std::nullopt, pos.entry_datetime_i14);
      pos.units.push_back(unit);
    }
    state.active_position = pos;
  }

  // A reverse signal of direction `dir` at parent `bar` breaking at `price`,
  // after the entry's own signal.
  void reverse_at(uint64_t bar, double price, R2Direction dir) {
    // Needs open to have run, since the entry's signal is read from the active position.
    rt::state::HlBandState& hl = state.hl_band_state;
    hl.signals.push_back(state.active_position->signal);
    // The two lists run in parallel: next_opposite[i] is the signal that ends a trade entered on
    // signals[i]. The entry sits at index 0 and points to the reverse.
    hl.next_opposite.push_back(rt::state::OppositeSignal{bar, price, dir});
    rt::state::HlBandReplaySignal s;
    s.bar_index = bar;
    s.break_price = price;
    s.direction = dir;
    hl.signals.push_back(s);
    // Nothing follows the reverse signal, but an empty entry keeps both lists the same length.
    hl.next_opposite.push_back(std::nullopt);
  }

  // Passes no seconds, so the bar's own prices decide. An error is reported as a test failure and
  // returned as an empty list, so a test that expects no events cannot pass by mistake on an
  // error.
  std::vector<ExitEvent> minute(const OhlcBar& bar, uint64_t parent_index,
                                const std::optional<OhlcBar>& parent = std::nullopt) {
    auto r = evaluate_exit_for_minute(state, bar, parent_index, {}, parent);
    EXPECT_TRUE(r.has_value()) << (r ? "" : rt::error::display_text(r.error()));
    return r ? *r : std::vector<ExitEvent>{};
  }
};

// Serves session starts as well as ends, since both lists hold this type. The time has twelve
// digits, down to the minute.
SessionEnd session_point(int64_t i12, double price, bool is_day) {
  SessionEnd e;
  e.datetime_i = i12;
  e.price = price;
  e.is_day = is_day;
  return e;
}

// Two layers are checked: the outer result says the preparation did not fail, the inner optional
// says there is nothing to judge. Without a position the first holds and the second is empty.
TEST(EvaluateExitForMinute, NothingWhenFlat) {
  Fixture f(true);
  const auto pre = prepare_exit_for_minute(f.state, bar_at(10, 5, 1, 1, 1, 1), 3, {}, std::nullopt);
  ASSERT_TRUE(pre);
  EXPECT_FALSE(*pre);
  EXPECT_TRUE(f.minute(bar_at(10, 5, 1, 1, 1, 1), 3).empty());
}

// A long from 38000 is reversed by a break down at 37950. A minute opening at 37940 is already
// past that price, so it fills at 37940 on the open and loses 60. One opening at 37990 falls
// through 37950 to 37930, so it fills at 37950 and loses 50.
TEST(EvaluateExitForMinute, ReverseSignalFillsAtTheOpenOrAtItsPrice) {
  struct Case {
    int64_t open, high, low;
    double price;
    bool on_open;
  };
  for (const Case c : {Case{37940, 37960, 37900, 37940, true}, Case{37990, 38000, 37930, 37950, false}}) {
    Fixture f(true);
    f.state.strategy.entry.use_reverse_signal = true;
    f.open(R2Direction::Long, 38000, 2);
    f.reverse_at(4, 37950, R2Direction::Short);
    // Parent 4 is not yet reached.
    EXPECT_TRUE(f.minute(bar_at(10, 15, c.open, c.high, c.low, c.open), 3).empty());
    const auto events = f.minute(bar_at(10, 20, c.open, c.high, c.low, c.open), 4);
    ASSERT_EQ(events.size(), 1u);
    const ExitEvent& e = events[0];
    EXPECT_EQ(e.exit_reason, "reverse_signal");
    EXPECT_EQ(e.exit_price, c.price);
    EXPECT_EQ(e.exit_on_open, c.on_open);
    EXPECT_EQ(e.exit_datetime, 202411061020);
    EXPECT_EQ(e.profit, c.price - 38000);
    // Parent 4 less entry parent 2.
    EXPECT_EQ(e.bars_held, 2);
    EXPECT_EQ(e.exit_bar_index, 4u);
    EXPECT_FALSE(e.exit_fill_kind);
    // Closing the last open unit clears the whole position.
    EXPECT_FALSE(f.state.active_position);
  }
}

// From an open of 37990 a falling price meets 37950 before 37900, so by minute the reverse fills
// first. In parent mode the stop is taken although the reverse price lies nearer the open.
TEST(EvaluateExitForMinute, NearerOfStopAndReverseWinsByMinuteTheCheckerByParent) {
  struct Case {
    double stop;
    bool parent_mode;
    std::string reason;
    double price;
  };
  const Case cases[] = {
      {100, false, "reverse_signal", 37950},  // stop 37900: the reverse is nearer
      {50, false, "reverse_signal", 37950},   // stop 37950: a tie goes to the reverse
      {100, true, "stop_loss", 37900},        // by parent the checker wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + std::to_string(c.stop));
    Fixture f(!c.parent_mode);
    f.state.strategy.entry.use_reverse_signal = true;
    f.state.strategy.exit.stop_loss = {true, c.stop};
    f.open(R2Direction::Long, 38000, 2);
    f.reverse_at(3, 37950, R2Direction::Short);
    const OhlcBar bar = bar_at(10, 20, 37990, 38000, 37880, 37890);
    // When a parent bar is passed, these tests set parents_closed to that parent's index, one
    // below the index given for the current minute.
    f.state.hl_band_state.parents_closed = 4;
    // In parent mode the minute carries prices of 1, so an exit at 37900 can only have come from
    // the parent bar.
    const auto events = c.parent_mode ? f.minute(bar_at(10, 25, 1, 1, 1, 1), 5, bar) : f.minute(bar, 4);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].exit_reason, c.reason);
    EXPECT_EQ(events[0].exit_price, c.price);
    EXPECT_EQ(events[0].exit_fill_kind.has_value(), c.parent_mode);
  }
}

// Second ss of 2024-11-06 hh:mm, as the stream hands it over: without text.
Bar1s second_at(int64_t hhmmss, double o, double h, double l, double c) {
  Bar1s b;
  // Plain addition without carrying: 102001 gives 10:20:01, and 102060 gives a second 60 that no
  // clock has.
  b.datetime_i = 20241106000000 + hhmmss;
  b.open = o;
  b.high = h;
  b.low = l;
  b.close = c;
  return b;
}

// A minute that reaches both levels is ordered by its own seconds, read
// where the stream keeps them; seconds of other minutes beside them, and
// seconds of which no source could be built, are not read.
TEST(EvaluateExitForMinute, BothLevelsInAMinuteAreOrderedByItsSeconds) {
  const std::vector<Bar1s> ordered = {
      second_at(101959, 38000, 38500, 38000, 38000),  // the minute before: not this one's
      second_at(102000, 38000, 38020, 37990, 38000),
      second_at(102001, 38000, 38000, 37890, 37900),  // the stop first
      second_at(102002, 37900, 38100, 37900, 38100),
  };
  std::vector<Bar1s> broken = ordered;
  // One bar with an impossible time spoils the whole list, not just itself: the minute is then
  // judged as if no seconds had come.
  broken.push_back(second_at(102060, 38000, 38000, 38000, 38000));
  struct Case {
    const char* name;
    std::vector<Bar1s> seconds;
    std::string reason;
    double price;
    int64_t datetime;
    bool from_1s;
  };
  // The minute spans 37890 to 38100, so it reaches both the stop at 37900 and the target at 38100.
  // Taken alone it yields the target. Its seconds show the low at 10:20:01 and the high at
  // 10:20:02, so with them the stop comes first, and the exit time gains two digits for the
  // second.
  const Case cases[] = {
      {"by its seconds", ordered, "stop_loss", 37900, 20241106102001, true},
      {"on the minute", broken, "target", 38100, 202411061020, false},
      {"without seconds", {}, "target", 38100, 202411061020, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    f.state.strategy.exit.stop_loss = {true, 100};
    f.state.strategy.exit.target_profit = {true, 100};
    f.open(R2Direction::Long, 38000, 2);
    const OhlcBar bar = bar_at(10, 20, 38000, 38100, 37890, 38100);
    // The prepared value points into c.seconds, so that vector has to outlive the evaluation
    // below.
    auto pre = prepare_exit_for_minute(f.state, bar, 4, c.seconds, std::nullopt);
    ASSERT_TRUE(pre && *pre);
    // The preparation reads the stream's own bars, copying none.
    EXPECT_EQ((*pre)->seconds_1s.empty(), !c.from_1s);
    if (c.from_1s) {
      // The offset of 1 skips 10:19:59, which belongs to the minute before.
      EXPECT_EQ((*pre)->seconds_1s.decoded().data(), c.seconds.data() + 1);
    }
    // The outer result and the inner optional are both unwrapped, and the prepared value is moved
    // out, so pre must not be read after this.
    const auto events = evaluate_exit_for_minute_prepared(f.state, std::move(**pre), 4);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].exit_reason, c.reason);
    EXPECT_EQ(events[0].exit_price, c.price);
    EXPECT_EQ(events[0].exit_datetime, c.datetime);
    EXPECT_EQ(events[0].from_1s, c.from_1s);
  }
}

// The lengths of all units have to be checked before any unit is judged. An error found halfway
// would otherwise leave a position with some units already changed.
TEST(PrepareExitForMinute, RefusesBadExitBandLengthsBeforeAnyChange) {
  struct Case {
    uint32_t length;
    std::string text;
  };
  const Case cases[] = {
      {0, "strategy config invalid at exit.exit_hl_band_length: must be > 0"},
      {300,
       "strategy config invalid at exit.exit_hl_band_length: 300 exceeds confirmed_parent ring "
       "buffer capacity 256"},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    f.open(R2Direction::Long, 38000, 2, 2);
    // The bad length is on the second unit, so a check made unit by unit during judgement could
    // touch unit 0 before failing.
    f.state.active_position->units[1].params.exit_hl_band_length = c.length;
    const auto before = *f.state.active_position;
    // Called directly because the minute helper treats an error as a test failure.
    const auto r = evaluate_exit_for_minute(f.state, bar_at(10, 20, 1, 1, 1, 1), 4, {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(rt::error::display_text(r.error()), c.text);
    EXPECT_EQ(*f.state.active_position, before);
  }
}

TEST(EvaluateExitForMinute, ParentModeJudgesOnlyConfirmedParentsUnitByUnit) {
  Fixture f(false);
  f.state.strategy.exit.target_profit = {true, 300};
  sj::Split split;
  split.num_units = 2;
  sj::UnitExitRule near;
  near.target_profit = 100;
  // The list starts at unit 1: its first rule gives that unit a target of 100, while unit 0 keeps
  // the strategy's 300.
  split.unit_rules = {near};
  f.state.strategy.split = split;
  f.open(R2Direction::Long, 38000, 2, 2);
  f.state.hl_band_state.parents_closed = 3;

  // The high of 38200 is beyond unit 1's target of 38100, so an empty result shows that the
  // minute's own prices are not used in this mode.
  const OhlcBar minute = bar_at(10, 16, 38000, 38200, 38000, 38150);
  EXPECT_TRUE(f.minute(minute, 3).empty());  // confirms no parent
  // Unit 1 reaches its target of 100; unit 0's 300 is not reached.
  const auto first = f.minute(minute, 4, bar_at(10, 10, 38000, 38150, 37990, 38100));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].unit_index, 1u);
  EXPECT_EQ(first[0].exit_reason, "target");
  EXPECT_EQ(first[0].exit_price, 38100);
  EXPECT_EQ(first[0].exit_fill_kind, "bar_level_exit");
  EXPECT_TRUE(first[0].target_reached);
  ASSERT_TRUE(f.state.active_position);
  EXPECT_TRUE(f.state.active_position->units[0].is_open());
  // The exit is stamped with the start of the parent bar, 10:10, and not with the minute that
  // confirmed it.
  EXPECT_EQ(f.state.active_position->units[1].exit->datetime_i14, 20241106101000);

  f.state.hl_band_state.parents_closed = 4;
  // The high of 38350 passes 38300, so unit 0 closes too and the position goes with it.
  const auto second = f.minute(minute, 5, bar_at(10, 15, 38100, 38350, 38100, 38300));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].unit_index, 0u);
  EXPECT_EQ(second[0].exit_price, 38300);
  EXPECT_FALSE(f.state.active_position);
}

// Entered on parent 2 with a limit of 3: parent 4 is two bars on and stays, parent 5 is three and
// leaves. The fill is the minute's close, 38005, which costs a short from 38000 five points.
TEST(EvaluateExitForMinute, TimeExpiryCountsParentsSinceTheEntry) {
  Fixture f(true);
  f.state.strategy.exit.time_expire_bars = 3;
  f.open(R2Direction::Short, 38000, 2);
  EXPECT_TRUE(f.minute(bar_at(10, 10, 38000, 38010, 37990, 38005), 4).empty());
  const auto events = f.minute(bar_at(10, 15, 38000, 38010, 37990, 38005), 5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exit_reason, "time_expire");
  EXPECT_EQ(events[0].exit_price, 38005);
  EXPECT_EQ(events[0].profit, -5);
  EXPECT_EQ(events[0].exit_datetime, 202411061015);
}

// A day session ending 15:15 at 38030, a night session opening 17:00 at
// 38100 and ending 06:00 at 38120.
std::shared_ptr<const V2PrebuiltData> sessions() {
  V2PrebuiltData d;
  SessionBoundaries s;
  s.ends = {session_point(202411061515, 38030, true), session_point(202411070600, 38120, false)};
  // For a start, the flag tells which session is opening and the price is its opening price.
  s.starts = {session_point(202411061700, 38100, false), session_point(202411070845, 38150, true)};
  d.session_boundaries_helper = s;
  return std::make_shared<const V2PrebuiltData>(std::move(d));
}

// A session end is judged once per unit. The day end fails and its time is stored, which stops a
// second judgement of that end but leaves the later night end open to its own.
TEST(EvaluateExitForMinute, FailedSessionJudgementIsNotRepeatedButLaterEndsAreJudged) {
  Fixture f(true);
  f.state.prebuilt = sessions();
  sj::SessionExit& se = f.state.strategy.exit.session_exit;
  se.day = se.night = se.conditional = true;
  se.condition_type = sj::ConditionType::Above;
  se.condition_value1 = 50;
  f.open(R2Direction::Long, 38000, 2);
  // 38030 is 30 points up: below 50, recorded.
  EXPECT_TRUE(f.minute(bar_at(15, 15, 38030, 38030, 38030, 38030), 5).empty());
  EXPECT_EQ(f.state.active_position->units[0].skipped_session_exit_i, 202411061515);
  // The gain is now 100 and would pass the condition, but the day end has already been judged.
  EXPECT_TRUE(f.minute(bar_at(17, 0, 38100, 38100, 38100, 38100), 6).empty());
  // The night end at 38120 passes.
  const auto events = f.minute(bar_at(6, 0, 38120, 38120, 38120, 38120, 7), 7);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exit_reason, "session_end_night");
  EXPECT_EQ(events[0].exit_price, 38120);
  EXPECT_EQ(events[0].exit_datetime, 202411070600);
  EXPECT_FALSE(events[0].exit_on_open);
}

// The exit is decided at the day end but filled at the next session start, so the decision must be
// kept on the unit between minutes.
TEST(EvaluateExitForMinute, NextSessionOpenWaitsForTheNextStart) {
  Fixture f(true);
  f.state.prebuilt = sessions();
  sj::SessionExit& se = f.state.strategy.exit.session_exit;
  se.day = true;
  se.execution = sj::SessionExitExecution::NextSessionOpen;
  f.open(R2Direction::Short, 38000, 2);
  EXPECT_TRUE(f.minute(bar_at(15, 15, 38030, 38030, 38030, 38030), 5).empty());
  // This reference points into the active position, which disappears when its last unit closes, so
  // read it before the 17:00 minute.
  const auto& pending = f.state.active_position->units[0].pending_session_exit;
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::pair<bool, int64_t>{true, 202411061515}));
  const auto events = f.minute(bar_at(17, 0, 38090, 38100, 38080, 38090), 6);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exit_reason, "next_open_day");
  // The price is that of the session start, not the minute's open of 38090. For a short from 38000
  // it means a loss of 100.
  EXPECT_EQ(events[0].exit_price, 38100);
  EXPECT_EQ(events[0].exit_datetime, 202411061700);
  EXPECT_TRUE(events[0].exit_on_open);
  EXPECT_EQ(events[0].profit, -100);
}

TEST(EvaluateExitForMinute, ParentModeSessionExits) {
  // A copy is taken because the shared sessions are const and the parent times and closes must be
  // added.
  auto data = std::make_shared<V2PrebuiltData>(*sessions());
  // Parents starting 14:50, 15:10 and 17:00.
  data->parent_datetimes_i = {202411061450, 202411061510, 202411061700};
  data->parent_closes = {38010, 38040, 38090};
  struct Case {
    uint64_t parent;
    bool conditional;
    sj::JudgeTiming timing;
    std::optional<std::string> reason;
    uint64_t exit_index;
    double price;
    std::string fill_kind;
  };
  // Every case asks for the next session's open, which only a passed
  // conditional exit waits for.
  const Case cases[] = {
      // The day end 15:15 lies in [15:10, 17:00].
      {1, false, sj::JudgeTiming::SessionEnd, "session_end_day", 1, 38030, "session_close"},
      // Not in [14:50, 15:10].
      {0, false, sj::JudgeTiming::SessionEnd, std::nullopt, 0, 0, ""},
      // One bar before: judged on parent 0's close (10 points, "below" 50),
      // then out at the night open 17:00, the first parent from then on.
      {0, true, sj::JudgeTiming::OneBarBefore, "next_open_day", 2, 38100, "session_next_open"},
      // One bar before on the last parent: no session exit.
      {2, true, sj::JudgeTiming::OneBarBefore, std::nullopt, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    Fixture f(false);
    f.state.prebuilt = data;
    sj::SessionExit& se = f.state.strategy.exit.session_exit;
    se.day = true;
    se.conditional = c.conditional;
    se.judge_timing = c.timing;
    se.condition_type = sj::ConditionType::Below;
    se.condition_value1 = 50;
    se.execution = sj::SessionExitExecution::NextSessionOpen;
    f.open(R2Direction::Long, 38000, 0);
    // Moves the entry from the helper's 10:00 to the start of parent 0, the parent it is entered
    // on.
    f.state.active_position->entry_datetime_i14 = 20241106145000;
    f.state.hl_band_state.parents_closed = c.parent;
    // One 15:10 bar serves all cases, even for parent 0, which starts at 14:50: the parent is
    // found by index, not by this bar's time. Its flat 38000 also differs from every expected
    // price, so those come from the session points.
    const auto events = f.minute(bar_at(17, 5, 1, 1, 1, 1), c.parent + 1,
                                 bar_at(15, 10, 38000, 38000, 38000, 38000));
    ASSERT_EQ(events.size(), c.reason ? 1u : 0u);
    if (!c.reason) continue;
    EXPECT_EQ(events[0].exit_reason, *c.reason);
    EXPECT_EQ(events[0].exit_price, c.price);
    EXPECT_EQ(events[0].exit_bar_index, c.exit_index);
    EXPECT_EQ(events[0].exit_fill_kind, c.fill_kind);
  }
}

TEST(OhlcBarToExitBar1m, JapanLabelAndMinute) {
  const auto bar = ohlc_bar_to_exit_bar_1m(bar_at(10, 30, 1, 2, 0, 1));
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->datetime.view(), "2024-11-06 10:30");
  EXPECT_EQ(bar->datetime_i, 202411061030);
  // 10 * 60 + 30.
  EXPECT_EQ(bar->minute_of_day, 630);
  // The error text is built directly, without a bar that really fails to convert.
  EXPECT_EQ(rt::error::display_text(price_conversion_error("volume", bar_at(10, 30, 1, 2, 0, 1))),
            "bar build failed at ohlc_bar_to_exit_bar_1m: Decimal volume = <unknown> cannot be "
            "converted to f64 (datetime_jst=2024-11-06 10:30:00)");
}

}  // namespace
