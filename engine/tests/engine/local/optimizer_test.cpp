/*
 * Checks how parameter ranges become candidate values, how those values become a grid of
 * combinations, and how one combination or pattern choice is written onto a copy of the base
 * request. The range and grid tests compare the generated lists with the counting functions, since
 * the counts are used to judge a grid without building it. Pairs in a combination point back at
 * their ranges, so each test keeps its range vector alive while it uses the grid. The second half
 * starts from base_request(), whose filled fields make it visible whether a key overwrites, clears
 * or keeps a value.
 */
#include "zu225_vavivavu/engine/local/optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/local/filter_param.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace fp = zu225_vavivavu::engine::local::filter_param;
namespace bt = zu225_vavivavu::models::backtest;
namespace tr = zu225_vavivavu::models::trading_rules;
namespace json = zu225_vavivavu::platform::json;

namespace {

using Values = std::vector<opt::CandidateValue>;
// An off candidate is the absence of a value, which keeps it distinct from a candidate of 0.
constexpr opt::CandidateValue kOff = std::nullopt;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Nothing is checked here, so tests can build reversed ranges, zero steps and negative steps.
opt::ParamRange range(std::string name, double from, double to, double step, bool off = false) {
  return opt::ParamRange{std::move(name), from, to, step, off};
}

// The values of each combination, in grid order.
std::vector<Values> values_of(const std::vector<opt::Combination>& grid) {
  // Drops the range pointers and keeps the values, so that expected grids can be written as plain
  // number lists. Order is kept, as it is part of what the tests compare.
  std::vector<Values> out;
  for (const auto& c : grid) {
    Values v;
    for (const auto& p : c) v.push_back(p.value);
    out.push_back(v);
  }
  return out;
}

// The condition word decides which period rule applies: the grid tests use line1_cross_up_line2,
// which relates period1 to period2.
tr::IndicatorCondition condition(std::string indicator, std::string word, json::Object params) {
  tr::IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.params = json::Value(std::move(params));
  return c;
}

}  // namespace

// The end has a tolerance of a hundredth of a step. From 0.1 to 0.3 by 0.1 the third value is
// 0.30000000000000004, past the end by far less than 0.001, so it stays. From 1 to 2 by 0.3 the
// next value would be 2.2, well past 2.003, so the walk stops at 1.9.
TEST(RangeValues, WalkByRepeatedAdditionWithinAHundredthOfAStep) {
  struct Case {
    opt::ParamRange range;
    Values values;
  };
  // The target_profit range from -20 to 20 leaves out 0, while a range holding nothing but 0 still
  // gives 0. With an off candidate, that same range gives off alone. A reversed range likewise
  // falls back to its start, or to off when off is included, so no list here is empty.
  const std::vector<Case> cases = {
      {range("stop_loss", 1, 2, 0.3), {1.0, 1.3, 1.6, 1.9000000000000001}},
      {range("stop_loss", 0.1, 0.3, 0.1), {0.1, 0.2, 0.30000000000000004}},
      {range("stop_loss", 10, 20, 5, true), {kOff, 10.0, 15.0, 20.0}},
      {range("target_profit", -20, 20, 10), {-20.0, -10.0, 10.0, 20.0}},
      {range("target_profit", 0, 0, 10), {0.0}},
      {range("target_profit", 0, 0, 10, true), {kOff}},
      {range("stop_loss", 5, 4, 1), {5.0}},
      {range("stop_loss", 5, 4, 1, true), {kOff}},
      // A step that does not move the value ends the walk after `from`.
      {range("stop_loss", 1, 10, 0), {1.0}},
      {range("stop_loss", 1, 10, -1), {1.0}},
      {range("stop_loss", 1, 10, 1e-300), {1.0}},
      {range("stop_loss", 1, 10, 0, true), {kOff, 1.0}},
      {range("target_profit", 0, 10, 0), {0.0}},
      {range("pb_length", 3, 3, 1), {3.0}},
  };
  for (const auto& c : cases) {
    const auto got = opt::range_values(c.range);
    EXPECT_EQ(got, c.values) << c.range.name << " " << c.range.from << ".." << c.range.to << " by "
                             << c.range.step;
    const std::vector<opt::ParamRange> one = {c.range};
    // The count must agree with the walk in the odd cases too: skipped zeros, reversed ends and
    // steps that do not move.
    EXPECT_EQ(opt::count_combinations(one), c.values.size()) << c.range.name;
  }
  // Compared exactly: 1.9000000000000001 is the sum of repeated additions and a different double
  // from the one nearest to 1.9. Computing values in another way could change the last bit and
  // with it the reported parameters.
  EXPECT_EQ(opt::range_values(range("stop_loss", 1, 2, 0.3))[3], 1.9000000000000001);
}

// A list has to be cut to stay within memory, but a count must not be, or a huge range would look
// like one that just reaches the limit.
TEST(RangeValues, AWalkThatKeepsMovingIsCutAtTheRangeBound) {
  // From 0 a step of 1e-300 still moves the value, for far too long.
  const std::vector<opt::ParamRange> tiny = {range("stop_loss", 0, 10, 1e-300)};
  // The start is 0, so adding 1e-300 changes the value, unlike the same step from 1, where it is
  // lost in rounding and ends the walk at once.
  EXPECT_EQ(opt::range_values(tiny[0]).size(), opt::kMaxRangeValues);
  // The count is the range's own, not the cut's: the request check names it.
  EXPECT_EQ(opt::count_combinations(tiny), kU64Max);
  // Expected counts by arithmetic: 0.5 to 2,000,000 by 0.5 is 4,000,000 values, and -1,000,000 to
  // 1,000,000 by 1 is 2,000,001 values less the skipped 0. An off candidate adds one.
  const struct {
    opt::ParamRange range;
    uint64_t count;
  } uncut[] = {
      {range("stop_loss", 1, 10'000'000, 1), 10'000'000},
      {range("stop_loss", 1, 10'000'000, 1, true), 10'000'001},
      {range("stop_loss", 0.5, 2'000'000, 0.5), 4'000'000},
      {range("target_profit", -1'000'000, 1'000'000, 1), 2'000'000},
      {range("stop_loss", 1, 1'000'001, 1), 1'000'001},
      {range("stop_loss", 1, 1'000'000, 1), 1'000'000},
  };
  for (const auto& c : uncut) {
    const std::vector<opt::ParamRange> one = {c.range};
    EXPECT_EQ(opt::count_combinations(one), c.count) << c.range.name << " " << c.range.to;
  }
  // Counts saturate instead of wrapping.
  const std::vector<opt::ParamRange> wide(4, range("stop_loss", 0, 1e12, 1));
  // Each range holds about 1e12 values, so two of them already multiply to about 1e24, beyond 64
  // bits. A wrapped product could come out small and pass a limit check.
  EXPECT_EQ(opt::count_combinations(wide), kU64Max);
}

// The order matters to callers that refer to a combination by its position. Range b has four
// candidates with off first, so index 5 is 1 * 4 + 1: the second value of a with the second of b.
TEST(Grid, TheFirstRangeVariesSlowestAndCountsMatchTheGrid) {
  const std::vector<opt::ParamRange> ranges = {range("a", 1, 2, 1), range("b", 10, 30, 10, true)};
  const auto grid = opt::generate_combinations(ranges, bt::BacktestRequest{});
  EXPECT_EQ(values_of(grid), (std::vector<Values>{{1.0, kOff},
                                                  {1.0, 10.0},
                                                  {1.0, 20.0},
                                                  {1.0, 30.0},
                                                  {2.0, kOff},
                                                  {2.0, 10.0},
                                                  {2.0, 20.0},
                                                  {2.0, 30.0}}));
  EXPECT_EQ(grid[5][0].name(), "a");
  // The pair holds the address of the caller's range, not a copy. The range vector must therefore
  // outlive the grid and must not be reallocated while the grid is in use.
  EXPECT_EQ(grid[5][1].range, &ranges[1]);
  EXPECT_EQ(opt::count_combinations(ranges), 8u);
  // The map has no way to show off, so it writes 0. A reader needs extract_off_params beside it to
  // tell an off parameter from a real 0.
  EXPECT_EQ(opt::combo_to_param_map(grid[4]), (std::map<std::string, double>{{"a", 2}, {"b", 0}}));
  EXPECT_EQ(opt::extract_off_params(grid[4]), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(opt::extract_off_params(grid[5]).empty());

  // No ranges: the one empty combination.
  const auto none = opt::generate_combinations({}, bt::BacktestRequest{});
  // One empty combination, not an empty grid: a request without ranges still evaluates its base
  // settings once for each pattern case.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].empty());
  EXPECT_EQ(opt::count_combinations({}), 1u);

  // A name given twice keeps both pairs; the map keeps the later value.
  const std::vector<opt::ParamRange> twice = {range("x", 1, 1, 1), range("x", 5, 5, 1, true)};
  // The first x gives 1 and the second gives off or 5, so two combinations of two pairs each come
  // out.
  const auto g2 = opt::generate_combinations(twice, bt::BacktestRequest{});
  ASSERT_EQ(g2.size(), 2u);
  EXPECT_EQ(g2[0].size(), 2u);
  // The later pair is off and is written as 0, which replaces the earlier 1.
  EXPECT_EQ(opt::combo_to_param_map(g2[0]), (std::map<std::string, double>{{"x", 0}}));
  EXPECT_EQ(opt::combo_to_param_map(g2[1]), (std::map<std::string, double>{{"x", 5}}));
  EXPECT_EQ(opt::extract_off_params(g2[0]), (std::vector<std::string>{"x"}));
}

// For this condition period1 must be strictly below period2. Of the four pairs, 5 with 10 and 5
// with 20 pass; 20 with 10 and 20 with 20 do not. Two stop values then double the two survivors to
// four.
TEST(Grid, FilterPeriodRangesDropCombinationsThatBreakThePeriodOrder) {
  opt::OptimizationRequest request;
  request.base_params.indicator_filters =
      tr::IndicatorFilterDef{{condition("sma", "line1_cross_up_line2", {})}, "and"};
  request.param_ranges = {range("filter.0.period1", 5, 20, 15),
                          range("filter.0.period2", 10, 20, 10), range("stop_loss", 1, 2, 1)};
  const auto grid = opt::generate_combinations(request.param_ranges, request.base_params);
  EXPECT_EQ(values_of(grid),
            (std::vector<Values>{
                {5.0, 10.0, 1.0}, {5.0, 10.0, 2.0}, {5.0, 20.0, 1.0}, {5.0, 20.0, 2.0}}));
  // This count takes the ranges alone and sees no conditions, so it stays at 2 * 2 * 2 and is an
  // upper bound for the grid.
  EXPECT_EQ(opt::count_combinations(request.param_ranges), 8u);
  request.entry_patterns = std::vector<opt::EntryPatternReq>(3);
  // This count does apply the period order: four surviving combinations times three entry
  // patterns.
  EXPECT_EQ(opt::count_total_evaluations(request), 12u);

  // Flat ranges between the filter ranges: the count still equals the grid.
  request.entry_patterns.reset();
  request.param_ranges = {range("stop_loss", 1, 3, 1), range("filter.0.period1", 5, 25, 5),
                          range("pb_length", 1, 2, 1, true), range("filter.0.period2", 10, 20, 5)};
  const auto mixed = opt::generate_combinations(request.param_ranges, request.base_params);
  // Three stops, six period pairs, and three pb_length candidates, being off, 1 and 2. The pairs
  // are 5 with 10, 15 and 20, then 10 with 15 and 20, then 15 with 20.
  EXPECT_EQ(mixed.size(), 3u * 6u * 3u);  // (5|10|15, 15|20 over 10..20) pairs: 6 pass
  EXPECT_EQ(opt::count_total_evaluations(request), mixed.size());
}

// De-duplication works on cleaned values, not on the ids or the raw input, so two patterns with
// different ids can merge into one.
TEST(Patterns, DuplicatesGoAndTheMultiplierCountsEachKind) {
  // Days are sorted, made unique and cut to 0 to 5. So a and b both become 0 and 2, c and d end up
  // empty and go, and e loses its 6.
  const std::vector<opt::WeekdayPatternReq> weekdays = {
      {"a", {2, 0, 0}}, {"b", {0, 2}}, {"c", {}}, {"d", {6, 9}}, {"e", {0, 1, 2, 3, 4, 5, 6}}};
  const auto sets = opt::dedup_weekday_patterns(weekdays);
  EXPECT_EQ(sets, (std::vector<std::vector<uint8_t>>{{0, 2}, {0, 1, 2, 3, 4, 5}}));
  EXPECT_EQ(opt::resolve_weekday_filter(sets[0]), (std::vector<uint8_t>{0, 2}));
  // A set of all six days restricts nothing, so it resolves to no filter.
  EXPECT_EQ(opt::resolve_weekday_filter(sets[1]), std::nullopt);

  // The escaped bytes are the UTF-8 form of the full-width space U+3000, which is trimmed like an
  // ordinary blank. Entry d is therefore blank and dropped, and e becomes 10:00.
  const std::vector<opt::TimedPatternReq> times = {{"a", " 09:05"},
                                                   {"b", "09:05"},
                                                   {"c", ""},
                                                   {"d", "\xe3\x80\x80\t"},
                                                   {"e", "10:00\xe3\x80\x80"}};
  EXPECT_EQ(opt::dedup_timed_patterns(times), (std::vector<std::string>{"09:05", "10:00"}));

  opt::OptimizationRequest request;
  request.param_ranges = {range("stop_loss", 10, 30, 10)};
  EXPECT_EQ(opt::pattern_multiplier(request), 1u);
  EXPECT_EQ(opt::count_total_evaluations(request), 3u);
  request.weekday_patterns = weekdays;
  request.timed_patterns = times;
  request.entry_patterns = std::vector<opt::EntryPatternReq>(2);
  // Two weekday sets, two times and two entry patterns. With the three stop values that makes 24
  // evaluations.
  EXPECT_EQ(opt::pattern_multiplier(request), 8u);
  EXPECT_EQ(opt::count_total_evaluations(request), 24u);
  // Lists that de-duplicate to nothing count as absent.
  request.weekday_patterns = std::vector<opt::WeekdayPatternReq>{{"c", {}}, {"d", {7}}};
  request.timed_patterns = std::vector<opt::TimedPatternReq>{{"c", " "}};
  // Both emptied lists contribute a factor of 1, which leaves the two entry patterns. This differs
  // from a list that is present but empty from the start in the next step.
  EXPECT_EQ(opt::pattern_multiplier(request), 2u);
  // A present empty time-filter (or entry) list plans nothing.
  request.time_filter_patterns = std::vector<opt::TimeFilterPatternReq>{};
  EXPECT_EQ(opt::pattern_multiplier(request), 0u);
  EXPECT_EQ(opt::count_total_evaluations(request), 0u);

  opt::OptimizationRequest bare;
  bare.time_filter_patterns = std::vector<opt::TimeFilterPatternReq>(4);
  EXPECT_EQ(opt::count_total_evaluations(bare), 4u);
  bare.param_ranges = std::vector<opt::ParamRange>(4, range("stop_loss", 0, 1e12, 1));
  // The saturated grid count is multiplied by four patterns here, so that multiplication has to
  // saturate as well.
  EXPECT_EQ(opt::count_total_evaluations(bare), kU64Max);
}

// --- Parameter application -------------------------------------------------------

namespace {

// Fields are set to values unlike those the tests write, so that keeping, clearing and overwriting
// can be told apart. Condition 0 is macd and condition 1 is sma; the filter tests rely on that
// order.
bt::BacktestRequest base_request() {
  bt::BacktestRequest base;
  base.hl_band_length = 20;
  base.target_profit = 300;
  base.stop_loss = 150;
  base.pb_length = 9;
  base.time_expire_bars = 30;
  base.candle_break_valid_bars = 2;
  base.time_of_day_exit = "14:50";
  base.use_reverse_signal = true;
  base.pullback_confirm_bars = 5;
  base.pullback_offset = 10.0;
  base.indicator_filters = tr::IndicatorFilterDef{
      {condition("macd", "above", {{"period1", json::Value(uint64_t{12})}}),
       condition("sma", "line1_cross_up_line2", {{"period1", json::Value(uint64_t{5})}})},
      "and"};
  // Held through a shared pointer to const data, so copying a request for each candidate need not
  // copy the entries.
  base.journal_candidates = std::make_shared<const bt::JournalEntries>(bt::JournalEntries{{1, 2.0}});
  return base;
}

// Applies one pair. The range is 0 to 0 whatever the value, which shows that applying takes just
// the name from the range and never compares the value with its bounds. The range and pair live
// only for the call.
bt::BacktestRequest applied(const bt::BacktestRequest& base, const std::string& name,
                            opt::CandidateValue value) {
  const opt::ParamRange r = range(name, 0, 0, 1);
  const opt::ParamPair pair{&r, value};
  return opt::apply_params(base, std::span(&pair, 1));
}

}  // namespace

TEST(ApplyParams, EachKeyWritesItsFieldAndOffClearsKeepsOrZeroes) {
  const auto base = base_request();
  // Starts from the same base each time, so the order of the checks below does not matter.
  const auto is = [&](const std::string& name, opt::CandidateValue value, auto check) {
    const auto out = applied(base, name, value);
    check(out);
    // Whatever was written, the candidate shares the base's journal.
    EXPECT_EQ(out.journal_candidates, base.journal_candidates) << name;
  };
  using R = const bt::BacktestRequest&;
  // Off has no single meaning: it keeps the base for lengths that must have a value, clears
  // optional settings, and zeroes target_profit. A new key needs this choice made for it.
  is("pb_length", kOff, [](R r) { EXPECT_EQ(r.pb_length, 9u); });
  // Bar counts are cut down to a whole number, not rounded, unlike filter periods, where 20.5
  // becomes 21.
  is("pb_length", 14.9, [](R r) { EXPECT_EQ(r.pb_length, 14u); });
  is("time_expire_bars", kOff, [](R r) { EXPECT_FALSE(r.time_expire_bars); });
  is("time_expire_bars", -3.0, [](R r) { EXPECT_EQ(r.time_expire_bars, 0u); });
  // Conversion is clamped at both ends: 1e30 becomes the largest 64-bit value, -3 becomes 0 and
  // NaN becomes 0. A plain C++ cast of such doubles would be undefined behaviour.
  is("exit_hl_band_length", 1e30, [](R r) { EXPECT_EQ(r.exit_hl_band_length, kU64Max); });
  is("exit_hl_band_length", std::nan(""), [](R r) { EXPECT_EQ(r.exit_hl_band_length, 0u); });
  is("hl_band_length", kOff, [](R r) { EXPECT_EQ(r.hl_band_length, 20u); });
  is("hl_band_length", 33.0, [](R r) { EXPECT_EQ(r.hl_band_length, 33u); });
  is("target_profit", kOff, [](R r) { EXPECT_EQ(r.target_profit, 0.0); });
  is("target_profit", 123.4, [](R r) { EXPECT_EQ(r.target_profit, 123.4); });
  is("stop_loss", kOff, [](R r) { EXPECT_FALSE(r.stop_loss); });
  is("stop_loss", 77.7, [](R r) { EXPECT_EQ(r.stop_loss, 77.7); });
  is("trailing_start", 40.0, [](R r) { EXPECT_EQ(r.trailing_start, 40.0); });
  is("trailing_offset", 20.0, [](R r) { EXPECT_EQ(r.trailing_offset, 20.0); });
  is("signal_bar_stop_offset", 5.0, [](R r) { EXPECT_EQ(r.signal_bar_stop_offset, 5.0); });
  // The value is held between 1 and 5, so 0.4 is raised to 1 and 7 is lowered to 5.
  is("candle_break_valid_bars", 0.4, [](R r) { EXPECT_EQ(r.candle_break_valid_bars, 1u); });
  is("candle_break_valid_bars", 7.0, [](R r) { EXPECT_EQ(r.candle_break_valid_bars, 5u); });
  is("candle_break_valid_bars", kOff, [](R r) { EXPECT_EQ(r.candle_break_valid_bars, 2u); });
  // A switch is on only strictly above one half: 0.5 itself is off.
  is("use_reverse_signal", 0.5, [](R r) { EXPECT_EQ(r.use_reverse_signal, false); });
  is("use_reverse_signal", 0.51, [](R r) { EXPECT_EQ(r.use_reverse_signal, true); });
  is("use_reverse_signal", kOff, [](R r) { EXPECT_FALSE(r.use_reverse_signal); });
  is("session_exit_day", 1.0, [](R r) { EXPECT_EQ(r.session_exit_day, true); });
  is("session_exit_night", 0.0, [](R r) { EXPECT_EQ(r.session_exit_night, false); });
  // This key is a switch over a text field. On keeps the time the base holds, and 0 or off removes
  // it.
  is("time_of_day_exit", 1.0, [](R r) { EXPECT_EQ(r.time_of_day_exit, "14:50"); });
  is("time_of_day_exit", 0.0, [](R r) { EXPECT_FALSE(r.time_of_day_exit); });
  is("time_of_day_exit", kOff, [](R r) { EXPECT_FALSE(r.time_of_day_exit); });
  // Unknown keys and filter periods that do not apply leave the base.
  for (const auto* name : {"Stop_loss", "entry_signal", "filter.0.period1", "filter.2.period1",
                           "filter.01.period1", "filter.1.period3"}) {
    // Reasons differ: names are case-sensitive, entry_signal is no range key, the macd condition
    // takes no such period, there is no third condition, an index has no leading zero, and period3
    // is no slot. The whole request is compared, so a stray write elsewhere would show.
    EXPECT_TRUE(applied(base, name, 40.0) == base) << name;
  }
  EXPECT_TRUE(applied(base, "filter.1.period2", kOff) == base);

  auto no_exit = base;
  no_exit.time_of_day_exit.reset();
  // With no time in the base, switching on has nothing to keep and must not make one up.
  EXPECT_FALSE(applied(no_exit, "time_of_day_exit", 1.0).time_of_day_exit);
}

TEST(ApplyParams, FilterPeriodsAreWrittenRoundedAndPairsApplyInOrder) {
  const auto base = base_request();
  // The pairs below take addresses into this vector, so it must not grow after they are made.
  const std::vector<opt::ParamRange> ranges = {
      range("filter.1.period2", 0, 0, 1), range("stop_loss", 0, 0, 1), range("stop_loss", 0, 0, 1)};
  const opt::Combination c = {{&ranges[0], 20.5}, {&ranges[1], 10.0}, {&ranges[2], kOff}};
  const auto out = opt::apply_params(base, c);
  const auto& cond = out.indicator_filters->conditions[1];
  // Read back through filter_param, as the engine sees the period, so a value stored under a wrong
  // key would not pass. A half rounds up here.
  EXPECT_EQ(fp::condition_effective_period(cond, fp::PeriodSlot::Period2), 21u);
  EXPECT_EQ(fp::condition_effective_period(cond, fp::PeriodSlot::Period1), 5u);
  // Two pairs name stop_loss; 10 is written first and the later off then clears it.
  EXPECT_FALSE(out.stop_loss);
  // The base is left as it was.
  EXPECT_EQ(base.stop_loss, 150.0);
  // The params object must have been copied, not shared, or every later candidate would inherit
  // this one's period.
  EXPECT_FALSE(base.indicator_filters->conditions[1].params.find("period2"));
}

// A PatternCase holds one optional index into each kind of list, with the set time last. Weekday
// and time indexes refer to the de-duplicated lists passed in, not to the lists in the request.
TEST(PatternCase, EachKindWritesItsFieldsInOrder) {
  opt::OptimizationRequest request;
  request.time_filter_patterns = std::vector<opt::TimeFilterPatternReq>{
      {"allow", {bt::TimeRange{"09:00", "10:00"}}}, {"deny", {}}};
  request.entry_patterns =
      std::vector<opt::EntryPatternReq>{{"ir", 13, "09:00", "09:15"}, {"hl", 1, "09:00", "09:30"}};
  const std::vector<std::vector<uint8_t>> sets = {{0, 2}, {0, 1, 2, 3, 4, 5}};
  const std::vector<std::string> times = {"09:05"};

  auto base = base_request();
  // The base carries its own time and weekday filters, so that a pattern which removes a filter
  // can be told from one that does nothing.
  base.entry_time_filter_mode = "deny";
  base.entry_time_filters = std::vector<bt::TimeRange>{{"13:00", "14:00"}};
  base.entry_weekday_filter = std::vector<uint8_t>{4};

  auto c = base;
  opt::apply_pattern_case(c, request, sets, times, std::string("2024-01-04"),
                          opt::PatternCase{0, 0, 0, 0});
  EXPECT_EQ(c.start_date, "2024-01-04");
  EXPECT_EQ(c.entry_time_filter_mode, "allow");
  EXPECT_EQ(c.entry_time_filters->at(0).from, "09:00");
  EXPECT_EQ(c.entry_signal, 13);
  EXPECT_EQ(c.ir_end, "09:15");
  // Entry signal 13 resets the two pullback fields from the base's 5 and 10.0, while signal 1
  // below leaves them, though neither pattern in this table names a value for them.
  EXPECT_EQ(c.pullback_confirm_bars, 3);
  EXPECT_EQ(c.pullback_offset, 0.0);
  EXPECT_EQ(c.entry_weekday_filter, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(c.timed_entry_time, "09:05");

  auto d = base;
  opt::apply_pattern_case(d, request, sets, times, std::nullopt, opt::PatternCase{1, 1, 1, {}});
  EXPECT_FALSE(d.start_date);
  // The second pattern has a mode but no time ranges. Mode and ranges are cleared together, so the
  // base's deny does not survive without its ranges.
  EXPECT_FALSE(d.entry_time_filter_mode);
  EXPECT_FALSE(d.entry_time_filters);
  EXPECT_EQ(d.entry_signal, 1);
  EXPECT_EQ(d.pullback_confirm_bars, 5);
  EXPECT_EQ(d.pullback_offset, 10.0);
  // The second weekday set holds all six days, so the base's filter on day 4 is lifted instead of
  // being replaced with a full list.
  EXPECT_FALSE(d.entry_weekday_filter);
  EXPECT_FALSE(d.timed_entry_time);

  // No index, or one outside its list, leaves the candidate as it was.
  auto e = base;
  opt::apply_pattern_case(e, request, sets, times, std::nullopt, opt::PatternCase{});
  EXPECT_TRUE(e == base);
  // Each index is one past its list: 2 for the lists of two, and 1 for the single time.
  opt::apply_pattern_case(e, request, sets, times, std::nullopt, opt::PatternCase{2, 2, 2, 1});
  EXPECT_TRUE(e == base);
}
