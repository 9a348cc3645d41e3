/*
 * Checks indicators that are updated one bar at a time, and the entry filters built on them. The
 * first tests feed bars to IndicatorRtState and compare its lines with batch calculations over the
 * same data, with plain hand-made series and with expected session resets. The later ones turn an
 * IndicatorCondition into a RuntimeFilterState, feed it parent closes and read the verdict from
 * evaluate_for. A filter has to be fed before it is evaluated, since its verdict rests on the
 * latest value and, for crosses, on a short history.
 */
#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::indicator_rt;
namespace ind = zu225_vavivavu::engine::indicators;
namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synth = zu225_vavivavu::testing::synthetic_bars;

// Parallel columns: index i is the same bar in every vector. The batch functions read whole
// columns while the runtime states take them row by row.
struct Columns {
  std::vector<double> highs, lows, closes, volumes;
  std::vector<int64_t> times;       // UTC seconds
  std::vector<std::string> labels;  // Japan time "%Y-%m-%d %H:%M"
};

// Every 11th minute over a week across the change of session hours: both
// sessions, many equal closes (5-yen ticks), and every fourth bar without
// volume.
Columns sample_bars() {
  synth::Options o;
  o.first = ct::Date{2024, 11, 1};
  o.last = ct::Date{2024, 11, 7};
  o.seed = 7;
  const std::vector<synth::OhlcBar> bars = synth::minute_bars(o);
  Columns c;
  for (size_t i = 0; i < bars.size(); i += 11) {
    const synth::OhlcBar& b = bars[i];
    c.highs.push_back(dec::to_f64_or_zero(b.high));
    c.lows.push_back(dec::to_f64_or_zero(b.low));
    c.closes.push_back(dec::to_f64_or_zero(b.close));
    // The close was pushed just above, so the size is this bar's 1-based number and bars 4, 8, 12
    // and so on get zero volume. Moving this line before that push would shift which bars are
    // empty.
    c.volumes.push_back(c.closes.size() % 4 == 0 ? 0.0 : static_cast<double>(b.volume));
    const int64_t t = ct::to_unix_seconds(b.datetime);
    c.times.push_back(t);
    // The label comes from the same instant as times, so the batch VWAP, which reads labels, and
    // the runtime VWAP, which reads UTC seconds, see the same session for a bar.
    c.labels.push_back(ct::format_date_time_minute(ct::jst_from_unix_seconds(t)));
  }
  return c;
}

// Comparing bit patterns is stricter than comparing doubles: it catches a difference in the last
// digit and tells 0.0 from -0.0.
uint64_t bits(double v) {
  return std::bit_cast<uint64_t>(v);
}

std::string show(const std::optional<double>& v) {
  return v ? std::to_string(*v) : std::string("none");
}

// The runtime states must reproduce the batch values exactly, not approximately, so the order of
// the floating-point operations matters as much as the formula. Changing how a sum is accumulated
// on one side can fail this test even when the mathematics is the same.
TEST(IndicatorRt, StatesMatchTheBatchSeriesAtEveryBar) {
  const Columns c = sample_bars();
  ASSERT_GT(c.closes.size(), 300u);
  struct Case {
    std::string name;
    IndicatorRtState state;
    // The batch series of the primary line, and of lines 2 and 3 when the
    // form has them.
    std::function<std::vector<ind::IndicatorSeries>(const Columns&)> batch;
  };
  // Wraps a calculation that returns one series in a one-element vector, so that the loop below
  // handles it like the stochastic with its three.
  const auto one = [](auto f) {
    return [f](const Columns& x) { return std::vector<ind::IndicatorSeries>{f(x)}; };
  };
  std::vector<Case> cases;
  // Period 0 is a case of its own here and in the next loops: it must never give a value, on
  // either side.
  for (uint64_t p : {0, 1, 2, 14}) {
    cases.push_back({"rsi " + std::to_string(p), IndicatorRtState{RsiRtState(p)},
                     one([p](const Columns& x) { return ind::calc_rsi(x.closes, p); })});
  }
  for (uint64_t p : {0, 1, 3, 20}) {
    cases.push_back({"sma " + std::to_string(p), IndicatorRtState{SmaRtState(p)},
                     one([p](const Columns& x) { return ind::calc_sma(x.closes, p); })});
  }
  for (uint64_t p : {0, 1, 5, 26}) {
    cases.push_back({"ema " + std::to_string(p), IndicatorRtState{EmaRtState(p)},
                     one([p](const Columns& x) { return ind::calc_ema(x.closes, p); })});
  }
  for (uint64_t p : {0, 1, 2, 9, 30}) {
    cases.push_back({"rci " + std::to_string(p), IndicatorRtState{RciRtState(p)},
                     one([p](const Columns& x) { return ind::calc_rci(x.closes, p); })});
  }
  // Besides the usual 12 and 26 this covers a zero on either side, which gives no value at all,
  // and a fast period longer than the slow one.
  for (auto [f, s] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 26}, {12, 0}, {12, 26}, {7, 3}}) {
    // The signal period of 9 is needed only to call the batch function; the runtime state has no
    // such period and just the macd line is compared.
    cases.push_back(
        {"macd " + std::to_string(f) + "," + std::to_string(s), IndicatorRtState{MacdRtState(f, s)},
         one([f, s](const Columns& x) { return ind::calc_macd(x.closes, f, s, 9).macd; })});
  }
  // A zero first period leaves every line empty, whereas a zero in either smoothing must still
  // leave some line with values, as the check at the end of the test demands.
  for (auto [k, sm, sl] : std::vector<std::array<uint64_t, 3>>{
           {0, 5, 4}, {1, 1, 1}, {9, 3, 3}, {14, 5, 4}, {14, 0, 4}, {14, 5, 0}}) {
    cases.push_back(
        {"stc " + std::to_string(k) + "," + std::to_string(sm) + "," + std::to_string(sl),
         IndicatorRtState{StcRtState(k, sm, sl)}, [k, sm, sl](const Columns& x) {
           const ind::StochasticSeries s =
               ind::calc_stochastic(x.highs, x.lows, x.closes, k, sm, sl);
           // The order fixes the meaning of the lines: k is compared with primary, d with line2
           // and slow_d with line3.
           return std::vector<ind::IndicatorSeries>{s.k, s.d, s.slow_d};
         }});
  }
  for (const char* mode : {"session", "day_start", "night_start"}) {
    cases.push_back({std::string("vwap ") + mode, IndicatorRtState{VwapRtState(mode)},
                     one([mode](const Columns& x) {
                       return ind::calc_vwap(x.highs, x.lows, x.closes, x.volumes, x.labels, mode);
                     })});
  }

  // Cases are taken by non-const reference because feeding a bar changes the state inside. Each
  // state sees the whole sample once, from a fresh start.
  for (Case& tc : cases) {
    const std::vector<ind::IndicatorSeries> want = tc.batch(c);
    size_t present = 0;
    for (size_t i = 0; i < c.closes.size(); ++i) {
      const bool has =
          tc.state.on_bar_full(c.highs[i], c.lows[i], c.closes[i], c.volumes[i], c.times[i]);
      const std::optional<double> got[3] = {tc.state.primary(), tc.state.line2(), tc.state.line3()};
      ASSERT_EQ(has, got[0].has_value()) << tc.name << " bar " << i;
      // Only as many lines are compared as the batch side returned, so the other lines of a
      // one-line indicator are not looked at.
      for (size_t line = 0; line < want.size(); ++line) {
        const std::optional<double>& w = want[line][i];
        // Presence is checked before the values, which also keeps the dereference below from
        // touching an empty optional.
        ASSERT_EQ(got[line].has_value(), w.has_value())
            << tc.name << " line " << line + 1 << " bar " << i << " got " << show(got[line]);
        if (w) {
          ++present;
          ASSERT_EQ(bits(*got[line]), bits(*w)) << tc.name << " line " << line + 1 << " bar " << i
                                                << ": " << *got[line] << " vs " << *w;
        }
      }
    }
    // A case that never has a value must be one that cannot.
    const bool never = tc.name.ends_with(" 0") || tc.name.starts_with("macd 0") ||
                       tc.name.starts_with("macd 12,0") || tc.name.starts_with("stc 0");
    // Counting the values that were compared keeps a case from passing merely because both sides
    // stayed empty. It works in the other direction too: a zero period that starts to give values
    // fails here.
    EXPECT_EQ(present == 0, never) << tc.name;
  }
}

TEST(IndicatorRt, ValuesOfPlainSeries) {
  struct Case {
    const char* name;
    IndicatorRtState state;
    std::vector<double> closes;
    double want;
  };
  // RSI is 100 when there are no losses, which includes closes that never move. For RCI, five
  // equal closes share the average rank 3, so the squared rank differences are 4 + 1 + 0 + 1 + 4 =
  // 10, and 1 - 6 * 10 / (5 * 24) = 0.5, hence 50.
  std::vector<Case> cases = {
      {"rsi of closes that never move",
       IndicatorRtState{RsiRtState(3)},
       {100, 100, 100, 100, 100},
       100.0},
      {"rsi of rising closes", IndicatorRtState{RsiRtState(3)}, {100, 101, 102, 103, 104}, 100.0},
      {"rsi of falling closes", IndicatorRtState{RsiRtState(3)}, {104, 103, 102, 101, 100}, 0.0},
      {"rci of equal closes", IndicatorRtState{RciRtState(5)}, {7, 7, 7, 7, 7, 7}, 50.0},
      {"rci of rising closes", IndicatorRtState{RciRtState(5)}, {1, 2, 3, 4, 5, 6}, 100.0},
      {"rci of falling closes", IndicatorRtState{RciRtState(5)}, {6, 5, 4, 3, 2, 1}, -100.0},
      {"stochastic window without range",
       IndicatorRtState{StcRtState(3, 1, 1)},
       {5, 5, 5, 5},
       50.0},
  };
  for (Case& tc : cases) {
    // High, low and close are the same price, so the stochastic window of equal closes has no
    // range to divide by and must settle on the middle value, 50.
    for (double x : tc.closes) tc.state.on_bar(x, x, x);
    ASSERT_TRUE(tc.state.primary().has_value()) << tc.name;
    EXPECT_EQ(*tc.state.primary(), tc.want) << tc.name;
  }
}

TEST(IndicatorRt, FirstValueAtItsBar) {
  struct Case {
    const char* name;
    IndicatorRtState state;
    size_t first_bar;  // 1-based
  };
  // RSI needs one bar more than its period because three changes take four closes. MACD has to
  // wait for the slower of its two averages, hence bar 5 for 2 and 5.
  std::vector<Case> cases = {
      {"rsi 3", IndicatorRtState{RsiRtState(3)}, 4},
      {"sma 3", IndicatorRtState{SmaRtState(3)}, 3},
      {"ema 4", IndicatorRtState{EmaRtState(4)}, 4},
      {"rci 5", IndicatorRtState{RciRtState(5)}, 5},
      {"macd 2,5", IndicatorRtState{MacdRtState(2, 5)}, 5},
      {"stc 3,2,2 raw", IndicatorRtState{StcRtState(3, 2, 2)}, 3},
  };
  for (Case& tc : cases) {
    for (size_t bar = 1; bar <= 8; ++bar) {
      const double x = 100.0 + static_cast<double>(bar % 3);
      // Equality with the comparison checks both halves: false on the bars before the first value
      // and true on each one from there to bar 8.
      EXPECT_EQ(tc.state.on_bar(x + 1, x - 1, x), bar >= tc.first_bar) << tc.name << " " << bar;
    }
  }
  // Line 2 at k + smoothing - 1, line 3 at k + smoothing + slowing - 2.
  StcRtState stc(3, 2, 2);
  for (size_t bar = 1; bar <= 6; ++bar) {
    stc.on_bar(101, 99, 100);
    EXPECT_EQ(stc.line2.has_value(), bar >= 4) << bar;
    EXPECT_EQ(stc.line3.has_value(), bar >= 5) << bar;
  }
}

TEST(IndicatorRt, PoorerFeedsLeaveStochasticAndVwapUntouched) {
  // With all periods at 1 a single suitable bar is enough for a value, so the refusals below come
  // from the missing high and low and not from warming up.
  IndicatorRtState stc{StcRtState(1, 1, 1)};
  IndicatorRtState vwap{VwapRtState("session")};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(stc.on_close(100));
    EXPECT_FALSE(vwap.on_close(100));
    // High, low and close are still not enough for VWAP, which also needs volume and the time of
    // the bar.
    EXPECT_FALSE(vwap.on_bar(101, 99, 100));
  }
  EXPECT_FALSE(stc.primary());
  EXPECT_FALSE(vwap.primary());
  EXPECT_TRUE(stc.on_bar(101, 99, 100));
  // The close of 100 lies halfway between 99 and 101, so the raw line is (100 - 99) / (101 - 99),
  // or 50.
  EXPECT_EQ(*stc.primary(), 50.0);
}

// Lets the cases be written in Japan time, in which the sessions are defined, while the state is
// fed UTC seconds.
int64_t utc_of_jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return ct::unix_seconds_from_jst(ct::DateTime{ct::Date{y, mo, d}, h, mi, 0});
}

TEST(IndicatorRt, VwapSessionsAndResets) {
  struct Bar {
    int64_t utc;
    double price;
    double volume;
    std::optional<double> want;
  };
  struct Case {
    const char* name;
    const char* mode;
    std::vector<Bar> bars;
  };
  // Each bar carries the value expected after it. A bar between sessions is left out, so the value
  // stays at 100 although the price is 400. Where a session restarts, the old sums are dropped:
  // after 400 with volume 3 and 200 with volume 1 the value is (1200 + 200) / 4 = 350, with
  // nothing left of the night bars.
  const std::vector<Case> cases = {
      {"15:20 lies between sessions before the change of hours",
       "session",
       {{utc_of_jst(2024, 11, 1, 15, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 1, 15, 20), 400, 1, 100.0},
        {utc_of_jst(2024, 11, 1, 16, 30), 200, 1, 200.0}}},
      {"15:20 is in the day session from the change of hours",
       "session",
       {{utc_of_jst(2024, 11, 5, 15, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 5, 15, 20), 400, 1, 250.0}}},
      {"16:00 lies between sessions from the change of hours",
       "session",
       {{utc_of_jst(2024, 11, 5, 15, 40), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 5, 16, 0), 400, 1, 100.0},
        {utc_of_jst(2024, 11, 5, 17, 0), 300, 1, 300.0}}},
      {"session restarts at the first day bar after a night bar",
       "session",
       {{utc_of_jst(2024, 11, 6, 5, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 6, 5, 5), 200, 1, 150.0},
        {utc_of_jst(2024, 11, 6, 8, 45), 400, 3, 400.0},
        {utc_of_jst(2024, 11, 6, 9, 0), 200, 1, 350.0}}},
      {"a reset keeps the value until a bar with volume",
       "session",
       {{utc_of_jst(2024, 11, 6, 5, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 6, 8, 45), 400, 0, 100.0},
        {utc_of_jst(2024, 11, 6, 9, 0), 300, 1, 300.0}}},
      {"day_start does not restart at the night open",
       "day_start",
       {{utc_of_jst(2024, 11, 6, 15, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 6, 17, 0), 300, 1, 200.0},
        {utc_of_jst(2024, 11, 7, 8, 45), 600, 1, 600.0}}},
      {"night_start restarts only at the night open",
       "night_start",
       {{utc_of_jst(2024, 11, 6, 5, 0), 100, 1, 100.0},
        {utc_of_jst(2024, 11, 6, 8, 45), 300, 1, 200.0},
        {utc_of_jst(2024, 11, 6, 17, 0), 600, 1, 600.0}}},
  };
  for (const Case& tc : cases) {
    VwapRtState s(tc.mode);
    for (size_t i = 0; i < tc.bars.size(); ++i) {
      const Bar& b = tc.bars[i];
      // One price serves as high, low and close, so the bar's price in the average is that number
      // however the three are combined.
      s.on_bar(b.price, b.price, b.price, b.volume, b.utc);
      EXPECT_EQ(s.value(), b.want) << tc.name << " bar " << i << " got " << show(s.value());
    }
  }
}

// Sets just the indicator, the condition and the parameters. Threshold, timeframe and the cross
// fields keep their initial state, which lets the tests see the defaults or set one field at a
// time.
IndicatorCondition cond(std::string indicator, std::string condition, json::Object params = {}) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(condition);
  c.params = json::Value(std::move(params));
  return c;
}

TEST(RuntimeFilter, BuildsWithDefaults) {
  struct Case {
    const char* name;
    IndicatorCondition condition;
    double threshold;
    const char* form;
    // Periods as the built state holds them.
    std::vector<uint64_t> periods;
  };
  IndicatorCondition stc_zero = cond("stc", "above_value", {{"period2", 0}, {"slowing", 0}});
  // 3.0 is stored as a floating-point JSON number. Although it is whole it is not accepted as a
  // period, so the default of 14 applies.
  IndicatorCondition fraction = cond("rsi", "above_value", {{"period1", 3.0}});
  IndicatorCondition given = cond("sma", "below_value", {{"period1", 3}});
  given.threshold = 7.5;
  const std::vector<Case> cases = {
      {"rsi above_value", cond("rsi", "above_value"), 50.0, "rsi", {14}},
      {"sma above_value", cond("sma", "above_value"), 0.0, "sma", {14}},
      {"stc above", cond("stc", "above"), 50.0, "stc", {14, 5, 4}},
      {"line2 of stc", cond("stc", "line2_below_value"), 50.0, "stc", {14, 5, 4}},
      {"line3 above of stc", cond("stc", "line3_above_value"), 0.5, "stc", {14, 5, 4}},
      {"line3 below of stc", cond("stc", "line3_below_value"), -0.5, "stc", {14, 5, 4}},
      {"stc period2 0 is 5, slowing 0 stays", stc_zero, 50.0, "stc", {14, 5, 0}},
      {"a fraction is no period", fraction, 50.0, "rsi", {14}},
      {"threshold given", given, 7.5, "sma", {3}},
      {"macd", cond("macd", "above_value", {{"period1", 5}}), 0.0, "macd", {5, 26}},
      {"vwap", cond("vwap", "above", {{"vwap_reset", 3}}), 0.0, "vwap", {}},
  };
  for (const Case& tc : cases) {
    const std::optional<RuntimeFilterState> s = RuntimeFilterState::try_from_single(tc.condition);
    ASSERT_TRUE(s) << tc.name;
    EXPECT_EQ(s->threshold, tc.threshold) << tc.name;
    EXPECT_EQ(s->indicator.name(), tc.form) << tc.name;
    // The variant holds one form, so at most one of the lookups below succeeds. Nothing fills the
    // list for VWAP, which has no periods.
    std::vector<uint64_t> periods;
    if (const auto* x = std::get_if<RsiRtState>(&s->indicator.form)) periods = {x->line.period};
    if (const auto* x = std::get_if<SmaRtState>(&s->indicator.form)) periods = {x->line.period};
    if (const auto* x = std::get_if<MacdRtState>(&s->indicator.form)) {
      periods = {x->fast.period, x->slow.period};
      // The smoothing weight of an exponential average is 2 / (period + 1), here 2 / 6 for the
      // given period of 5.
      EXPECT_EQ(x->fast.weight, 2.0 / 6.0) << tc.name;
    }
    if (const auto* x = std::get_if<StcRtState>(&s->indicator.form)) {
      periods = {x->stc.period, x->stc.smooth1, x->stc.smooth2};
    }
    if (const auto* x = std::get_if<VwapRtState>(&s->indicator.form)) {
      EXPECT_EQ(x->vwap.reset_text, "session") << tc.name;
    }
    EXPECT_EQ(periods, tc.periods) << tc.name;
    // None of these conditions is a cross, so no history is kept.
    EXPECT_FALSE(s->history) << tc.name;
  }
}

TEST(RuntimeFilter, RefusesWhatItDoesNotJudge) {
  std::vector<std::pair<const char*, IndicatorCondition>> cases;
  // Each case starts from a condition that would build and spoils one thing. c is assigned anew
  // every time so that the field set for the previous case does not carry over and cause the
  // refusal instead.
  IndicatorCondition c = cond("rsi", "above_value");
  c.timeframe = 5;
  cases.push_back({"a timeframe, even the strategy's own", c});
  c = cond("rsi", "above_value");
  c.cross_from = 1;
  cases.push_back({"cross_from", c});
  c = cond("rsi", "above_value");
  c.cross_within = 3;
  cases.push_back({"cross_within", c});
  cases.push_back({"unknown condition", cond("rsi", "crosses")});
  cases.push_back({"unknown indicator", cond("wma", "above")});
  cases.push_back({"upper-case indicator", cond("RSI", "above")});
  cases.push_back({"line2 on rsi", cond("rsi", "line2_above_value")});
  cases.push_back({"line3 on macd", cond("macd", "line3_below_value")});
  cases.push_back({"unknown vwap reset", cond("vwap", "above", {{"vwap_reset", "week"}})});
  c = cond("rsi", "above_value");
  c.sell_condition = "beneath";
  cases.push_back({"unknown sell condition", c});
  for (const auto& [name, condition] : cases) {
    EXPECT_FALSE(RuntimeFilterState::try_from_single(condition)) << name;
  }
  // The counterpart to the refused reset word: the same condition with a known one builds and is
  // parsed to its enum value.
  IndicatorCondition ok = cond("vwap", "above", {{"vwap_reset", "night_start"}});
  const auto built = RuntimeFilterState::try_from_single(ok);
  ASSERT_TRUE(built);
  EXPECT_EQ(std::get<VwapRtState>(built->indicator.form).vwap.reset, ind::VwapReset::NightStart);
}

TEST(RuntimeFilter, ListBuilders) {
  const std::vector<IndicatorCondition> two = {cond("rsi", "above_value"), cond("sma", "above")};
  // The single-filter builder takes a list of exactly one. Two conditions or none give no filter,
  // even though both entries here would build by themselves.
  EXPECT_FALSE(RuntimeFilterState::try_from_conditions(two));
  EXPECT_FALSE(RuntimeFilterState::try_from_conditions({}));
  EXPECT_TRUE(RuntimeFilterState::try_from_conditions(std::span(two).first(1)));
  const std::vector<IndicatorCondition> three = {
      cond("rsi", "above_value"), cond("rsi", "line2_above_value"), cond("ema", "below")};
  const std::vector<RuntimeFilterState> built =
      RuntimeFilterState::build_each_from_conditions(three);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].indicator.name(), "rsi");
  EXPECT_EQ(built[1].indicator.name(), "ema");
}

TEST(RuntimeFilter, SellSide) {
  IndicatorCondition aware = cond("rsi", "cross_up_value");
  aware.threshold = 30;
  aware.direction_aware = true;
  const auto s = RuntimeFilterState::try_from_single(aware);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->evaluate_for(false).condition, "cross_down_value");
  // Mirroring turns the word around but leaves the number alone: the sell side crosses down
  // through 30, not through 70.
  EXPECT_EQ(s->evaluate_for(false).threshold, 30.0);
  EXPECT_EQ(s->evaluate_for(true).condition, "cross_up_value");
  EXPECT_TRUE(s->history);

  IndicatorCondition second = cond("sma", "above_value");
  second.threshold = 1;
  // The second threshold applies to the sell side only; without direction_aware the condition word
  // stays the same for both sides.
  second.threshold2 = 2;
  const auto t = RuntimeFilterState::try_from_single(second);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->evaluate_for(true).threshold, 1.0);
  EXPECT_EQ(t->evaluate_for(false).threshold, 2.0);
  EXPECT_EQ(t->evaluate_for(false).condition, "above_value");

  // The words pair as mirrors among themselves, so a direction-aware
  // condition of any of them builds.
  namespace cw = zu225_vavivavu::models::condition_words;
  // Each word needs a mirror that differs from itself and is also in the list. A word added to
  // kFilterWords without its partner fails here.
  for (const cw::IndicatorConditionKind c : kFilterWords) {
    EXPECT_NE(cw::mirror_of(c), c);
    EXPECT_NE(std::find(kFilterWords.begin(), kFilterWords.end(), cw::mirror_of(c)),
              kFilterWords.end())
        << cw::condition_text(c);
  }

  IndicatorCondition explicit_sell = cond("sma", "above_value");
  explicit_sell.sell_condition = "cross_down_value";
  const auto u = RuntimeFilterState::try_from_single(explicit_sell);
  ASSERT_TRUE(u);
  // The buy condition alone needs no history. The sell condition is a cross, so the history has to
  // be kept for it.
  EXPECT_TRUE(u->history);
  EXPECT_EQ(u->evaluate_for(false).condition, "cross_down_value");
}

TEST(RuntimeFilter, Verdicts) {
  struct Case {
    const char* name;
    IndicatorCondition condition;
    std::vector<double> closes;
    bool buy;
    bool passed;
    std::optional<std::string> reason;
  };
  // Both fields are overwritten on every use, so leaving out the look-back clears one set before.
  const auto with = [](IndicatorCondition c, std::optional<double> t,
                       std::optional<uint64_t> lookback = std::nullopt) {
    c.threshold = t;
    c.cross_lookback = lookback;
    return c;
  };
  // With period 1 the average is the close itself, so in the cross cases the closes can be read
  // directly against the threshold. With period 2 the first bar has no value.
  const json::Object p1 = {{"period1", 1}};
  const json::Object p2 = {{"period1", 2}};
  // With period 2 the closes 4 and 6 average 5, which is above 4 but not above 5. A missing value
  // lets a plain comparison pass but blocks a cross. Look-back counts steps before the latest one:
  // in 4, 6, 8, 10, 12 the crossing step from 4 to 6 is three back and passes with 3, and one more
  // close pushes it out of reach. A step needs a value on both sides, so a first value above the
  // threshold is no cross.
  const std::vector<Case> cases = {
      {"warming up passes", cond("sma", "above_value", p2), {5}, true, true, std::nullopt},
      {"above_value holds",
       with(cond("sma", "above_value", p2), 4.0),
       {4, 6},
       true,
       true,
       std::nullopt},
      {"above_value is strict",
       with(cond("sma", "above_value", p2), 5.0),
       {4, 6},
       true,
       false,
       "filter:sma:above_value:value=5.000000:threshold=5.000000"},
      {"close above the line", cond("sma", "above", p2), {4, 6}, true, true, std::nullopt},
      {"close not below the line",
       cond("sma", "below", p2),
       {4, 6},
       true,
       false,
       "filter:sma:below:value=5.000000:threshold=0.000000"},
      {"a cross after one parent blocks",
       cond("rsi", "cross_up_value"),
       {100},
       true,
       false,
       "filter:rsi:cross_up_value:value=None:threshold=50.000000"},
      {"a cross of the latest step",
       with(cond("sma", "cross_up_value", p1), 5.0),
       {4, 6},
       true,
       true,
       std::nullopt},
      {"no cross without look-back two steps ago",
       with(cond("sma", "cross_up_value", p1), 5.0),
       {4, 6, 8},
       true,
       false,
       "filter:sma:cross_up_value:value=8.000000:threshold=5.000000"},
      {"a cross three bars ago passes with look-back 3",
       with(cond("sma", "cross_up_value", p1), 5.0, 3),
       {4, 6, 8, 10, 12},
       true,
       true,
       std::nullopt},
      {"a cross four bars ago blocks with look-back 3",
       with(cond("sma", "cross_up_value", p1), 5.0, 3),
       {4, 6, 8, 10, 12, 14},
       true,
       false,
       "filter:sma:cross_up_value:value=14.000000:threshold=5.000000"},
      {"a step from no value is no cross",
       with(cond("sma", "cross_up_value", p2), 5.0),
       {9, 9},
       true,
       false,
       "filter:sma:cross_up_value:value=9.000000:threshold=5.000000"},
      {"touching is no cross down",
       with(cond("sma", "cross_down_value", p1), 5.0),
       {6, 5},
       true,
       false,
       "filter:sma:cross_down_value:value=5.000000:threshold=5.000000"},
      {"a cross down",
       with(cond("sma", "cross_down_value", p1), 5.0),
       {6, 2},
       true,
       true,
       std::nullopt},
      {"an up cross is no down cross",
       with(cond("sma", "cross_down_value", p1), 5.0),
       {4, 6},
       true,
       false,
       "filter:sma:cross_down_value:value=6.000000:threshold=5.000000"},
      {"line2 below its default",
       cond("stc", "line2_below_value", {{"period1", 2}, {"period2", 1}}),
       {1, 2, 3},
       true,
       false,
       "filter:stc:line2_below_value:value=100.000000:threshold=50.000000"},
      {"the sell side reads the mirror",
       [&] {
         // On the sell side above becomes below with the same threshold of 4, so the average of 5
         // fails, and the reason names the mirrored word.
         IndicatorCondition c = with(cond("sma", "above_value", p2), 4.0);
         c.direction_aware = true;
         return c;
       }(),
       {4, 6},
       false,
       false,
       "filter:sma:below_value:value=5.000000:threshold=4.000000"},
  };
  for (const Case& tc : cases) {
    std::optional<RuntimeFilterState> s = RuntimeFilterState::try_from_single(tc.condition);
    ASSERT_TRUE(s) << tc.name;
    for (double x : tc.closes) {
      if (tc.condition.indicator == "stc") {
        // The close sits at the high of its bar and the closes rise, so the last window runs from
        // 1 to 3 with the close at 3, which gives the 100 expected in the reason.
        s->on_parent_close_with_hl(x, x - 1, x);
      } else {
        s->on_parent_close(x);
      }
    }
    const RuntimeFilterEvaluation e = s->evaluate_for(tc.buy);
    EXPECT_EQ(e.passed, tc.passed) << tc.name;
    // The reason is compared as whole text, so its field order, the six decimals and the word None
    // are fixed by these cases. A filter that passes must give no reason at all.
    EXPECT_EQ(e.reason, tc.reason) << tc.name;
  }
}

TEST(RuntimeFilter, HistoryStaysBounded) {
  IndicatorCondition c = cond("sma", "cross_up_value", {{"period1", 1}});
  c.cross_lookback = 3;
  std::optional<RuntimeFilterState> s = RuntimeFilterState::try_from_single(c);
  ASSERT_TRUE(s);
  for (int i = 0; i < 50; ++i) s->on_parent_close(i);
  // Look-back 3 covers the latest step and the three before it. Four steps lie between five
  // values, so five slots are enough and older ones must be dropped.
  EXPECT_EQ(s->history->slots.size(), 5u);
  EXPECT_EQ(s->last_close, 49.0);
  EXPECT_EQ(s->evaluate().value, 49.0);
}

TEST(RuntimeFilter, HugeLookBackStillSeesCrosses) {
  IndicatorCondition c = cond("sma", "cross_up_value", {{"period1", 1}});
  c.threshold = 5;
  // Adding the two extra slots to this look-back in 64-bit arithmetic would wrap round to 1, and a
  // history of one value contains no step in which to find a cross.
  c.cross_lookback = UINT64_MAX;
  std::optional<RuntimeFilterState> s = RuntimeFilterState::try_from_single(c);
  ASSERT_TRUE(s);
  // The cross from 4 to 6 lies two steps before the latest, so it passes only if the look-back
  // really reaches past the last step.
  for (double x : {4.0, 6.0, 7.0, 8.0}) s->on_parent_close(x);
  EXPECT_TRUE(s->evaluate().passed);
}

TEST(RuntimeFilter, FeedsReachTheirForms) {
  struct Case {
    const char* name;
    IndicatorCondition condition;
    int feed;  // 0 close, 1 with high and low, 2 full
    bool has_value;
  };
  // Periods of 1 give the stochastic a value on its first complete bar, so a missing value points
  // to the feed and not to warming up.
  const json::Object k1 = {{"period1", 1}, {"period2", 1}, {"slowing", 1}};
  const std::vector<Case> cases = {
      {"stc by close only", cond("stc", "above_value", k1), 0, false},
      {"stc with high and low", cond("stc", "above_value", k1), 1, true},
      {"stc by the full bar", cond("stc", "line3_above_value", k1), 2, true},
      {"vwap with high and low", cond("vwap", "above"), 1, false},
      {"vwap by the full bar", cond("vwap", "above"), 2, true},
      {"rsi by the full bar", cond("rsi", "above", {{"period1", 1}}), 2, true},
  };
  // 10:00 in Japan lies in the day session, and the three bars are five minutes apart, so VWAP
  // neither skips a bar nor restarts between them.
  const int64_t t = utc_of_jst(2024, 11, 6, 10, 0);
  for (const Case& tc : cases) {
    std::optional<RuntimeFilterState> s = RuntimeFilterState::try_from_single(tc.condition);
    ASSERT_TRUE(s) << tc.name;
    for (int i = 0; i < 3; ++i) {
      const double x = 100.0 + i;
      if (tc.feed == 0) s->on_parent_close(x);
      if (tc.feed == 1) s->on_parent_close_with_hl(x + 1, x - 1, x);
      if (tc.feed == 2) s->on_parent_close_full(x + 1, x - 1, x, 2.0, t + 300 * i);
    }
    EXPECT_EQ(s->evaluate().value.has_value(), tc.has_value) << tc.name;
    // The last close is recorded by each of the feeds, even when the indicator could not use the
    // bar.
    EXPECT_EQ(s->last_close, 102.0) << tc.name;
  }
}

}  // namespace
