// The earlier single-pass backtest.

#include "zu225_vavivavu/engine/backtest.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/engine/stats.hpp"

namespace zu225_vavivavu::engine::backtest {

using models::backtest::OhlcBarJson;
using models::backtest::TradeDetail;

namespace {

/// The window of Japan-time texts from `start_date` to the whole of
/// `end_date`, compared as plain text; an absent end keeps everything after
/// the start.
struct DateWindow {
  std::optional<std::string> start;
  std::optional<std::string> end_bound;

  // The added " 99:99" sorts after any time of day, so "2024-01-05 15:00" is still within an end
  // date of 2024-01-05 while "2024-01-06 00:00" is not.
  explicit DateWindow(const BacktestRequest& request)
      : start(request.start_date),
        end_bound(request.end_date ? std::optional<std::string>(*request.end_date + " 99:99")
                                   : std::nullopt) {}

  // Both ends are included. Text order matches time order only while the texts put the date first
  // and pad their numbers with zeros.
  bool holds(std::string_view text) const {
    if (start && text < std::string_view(*start)) return false;
    if (end_bound && text > std::string_view(*end_bound)) return false;
    return true;
  }
};

// Keeps the order of the trades and matches the direction text exactly.
std::vector<TradeDetail> of_direction(const std::vector<TradeDetail>& trades,
                                      std::string_view direction) {
  std::vector<TradeDetail> out;
  for (const TradeDetail& t : trades) {
    if (t.direction == direction) out.push_back(t);
  }
  return out;
}

}  // namespace

BacktestResult run_backtest(std::span<const OhlcBar> bars, const BacktestRequest& request,
                            bool bars_are_parent) {
  const backtest_v2::RunColumns columns =
      backtest_v2::make_run_columns(bars, request.timeframe_minutes, bars_are_parent, nullptr);
  // The band is worked out over all bars, not just the requested dates, so the first bars of the
  // window can draw on the bars before it.
  const hlband::HlBandValues band = hlband::calc_hlband(
      columns.highs, columns.lows, backtest_v2::plan_of(request).hl_band_length);

  signal::hlband_detector::BreakDetector detector;
  detector.tick_size = request.mintick;
  detector.target_profit = request.target_profit;
  std::vector<TradeDetail> trades = detector
                                        .run(columns.highs, columns.lows, columns.opens, band.upper,
                                             band.lower, columns.datetimes)
                                        .trades;

  const DateWindow window(request);
  // Trades are cut by entry time after detection. One entered inside the window stays whole even
  // if it ends later, and one entered before the start is dropped. All the statistics below
  // therefore see only the trades that remain.
  std::erase_if(trades,
                [&window](const TradeDetail& t) { return !window.holds(t.entry_datetime); });

  BacktestResult result;
  result.params = request;
  result.stats_all = stats::calc_statistics(trades);
  result.stats_long = stats::calc_statistics(of_direction(trades, "long"));
  result.stats_short = stats::calc_statistics(of_direction(trades, "short"));
  result.equity_curve = stats::calc_equity_curve(trades);
  for (size_t i = 0; i < columns.bars.size(); ++i) {
    // The price columns and date texts share one index per bar, so a single test on the text
    // decides the whole row.
    if (!window.holds(columns.datetimes[i])) continue;
    result.bars.push_back(OhlcBarJson{columns.datetimes[i], columns.opens[i], columns.highs[i],
                                      columns.lows[i], columns.closes[i]});
  }
  // Moved only now, because the statistics and the equity curve above still read the list.
  result.trades = std::move(trades);
  return result;
}

}  // namespace zu225_vavivavu::engine::backtest
