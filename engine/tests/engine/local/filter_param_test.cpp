/*
 * Pins how the periods of indicator filters are named, read, limited and checked when an optimiser
 * varies them. A range named like "filter.0.period1" is parsed into a condition number and a slot,
 * and its candidate value then stands in for the period stored in that condition. Validation
 * rejects bad ranges before a run, the constraint check drops single combinations, and the
 * lookback step raises periods to the largest value a run can reach. The helpers build conditions,
 * requests and combinations; a combination points into its list of ranges, so that list must
 * outlive it.
 */
#include "zu225_vavivavu/engine/local/filter_param.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace fp = zu225_vavivavu::engine::local::filter_param;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace bt = zu225_vavivavu::models::backtest;
namespace tr = zu225_vavivavu::models::trading_rules;
namespace json = zu225_vavivavu::platform::json;

namespace {

// The parameters are passed as a JSON object, so a test chooses the number type of each one, which
// decides whether a period is recognised.
tr::IndicatorCondition condition(std::string indicator, std::string word, json::Object params) {
  tr::IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.params = json::Value(std::move(params));
  return c;
}

bt::BacktestRequest base_with(std::vector<tr::IndicatorCondition> conditions) {
  bt::BacktestRequest base;
  base.indicator_filters = tr::IndicatorFilterDef{std::move(conditions), "and"};
  return base;
}

// A combination over `ranges` with the given values (none is off).
opt::Combination combo(const std::vector<opt::ParamRange>& ranges,
                       const std::vector<opt::CandidateValue>& values) {
  // Takes the address of each range rather than a copy, so ranges has to be a named list that
  // stays unchanged while the combination is used. There must be at least as many values as
  // ranges.
  opt::Combination c;
  for (size_t i = 0; i < ranges.size(); ++i) c.push_back({&ranges[i], values[i]});
  return c;
}

// The last argument adds an "off" candidate to the numbers, which the validation refuses for
// filter periods.
opt::ParamRange range(std::string name, double from, double to, double step, bool off = false) {
  return opt::ParamRange{std::move(name), from, to, step, off};
}

}  // namespace

TEST(FilterParamKey, GrammarTakesPlainConditionNumbersAndTheTwoSlots) {
  struct Case {
    const char* name;
    std::optional<fp::FilterParamKey> key;
  };
  for (const auto& c : {
           Case{"filter.0.period1", fp::FilterParamKey{0, fp::PeriodSlot::Period1}},
           Case{"filter.12.period2", fp::FilterParamKey{12, fp::PeriodSlot::Period2}},
           Case{"filter.18446744073709551615.period1",
                fp::FilterParamKey{std::numeric_limits<uint64_t>::max(), fp::PeriodSlot::Period1}},
           Case{"filter.18446744073709551616.period1", std::nullopt},
           Case{"filter.01.period1", std::nullopt},
           Case{"filter.+1.period1", std::nullopt},
           Case{"filter.-1.period1", std::nullopt},
           Case{"filter.1.period3", std::nullopt},
           Case{"filter.1.period1x", std::nullopt},
           Case{"filter.1.period1.", std::nullopt},
           Case{"filter..period1", std::nullopt},
           Case{"filter.1", std::nullopt},
           Case{"filter.", std::nullopt},
           Case{"Filter.1.period1", std::nullopt},
           Case{"pb_length", std::nullopt},
       }) {
    // The number must be written in its one plain form: no sign, no leading zero, no gap. The
    // largest 64-bit value is taken, and one more gives no key instead of wrapping round to 0. The
    // slot must match to the last character.
    EXPECT_EQ(fp::parse_filter_param_key(c.name), c.key) << c.name;
  }
  // The prefix alone routes a name to the filter periods.
  EXPECT_TRUE(fp::is_filter_param_key("filter."));
  // This test is looser than the parser: "filter.x" has the prefix but gives no key. A misspelt
  // name is thus still treated as a filter period, and the validation can report it.
  EXPECT_TRUE(fp::is_filter_param_key("filter.x"));
  EXPECT_FALSE(fp::is_filter_param_key("filter"));
  EXPECT_FALSE(fp::is_filter_param_key("xfilter.1.period1"));
  const std::vector<opt::ParamRange> ranges = {range("pb_length", 1, 2, 1),
                                               range("filter.bad", 1, 2, 1)};
  // Finds the second range by its prefix alone, although "filter.bad" cannot be parsed.
  EXPECT_TRUE(fp::has_filter_param(ranges));
  EXPECT_FALSE(fp::has_filter_param(std::span(ranges).first(1)));
}

TEST(FilterParamPeriod, ReadsWholeNumbersOnlyAndWritesRoundedLimitedPeriods) {
  auto c = condition("sma", "line1_cross_up_line2",
                     {{"period1", json::Value(20.0)},
                      {"period2", json::Value(uint64_t{50})},
                      {"source", json::Value("close")}});
  // 20.0 is written with a fraction: it counts as absent.
  EXPECT_EQ(fp::condition_effective_period(c, fp::PeriodSlot::Period1), 25u);
  // A missing first period falls back to 25, a missing second one to 0, which stands for no second
  // line.
  EXPECT_EQ(fp::condition_effective_period(c, fp::PeriodSlot::Period2), 50u);
  // A negative number is not a period and counts as absent, like the fraction above.
  auto none = condition("sma", "above", {{"period2", json::Value(-3)}});
  EXPECT_EQ(fp::condition_effective_period(none, fp::PeriodSlot::Period2), 0u);

  struct Case {
    double value;
    uint64_t written;
  };
  // The value is rounded first and then limited to 1 to 500: 0.4 becomes 0 and is raised to 1,
  // while 500.4 becomes 500. Both 19.5 and 20.5 round up; rounding to the even neighbour would
  // give 20 for both. Infinity ends at the upper limit and a value that is not a number at the
  // lower one.
  for (const auto& w : {Case{0.4, 1}, Case{20.5, 21}, Case{19.5, 20}, Case{800, 500}, Case{-7, 1},
                        Case{500.4, 500}, Case{std::numeric_limits<double>::infinity(), 500},
                        Case{std::numeric_limits<double>::quiet_NaN(), 1}}) {
    fp::set_condition_period(c, fp::PeriodSlot::Period1, w.value);
    const json::Value* p = c.params.find("period1");
    ASSERT_NE(p, nullptr);
    // The period has to be written as an unsigned integer. Written as 20.0 it would count as
    // absent when read back, and the default of 25 would be used instead.
    ASSERT_NE(p->as_u64(), nullptr) << w.value;
    EXPECT_EQ(*p->as_u64(), w.written) << w.value;
  }
  // The eight writes to period1 have left the other parameters as they were.
  EXPECT_EQ(*c.params.find("period2")->as_u64(), 50u);
  EXPECT_EQ(*c.params.find("source")->as_string(), "close");

  // With a list instead of an object there is no place for a named period, so the write does
  // nothing and the list is kept.
  auto not_object = condition("sma", "above", {});
  not_object.params = json::Value(json::Array{});
  fp::set_condition_period(not_object, fp::PeriodSlot::Period1, 10);
  EXPECT_EQ(not_object.params, json::Value(json::Array{}));
}

TEST(FilterParamConstraint, TheShortPeriodMustStayBelowALongPeriodAboveZero) {
  // The stored 0 for the second period means there is no second line to compare with, until a
  // combination supplies one.
  auto cross = condition("sma", "line1_cross_up_line2", {{"period2", json::Value(uint64_t{0})}});
  const auto base = base_with({cross});
  const std::vector<opt::ParamRange> both = {range("filter.0.period1", 1, 50, 1),
                                             range("filter.0.period2", 1, 50, 1)};
  // Equal periods fail, since two equal lines could not cross; the first has to be strictly
  // shorter.
  EXPECT_FALSE(fp::combo_satisfies_filter_constraints(combo(both, {20.0, 20.0}), base));
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(both, {5.0, 20.0}), base));
  // Only period1 varied, the stored period2 is 0: nothing to compare with.
  const std::vector<opt::ParamRange> p1 = {range("filter.0.period1", 1, 50, 1)};
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(p1, {30.0}), base));

  // A lone period2 of 10 against the default period1 of 25.
  const std::vector<opt::ParamRange> p2 = {range("filter.0.period2", 1, 50, 1)};
  const auto no_period1 = base_with({condition("sma", "line1_cross_up_line2", {})});
  // The check uses the period that would take effect, not only the varied ones: 10 is not above
  // the default of 25, while 26 is.
  EXPECT_FALSE(fp::combo_satisfies_filter_constraints(combo(p2, {10.0}), no_period1));
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(p2, {26.0}), no_period1));
  // Without a period2 anywhere the condition passes.
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(p1, {30.0}), no_period1));

  // The sell condition may be the one that uses line 2; a condition using
  // neither is not constrained.
  auto sell_side = condition("ema", "above", {});
  sell_side.sell_condition = "line1_cross_down_line2";
  // The buy side, "above", does not use the second line, but the sell side does, and that is
  // enough to compare 10 with the default of 25.
  EXPECT_FALSE(fp::combo_satisfies_filter_constraints(combo(p2, {10.0}), base_with({sell_side})));
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(p2, {10.0}),
                                                     base_with({condition("ema", "above", {})})));

  // The first pair of a slot counts; an off value is not a number; a number
  // beyond the conditions and a base without filters pass.
  const std::vector<opt::ParamRange> repeated = {range("filter.0.period1", 1, 50, 1),
                                                 range("filter.0.period1", 1, 50, 1),
                                                 range("filter.0.period2", 1, 50, 1)};
  // The first pair gives 5, which is below 20. Had the later 40 replaced it, the combination would
  // fail.
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(repeated, {5.0, 40.0, 20.0}), base));
  // With the first pair off, neither the later 40 nor the default of 25 is below 20, so the
  // combination fails.
  EXPECT_FALSE(
      fp::combo_satisfies_filter_constraints(combo(repeated, {std::nullopt, 40.0, 20.0}), base));
  const std::vector<opt::ParamRange> beyond = {range("filter.3.period2", 1, 50, 1)};
  // There is no condition number 3, so the pair is ignored here. Reporting such a number is left
  // to the validation.
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(beyond, {1.0}), no_period1));
  EXPECT_TRUE(fp::combo_satisfies_filter_constraints(combo(p2, {1.0}), bt::BacktestRequest{}));
}

TEST(FilterParamLookback, OptimisedPeriodsRiseToTheLargestValueOfTheirRange) {
  // The three conditions start at 14, 40 and 12, so a range up to 30 must raise the first, leave
  // the second alone and, as "macd" is not optimisable, leave the third alone.
  auto base = base_with({condition("sma", "above", {{"period1", json::Value(uint64_t{14})}}),
                         condition("rsi", "above", {{"period1", json::Value(uint64_t{40})}}),
                         condition("macd", "above", {{"period1", json::Value(uint64_t{12})}})});
  const std::vector<opt::ParamRange> ranges = {
      range("filter.0.period1", 5, 30, 1), range("filter.1.period1", 5, 30, 1),
      range("filter.2.period1", 5, 30, 1), range("filter.9.period1", 5, 30, 1),
      range("filter.0.period2", 700, 3, 1)};
  // History loaded for a run has to cover the longest period tried, so a period becomes the larger
  // of its stored value and the larger end of its range. The range from 700 to 3 shows that the
  // ends may be in either order: 700 is taken and limited to 500. The range for condition 9
  // matches nothing and is skipped.
  auto out = fp::max_period_filters(base, ranges);
  ASSERT_TRUE(out);
  EXPECT_EQ(fp::condition_effective_period(out->conditions[0], fp::PeriodSlot::Period1), 30u);
  EXPECT_EQ(fp::condition_effective_period(out->conditions[1], fp::PeriodSlot::Period1), 40u);
  // Only the optimisable indicators change; the larger end is limited to 500.
  EXPECT_EQ(fp::condition_effective_period(out->conditions[2], fp::PeriodSlot::Period1), 12u);
  EXPECT_EQ(fp::condition_effective_period(out->conditions[0], fp::PeriodSlot::Period2), 500u);
  // The base is not touched.
  EXPECT_EQ(fp::condition_effective_period(base.indicator_filters->conditions[0],
                                           fp::PeriodSlot::Period1),
            14u);

  const std::vector<opt::ParamRange> flat = {range("stop_loss", 5, 30, 1)};
  // Without a filter range the stored filters come back unchanged, and a request without filters
  // gives nothing at all.
  EXPECT_EQ(fp::max_period_filters(base, flat), base.indicator_filters);
  EXPECT_FALSE(fp::max_period_filters(bt::BacktestRequest{}, ranges));

  opt::OptimizationRequest request;
  request.base_params = base;
  request.param_ranges = ranges;
  // The form that takes a whole request has to agree with the one that takes its two parts.
  EXPECT_EQ(fp::lookback_filters_for_optimization(request), out);
}

TEST(FilterParamValidation, TheFirstFailingCheckGivesItsMessage) {
  const auto cross = condition("sma", "line1_cross_up_line2", {});
  const auto above = condition("ema", "above", {});
  auto list_params = condition("rsi", "above", {});
  list_params.params = json::Value(json::Array{});
  // Condition 0 uses the second line and condition 1 does not, so a period2 range is accepted for
  // the first and refused for the second.
  const auto two = base_with({cross, above});
  struct Case {
    bt::BacktestRequest base;
    std::vector<opt::ParamRange> ranges;
    std::string message;  // empty: accepted
  };
  // Where a case breaks several rules, the expected message shows which check comes first: number
  // 5 does not exist, but its off candidate is reported. The size limit multiplies the candidates
  // of the filter ranges only: 50 × 50 = 2500 is refused, while 40 × 50 = 2000 passes although the
  // flat range adds 1000 values. Numbers in messages are written out plainly, so a step of
  // 0.0000001 does not turn into an exponent.
  const std::vector<Case> cases = {
      {bt::BacktestRequest{}, {range("stop_loss", 1, 5, 1)}, ""},
      {two, {}, ""},
      {bt::BacktestRequest{},
       {range("filter.0.period1", 1, 5, 1)},
       "フィルター期間を最適化するには、インジケーターフィルターを設定してください。"},
      {two,
       {range("filter.x.period1", 1, 5, 1)},
       "フィルター最適化のパラメータ名が不正です: filter.x.period1（filter.<番号>.period1 / "
       "filter.<番号>.period2）"},
      {two,
       {range("filter.0.period1", 1, 5, 1), range("filter.0.period1", 1, 5, 1)},
       "フィルター最適化のパラメータが重複しています: filter.0.period1"},
      // The OFF check comes before the range of the number.
      {base_with({cross}),
       {range("filter.5.period1", 1, 5, 1, true)},
       "フィルター期間に OFF 候補は指定できません: filter.5.period1"},
      {two,
       {range("filter.2.period1", 1, 5, 1)},
       "フィルター条件の番号が範囲外です: filter.2.period1（設定されている条件は 2 件）"},
      {base_with({condition("macd", "above", {})}),
       {range("filter.0.period1", 1, 5, 1)},
       "このインジケーターは期間の最適化に対応していません: macd（対応: sma / ema / rsi / rci）"},
      {base_with({list_params}),
       {range("filter.0.period1", 1, 5, 1)},
       "フィルター条件のパラメータ形式が不正です: filter.0.period1"},
      {two,
       {range("filter.1.period2", 1, 5, 1)},
       "この条件は長期線を使わないため、長期期間は最適化できません: filter.1.period2（条件: "
       "above）"},
      {two,
       {range("filter.0.period1", 1.5, 5, 1)},
       "期間は整数で指定してください: filter.0.period1（開始 = 1.5）"},
      {two,
       {range("filter.0.period1", 1, std::numeric_limits<double>::infinity(), 1)},
       "期間は整数で指定してください: filter.0.period1（終了 = inf）"},
      {two,
       {range("filter.0.period1", 1, 5, 0.0000001)},
       "期間は整数で指定してください: filter.0.period1（刻み = 0.0000001）"},
      {two,
       {range("filter.0.period1", 1, 5, 0)},
       "刻みは 0 より大きい値で指定してください: filter.0.period1"},
      {two,
       {range("filter.0.period1", 6, 5, 1)},
       "開始は終了以下で指定してください: filter.0.period1"},
      {two,
       {range("filter.0.period1", 0, 5, 1)},
       "期間は 1〜500 で指定してください: filter.0.period1"},
      {two,
       {range("filter.0.period1", 1, 501, 1)},
       "期間は 1〜500 で指定してください: filter.0.period1"},
      {base_with({condition("sma", "above", {}), condition("sma", "above", {})}),
       {range("filter.0.period1", 1, 50, 1), range("filter.1.period1", 1, 50, 1)},
       "フィルター期間の組合せが多すぎます: 2500 通り（上限 2000 通り）。範囲を狭めるか刻みを大きく"
       "してください。"},
      // 40 × 50 is the limit itself; flat ranges do not count.
      {two,
       {range("filter.0.period1", 1, 40, 1), range("filter.0.period2", 1, 50, 1),
        range("stop_loss", 1, 1000, 1)},
       ""},
  };
  for (const auto& c : cases) {
    // The result is true when the ranges are accepted and otherwise carries the message, which is
    // compared in full, so changing a wording means changing it here too.
    const auto got = fp::validate_filter_param_ranges(c.ranges, c.base);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << (got ? "" : got.error());
    } else {
      // Ends the whole test if a bad range was accepted, since there would be no error to read on
      // the next line.
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}
