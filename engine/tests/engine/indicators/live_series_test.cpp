/*
 * Checks build_live_series second by second against results worked out another way from the same
 * synthetic bars. One constant Market, built on first use, supplies 5-minute parents, minutes and
 * seconds that agree with each other, and options_of turns a run start and a chunk that excludes
 * its end into options. The tests compare the forming bar with a plain aggregate of the seconds,
 * and the indicator lines with the batch computation or with levels taken from the minutes. Others
 * pin the error outcomes, the ids and names of lines, and the state given to a second without a
 * value.
 */
#include "zu225_vavivavu/engine/indicators/live_series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::indicators::live_series;
namespace ind = zu225_vavivavu::engine::indicators;
namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace image = zu225_vavivavu::testing::bars_1s_image;
using zu225_vavivavu::engine::aggregator::aggregate_bars;

// Packs a date and a time of day into one integer: i14(20241106, 100230) is 20241106100230. Times
// before ten are written without a leading zero, which would make the literal octal, so 92900
// means 09:29:00.
constexpr int64_t i14(int64_t date, int64_t hhmmss) { return date * 1'000'000 + hhmmss; }

// Without a timeframe the condition belongs to the chart's own, and empty parameters leave the
// indicator's defaults in force. The fixed "above" comes back as cond=above in the ids of the
// pb_trend classes.
IndicatorCondition condition(std::string indicator, json::Object params = {},
                             std::optional<uint32_t> timeframe = std::nullopt) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = json::Value(std::move(params));
  c.condition = "above";
  c.timeframe = timeframe;
  return c;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here although ==
// calls them equal.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Two days of synthetic bars: 1-minute, 1-second, 5-minute parents, and the
// 1-second sources with and without volumes.
struct Market {
  std::vector<OhlcBar> minutes;
  std::vector<OhlcBar> seconds;
  std::vector<OhlcBar> parents5;
  Bars1sSource v2;
  Bars1sSource v1;

  Market() {
    const synthetic::Options o{{2024, 11, 5}, {2024, 11, 6}, 7, 38'000};
    minutes = synthetic::minute_bars(o);
    seconds = synthetic::second_bars(o);
    // Built from the same minutes that the tests pass in, so a forming bar that has just completed
    // can be compared with its parent exactly.
    parents5 = aggregate_bars(minutes, 5);
    v2 = image::source_of(seconds, 2);
    v1 = image::source_of(seconds, 1);
  }

  // The aggregate of the seconds [from, to] (Japan datetime_i14).
  LiveBar aggregate(int64_t from, int64_t to, const std::string& label) const {
    // A range that holds no seconds returns this bar unchanged. The flag below keeps the zeros out
    // of the comparisons, since a low of 0 would otherwise win each std::min.
    LiveBar bar{label, 0, 0, 0, 0, 0};
    bool empty = true;
    for (const OhlcBar& s : seconds) {
      const int64_t t = utc_to_i14(s.datetime);
      if (t < from || t > to) continue;
      const double high = decimal::to_f64_or_zero(s.high);
      const double low = decimal::to_f64_or_zero(s.low);
      if (empty) {
        bar.open = decimal::to_f64_or_zero(s.open);
        bar.high = high;
        bar.low = low;
        empty = false;
      }
      bar.high = std::max(bar.high, high);
      bar.low = std::min(bar.low, low);
      // Overwritten by each second in the range, so the last one gives the close. This relies on
      // the seconds being in time order.
      bar.close = decimal::to_f64_or_zero(s.close);
      bar.volume += s.volume;
    }
    return bar;
  }
};

const Market& market() {
  static const Market m;
  return m;
}

// tf only sets timeframe_minutes, so the caller must pass parents of that same length to
// build_live_series; the default fits parents5. The second named by to is the first one after the
// chunk.
LiveSeriesOptions options_of(std::vector<IndicatorCondition> conditions, int64_t run_start,
                             int64_t from, int64_t to, uint32_t tf = 5) {
  LiveSeriesOptions o;
  o.indicator_filter = std::move(conditions);
  o.run_start_i14 = run_start;
  o.from_i14 = from;
  o.to_i14 = to;
  o.timeframe_minutes = tf;
  return o;
}

// Keeps the order of the lines, so comparing the result with a list also checks the order in which
// they come out.
std::vector<std::string> names_of(const LiveSeriesOut& out) {
  std::vector<std::string> names;
  for (const LiveLine& l : out.lines) names.push_back(l.name);
  return names;
}

// Every value of every line (absent, BeforeStart), nothing per second.
void expect_default_outcome(const LiveSeriesOut& out, size_t n) {
  // The seconds of the chunk are listed even when nothing was computed for them, and the
  // per-second vectors keep one entry for each.
  EXPECT_EQ(out.bar_i14.size(), n);
  EXPECT_EQ(out.parent_count, 0U);
  EXPECT_EQ(out.origin_i14, std::nullopt);
  EXPECT_EQ(out.forming, std::vector<std::optional<LiveBar>>(n));
  EXPECT_EQ(out.bucket_start_i14, std::vector<std::optional<int64_t>>(n));
  for (const LiveLine& l : out.lines) {
    // A failing ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(l.values.size(), n) << l.id;
    for (const auto& v : l.values) {
      EXPECT_EQ(v, (std::pair<std::optional<double>, ValueState>{std::nullopt,
                                                                 ValueState::BeforeStart}));
    }
  }
}

TEST(LiveSeriesTest, EverySecondReadsTheClosedBarsPlusTheFormingOne) {
  const Market& m = market();
  const std::vector<IndicatorCondition> conditions = {
      condition("sma", {{"period1", 5}, {"period2", 20}}),
      condition("rsi", {{"period1", 14}}),
      condition("rci", {{"period1", 9}}),
      condition("stc", {{"period1", 14}, {"period2", 3}, {"slowing", 3}}),
      condition("macd", {{"period1", 3}, {"period2", 5}, {"signal_period", 2}}),
      condition("vwap", {{"vwap_reset", "session"}}),
  };
  // 10:02:30 lies inside the 10:00 bar, so the forming bar at the start already has two and a half
  // minutes behind it that the rows before the start do not show.
  const int64_t run_start = i14(20241106, 100230);
  const LiveSeriesOut out = build_live_series(
      m.parents5, m.minutes, m.v2,
      options_of(conditions, run_start, i14(20241106, 100000), i14(20241106, 102000)));
  ASSERT_EQ(out.error, std::nullopt);
  // Twenty minutes of 60 seconds, with 10:20:00 itself left out. The first 150 seconds come before
  // the run start.
  const size_t n = 1200;
  ASSERT_EQ(out.bar_i14.size(), n);
  EXPECT_EQ(out.bar_i14.front(), i14(20241106, 100000));
  EXPECT_EQ(out.lines.size(), 11U);
  EXPECT_EQ(out.lines[0].id, "5|sma|p1=5,p2=20|line1");

  // The window reaches back to the VWAP's session start (the day session's
  // 08:45 bar), further than the 200-bar look-back.
  ASSERT_TRUE(out.origin_i14);
  // Index of the parent at which the window starts. The origin is the start time of a parent,
  // which is what ends the search.
  size_t warm = 0;
  while (utc_to_i14(m.parents5[warm].datetime) != *out.origin_i14) ++warm;
  // Moves to the last parent that starts at or before the run start.
  size_t k_run = warm;
  while (utc_to_i14(m.parents5[k_run + 1].datetime) <= run_start) ++k_run;
  EXPECT_EQ(utc_to_i14(m.parents5[k_run].datetime), i14(20241106, 100000));
  EXPECT_LE(warm + 200, k_run);
  // There are k_run - warm parents before the run start's bar, then the four bars the chunk
  // touches: 10:00, 10:05, 10:10 and 10:15.
  EXPECT_EQ(out.parent_count, k_run - warm + 4);

  size_t closed_bars_checked = 0;
  for (size_t j = 0; j < n; ++j) {
    const int64_t t = out.bar_i14[j];
    if (t < run_start) {
      EXPECT_EQ(out.forming[j], std::nullopt);
      EXPECT_EQ(out.bucket_start_i14[j], std::nullopt);
      for (const LiveLine& l : out.lines) EXPECT_EQ(l.values[j].second, ValueState::BeforeStart);
      continue;
    }
    // Rounds the minute down to a multiple of 5. For 10:07:30 the first term keeps 10:00:00, the
    // minute 7 / 5 gives 1, and 1 * 500 adds five minutes in packed form: 10:05:00.
    const int64_t bucket = t / 10'000 * 10'000 + (t / 100 % 100) / 5 * 500;
    EXPECT_EQ(out.bucket_start_i14[j], bucket) << t;
    ASSERT_TRUE(out.forming[j]) << t;
    // Five minutes are 500 in packed form, so the 10:15 bucket gives 1500 / 500 = 3 parents after
    // k_run. This division works because the chunk stays within one hour.
    const size_t k = k_run + static_cast<size_t>((bucket - i14(20241106, 100000)) / 500);
    const std::string label = fmt_parent_dt(m.parents5[k].datetime);
    if (t == run_start) {
      // The run start's own second counts with its open only.
      LiveBar expected = m.aggregate(bucket, t - 1, label);
      const double open = m.aggregate(t, t, label).open;
      expected.high = std::max(expected.high, open);
      expected.low = std::min(expected.low, open);
      expected.close = open;
      EXPECT_EQ(*out.forming[j], expected);
    } else if (j % 37 == 0) {
      // Each aggregate walks the seconds of both days, so a sample is compared. 37 shares no
      // factor with 60, which makes the samples fall on different seconds of the minute.
      EXPECT_EQ(*out.forming[j], m.aggregate(bucket, t, label)) << t;
    }
    // Picks the last second of a 5-minute bar: 10:04:59 ends in 459, and 10:09:59 ends in 959,
    // which leaves 459 modulo 500.
    if (t % 500 != 459) continue;
    ++closed_bars_checked;
    // The last second of a parent bar: the forming bar is that bar, and every
    // line reads the batch series over the window at it, to the bit.
    const OhlcBar& p = m.parents5[k];
    EXPECT_EQ(*out.forming[j], (LiveBar{label, decimal::to_f64_or_zero(p.open),
                                        decimal::to_f64_or_zero(p.high),
                                        decimal::to_f64_or_zero(p.low),
                                        decimal::to_f64_or_zero(p.close),
                                        static_cast<double>(p.volume)}));
    std::vector<std::string> texts;
    std::vector<double> highs, lows, closes, volumes;
    // The batch has to start at warm and not at the first parent. Recursive averages such as those
    // of MACD depend on where their series begins, so another start would break the match to the
    // bit.
    for (size_t i = warm; i <= k; ++i) {
      texts.push_back(fmt_parent_dt(m.parents5[i].datetime));
      highs.push_back(decimal::to_f64_or_zero(m.parents5[i].high));
      lows.push_back(decimal::to_f64_or_zero(m.parents5[i].low));
      closes.push_back(decimal::to_f64_or_zero(m.parents5[i].close));
      volumes.push_back(m.parents5[i].volume);
    }
    const auto batch = filter::compute_indicators(conditions, closes, highs, lows, std::nullopt,
                                                  texts, std::span<const double>(volumes));
    // Runs on across the conditions, because the lines form one flat list: for each condition its
    // values, then line2, line3 and hist, with absent ones taking no place.
    size_t line = 0;
    for (const filter::ComputedIndicator& c : batch) {
      for (const ind::IndicatorSeries* s :
           {&c.values, c.line2 ? &*c.line2 : nullptr, c.line3 ? &*c.line3 : nullptr,
            c.hist ? &*c.hist : nullptr}) {
        if (s == nullptr) continue;
        const auto& v = out.lines[line++].values[j];
        // The batch value is dereferenced below, so it must exist. The index was already advanced,
        // hence line - 1 in the messages.
        ASSERT_TRUE(s->back().has_value()) << out.lines[line - 1].id;
        EXPECT_EQ(v.second, ValueState::Ok);
        ASSERT_TRUE(v.first);
        EXPECT_EQ(bits(*v.first), bits(*s->back())) << out.lines[line - 1].id << " at " << t;
      }
    }
    EXPECT_EQ(line, out.lines.size());
  }
  // The bars closing at 10:04:59, 10:09:59, 10:14:59 and 10:19:59. The count proves that the batch
  // comparison really ran.
  EXPECT_EQ(closed_bars_checked, 4U);
}

TEST(LiveSeriesTest, ARunStartOnAWholeMinuteHasAPrefixOfMinutesOnly) {
  const Market& m = market();
  const auto from = i14_to_utc(i14(20241106, 100000));
  const auto to = i14_to_utc(i14(20241106, 100300));
  ASSERT_TRUE(from && to);
  const std::vector<SubBar> whole = build_prefix(m.minutes, m.v2, *from, *to, i14(20241106, 100300));
  // The end is exclusive: 10:00, 10:01 and 10:02 are complete minutes before 10:03:00, and no
  // seconds are needed.
  ASSERT_EQ(whole.size(), 3U);
  EXPECT_EQ(whole[2].time, i14(20241106, 100200));
  const auto part_to = i14_to_utc(i14(20241106, 100310));
  const std::vector<SubBar> part =
      build_prefix(m.minutes, m.v2, *from, *part_to, i14(20241106, 100310));
  // Three whole minutes, then the ten seconds from 10:03:00 to 10:03:09. The unfinished minute
  // must come from seconds, since its minute bar would already hold prices from after the start.
  ASSERT_EQ(part.size(), 13U);
  EXPECT_EQ(part[3].time, i14(20241106, 100300));
  EXPECT_EQ(part[12].time, i14(20241106, 100309));
  // A range whose end lies before its start yields an empty prefix.
  EXPECT_TRUE(build_prefix(m.minutes, m.v2, *to, *from, i14(20241106, 100000)).empty());
}

TEST(LiveSeriesTest, ALaterParentBarStartsTheRowsAtItsOwnStart) {
  const Market& m = market();
  // The run started in an earlier bar: the chunk from 10:07:30 needs the
  // seconds of 10:05:00-10:07:29 for its forming bar.
  const LiveSeriesOut out = build_live_series(
      m.parents5, m.minutes, m.v2,
      options_of({condition("sma", {{"period1", 3}})}, i14(20241106, 100000),
                 i14(20241106, 100730), i14(20241106, 100800)));
  ASSERT_EQ(out.error, std::nullopt);
  ASSERT_EQ(out.forming.size(), 30U);
  // Row 0 is 10:07:30 and includes that second in full. The rule that counts just the open applies
  // to the run start's second, which was 10:00:00.
  EXPECT_EQ(out.forming[0],
            m.aggregate(i14(20241106, 100500), i14(20241106, 100730), "2024-11-06 10:05"));
  EXPECT_EQ(out.bucket_start_i14[29], i14(20241106, 100500));
}

TEST(LiveSeriesTest, ErrorOutcomesKeepTheClassesAndTheDefaultLines) {
  const Market& m = market();
  const std::vector<IndicatorCondition> conditions = {condition("sma", {{"period1", 3}}),
                                                      condition("ir")};
  struct Case {
    const char* what;
    std::span<const OhlcBar> parents;
    int64_t run_start, from, to;
    std::optional<std::string> error;
  };
  const std::span<const OhlcBar> all = m.parents5;
  // Parents that end on 2024-11-06 at 10:00.
  const auto early_end = static_cast<size_t>(
      std::find_if(all.begin(), all.end(),
                   [](const OhlcBar& p) { return utc_to_i14(p.datetime) >= i14(20241106, 100000); }) -
      all.begin());
  // The last case passes no parents and still expects no error: a chunk that ends before the run
  // start has to be settled before the parents are looked at. In the others the error text is part
  // of the contract and is compared in full.
  const std::vector<Case> cases = {
      {"run start 0", all, 0, i14(20241106, 92900), i14(20241106, 93000),
       "時刻が不正です (run_start=0 to=20241106093000)"},
      {"no parents", {}, i14(20241106, 92900), i14(20241106, 92900), i14(20241106, 93000),
       "親足列が空です"},
      {"run start before the data", all, i14(20241104, 120000), i14(20241106, 92900),
       i14(20241106, 93000), "再生開始を含む親足がありません（データ先頭より前）"},
      {"chunk after the last parent", all.first(early_end), i14(20241106, 92900),
       i14(20241106, 100500), i14(20241106, 100510),
       "chunk の先頭に対応する親足がありません（範囲より前 / データ末尾を越えた）"},
      {"chunk wholly before the run start", {}, i14(20241106, 100000), i14(20241106, 92900),
       i14(20241106, 93000), std::nullopt},
  };
  for (const Case& c : cases) {
    const LiveSeriesOut out =
        build_live_series(c.parents, m.minutes, m.v2, options_of(conditions, c.run_start, c.from, c.to));
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_EQ(out.classes.size(), 3U) << c.what;
    // The names come from the conditions alone, so they are the same with and without parents. A
    // bare "ir" takes the window 09:00-09:30.
    EXPECT_EQ(names_of(out), (std::vector<std::string>{"SMA(3)", "IR High(09:00-09:30)",
                                                        "IR Low(09:00-09:30)"}))
        << c.what;
    // The chunks last either one minute, which is 100 in packed form and gives 60 rows, or ten
    // seconds.
    expect_default_outcome(out, c.from + 100 == c.to ? 60 : 10);
  }
}

TEST(LiveSeriesTest, AChunkWithoutSecondsHasNothingPerSecond) {
  const Market& m = market();
  // 07:00 lies between the sessions.
  const LiveSeriesOut out = build_live_series(
      m.parents5, m.minutes, m.v2,
      options_of({condition("sma")}, i14(20241106, 70000), i14(20241106, 70000),
                 i14(20241106, 71000)));
  // An empty stretch of time is no error. The line is still announced, just with no values.
  EXPECT_EQ(out.error, std::nullopt);
  ASSERT_EQ(out.lines.size(), 1U);
  EXPECT_TRUE(out.lines[0].values.empty());
  EXPECT_TRUE(out.forming.empty());
  EXPECT_TRUE(out.bar_i14.empty());
}

TEST(LiveSeriesTest, OpeningRangeWindowsFromTheEntryAndFromTheConditions) {
  const Market& m = market();
  using zu225_vavivavu::models::backtest::EntryKind;
  // Parents and timeframe have to change together, so tf 1 passes the minutes themselves as
  // parents. The run starts with the chunk at 10:00:00, which leaves no rows in the BeforeStart
  // state.
  const auto run = [&](EntryKind signal, uint32_t tf, std::optional<std::string> start,
                       std::optional<std::string> end, std::vector<IndicatorCondition> conditions) {
    LiveSeriesOptions o = options_of(std::move(conditions), i14(20241106, 100000),
                                     i14(20241106, 100000), i14(20241106, 100010), tf);
    o.entry_signal = signal;
    o.ir_start = std::move(start);
    o.ir_end = std::move(end);
    return build_live_series(tf == 1 ? std::span<const OhlcBar>(m.minutes) : m.parents5, m.minutes,
                             m.v2, o);
  };
  // An IR entry with neither bound given falls back to 09:00-09:30. Its names carry an inner
  // IR(...), unlike those that come from a condition.
  LiveSeriesOut out = run(EntryKind::IrPullback, 1, std::nullopt, std::nullopt, {});
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"IR High(IR(09:00-09:30))",
                                                      "IR Low(IR(09:00-09:30))"}));
  EXPECT_EQ(out.lines[0].id, "1|ir|09:00-09:30|high");
  EXPECT_EQ(out.classes[1], (LiveClass{"1|ir|09:00-09:30|low", "IR Low(IR(09:00-09:30))",
                                       LiveClassKind::Live}));
  // With just one of the two bounds given there is no entry window at all; the missing end is not
  // filled in.
  EXPECT_TRUE(names_of(run(EntryKind::IrBreakout, 5, "09:00", std::nullopt, {})).empty());
  EXPECT_EQ(names_of(run(EntryKind::IrBreakout, 5, "09:00", "09:15", {})),
            (std::vector<std::string>{"IR High(IR(09:00-09:15))", "IR Low(IR(09:00-09:15))"}));
  // An "ir" condition of another timeframe still draws its window, keyed
  // with the chart's; the entry's window and a repeat are drawn once.
  out = run(EntryKind::IrBreakout, 5, "09:00", "09:30",
            {condition("ir", {}, 60), condition("ir", {{"ir_start", "09:00"}, {"ir_end", "09:30"}}),
             condition("IR", {{"ir_end", "10:00"}})});
  // The entry's window comes first. The first two conditions resolve to that same 09:00-09:30 and
  // add nothing, while the third, matched despite its capitals, takes the default start and gives
  // 09:00-10:00.
  EXPECT_EQ(names_of(out),
            (std::vector<std::string>{"IR High(IR(09:00-09:30))", "IR Low(IR(09:00-09:30))",
                                      "IR High(09:00-10:00)", "IR Low(09:00-10:00)"}));
  EXPECT_EQ(out.lines[2].id, "5|ir|09:00-10:00|high");
  ASSERT_EQ(out.error, std::nullopt);
  // The chunk lies in the minute 10:00, the closing minute of the longer window, and its lines
  // have values there too.
  for (const LiveLine& l : out.lines) {
    for (const auto& v : l.values) EXPECT_EQ(v.second, ValueState::Ok) << l.id;
  }
}

TEST(LiveSeriesTest, DuringTheClosingMinuteTheRangeWidensWithTheFormingBar) {
  const Market& m = market();
  const LiveSeriesOut out = build_live_series(
      m.parents5, m.minutes, m.v2,
      options_of({condition("ir")}, i14(20241106, 92950), i14(20241106, 92950),
                 i14(20241106, 93200)));
  ASSERT_EQ(out.error, std::nullopt);
  ASSERT_EQ(out.lines.size(), 2U);
  const ind::IrLevelsByDate full = ind::calc_ir_by_date(m.minutes, "09:00", "09:30");
  // The end minute belongs to the window, so an end of 09:29 gives the levels without the bar of
  // 09:30. They are the base that the forming bar widens.
  const ind::IrLevelsByDate before_end = ind::calc_ir_by_date(m.minutes, "09:00", "09:29");
  const ind::IrLevels previous_day = full.at("2024-11-05");
  const ind::IrLevels today = full.at("2024-11-06");
  const ind::IrLevels today_so_far = before_end.at("2024-11-06");
  // Ten seconds before 09:30, the sixty of the closing minute, and sixty after it, one group for
  // each branch below.
  ASSERT_EQ(out.bar_i14.size(), 130U);
  for (size_t j = 0; j < out.bar_i14.size(); ++j) {
    const int64_t t = out.bar_i14[j];
    double high = today.ir_high;
    double low = today.ir_low;
    // Until the closing minute begins, the levels of the day before still apply, although most of
    // today's window has passed.
    if (t < i14(20241106, 93000)) {
      high = previous_day.ir_high;
      low = previous_day.ir_low;
    } else if (t < i14(20241106, 93100)) {
      // The 5-minute bucket starts at 09:30:00, so during this minute the forming bar holds just
      // the closing minute's seconds. Reading the finished 09:30 bar instead would show prices
      // from the future.
      const LiveBar f = m.aggregate(i14(20241106, 93000), t, "");
      high = std::max(today_so_far.ir_high, f.high);
      low = std::min(today_so_far.ir_low, f.low);
    }
    EXPECT_EQ(out.lines[0].values[j], (std::pair<std::optional<double>, ValueState>{high, ValueState::Ok})) << t;
    EXPECT_EQ(out.lines[1].values[j], (std::pair<std::optional<double>, ValueState>{low, ValueState::Ok})) << t;
  }

  // With the end at midnight the levels of the minutes before never apply.
  const LiveSeriesOut midnight = build_live_series(
      m.parents5, m.minutes, m.v2,
      options_of({condition("ir", {{"ir_start", "00:00"}, {"ir_end", "00:00"}})},
                 i14(20241106, 0), i14(20241106, 0), i14(20241106, 10)));
  ASSERT_EQ(midnight.error, std::nullopt);
  for (size_t j = 0; j < midnight.bar_i14.size(); ++j) {
    // The window is the single minute 00:00, so nothing but the forming bar can set its levels,
    // and they move with it from the first second.
    EXPECT_EQ(midnight.lines[0].values[j].first, midnight.forming[j]->high);
    EXPECT_EQ(midnight.lines[1].values[j].first, midnight.forming[j]->low);
  }
}

TEST(LiveSeriesTest, ClassesOfPbTrendHlBandAndRepeatedConditions) {
  const Market& m = market();
  LiveSeriesOptions o = options_of(
      {condition("pb_trend", {{"period1", 7}}), condition("pb_trend", {{"period1", 7}}),
       condition("pb_trend"), condition("sma", {{"period1", 3}}),
       condition("sma", {{"period1", 3}}), condition("rsi", {}, 60), condition("unknown")},
      i14(20241106, 100000), i14(20241106, 100000), i14(20241106, 100010));
  o.hl_band_length = 20;
  const LiveSeriesOut out = build_live_series(m.parents5, m.minutes, m.v2, o);
  using K = LiveClassKind;
  // The second pb_trend has the same id as the first and is dropped, yet it is counted, so the
  // third is #3. The rsi of another timeframe and the unknown indicator leave no class.
  const std::vector<LiveClass> expected = {
      {"5|pb_trend|p1=7,cond=above,th=-,sell=-,sellth=-|bg_buy", "PB BG #1 Buy(7)", K::Unsupported},
      {"5|pb_trend|p1=7,cond=above,th=-,sell=-,sellth=-|bg_sell", "PB BG #1 Sell(7)", K::Unsupported},
      {"5|pb_trend|p1=25,cond=above,th=-,sell=-,sellth=-|bg_buy", "PB BG #3 Buy(25)", K::Unsupported},
      {"5|pb_trend|p1=25,cond=above,th=-,sell=-,sellth=-|bg_sell", "PB BG #3 Sell(25)", K::Unsupported},
      {"5|sma|p1=3|line1", "SMA(3)", K::Live},
      {"5|hlband|len=20|high", "HLBand High(20)", K::Static},
      {"5|hlband|len=20|low", "HLBand Low(20)", K::Static},
  };
  EXPECT_EQ(out.classes, expected);
  // A repeated condition shares one class but keeps a line of its own, so lines can outnumber the
  // live classes. Static and unsupported classes have no line.
  ASSERT_EQ(out.lines.size(), 2U);
  EXPECT_EQ(out.lines[0].id, out.lines[1].id);
  EXPECT_EQ(out.lines[0].values, out.lines[1].values);

  // A length of 0 switches the band off, and a filter without a value counts as no conditions.
  o.hl_band_length = 0;
  o.indicator_filter.reset();
  EXPECT_TRUE(build_live_series(m.parents5, m.minutes, m.v2, o).classes.empty());
}

TEST(LiveSeriesTest, VwapOverAFileWithoutVolumesHasNoValue) {
  const Market& m = market();
  const LiveSeriesOut out = build_live_series(
      m.parents5, m.minutes, m.v1,
      options_of({condition("vwap"), condition("sma", {{"period1", 3}})}, i14(20241106, 100000),
                 i14(20241106, 95950), i14(20241106, 100100)));
  ASSERT_EQ(out.error, std::nullopt);
  ASSERT_EQ(out.lines.size(), 2U);
  ASSERT_EQ(out.bar_i14.size(), 70U);
  for (size_t j = 0; j < 70; ++j) {
    // Ten seconds precede the run start at 10:00:00. From then on the state names the missing
    // volumes, while the SMA beside it goes on as usual.
    const ValueState before = j < 10 ? ValueState::BeforeStart : ValueState::NoVolume;
    EXPECT_EQ(out.lines[0].values[j],
              (std::pair<std::optional<double>, ValueState>{std::nullopt, before}));
    EXPECT_EQ(out.lines[1].values[j].second, j < 10 ? ValueState::BeforeStart : ValueState::Ok);
  }
}

TEST(LiveSeriesTest, TimeConversions) {
  // Zero, negative numbers and dates or hours that do not exist, such as 30 February or 24:30,
  // give no value instead of rolling over to the next day.
  EXPECT_EQ(i14_to_utc(0), std::nullopt);
  EXPECT_EQ(i14_to_utc(-20241106093000), std::nullopt);
  EXPECT_EQ(i14_to_utc(20240230093000), std::nullopt);
  EXPECT_EQ(i14_to_utc(20241106243000), std::nullopt);
  const auto t = i14_to_utc(20241106093015);
  ASSERT_TRUE(t);
  // Japan is nine hours ahead of UTC, so 09:30:15 becomes 00:30:15 of the same date.
  EXPECT_EQ(*t, (ct::DateTime{{2024, 11, 6}, 0, 30, 15}));
  EXPECT_EQ(utc_to_i14(*t), 20241106093015);
  EXPECT_EQ(fmt_parent_dt(*t), "2024-11-06 09:30");
}

}  // namespace
