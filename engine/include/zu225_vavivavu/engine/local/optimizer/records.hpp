#pragma once
// The JSON records of a grid optimisation: the request a client posts (the base
// backtest request, the parameter ranges, the ranking rule and four kinds of
// pattern sets) and the result it gets back (the best combinations and one row
// for every combination evaluated).
//
// Requests are only read and results only written; the result records are
// readable too so that a written result can be checked. Reading skips keys the
// records do not declare, accepts every record also as an array of its values
// in declared order, and puts in the defaults below for keys left out. Null
// stands for absent only where a member is a std::optional.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

using models::backtest::BacktestRequest;
using models::backtest::TimeRange;

/// One parameter's candidate values: `from` to `to` inclusive by `step`, and
/// with `include_off` the parameter switched off as one more candidate.
struct ParamRange {
  /// A backtest parameter key or a filter-period key ("filter.N.period1").
  std::string name;
  double from = 0;
  double to = 0;
  double step = 0;
  bool include_off = false;

  friend bool operator==(const ParamRange&, const ParamRange&) = default;
};

/// How combinations are ranked; written as "PnL", "ProfitFactor", "WinRate",
/// "MaxDrawdown" or "Composite", matched exactly.
enum class SortMetric : uint8_t { PnL, ProfitFactor, WinRate, MaxDrawdown, Composite };

/// The five names in declared order.
inline constexpr std::string_view kSortMetricNames[] = {"PnL", "ProfitFactor", "WinRate",
                                                        "MaxDrawdown", "Composite"};

/// The weights of the composite score; a key left out keeps its default.
struct CompositeWeights {
  double pnl = 35;
  double pf = 25;
  double win_rate = 20;
  double max_dd = 15;
  double trades = 5;

  friend bool operator==(const CompositeWeights&, const CompositeWeights&) = default;
};

/// One entry time filter set. An empty `filters` runs without any entry time
/// filter (mode and ranges both cleared).
struct TimeFilterPatternReq {
  std::string mode;
  std::vector<TimeRange> filters;

  friend bool operator==(const TimeFilterPatternReq&, const TimeFilterPatternReq&) = default;
};

/// One entry signal setting: the signal code and its IR window ("HH:MM").
struct EntryPatternReq {
  std::string id;
  uint8_t entry_signal = 0;
  std::string ir_start;
  std::string ir_end;

  friend bool operator==(const EntryPatternReq&, const EntryPatternReq&) = default;
};

/// One weekday set, numbered as the request's `entry_weekday_filter`.
struct WeekdayPatternReq {
  std::string id;
  std::vector<uint8_t> days;

  friend bool operator==(const WeekdayPatternReq&, const WeekdayPatternReq&) = default;
};

/// One set entry time ("HH:MM").
struct TimedPatternReq {
  std::string id;
  std::string time;

  friend bool operator==(const TimedPatternReq&, const TimedPatternReq&) = default;
};

/// The body of the optimisation endpoint. A pattern list that is absent (or
/// null) is not tried; a present empty list is kept apart from it.
struct OptimizationRequest {
  BacktestRequest base_params;
  std::vector<ParamRange> param_ranges;
  SortMetric sort_metric = SortMetric::PnL;
  uint64_t top_n = 20;
  std::optional<std::vector<TimeFilterPatternReq>> time_filter_patterns{};
  std::optional<std::vector<EntryPatternReq>> entry_patterns{};
  std::optional<std::vector<WeekdayPatternReq>> weekday_patterns{};
  std::optional<std::vector<TimedPatternReq>> timed_patterns{};
  /// None with "Composite" ranks by the default weights.
  std::optional<CompositeWeights> composite_weights{};

  friend bool operator==(const OptimizationRequest&, const OptimizationRequest&) = default;
};

/// A row of the best list. A pattern index is set only when that kind of
/// pattern was tried; the time-filter and entry indexes point into the
/// request's lists, the weekday and timed ones into the result's own.
struct OptResultEntry {
  /// Position in the ranked order, from 1.
  uint64_t rank = 0;
  /// Every varied parameter; a name in `off_params` is off whatever it shows.
  std::map<std::string, double> params;
  std::vector<std::string> off_params;
  double total_pnl = 0;
  uint64_t total_trades = 0;
  double win_rate = 0;
  /// May be infinite; written as null then.
  double profit_factor = 0;
  double max_drawdown = 0;
  std::optional<uint64_t> time_filter_pattern{};
  std::optional<uint64_t> entry_pattern{};
  std::optional<uint64_t> weekday_pattern{};
  std::optional<uint64_t> timed_pattern{};

  friend bool operator==(const OptResultEntry&, const OptResultEntry&) = default;
};

/// A row of the list of every combination, for the heat map: the same fields
/// and JSON form as a best-list row.
struct HeatmapEntry : OptResultEntry {};

struct OptimizationResult {
  /// Patterns included for a finished run, parameter combinations alone for
  /// a cancelled one.
  uint64_t total_combinations = 0;
  unsigned __int128 elapsed_ms = 0;
  /// "shared" or "full".
  std::string execution_mode;
  unsigned __int128 elapsed_prepare_ms = 0;
  /// `elapsed_ms` minus `elapsed_prepare_ms`, never below 0.
  unsigned __int128 elapsed_eval_ms = 0;
  /// The first `top_n` rows of the ranked order.
  std::vector<OptResultEntry> results;
  /// Every evaluated combination in the ranked order.
  std::vector<HeatmapEntry> all_entries;
  /// The weekday sets and times actually tried, after duplicates were
  /// removed; none when the request had no such list.
  std::optional<std::vector<std::vector<uint8_t>>> weekday_patterns{};
  std::optional<std::vector<std::string>> timed_patterns{};
  bool cancelled = false;
  /// The warm-up start shared by all combinations, when there is one.
  std::optional<std::string> aligned_start{};

  friend bool operator==(const OptimizationResult&, const OptimizationResult&) = default;
};

}  // namespace zu225_vavivavu::engine::local::optimizer

namespace zu225_vavivavu::platform::json {

template <>
struct Record<engine::local::optimizer::ParamRange> {
  using T = engine::local::optimizer::ParamRange;
  static constexpr std::string_view name = "ParamRange";
  static constexpr auto fields =
      json::fields(required("name", &T::name), required("from", &T::from), required("to", &T::to),
                   required("step", &T::step), defaulted("include_off", &T::include_off));
};

/// The ranking rule reads from one of its names, or from an object whose only
/// member is a name with the value null. Any other kind of value is refused as
/// a value of the wrong type.
template <>
struct Codec<engine::local::optimizer::SortMetric> {
  using E = engine::local::optimizer::SortMetric;
  static constexpr std::string_view expecting = "enum SortMetric";
  static bool read(Reader& r, E& out);
  static void write(Writer& w, E v);
};

template <>
struct Record<engine::local::optimizer::CompositeWeights> {
  using T = engine::local::optimizer::CompositeWeights;
  static constexpr std::string_view name = "CompositeWeights";
  static constexpr auto fields = json::fields(
      defaulted("pnl", &T::pnl), defaulted("pf", &T::pf), defaulted("win_rate", &T::win_rate),
      defaulted("max_dd", &T::max_dd), defaulted("trades", &T::trades));
};

template <>
struct Record<engine::local::optimizer::TimeFilterPatternReq> {
  using T = engine::local::optimizer::TimeFilterPatternReq;
  static constexpr std::string_view name = "TimeFilterPatternReq";
  static constexpr auto fields =
      json::fields(required("mode", &T::mode), required("filters", &T::filters));
};

template <>
struct Record<engine::local::optimizer::EntryPatternReq> {
  using T = engine::local::optimizer::EntryPatternReq;
  static constexpr std::string_view name = "EntryPatternReq";
  static constexpr auto fields =
      json::fields(required("id", &T::id), required("entry_signal", &T::entry_signal),
                   required("ir_start", &T::ir_start), required("ir_end", &T::ir_end));
};

template <>
struct Record<engine::local::optimizer::WeekdayPatternReq> {
  using T = engine::local::optimizer::WeekdayPatternReq;
  static constexpr std::string_view name = "WeekdayPatternReq";
  static constexpr auto fields = json::fields(required("id", &T::id), required("days", &T::days));
};

template <>
struct Record<engine::local::optimizer::TimedPatternReq> {
  using T = engine::local::optimizer::TimedPatternReq;
  static constexpr std::string_view name = "TimedPatternReq";
  static constexpr auto fields = json::fields(required("id", &T::id), required("time", &T::time));
};

template <>
struct Record<engine::local::optimizer::OptimizationRequest> {
  using T = engine::local::optimizer::OptimizationRequest;
  static constexpr std::string_view name = "OptimizationRequest";
  static constexpr auto fields = json::fields(
      required("base_params", &T::base_params), required("param_ranges", &T::param_ranges),
      defaulted("sort_metric", &T::sort_metric), defaulted("top_n", &T::top_n),
      defaulted("time_filter_patterns", &T::time_filter_patterns),
      defaulted("entry_patterns", &T::entry_patterns),
      defaulted("weekday_patterns", &T::weekday_patterns),
      defaulted("timed_patterns", &T::timed_patterns),
      defaulted("composite_weights", &T::composite_weights));
};

namespace detail {
// The twelve fields of both result rows. The members belong to the best-list
// row, so the same pointers serve the heat-map row that derives from it.
inline constexpr auto opt_result_entry_fields = [] {
  using T = engine::local::optimizer::OptResultEntry;
  return json::fields(
      required("rank", &T::rank), required("params", &T::params),
      defaulted("off_params", &T::off_params).omit_if_empty(), required("total_pnl", &T::total_pnl),
      required("total_trades", &T::total_trades), required("win_rate", &T::win_rate),
      required("profit_factor", &T::profit_factor), required("max_drawdown", &T::max_drawdown),
      defaulted("time_filter_pattern", &T::time_filter_pattern).omit_if_none(),
      defaulted("entry_pattern", &T::entry_pattern).omit_if_none(),
      defaulted("weekday_pattern", &T::weekday_pattern).omit_if_none(),
      defaulted("timed_pattern", &T::timed_pattern).omit_if_none());
}();
}  // namespace detail

template <>
struct Record<engine::local::optimizer::OptResultEntry> {
  static constexpr std::string_view name = "OptResultEntry";
  static constexpr auto fields = detail::opt_result_entry_fields;
};

template <>
struct Record<engine::local::optimizer::HeatmapEntry> {
  static constexpr std::string_view name = "HeatmapEntry";
  static constexpr auto fields = detail::opt_result_entry_fields;
};

template <>
struct Record<engine::local::optimizer::OptimizationResult> {
  using T = engine::local::optimizer::OptimizationResult;
  static constexpr std::string_view name = "OptimizationResult";
  static constexpr auto fields = json::fields(
      required("total_combinations", &T::total_combinations),
      required("elapsed_ms", &T::elapsed_ms), required("execution_mode", &T::execution_mode),
      required("elapsed_prepare_ms", &T::elapsed_prepare_ms),
      required("elapsed_eval_ms", &T::elapsed_eval_ms), required("results", &T::results),
      required("all_entries", &T::all_entries),
      defaulted("weekday_patterns", &T::weekday_patterns).omit_if_none(),
      defaulted("timed_patterns", &T::timed_patterns).omit_if_none(),
      required("cancelled", &T::cancelled),
      defaulted("aligned_start", &T::aligned_start).omit_if_none());
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<engine::local::optimizer::ParamRange>;
extern template struct Compiled<engine::local::optimizer::CompositeWeights>;
extern template struct Compiled<engine::local::optimizer::TimeFilterPatternReq>;
extern template struct Compiled<engine::local::optimizer::EntryPatternReq>;
extern template struct Compiled<engine::local::optimizer::WeekdayPatternReq>;
extern template struct Compiled<engine::local::optimizer::TimedPatternReq>;
extern template struct Compiled<engine::local::optimizer::OptimizationRequest>;
extern template struct Compiled<engine::local::optimizer::OptResultEntry>;
extern template struct Compiled<engine::local::optimizer::HeatmapEntry>;
extern template struct Compiled<engine::local::optimizer::OptimizationResult>;

}  // namespace zu225_vavivavu::platform::json
