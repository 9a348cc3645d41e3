/*
 * Tests the incremental indicators: peek gives the values for a bar without keeping it, commit
 * gives the same values and keeps the bar, and live_values_for_chunk drives them through a run of
 * seconds. The chunk walk commits the closed parent bars before a later bucket begins and
 * evaluates the forming bar at each second. The batch function filter::compute_indicators is the
 * reference, matched to the bit. Indicators carry state between calls, so bars must go in by time
 * and independent runs need newly made ones.
 */
#include "zu225_vavivavu/engine/indicators/live_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

using namespace zu225_vavivavu::engine::indicators::live_value;
namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::engine::indicators::IndicatorSeries;

IndicatorCondition condition(std::string indicator, json::Object params = {},
                             std::optional<uint32_t> timeframe = std::nullopt) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = json::Value(std::move(params));
  c.condition = "above";
  c.timeframe = timeframe;
  return c;
}

// The base timeframe is 5 minutes. A refused condition is recorded as a failure, and the test goes
// on with a default LiveIndicator instead of reading an empty optional.
LiveIndicator make(const IndicatorCondition& c) {
  std::optional<LiveIndicator> built = LiveIndicator::try_new(c, 5);
  EXPECT_TRUE(built.has_value()) << c.indicator;
  return built.value_or(LiveIndicator{});
}

LiveBar close_bar(double close) { return LiveBar{"2024-11-06 10:00", close, close, close, close, 1}; }

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Random 5-minute bars over a few days on both sides of the change of
// session hours, with closes in few ticks (many ties), some zero volumes
// and the labels of the gaps between sessions.
struct Bars {
  std::vector<std::string> datetimes;
  std::vector<double> highs, lows, closes, volumes;
};

Bars random_bars(uint32_t seed, size_t n) {
  // A seed repeats its bars within one standard library, but the distributions may draw
  // differently in another. The expected values are calculated from these same bars, so nothing
  // depends on the exact draws.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-1, 1);
  std::uniform_int_distribution<int> spread(0, 2);
  std::uniform_int_distribution<int> volume(-2, 6);
  Bars b;
  double price = 38'000;
  // 2024-11-03 00:00 on, every 35 minutes: every phase and both hour rules.
  int day = 3;
  int minute = 0;
  for (size_t i = 0; i < n; ++i) {
    char label[32];
    // The day does not carry into the next month, so n has to stay at 1152 or below (28 days of
    // 1440 minutes / 35). 400 bars reach 12 November.
    std::snprintf(label, sizeof label, "2024-11-%02d %02d:%02d", day, minute / 60, minute % 60);
    b.datetimes.emplace_back(label);
    price += 5.0 * step(rng);
    b.closes.push_back(price);
    b.highs.push_back(price + 5.0 * spread(rng));
    b.lows.push_back(price - 5.0 * spread(rng));
    // Draws of -2, -1 and 0 all become 0, so about a third of the bars have no volume.
    b.volumes.push_back(std::max(0, volume(rng)));
    minute += 35;
    // A step of 35 minutes crosses midnight at most once, so one subtraction is enough.
    if (minute >= 1440) {
      minute -= 1440;
      ++day;
    }
  }
  return b;
}

// Equal slots, NaN included.
bool same_bits(const LiveValues& a, const LiveValues& b) {
  // Two empty slots are equal, and an empty one never equals a filled one. Comparing bits is
  // needed because == calls a NaN different from itself.
  const auto same = [](const std::optional<double>& x, const std::optional<double>& y) {
    return x.has_value() == y.has_value() && (!x || bits(*x) == bits(*y));
  };
  return same(a.line1, b.line1) && same(a.line2, b.line2) && same(a.line3, b.line3) &&
         same(a.hist, b.hist);
}

void expect_same(const std::optional<double>& live, const IndicatorSeries* batch, size_t i,
                 const std::string& what) {
  // A null batch means the indicator has no such series; the live slot must then be empty at every
  // bar.
  const std::optional<double> expected = batch ? (*batch)[i] : std::nullopt;
  ASSERT_EQ(live.has_value(), expected.has_value()) << what << " at bar " << i;
  if (live) {
    // NaN compares by its bits too: the RCI of period 1 is 0/0.
    EXPECT_EQ(bits(*live), bits(*expected)) << what << " at bar " << i << ": " << *live
                                            << " vs " << *expected;
  }
}

// Runs 50 conditions over three random series. The batch call sees a whole series at once and the
// indicator only the bars up to i, so equality at every bar shows that the running state loses
// nothing.
TEST(LiveIndicatorTest, CommittingBarByBarGivesTheBatchSeriesExactly) {
  std::vector<IndicatorCondition> conditions;
  for (const char* kind : {"sma", "ema", "rsi", "rci"}) {
    // Period 0 is included so that both sides must treat it alike. Adding 4 keeps the second
    // period above zero, which would count as not given.
    for (uint64_t p : {0, 1, 2, 3, 9, 14, 25}) {
      conditions.push_back(condition(kind, {{"period1", p}, {"period2", p + 4}}));
    }
    conditions.push_back(condition(kind, {}));
  }
  // Apart from common settings, the rows cover a fast period longer than the slow one, equal
  // periods, and a zero in each of the three places.
  for (auto [fast, slow, signal] : std::vector<std::array<uint64_t, 3>>{
           {12, 26, 9}, {3, 5, 2}, {5, 3, 1}, {4, 4, 0}, {0, 26, 9}, {2, 0, 3}}) {
    conditions.push_back(
        condition("macd", {{"period1", fast}, {"period2", slow}, {"signal_period", signal}}));
  }
  conditions.push_back(condition("macd", {}));
  for (auto [k, d, slow] : std::vector<std::array<uint64_t, 3>>{
           {14, 3, 3}, {5, 3, 0}, {1, 1, 1}, {3, 0, 2}, {0, 3, 3}, {9, 2, 5}}) {
    conditions.push_back(condition("stc", {{"period1", k}, {"period2", d}, {"slowing", slow}}));
  }
  conditions.push_back(condition("stc", {}));
  for (const char* mode : {"session", "day_start", "night_start", "Day_Start"}) {
    conditions.push_back(condition("vwap", {{"vwap_reset", mode}}));
  }

  for (uint32_t seed : {1U, 2U, 3U}) {
    const Bars b = random_bars(seed, 400);
    const std::vector<filter::ComputedIndicator> batch = filter::compute_indicators(
        conditions, b.closes, b.highs, b.lows, std::nullopt, b.datetimes,
        std::span<const double>(b.volumes));
    for (size_t c = 0; c < conditions.size(); ++c) {
      // Each seed needs a new indicator: bars kept from the series before would give it a past
      // that the batch call does not have.
      LiveIndicator live = make(conditions[c]);
      const std::string what = conditions[c].indicator + " #" + std::to_string(c) + " seed " +
                               std::to_string(seed);
      for (size_t i = 0; i < b.closes.size(); ++i) {
        // The batch call receives no opens, so 0.0 here makes a live value that used the open
        // stand out as a difference.
        const LiveBar bar{b.datetimes[i], 0.0, b.highs[i], b.lows[i], b.closes[i], b.volumes[i]};
        // peek has to come first: after commit the same bar would already be part of the state and
        // count twice.
        const LiveValues peeked = live.peek(bar);
        const LiveValues v = live.commit(bar);
        ASSERT_TRUE(same_bits(peeked, v)) << what << " at bar " << i;
        const filter::ComputedIndicator& s = batch[c];
        expect_same(v.line1, &s.values, i, what + " line1");
        expect_same(v.line2, s.line2 ? &*s.line2 : nullptr, i, what + " line2");
        expect_same(v.line3, s.line3 ? &*s.line3 : nullptr, i, what + " line3");
        expect_same(v.hist, s.hist ? &*s.hist : nullptr, i, what + " hist");
      }
    }
  }
}

// After 1, 2 and 3, peeking at 10 gives (2 + 3 + 10) / 3 = 5, twice over. Committing 4 then gives
// (2 + 3 + 4) / 3 = 3; had the 10 been kept, it would be (3 + 10 + 4) / 3.
TEST(LiveIndicatorTest, PeekLeavesTheIndicatorUnchanged) {
  LiveIndicator sma = make(condition("sma", {{"period1", 3}}));
  EXPECT_EQ(sma.commit(close_bar(1)).line1, std::nullopt);
  EXPECT_EQ(sma.commit(close_bar(2)).line1, std::nullopt);
  EXPECT_EQ(sma.commit(close_bar(3)).line1, 2.0);
  EXPECT_EQ(sma.peek(close_bar(10)).line1, 5.0);
  EXPECT_EQ(sma.peek(close_bar(10)).line1, 5.0);
  EXPECT_EQ(sma.commit(close_bar(4)).line1, 3.0);
}

// A condition for another timeframe than the base is refused, while one that names the base is
// accepted. Kind names must match exactly, so SMA in upper case has no live form.
TEST(LiveIndicatorTest, BuildsOnlyTheKindsWithALiveFormOnTheBaseTimeframe) {
  EXPECT_FALSE(LiveIndicator::try_new(condition("sma", {}, 60), 5));
  EXPECT_TRUE(LiveIndicator::try_new(condition("sma", {}, 5), 5));
  for (const char* kind : {"ir", "pb_trend", "SMA", "unknown", ""}) {
    EXPECT_FALSE(LiveIndicator::try_new(condition(kind), 5)) << kind;
  }
}

TEST(LiveIndicatorTest, NamesItsLinesWithThePeriodsInForce) {
  using Names = std::array<std::optional<std::string>, 4>;
  const auto names = [](IndicatorCondition c) { return make(c).line_names(); };
  // The slots are line1, line2, line3 and hist, so a MACD leaves the third empty. Without
  // parameters its first period is 25, the same default as for the other kinds with periods.
  EXPECT_EQ(names(condition("macd")), (Names{"MACD(25,26)", "Signal(9)", std::nullopt, "MACD Hist"}));
  EXPECT_EQ(names(condition("sma", {{"period1", 5}, {"period2", 20}})),
            (Names{"SMA(5)", "SMA(20)", std::nullopt, std::nullopt}));
  // A fraction, a text or a zero second period count as not given.
  EXPECT_EQ(names(condition("rci", {{"period1", 20.0}, {"period2", 0}})),
            (Names{"RCI(25)", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(names(condition("ema", {{"period1", "20"}})),
            (Names{"EMA(25)", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(names(condition("rsi", {{"period1", 14}})),
            (Names{"RSI(14)", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(names(condition("stc")), (Names{"%K(25)", "%D(5)", "Slow%D(4)", std::nullopt}));
  EXPECT_EQ(names(condition("vwap")), (Names{"VWAP", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LiveIndicatorTest, FirstValuesComeAtTheBatchWarmUp) {
  struct Case {
    IndicatorCondition c;
    // Committed bars (1-based) at which line1, line2, line3 first have a value.
    std::array<size_t, 3> first;
  };
  // RSI works on changes, so 14 of them take 15 bars. STC stacks its averages: 14, then 14 + 3 - 1
  // = 16, then 16 + 3 - 1 = 18. MACD waits for its slow period 26, and the signal for 26 + 9 - 1 =
  // 34. Zero means no value within the 40 bars.
  const std::vector<Case> cases = {
      {condition("rsi", {{"period1", 14}}), {15, 0, 0}},
      {condition("rci", {{"period1", 9}}), {9, 0, 0}},
      {condition("stc", {{"period1", 14}, {"period2", 3}, {"slowing", 3}}), {14, 16, 18}},
      {condition("macd"), {26, 34, 0}},
  };
  for (const Case& c : cases) {
    LiveIndicator live = make(c.c);
    std::array<size_t, 3> first{};
    for (size_t bar = 1; bar <= 40; ++bar) {
      // The closes cycle through 102, 104, 101, 103 and 100, so both rises and falls occur within
      // each window.
      const double close = 100.0 + static_cast<double>((bar * 7) % 5);
      const LiveValues v = live.commit(LiveBar{"", 0, close + 1, close - 1, close, 1});
      const std::optional<double> lines[3] = {v.line1, v.line2, v.line3};
      for (size_t k = 0; k < 3; ++k) {
        if (lines[k] && first[k] == 0) first[k] = bar;
      }
    }
    EXPECT_EQ(first, c.first) << c.c.indicator;
  }
  // No losses at all: 100.
  LiveIndicator rsi = make(condition("rsi", {{"period1", 3}}));
  LiveValues v;
  // Four closes give the three changes that period 3 needs: +1, 0 and +1. The average loss is
  // zero, so a ratio of gain to loss would divide by zero; the result is fixed at 100.
  for (double close : {1.0, 2.0, 2.0, 3.0}) v = rsi.commit(close_bar(close));
  EXPECT_EQ(v.line1, 100.0);
}

TEST(LiveIndicatorTest, VwapKeepsItsValueBetweenSessionsAndWaitsForVolume) {
  LiveIndicator vwap = make(condition("vwap"));
  // Without any volume there is nothing to divide by, hence no value. The next bar brings (130 +
  // 110 + 120) / 3 = 120 with weight 2.
  EXPECT_EQ(vwap.commit(LiveBar{"2024-11-06 09:00", 0, 110, 90, 100, 0}).line1, std::nullopt);
  EXPECT_EQ(vwap.commit(LiveBar{"2024-11-06 09:05", 0, 130, 110, 120, 2}).line1, 120.0);
  // A bar between sessions, or one whose label cannot be read, repeats the last value. Its price
  // of 300 and volume of 5 do not enter the sums.
  EXPECT_EQ(vwap.commit(LiveBar{"2024-11-06 16:00", 0, 300, 300, 300, 5}).line1, 120.0);
  EXPECT_EQ(vwap.commit(LiveBar{"not a label", 0, 300, 300, 300, 5}).line1, 120.0);
  // The night session starts a new run.
  EXPECT_EQ(vwap.commit(LiveBar{"2024-11-06 17:00", 0, 60, 60, 60, 1}).line1, 60.0);
}

// A bucket runs from its start up to, but not including, the next start, and end closes the last
// one. So 09:04:59 is in bucket 0 and 09:05:00 in bucket 1; a moment outside them has no index.
TEST(LiveValueTest, BucketIndexOfAMoment) {
  const std::vector<int64_t> starts = {20241106090000, 20241106090500, 20241106091000};
  const int64_t end = 20241106091500;
  struct Case {
    int64_t t;
    std::optional<size_t> bucket;
  };
  for (const Case& c : std::vector<Case>{{20241106085959, std::nullopt},
                                         {20241106090000, 0},
                                         {20241106090459, 0},
                                         {20241106090500, 1},
                                         {20241106091459, 2},
                                         {20241106091500, std::nullopt}}) {
    EXPECT_EQ(bucket_index_of(starts, end, c.t), c.bucket) << c.t;
  }
  EXPECT_EQ(bucket_index_of({}, end, 20241106090000), std::nullopt);
}

// Finds the bar at which the VWAP run of a given bar began. With session each session is its own
// run; day_start joins a day session to the night after it, and night_start joins a night to the
// day after it.
TEST(LiveValueTest, VwapOriginIsTheFirstBarOfTheRun) {
  const std::vector<std::string> bars = {
      "2024-11-05 09:00",  // 0 day
      "2024-11-05 15:00",  // 1 day
      "2024-11-05 16:00",  // 2 between sessions
      "2024-11-05 17:00",  // 3 night
      "2024-11-06 02:00",  // 4 night
      "2024-11-06 07:00",  // 5 between sessions
      "2024-11-06 09:00",  // 6 day
      "2024-11-06 16:30",  // 7 between sessions
      "2024-11-06 18:00",  // 8 night
  };
  EXPECT_EQ(vwap_origin_index(bars, 4, "session"), 3U);
  EXPECT_EQ(vwap_origin_index(bars, 4, "day_start"), 0U);
  EXPECT_EQ(vwap_origin_index(bars, 8, "day_start"), 6U);
  EXPECT_EQ(vwap_origin_index(bars, 8, "night_start"), 8U);
  EXPECT_EQ(vwap_origin_index(bars, 6, "night_start"), 3U);
  // From a bar between sessions the walk starts at the session before it.
  EXPECT_EQ(vwap_origin_index(bars, 5, "session"), 3U);
  // An index past the end counts as the last bar, 8. For an empty list the result is 0, which is
  // then no bar to read.
  EXPECT_EQ(vwap_origin_index(bars, 100, "session"), 8U);
  EXPECT_EQ(vwap_origin_index({}, 3, "session"), 0U);
}

// Three 5-minute parent bars from 09:00 and a start at 09:07:30 inside the
// second, with a prefix for 09:05:00-09:07:29.
struct Chunk {
  std::vector<std::string> datetimes = {"2024-11-06 09:00", "2024-11-06 09:05",
                                        "2024-11-06 09:10"};
  std::vector<double> highs = {110, 120, 130};
  std::vector<double> lows = {90, 100, 110};
  std::vector<double> closes = {100, 110, 120};
  std::vector<double> volumes = {5, 6, 7};
  std::vector<int64_t> starts = {20241106090000, 20241106090500, 20241106091000};
  // Together these make open 105, high 109, low 103, close 107 and volume 3 + 4 = 7. The closed
  // parent bar has a high of 120 and a low of 100, so a test can tell which of the two was used.
  std::vector<SubBar> prefix = {{20241106090500, 105, 108, 104, 106, 3},
                                {20241106090600, 106, 109, 103, 107, 4}};
  std::vector<SubBar> seconds;

  // Fill seconds before calling this. With committed at 0, the walk itself has to commit the
  // parent bars that come before each bucket.
  LiveChunkInput input() const {
    LiveChunkInput in;
    in.datetimes = datetimes;
    in.highs = highs;
    in.lows = lows;
    in.closes = closes;
    in.volumes = volumes;
    in.bucket_starts = starts;
    in.prefix = prefix;
    in.seconds = seconds;
    in.end = 20241106091500;
    in.committed = 0;
    in.start = 20241106090730;
    in.emit_from = 20241106090730;
    return in;
  }
};

TEST(LiveValueTest, ChunkStartsItsFormingBarFromThePrefixAndTheRunStartsOpen) {
  Chunk c;
  c.seconds = {
      {20241106090729, 1, 1, 1, 1, 100},     // before the start: the prefix stands for it
      {20241106090730, 107, 115, 101, 108, 2},  // the start: its open only
      {20241106090731, 108, 109, 107, 108.5, 1},
      {20241106091000, 111, 112, 110, 111, 9},  // a new bucket
  };
  std::vector<LiveIndicator> indicators = {make(condition("sma", {{"period1", 1}}))};
  const LiveChunkOut out = live_values_for_chunk(indicators, c.input());
  // Four seconds go in and three entries come out: the one before emit_from has none.
  ASSERT_EQ(out.forming.size(), 3U);
  ASSERT_EQ(out.values.size(), 1U);
  ASSERT_EQ(out.values[0].size(), 3U);
  // The prefix plus the start's open of 107, which lies inside the range 103 to 109 and becomes
  // the close. The second's volume of 2 is not counted yet.
  EXPECT_EQ(out.forming[0], (LiveBar{"2024-11-06 09:05", 105, 109, 103, 107, 7}));
  // One second later the start counts in full: its high of 115 and low of 101 widen the bar, and
  // the volume is 7 + 2 + 1 = 10.
  EXPECT_EQ(out.forming[1], (LiveBar{"2024-11-06 09:05", 105, 115, 101, 108.5, 10}));
  EXPECT_EQ(out.forming[2], (LiveBar{"2024-11-06 09:10", 111, 112, 110, 111, 9}));
  // Parent bar 0 is committed in the first bucket, bar 1 before bucket 2.
  EXPECT_EQ(out.values[0][0].line1, 107.0);
  EXPECT_EQ(out.values[0][1].line1, 108.5);
  EXPECT_EQ(out.values[0][2].line1, 111.0);
  EXPECT_EQ(indicators[0].peek(LiveBar{"", 0, 0, 0, 42, 0}).line1, 42.0);
}

// The start bucket 09:05 has no seconds here. Its bar is committed from the closed parent values,
// close 110, and the prefix must not leak into the 09:10 bar.
TEST(LiveValueTest, ChunkCommitsEveryEarlierParentBarBeforeANewBucket) {
  Chunk c;
  c.seconds = {{20241106091001, 121, 122, 119, 121, 1}};
  std::vector<LiveIndicator> indicators = {make(condition("sma", {{"period1", 3}})),
                                           make(condition("vwap"))};
  const LiveChunkOut out = live_values_for_chunk(indicators, c.input());
  ASSERT_EQ(out.forming.size(), 1U);
  // A new bucket other than the start bucket starts empty.
  EXPECT_EQ(out.forming[0], (LiveBar{"2024-11-06 09:10", 121, 122, 119, 121, 1}));
  EXPECT_EQ(out.values[0][0].line1, (100.0 + 110.0 + 121.0) / 3.0);
  LiveIndicator by_hand = make(condition("sma", {{"period1", 3}}));
  by_hand.commit(LiveBar{"2024-11-06 09:00", 0, 110, 90, 100, 5});
  by_hand.commit(LiveBar{"2024-11-06 09:05", 0, 120, 100, 110, 6});
  EXPECT_EQ(out.values[0][0], by_hand.peek(*out.forming[0]));
  // The committed bars stay committed; the bucket's own bar does not.
  EXPECT_EQ(indicators[0].peek(LiveBar{"", 0, 0, 0, 0, 0}).line1, (100.0 + 110.0) / 3.0);
}

TEST(LiveValueTest, SecondsOutsideTheBucketsAndBeforeEmitFrom) {
  Chunk c;
  c.seconds = {
      {20241106085959, 1, 1, 1, 1, 1},        // before the first bucket
      {20241106091001, 121, 122, 119, 121, 1},  // before emit_from: no entry
      {20241106091002, 120, 125, 118, 124, 2},
      {20241106091500, 1, 1, 1, 1, 1},        // at the end
  };
  LiveChunkInput in = c.input();
  in.start = 20241106085000;  // before every bucket: no start bucket
  std::vector<LiveIndicator> indicators = {make(condition("sma", {{"period1", 1}}))};
  in.emit_from = 20241106091002;
  LiveChunkOut out = live_values_for_chunk(indicators, in);
  ASSERT_EQ(out.forming.size(), 2U);
  // emit_from limits the output, not the input: the second at 09:10:01 has no entry of its own,
  // yet its open of 121 and volume of 1 are in this bar.
  EXPECT_EQ(out.forming[0], (LiveBar{"2024-11-06 09:10", 121, 125, 118, 124, 3}));
  // A second at end belongs to no bucket but keeps its place with an empty bar and empty values,
  // so entries stay in step with the seconds from emit_from on.
  EXPECT_EQ(out.forming[1], std::nullopt);
  EXPECT_EQ(out.values[0][1], LiveValues{});

  in.emit_from = 0;
  // The first walk has already committed bars 0 and 1 to the old indicators, while committed in
  // the input is still 0. Using them again would feed both bars twice.
  std::vector<LiveIndicator> fresh = {make(condition("sma", {{"period1", 1}}))};
  out = live_values_for_chunk(fresh, in);
  ASSERT_EQ(out.forming.size(), 4U);
  EXPECT_EQ(out.forming[0], std::nullopt);
  EXPECT_EQ(out.values[0][0], LiveValues{});
  EXPECT_EQ(out.values[0][1].line1, 121.0);
}

}  // namespace
