/*
 * Feeds synthetic bars to the driver that turns seconds into minutes and minutes into five-minute
 * parents, and reads the outcome from the returned steps, the runner's state and the events in a
 * shared sink. Seconds enter through on_second_close; process_minute_confirmed takes a minute that
 * is already closed. A parent is handed out when the first minute of the next one closes, or at
 * flush. Pending signals have to be set before the minute whose step is to judge them.
 */
#include "zu225_vavivavu/r2/realtime_driver.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace sj = zu225_vavivavu::models::strategy_json;
using namespace zu225_vavivavu::r2::realtime_driver;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::event_stream::EntryCandidateEvent;
using zu225_vavivavu::r2::runner::R2Runner;
using zu225_vavivavu::r2::types::ObservedSignal;
using zu225_vavivavu::r2::types::R2Direction;

struct Minute {
  int64_t key;  // YYYYMMDDhhmm, Japan time
  double open, high, low, close;
};

/// The closed minute of sixty seconds running open, extremes, close.
MinuteConfirmed closed(const Minute& m) {
  std::vector<Bar1s> seconds;
  synthetic::append_minute_seconds(seconds, m.key, m.open, m.high, m.low, m.close);
  // Each minute gets its own builder, so no push can close another minute and flush returns just
  // this one.
  bar_builder_1s::BarBuilder1s b;
  for (const Bar1s& s : seconds) EXPECT_TRUE(b.push(s));
  auto out = b.flush();
  EXPECT_TRUE(out && *out);
  return std::move(**out);
}

/// Minutes of 2024-01-05 from 09:00, every one 38,000 ± 10 unless `spikes`
/// gives its high.
std::vector<Minute> jan5_from_0900(int count, std::vector<std::pair<int, double>> spikes = {}) {
  std::vector<Minute> out;
  for (int i = 0; i < count; ++i) {
    // The key is made by plain addition, so it names a real minute only while the count stays
    // within 60.
    Minute m{202401050900 + i, 38000, 38010, 37990, 38000};
    for (const auto& [at, high] : spikes) {
      if (at == i) m.high = high;
    }
    out.push_back(m);
  }
  return out;
}

// The sink shares its event list with the copy given to the runner, so events can still be read
// here after the driver has taken the runner over.
struct Rig {
  SharedVecEventSink sink;
  RealtimeDriver driver;
};

Rig rig(sj::ExecutionKind execution = sj::ExecutionKind::Intrabar) {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  s.intrabar_precision = true;
  s.entry.execution = execution;
  auto r = R2Runner::from_strategy(std::move(s), Date{2024, 1, 5});
  EXPECT_TRUE(r);
  SharedVecEventSink sink;
  r->set_event_sink(std::make_unique<SharedVecEventSink>(sink));
  // The sink must be set before this move, and the 5 has to match the timeframe in the strategy
  // above.
  return Rig{sink, RealtimeDriver(5, std::move(*r))};
}

ObservedSignal long_break(double price) {
  ObservedSignal o;
  o.source_signal_index = 0;
  o.signal.break_price = price;
  o.signal.bar_high = price;
  o.signal.bar_low = price - 20;
  o.signal.direction = R2Direction::Long;
  return o;
}

// Returns a copy of the events so far, so call it again after feeding more minutes.
std::vector<EntryCandidateEvent> candidates(const Rig& r) {
  return r.sink.events()->entry_candidate;
}

TEST(RealtimeDriver, MinutesAndParentsOfAFiveMinuteTimeframe) {
  Rig r = rig();
  // Both 09:02 and 09:05 rise above the 38,040 break used below, so a fill in 09:02 shows that the
  // step looked at the old parent and not at the newest minute.
  const std::vector<Minute> minutes = jan5_from_0900(7, {{2, 38050}, {5, 38060}});
  std::vector<DriverStep> steps;
  for (int i = 0; i < 5; ++i) {
    auto s = r.driver.process_minute_confirmed(closed(minutes[i]));
    ASSERT_TRUE(s);
    steps.push_back(*s);
  }
  // All five minutes of the parent are in, yet it is not handed out until 09:05 closes.
  EXPECT_EQ(steps.back(), DriverStep(step::MinuteClosed{20240105090400}));
  EXPECT_EQ(r.driver.last_confirmed_parent(), std::nullopt);

  // The minute 09:05 hands out the parent 09:00 and its step still judges
  // within it: the break of 38,040 fills in the minute 09:02, on a second
  // found in the seconds of that minute.
  r.driver.set_pending_signals({long_break(38040)});
  auto at0905 = r.driver.process_minute_confirmed(closed(minutes[5]));
  ASSERT_TRUE(at0905);
  EXPECT_EQ(*at0905, DriverStep(step::ParentClosed{0, 20240105090000}));
  EXPECT_TRUE(r.driver.pending_signals().empty());
  auto c = candidates(r);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].intent_entry_datetime_i14, 20240105090200);
  EXPECT_EQ(c[0].intent_entry_price, 38040.0);
  ASSERT_TRUE(c[0].intent_entry_datetime_i14_1s);
  // Dividing by 100 drops the seconds: the test fixes the minute of the fill but not the exact
  // second.
  EXPECT_EQ(*c[0].intent_entry_datetime_i14_1s / 100, 202401050902);
  ASSERT_TRUE(r.driver.last_confirmed_parent());
  // Minute indexes count from zero and the last one is inclusive: 0 to 4 are 09:00 to 09:04, so
  // the parent in progress starts at index 5.
  EXPECT_EQ(r.driver.last_confirmed_parent()->last_1m_index, 4u);
  EXPECT_EQ(r.driver.forming_parent_first_index(), 5u);
  // The returned step names only the parent, but the runner has still been told that the minute
  // 09:05 closed.
  EXPECT_EQ(r.driver.runner().state().last_minute_close_i14, 20240105090500);
}

TEST(RealtimeDriver, TheStepAfterAParentGetsTheNewParentFromItsFirstMinute) {
  // The break of 38,055 is reached only in 09:05: the step of 09:06 must
  // see the minutes 09:05 and 09:06.
  Rig r = rig();
  // The high of 38,050 at 09:02 stays below the break and only the 38,060 of 09:05 passes it. The
  // signal is set after 09:05 was processed, so the fill there needs a step that goes back to the
  // parent's first minute.
  const std::vector<Minute> minutes = jan5_from_0900(7, {{2, 38050}, {5, 38060}});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.driver.process_minute_confirmed(closed(minutes[i])));
  r.driver.set_pending_signals({long_break(38055)});
  auto at0906 = r.driver.process_minute_confirmed(closed(minutes[6]));
  ASSERT_TRUE(at0906);
  EXPECT_EQ(*at0906, DriverStep(step::MinuteClosed{20240105090600}));
  auto c = candidates(r);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].intent_entry_datetime_i14, 20240105090500);
  EXPECT_EQ(c[0].intent_entry_price, 38055.0);
}

TEST(RealtimeDriver, ANextOpenEntryFillsAtTheParentOpenWithTheParentIndex) {
  struct Case {
    const char* name;
    int pending_before;  // the minute whose step records the entry
    uint64_t bar_index;
    double open;
  };
  const std::vector<Case> cases = {
      // Recorded at 09:04, filled at 09:05: the parent just handed out.
      {"filled at the minute that hands out a parent", 4, 0, 37995},
      // Recorded at 09:05, filled at 09:06: the parent in progress.
      {"filled inside the next parent", 5, 1, 38020},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r = rig(sj::ExecutionKind::NextOpen);
    std::vector<Minute> minutes = jan5_from_0900(7, {{2, 38050}, {5, 38060}});
    // The three opens tell the possible prices apart. Filled at 09:05, the entry takes 37,995 from
    // parent 0 and not that minute's own 38,020; filled at 09:06, it takes 38,020 from parent 1
    // and not 38,030.
    minutes[0].open = 37995;
    minutes[5].open = 38020;
    minutes[6].open = 38030;
    for (int i = 0; i < 7; ++i) {
      if (i == k.pending_before) r.driver.set_pending_signals({long_break(38000)});
      ASSERT_TRUE(r.driver.process_minute_confirmed(closed(minutes[i])));
    }
    auto c = candidates(r);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].signal_parent_index, k.bar_index);
    EXPECT_EQ(c[0].intent_entry_price, k.open);
    // The time is that of the filling minute, one after the recording one: 4 gives 09:05 and 5
    // gives 09:06, although the price comes from the parent's open.
    EXPECT_EQ(c[0].intent_entry_datetime_i14, 20240105090000 + (k.pending_before + 1) * 100);
  }
}

TEST(RealtimeDriver, SecondsFlushAndTheLastParentOfASession) {
  Rig r = rig();
  std::vector<Bar1s> seconds;
  // 15:10 to 15:14 form a parent, the closing auction 15:15 another; the
  // night opens 16:30.
  for (int m = 10; m <= 15; ++m) {
    synthetic::append_minute_seconds(seconds, 202401051500 + m, 38000, 38010, 37990, 38000);
  }
  synthetic::append_minute_seconds(seconds, 202401051630, 38100, 38110, 38090, 38100);
  synthetic::append_minute_seconds(seconds, 202401051631, 38100, 38110, 38090, 38100);
  std::vector<DriverStep> steps;
  for (const Bar1s& s : seconds) {
    auto got = r.driver.on_second_close(s);
    ASSERT_TRUE(got);
    // Seconds that close no minute report Idle and are dropped, which leaves one step for each
    // closed minute.
    if (!std::holds_alternative<step::Idle>(*got)) steps.push_back(*got);
  }
  // The session gap delays the hand-outs: 15:15 closes at the first second of 16:30 and hands out
  // the parent 15:10, then 16:30 closes at the first second of 16:31 and hands out the parent
  // 15:15.
  EXPECT_EQ(steps, (std::vector<DriverStep>{
                       step::MinuteClosed{20240105151000}, step::MinuteClosed{20240105151100},
                       step::MinuteClosed{20240105151200}, step::MinuteClosed{20240105151300},
                       step::MinuteClosed{20240105151400}, step::ParentClosed{0, 20240105151000},
                       step::ParentClosed{1, 20240105151500}}));
  // Six day minutes and 16:30; the minute 16:31 is still forming and not counted.
  EXPECT_EQ(r.driver.bars_1m().size(), 7u);
  EXPECT_EQ(r.driver.runner().state().last_minute_close_i14, 20240105163000);

  // The data ends in the minute 16:31: it closes with a runner step, then
  // the partial parent 16:30 comes out without one.
  auto end = r.driver.flush();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (std::vector<DriverStep>{step::MinuteClosed{20240105163100},
                                           step::ParentClosed{2, 20240105163000}}));
  EXPECT_EQ(r.driver.runner().state().last_minute_close_i14, 20240105163100);
  auto again = r.driver.flush();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // With no forming minute, flush hands out the parent without a step.
  Rig q = rig();
  // Minutes passed in directly bypass the second builder, so nothing is forming there when flush
  // runs.
  for (const Minute& m : jan5_from_0900(7)) ASSERT_TRUE(q.driver.process_minute_confirmed(closed(m)));
  // Taken before the flush, so that the comparison below would show any event the runner numbered
  // during it.
  const uint64_t events = q.driver.runner().event_counter();
  auto partial = q.driver.flush();
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (std::vector<DriverStep>{step::ParentClosed{1, 20240105090500}}));
  EXPECT_EQ(q.driver.runner().state().last_minute_close_i14, 20240105090600);
  EXPECT_EQ(q.driver.runner().event_counter(), events);
  EXPECT_TRUE(q.driver.bars_1m_closes_in_range(3, 2).empty());

  Rig empty = rig();
  auto nothing = empty.driver.flush();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(RealtimeDriver, ABadSecondIsABarBuildError) {
  Rig r = rig();
  Bar1s bad;
  // The prices keep their defaults because the impossible date, 30 February, is enough to have the
  // second refused.
  bad.datetime_i = 20240230090000;
  auto got = r.driver.on_second_close(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()),
            "realtime_driver bar build error: invalid datetime_i (not YYYYMMDDHHmmss 14-digit): "
            "20240230090000");
  EXPECT_EQ(debug_text(got.error()), "BarBuild(InvalidDatetime { datetime_i: 20240230090000 })");

  // Built by hand to check the text alone. The display form embeds the debug form of the inner
  // error, which is why the quotes in the reason come out escaped.
  const RealtimeDriverError runtime =
      error::R2Runtime{zu225_vavivavu::r2::errors::invariant_violated("no \"unit\"")};
  EXPECT_EQ(display_text(runtime),
            "realtime_driver r2 runtime error: InternalInvariantViolated { reason: \"no "
            "\\\"unit\\\"\" }");
  EXPECT_EQ(debug_text(runtime),
            "R2Runtime(InternalInvariantViolated { reason: \"no \\\"unit\\\"\" })");
}

TEST(RealtimeDriver, ClosesInRange) {
  Rig r = rig();
  std::vector<Minute> minutes = jan5_from_0900(4);
  // Closes rise by 5 a minute, so each value tells which index it came from.
  for (int i = 0; i < 4; ++i) minutes[i].close = 38000 + 5 * i;
  for (const Minute& m : minutes) ASSERT_TRUE(r.driver.process_minute_confirmed(closed(m)));
  struct Case {
    uint64_t first, last;
    std::vector<double> closes;
  };
  // Both ends are inclusive. A range that runs past the stored minutes gives nothing and is not
  // cut short: 2 to 4 is empty although 2 and 3 exist.
  const std::vector<Case> cases = {
      {0, 3, {38000, 38005, 38010, 38015}},
      {1, 1, {38005}},
      {2, 3, {38010, 38015}},
      {3, 2, {}},
      {2, 4, {}},
      {4, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    EXPECT_EQ(r.driver.bars_1m_closes_in_range(c.first, c.last), c.closes);
  }
}

TEST(RealtimeDriver, SecondsAcrossAMonthChange) {
  // The night of Friday 2025-01-31 runs past midnight into February.
  Rig r = rig();
  // Keys jump at midnight: 202501312359 and 202502010000 are one minute apart but differ by
  // 697641, so the difference between two keys says nothing about their distance in time.
  std::vector<Minute> minutes;
  for (int m = 50; m <= 59; ++m) minutes.push_back({202501312300 + m, 38000, 38010, 37990, 38000});
  for (int m = 0; m <= 10; ++m) minutes.push_back({202502010000 + m, 38000, 38010, 37990, 38000});
  minutes[7].high = 38050;  // 23:57
  size_t most = 0;
  for (const Minute& m : minutes) {
    // Set just before 00:00 closes, the minute that hands out the parent 23:55. Its step still
    // needs the seconds of 23:57, so they must not be dropped any earlier.
    if (m.key == 202502010000) r.driver.set_pending_signals({long_break(38040)});
    auto s = r.driver.process_minute_confirmed(closed(m));
    ASSERT_TRUE(s);
    // Measured after every step, because a check at the end alone would miss a peak in between.
    // The limit of 11 is two parents of five minutes and one minute more.
    most = std::max(most, r.driver.seconds_by_minute().size());
    if (m.key == 202502010000) {
      EXPECT_EQ(*s, DriverStep(step::ParentClosed{1, 20250131235500}));
      for (int64_t k = 202501312355; k <= 202501312359; ++k) {
        EXPECT_TRUE(r.driver.seconds_by_minute().contains(k)) << k;
      }
      // The step found the seconds of 23:57 for its fill.
      auto c = candidates(r);
      ASSERT_EQ(c.size(), 1u);
      EXPECT_EQ(c[0].intent_entry_datetime_i14, 20250131235700);
      ASSERT_TRUE(c[0].intent_entry_datetime_i14_1s);
      EXPECT_EQ(*c[0].intent_entry_datetime_i14_1s / 100, 202501312357);
    }
  }
  ASSERT_FALSE(r.driver.seconds_by_minute().empty());
  // By 00:10 the January minutes must be gone; without this removal the stored seconds would grow
  // for as long as the driver runs.
  EXPECT_GE(r.driver.seconds_by_minute().begin()->first, 202502010000);
  // The last parent handed out and the one in progress.
  EXPECT_LE(most, 11u);
}

}  // namespace
