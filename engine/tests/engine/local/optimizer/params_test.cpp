#include "../../../../src/engine/local/optimizer/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace params = zu225_vavivavu::engine::local::optimizer::params;
namespace bt = zu225_vavivavu::models::backtest;
namespace plan = zu225_vavivavu::engine::backtest_v2;

namespace {

using params::Field;

struct KeyCase {
  const char* name;
  Field field;
  bool affects_signals;
};

// Every key a range may name, and near misses that must not match.
const KeyCase kKeys[] = {
    {"stop_loss", Field::StopLoss, false},
    {"trailing_start", Field::TrailingStart, false},
    {"trailing_offset", Field::TrailingOffset, false},
    {"signal_bar_stop_offset", Field::SignalBarStopOffset, false},
    {"target_profit", Field::TargetProfit, false},
    {"time_expire_bars", Field::TimeExpireBars, false},
    {"exit_hl_band_length", Field::ExitHlBandLength, false},
    {"pb_length", Field::PbLength, true},
    {"hl_band_length", Field::HlBandLength, true},
    {"candle_break_valid_bars", Field::CandleBreakValidBars, true},
    {"session_exit_day", Field::SessionExitDay, false},
    {"session_exit_night", Field::SessionExitNight, false},
    {"use_reverse_signal", Field::UseReverseSignal, true},
    {"time_of_day_exit", Field::TimeOfDayExit, false},
    {"filter.0.period1", Field::FilterPeriod, true},
    // A filter key the run cannot parse still rules the shared path out, as
    // any key under "filter." does.
    {"filter.x", Field::FilterPeriod, true},
    {"Stop_loss", Field::Unknown, false},
    {"stop_loss ", Field::Unknown, false},
    {"entry_signal", Field::Unknown, false},
    {"", Field::Unknown, false},
};

TEST(OptimizerParams, EveryKeyNamesItsFieldAndWhetherItMovesTheSignals) {
  for (const KeyCase& c : kKeys) {
    EXPECT_EQ(params::field_of(c.name), c.field) << c.name;
    EXPECT_EQ(params::affects_signals(c.name), c.affects_signals) << c.name;
  }
}

// The grid's path, fields resolved once, writes what apply_params writes
// from the keys.
TEST(OptimizerParams, ResolvedFieldsWriteWhatTheKeysWrite) {
  bt::BacktestRequest base;
  base.hl_band_length = 20;
  base.stop_loss = 150.0;
  base.time_of_day_exit = "14:50";
  const std::vector<opt::ParamRange> ranges = {
      {"hl_band_length", 10, 30, 10, false},
      {"stop_loss", 50, 100, 50, true},
      {"time_of_day_exit", 0, 1, 1, false},
      {"no_such_key", 1, 2, 1, false},
  };
  const std::vector<Field> fields = params::fields_of(ranges);
  ASSERT_EQ(fields.size(), ranges.size());
  const std::vector<opt::Combination> grid = opt::generate_combinations(ranges, base);
  ASSERT_EQ(grid.size(), 3u * 3u * 2u * 2u);
  for (const opt::Combination& c : grid) {
    const bt::BacktestRequest typed = params::with_params(base, c, fields);
    EXPECT_TRUE(typed == opt::apply_params(base, c));
  }
  // Off comes first in a range, the last value last.
  const bt::BacktestRequest first = params::with_params(base, grid.front(), fields);
  EXPECT_EQ(first.hl_band_length, 10u);
  EXPECT_EQ(first.stop_loss, std::nullopt);
  EXPECT_EQ(first.time_of_day_exit, std::nullopt);
  const bt::BacktestRequest last = params::with_params(base, grid.back(), fields);
  EXPECT_EQ(last.hl_band_length, 30u);
  EXPECT_EQ(last.stop_loss, 100.0);
  EXPECT_EQ(last.time_of_day_exit, "14:50");
}

// The shared path writes a grid's values into a plan, not a request: a
// field the plan takes is one that leaves the signals alone.
TEST(OptimizerParams, PlanFieldsAreTheFieldsThatLeaveTheSignalsAlone) {
  for (const KeyCase& c : kKeys) {
    EXPECT_EQ(params::writes_plan(c.field), !c.affects_signals) << c.name;
  }
}

// Writing a value into the compiled plan gives the plan of the request the
// value was written into, for every plan field, over bases with the
// settings set and unset, values on, off, zero, fractional, negative and
// beyond 64 bits.
TEST(OptimizerParams, PlanFieldsWriteWhatThePlanOfTheRequestReads) {
  bt::BacktestRequest unset;
  unset.hl_band_length = 20;
  bt::BacktestRequest set = unset;
  set.stop_loss = 150.0;
  set.target_profit = 300.0;
  set.trailing_start = 200.0;
  set.trailing_offset = 100.0;
  set.signal_bar_stop_offset = 10.0;
  set.time_expire_bars = 30;
  set.exit_hl_band_length = 12;
  set.session_exit_day = true;
  set.session_exit_night = false;
  set.time_of_day_exit = "14:50";
  set.session_exit_conditional = true;
  set.session_exit_condition_type = "range";
  set.start_date = "2023-01-01";
  set.end_date = "2023-06-30";

  const char* const keys[] = {
      "stop_loss",          "trailing_start",   "trailing_offset",     "signal_bar_stop_offset",
      "target_profit",      "time_expire_bars", "exit_hl_band_length", "session_exit_day",
      "session_exit_night", "time_of_day_exit", "no_such_key"};
  const opt::CandidateValue values[] = {std::nullopt, 0.0,  0.4, 0.5,   0.6,   1.0,
                                        2.5,          -3.0, 50,  1e300, -1e300};
  for (const bt::BacktestRequest& base : {unset, set}) {
    const plan::RunPlan compiled = plan::plan_of(base);
    for (const char* key : keys) {
      const Field field = params::field_of(key);
      ASSERT_TRUE(params::writes_plan(field)) << key;
      for (const opt::CandidateValue& value : values) {
        bt::BacktestRequest request = base;
        params::apply(request, field, key, value);
        plan::RunPlan written = compiled;
        params::apply_to_plan(written, field, value);
        EXPECT_TRUE(written == plan::plan_of(request))
            << key << " " << (value ? std::to_string(*value) : "off");
      }
    }
  }
}

// A filter period written into a filter alone, or into a plan, writes what
// apply() writes into the request's filter: for the keys that parse and
// those that do not, conditions past the list, indicators without an
// optimisable period, off and values beyond the period's range.
TEST(OptimizerParams, FilterPeriodsWriteWhatTheRequestsFilterGets) {
  bt::BacktestRequest base;
  base.hl_band_length = 20;
  auto filters_read =
      zu225_vavivavu::platform::json::from_text<zu225_vavivavu::models::trading_rules::IndicatorFilterDef>(
          R"({"conditions":[{"indicator":"sma","params":{"period1":50},"condition":"price_above"},)"
          R"({"indicator":"ema","params":{"period1":10,"period2":40},"condition":"golden_cross"},)"
          R"({"indicator":"macd","params":{"period1":12},"condition":"above_zero"}],)"
          R"("logic":"and"})");
  ASSERT_TRUE(filters_read.has_value());
  base.indicator_filters = *filters_read;
  const char* const keys[] = {"filter.0.period1", "filter.1.period2", "filter.2.period1",
                              "filter.3.period1", "filter.01.period1", "filter.x",
                              "stop_loss"};
  const opt::CandidateValue values[] = {std::nullopt, 0.0, 7.4, 7.5, 1e9, -3.0};
  const plan::RunPlan compiled = plan::plan_of(base);
  for (const char* key : keys) {
    for (const opt::CandidateValue& value : values) {
      SCOPED_TRACE(std::string(key) + " " + (value ? std::to_string(*value) : "off"));
      bt::BacktestRequest request = base;
      params::apply(request, params::field_of(key), key, value);
      auto filters = *base.indicator_filters;
      params::apply_filter_period(filters, key, value);
      EXPECT_TRUE(filters == *request.indicator_filters);
      // The keys that name an optimisable period do write it.
      const std::string_view name = key;
      if (value && (name == "filter.0.period1" || name == "filter.1.period2")) {
        EXPECT_FALSE(filters == *base.indicator_filters);
      }
      if (params::field_of(key) != Field::FilterPeriod) continue;
      plan::RunPlan written = compiled;
      params::apply_to_plan(written, Field::FilterPeriod, key, value);
      EXPECT_TRUE(written == plan::plan_of(request));
      // The compiled base keeps its own list.
      EXPECT_TRUE(*compiled.indicator_filters == *base.indicator_filters);
    }
  }
}

// A whole combination written into the plan, fields resolved once.
TEST(OptimizerParams, CombinationsWriteThePlanOfTheirRequest) {
  bt::BacktestRequest base;
  base.hl_band_length = 20;
  base.stop_loss = 150.0;
  base.time_of_day_exit = "14:50";
  const std::vector<opt::ParamRange> ranges = {
      {"stop_loss", 50, 100, 50, true},
      {"target_profit", 100, 300, 200, false},
      {"time_of_day_exit", 0, 1, 1, false},
      {"session_exit_night", 0, 1, 1, true},
  };
  const std::vector<Field> fields = params::fields_of(ranges);
  const plan::RunPlan compiled = plan::plan_of(base);
  const std::vector<opt::Combination> grid = opt::generate_combinations(ranges, base);
  ASSERT_EQ(grid.size(), 3u * 2u * 2u * 3u);
  for (const opt::Combination& c : grid) {
    EXPECT_TRUE(params::with_params(compiled, c, fields) ==
                plan::plan_of(params::with_params(base, c, fields)));
  }
}

}  // namespace
