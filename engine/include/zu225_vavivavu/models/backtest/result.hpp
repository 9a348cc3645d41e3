#pragma once
// What one backtest run returns: the request it ran with, the statistics over
// all, long and short trades, the trades themselves, the chart data of the
// run, the single-position projection and the optional diagnostics; with the
// records of one trade, of the exit of one unit of a split trade, and of one
// unit's figures over a run, and the computations that fill the figures.
//
// These records are only written. json::to_text / json::append_text stream a
// result into one buffer in declaration order, without a tree in between (a
// result can hold thousands of trades with their debug bars, and long bar and
// line lists). json::to_value builds the generic value instead, whose objects
// list their members by key at every level, for callers that add members.
// Optional members are left out when absent, never written as null, and a few
// lists are left out when empty; a float that is not finite is written as null.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/boxed.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"

namespace zu225_vavivavu::models::backtest {

/// The exit of one unit of a split position.
struct UnitExitResult {
  /// From 0.
  uint64_t unit_index = 0;
  double exit_price = 0;
  platform::short_text::ShortText exit_datetime;
  /// Same vocabulary as a trade's `exit_reason`.
  std::string exit_reason;
  double profit = 0;
};

/// One simulated trade. Times are Japan times "%Y-%m-%d %H:%M". The times and
/// fill kinds are held inline and the debug record apart: a run writes
/// thousands of trades at its end.
struct TradeDetail {
  /// "long" or "short".
  std::string direction;
  platform::short_text::ShortText entry_datetime;
  platform::short_text::ShortText exit_datetime;
  /// Labels of the strategy-timeframe bars holding the entry and the exit.
  platform::short_text::ShortText entry_bar_datetime;
  platform::short_text::ShortText exit_bar_datetime;
  double entry_price = 0;
  double exit_price = 0;
  double range = 0;
  /// Largest moves for and against the position from the entry price.
  double mfe = 0;
  double mae = 0;
  /// In price units, positive for a gain; every figure and curve is built on it.
  double profit = 0;
  bool target_reached = false;
  /// "target", "stop_loss", "trailing", "time_expire", ... as the trade builder sets it.
  std::string exit_reason;
  int64_t bars_held = 0;
  std::optional<bool> entry_on_open{};
  std::optional<platform::short_text::ShortText> entry_fill_kind{};
  std::optional<bool> exit_on_open{};
  std::optional<platform::short_text::ShortText> exit_fill_kind{};
  /// Rare and large: held apart, so that a trade without one stays small.
  platform::boxed::Boxed<TradeDebugInfo> debug{};
  /// Present only for a split trade; a present empty list is written as [].
  std::optional<std::vector<UnitExitResult>> unit_results{};
  /// Position of the entry signal in the run's list of detected signals.
  std::optional<uint64_t> source_signal_index{};
  /// To the second, where the entry was resolved on 1-second bars.
  std::optional<std::string> entry_datetime_1s{};
  /// Packed Japan time YYYYMMDDhhmmss.
  std::optional<int64_t> entry_datetime_i14{};
};

/// Figures over a list of trades, from their profits in list order.
struct TradeStatistics {
  uint64_t total_trades = 0;
  /// Profit above 0, below 0, exactly 0.
  uint64_t win_count = 0;
  uint64_t loss_count = 0;
  uint64_t even_count = 0;
  /// Percent of the trades that won.
  double win_rate = 0;
  double total_pnl = 0;
  /// Sum of the gains; sum of the losses (0 or negative).
  double total_profit = 0;
  double total_loss = 0;
  double avg_pnl = 0;
  /// 0 without wins; 0 or negative, 0 without losses.
  double avg_win = 0;
  double avg_loss = 0;
  double max_win = 0;
  double max_loss = 0;
  /// Infinite (written null) with gains and no losses; 0 with neither.
  double profit_factor = 0;
  /// Infinite (written null) with an average gain and no average loss.
  double payoff_ratio = 0;
  /// Largest fall of the running total below its highest earlier value, the
  /// highest value starting at 0, so early losses count from the start.
  double max_drawdown = 0;
  /// A trade at exactly 0 ends both runs.
  uint64_t max_consecutive_wins = 0;
  uint64_t max_consecutive_losses = 0;

  friend bool operator==(const TradeStatistics&, const TradeStatistics&) = default;
};

/// One unit's figures over the exits of a run.
struct UnitStatistics {
  uint64_t unit_index = 0;
  /// "ユニット1" for unit 0.
  std::string unit_name;
  uint64_t exit_count = 0;
  uint64_t win_count = 0;
  uint64_t loss_count = 0;
  /// 0 without exits.
  double win_rate = 0;
  double total_pnl = 0;
  double avg_pnl = 0;
  /// The most frequent exit reason; empty without exits.
  std::string primary_exit_reason;
};

struct BacktestResult {
  BacktestRequest params;
  TradeStatistics stats_all;
  TradeStatistics stats_long;
  TradeStatistics stats_short;
  /// In the pipeline's order.
  std::vector<TradeDetail> trades;
  std::vector<CandidateEntry> candidate_entries;
  /// The trades of the single-position projection, with their figures.
  std::vector<TradeDetail> projected_trades;
  std::optional<TradeStatistics> projected_stats_all{};
  std::optional<TradeStatistics> projected_stats_long{};
  std::optional<TradeStatistics> projected_stats_short{};
  std::vector<double> projected_equity_curve;
  std::optional<PbTrendTurnCoverage> pb_trend_turn_coverage{};
  std::optional<EffectiveStart> effective_start{};
  /// Running total of the profits of `trades`, one element per trade.
  std::vector<double> equity_curve;
  std::vector<OhlcBarJson> bars;
  std::vector<IndicatorLine> indicator_lines;
  std::vector<IndicatorLine> mtf_indicator_lines;
  std::vector<PbPointJson> peaks_bottoms;
  /// A notice for the user, such as the trade cap ending the run early.
  std::optional<std::string> warning{};
  std::optional<BacktestPerfDebug> perf_debug{};
  std::optional<EntryFunnel> entry_funnel{};
  std::optional<EntryRejectionLedger> entry_rejections{};
  /// One row per unit when the run splits positions (see unit_statistics).
  std::optional<std::vector<UnitStatistics>> unit_stats{};
};

// ---------------------------------------------------------------------------
// Figures

/// The figures of profits added one at a time, in order: finish() gives
/// statistics_of_profits() of the profits added, so a caller that meets the
/// profits in a pass of its own gathers no list of them first.
class StatisticsPass {
 public:
  // Without branches: the signs of real profit lists follow no pattern a
  // branch predictor could learn, and every step is cheap next to a miss.
  void add(double v) {
    const bool win = v > 0;
    const bool loss = v < 0;
    ++s_.total_trades;
    s_.win_count += win;
    s_.loss_count += loss;
    // Exactly 0, or not a number: neither a win nor a loss.
    s_.even_count += !win && !loss;
    s_.total_profit += win ? v : 0.0;
    s_.total_loss += loss ? v : 0.0;
    // Neither moves for a profit of the other sign, as both start at 0.
    s_.max_win = std::max(s_.max_win, v);
    s_.max_loss = std::min(s_.max_loss, v);
    // Masks rather than conditions, which compilers turn back into branches.
    win_run_ = (win_run_ + 1) & (uint64_t{0} - win);
    loss_run_ = (loss_run_ + 1) & (uint64_t{0} - loss);
    s_.max_consecutive_wins = std::max(s_.max_consecutive_wins, win_run_);
    s_.max_consecutive_losses = std::max(s_.max_consecutive_losses, loss_run_);
    // The running total is the total so far.
    s_.total_pnl += v;
    peak_ = std::max(peak_, s_.total_pnl);
    s_.max_drawdown = std::max(s_.max_drawdown, peak_ - s_.total_pnl);
  }

  /// The figures so far; the pass is spent.
  TradeStatistics finish() && {
    if (s_.total_trades == 0) return s_;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const auto n = static_cast<double>(s_.total_trades);
    s_.win_rate = static_cast<double>(s_.win_count) / n * 100.0;
    s_.avg_pnl = s_.total_pnl / n;
    if (s_.win_count > 0) s_.avg_win = s_.total_profit / static_cast<double>(s_.win_count);
    if (s_.loss_count > 0) s_.avg_loss = s_.total_loss / static_cast<double>(s_.loss_count);
    if (s_.total_loss != 0) {
      s_.profit_factor = s_.total_profit / std::fabs(s_.total_loss);
    } else {
      s_.profit_factor = s_.total_profit > 0 ? kInfinity : 0;
    }
    if (s_.avg_loss != 0) {
      s_.payoff_ratio = s_.avg_win / std::fabs(s_.avg_loss);
    } else {
      s_.payoff_ratio = s_.avg_win > 0 ? kInfinity : 0;
    }
    return s_;
  }

 private:
  TradeStatistics s_;
  uint64_t win_run_ = 0;
  uint64_t loss_run_ = 0;
  double peak_ = 0;
};

/// The figures of profits taken in order (the order sets the drawdown and the
/// runs). No profits give all zeros.
TradeStatistics statistics_of_profits(std::span<const double> profits);
/// The figures of the trades' profits, in list order.
TradeStatistics trade_statistics(std::span<const TradeDetail> trades);
/// The figures of those trades whose `direction` is `direction` ("long", "short").
TradeStatistics trade_statistics(std::span<const TradeDetail> trades, std::string_view direction);

/// Element i is the sum of the profits of trades 0 to i; no leading zero.
std::vector<double> equity_curve(std::span<const TradeDetail> trades);

/// No request can split a position into more units than this; a larger count
/// is cut to it so that an unchecked count cannot exhaust memory.
inline constexpr uint64_t kMaxUnitStatistics = 64;

/// One row per unit from 0 to `unit_count` - 1, also for units that never
/// exited, counting every unit exit of the trades whose index is below the
/// count. None for a count of 0 or 1, or when no trade carries unit results.
/// Of exit reasons sharing the highest count, the one first met is reported.
std::optional<std::vector<UnitStatistics>> unit_statistics(std::span<const TradeDetail> trades,
                                                           uint64_t unit_count);

}  // namespace zu225_vavivavu::models::backtest

// ---------------------------------------------------------------------------
// JSON declarations

namespace zu225_vavivavu::platform::json {

template <>
struct Record<models::backtest::UnitExitResult> {
  using T = models::backtest::UnitExitResult;
  static constexpr std::string_view name = "UnitExitResult";
  static constexpr auto fields =
      json::fields(required("unit_index", &T::unit_index), required("exit_price", &T::exit_price),
                   required("exit_datetime", &T::exit_datetime),
                   required("exit_reason", &T::exit_reason), required("profit", &T::profit));
};

template <>
struct Record<models::backtest::TradeDetail> {
  using T = models::backtest::TradeDetail;
  static constexpr std::string_view name = "TradeDetail";
  // One key a line: the list is the record's JSON layout.
  // clang-format off
  static constexpr auto fields = json::fields(
      required("direction", &T::direction),
      required("entry_datetime", &T::entry_datetime),
      required("exit_datetime", &T::exit_datetime),
      required("entry_bar_datetime", &T::entry_bar_datetime),
      required("exit_bar_datetime", &T::exit_bar_datetime),
      required("entry_price", &T::entry_price),
      required("exit_price", &T::exit_price),
      required("range", &T::range),
      required("mfe", &T::mfe),
      required("mae", &T::mae),
      required("profit", &T::profit),
      required("target_reached", &T::target_reached),
      required("exit_reason", &T::exit_reason),
      required("bars_held", &T::bars_held),
      optional("entry_on_open", &T::entry_on_open).omit_if_none(),
      optional("entry_fill_kind", &T::entry_fill_kind).omit_if_none(),
      optional("exit_on_open", &T::exit_on_open).omit_if_none(),
      optional("exit_fill_kind", &T::exit_fill_kind).omit_if_none(),
      optional("debug", &T::debug).omit_if_none(),
      optional("unit_results", &T::unit_results).omit_if_none(),
      optional("source_signal_index", &T::source_signal_index).omit_if_none(),
      optional("entry_datetime_1s", &T::entry_datetime_1s).omit_if_none(),
      optional("entry_datetime_i14", &T::entry_datetime_i14).omit_if_none());
  // clang-format on
};

template <>
struct Record<models::backtest::TradeStatistics> {
  using T = models::backtest::TradeStatistics;
  static constexpr std::string_view name = "TradeStatistics";
  // clang-format off
  static constexpr auto fields = json::fields(
      required("total_trades", &T::total_trades),
      required("win_count", &T::win_count),
      required("loss_count", &T::loss_count),
      required("even_count", &T::even_count),
      required("win_rate", &T::win_rate),
      required("total_pnl", &T::total_pnl),
      required("total_profit", &T::total_profit),
      required("total_loss", &T::total_loss),
      required("avg_pnl", &T::avg_pnl),
      required("avg_win", &T::avg_win),
      required("avg_loss", &T::avg_loss),
      required("max_win", &T::max_win),
      required("max_loss", &T::max_loss),
      required("profit_factor", &T::profit_factor),
      required("payoff_ratio", &T::payoff_ratio),
      required("max_drawdown", &T::max_drawdown),
      required("max_consecutive_wins", &T::max_consecutive_wins),
      required("max_consecutive_losses", &T::max_consecutive_losses));
  // clang-format on
};

template <>
struct Record<models::backtest::UnitStatistics> {
  using T = models::backtest::UnitStatistics;
  static constexpr std::string_view name = "UnitStatistics";
  static constexpr auto fields =
      json::fields(required("unit_index", &T::unit_index), required("unit_name", &T::unit_name),
                   required("exit_count", &T::exit_count), required("win_count", &T::win_count),
                   required("loss_count", &T::loss_count), required("win_rate", &T::win_rate),
                   required("total_pnl", &T::total_pnl), required("avg_pnl", &T::avg_pnl),
                   required("primary_exit_reason", &T::primary_exit_reason));
};

template <>
struct Record<models::backtest::BacktestResult> {
  using T = models::backtest::BacktestResult;
  static constexpr std::string_view name = "BacktestResult";
  // clang-format off
  static constexpr auto fields = json::fields(
      required("params", &T::params),
      required("stats_all", &T::stats_all),
      required("stats_long", &T::stats_long),
      required("stats_short", &T::stats_short),
      required("trades", &T::trades),
      defaulted("candidate_entries", &T::candidate_entries).omit_if_empty(),
      defaulted("projected_trades", &T::projected_trades).omit_if_empty(),
      optional("projected_stats_all", &T::projected_stats_all).omit_if_none(),
      optional("projected_stats_long", &T::projected_stats_long).omit_if_none(),
      optional("projected_stats_short", &T::projected_stats_short).omit_if_none(),
      defaulted("projected_equity_curve", &T::projected_equity_curve).omit_if_empty(),
      optional("pb_trend_turn_coverage", &T::pb_trend_turn_coverage).omit_if_none(),
      optional("effective_start", &T::effective_start).omit_if_none(),
      required("equity_curve", &T::equity_curve),
      required("bars", &T::bars),
      required("indicator_lines", &T::indicator_lines),
      defaulted("mtf_indicator_lines", &T::mtf_indicator_lines).omit_if_empty(),
      required("peaks_bottoms", &T::peaks_bottoms),
      optional("warning", &T::warning).omit_if_none(),
      optional("perf_debug", &T::perf_debug).omit_if_none(),
      optional("entry_funnel", &T::entry_funnel).omit_if_none(),
      optional("entry_rejections", &T::entry_rejections).omit_if_none(),
      optional("unit_stats", &T::unit_stats).omit_if_none());
  // clang-format on
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::backtest::UnitExitResult>;
extern template struct Compiled<models::backtest::TradeDetail>;
extern template struct Compiled<models::backtest::TradeStatistics>;
extern template struct Compiled<models::backtest::UnitStatistics>;
extern template struct Compiled<models::backtest::BacktestResult>;

}  // namespace zu225_vavivavu::platform::json
