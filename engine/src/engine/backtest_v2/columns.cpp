// The run's bars at the strategy's timeframe and their columns.

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

RunColumns make_run_columns(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                            bool bars_at_timeframe, const PrecomputedColumns* precomputed) {
  RunColumns out;
  out.input_bars = bars;
  out.bars_at_timeframe = bars_at_timeframe;
  out.precomputed_given = precomputed != nullptr;

  const PrecomputedColumns* columns = precomputed;
  if (precomputed != nullptr) {
    out.bars = bars;
  } else {
    if (bars_at_timeframe) {
      out.bars = bars;
    } else {
      out.aggregated = aggregator::aggregate_bars(bars, timeframe_minutes);
      out.bars = out.aggregated;
    }
    PrecomputedColumns& c = out.computed;
    const size_t n = out.bars.size();
    c.highs.reserve(n);
    c.lows.reserve(n);
    c.opens.reserve(n);
    c.closes.reserve(n);
    c.volumes.reserve(n);
    c.datetimes.reserve(n);
    for (const OhlcBar& bar : out.bars) {
      c.highs.push_back(dec::to_f64_or_zero(bar.high));
      c.lows.push_back(dec::to_f64_or_zero(bar.low));
      c.opens.push_back(dec::to_f64_or_zero(bar.open));
      c.closes.push_back(dec::to_f64_or_zero(bar.close));
      c.volumes.push_back(static_cast<double>(bar.volume));
      const ct::DateTime jst =
          ct::from_unix_seconds(ct::to_unix_seconds(bar.datetime) + ct::kJstOffsetSeconds);
      c.datetimes.emplace_back(ct::format_minute_label(jst).view());
    }
    columns = &c;
  }
  out.highs = columns->highs;
  out.lows = columns->lows;
  out.opens = columns->opens;
  out.closes = columns->closes;
  out.volumes = columns->volumes;
  out.datetimes = columns->datetimes;
  return out;
}

std::optional<std::span<const OhlcBar>> source_1m_bars(
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m) {
  if (bars_1m) return bars_1m;
  if (!columns.bars_at_timeframe) return columns.input_bars;
  return std::nullopt;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
