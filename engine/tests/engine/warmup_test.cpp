/*
 * Checks how a strategy run decides from which day its indicator conditions can all be judged,
 * using hand-built indicator lines whose first present bar is known. The tests build up in order:
 * which lines a condition word reads, the first bar where those lines suffice, whether a given bar
 * lacks data, and finally the start date with the condition that caused it. Indicator data exists
 * in two forms, a record of optional values and plain columns with an absent mark, and many tests
 * run both and demand the same answer. Expected times follow from the bar number, the bar step and
 * the offset between judging and acting.
 */
#include "zu225_vavivavu/engine/warmup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

namespace civil = zu225_vavivavu::platform::civil_time;
namespace mtf = zu225_vavivavu::engine::indicators::mtf_filter;
using namespace zu225_vavivavu::engine::warmup;
using zu225_vavivavu::engine::indicators::mtf_pb_events::PbTrendEvent;
using zu225_vavivavu::models::backtest::EffectiveStart;

using Line = std::vector<std::optional<double>>;

// `n` bars, absent before `first`, then a rising series.
Line line_from(size_t n, size_t first) {
  // Every element starts out as an empty optional, so a `first` at or past `n` leaves the whole
  // line absent. Several tests use that, for example `one_line(50, 50)`, to get a line that is
  // never ready.
  Line l(n);
  for (size_t i = first; i < n; ++i) l[i] = 100.0 + static_cast<double>(i);
  return l;
}

ComputedIndicator one_line(size_t n, size_t first) {
  ComputedIndicator ci;
  ci.values = line_from(n, first);
  return ci;
}

// The sell word and `cross_within` are left at their defaults. Tests that need them set them on
// the returned condition.
IndicatorCondition cond(std::string indicator, std::string condition,
                        std::optional<uint64_t> cross_lookback = std::nullopt,
                        std::optional<uint32_t> timeframe = std::nullopt) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(condition);
  c.cross_lookback = cross_lookback;
  c.timeframe = timeframe;
  return c;
}

// "%Y-%m-%d %H:%M" times of `count` bars of `step` minutes from `first`.
std::vector<std::string> bar_times(civil::DateTime first, int64_t step, size_t count) {
  std::vector<std::string> times;
  const int64_t start = civil::to_unix_seconds(first);
  for (size_t i = 0; i < count; ++i) {
    // Stepping in unix seconds lets times roll over midnight: 30 bars of 60 minutes from 08:45 end
    // 29 hours later, at 13:45 on the next day.
    times.push_back(civil::format_date_time_minute(
        civil::from_unix_seconds(start + static_cast<int64_t>(i) * step * 60)));
  }
  return times;
}

// With 5-minute bars, bar i opens 5 * i minutes after 08:45, so bar 28 is 140 minutes later, at
// 11:05. Even bar 99 is at 17:00 on the same day, so in the 100-bar tests the day after a ready
// bar is 2024-03-05.
const civil::DateTime kMonday0845{{2024, 3, 4}, 8, 45, 0};

// The same lines as columns: the absent mark where the record has no value.
IndicatorColumns columns_of(const ComputedIndicator& r) {
  const auto column = [](const Line& l) {
    std::vector<double> c(l.size(), zu225_vavivavu::models::indicators::kAbsent);
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i]) c[i] = *l[i];
    }
    return c;
  };
  IndicatorColumns c;
  c.values = column(r.values);
  // An unset line must stay unset here. Turned into a column full of absent marks it would change
  // "does not apply" into "never ready", and the two forms would no longer agree.
  if (r.line2) c.line2 = column(*r.line2);
  if (r.line3) c.line3 = column(*r.line3);
  // The counter is created even when each of its entries is missing, because its mere presence
  // decides whether `cross_within` waits for a cross.
  if (r.cross_count) {
    std::vector<int32_t>& counts = c.cross_count.emplace();
    for (const std::optional<int32_t>& n : *r.cross_count) {
      counts.push_back(n.value_or(zu225_vavivavu::engine::indicators::filter::kNoCrossCount));
    }
  }
  return c;
}

// Base-timeframe conditions of a request on 5-minute bars, every condition
// of the list on the base timeframe. The columns of the same lines must give
// the same start.
std::optional<EffectiveStart> base_only(std::optional<std::string_view> requested,
                                        std::optional<std::string_view> direction,
                                        const std::vector<IndicatorCondition>& conditions,
                                        const std::vector<ComputedIndicator>& computed,
                                        size_t offset, const std::vector<std::string>& times) {
  // The same list serves as the request's filters and as the base conditions, so the reported
  // condition index is simply the position in `conditions`.
  const std::optional<EffectiveStart> r = effective_start({.requested_start = requested, .trade_direction = direction, .base_timeframe = 5, .offset = offset, .indicator_filters = conditions}, conditions, computed, times);
  std::vector<IndicatorColumns> columns;
  for (const ComputedIndicator& c : computed) columns.push_back(columns_of(c));
  const std::optional<EffectiveStart> of_columns =
      effective_start({.requested_start = requested, .trade_direction = direction, .base_timeframe = 5, .offset = offset, .indicator_filters = conditions}, conditions, std::span<const IndicatorColumns>(columns), times);
  // These are EXPECT checks because the fatal ASSERT macros can only be used in functions
  // returning void, and this one returns the start. The guard below therefore has to keep an empty
  // result from being dereferenced after a mismatch.
  EXPECT_EQ(of_columns.has_value(), r.has_value());
  if (r && of_columns) {
    EXPECT_EQ(of_columns->requested_start, r->requested_start);
    EXPECT_EQ(of_columns->effective_start, r->effective_start);
    EXPECT_EQ(of_columns->reason_condition, r->reason_condition);
    EXPECT_EQ(of_columns->reason_condition_index, r->reason_condition_index);
    EXPECT_EQ(of_columns->reason_timeframe, r->reason_timeframe);
    EXPECT_EQ(of_columns->ready_at, r->ready_at);
  }
  return r;
}

TEST(LinesUsed, ByIndicatorAndWord) {
  struct Case {
    const char* indicator;
    const char* word;
    uint32_t used;
  };
  const Case cases[] = {
      {"pb_trend", "line2_above_line3", kLine1},
      {"rsi", "above", kLine1},
      {"rsi", "_line2", kLine2},  // six bytes: the length rule no longer applies
      {"rsi", "below", kLine1},
      {"rsi", "cross_up", kLine1},
      {"macd", "line1_cross_up_line2", kLine1 | kLine2},
      {"macd", "line1_above_line3", kLine1 | kLine3},
      {"macd", "line1_above_value", kLine1},
      {"macd", "line2_cross_up_line3", kLine2 | kLine3},
      {"macd", "line2_above_value", kLine2},
      {"macd", "line2_above", kLine1},
      {"macd", "line3_below_value", kLine3},
      {"macd", "line4_above_value", kLine1},
      {"rsi", "above_value", kLine1},
      {"rsi", "between_value", kLine1},
      {"sma", "above_line2", kLine2},
      {"sma", "cross_down_line2", kLine2},
      {"sma", "cross_up_line3", kLine3},
      {"sma", "LINE1_above_line2", kLine2},
      {"sma", "", kLine1},
  };
  for (const Case& c : cases) {
    // The indicator and word are printed on failure because the compared masks alone would not
    // tell which row broke.
    EXPECT_EQ(lines_used(c.indicator, c.word), c.used) << c.indicator << " " << c.word;
  }
}

TEST(FirstEvalIdx, FirstBarWithEveryUsedLine) {
  const ComputedIndicator ci = one_line(100, 24);
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "above"), "above", ci),
            (EvalIndex{EvalStatus::Ready, 24}));
  // A cross needs the bars behind it: 24 + 2 + 1.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "cross_up", 2), "cross_up", ci),
            (EvalIndex{EvalStatus::Ready, 27}));
  // Without a lookback a cross still needs the one bar before it: 24 + 0 + 1 = 25.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "cross_up"), "cross_up", ci),
            (EvalIndex{EvalStatus::Ready, 25}));
  // The word passed decides, not the condition's own.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "above", 2), "cross_down", ci),
            (EvalIndex{EvalStatus::Ready, 27}));

  ComputedIndicator two = one_line(100, 10);
  two.line2 = line_from(60, 40);  // shorter than line 1
  EXPECT_EQ(first_eval_idx_for(cond("sma", "above_line2"), "above_line2", two),
            (EvalIndex{EvalStatus::Ready, 40}));
  EXPECT_EQ(first_eval_idx_for(cond("sma", "above"), "above", two),
            (EvalIndex{EvalStatus::Ready, 10}));
  // Line 2 present at none of the bars of line 1's length.
  two.line2 = Line(100);
  EXPECT_EQ(first_eval_idx_for(cond("sma", "line2_above_value"), "line2_above_value", two),
            (EvalIndex{EvalStatus::Never, 100}));
}

TEST(FirstEvalIdx, NeverAndNotApplicable) {
  // A record with nothing in it is never ready rather than not applicable, and its index is its
  // length, 0.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "above"), "above", ComputedIndicator{}),
            (EvalIndex{EvalStatus::Never, 0}));
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "above"), "above", one_line(50, 50)),
            (EvalIndex{EvalStatus::Never, 50}));
  // Ready only past the end once the cross history is added.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "cross_up", 5), "cross_up", one_line(30, 24)),
            (EvalIndex{EvalStatus::Never, 30}));
  // A lookback of any size stops at the largest index instead of wrapping.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // Two values are needed to cover both places where the sum could wrap. For the largest value,
  // lookback + 1 is already 0, and bar 24 would look ready. For one less, lookback + 1 still fits,
  // but adding 24 wraps to 23.
  for (uint64_t lookback : {huge, huge - 1}) {
    const EvalIndex e =
        first_eval_idx_for(cond("rsi", "cross_up", lookback), "cross_up", one_line(30, 24));
    EXPECT_EQ(e.status, EvalStatus::Never);
    EXPECT_GE(e.index, 30u);
  }
  // Lines the indicator does not have.
  EXPECT_EQ(first_eval_idx_for(cond("rsi", "above_line2"), "above_line2", one_line(30, 0)).status,
            EvalStatus::NotApplicable);
  ComputedIndicator two = one_line(30, 0);
  two.line2 = line_from(30, 0);
  EXPECT_EQ(first_eval_idx_for(cond("sma", "line1_above_line3"), "line1_above_line3", two).status,
            EvalStatus::NotApplicable);
  EXPECT_EQ(first_eval_idx_for(cond("sma", "line3_above_value"), "line3_above_value", two).status,
            EvalStatus::NotApplicable);
}

TEST(FirstEvalIdx, CrossWithinWaitsForTheFirstCross) {
  // Line 1 below line 2 up to bar 39 (bar 20 equal, bar 30 missing), above from 40.
  ComputedIndicator ci;
  ci.values = Line(100);
  ci.line2 = Line(100);
  // All 100 counts are left empty. The expected bar 40 still comes out, so the bar is found from
  // the lines themselves and the counter only has to exist.
  ci.cross_count = std::vector<std::optional<int32_t>>(100);
  for (size_t i = 5; i < 100; ++i) {
    (*ci.line2)[i] = 100.0;
    ci.values[i] = i < 40 ? 90.0 : 110.0;
  }
  ci.values[20] = 100.0;
  ci.values[30] = std::nullopt;

  IndicatorCondition c = cond("sma", "above");
  EXPECT_EQ(first_eval_idx_for(c, "above", ci), (EvalIndex{EvalStatus::Ready, 5}));
  c.cross_within = 10;
  EXPECT_EQ(first_eval_idx_for(c, "above", ci), (EvalIndex{EvalStatus::Ready, 40}));
  // The later of the cross and the value-and-history bar.
  c.cross_lookback = 50;
  EXPECT_EQ(first_eval_idx_for(c, "cross_up", ci), (EvalIndex{EvalStatus::Ready, 56}));

  // Without the cross counter there is no cross to wait for.
  ComputedIndicator no_counter = ci;
  no_counter.cross_count.reset();
  EXPECT_EQ(first_eval_idx_for(c, "above", no_counter), (EvalIndex{EvalStatus::Ready, 5}));

  // Never crossing within the bars.
  ComputedIndicator flat = ci;
  for (size_t i = 40; i < 100; ++i) flat.values[i] = 90.0;
  c.cross_lookback.reset();
  // The index here is 5, the bar where the values begin, and not the length as in the other cases
  // of `Never`. Callers must go by the status before they use the index.
  EXPECT_EQ(first_eval_idx_for(c, "above", flat), (EvalIndex{EvalStatus::Never, 5}));

  // The start waits for the cross on either form of the lines.
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const auto at_cross = base_only(std::nullopt, "long", {c}, {ci}, 1, times);
  ASSERT_TRUE(at_cross.has_value());
  // The cross at bar 40 plus the offset of 1 gives bar 41. The run is long only, so just the buy
  // word "above" is judged.
  EXPECT_EQ(at_cross->ready_at, times[41]);
  // A condition that never becomes ready still yields a start; the result is empty only when there
  // is nothing to report.
  EXPECT_TRUE(base_only(std::nullopt, "long", {c}, {flat}, 1, times).has_value());
}

TEST(LacksDataAt, CrossNeedsItsHistory) {
  const ComputedIndicator full = one_line(20, 0);
  const IndicatorCondition down = cond("rsi", "cross_down", 3);
  // A cross with a lookback of 3 reads its own bar and the 3 + 1 bars before it, so bar 4 is the
  // first whose oldest bar, 0, exists.
  for (size_t bar = 0; bar < 4; ++bar) EXPECT_TRUE(lacks_data_at(down, full, bar, true)) << bar;
  for (size_t bar = 4; bar < 20; ++bar) EXPECT_FALSE(lacks_data_at(down, full, bar, true)) << bar;
  EXPECT_TRUE(lacks_data_at(down, full, 20, true));  // past the series
  // Without a lookback one bar behind is needed.
  EXPECT_TRUE(lacks_data_at(cond("rsi", "cross_up"), full, 0, true));
  EXPECT_FALSE(lacks_data_at(cond("rsi", "cross_up"), full, 1, true));

  // A gap at bar 10 is felt at bar 10 and over the four bars after it.
  ComputedIndicator gap = full;
  gap.values[10].reset();
  for (size_t bar = 4; bar < 20; ++bar) {
    // Bar 14 reads back to bar 14 - 4 = 10 and still meets the gap, while bar 15 reads back only
    // to 11.
    EXPECT_EQ(lacks_data_at(down, gap, bar, true), bar >= 10 && bar <= 14) << bar;
  }
  // A plain comparison looks only at its bar.
  for (size_t bar = 0; bar < 20; ++bar) {
    EXPECT_EQ(lacks_data_at(cond("rsi", "above"), gap, bar, true), bar == 10) << bar;
  }
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // Adding 1 to this lookback would wrap to 0 and make bar 19 look complete, so the history length
  // must not be computed with a plain sum.
  EXPECT_TRUE(lacks_data_at(cond("rsi", "cross_up", huge), full, 19, true));
}

TEST(LacksDataAt, SideLinesAndPbTrend) {
  ComputedIndicator ci = one_line(20, 0);
  ci.line2 = line_from(20, 8);
  IndicatorCondition c = cond("sma", "above");
  c.sell_condition = "above_line2";
  EXPECT_FALSE(lacks_data_at(c, ci, 5, true));
  EXPECT_TRUE(lacks_data_at(c, ci, 5, false));
  EXPECT_FALSE(lacks_data_at(c, ci, 8, false));
  // A sell side without a word of its own borrows the buy word.
  c.sell_condition.reset();
  EXPECT_FALSE(lacks_data_at(c, ci, 5, false));

  // A line the indicator lacks: the condition does not apply, so lacks nothing.
  EXPECT_FALSE(lacks_data_at(cond("rsi", "line1_above_line3"), ci, 0, true));
  // A PB trend never lacks data, even with nothing computed.
  EXPECT_FALSE(lacks_data_at(cond("pb_trend", "cross_up", 5), ComputedIndicator{}, 0, true));
  EXPECT_TRUE(lacks_data_at(cond("rsi", "above"), ComputedIndicator{}, 0, true));
}

// Three ways of asking the same question must agree: the record, the columns, and rules resolved
// once from the columns and then applied bar by bar. The data holds late starts and single gaps in
// both lines, and the conditions include an oversized lookback, a word for a missing line, a
// pb_trend and a separate sell word.
TEST(LacksDataAt, ColumnsAndResolvedRulesJudgeAsTheRecord) {
  ComputedIndicator gappy = one_line(20, 2);
  gappy.values[9].reset();
  gappy.line2 = line_from(20, 6);
  (*gappy.line2)[14].reset();
  const ComputedIndicator bare = one_line(20, 3);
  IndicatorCondition own_sell = cond("sma", "above", 2);
  own_sell.sell_condition = "line1_cross_down_line2";
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const IndicatorCondition conditions[] = {
      cond("rsi", "above"),          cond("rsi", "cross_up"),
      cond("rsi", "cross_down", 3),  cond("rsi", "cross_up", huge),
      cond("sma", "above_line2"),    cond("sma", "line1_cross_up_line2", 1),
      cond("sma", "line1_above_line3"), cond("sma", "line2_below_value"),
      cond("pb_trend", "cross_up", 5), own_sell,
  };
  // `as_const` gives both pointers the same type; a braced list in a range-for cannot deduce its
  // element type from a mix of const and non-const pointers.
  for (const ComputedIndicator* record : {&std::as_const(gappy), &bare}) {
    const std::vector<IndicatorColumns> columns = {columns_of(*record)};
    for (const IndicatorCondition& c : conditions) {
      const std::vector<LackingRule> rules =
          lacking_rules_of(std::span<const IndicatorCondition>(&c, 1), columns);
      // One condition resolves to two rules, the buy side first and the sell side second. The
      // check is fatal because the loop below indexes both.
      ASSERT_EQ(rules.size(), 2u);
      for (const bool buy : {true, false}) {
        // The series has 20 bars, so bars 20 and 21 lie past its end and check that no form reads
        // beyond it.
        for (size_t bar = 0; bar <= 21; ++bar) {
          const bool want = lacks_data_at(c, *record, bar, buy);
          EXPECT_EQ(lacks_data_at(c, columns[0], bar, buy), want)
              << c.condition << " bar " << bar << " buy " << buy;
          EXPECT_EQ(lacks_data(rules[buy ? 0 : 1], columns[0], bar), want)
              << c.condition << " bar " << bar << " buy " << buy;
        }
      }
    }
  }
}

TEST(EffectiveStart, CrossConditionReadyAfterItsHistory) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  // The first value at bar 24 plus a history of 2 + 1 bars makes bar 27 the first that can be
  // judged.
  const std::vector conditions = {cond("rsi", "cross_up", 2)};
  const std::vector computed = {one_line(100, 24)};

  // Judged at bar 27; entries that act a bar later are ready at bar 28.
  auto r = base_only(std::nullopt, std::nullopt, conditions, computed, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ready_at, times[28]);
  EXPECT_EQ(times[28], "2024-03-04 11:05");
  // The start is a whole day and the ready bar falls inside 4 March, so trading over full days
  // begins on the day after.
  EXPECT_EQ(r->effective_start, "2024-03-05");
  EXPECT_EQ(r->requested_start, std::nullopt);
  EXPECT_EQ(r->reason_condition, "rsi cross_up");
  EXPECT_EQ(r->reason_condition_index, 0u);
  EXPECT_EQ(r->reason_timeframe, 5u);

  // The indicator entry judges the signal bar itself.
  r = base_only(std::nullopt, std::nullopt, conditions, computed, 0, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ready_at, "2024-03-04 11:00");

  // A request starting on the effective start or later needs no record.
  for (std::string_view late : {"2024-03-05", "2024-03-05 00:00", "2024-03-06", "2025-01-01"}) {
    // The comparison is against the effective start and not against the ready time, so a request
    // equal to that day already has everything it needs and gets no record.
    EXPECT_FALSE(base_only(late, std::nullopt, conditions, computed, 1, times).has_value()) << late;
  }
  // The request's own optional texts pass straight in.
  const std::optional<std::string> start_date = "2024-03-01";
  const std::optional<std::string> trade_direction = "long";
  r = effective_start({.requested_start = start_date, .trade_direction = trade_direction, .base_timeframe = 5, .offset = 1, .indicator_filters = conditions}, conditions, computed, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->requested_start, start_date);

  for (std::string_view early : {"2024-03-01", "2024-03-04", "2024-03-0", ""}) {
    r = base_only(early, std::nullopt, conditions, computed, 1, times);
    ASSERT_TRUE(r.has_value()) << early;
    // The requested text is handed back unchanged, even where it is cut short like "2024-03-0",
    // which still counts as earlier than "2024-03-05".
    EXPECT_EQ(r->requested_start, early);
    EXPECT_EQ(r->effective_start, "2024-03-05");
  }
}

TEST(EffectiveStart, ReadyOnTheLastBarOrBeyond) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 30);
  const std::vector conditions = {cond("rsi", "above")};
  // Ready at the last bar: with the one-bar offset there is no bar to trade,
  // so the start moves past the data.
  auto r = base_only(std::nullopt, std::nullopt, conditions, {one_line(30, 29)}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ready_at, std::nullopt);
  // With no ready bar the fallback is the day after the last base bar. All 30 bars are on 4 March,
  // the last at 11:10, hence 5 March.
  EXPECT_EQ(r->effective_start, "2024-03-05");
  r = base_only(std::nullopt, std::nullopt, conditions, {one_line(30, 29)}, 0, times);
  ASSERT_TRUE(r.has_value());
  // An offset of 0 needs no following bar, so the last bar, 29, is itself the ready one.
  EXPECT_EQ(r->ready_at, times[29]);
}

TEST(EffectiveStart, ConditionThatNeverGetsReadyDecides) {
  // Bars over two days: the last one on 2024-03-05.
  const std::vector<std::string> times = bar_times(kMonday0845, 60, 30);
  ASSERT_EQ(times.back().substr(0, 10), "2024-03-05");
  const std::vector conditions = {cond("sma", "above"), cond("rsi", "above"), cond("ema", "below")};
  // The three series stand for ready at bar 25, present but never valued, and nothing computed.
  // The last two both count as never ready and outrank the first one.
  const std::vector computed = {one_line(30, 25), one_line(30, 30), ComputedIndicator{}};
  const auto r = base_only("2024-03-01", std::nullopt, conditions, computed, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->effective_start, "2024-03-06");
  EXPECT_EQ(r->ready_at, std::nullopt);
  EXPECT_EQ(r->reason_condition, "rsi above");  // the first that never gets ready
  EXPECT_EQ(r->reason_condition_index, 1u);

  // Nothing to fall back on without base bars.
  EXPECT_FALSE(base_only(std::nullopt, std::nullopt, conditions, computed, 1, {}).has_value());
}

TEST(EffectiveStart, ConditionsThatDoNotApplyAreLeftOut) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const std::vector only = {cond("rsi", "above_line2")};
  // If this condition counted as never ready, a start after the data would be reported. Left out,
  // it leaves nothing that could delay the run.
  EXPECT_FALSE(
      base_only(std::nullopt, std::nullopt, only, {one_line(100, 0)}, 1, times).has_value());

  const std::vector two = {cond("rsi", "above_line2"), cond("sma", "above")};
  const auto r =
      base_only(std::nullopt, std::nullopt, two, {one_line(100, 0), one_line(100, 10)}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "sma above");
  // The index is the position in the full request list and does not close up over conditions that
  // were left out.
  EXPECT_EQ(r->reason_condition_index, 1u);
  EXPECT_EQ(r->ready_at, times[11]);

  EXPECT_FALSE(base_only(std::nullopt, std::nullopt, {}, {}, 1, times).has_value());
}

TEST(EffectiveStart, LatestReadyDecidesAndTheLaterOfEqualOnes) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const std::vector conditions = {cond("sma", "above"), cond("rsi", "above"), cond("ema", "above")};
  auto r = base_only(std::nullopt, std::nullopt, conditions,
                     {one_line(100, 30), one_line(100, 30), one_line(100, 12)}, 1, times);
  ASSERT_TRUE(r.has_value());
  // "sma" and "rsi" are both ready at bar 30 and the later in the list is named. Conditions that
  // never get ready follow the opposite rule, where the first one is named.
  EXPECT_EQ(r->reason_condition, "rsi above");
  EXPECT_EQ(r->reason_condition_index, 1u);
  EXPECT_EQ(r->ready_at, times[31]);

  r = base_only(std::nullopt, std::nullopt, conditions,
                {one_line(100, 40), one_line(100, 30), one_line(100, 12)}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "sma above");
}

TEST(EffectiveStart, TradeDirectionPicksTheWords) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  IndicatorCondition c = cond("macd", "above");
  c.sell_condition = "line2_above_value";
  ComputedIndicator ci = one_line(100, 10);
  ci.line2 = line_from(100, 50);
  const std::vector conditions = {c};
  const std::vector computed = {ci};

  auto r = base_only(std::nullopt, "short", conditions, computed, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "macd line2_above_value");
  EXPECT_EQ(r->ready_at, times[51]);

  r = base_only(std::nullopt, "long", conditions, computed, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "macd above");
  EXPECT_EQ(r->ready_at, times[11]);

  // No direction, "both" and a text that is not exactly "long" or "short", such as the upper-case
  // "LONG", all judge both sides, and the later sell side decides.
  for (std::optional<std::string_view> both :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"both"},
        std::optional<std::string_view>{"LONG"}}) {
    r = base_only(std::nullopt, both, conditions, computed, 1, times);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reason_condition, "macd line2_above_value");
    EXPECT_EQ(r->ready_at, times[51]);
  }

  // A short side without a sell word judges the buy word.
  const std::vector plain = {cond("macd", "above")};
  r = base_only(std::nullopt, "short", plain, computed, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "macd above");

  // Both sides: one that never gets ready wins over the ready one; one that
  // does not apply leaves the other.
  c.sell_condition = "line2_above_value";
  ComputedIndicator never2 = one_line(100, 10);
  never2.line2 = Line(100);
  r = base_only(std::nullopt, std::nullopt, {c}, {never2}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "macd line2_above_value");
  EXPECT_EQ(r->ready_at, std::nullopt);
  r = base_only(std::nullopt, std::nullopt, {c}, {one_line(100, 10)}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "macd above");
  EXPECT_EQ(r->ready_at, times[11]);
  // Only the sell word applies and the run is long only: nothing to report.
  c.condition = "line3_above_value";
  EXPECT_FALSE(base_only(std::nullopt, "long", {c}, {ci}, 1, times).has_value());
}

TEST(EffectiveStart, ReadyTextsThatAreNotDates) {
  const std::vector conditions = {cond("rsi", "above")};
  // The value is ready at bar 0 and the offset is 1, so the middle text of each list is the ready
  // time; "x" and "z" only fill the places around it.
  const std::vector computed = {one_line(3, 0)};
  auto with_times = [&](std::vector<std::string> times) {
    return base_only(std::nullopt, std::nullopt, conditions, computed, 1, times);
  };
  // Carried over as they are, ten bytes of them.
  auto r = with_times({"x", "2024-13-45 10:00", "z"});
  ASSERT_TRUE(r.has_value());
  // The text is no calendar date, so no next day can be computed and its first ten bytes are used
  // as the start without moving on.
  EXPECT_EQ(r->effective_start, "2024-13-45");
  EXPECT_EQ(r->ready_at, "2024-13-45 10:00");
  r = with_times({"x", "2024-03-04", "z"});
  ASSERT_TRUE(r.has_value());
  // A readable date is advanced by a day, and a text without a time part is enough for that.
  EXPECT_EQ(r->effective_start, "2024-03-05");
  // Too short, or cut inside a character.
  EXPECT_FALSE(with_times({"x", "2024-03-4", "z"}).has_value());
  // Nine ASCII bytes come before a three-byte character, so cutting after ten bytes would split
  // it. In the next case eight bytes and a two-byte character make exactly ten, and the cut falls
  // on a boundary.
  EXPECT_FALSE(with_times({"x", "2024-03-0\xE6\x97\xA5 10:00", "z"}).has_value());
  r = with_times({"x", "2024-03-\xC3\xA9 10:00", "z"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->effective_start, "2024-03-\xC3\xA9");
  // The calendar's last readable day still has a next day.
  r = with_times({"x", "9999-12-31 23:55", "z"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->effective_start, "10000-01-01");
}

// Packed YYYYMMDDhhmm times of `count` 60-minute bars from 09:00.
std::vector<int64_t> hourly_packed(size_t count) {
  std::vector<int64_t> times;
  // Adding 100 moves only the hour digits and nothing carries into the day. That holds up to 15
  // bars, the last at 23:00; a sixteenth would read 2400, which is no valid time. The tests here
  // use eight, ending at 16:00.
  for (size_t i = 0; i < count; ++i) times.push_back(202403040900 + static_cast<int64_t>(i) * 100);
  return times;
}

TEST(EffectiveStart, HigherTimeframeReadyAtTheNextBar) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const IndicatorCondition base = cond("sma", "above");
  const IndicatorCondition hourly = cond("rsi", "above", std::nullopt, 60);
  // The request lists the hourly condition first.
  const std::vector filters = {hourly, base};

  mtf::MtfFilterCtx ctx;
  // The conditions and providers of a timeframe are paired by position. `ctx` is passed by
  // pointer, so the changes made to it further down take effect in the next call.
  ctx.timeframes.push_back({.conditions = {hourly},
                            .providers = {mtf::MtfValueProvider{mtf::MtfValueProvider::Series{
                                .times = hourly_packed(8), .computed = one_line(8, 1)}}},
                            .timeframe = 60});

  // Judged first on the bar that opens 10:00, known when the 11:00 bar opens.
  auto r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{base}, std::vector{one_line(100, 2)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ready_at, "2024-03-04 11:00");
  EXPECT_EQ(r->reason_condition, "rsi above");
  EXPECT_EQ(r->reason_condition_index, 0u);
  // The base condition is ready at bar 2 + 1, which is 09:00, so the hourly one at 11:00 is the
  // later and is reported with its own timeframe.
  EXPECT_EQ(r->reason_timeframe, 60u);
  EXPECT_EQ(r->effective_start, "2024-03-05");

  // A later base condition decides over it.
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{base}, std::vector{one_line(100, 40)}, times);
  // Bar 40 + 1 opens at 12:10, after the hourly condition's 11:00.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "sma above");
  EXPECT_EQ(r->reason_condition_index, 1u);
  EXPECT_EQ(r->reason_timeframe, 5u);

  // Judged only on the last hourly bar: no next bar, never ready in the data.
  ctx.timeframes[0].providers[0] = {
      mtf::MtfValueProvider::Series{.times = hourly_packed(8), .computed = one_line(8, 7)}};
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{base}, std::vector{one_line(100, 2)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "rsi above");
  EXPECT_EQ(r->ready_at, std::nullopt);
  EXPECT_EQ(r->effective_start, "2024-03-05");  // the day after the last base bar

  // A provider computed for a line the indicator lacks is left out.
  ctx.timeframes[0].conditions[0].condition = "above_line2";
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{base}, std::vector{one_line(100, 2)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "sma above");
}

TEST(EffectiveStart, HigherTimeframeColumnsReadyAsTheRecord) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const IndicatorCondition base = cond("sma", "above");
  struct Case {
    const char* word;
    std::optional<uint64_t> lookback;
    size_t first;
    bool line2;
  };
  const Case cases[] = {
      {"above", {}, 0, false},        {"above", {}, 1, false},     {"above", {}, 7, false},
      {"above", {}, 8, false},        {"cross_up", {}, 3, true},   {"cross_up", 2, 3, true},
      {"above_line2", {}, 2, true},   {"above_line2", {}, 2, false},
      {"line1_above_line2", {}, 5, true},
  };
  for (const Case& c : cases) {
    const IndicatorCondition hourly = cond("rsi", c.word, c.lookback, 60);
    ComputedIndicator lines = one_line(8, c.first);
    if (c.line2) lines.line2 = line_from(8, c.first + 1);
    mtf::MtfValueProvider::Series record{.times = hourly_packed(8), .computed = lines};
    mtf::MtfValueProvider::Series columns{.times = hourly_packed(8)};
    // This series gets its lines as columns alone and its record stays at the default, so a result
    // that matches must have come from the columns.
    columns.columns = columns_of(lines);
    const auto start = [&](const mtf::MtfValueProvider::Series& series) {
      mtf::MtfFilterCtx ctx;
      ctx.timeframes.push_back({.conditions = {hourly},
                                .providers = {mtf::MtfValueProvider{series}},
                                .timeframe = 60});
      return effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = std::vector{hourly, base}}, std::vector{base}, std::vector{one_line(100, 2)}, times);
    };
    const std::optional<EffectiveStart> want = start(record);
    const std::optional<EffectiveStart> got = start(columns);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.word << " from " << c.first;
    if (!want) continue;
    EXPECT_EQ(got->effective_start, want->effective_start) << c.word << " from " << c.first;
    EXPECT_EQ(got->ready_at, want->ready_at) << c.word << " from " << c.first;
    EXPECT_EQ(got->reason_condition, want->reason_condition) << c.word << " from " << c.first;
    EXPECT_EQ(got->reason_timeframe, want->reason_timeframe) << c.word << " from " << c.first;
  }
}

TEST(EffectiveStart, HigherTimeframePositionsAndProviders) {
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const IndicatorCondition a = cond("sma", "above");
  const IndicatorCondition h1 = cond("rsi", "above", std::nullopt, 60);
  const IndicatorCondition b = cond("ema", "above", std::nullopt, 5);
  const IndicatorCondition pb = cond("pb_trend", "uptrend", std::nullopt, 60);
  const IndicatorCondition same = cond("stc", "above", std::nullopt, 5);
  // The list mixes timeframes on purpose. A condition with no timeframe and one set to 5 both
  // belong to the base, which puts the base conditions at positions 0 and 2 and the hourly ones at
  // 1 and 3.
  const std::vector filters = {a, h1, b, pb};

  mtf::MtfFilterCtx ctx;
  mtf::MtfTimeframeData hour{
      .conditions = {h1, pb},
      .providers = {mtf::MtfValueProvider{mtf::MtfValueProvider::Series{
                        .times = hourly_packed(8), .computed = one_line(8, 0)}},
                    mtf::MtfValueProvider{mtf::MtfValueProvider::Events{{{"2024-03-04 13:15"}}}}},
      .timeframe = 60};
  ctx.timeframes.push_back(hour);

  // The base conditions are the first and third of the list.
  auto r =
      effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{a, b}, std::vector{one_line(100, 0), one_line(100, 90)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "ema above");
  // The second base condition is reported as 2, its place in the request, and not as 1, its place
  // among the base conditions.
  EXPECT_EQ(r->reason_condition_index, 2u);
  EXPECT_EQ(r->ready_at, times[91]);

  // The PB-trend events decide by their first event.
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{a, b}, std::vector{one_line(100, 0), one_line(100, 0)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "pb_trend uptrend");
  EXPECT_EQ(r->reason_condition_index, 3u);
  // The event's time is taken as it is, with no offset or further bar added. It is later than the
  // base conditions, ready at 08:50, and the hourly "rsi", known at 10:00.
  EXPECT_EQ(r->ready_at, "2024-03-04 13:15");
  EXPECT_EQ(r->reason_timeframe, 60u);

  // Without events the PB trend never gets ready.
  ctx.timeframes[0].providers[1] = {mtf::MtfValueProvider::Events{}};
  // An empty event list makes the condition never ready instead of leaving it out, so it overrides
  // the conditions that are ready.
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &ctx, .indicator_filters = filters}, std::vector{a, b}, std::vector{one_line(100, 0), one_line(100, 0)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "pb_trend uptrend");
  EXPECT_EQ(r->ready_at, std::nullopt);

  // A group on the base timeframe names no position; a provider list shorter
  // than the conditions leaves the extra conditions out.
  mtf::MtfFilterCtx same_tf;
  // Two conditions stand against one provider, so `h1` has nothing to be judged on and is skipped.
  // `same` is judged on the 15:00 bar and known at 15:05, when the next one opens.
  same_tf.timeframes.push_back(
      {.conditions = {same, h1},
       .providers = {mtf::MtfValueProvider{mtf::MtfValueProvider::Series{
           .times = {202403041500, 202403041505}, .computed = one_line(2, 0)}}},
       .timeframe = 5});
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &same_tf, .indicator_filters = filters}, std::vector{a}, std::vector{one_line(100, 0)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "stc above");
  EXPECT_EQ(r->reason_condition_index, std::nullopt);
  EXPECT_EQ(r->ready_at, "2024-03-04 15:05");

  // A packed time without twelve digits gives no ready time.
  same_tf.timeframes[0].providers[0] = {
      mtf::MtfValueProvider::Series{.times = {2024030415, 2024030416}, .computed = one_line(2, 0)}};
  // Both times have ten digits. The condition can still be judged, but its ready time cannot be
  // read, so it is treated like one that is never ready and wins over the base condition.
  r = effective_start({.base_timeframe = 5, .offset = 1, .mtf = &same_tf, .indicator_filters = filters}, std::vector{a}, std::vector{one_line(100, 0)}, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "stc above");
  EXPECT_EQ(r->ready_at, std::nullopt);
}

TEST(EffectiveStart, BaseListsOutOfStep) {
  // Conditions without a computed series are not judged.
  const std::vector<std::string> times = bar_times(kMonday0845, 5, 100);
  const std::vector conditions = {cond("sma", "above"), cond("rsi", "above")};
  // One series stands against two conditions. Were "rsi" counted as never ready it would be the
  // reason, so naming "sma" shows that it was passed over.
  const auto r = base_only(std::nullopt, std::nullopt, conditions, {one_line(100, 5)}, 1, times);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason_condition, "sma above");
}

}  // namespace
