// A 3 × 3 grid optimisation on both of its paths and a two-fold
// walk-forward over a year of synthetic bars, their ranked rows kept as
// golden results (timings left out); the grid also over higher-timeframe
// filters and over the indicator entry kind.

#include <gtest/gtest.h>

#include <string>

#include "../backtest_v2/golden.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/engine/local/wfo.hpp"

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace wfo = zu225_vavivavu::engine::local::wfo;
namespace json = zu225_vavivavu::platform::json;

namespace {

constexpr const char* kFile = "tests/engine/local/golden/optimisation.txt.gz";
constexpr const char* kFieldsFile = "tests/engine/local/golden/optimisation_fields.txt.gz";

const std::string kBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
    R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
    R"("condition":"price_above"}],"logic":"and"}})";

// Higher-timeframe conditions (a PB trend among them) shared by every run.
const std::string kMtfBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
    R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
    R"("condition":"price_above"},{"indicator":"rsi","params":{"period1":14},)"
    R"("condition":"above_value","threshold":50,"threshold2":50,"timeframe":60},)"
    R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
    R"("sell_condition":"downtrend","timeframe":60}],"logic":"and"}})";

// The indicator entry kind with a higher-timeframe condition in its groups.
const std::string kSignalBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31","entry_signal":4,)"
    R"("filter_groups":[{"logic":"and","indicators":[0,1]}],)"
    R"("indicator_filters":{"conditions":[{"indicator":"rsi","params":{"period1":14},)"
    R"("condition":"cross_up_value","threshold":50,"direction_aware":true},)"
    R"({"indicator":"ema","params":{"period1":20},"condition":"price_above",)"
    R"("direction_aware":true,"timeframe":60}],"logic":"and"}})";

const std::string kGrid =
    R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
    R"({"name":"target_profit","from":200,"to":600,"step":200}])";

bt::BacktestRunContext context_of(const bt::BacktestRequest& request) {
  bt::BacktestRunContext c{golden::year_of_minutes(), request};
  c.bars_1m = golden::year_of_minutes();
  c.session_rows = golden::year_sessions();
  c.daily_bars = golden::year_daily();
  c.all_bars_1m = golden::year_of_minutes();
  c.timeframe_cache = &golden::year_timeframes();
  return c;
}

std::string optimise(const std::string& members, const std::string& base = kBase) {
  auto request = json::from_text<opt::OptimizationRequest>(R"({"base_params":)" + base + "," +
                                                           members + "}");
  EXPECT_TRUE(request.has_value()) << members;
  if (!request) return {};
  const bt::BacktestRunContext context = context_of(request->base_params);
  ::testing::internal::CaptureStderr();
  const opt::OptimizationResult r = opt::run_optimization(*request, context);
  ::testing::internal::GetCapturedStderr();
  return r.execution_mode + " " + std::to_string(r.total_combinations) + " " +
         json::to_text(r.aligned_start) + "\n" + json::to_text(r.results) + "\n" +
         json::to_text(r.all_entries);
}

// The base of the field grids: no indicator filter, a trailing stop and a
// time-of-day exit for the keys that switch or move them; `extra` members
// are added to it.
std::string field_base(const std::string& extra) {
  return R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
         R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
         R"("trailing_start":200,"trailing_offset":100,"time_of_day_exit":"14:30")" +
         extra + "}";
}

// One range over a key, with its "off" value.
std::string one_range(const std::string& name, int from, int to, int step) {
  return R"("param_ranges":[{"name":")" + name + R"(","from":)" + std::to_string(from) +
         R"(,"to":)" + std::to_string(to) + R"(,"step":)" + std::to_string(step) +
         R"(,"include_off":true}])";
}

std::string walk_forward() {
  auto request = json::from_text<wfo::WfoRequest>(
      R"({"base_params":)" + kBase + "," + kGrid + R"(,"optimize_months":3,"test_months":2,"folds":2})");
  EXPECT_TRUE(request.has_value());
  if (!request) return {};
  const bt::BacktestRunContext context = context_of(request->base_params);
  ::testing::internal::CaptureStderr();
  const auto r = wfo::run_wfo(*request, context);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->folds.size(), 2u);
  return json::to_text(r->folds) + "\n" + json::to_text(r->overall);
}

}  // namespace

TEST(GoldenOptimisation, RankedRowsStayByteIdentical) {
  golden::Results results;
  results.emplace_back("grid_3x3_shared", optimise(kGrid));
  // A range over a signal-side key (one value) sends the grid down the full path.
  results.emplace_back(
      "grid_3x3_full",
      optimise(R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
               R"({"name":"target_profit","from":200,"to":600,"step":200},)"
               R"({"name":"hl_band_length","from":20,"to":20,"step":1}])"));
  results.emplace_back(
      "grid_3x3_time_patterns",
      optimise(kGrid + R"(,"time_filter_patterns":[{"mode":"only","filters":[)"
                       R"({"from":"09:00","to":"11:00"}]},{"mode":"exclude","filters":[)"
                       R"({"from":"16:30","to":"20:00"}]}])"));
  results.emplace_back("walk_forward_2_folds", walk_forward());
  results.emplace_back("grid_3x3_shared_mtf_filter", optimise(kGrid, kMtfBase));
  results.emplace_back("grid_3x3_shared_indicator_signal", optimise(kGrid, kSignalBase));
  golden::check(kFile, results);
}

// Every key the shared path takes, one grid each with its "off" value, with
// 1-minute data and without, and with a split position on both.
TEST(GoldenOptimisation, SharedPathFieldsStayByteIdentical) {
  struct Key {
    const char* name;
    int from, to, step;
  };
  const Key keys[] = {
      {"stop_loss", 50, 150, 50},
      {"trailing_start", 100, 300, 100},
      {"trailing_offset", 50, 150, 50},
      {"signal_bar_stop_offset", 0, 20, 10},
      {"target_profit", 0, 400, 200},
      {"time_expire_bars", 10, 30, 10},
      {"exit_hl_band_length", 10, 30, 10},
      {"session_exit_day", 0, 1, 1},
      {"session_exit_night", 0, 1, 1},
      {"time_of_day_exit", 0, 1, 1},
      {"no_such_key", 1, 2, 1},
  };
  struct Base {
    const char* name;
    std::string extra;
  };
  const Base bases[] = {
      {"intrabar", ""},
      {"no_intrabar", R"(,"intrabar_precision":false)"},
      {"multi_unit",
       R"(,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150,"session_exit_night":true}]})"},
      {"multi_unit_no_intrabar",
       R"(,"intrabar_precision":false,"multi_unit":{"num_units":2,"unit_rules":[)"
       R"({"target_profit":500},{"target_profit":900}]})"},
  };
  golden::Results results;
  for (const Base& base : bases) {
    for (const Key& key : keys) {
      const std::string text = optimise(one_range(key.name, key.from, key.to, key.step),
                                        field_base(base.extra));
      EXPECT_EQ(text.rfind("shared ", 0), 0u) << base.name << " " << key.name;
      results.emplace_back(std::string{base.name} + "_" + key.name, text);
    }
  }
  golden::check(kFieldsFile, results);
}
