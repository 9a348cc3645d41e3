#pragma once
// The exit parameters one unit of a replay position carries, and the exit
// checker's state made for it at entry. The replay keeps these plain records
// per unit instead of live checkers; the shared exit checker is rebuilt from
// them whenever a unit is judged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"
#include "zu225_vavivavu/runtime/replay_values.hpp"

namespace zu225_vavivavu::runtime::position {

using engine::signal::hlband_detector::TradeExitParams;
using exit_checker_snapshot::ExitCheckerSnapshot;

/// One unit's exit parameters, taken from the strategy document's exit
/// section. The session-exit settings stay texts because the batch engine's
/// exit parameters hold them as texts.
struct TradeExitParamsSnapshot {
  std::optional<double> target_profit{};
  std::optional<double> stop_loss{};
  std::optional<double> signal_bar_stop_offset{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  /// "session_end" or "1bar_before".
  std::string session_exit_judge_timing = "session_end";
  /// "above", "below" or "range".
  std::string session_exit_condition_type = "above";
  /// "session_end" or "next_session_open".
  std::string session_exit_execution = "session_end";
  /// "HH:MM".
  std::optional<std::string> time_of_day_exit{};
  std::optional<uint32_t> time_expire_bars{};
  std::optional<uint32_t> exit_hl_band_length{};
  double tick_size = 0.0;
  double session_exit_condition_value1 = 0.0;
  double session_exit_condition_value2 = 0.0;
  bool session_exit_day = false;
  bool session_exit_night = false;
  bool session_exit_conditional = false;
  bool use_reverse_signal = false;

  /// The exit section's values; for a unit of a split position, the
  /// document's shared stop and, from the second unit on, that unit's rule
  /// over them. Without a unit index, the exit section's values alone.
  static TradeExitParamsSnapshot from_strategy_spec_for_unit(
      const models::strategy_json::StrategySpec& spec, std::optional<uint64_t> unit_index);

  /// The stand-by parameters of a slot without a unit of its own: no exit
  /// rule, session exits off, reverse signal on.
  static TradeExitParamsSnapshot minimal_for_test(double tick_size);

  /// The batch engine's parameters of one unit (no split configuration);
  /// the exit band length and the reverse-signal flag are not carried.
  TradeExitParams to_trade_exit_params() const;

  friend bool operator==(const TradeExitParamsSnapshot&, const TradeExitParamsSnapshot&) = default;
};

/// The exit checker's state of a unit entered at `entry_datetime_i14`
/// (YYYYMMDDhhmmss, Japan time): its stop from the parameters and the signal
/// bar (high, low), and the entry minute recorded so that a time of day
/// already passed is not taken at once. An entry at 00:00 records no minute.
ExitCheckerSnapshot init_checker_snapshot_for_entry(
    bool is_long, double entry_price, const TradeExitParamsSnapshot& params,
    std::optional<std::pair<double, double>> signal_bar, int64_t entry_datetime_i14);

/// How a unit left the position.
struct UnitExit {
  std::string reason;
  double price = 0.0;
  int64_t datetime_i14 = 0;

  friend bool operator==(const UnitExit&, const UnitExit&) = default;
};

/// One unit of the open position.
struct UnitState {
  TradeExitParamsSnapshot params{};
  ExitCheckerSnapshot checker = ExitCheckerSnapshot::fresh();
  /// When a session-exit condition was last judged for the unit; none at
  /// entry.
  std::optional<int64_t> session_exit_judged_i14{};
  /// None while the unit is open.
  std::optional<UnitExit> exit{};
  /// A session exit waiting to be carried out: (flag, time).
  std::optional<std::pair<bool, int64_t>> pending_session_exit{};
  /// Time of a session exit that was skipped; 0 for none.
  int64_t skipped_session_exit_i = 0;
  uint64_t unit_index = 0;

  bool is_open() const { return !exit.has_value(); }

  friend bool operator==(const UnitState&, const UnitState&) = default;
};

/// The open position of a runtime.
struct ActivePosition {
  std::optional<int64_t> entry_datetime_i14_1s{};
  /// The position's own parameters (the units carry theirs).
  TradeExitParamsSnapshot params{};
  /// The document's split section, for a position of two units or more.
  std::optional<models::strategy_json::Split> split{};
  /// The broker order the position stems from; replays have none.
  std::optional<std::string> order_ref{};
  std::string trade_id;
  std::string strategy_id;
  std::vector<UnitState> units{};
  /// "{strategy_id}@rev{revision}".
  std::string strategy_tag;
  std::string engine_version;
  /// The entering signal.
  replay_values::RuntimeSignal signal{};
  double entry_price = 0.0;
  int64_t entry_datetime_i14 = 0;
  int64_t entry_bar_index = 0;
  double mfe = 0.0;
  double mae = 0.0;
  /// Counted by the drivers, saturating.
  uint32_t bars_since_entry = 0;
  replay_values::R2Direction direction = replay_values::R2Direction::Long;
  bool use_reverse_signal = false;

  friend bool operator==(const ActivePosition&, const ActivePosition&) = default;
};

}  // namespace zu225_vavivavu::runtime::position

template <>
struct zu225_vavivavu::platform::json::Record<
    zu225_vavivavu::runtime::position::TradeExitParamsSnapshot> {
  using T = zu225_vavivavu::runtime::position::TradeExitParamsSnapshot;
  static constexpr std::string_view name = "TradeExitParamsSnapshot";
  static constexpr auto fields = json::fields(
      json::optional("target_profit", &T::target_profit),
      json::optional("stop_loss", &T::stop_loss),
      json::optional("signal_bar_stop_offset", &T::signal_bar_stop_offset),
      json::optional("trailing_start", &T::trailing_start),
      json::optional("trailing_offset", &T::trailing_offset),
      json::required("session_exit_judge_timing", &T::session_exit_judge_timing),
      json::required("session_exit_condition_type", &T::session_exit_condition_type),
      json::required("session_exit_execution", &T::session_exit_execution),
      json::optional("time_of_day_exit", &T::time_of_day_exit),
      json::optional("time_expire_bars", &T::time_expire_bars),
      json::optional("exit_hl_band_length", &T::exit_hl_band_length),
      json::required("tick_size", &T::tick_size),
      json::required("session_exit_condition_value1", &T::session_exit_condition_value1),
      json::required("session_exit_condition_value2", &T::session_exit_condition_value2),
      json::required("session_exit_day", &T::session_exit_day),
      json::required("session_exit_night", &T::session_exit_night),
      json::required("session_exit_conditional", &T::session_exit_conditional),
      json::required("use_reverse_signal", &T::use_reverse_signal));
};

namespace zu225_vavivavu::platform::json {

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<runtime::position::TradeExitParamsSnapshot>;

}  // namespace zu225_vavivavu::platform::json
