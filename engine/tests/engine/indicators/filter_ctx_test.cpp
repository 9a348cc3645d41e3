/*
 * Checks how an entry filter judges its conditions on the bar before the entered one, and how
 * missing data is kept apart from a real failure. The first tests state literal results for five
 * small bars. Most later ones build the same filter twice, change one way of finding the bar or
 * reading the lines, and require equal answers. Fixture::ctx starts a context with a label map,
 * which tests clear before they put ordered labels or bar minutes in its place. The last tests
 * cover unknown words, empty lists and pb_trend conditions judged at a moment within a bar.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/warmup.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/condition_sides.hpp"

namespace {

namespace filter = zu225_vavivavu::engine::indicators::filter;
using filter::ComputedIndicator;
using filter::ConditionTally;
using filter::IndicatorFilterCtx;
using filter::PbTrendEvent;
using zu225_vavivavu::engine::indicators::IndicatorSeries;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;
using zu225_vavivavu::testing::condition_sides::word_side;

// A bar without a value, written so that it can stand beside plain numbers in an IndicatorSeries
// list.
constexpr std::optional<double> kNone = std::nullopt;

// Leaves all other fields at their defaults, so a test that needs more, such as a cross lookback,
// sets it on the result. No average is calculated for the "sma" name: the tests hand in the
// computed line themselves.
IndicatorCondition value_condition(std::string word, double threshold,
                                   std::string indicator = "sma") {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.threshold = threshold;
  return c;
}

// Fills the first line alone. A test whose condition reads further lines sets them on the result,
// as the pb_trend test does.
ComputedIndicator line1(IndicatorSeries values) {
  ComputedIndicator c;
  c.values = std::move(values);
  return c;
}

// Five bars; condition 0 warms up over bars 0 and 1, condition 1 is always
// above its threshold, and bar 2 of condition 0's line dips below 0.
struct Fixture {
  // Five minutes apart and ascending as text as well as in time, which the lookup over ordered
  // labels depends on. A label such as 09:01 therefore falls between two bars.
  std::vector<std::string> labels = {"2024-11-06 09:00", "2024-11-06 09:05", "2024-11-06 09:10",
                                     "2024-11-06 09:15", "2024-11-06 09:20"};
  std::vector<double> closes = {100, 101, 102, 103, 104};
  // Runs parallel to computed: condition i is judged on computed[i], so a test that adds a
  // condition must add its line too.
  std::vector<IndicatorCondition> conditions = {value_condition("above_value", 0),
                                                value_condition("above_value", 0)};
  // An entry at bar 2 is judged on bar 1, where condition 0 has no value. An entry at bar 3 is
  // judged on bar 2, where -1 is not above 0. An entry at bar 4 is judged on bar 3, where 1
  // passes. Condition 1 reads 5 throughout, so a difference between "and" and "or" comes from
  // condition 0.
  std::vector<ComputedIndicator> computed = {line1({kNone, kNone, -1, 1, 1}),
                                             line1({5, 5, 5, 5, 5})};
  std::string logic = "and";

  // Takes the fixture as it stands at the call, so labels, conditions and lines must be changed
  // before it. Highs and lows repeat the closes, as no test on this fixture needs to tell them
  // apart. Labels, minutes, columns and rules stay unset for the tests to add.
  IndicatorFilterCtx ctx() const {
    IndicatorFilterCtx c;
    c.conditions = conditions;
    c.logic = logic;
    c.computed = computed;
    c.closes = closes;
    c.highs = closes;
    c.lows = closes;
    c.bar_index_by_datetime = filter::bar_index_by_datetime_of(labels);
    return c;
  }
};

// Fixes the entry minute, the price and the buy side, so two calls can differ only by context,
// logic and label. The tally may be null when a test needs just the verdict.
bool judge(const IndicatorFilterCtx& ctx, std::string_view logic, std::string_view label,
           ConditionTally* tally) {
  return ctx.evaluate_logic(logic, label, 202411060000, true, 100.0, std::nullopt, tally);
}

// The bars' labels, then texts that read as a bar's minute but are not its
// label, texts between and beyond the bars, and a text too short to read.
std::vector<std::string> labels_and_look_alikes(const std::vector<std::string>& labels) {
  std::vector<std::string> texts = labels;
  // The "T" form has the digits of 09:05 but is not that bar's label; a lookup that trusted the
  // minute alone would find bar 1 where the label map finds nothing. "09:2" is a prefix of the
  // last label and sorts just before it, so a search over sorted texts lands on bar 4 and must
  // still reject it.
  for (const char* other : {"2024-11-06T09:05", "2024-11-06 09:05:00", "2024-11-06 09:01",
                            "2024-11-06 08:59", "2099-01-01 00:00", "2024-11-06 09:2", ""}) {
    texts.emplace_back(other);
  }
  return texts;
}

TEST(IndicatorFilterCtx, ALackingConditionFailsAnAndFilterWithoutCountingAsAFailure) {
  const Fixture f;
  const IndicatorFilterCtx ctx = f.ctx();
  // The stale {true} shows that a judgement replaces last_results instead of adding to it.
  ConditionTally tally{{0, 0}, {true}};
  // The bar at 09:10 is judged on 09:05, where condition 0 is in warm-up.
  EXPECT_FALSE(judge(ctx, "and", f.labels[2], &tally));
  EXPECT_EQ(tally.last_results, (std::vector<bool>{false, true}));
  // The condition is false in last_results, yet its counter stays at 0: a counter moves only when
  // a value was there and failed. Code that reads the two together must not expect them to agree.
  EXPECT_EQ(tally.fail_counts, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(ctx.lacking_flags(f.labels[2], true), (std::vector<bool>{true, false}));
  EXPECT_EQ(ctx.condition_results(f.labels[2], 202411060000, true, 100.0, std::nullopt),
            (std::vector<bool>{false, true}));

  // Condition 1 alone carries the "or", with 5 above 0. A pass leaves last_results empty, so the
  // results of the failed call before it do not linger.
  EXPECT_TRUE(judge(ctx, "or", f.labels[2], &tally));
  EXPECT_TRUE(tally.last_results.empty());
  EXPECT_EQ(tally.fail_counts, (std::vector<uint32_t>{0, 0}));
  // Without the lacking-data rule the warm-up value holds.
  EXPECT_TRUE(ctx.evaluate_logic_raw("and", f.labels[2], 0, true, 100.0, std::nullopt, nullptr));
}

TEST(IndicatorFilterCtx, AFailureOnDataCountsPerCondition) {
  const Fixture f;
  const IndicatorFilterCtx ctx = f.ctx();
  ConditionTally tally{{0, 0}, {}};
  // Takes no logic argument; the fixture's context carries "and", so one failing condition of two
  // is enough. The judged bar is 09:10, where condition 0 reads -1 against a threshold of 0, and
  // its counter goes from 0 to 1.
  EXPECT_FALSE(ctx.evaluate_with_i14_counting(f.labels[3], 202411060915, true, 100.0, std::nullopt,
                                              tally));
  EXPECT_EQ(tally.last_results, (std::vector<bool>{false, true}));
  EXPECT_EQ(tally.fail_counts, (std::vector<uint32_t>{1, 0}));
  // The same tally is passed on. The judged bar is now 09:15 with a value of 1, so the call passes
  // and clears last_results, while the count of 1 from the earlier failure is kept.
  EXPECT_TRUE(ctx.evaluate_with_i14_counting(f.labels[4], 202411060920, true, 100.0, std::nullopt,
                                             tally));
  EXPECT_TRUE(tally.last_results.empty());
  EXPECT_EQ(tally.fail_counts, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(ctx.condition_results(f.labels[4], 0, true, 100.0, std::nullopt),
            (std::vector<bool>{true, true}));
}

TEST(IndicatorFilterCtx, TheJudgedBarIsTheOneBeforeTheEntryAndBarZeroJudgesItself) {
  Fixture f;
  // The single -1 at bar 1 tells the entered bar from the judged one. Entering bar 1 passes
  // because bar 0 is read, and entering bar 2 fails although its own value is 1.
  f.computed = {line1({1, -1, 1, 1, 1}), line1({5, 5, 5, 5, 5})};
  const IndicatorFilterCtx ctx = f.ctx();
  EXPECT_TRUE(ctx.evaluate(f.labels[0], true, 100.0));
  EXPECT_TRUE(ctx.evaluate(f.labels[1], true, 100.0));
  EXPECT_FALSE(ctx.evaluate(f.labels[2], true, 100.0));
  EXPECT_TRUE(ctx.evaluate(f.labels[3], true, 100.0));
  // "OR" and any other text than "or" require every condition.
  for (const char* logic : {"OR", "AND", "", "Or"}) {
    // Bar 1 gives condition 0 a failure and condition 1 a pass, the one mix in which the two
    // logics disagree, so a false result here means the text was taken as "and".
    EXPECT_FALSE(judge(ctx, logic, f.labels[2], nullptr)) << logic;
  }
  EXPECT_TRUE(judge(ctx, "or", f.labels[2], nullptr));
}

TEST(IndicatorFilterCtx, ALabelThatIsNotABarPasses) {
  const Fixture f;
  const IndicatorFilterCtx ctx = f.ctx();
  ConditionTally tally{{0, 0}, {false}};
  EXPECT_TRUE(judge(ctx, "and", "2024-11-06 09:01", &tally));
  EXPECT_TRUE(tally.last_results.empty());
  // Both lists keep one element per condition even when no bar is found: nothing is lacking and
  // every condition holds. Callers can index them without asking first whether the label was a
  // bar.
  EXPECT_EQ(ctx.lacking_flags("2024-11-06 09:01", true), (std::vector<bool>{false, false}));
  EXPECT_EQ(ctx.condition_results("2024-11-06 09:01", 0, true, 100.0, std::nullopt),
            (std::vector<bool>{true, true}));
  // With the map cleared and no labels or minutes set, no text can be found. The 09:15 entry,
  // which fails an "and" through the map, then passes like an unknown label.
  IndicatorFilterCtx empty_map = ctx;
  empty_map.bar_index_by_datetime.clear();
  EXPECT_TRUE(judge(empty_map, "and", f.labels[3], nullptr));
}

TEST(IndicatorFilterCtx, OrderedLabelsFindTheBarsTheMapFinds) {
  Fixture f;
  // A repeated label: both forms take its first bar.
  f.labels[3] = f.labels[2];
  // With the repeat, the text 09:10 means bar 2 and is judged on bar 1. Bar 3 can no longer be
  // entered by its label but is still the bar judged for 09:20.
  const IndicatorFilterCtx mapped = f.ctx();
  IndicatorFilterCtx ordered = f.ctx();
  ordered.bar_index_by_datetime.clear();
  ordered.bar_labels = f.labels;
  std::vector<std::string> texts = f.labels;
  for (const char* other : {"2024-11-06 08:59", "2024-11-06 09:01", "2024-11-06 09:2", "",
                            "2024-11-06 09:20 ", "2099-01-01 00:00"}) {
    texts.emplace_back(other);
  }
  for (const std::string& text : texts) {
    for (const char* logic : {"and", "or"}) {
      // Fresh tallies for each pair of calls, with one counter per condition. Counts add up over
      // calls, so a shared tally would blur which label caused a difference.
      ConditionTally a{{0, 0}, {}};
      ConditionTally b{{0, 0}, {}};
      EXPECT_EQ(judge(mapped, logic, text, &a), judge(ordered, logic, text, &b)) << text;
      EXPECT_EQ(a.last_results, b.last_results) << text;
      EXPECT_EQ(a.fail_counts, b.fail_counts) << text;
    }
    EXPECT_EQ(mapped.lacking_flags(text, true), ordered.lacking_flags(text, true)) << text;
  }
  // The first bar judges itself; the bar after a repeat judges the repeat.
  EXPECT_EQ(ordered.lacking_flags(f.labels[0], true), (std::vector<bool>{true, false}));
  EXPECT_EQ(ordered.lacking_flags(f.labels[4], true), (std::vector<bool>{false, false}));
}

TEST(IndicatorFilterCtx, BarMinutesFindTheBarsTheMapFinds) {
  Fixture f;
  f.labels[3] = f.labels[2];
  const IndicatorFilterCtx mapped = f.ctx();
  IndicatorFilterCtx timed = f.ctx();
  timed.bar_index_by_datetime.clear();
  timed.bar_labels = f.labels;
  // One minute per label, made of the label's digits: "2024-11-06 09:05" becomes 202411060905. The
  // list must stay parallel to bar_labels, so the repeated 09:10 appears twice here as well.
  const std::vector<int64_t> minutes = {202411060900, 202411060905, 202411060910, 202411060910,
                                        202411060920};
  timed.bar_minutes = minutes;
  const std::vector<std::string> texts = labels_and_look_alikes(f.labels);
  for (const std::string& text : texts) {
    for (const char* logic : {"and", "or"}) {
      ConditionTally a{{0, 0}, {}};
      ConditionTally b{{0, 0}, {}};
      EXPECT_EQ(judge(mapped, logic, text, &a), judge(timed, logic, text, &b)) << text;
      EXPECT_EQ(a.last_results, b.last_results) << text;
      EXPECT_EQ(a.fail_counts, b.fail_counts) << text;
    }
    EXPECT_EQ(mapped.lacking_flags(text, true), timed.lacking_flags(text, true)) << text;
  }
  // The bar after the repeat judges the repeat, found by its minute.
  EXPECT_EQ(timed.lacking_flags(f.labels[4], true), (std::vector<bool>{false, false}));
  // Found at bar 1 by its minute and judged on bar 0, where condition 0 has no value yet.
  EXPECT_EQ(timed.lacking_flags(f.labels[1], true), (std::vector<bool>{true, false}));
}

TEST(IndicatorFilterCtx, AJudgementAtAKnownBarIsTheJudgementOfItsLabel) {
  Fixture f;
  f.labels[3] = f.labels[2];
  const std::vector<int64_t> minutes = {202411060900, 202411060905, 202411060910, 202411060910,
                                        202411060920};
  // Equal texts at other addresses, so a shortcut that recognises the filter's own strings by
  // their place in memory cannot be the only way to a right answer.
  const std::vector<std::string> copies = f.labels;
  for (const bool with_minutes : {false, true}) {
    IndicatorFilterCtx ctx = f.ctx();
    ctx.bar_index_by_datetime.clear();
    ctx.bar_labels = f.labels;
    if (with_minutes) ctx.bar_minutes = minutes;
    // The filter's own labels at their bars (bar 3 repeats bar 2 and is
    // judged as bar 2 is), at wrong bars, and equal texts held elsewhere.
    for (size_t bar = 0; bar < f.labels.size(); ++bar) {
      // The hint is the right bar, the next bar (wrapping from 4 to 0) or 99, past the end. It may
      // save a search but must never change the result.
      for (const size_t hint : {bar, (bar + 1) % f.labels.size(), size_t{99}}) {
        // as_const gives both pointers the type const std::string*. Without it the braced list
        // would mix two pointer types and the loop would not compile.
        for (const std::string* text : {&std::as_const(f.labels)[bar], &copies[bar]}) {
          for (const char* logic : {"and", "or"}) {
            ConditionTally a{{0, 0}, {}};
            ConditionTally b{{0, 0}, {}};
            EXPECT_EQ(ctx.evaluate_logic(logic, *text, 0, true, 100.0, std::nullopt, &a),
                      ctx.evaluate_logic_at({hint, *text}, logic, 0, true, 100.0, std::nullopt, &b))
                << bar << " " << hint;
            EXPECT_EQ(a.last_results, b.last_results) << bar << " " << hint;
            // The counts catch what the verdict cannot. For the repeated 09:10, bar 2 must be
            // found and bar 1 judged, where condition 0 lacks data and the counts stay {0, 0}.
            // Accepting hint 3 because its text matches would judge bar 2, where -1 fails on data
            // and gives {1, 0}, with the same verdict and the same last_results.
            EXPECT_EQ(a.fail_counts, b.fail_counts) << bar << " " << hint;
          }
        }
      }
      // By the bar alone, its label read only where the minutes cannot tell
      // (bar 3, whose minute repeats bar 2's).
      for (const char* logic : {"and", "or"}) {
        ConditionTally a{{0, 0}, {}};
        ConditionTally b{{0, 0}, {}};
        EXPECT_EQ(ctx.evaluate_logic(logic, f.labels[bar], 0, true, 100.0, std::nullopt, &a),
                  ctx.evaluate_logic_at_bar(bar, logic, 0, true, 100.0, std::nullopt, &b))
            << bar;
        EXPECT_EQ(a.last_results, b.last_results) << bar;
        EXPECT_EQ(a.fail_counts, b.fail_counts) << bar;
      }
    }
  }
}

TEST(IndicatorFilterCtx, MinutesWithoutLabelsJudgeAsTheLabelsWould) {
  Fixture f;
  f.labels[3] = f.labels[2];
  const std::vector<int64_t> minutes = {202411060900, 202411060905, 202411060910, 202411060910,
                                        202411060920};
  IndicatorFilterCtx labelled = f.ctx();
  labelled.bar_index_by_datetime.clear();
  labelled.bar_labels = f.labels;
  labelled.bar_minutes = minutes;
  // Holds neither a map nor labels, so the minutes are its sole means of finding a bar.
  IndicatorFilterCtx bare = f.ctx();
  bare.bar_index_by_datetime.clear();
  bare.bar_minutes = minutes;
  // Every bar (bar 3 repeats bar 2's minute and is judged as bar 2 is), and
  // one past them, which is no bar and passes.
  for (size_t bar = 0; bar <= f.labels.size(); ++bar) {
    const bool inside = bar < f.labels.size();
    for (const bool is_buy : {true, false}) {
      for (const char* logic : {"and", "or"}) {
        ConditionTally a{{0, 0}, {}};
        ConditionTally b{{0, 0}, {}};
        // The reference is asked only for real bars. Past the end there is no label to read, so
        // the expected pass is written out and the tallies are not compared.
        const bool expected =
            inside ? labelled.evaluate_logic_at_bar(bar, logic, 0, is_buy, 100.0, std::nullopt, &a)
                   : true;
        EXPECT_EQ(bare.evaluate_logic_at_bar(bar, logic, 0, is_buy, 100.0, std::nullopt, &b),
                  expected)
            << bar;
        if (inside) {
          EXPECT_EQ(a.last_results, b.last_results) << bar;
          EXPECT_EQ(a.fail_counts, b.fail_counts) << bar;
        }
      }
      // Past the end, a text that is no bar's label takes the place of the missing one. The
      // labelled filter answers it with all conditions holding and none lacking, which is what the
      // bare filter must give for bar 5.
      const std::string label = inside ? f.labels[bar] : "2099-01-01 00:00";
      EXPECT_EQ(bare.condition_results_at_bar(bar, 0, is_buy, 100.0, std::nullopt),
                labelled.condition_results(label, 0, is_buy, 100.0, std::nullopt))
          << bar;
      EXPECT_EQ(bare.lacking_flags_at_bar(bar, is_buy), labelled.lacking_flags(label, is_buy))
          << bar;
    }
  }
  // The label-taking forms find the bar by the minute the text reads as,
  // only where the text is that minute's label.
  const std::vector<std::string> texts = labels_and_look_alikes(f.labels);
  for (const std::string& text : texts) {
    for (const char* logic : {"and", "or"}) {
      ConditionTally a{{0, 0}, {}};
      ConditionTally b{{0, 0}, {}};
      EXPECT_EQ(judge(labelled, logic, text, &a), judge(bare, logic, text, &b)) << text;
      EXPECT_EQ(a.last_results, b.last_results) << text;
      EXPECT_EQ(a.fail_counts, b.fail_counts) << text;
    }
    EXPECT_EQ(labelled.lacking_flags(text, true), bare.lacking_flags(text, true)) << text;
    EXPECT_EQ(labelled.condition_results(text, 0, true, 100.0, std::nullopt),
              bare.condition_results(text, 0, true, 100.0, std::nullopt))
        << text;
  }
}

TEST(IndicatorFilterCtx, MinutesThatDoNotSortAsTheLabelsFallBackToTheTexts) {
  Fixture f;
  IndicatorFilterCtx timed = f.ctx();
  timed.bar_index_by_datetime.clear();
  timed.bar_labels = f.labels;
  // Out of order: a search of the minutes misses bar 2, the texts find it
  // (an entry there judges bar 1, where condition 0 still lacks data).
  const std::vector<int64_t> minutes = {202411060900, 202411060905, 1, 202411060915, 202411060920};
  timed.bar_minutes = minutes;
  EXPECT_EQ(timed.lacking_flags(f.labels[2], true), (std::vector<bool>{true, false}));
  ConditionTally tally{{0, 0}, {}};
  // Bar 3 is entered and judged on bar 2, the one with the misplaced minute. The step back goes by
  // position, so -1 is still read and condition 0 fails.
  EXPECT_FALSE(judge(timed, "and", f.labels[3], &tally));
  EXPECT_EQ(tally.last_results, (std::vector<bool>{false, true}));
}

// The same lines as columns: NaN where the record has no value.
filter::IndicatorColumns columns_of(const ComputedIndicator& r) {
  filter::IndicatorColumns c;
  // Copies the first line and no other, which is enough for the records of the test below. A
  // record with further lines would lose them here.
  for (const std::optional<double>& v : r.values) {
    c.values.push_back(v.value_or(zu225_vavivavu::engine::indicators::kAbsent));
  }
  return c;
}

TEST(IndicatorFilterCtx, ColumnsAndResolvedRulesJudgeAsTheRecord) {
  Fixture f;
  // The third condition gets its line two statements down, to keep conditions and computed the
  // same length.
  f.conditions.push_back(value_condition("cross_up", 0));
  f.conditions.back().cross_lookback = 1;
  // Against the closes 101, 102 and 103 of bars 1 to 3 the line lies below, above and below again,
  // so price and line change sides twice. The gap at bar 0 is judged, for entries at bars 0 and 1.
  // The gap at bar 4 is not, since the last entry is judged on bar 3.
  f.computed.push_back(line1({kNone, 99, 105, 101, kNone}));
  std::vector<filter::IndicatorColumns> columns;
  for (const ComputedIndicator& c : f.computed) columns.push_back(columns_of(c));
  // Derived from the conditions and their columns alone, so one list serves both logics. It has to
  // be made again if either of them changes.
  const std::vector<filter::LackingRule> rules =
      zu225_vavivavu::engine::warmup::lacking_rules_of(f.conditions, columns);
  for (const char* logic : {"and", "or"}) {
    f.logic = logic;
    const IndicatorFilterCtx record = f.ctx();
    IndicatorFilterCtx on_columns = f.ctx();
    on_columns.columns = columns;
    // Built on top of on_columns, so the three contexts form steps: the record, then columns, then
    // columns with the rules worked out beforehand. If on_rules fails while on_columns passes, the
    // rules are at fault.
    IndicatorFilterCtx on_rules = on_columns;
    on_rules.lacking_rules = rules;
    for (const IndicatorFilterCtx* ctx : {&on_columns, &on_rules}) {
      for (const std::string& label : f.labels) {
        for (const bool buy : {true, false}) {
          ConditionTally want{{0, 0, 0}, {}};
          ConditionTally got{{0, 0, 0}, {}};
          const bool passed = record.evaluate_logic(logic, label, 202411060000, buy, 100.0,
                                                    std::nullopt, &want);
          EXPECT_EQ(ctx->evaluate_logic(logic, label, 202411060000, buy, 100.0, std::nullopt,
                                        &got),
                    passed)
              << logic << " " << label;
          EXPECT_EQ(got.fail_counts, want.fail_counts) << logic << " " << label;
          EXPECT_EQ(got.last_results, want.last_results) << logic << " " << label;
          EXPECT_EQ(ctx->lacking_flags(label, buy), record.lacking_flags(label, buy)) << label;
          // The raw form skips the lacking-data rule, so it compares how a missing value itself is
          // read, as NaN in a column and as an empty optional in the record.
          EXPECT_EQ(ctx->evaluate_logic_raw(logic, label, 202411060000, buy, 100.0,
                                            std::nullopt, nullptr),
                    record.evaluate_logic_raw(logic, label, 202411060000, buy, 100.0,
                                              std::nullopt, nullptr))
              << logic << " " << label;
        }
      }
    }
  }
}

// Eight bars of four lines with gaps, a cross count, and prices that tell
// the closes, highs and lows apart.
struct WordFixture {
  static constexpr double kAbsent = zu225_vavivavu::engine::indicators::kAbsent;
  std::vector<double> closes = {3.0, 2.0, 4.0, 1.0, 5.0, 2.5, 6.0, 0.5};
  std::vector<double> highs = {4.0, 3.5, 5.0, 4.5, 6.0, 5.5, 7.0, 6.5};
  std::vector<double> lows = {1.0, 0.5, 2.0, 0.5, 1.5, 0.5, 2.5, 0.2};
  filter::IndicatorColumns lines = [] {
    filter::IndicatorColumns c;
    c.values = {kAbsent, kAbsent, 1.0, 3.0, 2.0, 5.0, 4.0, 0.6};
    c.line2 = {kAbsent, 2.0, 2.0, 2.0, 3.0, 3.0, 5.0, 5.0};
    c.line3 = {1.0, 1.0, kAbsent, 4.0, 2.5, 2.5, 4.5, 4.5};
    c.line4 = {kAbsent, -1.0, 1.0, 1.0, -1.0, 0.5, 1.0, -1.0};
    c.cross_count = std::vector<int32_t>{filter::kNoCrossCount, filter::kNoCrossCount, -1, 1, -1, 2,
                                         -1, 1};
    return c;
  }();
};

// Uses EXPECT rather than ASSERT because ASSERT can only be used in functions that return void. A
// text that does not parse is reported and gives an empty condition, so the calling test goes on.
IndicatorCondition condition_of(const std::string& text) {
  auto parsed = zu225_vavivavu::platform::json::from_text<IndicatorCondition>(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.has_value() ? *parsed : IndicatorCondition{};
}

TEST(IndicatorFilterCtx, CompiledSidesJudgeTheColumnsAsTheRecord) {
  const WordFixture f;
  // Every kind of word, the sides a sell may take (its own word, a mirror,
  // the buy word) and threshold, the cross settings and the price sources.
  const std::vector<std::string> texts = {
      R"({"indicator":"sma","params":{},"condition":"above"})",
      R"({"indicator":"sma","params":{},"condition":"below","direction_aware":true})",
      R"({"indicator":"sma","params":{},"condition":"above_line2",)"
      R"("sell_condition":"below_line2"})",
      R"({"indicator":"rsi","params":{},"condition":"above_value",)"
      R"("threshold":2.5,"threshold2":3.5})",
      R"({"indicator":"rsi","params":{},"condition":"below_value","direction_aware":true})",
      R"({"indicator":"rsi","params":{},"condition":"between_value","threshold":-4.5})",
      R"({"indicator":"stc","params":{},"condition":"line1_above_line3","direction_aware":true})",
      R"({"indicator":"stc","params":{},"condition":"line2_below_line3"})",
      R"({"indicator":"stc","params":{},"condition":"line2_above_value","threshold":2.5})",
      R"({"indicator":"stc","params":{},"condition":"line3_below_value"})",
      R"({"indicator":"pb_trend","params":{},"condition":"line4_above_value"})",
      R"({"indicator":"pb_trend","params":{},"condition":"uptrend_effective",)"
      R"("direction_aware":true})",
      R"({"indicator":"pb_trend","params":{},"condition":"effective_up_only",)"
      R"("sell_condition":"effective_down_only"})",
      R"({"indicator":"sma","params":{},"condition":"cross_up","direction_aware":true,)"
      R"("cross_lookback":2})",
      R"({"indicator":"sma","params":{},"condition":"cross_up_line2",)"
      R"("sell_condition":"cross_down_line2"})",
      R"({"indicator":"sma","params":{},"condition":"line1_cross_up_line2",)"
      R"("cross_from":1,"cross_within":1})",
      R"({"indicator":"sma","params":{},"condition":"line1_cross_down_line3","cross_within":1})",
      R"({"indicator":"sma","params":{},"condition":"line2_cross_up_line3",)"
      R"("direction_aware":true})",
      R"({"indicator":"rsi","params":{},"condition":"cross_up_value","threshold":2.5,)"
      R"("direction_aware":true})",
      R"({"indicator":"rsi","params":{},"condition":"cross_down_value","cross_lookback":3})",
      R"({"indicator":"pb_trend","params":{},"condition":"line4_cross_up_value","threshold":0.0})",
      R"({"indicator":"pb_trend","params":{},"condition":"line4_cross_down_value",)"
      R"("direction_aware":true})",
      R"({"indicator":"sma","params":{},"condition":"price_above","cross_from":2})",
      R"({"indicator":"sma","params":{},"condition":"no_such_word","direction_aware":true})",
      R"({"indicator":"ir","params":{},"condition":"above"})",
      R"({"indicator":"ir","params":{"price_source":"low"},"condition":"above",)"
      R"("direction_aware":true})",
      R"({"indicator":"ir","params":{"price_source":"high","sell_price_source":"low"},)"
      R"("condition":"below","sell_condition":"above"})",
  };
  std::vector<IndicatorCondition> conditions;
  // Neighbouring raw strings with no comma between them join into one JSON text. A comma added
  // there would split it into two texts, neither of which parses.
  for (const std::string& text : texts) conditions.push_back(condition_of(text));
  namespace ic = zu225_vavivavu::models::indicator_condition;
  const std::vector<ic::CompiledCondition> compiled =
      ic::compile_all(conditions, ic::Defaults::Backtest);
  // Stops the test on a mismatch, since the loop indexes compiled by the position of the
  // condition.
  ASSERT_EQ(compiled.size(), conditions.size());
  // Converted from the very columns it is compared with, so a difference can only come from how
  // the two forms are read.
  const filter::ComputedIndicator record = filter::computed_of(f.lines);
  const filter::PriceColumns prices{f.highs, f.lows, {}, f.closes};
  for (size_t i = 0; i < conditions.size(); ++i) {
    // Starts at bar 0, where a cross has no earlier bar to compare with and several lines have no
    // value.
    for (size_t bar = 0; bar < f.closes.size(); ++bar) {
      for (const bool buy : {true, false}) {
        const ic::ConditionSide& side = compiled[i].side(buy);
        EXPECT_EQ(filter::evaluate_condition_at(side, f.lines, bar, prices),
                  filter::evaluate_condition_at(side, record, bar, prices))
            << texts[i] << " at " << bar << (buy ? " buy" : " sell");
      }
    }
  }
}

TEST(IndicatorFilterCtx, AFilterWithResolvedWordsJudgesAsOneWithout) {
  const WordFixture f;
  // Lists of a few conditions, some lacking data in the first bars, in
  // both logics: the short cut must answer as the general path.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {R"({"indicator":"sma","params":{},"condition":"above","direction_aware":true})"},
      {R"({"indicator":"sma","params":{},"condition":"above"})",
       R"({"indicator":"rsi","params":{},"condition":"above_value","threshold":2.5})"},
      {R"({"indicator":"rsi","params":{},"condition":"cross_up_value","threshold":2.5})",
       R"({"indicator":"stc","params":{},"condition":"line2_below_line3","direction_aware":true})",
       R"({"indicator":"sma","params":{},"condition":"no_such_word"})"},
  };
  // One minute per bar and no repeats, so each bar is found as itself. No labels are set in this
  // test.
  const std::vector<int64_t> minutes = {202411060900, 202411060901, 202411060902, 202411060903,
                                        202411060904, 202411060905, 202411060906, 202411060907};
  for (const std::vector<std::string>& list : lists) {
    std::vector<IndicatorCondition> conditions;
    for (const std::string& text : list) conditions.push_back(condition_of(text));
    // Each condition gets its own copy of the same lines, because columns are matched to
    // conditions by index. For the empty list the columns, rules and compiled sides are empty too.
    const std::vector<filter::IndicatorColumns> columns(conditions.size(), f.lines);
    const std::vector<filter::LackingRule> rules =
        zu225_vavivavu::engine::warmup::lacking_rules_of(conditions, columns);
    const std::vector<zu225_vavivavu::models::indicator_condition::CompiledCondition> compiled =
        zu225_vavivavu::models::indicator_condition::compile_all(
            conditions, zu225_vavivavu::models::indicator_condition::Defaults::Backtest);
    IndicatorFilterCtx general;
    general.conditions = conditions;
    general.columns = columns;
    general.lacking_rules = rules;
    general.closes = f.closes;
    general.highs = f.highs;
    general.lows = f.lows;
    general.bar_minutes = minutes;
    // A copy that differs from general in the compiled sides alone, which ties any disagreement to
    // them.
    IndicatorFilterCtx resolved = general;
    resolved.compiled = compiled;
    for (const char* logic : {"and", "or"}) {
      for (size_t bar = 0; bar < minutes.size(); ++bar) {
        for (const bool buy : {true, false}) {
          EXPECT_EQ(resolved.evaluate_logic_at_bar(bar, logic, minutes[bar], buy, 1.0,
                                                   std::nullopt, nullptr),
                    general.evaluate_logic_at_bar(bar, logic, minutes[bar], buy, 1.0,
                                                  std::nullopt, nullptr))
              << list.size() << " conditions, " << logic << " at " << bar
              << (buy ? " buy" : " sell");
        }
      }
    }
  }
}

TEST(IndicatorFilterCtx, UnknownWordsPassAndEmptyListsCombineByTheirLogic) {
  Fixture f;
  f.conditions = {value_condition("no_such_word", 0), value_condition("above_value", 0)};
  // The entry at 09:20 is judged on 09:15. The unknown word holds whatever its line reads, and the
  // second condition holds because 5 is above 0.
  EXPECT_EQ(f.ctx().condition_results(f.labels[4], 0, true, 100.0, std::nullopt),
            (std::vector<bool>{true, true}));

  const std::vector<double> closes = {1, 2};
  // An "or" over an empty condition list passes: a filter that asks for nothing blocks nothing.
  // This has to be a case of its own, since "any of none" would be false.
  EXPECT_TRUE(filter::evaluate_conditions(
      zu225_vavivavu::engine::indicators::filter::ConditionList{{}, "or"}, {}, 0, true,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{closes, closes, {}, closes}));
  const std::vector<IndicatorCondition> one = {value_condition("above_value", 0)};
  // Here there is a condition but no computed line for it, so nothing can satisfy the "or" and it
  // fails. The "and" below passes on the same input, as nothing contradicts it.
  EXPECT_FALSE(filter::evaluate_conditions(
      zu225_vavivavu::engine::indicators::filter::ConditionList{one, "or"}, {}, 0, true,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{closes, closes, {}, closes}));
  EXPECT_TRUE(filter::evaluate_conditions(
      zu225_vavivavu::engine::indicators::filter::ConditionList{one, "and"}, {}, 0, true,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{closes, closes, {}, closes}));
  // The entry's own judgement, which carries its price, combines the same way.
  EXPECT_FALSE(filter::evaluate_conditions_on_events(
      zu225_vavivavu::engine::indicators::filter::ConditionList{one, "or"}, {},
      zu225_vavivavu::engine::indicators::filter::PbEventLists{}, 0,
      zu225_vavivavu::engine::indicators::filter::JudgedEntry{true, 1.0, 202411060900,
                                                              202411060900, std::nullopt},
      zu225_vavivavu::engine::indicators::filter::PriceColumns{closes, closes, {}, closes},
      nullptr));
}

TEST(IndicatorFilterCtx, PbTrendConditionsOnEventsSeeTheMoment) {
  Fixture f;
  IndicatorCondition pb;
  pb.indicator = "pb_trend";
  pb.condition = "uptrend_effective";
  f.conditions = {pb};
  // The closed bars say down trend throughout.
  ComputedIndicator series = line1({-1, -1, -1, -1, -1});
  series.line2 = IndicatorSeries{-1, -1, -1, -1, -1};
  series.line3 = IndicatorSeries{-1, -1, -1, -1, -1};
  f.computed = {series};
  PbTrendEvent up;
  // One minute into the 09:15 bar, so entries at 09:15 and 09:17 fall in the same bar but on
  // either side of the event.
  up.datetime_i = 202411060916;
  up.trend = 1.0;
  up.peak_dir = 1.0;
  up.bottom_dir = 1.0;
  // The outer list runs parallel to the conditions, here with one element, and the inner one holds
  // that condition's events.
  const std::vector<std::optional<std::vector<PbTrendEvent>>> events = {
      std::vector<PbTrendEvent>{up}};
  IndicatorFilterCtx ctx = f.ctx();
  ctx.pb_events = events;
  // On the plain path the series decides.
  EXPECT_FALSE(judge(ctx, "and", f.labels[3], nullptr));
  // Handing over events changes nothing until this flag is set, as the failing judgement above
  // shows.
  ctx.use_pb_events = true;
  // Before the first event: holds; after it, the event's up trend.
  EXPECT_TRUE(ctx.evaluate_logic("and", f.labels[3], 202411060915, true, 100.0, std::nullopt,
                                 nullptr));
  EXPECT_TRUE(ctx.evaluate_logic("and", f.labels[3], 202411060917, true, 100.0, std::nullopt,
                                 nullptr));
  pb.condition = "downtrend_effective";
  f.conditions = {pb};
  // Assigned again because f.conditions was replaced; the context must be given the new list. The
  // down trend then holds at 09:15 just as the up trend did, so it is the missing event that lets
  // both pass, not the series. At 09:17 the event's up trend makes it fail.
  ctx.conditions = f.conditions;
  EXPECT_TRUE(ctx.evaluate_logic("and", f.labels[3], 202411060915, true, 100.0, std::nullopt,
                                 nullptr));
  EXPECT_FALSE(ctx.evaluate_logic("and", f.labels[3], 202411060917, true, 100.0, std::nullopt,
                                  nullptr));
  // Price path on the series, as the chart's PB bands judge it: a buy above
  // the last peak.
  series.line5 = IndicatorSeries{110, 110, 110, 110, 110};
  EXPECT_TRUE(filter::evaluate_pb_trend_with_price(word_side("line2_above_value", std::nullopt),
                                                   series, 2, 2, true, 111.0));
  EXPECT_FALSE(filter::evaluate_pb_trend_with_price(word_side("line2_above_value", std::nullopt),
                                                    series, 2, 2, true, 109.0));
}

}  // namespace
