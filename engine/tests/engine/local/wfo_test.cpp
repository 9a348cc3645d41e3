/*
 * Tests walk-forward optimisation from the JSON request to the finished result. The first tests
 * cover reading, writing and validation, the next the pure helpers that split dates into folds,
 * count days and sum up results. The last group runs the engine on one shared year of synthetic
 * bars and compares each fold with separate backtests over the same windows. Those runs read
 * progress counters, a cancel flag and captured stderr, so a run and a reference backtest must
 * follow one another and not nest.
 */
#include "zu225_vavivavu/engine/local/wfo.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/json_reading.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace wfo = zu225_vavivavu::engine::local::wfo;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace json = zu225_vavivavu::platform::json;

namespace {

using zu225_vavivavu::testing::json_reading::keys_of;
using zu225_vavivavu::testing::json_reading::read_both;

// A complete object, so it can serve both as the value of base_params and as the first element of
// a body written as an array.
constexpr const char* kBase =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"start_date":"2022-01-01",)"
    R"("end_date":"2024-12-31","timeframe_minutes":5})";

// Both required fields are already present, with no ranges, so a row needs to state only the
// members it is about.
std::string body(const std::string& members = "") {
  std::string text = std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":[])";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

}  // namespace

// A request can be read from an object by name or from an array by position, and both forms must
// end in the same values. Errors carry a message and, separately, the path of the field at fault.
TEST(WfoRequest, BodiesReadToTheirValuesOrFailWithTheMessageAndPath) {
  using Check = std::function<void(const wfo::WfoRequest&)>;
  // A row with a check must be read and is handed to that check; a row with nullptr must fail with
  // the given message and path.
  struct Case {
    std::string text;
    Check check;
    std::string message = {};
    // Stays empty when the fault lies with the request as a whole, such as a missing or duplicate
    // field or a wrong array length.
    std::string path = {};
  };
  // The values expected when only the two required fields are given. The object form, the
  // two-element array and explicit zero or null members all share it.
  const auto defaults = [](const wfo::WfoRequest& r) {
    EXPECT_EQ(r.base_params.start_date, "2022-01-01");
    EXPECT_TRUE(r.param_ranges.empty());
    EXPECT_EQ(r.sort_metric, opt::SortMetric::PnL);
    EXPECT_EQ(r.optimize_months, 12u);
    EXPECT_EQ(r.test_months, 3u);
    EXPECT_EQ(r.folds, 0u);
    EXPECT_FALSE(r.composite_weights);
  };
  // Some rows sit on a limit: 4294967296 is 2 to the 32nd, the first integer too large for u32.
  // Null is accepted for composite_weights but refused for folds, and an unknown member is skipped
  // even when its value has an odd type.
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
         // Only the second weight is given; the other four keep their defaults, so a partial
         // object does not reset them to zero.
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
    // An empty std::function converts to false, which is how the nullptr rows are told apart.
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

// A finished fold with fixed values that several tests adjust. best_off_params and oos_is_ratio
// are left at their defaults, so the writer's handling of an empty list and of an absent ratio can
// be seen.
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

// Readers of the output may rely on the key order, so the whole list is compared. The closing
// brace in the searched text also proves that oos_is_ratio comes last.
TEST(WfoFoldResult, WritesItsKeysInTableOrderWithAnUndefinedRatioAsNull) {
  auto f = fold();
  // One entry is needed for the key to appear at all, since an empty list is left out of the
  // output.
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
  // JSON has no infinity, so a profit factor without losses is written as null instead of as an
  // invalid number.
  f.test_profit_factor = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_text(f).find(R"("test_profit_factor":null)"), std::string::npos);
}

// Compares the full text, which also fixes the number format: doubles keep a decimal part, as in
// 15.0 and -250.0, while counts are written as plain integers.
TEST(WfoFoldResult, ABestCombinationWithNothingOffHasNoOffKey) {
  EXPECT_EQ(json::to_text(fold()),
            R"({"fold_index":1,"train_start":"2022-01","train_end":"2022-12",)"
            R"("test_start":"2023-01","test_end":"2023-03","best_params":{"stop_loss":15.0},)"
            R"("optimization_mode":"shared","optimization_combinations":3,"train_pnl":0.01,)"
            R"("train_trades":40,"test_pnl":-250.0,"test_trades":9,"test_win_rate":44.4,)"
            R"("test_profit_factor":0.8,"test_max_drawdown":600.0,"train_days":245,)"
            R"("test_days":61,"oos_is_ratio":null})");
}

// total_folds keeps the planned 4 although the list holds one fold, so a reader can tell how far
// the run got. The fields are filled by hand here; nothing is computed.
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
  // The averages, the ratio and the profitable count were never set, and they are written as zeros
  // rather than left out.
  EXPECT_EQ(json::to_text(r.overall),
            R"({"total_folds":4,"oos_total_pnl":-250.0,"oos_total_trades":9,)"
            R"("oos_avg_pnl_per_fold":-250.0,"oos_avg_win_rate":0.0,"oos_avg_profit_factor":0.0,)"
            R"("is_total_pnl":0.01,"oos_is_ratio":0.0,"profitable_folds":0})");
  EXPECT_NE(text.find(R"("total_folds":4,"elapsed_ms":1200,"folds":[{"fold_index":1,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("cancelled":true})"), std::string::npos) << text;

  // Reading the text back must give an equal value, including the null ratio. This works because
  // each double in the sample is finite; an infinite profit factor would be written as null.
  auto back = json::from_text<wfo::WfoResult>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;

// Takes the inner text of the range array and optional extra base members. The base has no dates,
// which validation does not ask for: the first row is accepted without them.
wfo::WfoRequest wfo_request(const std::string& ranges, const std::string& base_extra = "") {
  std::string text = R"({"base_params":{"hl_band_length":20,"target_profit":300,"mintick":5,)"
                     R"("timeframe_minutes":5)";
  if (!base_extra.empty()) text += "," + base_extra;
  text += R"(},"param_ranges":[)" + ranges + "]}";
  auto request = json::from_text<wfo::WfoRequest>(text);
  EXPECT_TRUE(request) << text << ": " << request.error().message;
  // After a failed read the expectation has already marked the test as failed; the default request
  // merely lets the rest of the table be built.
  return request ? *request : wfo::WfoRequest{};
}

// The order is training start, training end, test start, test end. Both ends are the first day
// after the period, so a training end equals the test start.
wfo::FoldPeriod plan(const char* a, const char* b, const char* c, const char* d) {
  return wfo::FoldPeriod{a, b, c, d};
}

}  // namespace

// As in the optimiser's validation, the first failure wins. One row has both a zero step and a
// filter-period range and must report the filter period, which shows that this check runs before
// the step check.
TEST(ValidateWfoRequest, TheFirstFailingCheckGivesItsText) {
  struct Case {
    wfo::WfoRequest request;
    std::string message;  // empty: accepted
  };
  // A range with equal ends is a single value, so even a step of -1 passes. The size limit is
  // inclusive: 1,000 times 1,000 is accepted, while include_off adds one value to the second range
  // and gives 1,000 times 1,001, or 1,001,000.
  const std::vector<Case> cases = {
      {wfo_request(R"({"name":"stop_loss","from":10,"to":50,"step":10})"), ""},
      {wfo_request(R"({"name":"stop_loss","from":10,"to":50,"step":10})",
                   R"("holiday_filter_mode":"x")"),
       "祝日取引フィルターの値が読み取れません: x"},
      {wfo_request("", R"("entry_signal":17)"), "売買記録では期間分割検証（WFO）は使えません。"},
      {wfo_request(R"({"name":"stop_loss","from":0,"to":5,"step":0},)"
                   R"({"name":"filter.0.period1","from":5,"to":50,"step":5})"),
       "期間分割検証（WFO）はフィルター期間の最適化に対応していません: filter.0.period1"},
      // The optimisation's range checks are not the walk-forward's: a
      // length from 0 is its own problem.
      {wfo_request(R"({"name":"pb_length","from":0,"to":10,"step":1})"), ""},
      {wfo_request(R"({"name":"stop_loss","from":0,"to":5,"step":0})"),
       "刻みは 0 より大きい値で指定してください: stop_loss"},
      {wfo_request(R"({"name":"trailing_start","from":5,"to":5,"step":-1})"), ""},
      // One fold's grid is bounded as an optimisation's.
      {wfo_request(R"({"name":"stop_loss","from":1,"to":1000,"step":1},)"
                   R"({"name":"target_profit","from":1,"to":1000,"step":1})"),
       ""},
      {wfo_request(R"({"name":"stop_loss","from":1,"to":1000,"step":1},)"
                   R"({"name":"target_profit","from":1,"to":1000,"step":1,"include_off":true})"),
       "検証する組合せが多すぎます: 最大 1001000 通り（上限 1000000 通り）。範囲を狭めるか刻みを"
       "大きくしてください。"},
  };
  for (const auto& c : cases) {
    const auto checked = wfo::validate_wfo_request(c.request);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << json::to_text(c.request) << ": " << checked.error();
    } else {
      // Stops the test if the request was accepted, because error() on the next line needs a
      // refused one.
      ASSERT_FALSE(checked) << json::to_text(c.request);
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

// The text is split at dashes; the first piece is the year, the second the month, and whatever
// follows is ignored. That is why "2023-07-15" and "+2023-+7-xx" both read as July 2023.
TEST(ParseYm, ReadsYearAndMonthAndNamesThePieceAtFault) {
  struct Case {
    std::string text;
    // Compared only when the row expects success; failing rows leave it at its default.
    wfo::YearMonth value;
    std::string message = {};
  };
  // A dash is never a sign: "-2023-07" starts with an empty year and "2023--7" has an empty month.
  // Blanks are not trimmed, and leading zeros or one plus sign are accepted. 2147483648 is one
  // more than a signed 32-bit integer holds, so it is refused instead of wrapping round. A number
  // out of range is quoted by value, so "013" is reported as 13, but unreadable text is quoted as
  // it stands.
  const std::vector<Case> cases = {
      {"2023-07", {2023, 7}},
      {"2023-07-15", {2023, 7}},
      {"+2023-+7-xx", {2023, 7}},
      {"0-012", {0, 12}},
      {"2023", {}, "invalid date format: 2023"},
      {"2023-13-01", {}, "invalid month: 13"},
      {"2023-013", {}, "invalid month: 13"},
      {"2023-00", {}, "invalid month: 0"},
      {"2023-", {}, "invalid month: "},
      {"2023- 7", {}, "invalid month:  7"},
      {"2023--7", {}, "invalid month: "},
      {"-2023-07", {}, "invalid year: "},
      {"2o23-07", {}, "invalid year: 2o23"},
      {"2147483648-01", {}, "invalid year: 2147483648"},
      {"2023-4294967296", {}, "invalid month: 4294967296"},
  };
  for (const auto& c : cases) {
    const auto ym = wfo::parse_ym(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(ym) << c.text << ": " << ym.error();
      EXPECT_EQ(*ym, c.value) << c.text;
    } else {
      ASSERT_FALSE(ym) << c.text;
      EXPECT_EQ(ym.error(), c.message);
    }
  }
}

// Turns the exclusive end of a period into the inclusive last day that a backtest request takes.
// February shows the leap-year rule: 1900 is not a leap year although divisible by 4, 2000 is one.
// January steps back into the previous year, and text that is not a full date gives an empty
// string.
TEST(EndDateStr, TheLastDayOfTheMonthBefore) {
  EXPECT_EQ(wfo::end_date_str("2024-03-01"), "2024-02-29");
  EXPECT_EQ(wfo::end_date_str("2023-03-01"), "2023-02-28");
  EXPECT_EQ(wfo::end_date_str("1900-03-01"), "1900-02-28");
  EXPECT_EQ(wfo::end_date_str("2000-03-01"), "2000-02-29");
  EXPECT_EQ(wfo::end_date_str("2023-01-01"), "2022-12-31");
  EXPECT_EQ(wfo::end_date_str("2023-07-01"), "2023-06-30");
  EXPECT_EQ(wfo::end_date_str("2023-12-01"), "2023-11-30");
  EXPECT_EQ(wfo::end_date_str("0001-01-01"), "0000-12-31");
  EXPECT_EQ(wfo::end_date_str("2023"), "");
}

// The end day is not counted, and the optional bounds cut the span before counting. An empty or
// reversed span gives 0 rather than a wrapped unsigned number.
TEST(PeriodDays, CountsTheSpanWithinTheBoundsWithoutItsEnd) {
  // The bounds match the synthetic bars used further down: the first day with data, and the day
  // after the last one, because the upper bound is exclusive too.
  const ct::Date lower{2023, 2, 10};
  const ct::Date upper{2023, 12, 21};
  EXPECT_EQ(wfo::period_days("2023-01-01", "2023-07-01", std::nullopt, std::nullopt), 181u);
  // The 181 days from January to June lose 31 days of January and 9 of February, which leaves 141.
  EXPECT_EQ(wfo::period_days("2023-01-01", "2023-07-01", lower, upper), 141u);
  // All 30 days of November plus December 1 to 20 make 50; the upper bound cuts off the rest of
  // December.
  EXPECT_EQ(wfo::period_days("2023-11-01", "2024-01-01", lower, upper), 50u);
  EXPECT_EQ(wfo::period_days("2024-01-01", "2024-03-01", lower, upper), 0u);
  EXPECT_EQ(wfo::period_days("2023-07-01", "2023-07-01", std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(wfo::period_days("2023-07-01", "2023-06-01", std::nullopt, std::nullopt), 0u);
  // The month needs two digits here, although parse_ym is more lenient and would take a single
  // one.
  EXPECT_EQ(wfo::period_days("2023-7-01", "2023-09-01", lower, upper).error(),
            "invalid date: 2023-7-01");
  EXPECT_EQ(wfo::period_days("2023-07-01", "2023-02-30", lower, upper).error(),
            "invalid date: 2023-02-30");
}

// Only the months of the two dates count, the days are ignored. Windows start at the first month
// and move forward by the test length, so the test periods follow each other without gap or
// overlap. A window has to fit completely inside the data months.
TEST(GenerateFolds, MonthWindowsSteppedByTheTestLengthLatestKept) {
  // January to December is 12 months and one window takes 6 + 2 = 8, so it can start 0, 2 or 4
  // months in: three folds.
  const std::vector<wfo::FoldPeriod> three = {
      plan("2023-01-01", "2023-07-01", "2023-07-01", "2023-09-01"),
      plan("2023-03-01", "2023-09-01", "2023-09-01", "2023-11-01"),
      plan("2023-05-01", "2023-11-01", "2023-11-01", "2024-01-01"),
  };
  // A limit of 0 means no limit. A limit of 3 changes nothing, and a smaller one drops folds from
  // the front, so the most recent data stays covered.
  EXPECT_EQ(wfo::generate_folds("2023-01-05", "2023-12-20", 6, 2, 0).value(), three);
  EXPECT_EQ(wfo::generate_folds("2023-01-05", "2023-12-20", 6, 2, 3).value(), three);
  EXPECT_EQ(wfo::generate_folds("2023-01-05", "2023-12-20", 6, 2, 2).value(),
            (std::vector<wfo::FoldPeriod>{three[1], three[2]}));
  EXPECT_EQ(wfo::generate_folds("2023-01-05", "2023-12-20", 6, 2, 1).value(),
            (std::vector<wfo::FoldPeriod>{three[2]}));
  // Exactly one fold's months; across a year end.
  EXPECT_EQ(wfo::generate_folds("2023-01-31", "2023-08-01", 6, 2, 0).value(),
            (std::vector<wfo::FoldPeriod>{three[0]}));
  // November to March counts both end months, which gives 5 and is just enough for 3 + 2.
  EXPECT_EQ(
      wfo::generate_folds("2022-11-01", "2023-03-31", 3, 2, 0).value(),
      (std::vector<wfo::FoldPeriod>{plan("2022-11-01", "2023-02-01", "2023-02-01", "2023-04-01")}));
  // Months left over after the last whole fold make none.
  EXPECT_EQ(
      wfo::generate_folds("2023-01-01", "2023-12-31", 6, 4, 0).value(),
      (std::vector<wfo::FoldPeriod>{plan("2023-01-01", "2023-07-01", "2023-07-01", "2023-11-01")}));

  // Inputs for which no fold can be planned, with the error text each must return.
  struct Refused {
    const char* start;
    const char* end;
    uint32_t optimize_months;
    uint32_t test_months;
    std::string message;
  };
  // The row with 2 training months and 0 test months breaks both minimums and must report the
  // training one, which fixes their order. January to July counts as 7 months, one short of the 8
  // needed.
  const std::vector<Refused> refused = {
      {"2023-13-01", "2023-12-20", 6, 2, "invalid month: 13"},
      {"2023-01-05", "2023", 6, 2, "invalid date format: 2023"},
      {"2023-01-05", "2023-12-20", 2, 2, "optimize_months must be >= 3"},
      {"2023-01-05", "2023-12-20", 2, 0, "optimize_months must be >= 3"},
      {"2023-01-05", "2023-12-20", 3, 0, "test_months must be >= 1"},
      {"2023-01-05", "2023-07-20", 6, 2,
       "data period too short for WFO window: 7months < 8months (opt 6 + test 2)"},
      // An end before the start counts one month.
      {"2023-06-01", "2023-01-01", 3, 1,
       "data period too short for WFO window: 1months < 4months (opt 3 + test 1)"},
  };
  for (const auto& r : refused) {
    const auto folds = wfo::generate_folds(r.start, r.end, r.optimize_months, r.test_months, 0);
    ASSERT_FALSE(folds) << r.start << " " << r.end;
    EXPECT_EQ(folds.error(), r.message);
  }
}

// A cancelled run still reports the planned number of folds, but its sums and the pnl average
// cover only the finished ones. The average win rate and profit factor stay 0.
TEST(WfoSummary, ACancelledRunCountsThePlanAndAveragesOnlyThePnl) {
  const auto started = std::chrono::steady_clock::now();
  const auto none = wfo::build_cancelled_result(started, 5, {});
  EXPECT_TRUE(none.cancelled);
  EXPECT_EQ(none.total_folds, 5u);
  EXPECT_TRUE(none.folds.empty());
  // With no finished fold each other summary field stays at its default, so the averages do not
  // divide by zero.
  EXPECT_EQ(none.overall, (wfo::WfoOverallSummary{.total_folds = 5}));

  auto a = fold();
  a.train_pnl = 1000;
  a.train_days = 100;
  a.test_pnl = 300;
  a.test_days = 50;
  a.test_win_rate = 60;
  // The infinite profit factor must not leak into the summary, whose average is expected to be 0
  // below.
  a.test_profit_factor = std::numeric_limits<double>::infinity();
  // Keeps the sample values: a test loss of 250 over 61 days with 9 trades, and a training pnl of
  // 0.01 over 245 days.
  auto b = fold();
  b.fold_index = 2;
  const auto two = wfo::build_cancelled_result(started, 5, {a, b});
  EXPECT_EQ(two.folds, (std::vector<wfo::WfoFoldResult>{a, b}));
  const auto& s = two.overall;
  EXPECT_EQ(s.total_folds, 5u);
  // 300 - 250 = 50 in total.
  EXPECT_DOUBLE_EQ(s.oos_total_pnl, 50);
  EXPECT_EQ(s.oos_total_trades, 18u);
  // Divided by the two finished folds and not by the five planned: 50 / 2 = 25.
  EXPECT_DOUBLE_EQ(s.oos_avg_pnl_per_fold, 25);
  EXPECT_EQ(s.oos_avg_win_rate, 0);
  EXPECT_EQ(s.oos_avg_profit_factor, 0);
  EXPECT_DOUBLE_EQ(s.is_total_pnl, 1000.01);
  // Only the first fold earned money in its test period.
  EXPECT_EQ(s.profitable_folds, 1u);
  // (50 / 111 days) / (1000.01 / 345 days) in percent.
  EXPECT_DOUBLE_EQ(s.oos_is_ratio, (50.0 / 111) / (1000.01 / 345) * 100);

  // A training pnl within 0.01 of 0 has no ratio; the summary shows 0.
  b.train_pnl = 0.005;
  // A pnl per day this close to zero would make the quotient meaningless, so no value is returned
  // instead of a huge one.
  EXPECT_EQ(wfo::oos_is_ratio(b.test_pnl, b.test_days, b.train_pnl, b.train_days), std::nullopt);
  // The summary field is a plain number that cannot be absent, unlike the one in a fold, so a
  // missing ratio becomes 0.
  EXPECT_EQ(wfo::build_cancelled_result(started, 1, {b}).overall.oos_is_ratio, 0.0);
  // Zero days on either side leave no daily pnl to compare, so there is no ratio.
  EXPECT_EQ(wfo::oos_is_ratio(100, 0, 1000, 100), std::nullopt);
  EXPECT_EQ(wfo::oos_is_ratio(100, 50, 1000, 0), std::nullopt);
  // The sign is kept: 2 a day in the test against -10 a day in training is -20 percent.
  EXPECT_DOUBLE_EQ(wfo::oos_is_ratio(100, 50, -1000, 100).value(), -20);
}

namespace {

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace sb = zu225_vavivavu::testing::synthetic_bars;

// Synthetic 1-minute bars from 2023-02-10 to 2023-12-20 (Japan dates).
const std::vector<bt::OhlcBar>& year_bars() {
  // Built on first use and kept until the program ends, so the tests share one set of bars and the
  // reference stays valid for any context made from it.
  static const std::vector<bt::OhlcBar> bars = sb::minute_bars({{2023, 2, 10}, {2023, 12, 20}, 7});
  return bars;
}

// The same bars serve as the main series and as the 1-minute series, so a run and its reference
// backtest see identical data.
bt::BacktestRunContext year_context(const bt::BacktestRequest& request) {
  bt::BacktestRunContext c{year_bars(), request};
  c.bars_1m = year_bars();
  return c;
}

// Each range has two values, stop_loss 50 and 150 and target_profit 100 and 300, so a fold has
// four combinations.
constexpr const char* kGrid2x2 = R"({"name":"stop_loss","from":50,"to":150,"step":100},)"
                                 R"({"name":"target_profit","from":100,"to":300,"step":200})";

// members must not be empty, because the comma before it is always written. The start date lies
// before the first bar of 2023-02-10: folds are planned from the requested dates, while day counts
// are cut to the bars.
wfo::WfoRequest run_request(const std::string& members, const std::string& base_extra = "") {
  std::string text = R"({"base_params":{"hl_band_length":20,"target_profit":300,"mintick":5,)"
                     R"("timeframe_minutes":5,"stop_loss":100,"start_date":"2023-01-05",)"
                     R"("end_date":"2023-12-20")";
  if (!base_extra.empty()) text += "," + base_extra;
  text += R"(},"param_ranges":[)" + std::string(kGrid2x2) + "]," + members + "}";
  auto request = json::from_text<wfo::WfoRequest>(text);
  EXPECT_TRUE(request) << text << ": " << request.error().message;
  // As in wfo_request, a failed read is already recorded and the default request only keeps the
  // helper from reading an absent value.
  return request ? *request : wfo::WfoRequest{};
}

// Keeps the outcome together with the stderr text of that run, so a test can check both after the
// capture has ended.
struct WfoRun {
  zu225_vavivavu::platform::result::Result<wfo::WfoResult> result;
  std::string log;
};

// The counters and the cancel flag are optional and may be null. They belong to the caller and
// must outlive the call.
WfoRun run(const wfo::WfoRequest& request, const bt::BacktestRunContext& data,
           std::atomic<uint64_t>* done = nullptr, std::atomic<uint64_t>* total = nullptr,
           const std::atomic<bool>* cancel = nullptr,
           const std::function<void(uint64_t)>& counted = {}) {
  ::testing::internal::CaptureStderr();
  // The variant with a callback is used only when one is given; otherwise the public entry point
  // is what gets tested.
  auto result = counted ? wfo::detail::run_wfo_counted(request, data, done, total, cancel, counted)
                        : wfo::run_wfo(request, data, done, total, cancel);
  // The capture has to be closed before the next one starts, since googletest allows only one
  // stderr capture at a time. For the same reason this helper and backtest() cannot be called
  // inside each other.
  return WfoRun{std::move(result), ::testing::internal::GetCapturedStderr()};
}

// The "[WFO]" lines of a run's stderr.
std::vector<std::string> wfo_lines(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    // Without a final newline, end is npos and the length is huge; substr then simply takes the
    // rest of the text.
    const std::string line = log.substr(at, end - at);
    if (line.starts_with("[WFO]")) out.push_back(line);
    // Needed before the addition below: npos + 1 wraps to 0 and the loop would start over without
    // end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// One whole backtest of `request` on the year, its stderr swallowed.
bt::BacktestResult backtest(const bt::BacktestRequest& request) {
  ::testing::internal::CaptureStderr();
  // Runs outside the walk-forward code, which makes it an independent reference for the numbers a
  // fold reports.
  auto result = bt::run_with_context(year_context(request));
  ::testing::internal::GetCapturedStderr();
  return result;
}

// Takes the request by value, so the caller's copy stays as it was. Both dates are inclusive,
// unlike the period ends in a FoldPeriod.
bt::BacktestRequest window(bt::BacktestRequest r, const std::string& from, const std::string& to) {
  r.start_date = from;
  r.end_date = to;
  r.debug = false;
  r.include_chart = false;
  return r;
}

}  // namespace

// Rebuilds every fold by hand: it runs all four combinations over the training window, takes the
// best pnl, then runs the chosen combination over the test window. The fold must agree with these
// backtests, and the summary with the sum of the folds.
TEST(RunWfo, EachFoldOptimisesItsTrainingMonthsAndTestsTheBestOnItsTestMonths) {
  const wfo::WfoRequest request = run_request(R"("optimize_months":6,"test_months":2)");
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  const WfoRun r = run(request, year_context(request.base_params), &done, &total);
  ASSERT_TRUE(r.result) << r.result.error();
  const wfo::WfoResult& out = *r.result;
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.total_folds, 3u);
  // Three folds of four combinations; the final backtest on the test months is not counted as
  // progress.
  EXPECT_EQ(total.load(), 12u);
  EXPECT_EQ(done.load(), 12u);
  // The log shows the planned periods, whose ends are exclusive, and not the inclusive days passed
  // to the backtests.
  EXPECT_EQ(wfo_lines(r.log),
            (std::vector<std::string>{
                "[WFO] fold 1/3: train 2023-01-01 ~ 2023-07-01, test 2023-07-01 ~ 2023-09-01",
                "[WFO] fold 2/3: train 2023-03-01 ~ 2023-09-01, test 2023-09-01 ~ 2023-11-01",
                "[WFO] fold 3/3: train 2023-05-01 ~ 2023-11-01, test 2023-11-01 ~ 2024-01-01"}));
  ASSERT_EQ(out.folds.size(), 3u);

  // What one fold must show: the months it reports, the inclusive windows for the reference
  // backtests, and the days after cutting to the bars.
  struct Expected {
    const char* months[4];
    const char* train_window[2];
    const char* test_window[2];
    uint32_t train_days;
    uint32_t test_days;
  };
  // The loaded bars start on 2023-02-10 and end on 2023-12-20.
  const Expected expected[] = {
      {{"2023-01", "2023-06", "2023-07", "2023-08"},
       {"2023-01-01", "2023-06-30"},
       {"2023-07-01", "2023-08-31"},
       141,
       62},
      {{"2023-03", "2023-08", "2023-09", "2023-10"},
       {"2023-03-01", "2023-08-31"},
       {"2023-09-01", "2023-10-31"},
       184,
       61},
      {{"2023-05", "2023-10", "2023-11", "2023-12"},
       {"2023-05-01", "2023-10-31"},
       {"2023-11-01", "2023-12-31"},
       184,
       50},
  };
  // Running sums over the folds, compared with the overall summary after the loop.
  double test_pnl = 0;
  double train_pnl = 0;
  uint64_t profitable = 0;
  for (size_t i = 0; i < 3; ++i) {
    const wfo::WfoFoldResult& f = out.folds[i];
    const Expected& e = expected[i];
    // Adds the fold number to any failure message inside the loop, where the same lines run three
    // times.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(f.fold_index, i + 1);
    EXPECT_EQ((std::vector<std::string>{f.train_start, f.train_end, f.test_start, f.test_end}),
              (std::vector<std::string>{e.months[0], e.months[1], e.months[2], e.months[3]}));
    EXPECT_EQ(f.optimization_combinations, 4u);
    // Exit settings alone: one shared preparation a fold.
    EXPECT_EQ(f.optimization_mode, "shared");
    EXPECT_EQ(f.train_days, e.train_days);
    EXPECT_EQ(f.test_days, e.test_days);

    // The best of the four training backtests over the training window.
    const bt::BacktestRequest train =
        window(request.base_params, e.train_window[0], e.train_window[1]);
    // Starts below any result, so a training window in which all four combinations lose still gets
    // a best.
    double best_pnl = -std::numeric_limits<double>::infinity();
    for (const double stop : {50.0, 150.0}) {
      for (const double target : {100.0, 300.0}) {
        bt::BacktestRequest candidate = train;
        candidate.stop_loss = stop;
        candidate.target_profit = target;
        best_pnl = std::max(best_pnl, backtest(candidate).stats_all.total_pnl);
      }
    }
    // Compared exactly and not within a tolerance: sharing one preparation among the combinations
    // must not change a single bit of the result.
    EXPECT_EQ(f.train_pnl, best_pnl);
    ASSERT_EQ(f.best_params.size(), 2u);
    EXPECT_TRUE(f.best_off_params.empty());
    bt::BacktestRequest best = train;
    // The parameters come from the fold and not from the loop above, so the test does not depend
    // on which combination wins when two have the same pnl.
    best.stop_loss = f.best_params.at("stop_loss");
    best.target_profit = f.best_params.at("target_profit");
    const auto trained = backtest(best).stats_all;
    EXPECT_EQ(f.train_pnl, trained.total_pnl);
    EXPECT_EQ(f.train_trades, trained.total_trades);

    // The best combination once more, on the test months.
    best.start_date = e.test_window[0];
    best.end_date = e.test_window[1];
    const auto tested = backtest(best).stats_all;
    EXPECT_EQ(f.test_pnl, tested.total_pnl);
    EXPECT_EQ(f.test_trades, tested.total_trades);
    EXPECT_EQ(f.test_win_rate, tested.win_rate);
    EXPECT_EQ(f.test_max_drawdown, tested.max_drawdown);
    // NaN is not equal to itself, so a plain comparison would fail even when both sides agree.
    if (std::isnan(tested.profit_factor)) {
      EXPECT_TRUE(std::isnan(f.test_profit_factor));
    } else {
      EXPECT_EQ(f.test_profit_factor, tested.profit_factor);
    }
    EXPECT_EQ(f.oos_is_ratio,
              wfo::oos_is_ratio(f.test_pnl, f.test_days, f.train_pnl, f.train_days));
    // Guards the comparisons above: two empty runs would also agree with each other.
    EXPECT_GT(f.test_trades, 0u);
    test_pnl += f.test_pnl;
    train_pnl += f.train_pnl;
    if (f.test_pnl > 0) ++profitable;
  }
  EXPECT_EQ(out.overall.total_folds, 3u);
  EXPECT_DOUBLE_EQ(out.overall.oos_total_pnl, test_pnl);
  EXPECT_DOUBLE_EQ(out.overall.oos_avg_pnl_per_fold, test_pnl / 3);
  EXPECT_DOUBLE_EQ(out.overall.is_total_pnl, train_pnl);
  EXPECT_EQ(out.overall.profitable_folds, profitable);
  // A plain mean of the fold rates; a fold with many trades weighs no more than one with few.
  EXPECT_DOUBLE_EQ(
      out.overall.oos_avg_win_rate,
      (out.folds[0].test_win_rate + out.folds[1].test_win_rate + out.folds[2].test_win_rate) / 3);
  // Uses the summed days, 173 for testing and 509 for training, with 0 standing in when there is
  // no ratio.
  EXPECT_DOUBLE_EQ(
      out.overall.oos_is_ratio,
      wfo::oos_is_ratio(test_pnl, 62 + 61 + 50, train_pnl, 141 + 184 + 184).value_or(0));

  // The training window ends on its last day: one day more is another run.
  bt::BacktestRequest longer = window(request.base_params, "2023-03-01", "2023-09-01");
  // The settings chosen by the second fold, so that the extra day is the only difference from its
  // training run.
  longer.stop_loss = out.folds[1].best_params.at("stop_loss");
  longer.target_profit = out.folds[1].best_params.at("target_profit");
  // Shows that the data can tell the two windows apart: if the exclusive end were passed on
  // unchanged, the trade count would differ.
  EXPECT_NE(backtest(longer).stats_all.total_trades, out.folds[1].train_trades);
}

// The year has room for three folds, the limit keeps two, and the progress total covers only
// those: 2 times 4. The numbering starts again at 1, so the first reported fold is the one that
// would be second without a limit.
TEST(RunWfo, AFoldLimitRunsTheLatestFoldsNumberedFromOne) {
  const wfo::WfoRequest request = run_request(R"("optimize_months":6,"test_months":2,"folds":2)");
  std::atomic<uint64_t> total{0};
  const WfoRun r = run(request, year_context(request.base_params), nullptr, &total);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(total.load(), 8u);
  ASSERT_EQ(r.result->folds.size(), 2u);
  EXPECT_EQ(r.result->folds[0].fold_index, 1u);
  EXPECT_EQ(r.result->folds[0].train_start, "2023-03");
  EXPECT_EQ(r.result->folds[1].test_end, "2023-12");
  EXPECT_EQ(wfo_lines(r.log),
            (std::vector<std::string>{
                "[WFO] fold 1/2: train 2023-03-01 ~ 2023-09-01, test 2023-09-01 ~ 2023-11-01",
                "[WFO] fold 2/2: train 2023-05-01 ~ 2023-11-01, test 2023-11-01 ~ 2024-01-01"}));
}

// A fold that was interrupted is dropped completely, even though some of its combinations were
// evaluated; the finished folds before it stay in the result.
TEST(RunWfo, CancellingInsideAFoldKeepsTheFoldsBeforeIt) {
  // The latest five of nine folds of three training months and one test
  // month: training from May. Eight combinations a fold.
  wfo::WfoRequest request = run_request(R"("optimize_months":3,"test_months":1,"folds":5)");
  // Replaces the grid from run_request with 2 stop values and 4 targets, which makes the eight
  // combinations a fold.
  request.param_ranges = {opt::ParamRange{"stop_loss", 50, 150, 100},
                          opt::ParamRange{"target_profit", 100, 400, 100}};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
  // Declared outside the block so they are still there after the thread limit has ended with its
  // scope.
  wfo::WfoResult out;
  std::string log;
  {
    // One evaluation at a time, cancelled by the thread that counts fold 3's
    // first one: seven of its evaluations are then never run.
    tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    const auto counted = [&cancel](uint64_t count) {
      // The count runs on across folds: 2 folds of 8 are done at 16, so 17 is the first evaluation
      // of the third. Comparing for equality sets the flag once, at a known point.
      if (count == 2 * 8 + 1) cancel.store(true);
    };
    WfoRun r = run(request, year_context(request.base_params), &done, &total, &cancel, counted);
    ASSERT_TRUE(r.result) << r.result.error();
    out = *r.result;
    log = r.log;
  }
  EXPECT_TRUE(out.cancelled);
  // The total stays at the planned 5 times 8 and is not reduced by cancelling.
  EXPECT_EQ(total.load(), 40u);
  // Exactly 17, because with one thread no other evaluation is under way when the flag is set.
  EXPECT_EQ(done.load(), 17u);
  EXPECT_EQ(out.total_folds, 5u);
  EXPECT_EQ(out.overall.total_folds, 5u);
  ASSERT_EQ(out.folds.size(), 2u);
  EXPECT_EQ(out.folds[1].fold_index, 2u);
  EXPECT_EQ(out.overall.oos_avg_win_rate, 0);
  EXPECT_EQ(out.overall.oos_avg_profit_factor, 0);
  // Divided by the two finished folds, although five were planned.
  EXPECT_DOUBLE_EQ(out.overall.oos_avg_pnl_per_fold,
                   (out.folds[0].test_pnl + out.folds[1].test_pnl) / 2);
  const auto lines = wfo_lines(log);
  // Three fold headings and the cancel line. The third heading is written before the optimisation
  // starts, so it appears although that fold is not in the result.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "[WFO] fold 3/5: train 2023-07-01 ~ 2023-10-01, test 2023-10-01 ~ 2023-11-01");
  EXPECT_EQ(lines[3], "[WFO] cancelled during fold 3/5 optimization");
}

// Covers runs that end without a finished fold. A refusal is an error, while a cancel is a
// successful result marked as cancelled.
TEST(RunWfo, RefusalsAndACancelBeforeTheFirstFold) {
  // Built from a default request, which is enough here: the runs that use it stop before any fold
  // is evaluated.
  const bt::BacktestRunContext data = year_context(bt::BacktestRequest{});
  auto no_start = run_request(R"("optimize_months":6,"test_months":2)");
  // Both dates are optional in a backtest request, but folds cannot be planned without them.
  no_start.base_params.start_date.reset();
  auto no_end = run_request(R"("optimize_months":6,"test_months":2)");
  no_end.base_params.end_date.reset();
  struct Case {
    wfo::WfoRequest request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {no_start, "WFO requires start_date"},
      {no_end, "WFO requires end_date"},
      {run_request(R"("optimize_months":6,"test_months":7)"),
       "data period too short for WFO window: 12months < 13months (opt 6 + test 7)"},
      {run_request(R"("optimize_months":2,"test_months":2)"), "optimize_months must be >= 3"},
  };
  for (const auto& c : cases) {
    // Starts at 7 so that any write would show; a refused run must leave the caller's counter
    // alone.
    std::atomic<uint64_t> total{7};
    const WfoRun r = run(c.request, data, nullptr, &total);
    ASSERT_FALSE(r.result) << c.message;
    EXPECT_EQ(r.result.error(), c.message);
    EXPECT_EQ(total.load(), 7u);
    // Refusals come before the first fold heading is logged.
    EXPECT_TRUE(wfo_lines(r.log).empty());
  }

  // The US-holiday filter needs the calendar of the period the bars cover.
  const std::vector<bt::OhlcBar> bars2022 = {sb::flat_bar({{2022, 12, 1}, 9, 0}, 28'000),
                                             sb::flat_bar({{2022, 12, 2}, 9, 0}, 28'000)};
  wfo::WfoRequest us = run_request(R"("optimize_months":3,"test_months":1)",
                                   R"("us_holiday_filter":{"mode":"exclude","parts":["night"]})");
  // Moves the request into 2022 along with the bars; the error must name that year.
  us.base_params.start_date = "2022-11-01";
  // Uses the two 2022 bars instead of the shared year, whose bars all lie in 2023 and would not
  // touch the missing calendar.
  bt::BacktestRunContext early{bars2022, us.base_params};
  const WfoRun refused = run(us, early);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(),
            "2022 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
            "日からにしてください。");

  // A grid the period order empties leaves the fold without a best.
  wfo::WfoRequest crossed = run_request(
      R"("optimize_months":6,"test_months":6)",
      R"("indicator_filters":{"conditions":[{"indicator":"sma",)"
      R"("params":{"period1":5,"period2":25},"condition":"line1_above_line2"}],"logic":"and"})");
  crossed.base_params.start_date = "2023-01-01";
  // Each range has one value, so the grid is the single pair 30 and 10. It breaks the rule that
  // the first period be shorter than the second and is dropped, which leaves nothing to evaluate.
  crossed.param_ranges = {opt::ParamRange{"filter.0.period1", 30, 30, 1},
                          opt::ParamRange{"filter.0.period2", 10, 10, 1}};
  const WfoRun none = run(crossed, year_context(crossed.base_params));
  ASSERT_FALSE(none.result);
  // The whole run fails and names the fold, rather than returning a result without it.
  EXPECT_EQ(none.result.error(), "fold 1: optimization returned no results");

  // Already set before the run starts, so the check ahead of the first fold must catch it.
  std::atomic<bool> cancel{true};
  std::atomic<uint64_t> total{0};
  const wfo::WfoRequest request = run_request(R"("optimize_months":6,"test_months":2)");
  const WfoRun cancelled = run(request, data, nullptr, &total, &cancel);
  ASSERT_TRUE(cancelled.result) << cancelled.result.error();
  EXPECT_TRUE(cancelled.result->cancelled);
  EXPECT_EQ(cancelled.result->total_folds, 3u);
  EXPECT_TRUE(cancelled.result->folds.empty());
  // The planned total, 3 folds times 4, is published even though nothing is evaluated.
  EXPECT_EQ(total.load(), 12u);
  // No heading for fold 1, since the cancel check comes before it is logged.
  EXPECT_EQ(wfo_lines(cancelled.log),
            (std::vector<std::string>{"[WFO] cancelled before fold 1/3"}));
}

// The daily average in training would be too low if days were counted on which no candidate could
// trade yet. The test finds the shared start on its own and expects the fold to count from there.
TEST(RunWfo, TrainingDaysCountFromTheWarmUpStartTheCandidatesShare) {
  // A long average on the first day of data cannot be judged before its
  // history is there.
  wfo::WfoRequest request = run_request(
      R"("optimize_months":6,"test_months":6)",
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":600},)"
      R"("condition":"price_above"}],"logic":"and"})");
  request.base_params.start_date = "2023-01-01";
  const WfoRun r = run(request, year_context(request.base_params));
  ASSERT_TRUE(r.result) << r.result.error();
  // Six plus six months use up the whole year, so exactly one fold fits.
  ASSERT_EQ(r.result->folds.size(), 1u);
  const wfo::WfoFoldResult& f = r.result->folds[0];

  // Rebuilds the optimisation request of the fold's training part: the same ranges over the
  // inclusive window from January to June.
  opt::OptimizationRequest training;
  training.base_params = window(request.base_params, "2023-01-01", "2023-06-30");
  training.param_ranges = request.param_ranges;
  ::testing::internal::CaptureStderr();
  // Asks the optimiser directly for the start date that all candidates share, so the expected
  // value does not come from the walk-forward code.
  const auto aligned =
      opt::aligned_start_for_candidates(training, year_context(training.base_params), nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(aligned);
  // Dates in year-month-day form with fixed width sort as text in calendar order. The warm-up must
  // move the start past the first day with data.
  EXPECT_GT(*aligned, "2023-02-10");
  // No bounds are needed: the shared start is already after the first bar, and July 1 lies before
  // the last.
  EXPECT_EQ(f.train_days, wfo::period_days(*aligned, "2023-07-01", std::nullopt, std::nullopt));
  // 141 is the count from the first bar, which the first fold above reports without a long
  // average.
  EXPECT_LT(f.train_days, 141u);
}
