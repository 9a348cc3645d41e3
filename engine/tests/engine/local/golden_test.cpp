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
