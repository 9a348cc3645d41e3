#pragma once
// Judges a unit's exits on one minute with the shared exit checker: the
// checker is rebuilt from the unit's two snapshots, run over the minute and
// its 1-second bars, and saved again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::exit_eval {

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;
using runtime::position::init_checker_snapshot_for_entry;
using runtime::position::TradeExitParamsSnapshot;
using types::ExitCheckerSnapshot;
using types::R2ExitEvent;

/// A minute as the exit checker reads it, Japan time.
struct V2Bar1m {
  /// "%Y-%m-%d %H:%M".
  platform::civil_time::MinuteLabel datetime;
  /// A price that cannot be converted is 0.
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// YYYYMMDDhhmm.
  int64_t datetime_i = 0;
  /// hour * 60 + minute.
  uint16_t minute_of_day = 0;
};

V2Bar1m ohlc_bar_to_v2_bar1m(const OhlcBar& bar);

/// A 1-second source of `bars` (in time order).
platform::result::Result<Bars1sSource> build_bars_1s_source(std::vector<Bar1s> bars);

/// The unit's exit on `bar`, if any, and its checker state after the bar.
struct BarExitCheck {
  std::optional<R2ExitEvent> exit;
  ExitCheckerSnapshot snapshot;
};

/// The unit and minute the checker judges, beside its two snapshots and the
/// bar. `exit_band`, `reverse_level`, `entry_second_index` and `bar_index`
/// go to the checker unchanged.
struct ExitCheckInputs {
  bool is_long = true;
  double entry_price = 0.0;
  bool is_entry_minute = false;
  /// Of these it reads those of the bar's minute, in place.
  std::span<const Bar1s> seconds{};
  std::optional<double> exit_band{};
  std::optional<double> reverse_level{};
  std::optional<size_t> entry_second_index{};
  uint64_t bar_index = 0;
  uint64_t unit_index = 0;
};

/// Runs the unit's checker over one minute. Seconds of which no source could
/// be built (one names no real second) leave the decision on the minute.
/// Fails only on a snapshot the runtime could not have made.
std::expected<BarExitCheck, errors::R2RuntimeError> run_exit_checker_for_bar(
    const ExitCheckerSnapshot& checker, const TradeExitParamsSnapshot& params, const OhlcBar& bar,
    const ExitCheckInputs& in);

}  // namespace zu225_vavivavu::r2::exit_eval
