/*
 * Turns the trades of a run into figures: profit statistics, a running equity curve and a table
 * per unit. The statistics functions feed profits one by one, in list order, to a StatisticsPass
 * and take the result from finish(), so they differ only in which profits they pass on. The unit
 * table counts during one walk over the trades and derives rates and averages afterwards.
 */
#include "zu225_vavivavu/models/backtest/result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::backtest {

namespace {

// "ユニット1" for unit 0; the index is below kMaxUnitStatistics.
std::string unit_name(size_t unit_index) {
  return "ユニット" + std::to_string(unit_index + 1);
}

}  // namespace

TradeStatistics statistics_of_profits(std::span<const double> profits) {
  StatisticsPass pass;
  for (double v : profits) pass.add(v);
  return std::move(pass).finish();
}

TradeStatistics trade_statistics(std::span<const TradeDetail> trades) {
  StatisticsPass pass;
  for (const auto& t : trades) pass.add(t.profit);
  return std::move(pass).finish();
}

TradeStatistics trade_statistics(std::span<const TradeDetail> trades, std::string_view direction) {
  StatisticsPass pass;
  for (const auto& t : trades) {
    if (t.direction == direction) pass.add(t.profit);
  }
  return std::move(pass).finish();
}

// Entry i is the sum of profits 0 to i: 100, -30, 50 give 100, 70, 120. There is no leading zero,
// and no trades give an empty curve.
std::vector<double> equity_curve(std::span<const TradeDetail> trades) {
  std::vector<double> curve;
  curve.reserve(trades.size());
  double total = 0;
  for (const auto& t : trades) {
    total += t.profit;
    curve.push_back(total);
  }
  return curve;
}

std::optional<std::vector<UnitStatistics>> unit_statistics(std::span<const TradeDetail> trades,
                                                           uint64_t unit_count) {
  if (unit_count <= 1) return std::nullopt;
  const bool any = std::any_of(trades.begin(), trades.end(),
                               [](const TradeDetail& t) { return t.unit_results.has_value(); });
  if (!any) return std::nullopt;

  // The cap bounds the table whatever count the caller passes; exits of units beyond it are
  // skipped below.
  const auto units = static_cast<size_t>(std::min(unit_count, kMaxUnitStatistics));
  std::vector<UnitStatistics> rows(units);
  // Reasons per unit in the order first met, with their counts: a unit sees
  // only a handful of distinct reasons, so a short list beats a map.
  std::vector<std::vector<std::pair<std::string_view, uint64_t>>> tallies(units);
  for (size_t i = 0; i < units; ++i) {
    rows[i].unit_index = i;
    rows[i].unit_name = unit_name(i);
  }
  for (const auto& t : trades) {
    if (!t.unit_results) continue;
    for (const auto& r : *t.unit_results) {
      if (r.unit_index >= units) continue;
      auto& row = rows[static_cast<size_t>(r.unit_index)];
      ++row.exit_count;
      row.total_pnl += r.profit;
      // A profit of exactly zero is an exit but neither a win nor a loss, so the two counts may
      // add up to less than exit_count.
      if (r.profit > 0) ++row.win_count;
      if (r.profit < 0) ++row.loss_count;
      auto& tally = tallies[static_cast<size_t>(r.unit_index)];
      auto it = std::find_if(tally.begin(), tally.end(),
                             [&](const auto& e) { return e.first == r.exit_reason; });
      if (it == tally.end())
        tally.emplace_back(r.exit_reason, 1);
      else
        ++it->second;
    }
  }
  for (size_t i = 0; i < units; ++i) {
    auto& row = rows[i];
    // A unit without exits keeps its initial figures; going on would divide by zero and read the
    // first entry of an empty tally.
    if (row.exit_count == 0) continue;
    const auto n = static_cast<double>(row.exit_count);
    row.win_rate = static_cast<double>(row.win_count) / n * 100.0;
    row.avg_pnl = row.total_pnl / n;
    const auto& tally = tallies[i];
    auto best = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it) {
      // Strictly greater, so on a tie the reason met first wins.
      if (it->second > best->second) best = it;
    }
    row.primary_exit_reason.assign(best->first);
  }
  return rows;
}

}  // namespace zu225_vavivavu::models::backtest

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::backtest::UnitExitResult>;
template struct Compiled<models::backtest::TradeDetail>;
template struct Compiled<models::backtest::TradeStatistics>;
template struct Compiled<models::backtest::UnitStatistics>;
template struct Compiled<models::backtest::BacktestResult>;

}  // namespace zu225_vavivavu::platform::json
