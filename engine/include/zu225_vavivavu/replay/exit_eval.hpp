#pragma once
// Exits of the earlier replay engine's open position. For every open unit the
// batch engine's exit checker is restored from the unit's saved state, fed
// one bar and saved again; around it the replay adds what only it knows:
// session exits on the precomputed session ends, exits on a reverse signal,
// a time expiry counted in parent bars and the fill kinds of parent bars.
//
// Two grains, by the document's `intrabar_precision`: set, every minute close
// evaluates its minute with that minute's seconds; not set, only a minute
// whose push confirms a parent evaluates, and it evaluates that parent.
//
// Preparation may fail and changes nothing; the evaluation never fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/exit_eval.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/error.hpp"
#include "zu225_vavivavu/runtime/position.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::replay::exit_eval {

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using engine::exit_checker::ExitChecker;
using engine::exit_checker::TradeExitParams;
using models::market_data::OhlcBar;
using runtime::error::RuntimeError;
using runtime::position::ActivePosition;
using runtime::state::RuntimeState;

/// The bar the checker reads: Japan label, float prices, YYYYMMDDhhmm and
/// minute of the day.
using ExitBar1m = r2::exit_eval::V2Bar1m;

/// The ring of confirmed parents holds this many bars.
inline constexpr uint64_t kConfirmedParentCapacity = 256;

/// One open unit, ready to be judged.
struct RestoredUnit {
  uint64_t unit_index = 0;
  ExitChecker checker{};
  TradeExitParams params{};
  /// The session exit of `params` with its texts read, once, as the unit is
  /// restored (off, any() false, when `params` has none): the session steps
  /// read only this.
  models::backtest::SessionExitRule session_exit{};
  std::optional<double> exit_band{};
};

/// Everything one evaluation needs, prepared before any unit changes.
struct MinuteExitPreflight {
  bool reverse_hit = false;
  double reverse_price = 0.0;
  std::optional<size_t> entry_second_index{};
  /// The minute's seconds, when it has any and seconds are used: a view of
  /// the `seconds` given to the preparation, which must outlive it.
  engine::bars_1s::MinuteSecondsView seconds_1s{};
  ExitBar1m bar{};
  std::vector<RestoredUnit> units{};
  /// Parent bars since the entry's.
  uint32_t bars_held = 0;
  /// The parent index the preparation judged at (the session lookups of
  /// parent bars read it).
  uint64_t current_parent_index = 0;
  /// The parent this minute's push confirms; dropped for minutes inside the
  /// entry's parent.
  std::optional<OhlcBar> peeked_parent{};
  bool is_entry_minute = false;
  bool parent_mode = false;
  /// The rest of the entry's parent bar, checked coarsely.
  bool entry_parent = false;
};

/// One unit's exit.
struct ExitEvent {
  std::string exit_reason;
  std::string trade_id;
  std::string strategy_id;
  std::optional<std::string> exit_fill_kind{};
  uint64_t unit_index = 0;
  double exit_price = 0.0;
  /// YYYYMMDDhhmm for session, reverse-signal and expiry exits; the
  /// checker's time (YYYYMMDDhhmmss when decided on a second) for its own.
  int64_t exit_datetime = 0;
  double entry_price = 0.0;
  /// YYYYMMDDhhmmss.
  int64_t entry_datetime_i = 0;
  double mfe = 0.0;
  double mae = 0.0;
  int64_t bars_held = 0;
  /// In price points, positive when the unit made money.
  double profit = 0.0;
  double range = 0.0;
  uint64_t exit_bar_index = 0;
  bool target_reached = false;
  bool from_1s = false;
  r2::types::R2Direction direction = r2::types::R2Direction::Long;
  bool exit_on_open = false;

  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};

/// The checker's bar of `bar`, or BarBuildFailed at "ohlc_bar_to_exit_bar_1m".
std::expected<ExitBar1m, RuntimeError> ohlc_bar_to_exit_bar_1m(const OhlcBar& bar);
/// "Decimal {field} = {value} cannot be converted to f64 (datetime_jst={})" at
/// "ohlc_bar_to_exit_bar_1m"; a field other than open, high, low, close
/// shows "<unknown>" as the value.
RuntimeError price_conversion_error(std::string_view field, const OhlcBar& bar);

/// The lowest low (long) or highest high (short) of the last `length`
/// confirmed parents; none without a length or with fewer parents.
std::optional<double> compute_exit_band_level_for_unit(const RuntimeState& state,
                                                       std::optional<uint32_t> length,
                                                       bool is_long);
/// Every exit band length of the position and its units: 0, or more than
/// `capacity`, is a configuration error at "exit.exit_hl_band_length".
std::expected<void, RuntimeError> validate_exit_hl_band_length_for_active(
    uint64_t capacity, const ActivePosition& position);

/// The evaluation of the closed `minute` at parent `parent_index`, with its
/// `seconds` and the parent its push confirms. None when flat, or in parent
/// mode when no parent is confirmed. The preparation views `seconds`: they
/// must stay unchanged until it is evaluated.
std::expected<std::optional<MinuteExitPreflight>, RuntimeError> prepare_exit_for_minute(
    const RuntimeState& state, const OhlcBar& minute, uint64_t parent_index,
    std::span<const Bar1s> seconds, const std::optional<OhlcBar>& confirmed_parent);

/// The evaluation of the rest of the entry's parent bar `parent`, coarsely
/// and without a reverse signal. None when flat.
std::expected<std::optional<MinuteExitPreflight>, RuntimeError> prepare_exit_for_entry_parent(
    const RuntimeState& state, const OhlcBar& parent);

/// Judges every prepared unit, records the exits and the checkers' states in
/// the position and removes the position once every unit has exited.
std::vector<ExitEvent> evaluate_exit_for_minute_prepared(RuntimeState& state,
                                                         MinuteExitPreflight preflight,
                                                         uint64_t parent_index);

/// prepare_exit_for_minute(), then the evaluation when there is one.
std::expected<std::vector<ExitEvent>, RuntimeError> evaluate_exit_for_minute(
    RuntimeState& state, const OhlcBar& minute, uint64_t parent_index,
    std::span<const Bar1s> seconds, const std::optional<OhlcBar>& confirmed_parent);

/// The fill kind a parent-bar exit of `reason` carries, if any.
std::optional<std::string_view> parent_exit_fill_kind(std::string_view reason);

}  // namespace zu225_vavivavu::replay::exit_eval
