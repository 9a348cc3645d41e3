/*
 * Replays recorded 1-second bars through a live driver and collects the trades and signals it
 * produces, with no orders sent from here. Older 1-minute bars can be put in front as warm-up:
 * they join the minute input the driver is built from and are also turned into synthetic ticks.
 * The driver then runs over the synthetic and real ticks as one series. Both public entry points
 * share this path and differ only in how they build the driver.
 */
#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::live::r4_replay_core {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

int64_t bar_minute_i14(const OhlcBar& bar) {
  const int64_t i12 = platform::packed_time::utc_to_jst_datetime_i12(bar.datetime);
  return platform::packed_time::i14_of_minute(i12);
}

// Each minute becomes four flat ticks in a fixed order: open at second 0, high at 30, low at 45,
// close at 59. The high therefore comes before the low, whatever the real order within the minute
// was.
std::vector<Bar1s> warmup_1m_to_ticks(std::span<const OhlcBar> bars) {
  std::vector<Bar1s> ticks;
  ticks.reserve(bars.size() * 4);
  for (const OhlcBar& bar : bars) {
    // Taking off the bar's own seconds gives the start of the minute, so offsets up to 59 stay
    // inside it.
    const int64_t start = ct::to_unix_seconds(bar.datetime) - bar.datetime.second;
    const std::pair<uint32_t, const dec::Decimal*> points[] = {
        {0, &bar.open}, {30, &bar.high}, {45, &bar.low}, {59, &bar.close}};
    for (const auto& [second, price] : points) {
      const ct::DateTime jst = ct::jst_from_unix_seconds(start + second);
      Bar1s t;
      t.datetime.size =
          static_cast<uint8_t>(platform::packed_time::write_second_label(
                                   platform::packed_time::fields_of(jst), t.datetime.chars.data()) -
                               t.datetime.chars.data());
      t.datetime_i = platform::packed_time::i14_of_jst(jst);
      t.open = t.high = t.low = t.close = dec::to_f64_or_zero(*price);
      ticks.push_back(t);
    }
  }
  return ticks;
}

namespace {

/// Steps 1 to 8 of a dry run; `build` makes the driver from the 1-minute
/// input.
template <class Build>
platform::result::Result<R4ReplayDryRunOutput> dry_run(std::span<const Bar1s> bars_1s,
                                                       std::span<const OhlcBar> warmup_1m,
                                                       Build&& build) {
  const std::vector<OhlcBar> minutes = r4_live_driver::aggregate_1s_to_1m(bars_1s);
  std::vector<OhlcBar> input;
  // Without real seconds there is no cut-off for the warm-up, so none of it is used.
  if (!bars_1s.empty()) {
    const int64_t first_minute = platform::packed_time::i14_of_minute(
        platform::packed_time::minute_of_i14(bars_1s.front().datetime_i));
    for (const OhlcBar& bar : warmup_1m) {
      // The comparison is strict because the first real minute is already in `minutes`. With a
      // first second at 09:00:17 the cut-off is 09:00:00: the 08:59 bar is kept and a 09:00
      // warm-up bar is dropped.
      if (bar_minute_i14(bar) < first_minute) input.push_back(bar);
    }
  }
  const size_t warmup_used = input.size();
  // Must run before the real minutes join `input`, or they would be replayed as synthetic ticks as
  // well as real ones.
  std::vector<Bar1s> ticks = warmup_1m_to_ticks(input);
  ticks.insert(ticks.end(), bars_1s.begin(), bars_1s.end());
  input.insert(input.end(), minutes.begin(), minutes.end());

  platform::result::Result<r4_live_driver::R4LiveDriver> driver = build(input);
  if (!driver) return platform::result::fail(std::move(driver.error()));
  // A non-zero `warmup_used` implies that `bars_1s` is not empty, so `front()` is valid here.
  if (warmup_used > 0) driver->replay_start = bars_1s.front().datetime_i;
  driver->run(ticks);

  R4ReplayDryRunOutput out;
  out.trades = std::move(driver->engine.trades);
  out.accepted_signals = std::move(driver->accepted_signals);
  out.rejected_signals = std::move(driver->rejected_signals);
  out.family_name = driver->family_name;
  out.minute_bars = minutes.size();
  out.warmup_minute_bars = warmup_used;
  return out;
}

}  // namespace

platform::result::Result<R4ReplayDryRunOutput> run_r4_replay_dry(
    const models::strategy_json::StrategySpec& strategy, std::span<const Bar1s> bars_1s,
    std::span<const OhlcBar> warmup_1m,
    std::span<const models::market_data::SessionBoundaryRow> session_rows,
    const std::string& run_label) {
  return dry_run(bars_1s, warmup_1m, [&](const std::vector<OhlcBar>& input) {
    return r4_live_driver::R4LiveDriver::new_with_1s(strategy, input, bars_1s, session_rows,
                                                     run_label);
  });
}

platform::result::Result<R4ReplayDryRunOutput> run_r4_replay_dry_with_parts(
    const models::strategy_json::StrategySpec& strategy, std::span<const Bar1s> bars_1s,
    std::span<const OhlcBar> warmup_1m,
    std::span<const models::market_data::SessionBoundaryRow> session_rows,
    const std::string& run_label, std::unique_ptr<r4_live_driver::R4FormingFamily> family,
    std::unique_ptr<r4_live_driver::R4EntryGate> gate) {
  return dry_run(bars_1s, warmup_1m, [&](const std::vector<OhlcBar>& input) {
    // Moving the captured parts out is sound only because `dry_run` calls `build` exactly once.
    return r4_live_driver::R4LiveDriver::new_with_parts(strategy, input, session_rows, run_label,
                                                        std::move(family), std::move(gate));
  });
}

}  // namespace zu225_vavivavu::r2::live::r4_replay_core
