#include "zu225_vavivavu/models/backtest/result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zu225_vavivavu::models::backtest {

namespace {

// One pass over the profits in order; the trade lists feed it directly so that
// no list of profits is gathered first.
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
    if (row.exit_count == 0) continue;
    const auto n = static_cast<double>(row.exit_count);
    row.win_rate = static_cast<double>(row.win_count) / n * 100.0;
    row.avg_pnl = row.total_pnl / n;
    const auto& tally = tallies[i];
    auto best = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it) {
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
