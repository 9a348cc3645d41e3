/*
 * Checks that a plan assembled from precompiled parts equals the plan worked out from a complete
 * request. A JSON body is read into an optimization request, whose ranges become a grid of
 * combinations and whose pattern lists become pattern cases. For each pair, one route applies the
 * values and then the pattern to a copy of the base request and takes bt::plan_of; the other calls
 * candidate_plan on parts built once per body. The two results must compare equal, so a setting
 * handled on one route has to be handled the same way on the other.
 */
#include "../../../../src/engine/local/optimizer/plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace plans = zu225_vavivavu::engine::local::optimizer::plans;
namespace params = zu225_vavivavu::engine::local::optimizer::params;
namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace json = zu225_vavivavu::platform::json;

namespace {

// Every pattern case of the request: each kind's index, or none when the
// kind is not used.
std::vector<opt::PatternCase> pattern_cases(const opt::OptimizationRequest& request,
                                            size_t weekdays, size_t timed) {
  // An unused kind yields a single nullopt, so its loop below still runs once and the other kinds
  // are kept. A used kind with a count of 0 yields nothing and would empty the whole product.
  const auto indices = [](bool used, size_t count) {
    std::vector<std::optional<size_t>> out;
    if (!used) return std::vector<std::optional<size_t>>{std::nullopt};
    for (size_t i = 0; i < count; ++i) out.emplace_back(i);
    return out;
  };
  std::vector<opt::PatternCase> out;
  // For these two kinds a list that is present counts as used even when empty. Weekday and timed
  // patterns go by their deduplicated counts instead, where 0 means unused.
  const size_t filters = request.time_filter_patterns ? request.time_filter_patterns->size() : 0;
  const size_t entries = request.entry_patterns ? request.entry_patterns->size() : 0;
  for (const auto f : indices(request.time_filter_patterns.has_value(), filters)) {
    for (const auto e : indices(request.entry_patterns.has_value(), entries)) {
      for (const auto w : indices(weekdays > 0, weekdays)) {
        for (const auto t : indices(timed > 0, timed)) {
          out.push_back({.time_filter_pattern = f,
                         .entry_pattern = e,
                         .weekday_pattern = w,
                         .timed_pattern = t});
        }
      }
    }
  }
  return out;
}

// Every candidate the full path runs, written into its plan, is the plan of
// the request the candidate is: values, patterns and the aligned start, with
// the entry kinds whose defaults differ, settings set and unset in the base,
// patterns that clear a filter and times that do not read.
TEST(CandidatePlans, EveryCandidateIsThePlanOfItsRequest) {
  // Two conditions, so that the ranges named filter.0.period1 and filter.1.period2 below both have
  // a condition to address.
  const std::string filters =
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
      R"("condition":"price_above"},{"indicator":"ema","params":{"period1":10,"period2":40},)"
      R"("condition":"golden_cross"}],"logic":"and"})";
  // The hl_band_length values 10 and 20 include the 20 already in the base, so a swept value is
  // also tried where it changes nothing.
  const std::string signal_ranges =
      R"("param_ranges":[{"name":"pb_length","from":5,"to":7,"step":2,"include_off":true},)"
      R"({"name":"hl_band_length","from":10,"to":20,"step":10},)"
      R"({"name":"candle_break_valid_bars","from":0,"to":9,"step":9},)"
      R"({"name":"use_reverse_signal","from":0,"to":1,"step":1,"include_off":true},)"
      R"({"name":"filter.0.period1","from":20,"to":30,"step":10},)"
      R"({"name":"filter.1.period2","from":60,"to":60,"step":1},)"
      R"({"name":"time_of_day_exit","from":1,"to":1,"step":1,"include_off":true}])";
  const std::string entry_patterns =
      R"("entry_patterns":[{"id":"a","entry_signal":6,"ir_start":"","ir_end":""},)"
      R"({"id":"b","entry_signal":7,"ir_start":"","ir_end":""},)"
      R"({"id":"c","entry_signal":13,"ir_start":"10:00","ir_end":"10:15"},)"
      R"({"id":"d","entry_signal":4,"ir_start":"9","ir_end":""},)"
      R"({"id":"e","entry_signal":1,"ir_start":"","ir_end":""}])";
  // The second time filter pattern has an empty list; the last case gives its base a 13:00 to
  // 14:00 window for that pattern to meet.
  const std::string day_patterns =
      R"("time_filter_patterns":[{"mode":"only","filters":[{"from":"09:00","to":"11:00"}]},)"
      R"({"mode":"exclude","filters":[]}],)"
      R"("weekday_patterns":[{"id":"w1","days":[0,1]},{"id":"w2","days":[0,1,2,3,4,5]}],)"
      R"("timed_patterns":[{"id":"t1","time":"09:30"},{"id":"t2","time":"x"}])";
  const std::string exit_ranges =
      R"("param_ranges":[{"name":"stop_loss","from":50,"to":100,"step":50,"include_off":true},)"
      R"({"name":"session_exit_night","from":1,"to":1,"step":1,"include_off":true},)"
      R"({"name":"use_reverse_signal","from":1,"to":1,"step":1,"include_off":true}])";
  // Ends in a comma, so a body has to put at least one more member after it to stay valid JSON.
  const std::string base =
      R"("hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5,)"
      R"("start_date":"2023-01-01","end_date":"2023-12-31","time_of_day_exit":"2:0",)";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> aligned_start;
  };
  // The first base leaves use_reverse_signal out and the second sets it to false, so its range is
  // applied over both an unset and a set field.
  const std::vector<Case> cases = {
      {"signal keys over entry kinds",
       R"({"base_params":{)" + base + filters + "}," + signal_ranges + "," + entry_patterns + "}",
       "2023-02-01"},
      {"reverse set in the base",
       R"({"base_params":{)" + base + R"("use_reverse_signal":false,"candle_break_mode":2},)" +
           exit_ranges + "," + entry_patterns + "}",
       std::nullopt},
      {"day patterns over a timed entry",
       R"({"base_params":{)" + base +
           R"("entry_signal":7,"timed_entry_time":"10:00","entry_weekday_filter":[2],)"
           R"("entry_time_filter_mode":"exclude","entry_time_filters":[{"from":"13:00",)"
           R"("to":"14:00"}]},)" +
           exit_ranges + "," + day_patterns + "}",
       "2023-03-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = json::from_text<opt::OptimizationRequest>(c.body);
    ASSERT_TRUE(request.has_value());
    // Pattern indexes count into these deduplicated lists, not into the request's own, so both
    // routes must be handed the same ones.
    const std::vector<std::vector<uint8_t>> weekday_sets =
        request->weekday_patterns ? opt::dedup_weekday_patterns(*request->weekday_patterns)
                                  : std::vector<std::vector<uint8_t>>{};
    const std::vector<std::string> timed_times =
        request->timed_patterns ? opt::dedup_timed_patterns(*request->timed_patterns)
                                : std::vector<std::string>{};
    const std::vector<params::Field> fields = params::fields_of(request->param_ranges);
    // Built once per body and const, so the candidates below share it and none can leave a trace
    // in it for the next.
    const plans::PatternPlans compiled =
        plans::pattern_plans(*request, weekday_sets, timed_times, c.aligned_start);
    const std::vector<opt::Combination> grid =
        opt::generate_combinations(request->param_ranges, request->base_params);
    const std::vector<opt::PatternCase> patterns =
        pattern_cases(*request, weekday_sets.size(), timed_times.size());
    // An empty grid or pattern list would skip the loops and let the test pass without comparing
    // anything.
    ASSERT_GT(grid.size(), 1u);
    ASSERT_GT(patterns.size(), 1u);
    for (const opt::Combination& combination : grid) {
      for (const opt::PatternCase& pattern : patterns) {
        // The reference route starts from a fresh copy for each candidate and applies the pattern
        // after the swept values, so the pattern acts on a request that already holds them.
        bt::BacktestRequest candidate = opt::apply_params(request->base_params, combination);
        opt::apply_pattern_case(candidate, *request, weekday_sets, timed_times, c.aligned_start,
                                pattern);
        const bt::RunPlan planned = plans::candidate_plan(compiled, pattern, combination, fields);
        // In the failure message 99 stands for a kind that is not used; the pattern lists here are
        // far shorter than that.
        EXPECT_TRUE(planned == bt::plan_of(candidate))
            << json::to_text(opt::combo_to_param_map(combination)) << " entry "
            << pattern.entry_pattern.value_or(99) << " filter "
            << pattern.time_filter_pattern.value_or(99) << " weekday "
            << pattern.weekday_pattern.value_or(99) << " timed "
            << pattern.timed_pattern.value_or(99);
      }
    }
  }
}

}  // namespace
