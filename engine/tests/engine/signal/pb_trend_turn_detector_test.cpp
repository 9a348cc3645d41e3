#include "zu225_vavivavu/engine/signal/pb_trend_turn_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::pb_trend_turn_detector;
namespace ev = zu225_vavivavu::engine::indicators::mtf_pb_events;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

using D = SignalDirection;

// Keeps the order of the bars and turns decimal prices into doubles. The time becomes one number
// down to the second, in the form 20241105090630, which is what the walk matches events against.
std::vector<Bar1s> to_bar1s(const std::vector<OhlcBar>& bars) {
  std::vector<Bar1s> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) {
    Bar1s s;
    s.datetime_i =
        zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
    s.open = dec::to_f64_or_zero(b.open);
    s.high = dec::to_f64_or_zero(b.high);
    s.low = dec::to_f64_or_zero(b.low);
    s.close = dec::to_f64_or_zero(b.close);
    out.push_back(s);
  }
  return out;
}

// Three 5-minute parents from 09:00 Japan time; the band of parent 0 is
// 30000 above and 29900 below. Event 0 (in parent 0) has trend `from`,
// event 1 (in parent 1, at 09:06:30) trend `to`, with last peak 30010 and
// last bottom 29890. The second of event 1 has open `open`, high 30020 and
// low 29880.
struct Walk {
  std::vector<OhlcBar> parents{
      synthetic::make_bar({{2024, 11, 5}, 9, 0, 0}, 29950, 30000, 29900, 29960),
      synthetic::make_bar({{2024, 11, 5}, 9, 5, 0}, 29960, 30020, 29880, 29990),
      synthetic::make_bar({{2024, 11, 5}, 9, 10, 0}, 29990, 30000, 29950, 29960),
  };
  // Upper values first, then lower, for parents 0 and 1. The turn in parent 1 is judged against
  // parent 0's pair, 30000 and 29900; parent 1's own 30020 could not be broken by a high of 30020.
  HlBandValues band{{30000.0, 30020.0}, {29900.0, 29880.0}};
  ev::PbTrendEventsWithLevels events;
  std::vector<Bar1s> seconds;
  std::vector<bool> covered{true, true, true};

  // The default open of 30005 lies below the last peak of 30010, so an upward turn fills one tick
  // above the level instead of at the open.
  Walk(double from, double to, double open = 30005) {
    ev::PbTrendEvent first;
    first.datetime_i = 202411050901;
    first.trend = from;
    ev::PbTrendEvent second;
    second.datetime_i = 202411050906;
    second.trend = to;
    second.last_peak = 30010;
    second.last_bottom = 29890;
    events.events = {first, second};
    // The three event lists run in parallel by index. The times add the seconds that the minute
    // stamps lack: 202411050906 becomes 20241105090630. An empty level means the event brings no
    // effective level.
    events.times = {20241105090100, 20241105090630};
    events.levels = {std::nullopt, std::nullopt};
    Bar1s s;
    s.datetime_i = 20241105090630;
    s.open = open;
    s.high = 30020;
    s.low = 29880;
    s.close = open;
    // Event 0 has no matching second. That does not matter, since the first event is settled as
    // NoChange before a second is needed.
    seconds = {s};
  }

  std::pair<PbTrendTurnResult, std::vector<PbTrendTurnTrace>> run(PbTrendTurnParams options) const {
    PbTrendTurnResult result;
    result.covered = covered;
    std::vector<PbTrendTurnTrace> trace;
    walk_turn_events(events, {parents, &band, seconds, 5.0, options}, result, &trace);
    return {result, trace};
  }
};

// TurnCode needs an explicit cast to compare with the plain number held in a trace record.
uint8_t code(TurnCode c) {
  return static_cast<uint8_t>(c);
}

TEST(PbTrendTurnDetectorTest, TurnCodes) {
  struct Case {
    double from, to;
    PbTrendTurnParams options;
    TurnCode expected;
  };
  // With default options just a full turn between -1 and 1 signals. Target 1 also admits 0.5 as
  // the new trend, while target 2 admits 0.5 but refuses 1. A start from 0.5 or 0 on the other
  // side needs its own flag, and 0.5 to 1 stays within one class.
  const Case cases[] = {
      {-1, 1, {}, TurnCode::SignalLong},
      {1, -1, {}, TurnCode::SignalShort},
      {-1, 0.5, {}, TurnCode::OutsideTarget},
      {-1, 0.5, {.target = 1}, TurnCode::SignalLong},
      {-1, 0.5, {.target = 2}, TurnCode::SignalLong},
      {-1, 1, {.target = 2}, TurnCode::OutsideTarget},
      {-1, 0, {.target = 1}, TurnCode::OutsideTarget},
      {-1, 0, {.target = 7}, TurnCode::OutsideTarget},
      {0.5, 1, {}, TurnCode::SameClass},
      {-0.5, 1, {}, TurnCode::StartNotAllowed},
      {-0.5, 1, {.from_effective = true}, TurnCode::SignalLong},
      {0, -1, {}, TurnCode::StartNotAllowed},
      {0, -1, {.from_trendless = true}, TurnCode::SignalShort},
      {1, 1, {}, TurnCode::NoChange},
  };
  for (const Case& c : cases) {
    const auto [result, trace] = Walk(c.from, c.to).run(c.options);
    ASSERT_EQ(trace.size(), 2u) << c.from << " " << c.to;
    // The first event never signals.
    EXPECT_EQ(trace[0], (PbTrendTurnTrace{0, 20241105090100, c.from, c.from,
                                          code(TurnCode::NoChange), true}));
    EXPECT_EQ(trace[1].code, code(c.expected)) << c.from << " -> " << c.to;
    EXPECT_EQ(trace[1].parent_index, 1u);
    const bool signal = c.expected == TurnCode::SignalLong || c.expected == TurnCode::SignalShort;
    EXPECT_EQ(result.signals.size(), signal ? 1u : 0u) << c.from << " -> " << c.to;
    // The signal lists are parallel: entry k of the times, previous trends and new trends belongs
    // to signal k, so their lengths must agree.
    EXPECT_EQ(result.signal_times.size(), result.signals.size());
    if (signal) {
      EXPECT_EQ(result.signal_times[0], 20241105090630);
      EXPECT_EQ(result.prev_trends[0], c.from);
      EXPECT_EQ(result.new_trends[0], c.to);
    }
  }
}

TEST(PbTrendTurnDetectorTest, TriggerLevelAndPrice) {
  // Band 30000, last peak 30010, high 30020, open 30005: level 30010, 30015.
  const auto [up, up_trace] = Walk(-1, 1).run({});
  EXPECT_EQ(up.signals,
            (std::vector<EntrySignal>{{1, 30015, 30020, 29880, 30010, D::Long, false}}));
  // Opening above the level fills at the open.
  EXPECT_EQ(Walk(-1, 1, 30012).run({}).first.signals.at(0).trigger_price, 30012);
  // Reverse: a short with the same trigger and level.
  const auto reversed = Walk(-1, 1).run({.reverse = true}).first.signals;
  EXPECT_EQ(reversed, (std::vector<EntrySignal>{{1, 30015, 30020, 29880, 30010, D::Short, false}}));
  // Down: band 29900, last bottom 29890, low 29880 from open 29995: the
  // lowest broken level 29890, one tick under it.
  EXPECT_EQ(Walk(1, -1, 29995).run({}).first.signals,
            (std::vector<EntrySignal>{{1, 29885, 30020, 29880, 29890, D::Short, false}}));
  // The fill never goes beyond the second's own high.
  Walk tight(-1, 1);
  // Level 30010 plus the tick of 5 gives 30015, which this second never reached, so the price is
  // cut to 30012.
  tight.seconds[0].high = 30012;
  EXPECT_EQ(tight.run({}).first.signals.at(0).trigger_price, 30012);

  // The effective level counts as a candidate too.
  Walk effective(-1, 1);
  // The high of 30020 breaks 30000, 30010 and 30015, and the highest broken level is taken.
  effective.events.levels[1] = 30015.0;
  EXPECT_EQ(effective.run({}).first.signals.at(0).break_level, 30015);

  EXPECT_EQ(resolve_up_trigger_level_with_effective(true, 30000, 30010, false, 0, 30020),
            std::make_pair(true, 30010.0));
  // A high equal to the band does not count the band.
  EXPECT_EQ(resolve_up_trigger_level_with_effective(true, 30000, 0, false, 0, 30000),
            std::make_pair(false, 0.0));
  // The high of 30005 breaks the band at 30000 and the effective level at 29990 but not the peak
  // at 30010, so the higher of the two broken levels remains.
  EXPECT_EQ(resolve_up_trigger_level_with_effective(true, 30000, 30010, true, 29990, 30005),
            std::make_pair(true, 30000.0));
  // Mirror case: the low of 29895 is under 29900 and 29950 but not 29890, so the lowest broken
  // level is 29900.
  EXPECT_EQ(resolve_down_trigger_level_with_effective(true, 29900, 29890, true, 29950, 29895),
            std::make_pair(true, 29900.0));
  EXPECT_EQ(resolve_down_trigger_level_with_effective(false, 0, 0, false, 0, 29000),
            std::make_pair(false, 0.0));
}

// A band whose sides are not of one length gives no band level past the
// shorter side: the turn is judged on its last peak or bottom alone, and the
// shorter side is never read past its end.
TEST(PbTrendTurnDetectorTest, ABandSideShorterThanTheParentsGivesNoBandLevel) {
  Walk down(1, -1, 29995);
  down.band.lower = decltype(down.band.lower){};
  EXPECT_EQ(down.run({}).first.signals,
            (std::vector<EntrySignal>{{1, 29885, 30020, 29880, 29890, D::Short, false}}));
  Walk up(-1, 1);
  up.band.upper = decltype(up.band.upper){};
  EXPECT_EQ(up.run({}).first.signals,
            (std::vector<EntrySignal>{{1, 30015, 30020, 29880, 30010, D::Long, false}}));
}

TEST(PbTrendTurnDetectorTest, CoverageSecondAndLevelVerdicts) {
  Walk uncovered(-1, 1);
  // The turn from -1 to 1 would otherwise signal. The event still gets a record, with its trends
  // kept and the covered flag false.
  uncovered.covered[1] = false;
  EXPECT_EQ(uncovered.run({}).second.at(1),
            (PbTrendTurnTrace{1, 20241105090630, -1, 1, code(TurnCode::NotCovered), false}));
  Walk no_second(-1, 1);
  // The second must match the event's time exactly; one second later, at 09:06:31, does not stand
  // in for 09:06:30.
  no_second.seconds[0].datetime_i = 20241105090631;
  EXPECT_EQ(no_second.run({}).second.at(1).code, code(TurnCode::NoSecond));
  Walk no_level(-1, 1);
  // A high of 30000 only touches the band and stays under the peak at 30010, so no level is broken
  // and no signal is stored.
  no_level.seconds[0].high = 30000;
  EXPECT_EQ(no_level.run({}).second.at(1).code, code(TurnCode::NoLevel));
  EXPECT_TRUE(no_level.run({}).first.signals.empty());

  // An event before the first parent gives no record but is the previous
  // event of the next one: -1 before the parents, then +1 signals.
  Walk early(-1, 1);
  // Only the minute stamp moves to 08:55; the entry in the times list stays at 09:01:00. The
  // missing record shows that the parent is found from the minute stamp.
  early.events.events[0].datetime_i = 202411050855;
  const auto [result, trace] = early.run({});
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].code, code(TurnCode::SignalLong));
  EXPECT_EQ(result.signals.size(), 1u);

  // A no-change event keeps the previous trend: -1, -1, +1 still signals
  // with -1 before it.
  Walk repeat(-1, 1);
  repeat.events.events.insert(repeat.events.events.begin() + 1, repeat.events.events[0]);
  repeat.events.times.insert(repeat.events.times.begin() + 1, 20241105090200);
  // All levels here are empty, so appending at the end serves as well as inserting in the middle;
  // what counts is that the three lists stay equally long.
  repeat.events.levels.push_back(std::nullopt);
  const auto [r2, t2] = repeat.run({});
  ASSERT_EQ(t2.size(), 3u);
  EXPECT_EQ(t2[1].code, code(TurnCode::NoChange));
  EXPECT_EQ(r2.prev_trends, std::vector<double>{-1});

  // Times that do not match the events one to one: nothing.
  Walk mismatch(-1, 1);
  mismatch.events.times.pop_back();
  EXPECT_TRUE(mismatch.run({}).second.empty());
}

TEST(PbTrendTurnDetectorTest, NoSecondsSkipsEveryParentAndCoverageFrom) {
  const Walk w(-1, 1);
  const std::vector<OhlcBar> minutes{synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 30000)};
  // Without minutes or without parents the result comes back empty, with no coverage flags at all,
  // unlike the case of missing seconds below.
  EXPECT_EQ(detect_pb_trend_turn_signals(w.parents, {}, w.seconds, 2, 5.0, {}).covered.size(), 0u);
  EXPECT_EQ(detect_pb_trend_turn_signals({}, minutes, w.seconds, 2, 5.0, {}).covered.size(), 0u);

  const PbTrendTurnResult none = detect_pb_trend_turn_signals(w.parents, minutes, {}, 2, 5.0, {});
  EXPECT_EQ(none.covered, std::vector<bool>(3, false));
  EXPECT_EQ(none.skipped_parent_bars, 3u);
  EXPECT_EQ(none.covered_parent_bars, 0u);
  // With no seconds at all the stored ranges stay empty although three parents are skipped;
  // coverage_from rebuilds the range from the flags.
  EXPECT_TRUE(none.skipped_ranges.empty());
  EXPECT_TRUE(none.signals.empty());
  EXPECT_EQ(none.coverage_from(w.parents, 0),
            (Coverage{0, 3, {{"2024-11-05 09:00", "2024-11-05 09:10", 3}}}));
  // Counting starts at the given parent, so the skipped run is cut to begin at 09:05. A start past
  // the last parent gives zero counts and no ranges.
  EXPECT_EQ(none.coverage_from(w.parents, 1),
            (Coverage{0, 2, {{"2024-11-05 09:05", "2024-11-05 09:10", 2}}}));
  EXPECT_EQ(none.coverage_from(w.parents, 9), (Coverage{0, 0, {}}));
  // Built for another parent list: the stored counts.
  EXPECT_EQ(none.coverage_from(std::span(w.parents).first(2), 0), (Coverage{0, 3, {}}));

  // A covered parent splits the run in two. Both ends of a range are start times of parents, so a
  // single skipped bar has equal ends.
  EXPECT_EQ(build_skipped_ranges(w.parents, {false, true, false}),
            (std::vector<SkippedRange>{{"2024-11-05 09:00", "2024-11-05 09:00", 1},
                                       {"2024-11-05 09:10", "2024-11-05 09:10", 1}}));
  EXPECT_EQ(fmt_jst_minute(w.parents[1]), "2024-11-05 09:05");
}

// Two days of synthetic minutes and seconds under 15-minute parents: every
// parent is covered until one minute loses its seconds.
TEST(PbTrendTurnDetectorTest, SyntheticBarsAndAnUncoveredParent) {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 6};
  options.seed = 3;
  const std::vector<OhlcBar> minutes = synthetic::minute_bars(options);
  std::vector<Bar1s> seconds = to_bar1s(synthetic::second_bars(options));
  const std::vector<OhlcBar> parents =
      zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 15);
  const PbTrendTurnParams options_all{.from_effective = true, .from_trendless = true, .target = 1};
  std::vector<PbTrendTurnTrace> trace;
  const PbTrendTurnResult all =
      detect_pb_trend_turn_signals(parents, minutes, seconds, 3, 5.0, options_all, &trace);
  EXPECT_EQ(detect_pb_trend_turn_signals(parents, minutes, seconds, 3, 5.0, options_all).signals,
            all.signals);
  EXPECT_EQ(all.covered_parent_bars, parents.size());
  EXPECT_TRUE(all.skipped_ranges.empty());
  ASSERT_FALSE(all.signals.empty());
  ASSERT_FALSE(trace.empty());
  for (size_t k = 0; k < all.signals.size(); ++k) {
    const EntrySignal& s = all.signals[k];
    const bool up = all.new_trends[k] > 0;
    EXPECT_EQ(s.direction, up ? D::Long : D::Short);
    EXPECT_TRUE(up ? s.trigger_price > s.break_level : s.trigger_price < s.break_level);
    EXPECT_EQ(ev::format_datetime(parents[s.signal_bar_index]).substr(0, 10),
              ev::i12_to_datetime_str(all.signal_times[k] / 100).substr(0, 10));
  }

  // One minute of parent 20 loses its seconds.
  const int64_t minute =
      ev::dt_jst_to_i12(ct::jst_from_unix_seconds(ct::to_unix_seconds(parents[20].datetime) + 120));
  std::erase_if(seconds, [minute](const Bar1s& s) { return s.datetime_i / 100 == minute; });
  std::vector<PbTrendTurnTrace> cut_trace;
  const PbTrendTurnResult cut =
      detect_pb_trend_turn_signals(parents, minutes, seconds, 3, 5.0, options_all, &cut_trace);
  EXPECT_FALSE(cut.covered[20]);
  EXPECT_EQ(cut.skipped_parent_bars, 1u);
  EXPECT_EQ(
      cut.skipped_ranges,
      (std::vector<SkippedRange>{{fmt_jst_minute(parents[20]), fmt_jst_minute(parents[20]), 1}}));
  for (const PbTrendTurnTrace& t : cut_trace) {
    if (t.parent_index == 20) {
      EXPECT_FALSE(t.covered);
      EXPECT_TRUE(t.code >= 2 && t.code <= 7) << int{t.code};
    }
  }
}

}  // namespace
