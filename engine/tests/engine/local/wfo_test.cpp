#include "zu225_vavivavu/engine/local/wfo.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace wfo = zu225_vavivavu::engine::local::wfo;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace json = zu225_vavivavu::platform::json;

namespace {

constexpr const char* kBase =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"start_date":"2022-01-01",)"
    R"("end_date":"2024-12-31","timeframe_minutes":5})";

std::string body(const std::string& members = "") {
  std::string text = std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":[])";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

template <class T>
json::Expected<T> read_both(const std::string& text) {
  auto from_text = json::from_text<T>(text);
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  // A parsed object keeps one member per key, so a repeated key is only seen
  // in the text.
  const bool repeats = !from_text && from_text.error().message.starts_with("duplicate field");
  if (parsed && !repeats) {
    auto from_value = json::from_value<T>(*parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      EXPECT_TRUE(*from_text == *from_value) << text;
    } else if (!from_text && !from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
      EXPECT_EQ(from_text.error().path, from_value.error().path) << text;
    }
  }
  return from_text;
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  json::Reader r{std::string_view(text)};
  EXPECT_TRUE(r.begin_object());
  std::string_view key;
  while (r.next_member(key)) {
    keys.emplace_back(key);
    EXPECT_TRUE(r.skip_value());
  }
  EXPECT_FALSE(r.failed()) << text;
  return keys;
}

}  // namespace

TEST(WfoRequest, BodiesReadToTheirValuesOrFailWithTheMessageAndPath) {
  using Check = std::function<void(const wfo::WfoRequest&)>;
  struct Case {
    std::string text;
    Check check;
    std::string message = {};
    std::string path = {};
  };
  const auto defaults = [](const wfo::WfoRequest& r) {
    EXPECT_EQ(r.base_params.start_date, "2022-01-01");
    EXPECT_TRUE(r.param_ranges.empty());
    EXPECT_EQ(r.sort_metric, opt::SortMetric::PnL);
    EXPECT_EQ(r.optimize_months, 12u);
    EXPECT_EQ(r.test_months, 3u);
    EXPECT_EQ(r.folds, 0u);
    EXPECT_FALSE(r.composite_weights);
  };
  const std::vector<Case> cases = {
      {body(), defaults},
      {std::string("[") + kBase + ",[]]", defaults},
      {body(R"("folds":0,"composite_weights":null)"), defaults},
      {body(R"("optimize_months":6,"test_months":1,"folds":4,"sort_metric":{"ProfitFactor":null})"),
       [](const wfo::WfoRequest& r) {
         EXPECT_EQ(r.optimize_months, 6u);
         EXPECT_EQ(r.test_months, 1u);
         EXPECT_EQ(r.folds, 4u);
         EXPECT_EQ(r.sort_metric, opt::SortMetric::ProfitFactor);
       }},
      {body(R"("composite_weights":{"pf":10})"),
       [](const wfo::WfoRequest& r) {
         EXPECT_EQ(r.composite_weights, (opt::CompositeWeights{35, 10, 20, 15, 5}));
       }},
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[["stop_loss",10,20,5,true]],"top_n":3,"weekday_patterns":7})",
       [](const wfo::WfoRequest& r) {
         // A walk-forward body has no top_n nor pattern lists: they are skipped.
         ASSERT_EQ(r.param_ranges.size(), 1u);
         EXPECT_EQ(r.param_ranges[0], (opt::ParamRange{"stop_loss", 10, 20, 5, true}));
       }},
      {std::string(R"({"base_params":)") + kBase + "}", nullptr, "missing field `param_ranges`"},
      {R"({"param_ranges":[]})", nullptr, "missing field `base_params`"},
      {body(R"("folds":1,"folds":2)"), nullptr, "duplicate field `folds`"},
      {std::string("[") + kBase + "]", nullptr,
       "invalid length 1, expected struct WfoRequest with 7 elements"},
      {std::string("[") + kBase + R"(,[],"PnL",12,3,0,null,1])", nullptr,
       "invalid length 8, expected struct WfoRequest with 7 elements"},
      {"[]", nullptr, "invalid length 0, expected struct WfoRequest with 7 elements"},
      {"3", nullptr, "invalid type: integer `3`, expected struct WfoRequest"},
      {body(R"("optimize_months":-1)"), nullptr, "invalid value: integer `-1`, expected u32",
       "optimize_months"},
      {body(R"("test_months":1.5)"), nullptr, "invalid type: floating point `1.5`, expected u32",
       "test_months"},
      {body(R"("folds":4294967296)"), nullptr, "invalid value: integer `4294967296`, expected u32",
       "folds"},
      {body(R"("folds":null)"), nullptr, "invalid type: null, expected u32", "folds"},
      {body(R"("sort_metric":"composite")"), nullptr,
       "unknown variant `composite`, expected one of `PnL`, `ProfitFactor`, `WinRate`, "
       "`MaxDrawdown`, `Composite`",
       "sort_metric"},
      {body(R"("composite_weights":[])"),
       [](const wfo::WfoRequest& r) { EXPECT_EQ(r.composite_weights, opt::CompositeWeights{}); }},
      {body(R"("composite_weights":true)"), nullptr,
       "invalid type: boolean `true`, expected struct CompositeWeights", "composite_weights"},
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[{"name":"a","from":1,"to":"2","step":1}]})",
       nullptr, R"(invalid type: string "2", expected f64)", "param_ranges[0].to"},
      {R"({"base_params":[20,300],"param_ranges":[]})", nullptr,
       "invalid length 4, expected struct BacktestRequest with 73 elements", "base_params"},
  };
  for (const auto& c : cases) {
    auto req = read_both<wfo::WfoRequest>(c.text);
    if (c.check) {
      ASSERT_TRUE(req) << c.text << ": " << req.error().text() << " at " << req.error().path;
      c.check(*req);
    } else {
      ASSERT_FALSE(req) << c.text;
      EXPECT_EQ(req.error().message, c.message) << c.text;
      EXPECT_EQ(req.error().path, c.path) << c.text;
    }
  }
}

namespace {

wfo::WfoFoldResult fold() {
  wfo::WfoFoldResult f;
  f.fold_index = 1;
  f.train_start = "2022-01";
  f.train_end = "2022-12";
  f.test_start = "2023-01";
  f.test_end = "2023-03";
  f.best_params = {{"stop_loss", 15.0}};
  f.optimization_mode = "shared";
  f.optimization_combinations = 3;
  f.train_pnl = 0.01;
  f.train_trades = 40;
  f.test_pnl = -250.0;
  f.test_trades = 9;
  f.test_win_rate = 44.4;
  f.test_profit_factor = 0.8;
  f.test_max_drawdown = 600.0;
  f.train_days = 245;
  f.test_days = 61;
  return f;
}

}  // namespace

TEST(WfoFoldResult, WritesItsKeysInTableOrderWithAnUndefinedRatioAsNull) {
  auto f = fold();
  f.best_off_params = {"trailing_start"};
  const auto text = json::to_text(f);
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{
                "fold_index", "train_start", "train_end", "test_start", "test_end", "best_params",
                "best_off_params", "optimization_mode", "optimization_combinations", "train_pnl",
                "train_trades", "test_pnl", "test_trades", "test_win_rate", "test_profit_factor",
                "test_max_drawdown", "train_days", "test_days", "oos_is_ratio"}));
  EXPECT_NE(text.find(R"("best_off_params":["trailing_start"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("oos_is_ratio":null})"), std::string::npos) << text;

  f.oos_is_ratio = 87.5;
  EXPECT_NE(json::to_text(f).find(R"("oos_is_ratio":87.5})"), std::string::npos);
  f.test_profit_factor = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_text(f).find(R"("test_profit_factor":null)"), std::string::npos);
}

TEST(WfoFoldResult, ABestCombinationWithNothingOffHasNoOffKey) {
  EXPECT_EQ(json::to_text(fold()),
            R"({"fold_index":1,"train_start":"2022-01","train_end":"2022-12",)"
            R"("test_start":"2023-01","test_end":"2023-03","best_params":{"stop_loss":15.0},)"
            R"("optimization_mode":"shared","optimization_combinations":3,"train_pnl":0.01,)"
            R"("train_trades":40,"test_pnl":-250.0,"test_trades":9,"test_win_rate":44.4,)"
            R"("test_profit_factor":0.8,"test_max_drawdown":600.0,"train_days":245,)"
            R"("test_days":61,"oos_is_ratio":null})");
}

TEST(WfoResult, ACancelledRunWritesThePlannedCountAndOnlyTheFinishedFolds) {
  wfo::WfoResult r;
  r.total_folds = 4;
  r.elapsed_ms = 1200;
  r.folds = {fold()};
  r.overall.total_folds = 4;
  r.overall.oos_total_pnl = -250.0;
  r.overall.oos_total_trades = 9;
  r.overall.oos_avg_pnl_per_fold = -250.0;
  r.overall.is_total_pnl = 0.01;
  r.cancelled = true;
  const auto text = json::to_text(r);
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"total_folds", "elapsed_ms", "folds",
                                                     "overall", "cancelled"}));
  EXPECT_EQ(json::to_text(r.overall),
            R"({"total_folds":4,"oos_total_pnl":-250.0,"oos_total_trades":9,)"
            R"("oos_avg_pnl_per_fold":-250.0,"oos_avg_win_rate":0.0,"oos_avg_profit_factor":0.0,)"
            R"("is_total_pnl":0.01,"oos_is_ratio":0.0,"profitable_folds":0})");
  EXPECT_NE(text.find(R"("total_folds":4,"elapsed_ms":1200,"folds":[{"fold_index":1,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("cancelled":true})"), std::string::npos) << text;

  auto back = json::from_text<wfo::WfoResult>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}
