/*
 * Checks how peaks, bottoms and breaks of the parent bars are turned into trend events, from one
 * sub-bar step up to whole walks over three days. The walks run on minutes, on seconds, or on a
 * hybrid that picks seconds for a parent when they reproduce its minutes. Their tests share one
 * constant Market, while the step tests feed hand-made contexts to pb_trend_step, whose state must
 * be carried from one sub-bar to the next. Events carry a minute stamp, and a parallel list of
 * times holds the exact second.
 */
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ev = zu225_vavivavu::engine::indicators::mtf_pb_events;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ev::Bar1s;
using ev::OhlcBar;
using ev::PbTrendEvent;

// Turns UTC bars into the Japan-time form that the walks read, with the date-time packed as one
// 14-digit integer. The time and the four prices are set, and the order of the bars is kept.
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

// Three trading days of minutes and seconds, and 15-minute parents.
struct Market {
  std::vector<OhlcBar> minutes;
  std::vector<Bar1s> seconds;
  std::vector<OhlcBar> parents;
};

const Market& market() {
  static const Market m = [] {
    synthetic::Options options;
    options.first = {2024, 11, 5};
    options.last = {2024, 11, 7};
    options.seed = 7;
    Market out;
    out.minutes = synthetic::minute_bars(options);
    out.seconds = to_bar1s(synthetic::second_bars(options));
    // Minutes and seconds come from the same options and the parents from these minutes, so the
    // three levels agree. The tests on safe parents depend on that.
    out.parents = zu225_vavivavu::engine::aggregator::aggregate_bars(out.minutes, 15);
    return out;
  }();
  return m;
}

constexpr uint64_t kPbLength = 3;

TEST(PbTrendEventTexts, MinuteNumbersAndTexts) {
  EXPECT_EQ(ev::i12_to_datetime_str(202411050905), "2024-11-05 09:05");
  // Missing leading digits are read as zeros: 9010100 stands for 000009010100, which is year 0,
  // month 9, day 1, 01:00.
  EXPECT_EQ(ev::i12_to_datetime_str(9010100), "0000-09-01 01:00");
  // The seconds are cut off, not rounded, so 03:04:59 stays in minute 03:04.
  EXPECT_EQ(ev::dt_jst_to_i12({{2024, 1, 2}, 3, 4, 59}), 202401020304);
  // 23:30 UTC is 08:30 of the next Japan day.
  OhlcBar bar = synthetic::make_bar({{2024, 12, 31}, 23, 30, 0}, 1, 1, 1, 1);
  // make_bar takes Japan time, as the last check of this test shows, so the UTC time has to be set
  // on the bar directly.
  bar.datetime = {{2024, 12, 31}, 23, 30, 0};
  EXPECT_EQ(ev::format_datetime(bar), "2025-01-01 08:30");
  ct::DateTime jst{{2024, 12, 31}, 23, 30, 0};
  EXPECT_EQ(ev::format_datetime(synthetic::make_bar(jst, 1, 1, 1, 1)), "2024-12-31 23:30");
}

TEST(PbTrendEvents, NothingWithoutEnoughParentsOrSubBars) {
  const Market& m = market();
  // Two parents are too few for a length of 3.
  const std::span<const OhlcBar> two(m.parents.data(), 2);
  EXPECT_TRUE(ev::build_pb_trend_events(two, m.minutes, 3).empty());
  EXPECT_TRUE(ev::build_pb_trend_events(m.parents, {}, kPbLength).empty());
  EXPECT_TRUE(ev::build_pb_trend_events(m.parents, m.minutes, 0).empty());
  // The hybrid needs the minutes even when seconds are given.
  EXPECT_TRUE(ev::build_pb_trend_events_hybrid_with_levels(m.parents, {}, m.seconds, kPbLength)
                  .events.empty());
  EXPECT_TRUE(ev::build_pb_trend_events_1s(m.parents, {}, kPbLength).events.empty());
  EXPECT_TRUE(ev::build_pb_trend_events_1s(two, m.seconds, 3).events.empty());
  // The same data with nothing left out does give events, so the empty results above come from
  // what was withheld.
  EXPECT_FALSE(ev::build_pb_trend_events(m.parents, m.minutes, kPbLength).empty());
}

TEST(PbTrendEvents, RangesOfParents) {
  // Parents at 09:00, 09:15, 09:45 (a gap), minutes every 5 minutes from 08:55 to 10:30.
  std::vector<OhlcBar> parents, minutes;
  for (unsigned m : {0u, 15u, 45u})
    parents.push_back(synthetic::flat_bar({{2024, 11, 6}, 9, m, 0}, 1));
  // m counts minutes from 08:00, so 55 is 08:55 and 150 is 10:30. That makes 20 bars, with 09:00
  // at index 1, 09:15 at 4 and 09:45 at 10.
  for (unsigned m = 55; m <= 150; m += 5) {
    minutes.push_back(synthetic::flat_bar({{2024, 11, 6}, 8 + m / 60, m % 60, 0}, 1));
  }
  // 08:55 belongs to none; 09:45 + 30 min bounds the last parent.
  const std::vector<std::pair<size_t, size_t>> expected = {{1, 4}, {4, 10}, {10, 16}};
  // Ranges exclude their end, and a parent reaches up to the next one, so 09:15 also takes the
  // minutes of the gap. The last has no successor and reuses the spacing before it: 09:45 plus 30
  // minutes ends at 10:15, index 16.
  EXPECT_EQ(ev::build_parent_to_1m_ranges(parents, minutes), expected);
  const std::vector<std::pair<size_t, size_t>> single = {{1, 20}};
  // A single parent has no spacing to reuse and here takes the minutes from its start to the end
  // of the data.
  EXPECT_EQ(ev::build_parent_to_1m_ranges(std::span(parents).first(1), minutes), single);

  std::vector<Bar1s> seconds(4);
  seconds[0].datetime_i = 20241106085959;
  seconds[1].datetime_i = 20241106090000;
  seconds[2].datetime_i = 20241106094459;
  seconds[3].datetime_i = 20241106094500;
  // Unlike the minute ranges, this mapping leaves no second out: 08:59:59 lies before the first
  // parent and is still given to index 0.
  EXPECT_EQ(ev::build_parent_of_1s(parents, seconds), (std::vector<size_t>{0, 0, 1, 2}));
}

// The parent around the middle of the data with the most events when it is
// stepped on its seconds.
size_t busy_parent(const Market& m, const std::vector<std::pair<size_t, size_t>>& ranges,
                   const ev::TimedPbTrendEvents& timed) {
  size_t best = 0, best_count = 0;
  // Staying in the middle third keeps p + 1 a valid index, which the hybrid test needs for its
  // untouched neighbour.
  for (size_t p = m.parents.size() / 3; p < 2 * m.parents.size() / 3; ++p) {
    const auto [start, end] = ranges[p];
    // An empty range has no last minute, so end - 1 would point outside it.
    if (start >= end) continue;
    const int64_t from = ev::dt_jst_to_i12(
        ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[start].datetime)));
    const int64_t to = ev::dt_jst_to_i12(
        ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[end - 1].datetime)));
    const size_t count = static_cast<size_t>(std::count_if(
        timed.events.begin(), timed.events.end(),
        [&](const PbTrendEvent& e) { return e.datetime_i >= from && e.datetime_i <= to; }));
    // A strict comparison keeps the earliest parent among equals. If no parent has an event the
    // result stays 0.
    if (count > best_count) {
      best = p;
      best_count = count;
    }
  }
  return best;
}

TEST(PbTrendEvents, HybridStepsUnsafeParentsOnTheirMinutes) {
  const Market& m = market();
  const auto ranges = ev::build_parent_to_1m_ranges(m.parents, m.minutes);
  // Seconds that reproduce every minute make every parent safe: the hybrid
  // is the 1-second walk, and without seconds it is the 1-minute walk.
  const ev::TimedPbTrendEvents all_1s =
      ev::build_pb_trend_events_1s(m.parents, m.seconds, kPbLength);
  const ev::PbTrendEventsWithLevels full =
      ev::build_pb_trend_events_hybrid_with_levels(m.parents, m.minutes, m.seconds, kPbLength);
  EXPECT_EQ(full.events, all_1s.events);
  EXPECT_EQ(full.times, all_1s.times);
  ASSERT_EQ(full.levels.size(), full.events.size());
  const auto minute_only = ev::build_pb_trend_events_hybrid(m.parents, m.minutes, {}, kPbLength);
  EXPECT_EQ(minute_only.events, ev::build_pb_trend_events(m.parents, m.minutes, kPbLength));
  for (size_t i = 0; i < minute_only.events.size(); ++i) {
    // An event stepped on a minute gets second 00: minute 202411050905 becomes time
    // 20241105090500.
    EXPECT_EQ(minute_only.times[i], minute_only.events[i].datetime_i * 100);
  }

  const size_t p = busy_parent(m, ranges, all_1s);
  const auto [start, end] = ranges[p];
  ASSERT_LT(start, end);
  // The parent must be safe beforehand, or the result after the change below would prove nothing.
  ASSERT_TRUE(ev::parent_1s_safe(start, end, m.minutes, m.seconds));

  // One minute's seconds peak 5 yen below the minute's high.
  std::vector<Bar1s> seconds = m.seconds;
  const size_t minute = start + (end - start) / 2;
  const int64_t i12 =
      ev::dt_jst_to_i12(ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[minute].datetime)));
  const double high = dec::to_f64_or_zero(m.minutes[minute].high);
  for (Bar1s& s : seconds) {
    // Dividing by 100 drops the seconds, which leaves the minute number. Capping the highs is
    // enough to make the seconds disagree with their minute, and the minute bars themselves stay
    // as they are.
    if (s.datetime_i / 100 == i12) s.high = std::min(s.high, high - 5.0);
  }
  EXPECT_FALSE(ev::parent_1s_safe(start, end, m.minutes, seconds));
  // Safety is judged for each parent alone, so the neighbour keeps its seconds. A parent with an
  // empty range counts as not safe.
  EXPECT_TRUE(ev::parent_1s_safe(ranges[p + 1].first, ranges[p + 1].second, m.minutes, seconds));
  EXPECT_FALSE(ev::parent_1s_safe(start, start, m.minutes, seconds));

  const ev::PbTrendEventsWithLevels hybrid =
      ev::build_pb_trend_events_hybrid_with_levels(m.parents, m.minutes, seconds, kPbLength);
  const int64_t from =
      ev::dt_jst_to_i12(ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[start].datetime)));
  const int64_t to = ev::dt_jst_to_i12(
      ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[end - 1].datetime)));
  // The events inside the changed parent must fall on whole minutes. Outside it, an event at
  // second 00 looks the same in both modes, so just the times with other seconds count as proof of
  // stepping on seconds.
  size_t inside = 0, with_seconds = 0;
  for (size_t i = 0; i < hybrid.events.size(); ++i) {
    const int64_t t = hybrid.times[i];
    if (t / 100 >= from && t / 100 <= to) {
      ++inside;
      EXPECT_EQ(t % 100, 0) << t;
      EXPECT_EQ(t / 100, hybrid.events[i].datetime_i);
    } else if (t % 100 != 0) {
      ++with_seconds;
    }
  }
  // Without these two counts the checks in the loop could pass on no events at all.
  EXPECT_GT(inside, 0u);
  EXPECT_GT(with_seconds, 0u);
}

TEST(PbTrendEvents, EventsChangeSomethingAndStartWithTwoPeaksAndTwoBottoms) {
  const Market& m = market();
  const ev::PbStepContext ctx = ev::make_step_context(m.parents, kPbLength);
  // The second entry of each list is read below, so both need at least two.
  ASSERT_GE(ctx.peaks.prices.size(), 2u);
  ASSERT_GE(ctx.bottoms.prices.size(), 2u);
  const auto ranges = ev::build_parent_to_1m_ranges(m.parents, m.minutes);
  const ev::PbTrendEventsWithLevels all =
      ev::build_pb_trend_events_hybrid_with_levels(m.parents, m.minutes, m.seconds, kPbLength);
  ASSERT_GT(all.events.size(), 10u);

  // The second peak and bottom become known inside the parent that confirms
  // the later of them, at its breaking sub-bar.
  const size_t known_at = std::max(ctx.peaks.confirmed_at[1], ctx.bottoms.confirmed_at[1]);
  const auto minute_of = [&](size_t j) {
    return ev::dt_jst_to_i12(ct::jst_from_unix_seconds(ct::to_unix_seconds(m.minutes[j].datetime)));
  };
  EXPECT_GE(all.events[0].datetime_i, minute_of(ranges[known_at].first));
  EXPECT_LE(all.events[0].datetime_i, minute_of(ranges[known_at].second - 1));

  for (size_t i = 0; i < all.events.size(); ++i) {
    const PbTrendEvent& e = all.events[i];
    EXPECT_EQ(e.datetime, ev::i12_to_datetime_str(e.datetime_i));
    EXPECT_EQ(all.times[i] / 100, e.datetime_i);
    // A level goes with an effective trend, +0.5 or -0.5. The check runs one way: it does not
    // claim that each such event has a level.
    if (all.levels[i]) {
      EXPECT_EQ(std::abs(e.trend), 0.5);
    }
    if (i == 0) continue;
    const PbTrendEvent& b = all.events[i - 1];
    // Equal neighbours are allowed, as several events can carry the same time.
    EXPECT_LE(all.times[i - 1], all.times[i]);
    // Price and time are left out on purpose of the rule: a new price alone is no reason for an
    // event, so one of these fields has to differ from the event before.
    EXPECT_TRUE(e.trend != b.trend || e.peak_dir != b.peak_dir || e.bottom_dir != b.bottom_dir ||
                e.last_peak != b.last_peak || e.last_bottom != b.last_bottom ||
                e.wave_down != b.wave_down)
        << i;
  }
}

// A hand-made context: the points are known from parent 1 on; no band.
ev::PbStepContext hand_context(std::vector<double> peaks, std::vector<double> bottoms,
                               size_t parents = 4) {
  ev::PbStepContext ctx;
  ctx.peaks.prices = std::move(peaks);
  // A point confirmed by parent 0 counts as known once parent 1 is stepped, which is why the tests
  // begin at parent 1.
  ctx.peaks.confirmed_at.assign(ctx.peaks.prices.size(), 0);
  ctx.bottoms.prices = std::move(bottoms);
  ctx.bottoms.confirmed_at.assign(ctx.bottoms.prices.size(), 0);
  // With no band there is no break that could make a point known early. Tests that need one fill
  // in single entries afterwards.
  ctx.band.upper.assign(parents, std::nullopt);
  ctx.band.lower.assign(parents, std::nullopt);
  ctx.highs.assign(parents, 0.0);
  ctx.lows.assign(parents, 0.0);
  ctx.wave_up.assign(parents, true);
  return ctx;
}

// Feeds sub-bars to pb_trend_step one minute apart and keeps the state between them. It holds a
// reference to the context, which must outlive it.
struct Stepper {
  explicit Stepper(const ev::PbStepContext& c) : ctx(c) {}
  const ev::PbStepContext& ctx;
  ev::PbStepState state;
  ev::PbTrendEventsWithLevels out;
  // These three refer to the vectors of this object's own out, so a Stepper is used in place; in a
  // copy they would still refer to the original's.
  std::vector<PbTrendEvent>& events = out.events;
  std::vector<int64_t>& times = out.times;
  std::vector<std::optional<double>>& levels = out.levels;
  // Raised by one per step as a plain number, which stays a valid time for fewer than 60 steps.
  int64_t minute = 202411060900;
  // True for the very first sub-bar of the run and not again when the parent changes.
  bool first = true;

  // Whether the sub-bar emitted an event.
  bool step(size_t parent, double high, double low) {
    const size_t before = events.size();
    // The exact time is the minute with second 07, so 09:00 becomes 20241106090007 and a mix-up
    // with the minute stamp would show.
    ev::pb_trend_step(state, ctx, {parent, first, high, low, minute, minute * 100 + 7}, out);
    first = false;
    ++minute;
    return events.size() > before;
  }
};

TEST(PbTrendStep, EmitsOnlyWhatChanges) {
  // Two equal peaks and two equal bottoms have no direction of their own, so what changes here
  // comes from prices crossing 100 or 90.
  const ev::PbStepContext ctx = hand_context({100, 100}, {90, 90});
  Stepper s{ctx};
  EXPECT_TRUE(s.step(1, 95, 92));  // the first step with the points known: trend 0
  EXPECT_EQ(s.events[0].trend, 0.0);
  EXPECT_EQ(s.events[0].peak_dir, 0.0);
  EXPECT_EQ(s.events[0].last_peak, 100.0);
  EXPECT_EQ(s.events[0].last_bottom, 90.0);
  EXPECT_EQ(s.events[0].price, 95.0);
  EXPECT_EQ(s.events[0].datetime, "2024-11-06 09:00");
  EXPECT_EQ(s.times[0], 20241106090007);
  EXPECT_FALSE(s.events[0].wave_down);
  EXPECT_FALSE(s.levels[0]);
  EXPECT_FALSE(s.step(1, 95, 92));  // the same bar again
  EXPECT_FALSE(s.step(1, 99, 91));  // another price alone
  EXPECT_FALSE(s.step(2, 99, 91));  // another parent alone
  // 101 passes the peak at 100 while the bottom at 90 holds, so one side alone sets the trend.
  EXPECT_TRUE(s.step(2, 101, 91));  // the peak broken: up trend
  EXPECT_EQ(s.events[1].trend, 1.0);
  EXPECT_EQ(s.events[1].peak_dir, 1.0);
  EXPECT_FALSE(s.step(2, 95, 91));  // the break stands
  // 89 breaks the bottom after the peak was broken. The two directions now oppose each other and
  // the trend falls back to 0.
  EXPECT_TRUE(s.step(2, 95, 89));   // and the bottom too: mixed, no earlier levels
  EXPECT_EQ(s.events[2].trend, 0.0);
  EXPECT_EQ(s.events[2].bottom_dir, -1.0);
}

TEST(PbTrendStep, SecondsOfOneMinuteCanEachEmit) {
  const ev::PbStepContext ctx = hand_context({100, 100}, {90, 90});
  ev::PbStepState state;
  ev::PbTrendEventsWithLevels out;
  ev::pb_trend_step(state, ctx, {1, true, 95, 92, 202411061000, 20241106100005}, out);
  ev::pb_trend_step(state, ctx, {1, false, 101, 92, 202411061000, 20241106100006}, out);
  const std::vector<PbTrendEvent>& events = out.events;
  ASSERT_EQ(events.size(), 2u);
  // Both events carry the same minute, so the order within it can be read from times alone.
  EXPECT_EQ(events[0].datetime_i, events[1].datetime_i);
  EXPECT_EQ(out.times, (std::vector<int64_t>{20241106100005, 20241106100006}));
}

TEST(PbTrendStep, NoEventBeforeTwoPeaksAndTwoBottomsAreKnown) {
  for (const auto& [peaks, bottoms] :
       {std::pair{std::vector<double>{100}, std::vector<double>{90, 80}},
        std::pair{std::vector<double>{100, 110}, std::vector<double>{90}}}) {
    const ev::PbStepContext ctx = hand_context(peaks, bottoms);
    Stepper s{ctx};
    // A high of 200 passes each peak and a low of 10 each bottom, so it is the missing second
    // point that holds the event back, not the lack of a break.
    for (double h : {50.0, 200.0}) EXPECT_FALSE(s.step(1, h, 10));
  }
}

TEST(PbTrendStep, EffectiveStatesAndTheirLevels) {
  // Rising peaks, falling bottoms; an older peak (130) above the latest.
  const ev::PbStepContext up = hand_context({130, 100, 110}, {90, 80});
  Stepper s{up};
  EXPECT_TRUE(s.step(1, 105, 85));
  EXPECT_EQ(s.events.back().trend, 0.0);
  // 131 passes the older peak at 130, not just the latest at 110. The level reported is that older
  // peak.
  EXPECT_TRUE(s.step(1, 131, 85));
  EXPECT_EQ(s.events.back().trend, 0.5);
  EXPECT_EQ(s.levels.back(), 130.0);
  // Falling back below 130 does not end the state, so nothing is emitted.
  EXPECT_FALSE(s.step(1, 120, 85));  // it runs on
  // The state ends when the low of 79 passes the latest bottom at 80, and its level goes with it.
  EXPECT_TRUE(s.step(1, 120, 79));   // until the latest bottom breaks
  EXPECT_EQ(s.events.back().trend, 0.0);
  EXPECT_FALSE(s.levels.back());

  // Rising peaks, falling bottoms; an older bottom (70) below the latest.
  const ev::PbStepContext down = hand_context({100, 110}, {70, 90, 80});
  Stepper d{down};
  // The mirror case: 69 passes the older bottom at 70. The first step lands in the state directly,
  // without an event of trend 0 before it.
  EXPECT_TRUE(d.step(1, 105, 69));
  EXPECT_EQ(d.events.back().trend, -0.5);
  EXPECT_EQ(d.levels.back(), 70.0);
  EXPECT_FALSE(d.step(1, 105, 75));
  EXPECT_TRUE(d.step(1, 111, 75));  // the latest peak breaks
  EXPECT_EQ(d.events.back().trend, 0.0);

  // Both variables are passed to one call after another, so the order of the checks below matters.
  bool effective = false;
  std::optional<double> level;
  const std::vector<double> bottoms = {70, 90, 80};
  // 71 is under the latest bottom at 80 but not under the older one at 70, so the state does not
  // begin.
  EXPECT_EQ(ev::check_effective_down_with_level(bottoms, 3, 71, effective, level), 0.0);
  EXPECT_FALSE(effective);
  // With three bottoms known the latest is 80 and both older ones lie above it, so there is no
  // level to break, however low the price.
  const std::vector<double> older = {85, 90, 80};
  EXPECT_EQ(ev::check_effective_down_with_level(older, 3, 60, effective, level), 0.0);
  EXPECT_FALSE(effective);
  // The second argument is the number of known bottoms. With two, the latest is 90 and the older
  // 85 lies below it, so 60 breaks it.
  EXPECT_EQ(ev::check_effective_down_with_level(older, 2, 60, effective, level), -0.5);
  EXPECT_EQ(level, 85.0);
  EXPECT_EQ(ev::check_effective_down_with_level(bottoms, 3, 69, effective, level), -0.5);
  EXPECT_TRUE(effective);
  EXPECT_EQ(level, 70.0);
}

TEST(PbTrendStep, BandBreakMakesTheParentsPointKnownAtOnce) {
  // The second peak is confirmed by parent 2, whose sub-bars must break the
  // lower band of parent 1 (93) for it to become known.
  ev::PbStepContext ctx = hand_context({100, 110}, {90, 95});
  ctx.peaks.confirmed_at = {0, 2};
  // A sub-bar of parent 2 is measured against the band of parent 1, the last finished one, so the
  // entries go at index 1.
  ctx.band.lower[1] = 93.0;
  ctx.band.upper[1] = 112.0;
  ctx.wave_up[2] = false;  // parent 2 ends after a peak
  // Read when parent 3 begins: parent 2 is finished by then and hands over its low, 92, as the
  // wave price.
  ctx.lows[2] = 92.0;
  Stepper s{ctx};
  // 94 stays above the band at 93, so the second peak is still unknown and there can be no event.
  EXPECT_FALSE(s.step(2, 105, 94));
  EXPECT_TRUE(s.step(2, 105, 92.5));
  EXPECT_EQ(s.events[0].last_peak, 110.0);
  EXPECT_TRUE(s.events[0].wave_down);
  // During the parent the wave price is the price that broke the band: the low here, the high of
  // 113 after the upper break.
  EXPECT_EQ(s.events[0].wave_price, 92.5);
  // Breaking the upper band later in the parent turns the wave back up.
  EXPECT_TRUE(s.step(2, 113, 100));
  EXPECT_FALSE(s.events[1].wave_down);
  EXPECT_EQ(s.events[1].wave_price, 113.0);
  // The next parent takes the wave from the parents' own walk again.
  EXPECT_TRUE(s.step(3, 105, 100));
  EXPECT_TRUE(s.events[2].wave_down);
  EXPECT_EQ(s.events[2].wave_price, 92.0);

  // Without a breaking sub-bar the point becomes known at the next parent.
  Stepper late{ctx};
  EXPECT_FALSE(late.step(2, 105, 94));
  // Parent 3 lies after the confirming parent 2, so the peak counts without a break.
  EXPECT_TRUE(late.step(3, 105, 94));
  EXPECT_EQ(late.events[0].last_peak, 110.0);
}

TEST(PbTrendEvents, CutOffIndexAndBreakSearch) {
  std::vector<PbTrendEvent> events(3);
  events[0].datetime_i = 202411060900;
  events[1].datetime_i = 202411060905;
  events[2].datetime_i = 202411060905;
  const std::vector<int64_t> times = {20241106090000, 20241106090510, 20241106090540};
  EXPECT_FALSE(ev::pb_trend_cutoff_index({}, std::nullopt, 202411060905, false, 0));
  EXPECT_FALSE(ev::pb_trend_cutoff_index(events, std::nullopt, 202411060859, false, 0));
  // The result is the last event at or before the cut-off: 09:04 still falls to the one at 09:00.
  // On equal minutes the later index wins, as the next check shows.
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, std::nullopt, 202411060904, false, 0), 0u);
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, std::nullopt, 202411060905, false, 0), 2u);
  const std::span<const int64_t> t(times);
  // With exact times the two events of 09:05 can be told apart: at second 39 the one at second 40
  // has not happened yet.
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, t, 202411060905, true, 20241106090539), 1u);
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, t, 202411060905, true, 20241106090540), 2u);
  EXPECT_FALSE(ev::pb_trend_cutoff_index(events, t, 202411060905, true, 20241106085959));
  // Times that do not match the events one to one are not used.
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, t.first(2), 202411060905, true, 0), 2u);
  // With the flag off the exact time is ignored, even though it lies later than the minute.
  EXPECT_EQ(ev::pb_trend_cutoff_index(events, t, 202411060900, false, 20241106090540), 0u);

  std::vector<OhlcBar> minutes;
  for (unsigned m = 0; m < 4; ++m) {
    // Highs climb from 100 to 103 and lows fall from 100 to 97, so the first break of a level can
    // be read off the minute.
    minutes.push_back(synthetic::make_bar({{2024, 11, 6}, 9, m, 0}, 100, 100 + m, 100 - m, 100));
  }
  // Lows run 100, 99, 98, and 98 is the first under 98.5. The price reported is that low, not the
  // level.
  EXPECT_EQ(ev::find_break_1m(minutes, 0, 4, true, 98.5),
            (ev::BreakAt{"2024-11-06 09:02", 202411060902, 98.0}));
  EXPECT_EQ(ev::find_break_1m(minutes, 0, 4, false, 100.0),
            (ev::BreakAt{"2024-11-06 09:01", 202411060901, 101.0}));
  EXPECT_FALSE(ev::find_break_1m(minutes, 0, 4, false, 103.0));  // strict
  EXPECT_FALSE(ev::find_break_1m(minutes, 3, 3, true, 200.0));
  EXPECT_FALSE(ev::find_break_1m(minutes, 0, 2, true, 98.5));
  // An end beyond the data is cut to the four minutes there are; the last low, 97, breaks 98.
  EXPECT_EQ(ev::find_break_1m(minutes, 3, 99, true, 98.0)->datetime_i, 202411060903);
}

}  // namespace
