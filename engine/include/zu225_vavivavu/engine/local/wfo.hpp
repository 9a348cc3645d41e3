#pragma once
// The records of a walk-forward optimisation: the request a client posts, the
// in-memory fold plan, and the result with one row per fold and the
// out-of-sample summary. The reading rules are those of the optimisation
// records (engine/local/optimizer/records.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::local::wfo {

using models::backtest::BacktestRequest;
using optimizer::CompositeWeights;
using optimizer::ParamRange;
using optimizer::SortMetric;

/// The body of the walk-forward endpoint. The month counts and the fold limit
/// are read as given; their bounds are checked when the folds are built.
struct WfoRequest {
  /// Its `start_date` and `end_date` give the period the folds cover.
  BacktestRequest base_params;
  std::vector<ParamRange> param_ranges;
  SortMetric sort_metric = SortMetric::PnL;
  /// Calendar months of each training window.
  uint32_t optimize_months = 12;
  /// Calendar months of each test window, also the step between folds.
  uint32_t test_months = 3;
  /// The most folds to run, the latest kept; 0 is no limit.
  uint32_t folds = 0;
  std::optional<CompositeWeights> composite_weights{};

  friend bool operator==(const WfoRequest&, const WfoRequest&) = default;
};

/// One fold of the plan, each member the first day of a month ("YYYY-MM-01").
/// The ends are the first days of the months after their windows, so
/// `train_end` equals `test_start`.
struct FoldPeriod {
  std::string train_start;
  std::string train_end;
  std::string test_start;
  std::string test_end;

  friend bool operator==(const FoldPeriod&, const FoldPeriod&) = default;
};

/// The outcome of one fold. Months are "YYYY-MM", the ends inclusive.
struct WfoFoldResult {
  /// From 1.
  uint64_t fold_index = 0;
  std::string train_start;
  std::string train_end;
  std::string test_start;
  std::string test_end;
  std::map<std::string, double> best_params;
  std::vector<std::string> best_off_params;
  /// "shared" or "full".
  std::string optimization_mode;
  uint64_t optimization_combinations = 0;
  double train_pnl = 0;
  uint64_t train_trades = 0;
  double test_pnl = 0;
  uint64_t test_trades = 0;
  double test_win_rate = 0;
  double test_profit_factor = 0;
  double test_max_drawdown = 0;
  /// Days of each window the loaded data covers.
  uint32_t train_days = 0;
  uint32_t test_days = 0;
  /// Test pnl per day over training pnl per day, in percent; none when a day
  /// count is 0 or the training pnl is within 0.01 of 0. Written as null then.
  std::optional<double> oos_is_ratio{};

  friend bool operator==(const WfoFoldResult&, const WfoFoldResult&) = default;
};

/// The out-of-sample summary over the folds that ran.
struct WfoOverallSummary {
  /// Folds in the plan.
  uint64_t total_folds = 0;
  double oos_total_pnl = 0;
  uint64_t oos_total_trades = 0;
  double oos_avg_pnl_per_fold = 0;
  double oos_avg_win_rate = 0;
  double oos_avg_profit_factor = 0;
  double is_total_pnl = 0;
  /// The fold ratio over the sums; 0, not null, when undefined.
  double oos_is_ratio = 0;
  uint64_t profitable_folds = 0;

  friend bool operator==(const WfoOverallSummary&, const WfoOverallSummary&) = default;
};

struct WfoResult {
  /// Folds in the plan, also when fewer ran.
  uint64_t total_folds = 0;
  unsigned __int128 elapsed_ms = 0;
  /// The folds that ran, in plan order.
  std::vector<WfoFoldResult> folds;
  WfoOverallSummary overall;
  bool cancelled = false;

  friend bool operator==(const WfoResult&, const WfoResult&) = default;
};

// ---------------------------------------------------------------------------
// Request check and fold plan

/// The checks a walk-forward request passes before it runs; the first failing
/// one gives its Japanese message. The month counts are checked by
/// generate_folds(). Pure.
platform::result::Result<void> validate_wfo_request(const WfoRequest& request);

struct YearMonth {
  int32_t year = 0;
  /// 1..12.
  uint32_t month = 1;

  friend bool operator==(const YearMonth&, const YearMonth&) = default;
};

/// The year and month of "YYYY-MM" followed by anything after another "-"
/// ("2023-07" and "2023-07-15" both read (2023, 7)). The errors are English:
/// "invalid date format: ", "invalid year: " or "invalid month: " and the
/// text at fault.
platform::result::Result<YearMonth> parse_ym(std::string_view text);

/// The last day ("YYYY-MM-DD") of the month before the one `plan_text`
/// ("YYYY-MM-01") names: "2024-03-01" gives "2024-02-29". Requires a text that
/// parse_ym() reads; empty otherwise.
std::string end_date_str(std::string_view plan_text);

/// Whole days from the later of `start` and `lower` to the earlier of `end`
/// and `upper`, the end excluded; 0 when that span is empty. The texts are
/// "%Y-%m-%d" dates ("invalid date: " and the text otherwise); an absent
/// bound does not narrow the span.
platform::result::Result<uint32_t> period_days(std::string_view start, std::string_view end,
                                               std::optional<platform::civil_time::Date> lower,
                                               std::optional<platform::civil_time::Date> upper);

/// The folds over the calendar months of `start` to `end` (days ignored): a
/// training window of `optimize_months`, then a test window of `test_months`,
/// stepping by `test_months`; with `folds` above 0 only the latest that many.
/// Refuses fewer than 3 training months, no test month and a period shorter
/// than one fold, with English texts.
platform::result::Result<std::vector<FoldPeriod>> generate_folds(std::string_view start,
                                                                 std::string_view end,
                                                                 uint32_t optimize_months,
                                                                 uint32_t test_months,
                                                                 uint32_t folds);

/// Test pnl per test day over training pnl per training day, in percent; none
/// when a day count is 0 or the training pnl is within 0.01 of 0.
std::optional<double> oos_is_ratio(double test_pnl, uint64_t test_days, double train_pnl,
                                   uint64_t train_days);

/// The result of a run stopped after `finished` of `planned` folds: marked
/// cancelled, the plan's fold count, the finished folds and their summary with
/// the average win rate and profit factor at 0.
WfoResult build_cancelled_result(std::chrono::steady_clock::time_point started, uint64_t planned,
                                 std::vector<WfoFoldResult> finished);

// ---------------------------------------------------------------------------
// The run

/// The walk-forward run: for each fold of generate_folds() over the base's
/// `start_date` to `end_date`, a grid optimisation of the training months
/// (top 1, no patterns) on `data` with the fold's training request as the
/// context's request, then one backtest of the best combination on the test
/// months. `data`'s own request is not read; what it names must stay alive
/// and unchanged during the call. `total` (when given) is set once to the
/// grid size times the folds; `done` (when given) counts evaluations across
/// all folds; `cancel` (when given) is read before each fold and inside each
/// optimisation, and a run that sees it set returns build_cancelled_result().
/// Errors are English texts but for the US-holiday check's own. Writes the
/// "[WFO]" lines to stderr.
platform::result::Result<WfoResult> run_wfo(const WfoRequest& request,
                                            const backtest_v2::BacktestRunContext& data,
                                            std::atomic<uint64_t>* done = nullptr,
                                            std::atomic<uint64_t>* total = nullptr,
                                            const std::atomic<bool>* cancel = nullptr);

namespace detail {

/// run_wfo() whose folds' optimisations call `counted` as
/// optimizer::detail::run_optimization_counted() does (requires `done`).
platform::result::Result<WfoResult> run_wfo_counted(
    const WfoRequest& request, const backtest_v2::BacktestRunContext& data,
    std::atomic<uint64_t>* done, std::atomic<uint64_t>* total, const std::atomic<bool>* cancel,
    const std::function<void(uint64_t)>& counted);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::local::wfo

namespace zu225_vavivavu::platform::json {

template <>
struct Record<engine::local::wfo::WfoRequest> {
  using T = engine::local::wfo::WfoRequest;
  static constexpr std::string_view name = "WfoRequest";
  static constexpr auto fields = json::fields(
      required("base_params", &T::base_params), required("param_ranges", &T::param_ranges),
      defaulted("sort_metric", &T::sort_metric), defaulted("optimize_months", &T::optimize_months),
      defaulted("test_months", &T::test_months), defaulted("folds", &T::folds),
      defaulted("composite_weights", &T::composite_weights));
};

template <>
struct Record<engine::local::wfo::WfoFoldResult> {
  using T = engine::local::wfo::WfoFoldResult;
  static constexpr std::string_view name = "WfoFoldResult";
  // One key a line: the list is the record's JSON layout.
  // clang-format off
  static constexpr auto fields = json::fields(
      required("fold_index", &T::fold_index),
      required("train_start", &T::train_start),
      required("train_end", &T::train_end),
      required("test_start", &T::test_start),
      required("test_end", &T::test_end),
      required("best_params", &T::best_params),
      defaulted("best_off_params", &T::best_off_params).omit_if_empty(),
      required("optimization_mode", &T::optimization_mode),
      required("optimization_combinations", &T::optimization_combinations),
      required("train_pnl", &T::train_pnl),
      required("train_trades", &T::train_trades),
      required("test_pnl", &T::test_pnl),
      required("test_trades", &T::test_trades),
      required("test_win_rate", &T::test_win_rate),
      required("test_profit_factor", &T::test_profit_factor),
      required("test_max_drawdown", &T::test_max_drawdown),
      required("train_days", &T::train_days),
      required("test_days", &T::test_days),
      optional("oos_is_ratio", &T::oos_is_ratio));
  // clang-format on
};

template <>
struct Record<engine::local::wfo::WfoOverallSummary> {
  using T = engine::local::wfo::WfoOverallSummary;
  static constexpr std::string_view name = "WfoOverallSummary";
  // clang-format off
  static constexpr auto fields = json::fields(
      required("total_folds", &T::total_folds),
      required("oos_total_pnl", &T::oos_total_pnl),
      required("oos_total_trades", &T::oos_total_trades),
      required("oos_avg_pnl_per_fold", &T::oos_avg_pnl_per_fold),
      required("oos_avg_win_rate", &T::oos_avg_win_rate),
      required("oos_avg_profit_factor", &T::oos_avg_profit_factor),
      required("is_total_pnl", &T::is_total_pnl),
      required("oos_is_ratio", &T::oos_is_ratio),
      required("profitable_folds", &T::profitable_folds));
  // clang-format on
};

template <>
struct Record<engine::local::wfo::WfoResult> {
  using T = engine::local::wfo::WfoResult;
  static constexpr std::string_view name = "WfoResult";
  static constexpr auto fields =
      json::fields(required("total_folds", &T::total_folds), required("elapsed_ms", &T::elapsed_ms),
                   required("folds", &T::folds), required("overall", &T::overall),
                   required("cancelled", &T::cancelled));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<engine::local::wfo::WfoRequest>;
extern template struct Compiled<engine::local::wfo::WfoFoldResult>;
extern template struct Compiled<engine::local::wfo::WfoOverallSummary>;
extern template struct Compiled<engine::local::wfo::WfoResult>;

}  // namespace zu225_vavivavu::platform::json
