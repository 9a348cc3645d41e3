/*
 * Checks how conditions set on a higher timeframe pass or fail at a given minute, with times
 * packed as decimal digits: year, month, day, hour, minute and, where needed, second. Bar
 * conditions normally look at the bar before the one the minute falls in, PB-trend conditions at
 * the latest event out by then, and in both a lack of data counts as a pass. Small builders make
 * conditions, providers and entries; an entry pairs its conditions with providers by position, and
 * a context combines the entries. The tests climb from single judgements to whole contexts and the
 * debug line, then run the same data as records and as columns side by side.
 */
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu225_vavivavu/testing/condition_sides.hpp"

namespace {

using zu225_vavivavu::engine::indicators::mtf_filter::tf_bar_open_i12;

// A bar's label can carry the previous calendar date. The 1440-minute bar holding 10:00 on the 6th
// opens at 17:00 on the 5th. The 45-minute bar holding 00:10 opens at 23:45, which is nine steps
// of 45 minutes after 17:00; counting from midnight would give 00:00 instead.
TEST(TfBarOpen, LabelsOfTheBarContainingAMinute) {
  struct Case {
    uint32_t timeframe;
    int64_t t;
    std::optional<int64_t> open;
  };
  // The rows expecting nullopt are a timeframe of 0 and numbers refused as minutes: minute 60,
  // hour 24, 30 February, the year 1899 and a negative value. As plain integers they look like any
  // other, so the fields have to be checked one by one.
  const Case cases[] = {
      {1, 202411061037, 202411061037},
      {1440, 202411061000, 202411051700},
      {45, 202411060010, 202411052345},
      {60, 202411061060, std::nullopt},
      {0, 202411061000, std::nullopt},
      {60, 202411062400, std::nullopt},
      {60, 202402301000, std::nullopt},
      {60, 189911061000, std::nullopt},
      {5, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tf_bar_open_i12(c.timeframe, c.t), c.open) << c.timeframe << " " << c.t;
  }
}

TEST(TfBarOpen, TimeframeSwitchesAndThreadsKeepTheirOwnCache) {
  // Alternating timeframes re-tags the cache each time and stays right.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(tf_bar_open_i12(45, 202411060010), 202411052345);
    EXPECT_EQ(tf_bar_open_i12(1440, 202411061000), 202411051700);
    // Same question as the first one of the round, now with the daily bar asked in between. A
    // cache matched without its timeframe could hand back 17:00 here.
    EXPECT_EQ(tf_bar_open_i12(45, 202411060010), 202411052345);
  }
  std::vector<std::thread> threads;
  // One int per thread, sized before any thread starts, so each thread writes its own element and
  // nothing reallocates. A vector<bool> packs its elements into shared bytes, and concurrent
  // writes to it would be a data race.
  std::vector<int> ok(8, 0);
  for (size_t k = 0; k < ok.size(); ++k) {
    // k is copied because the loop goes on changing it while the thread runs. ok is taken by
    // reference, which holds because the threads are joined before it goes out of scope.
    threads.emplace_back([k, &ok] {
      // Even threads use 45 and expect 23:45, odd ones use 60 and expect 00:00 for the same
      // minute. If one thread's cached bar leaked into another, the wrong open would show up.
      const uint32_t tf = k % 2 == 0 ? 45 : 60;
      bool good = true;
      for (int i = 0; i < 200; ++i) {
        // &= does not short-circuit, so the call is made in all 200 rounds even after a mismatch.
        good &=
            tf_bar_open_i12(tf, 202411060010) == (tf == 45 ? std::optional<int64_t>(202411052345)
                                                           : std::optional<int64_t>(202411060000));
      }
      ok[k] = good ? 1 : 0;
    });
  }
  // Joining comes first: it makes the writes to ok visible to this thread, and destroying a
  // std::thread that is still joinable would terminate the program.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// ---------------------------------------------------------------------------
// Judging conditions on a higher timeframe

namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace mtf = zu225_vavivavu::engine::indicators::mtf_filter;
using mtf::MtfFilterCtx;
using mtf::MtfTimeframeData;
using mtf::MtfValueProvider;
using zu225_vavivavu::engine::indicators::mtf_pb_events::PbTrendEvent;
using zu225_vavivavu::engine::indicators::mtf_pb_events::TimedPbTrendEvents;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

using zu225_vavivavu::testing::condition_sides::word_side;

// Sets one word and one threshold only. The sell's own word and threshold and the cross settings
// keep their defaults, and tests that need them assign them on the returned object.
IndicatorCondition condition(std::string indicator, std::string word,
                             std::optional<double> threshold, uint32_t timeframe) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.threshold = threshold;
  c.timeframe = timeframe;
  return c;
}

// 60-minute bars labelled 08:00, 09:00 and 10:00 whose line 1 is 10, 20, 30.
MtfValueProvider hourly_series() {
  MtfValueProvider::Series s{.times = {202411060800, 202411060900, 202411061000},
                             .prices = {100, 101, 102}};
  s.computed.values = {10.0, 20.0, 30.0};
  return {s};
}

// Conditions and providers are matched by index. Their lengths are not checked here, and one test
// below relies on passing lists of different length.
MtfTimeframeData entry(uint32_t timeframe, std::vector<IndicatorCondition> conditions,
                       std::vector<MtfValueProvider> providers, std::string logic = "and") {
  return {.conditions = std::move(conditions),
          .logic = std::move(logic),
          .providers = std::move(providers),
          .timeframe = timeframe};
}

// Labels are opening times. At 10:00 the bar labelled 10:00 has only just opened, so 09:00 with
// value 20 is judged; a minute earlier 09:00 is still running and 08:00 with value 10 is judged.
TEST(MtfFilter, JudgesTheLastBarClosedAtTheMinute) {
  const MtfValueProvider provider = hourly_series();
  const auto& s = std::get<MtfValueProvider::Series>(provider.data);
  // The value of the judged bar v satisfies lo < v < hi.
  const auto judged_between = [&s](int64_t t, double lo, double hi) {
    // The negated second call matters: "above_value" also passes when there is nothing to judge,
    // so only the failure against hi proves that a bar was really read.
    return mtf::evaluate_continuous(word_side("above_value", lo), s.times, s.computed, s.prices,
                                    t) &&
           !mtf::evaluate_continuous(word_side("above_value", hi), s.times, s.computed, s.prices,
                                     t);
  };
  EXPECT_TRUE(judged_between(202411061000, 15, 25));  // on 09:00
  EXPECT_TRUE(judged_between(202411060959, 5, 15));   // on 08:00
  EXPECT_TRUE(judged_between(202411060830, 5, 15));   // inside the first bar: on 08:00
  EXPECT_TRUE(judged_between(202411061230, 15, 25));  // after the last label: on 09:00
  // Before the first bar: passes unjudged.
  EXPECT_TRUE(mtf::evaluate_continuous(word_side("above_value", 1000.0), s.times, s.computed,
                                       s.prices, 202411060730));
  // No bars, or closes that do not reach the judged bar: passes.
  EXPECT_TRUE(mtf::evaluate_continuous(word_side("above_value", 1000.0), {}, s.computed, s.prices,
                                       202411061000));
  // At 10:00 the judged bar has index 1, but only index 0 has a close. A threshold of 1000 would
  // fail if the bar were judged, so the pass shows that it was not.
  const std::vector<double> short_prices = {100};
  EXPECT_TRUE(mtf::evaluate_continuous(word_side("above_value", 1000.0), s.times, s.computed,
                                       short_prices, 202411061000));
  // The price words compare the judged bar's close: 101 against line 1 = 20.
  EXPECT_TRUE(mtf::evaluate_continuous(word_side("above", std::nullopt), s.times, s.computed,
                                       s.prices, 202411061000));

  // Through the context, with the sell's own threshold.
  IndicatorCondition c = condition("rsi", "above_value", 15, 60);
  c.threshold2 = 25;
  const MtfFilterCtx ctx{{entry(60, {c}, {provider})}};
  EXPECT_TRUE(ctx.evaluate_with_i14(202411061000, true, 0));
  EXPECT_FALSE(ctx.evaluate_with_i14(202411061000, false, 0));
  EXPECT_TRUE(ctx.evaluate(202411061000, true, 0));
  EXPECT_TRUE(ctx.evaluate_with_i14(202411060730, false, 0));
}

TEST(MtfFilter, EntriesCombineByTheirLogicAndAllMustPass) {
  // At 10:00 the judged value is 20, so a threshold of 5 passes and one of 50 fails.
  const IndicatorCondition pass = condition("rsi", "above_value", 5, 60);
  const IndicatorCondition fail = condition("rsi", "above_value", 50, 60);
  const int64_t t = 202411061000;
  const auto ctx_of = [](std::vector<MtfTimeframeData> entries) { return MtfFilterCtx{entries}; };
  const MtfValueProvider p = hourly_series();

  // A context without entries lets everything through.
  EXPECT_TRUE(ctx_of({}).evaluate_with_i14(t, true, 0));
  EXPECT_FALSE(ctx_of({entry(60, {pass, fail}, {p, p})}).evaluate_with_i14(t, true, 0));
  EXPECT_TRUE(ctx_of({entry(60, {pass, fail}, {p, p}, "or")}).evaluate_with_i14(t, true, 0));
  EXPECT_FALSE(ctx_of({entry(60, {fail, fail}, {p, p}, "or")}).evaluate_with_i14(t, true, 0));
  // Only the lowercase "or" selects OR. Any pass is not enough with "OR", which behaves like "and"
  // here.
  EXPECT_FALSE(ctx_of({entry(60, {pass, fail}, {p, p}, "OR")}).evaluate_with_i14(t, true, 0));
  // The OR entry passes, the next entry must pass as well.
  EXPECT_FALSE(ctx_of({entry(60, {pass, fail}, {p, p}, "or"), entry(240, {fail}, {p})})
                   .evaluate_with_i14(t, true, 0));
  // An entry without conditions is skipped; pairs count up to the shorter list.
  EXPECT_TRUE(ctx_of({entry(60, {}, {p}, "or"), entry(240, {pass, fail}, {p})})
                  .evaluate_with_i14(t, true, 0));

  const MtfFilterCtx mixed =
      ctx_of({entry(60, {pass, fail}, {p, p}, "or"), entry(120, {}, {}), entry(240, {fail}, {p})});
  // Results are listed per condition, before the entry's logic is applied. The entry without
  // conditions keeps an empty list in its place, so positions still match the entries.
  EXPECT_EQ(mixed.condition_results_with_i14_events_1s(t, std::nullopt, true, 0, {}),
            (std::vector<std::vector<bool>>{{true, false}, {}, {false}}));
  EXPECT_EQ(mixed.timeframes[0].condition_results_with_sidecar(t, std::nullopt, true, 0, {}),
            (std::vector<bool>{true, false}));
}

// The levels last_peak and last_bottom and the text datetime stay at their defaults. Tests that
// use them set them on the returned event.
PbTrendEvent event(int64_t minute, double trend, double peak_dir = 0, double bottom_dir = 0,
                   bool wave_down = false) {
  PbTrendEvent e;
  e.datetime_i = minute;
  e.trend = trend;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.wave_down = wave_down;
  return e;
}

// Passes neither event seconds nor a current second, so the event is picked by minute. The final
// 60 is the timeframe whose bar open the wave crosses compare against.
bool pb(std::string_view word, const std::vector<PbTrendEvent>& events, int64_t t,
        std::optional<double> threshold = std::nullopt, bool is_buy = true, double price = 0) {
  return mtf::evaluate_pb_trend_event_in_tf(word_side(word, threshold), events, std::nullopt,
                                            {is_buy, price, t, t, std::nullopt}, 60);
}

// The stored trend is not taken as it is: the peak and bottom sides, and for some cases the entry
// price, settle it before the word is judged.
TEST(MtfFilter, PbTrendConditionsReadTheCurrentEvent) {
  const int64_t t = 202411061030;
  EXPECT_TRUE(pb("uptrend", {}, t));
  EXPECT_TRUE(pb("uptrend", {event(202411061031, -1, -1, -1)}, t));  // only a later event
  // Effective up stays; a full trend without its sides settles to 0.
  EXPECT_TRUE(pb("effective_up_only", {event(202411061000, 0.5)}, t));
  // With both sides at 0 the stored 1.0 settles to 0, so "uptrend" fails, and the next check finds
  // that 0 within 0.1 of zero.
  EXPECT_FALSE(pb("uptrend", {event(202411061000, 1.0)}, t));
  EXPECT_TRUE(pb("between_value", {event(202411061000, 1.0)}, t, 0.1));
  // Peak side up with bottom side down keeps an effective 0.5.
  EXPECT_TRUE(pb("effective_up_only", {event(202411061000, 0.5, 1, -1)}, t));
  // A trend of 0.5 counts as effective up but falls short of a full uptrend.
  EXPECT_FALSE(pb("uptrend", {event(202411061000, 0.5, 1, -1)}, t));
  // Sides decide a full trend.
  EXPECT_TRUE(pb("uptrend", {event(202411061000, 0, 1, 0)}, t));
  EXPECT_TRUE(pb("downtrend", {event(202411061000, 0, -1, -1)}, t));
  // The latest event at or before t counts.
  EXPECT_TRUE(pb("downtrend", {event(202411060900, 0, 1, 1), event(202411061030, 0, 0, -1)}, t));
  // "between_value" uses the absolute threshold, bounds included.
  EXPECT_TRUE(pb("between_value", {event(202411061000, 0.3)}, t, -0.3));
  EXPECT_TRUE(pb("between_value", {event(202411061000, 0.2)}, t, -0.3));
  EXPECT_FALSE(pb("between_value", {event(202411061000, 0.4)}, t, -0.3));
  // Value words on the sides and the wave direction.
  EXPECT_TRUE(pb("line2_above_value", {event(202411061000, 0, 1, 0)}, t));
  // line2 reads the peak side, line3 the bottom side and line4 the wave direction, which is
  // negative when wave_down is set. Without a threshold a side of 1 is above and a side of 0 is
  // not.
  EXPECT_FALSE(pb("line3_above_value", {event(202411061000, 0, 1, 0)}, t));
  EXPECT_TRUE(pb("line4_below_value", {event(202411061000, 0, 0, 0, true)}, t));
  // An unknown word passes, whatever the event says.
  EXPECT_TRUE(pb("no_such_word", {event(202411061000, 0, -1, -1)}, t));

  // The price past the last peak lifts a buy's peak side, past the last
  // bottom a sell's bottom side.
  PbTrendEvent levels = event(202411061000, 0);
  // The trend and both sides start at 0, so only the price can move the result.
  levels.last_peak = 38'000;
  levels.last_bottom = 37'000;
  EXPECT_TRUE(pb("uptrend", {levels}, t, std::nullopt, true, 38'005));
  // The price must go beyond the level; a price equal to the peak leaves the side alone.
  EXPECT_FALSE(pb("uptrend", {levels}, t, std::nullopt, true, 38'000));
  EXPECT_TRUE(pb("downtrend", {levels}, t, std::nullopt, false, 36'995));
  // The bottom level acts for a sell only, so the same price below it does nothing for a buy.
  EXPECT_FALSE(pb("downtrend", {levels}, t, std::nullopt, true, 36'995));
  levels.last_peak = 0;  // a level of 0 is unknown
  // 38'005 is greater than 0, so comparing with the level without treating 0 as unknown would lift
  // the peak side.
  EXPECT_FALSE(pb("uptrend", {levels}, t, std::nullopt, true, 38'005));
}

TEST(MtfFilter, WaveCrossesCompareWithTheDirectionAtTheBarOpen) {
  const int64_t t = 202411061030;
  // The events below are placed around this open, 09:50 before it and 10:10 after it, so the test
  // stops here if the open is another minute.
  ASSERT_EQ(mtf::tf_bar_open_i12(60, t), 202411061000);
  const PbTrendEvent now_up = event(202411061010, 0);
  // No event before the 10:00 open: the direction there is 0.
  EXPECT_TRUE(pb("line4_cross_up_value", {now_up}, t));
  // The wave was already up before the open, so being up now is no cross.
  EXPECT_FALSE(pb("line4_cross_up_value", {event(202411060950, 0), now_up}, t));
  EXPECT_TRUE(pb("line4_cross_up_value", {event(202411060950, 0, 0, 0, true), now_up}, t));
  // An event at the open itself is not before it.
  EXPECT_TRUE(pb("line4_cross_up_value", {event(202411061000, 0, 0, 0, true), now_up}, t));
  EXPECT_TRUE(pb("line4_cross_down_value",
                 {event(202411060950, 0), event(202411061010, 0, 0, 0, true)}, t));
  EXPECT_FALSE(pb("line4_cross_down_value", {event(202411061010, 0)}, t));
}

TEST(MtfFilter, SecondTimedEventsDecideWhenGivenWithTheCurrentSecond) {
  const std::vector<PbTrendEvent> events = {event(202411061000, 0, -1, -1),
                                            event(202411061030, 0, 1, 0)};
  // Runs parallel to events, one time for each. The second event comes out 45 seconds into its
  // minute, so between 10:30:00 and 10:30:44 judging by second and judging by minute give
  // different answers.
  const std::vector<int64_t> seconds = {20241106100000, 20241106103045};
  const int64_t t = 202411061030;
  const auto judge = [&](std::optional<std::span<const int64_t>> s, bool use, int64_t now) {
    // Unused seconds are not handed in.
    return mtf::evaluate_pb_trend_event_in_tf(word_side("uptrend", std::nullopt), events,
                                              use ? s : std::nullopt, {true, 0, t, t, now}, 60);
  };
  EXPECT_FALSE(judge(seconds, true, 20241106103044));  // the 10:30 event is not out yet
  EXPECT_TRUE(judge(seconds, true, 20241106103045));
  EXPECT_TRUE(judge(seconds, false, 20241106103044));  // by minute
  // One second for two events does not match, so the choice falls back to the minute. By second,
  // the 10:00 event would be current and "uptrend" would fail.
  EXPECT_TRUE(judge(std::span<const int64_t>(seconds).first(1), true, 20241106103044));
  EXPECT_TRUE(mtf::evaluate_pb_trend_event_in_tf(word_side("uptrend", std::nullopt), events,
                                                 seconds, {true, 0, t, t, 20241106095959}, 60));

  // Through an entry: the second-timed events replace the entry's own when
  // they are not empty and the second is known.
  const IndicatorCondition c = condition("pb_trend", "uptrend", std::nullopt, 60);
  // The entry's own event is up, while the second-timed list is still down at 10:30:44. A false
  // result can therefore only come from the second-timed list.
  const MtfFilterCtx ctx{
      {entry(60, {c}, {MtfValueProvider{MtfValueProvider::Events{{event(t, 0, 1, 0)}}}})}};
  // The outer list has one element per entry and the inner one an element per condition, in the
  // same order as the context.
  const std::vector<mtf::TimeframeEvents1s> sidecar = {{TimedPbTrendEvents{events, seconds}}};
  const std::vector<mtf::TimeframeEvents1s> empty_sidecar = {{TimedPbTrendEvents{}}};
  EXPECT_TRUE(ctx.evaluate_with_i14(t, true, 0));
  EXPECT_FALSE(ctx.evaluate_with_i14_events_1s(t, 20241106103044, true, 0, sidecar));
  EXPECT_TRUE(ctx.evaluate_with_i14_events_1s(t, 20241106103045, true, 0, sidecar));
  EXPECT_TRUE(ctx.evaluate_with_i14_events_1s(t, std::nullopt, true, 0, sidecar));
  EXPECT_TRUE(ctx.evaluate_with_i14_events_1s(t, 20241106103044, true, 0, empty_sidecar));
  EXPECT_EQ(ctx.condition_results_with_i14_events_1s(t, 20241106103044, true, 0, sidecar),
            (std::vector<std::vector<bool>>{{false}}));
  EXPECT_EQ(
      ctx.timeframes[0].condition_results_with_sidecar(t, 20241106103044, true, 0, sidecar[0]),
      (std::vector<bool>{false}));
}

TEST(MtfFormatDebug, OneLineAccountingForEveryCondition) {
  const IndicatorCondition rsi = condition("rsi", "below_value", 30, 240);
  // 07:00 is before the first bar, so the source reads "warmup" and the result is OK. The 240
  // minutes are printed as 4h.
  MtfFilterCtx ctx{{entry(240, {rsi}, {hourly_series()})}};
  EXPECT_EQ(mtf::format_mtf_debug(ctx, 202411060700, true, 38'000),
            "MTF [AND] RSI tf=4h TH=30.0 src=warmup [below_value] → OK");
  // Without a threshold the TH field disappears instead of showing a default.
  ctx.timeframes[0].conditions[0].threshold.reset();
  EXPECT_EQ(mtf::format_mtf_debug(ctx, 202411060700, true, 38'000),
            "MTF [AND] RSI tf=4h src=warmup [below_value] → OK");

  // A series after its first bar, and a PB-trend condition with a sell word.
  MtfValueProvider with_lines = hourly_series();
  auto& s = std::get<MtfValueProvider::Series>(with_lines.data);
  s.computed.line2 = zu225_vavivavu::engine::indicators::IndicatorSeries{1.0, 2.5, std::nullopt};
  IndicatorCondition sma = condition("sma", "above_value", 25, 60);
  IndicatorCondition pb_cond = condition("pb_trend", "line4_cross_up_value", 0.5, 1440);
  // With is_buy false this word and threshold2 replace the buy's pair, both in the judgement and
  // in the printed line.
  pb_cond.sell_condition = "line4_cross_down_value";
  pb_cond.threshold2 = -0.5;
  PbTrendEvent e = event(202411061010, -0.5, 1, -1, true);
  e.datetime = "2024-11-06 10:10";
  e.last_bottom = 37'990.4;
  ctx = MtfFilterCtx{{entry(60, {sma}, {with_lines}, "or"),
                      entry(1440, {pb_cond}, {MtfValueProvider{MtfValueProvider::Events{{e}}}}),
                      entry(45, {}, {})}};
  // At 10:30 the SMA reads the 09:00 bar, and 20 is not above 25, hence NG. The daily bar opened
  // at 17:00 the day before with no event before it, so the earlier direction is +0 and the wave
  // now down counts as a cross. The tag shows the first entry's logic, the entry without
  // conditions adds nothing, and 38'012.5 is printed as 38012.
  EXPECT_EQ(
      mtf::format_mtf_debug(ctx, 202411061030, false, 38'012.5),
      "MTF [OR] SMA tf=1h L1=20.00 L2=2.50 TH=25.0 src=prev_bar[1] [above_value] → NG / "
      "PB_TREND tf=日足 ev=2024-11-06 10:10 dir=down T=-0.5 PD=+1 BD=-1 bot=37990 entry=38012 "
      "TH=-0.5 prev_sp@TF_open=+0 src=events [line4_cross_down_value] → OK");
  // Before every event.
  ctx.timeframes.erase(ctx.timeframes.begin());
  // The only event is at 10:10, so at 10:00 the event reads "warmup" and the condition passes.
  // With the "or" entry erased, the PB-trend entry comes first and its logic gives the tag.
  EXPECT_EQ(mtf::format_mtf_debug(ctx, 202411061000, true, 38'000),
            "MTF [AND] PB_TREND tf=日足 ev=warmup entry=38000 TH=+0.5 prev_sp@TF_open=+0 "
            "src=events [line4_cross_up_value] → OK");
  // Nothing to account for.
  EXPECT_EQ(mtf::format_mtf_debug(MtfFilterCtx{}, 202411061000, true, 0), "");
  // A provider without a condition prints nothing, not even the MTF prefix.
  EXPECT_EQ(mtf::format_mtf_debug(MtfFilterCtx{{entry(60, {}, {hourly_series()})}}, 202411061000,
                                  true, 0),
            "");
}


// ---------------------------------------------------------------------------
// A series given as columns judges as its record does

namespace ind = zu225_vavivavu::models::indicators;
using ind::IndicatorSeries;

// Keeps two kinds of absence apart: a line that does not exist stays nullopt, while a missing
// element inside a line becomes kAbsent at its index.
std::optional<ind::IndicatorColumn> column_of(const std::optional<IndicatorSeries>& s) {
  if (!s) return std::nullopt;
  ind::IndicatorColumn c(s->size(), ind::kAbsent);
  for (size_t i = 0; i < s->size(); ++i) {
    if ((*s)[i]) c[i] = *(*s)[i];
  }
  return c;
}

// The record's lines as the columns a run builds: an absent element is
// kAbsent, a NaN value stays a plain NaN.
filter::IndicatorColumns columns_of(const filter::ComputedIndicator& r) {
  filter::IndicatorColumns c;
  // A series always yields a column, an empty one included, so the dereference holds for a record
  // without values.
  c.values = *column_of(r.values);
  c.line2 = column_of(r.line2);
  c.line3 = column_of(r.line3);
  c.hist = column_of(r.hist);
  c.line4 = column_of(r.line4);
  c.line5 = column_of(r.line5);
  c.line6 = column_of(r.line6);
  // The count column is created only if the record has one, so a missing count stays distinct from
  // a count whose elements are all missing.
  if (r.cross_count) {
    std::vector<int32_t>& counts = c.cross_count.emplace();
    for (const std::optional<int32_t>& k : *r.cross_count) {
      counts.push_back(k.value_or(filter::kNoCrossCount));
    }
  }
  return c;
}

// Compares the two forms with each other, not with fixed answers: 4 sets of lines, 23 words and 16
// minutes, each as a direct judgement and through a context for buy and sell.
TEST(MtfFilterColumns, JudgeLikeTheRecordAtEveryMinute) {
  const std::optional<double> none;
  const double nan = std::nan("");
  // Seven hourly bars from 08:00; the lines of each case over them.
  const std::vector<int64_t> times = {202411060800, 202411060900, 202411061000, 202411061100,
                                      202411061200, 202411061300, 202411061400};
  // Comparisons with the NaN close at 12:00 are false both ways, so the price words meet that case
  // too.
  const std::vector<double> prices = {50, 56, 44, 61, nan, 49, 52};
  struct Lines {
    const char* name;
    filter::ComputedIndicator computed;
  };
  std::vector<Lines> lines;
  {
    // An absent head, a NaN that is a value, both lines and their cross count.
    filter::ComputedIndicator c;
    c.values = {none, none, 55.0, 45.0, 60.0, nan, 52.0};
    c.line2 = IndicatorSeries{none, 50.0, 50.0, 50.0, nan, 50.0, 53.0};
    c.line3 = IndicatorSeries{none, none, none, 0.6, -0.6, 0.0, nan};
    c.cross_count = std::vector<std::optional<int32_t>>{none, none, 1, -1, 1, none, -1};
    lines.push_back({"absent_head", std::move(c)});
  }
  {
    // Lines shorter than the bars, and a count shorter still.
    filter::ComputedIndicator c;
    c.values = {40.0, 60.0, 45.0};
    c.line2 = IndicatorSeries{50.0, 50.0};
    c.cross_count = std::vector<std::optional<int32_t>>{-1};
    lines.push_back({"short", std::move(c)});
  }
  {
    // The PB-trend lines: trend, peak and bottom sides, wave, last peak and bottom.
    filter::ComputedIndicator c;
    c.values = {none, 0.5, 1.0, -0.5, nan, -1.0, 0.0};
    c.line2 = IndicatorSeries{none, 1.0, 1.0, -1.0, -1.0, 1.0, 1.0};
    c.line3 = IndicatorSeries{none, none, 1.0, -1.0, -1.0, -1.0, 1.0};
    c.line4 = IndicatorSeries{none, 1.0, -1.0, -1.0, 1.0, nan, 1.0};
    c.line5 = IndicatorSeries{none, 55.0, 55.0, 58.0, 58.0, 62.0, 62.0};
    c.line6 = IndicatorSeries{none, none, 44.0, 44.0, 46.0, 46.0, 48.0};
    lines.push_back({"pb_lines", std::move(c)});
  }
  // No lines at all, so every word meets bars that have closes but no values.
  lines.push_back({"no_values", filter::ComputedIndicator{}});

  struct Word {
    const char* word;
    std::optional<double> threshold;
    std::optional<uint64_t> lookback;
    std::optional<uint32_t> from, within;
  };
  const Word words[] = {
      {"above", {}, {}, {}, {}},
      {"below", {}, {}, {}, {}},
      {"above_line2", {}, {}, {}, {}},
      {"line1_above_line2", {}, {}, {}, {}},
      {"line1_below_line2", {}, {}, 1, 3},
      {"line1_above_line2", {}, {}, {}, 2},
      {"line2_above_line3", {}, {}, {}, {}},
      {"above_value", 50, {}, {}, {}},
      {"below_value", {}, {}, {}, {}},
      {"between_value", -1, {}, {}, {}},
      {"line3_above_value", 0.5, {}, {}, {}},
      {"cross_up", {}, {}, {}, {}},
      {"cross_down", {}, 2, {}, {}},
      {"price_cross_up", {}, {}, {}, {}},
      {"price_cross_down", {}, 3, {}, {}},
      {"cross_up_value", 50, {}, {}, {}},
      {"cross_down_value", 50, 2, {}, {}},
      {"line4_cross_up_value", 0, {}, {}, {}},
      {"line4_cross_down_value", 0, {}, {}, {}},
      {"line4_above_value", 0, {}, {}, {}},
      {"uptrend_effective", {}, {}, {}, {}},
      {"downtrend", {}, {}, {}, {}},
      {"no_such_word", {}, {}, {}, {}},
  };
  // Before the first bar, at and inside every bar, and after the last.
  std::vector<int64_t> minutes = {202411060730};
  for (const int64_t t : times) {
    minutes.push_back(t);
    // Adding 30 to the packed digits gives half past the hour only because each label ends in 00:
    // 0800 becomes 0830.
    minutes.push_back(t + 30);
  }
  minutes.push_back(202411061600);

  for (const Lines& l : lines) {
    MtfValueProvider::Series record{.times = times, .computed = l.computed, .prices = prices};
    MtfValueProvider::Series columns = record;
    // The record is emptied so that this provider can only be judged from its columns; leftover
    // values could hide a difference.
    columns.computed = {};
    columns.columns = columns_of(l.computed);
    for (const Word& w : words) {
      IndicatorCondition c = condition("rsi", w.word, w.threshold, 60);
      c.cross_lookback = w.lookback;
      c.cross_from = w.from;
      c.cross_within = w.within;
      const MtfFilterCtx on_record{{entry(60, {c}, {MtfValueProvider{record}})}};
      const MtfFilterCtx on_columns{{entry(60, {c}, {MtfValueProvider{columns}})}};
      for (const int64_t t : minutes) {
        const std::string what = std::string(l.name) + " " + w.word + " at " + std::to_string(t);
        EXPECT_EQ(
            mtf::evaluate_continuous(word_side(w.word, w.threshold, w.lookback, w.from, w.within),
                                     times, *columns.columns, prices, t),
            mtf::evaluate_continuous(word_side(w.word, w.threshold, w.lookback, w.from, w.within),
                                     times, record.computed, prices, t))
            << what;
        for (const bool is_buy : {true, false}) {
          EXPECT_EQ(on_columns.condition_results_with_i14_events_1s(t, std::nullopt, is_buy, 50, {}),
                    on_record.condition_results_with_i14_events_1s(t, std::nullopt, is_buy, 50, {}))
              << what << (is_buy ? " buy" : " sell");
          // The printed line also exposes differences that leave the verdict unchanged, such as a
          // value shown in one form and left out in the other.
          EXPECT_EQ(mtf::format_mtf_debug(on_columns, t, is_buy, 50),
                    mtf::format_mtf_debug(on_record, t, is_buy, 50))
              << what << (is_buy ? " buy" : " sell");
        }
      }
    }
  }
}

// An absent value and a NaN value differ in the verdict as well as in the text: the absent one
// passes as nothing to judge, while NaN is compared, and since NaN > 50 is false the condition
// fails.
TEST(MtfFilterColumns, DebugLineShowsANanValueAndLeavesAnAbsentOneOut) {
  MtfValueProvider::Series s{.times = {202411060800, 202411060900, 202411061000},
                             .prices = {100, 101, 102}};
  filter::IndicatorColumns c;
  // Index 0 is read at 09:30 and index 1 at 10:30, each being the bar before the one still
  // running. The 30.0 at index 2 is not reached.
  c.values = {ind::kAbsent, std::nan(""), 30.0};
  c.line2 = ind::IndicatorColumn{ind::kAbsent, 20.0, 20.0};
  s.columns = std::move(c);
  const MtfFilterCtx ctx{{entry(60, {condition("rsi", "above_value", 50, 60)}, {MtfValueProvider{s}})}};
  // On 08:00: nothing to show but the threshold; on 09:00: L1 is a NaN value.
  EXPECT_EQ(mtf::format_mtf_debug(ctx, 202411060930, true, 0),
            "MTF [AND] RSI tf=1h TH=50.0 src=prev_bar[0] [above_value] → OK");
  EXPECT_EQ(mtf::format_mtf_debug(ctx, 202411061030, true, 0),
            "MTF [AND] RSI tf=1h L1=NaN L2=20.00 TH=50.0 src=prev_bar[1] [above_value] → NG");
}

}  // namespace
