#pragma once
// The small values the minute-close replay passes between its steps: sides,
// signal families, drop reasons, the open position as the session endpoints
// show it, what an exit was judged on, one unit's exit, a minute's exit
// outcome, and the signals and entry decisions of a minute.
//
// All are plain values owned by whoever holds them. Prices are doubles;
// times are Japan time packed as YYYYMMDDhhmmss (`datetime_i14`).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"
#include "zu225_vavivavu/runtime/replay_values.hpp"

namespace zu225_vavivavu::r2::types {

using runtime::exit_checker_snapshot::ExitCheckerSnapshot;
// Declared below the replay, where the runtime state that holds them can
// include them; the replay names them here.
using runtime::replay_values::EntryAllocation;
using runtime::replay_values::R2Direction;
using runtime::replay_values::RuntimeSignal;
using runtime::replay_values::SignalSource;

/// Why an observed signal did not become an entry.
enum class EntryDropReason : uint8_t {
  TradeDirectionFilter = 0,
  IndicatorFilter = 1,
  SimultaneousBreakSkip = 2,
  ConcurrencyLimit = 3,
};

/// The kind of bar an exit was judged on.
enum class R2BarKind : uint8_t { Regular = 0, EntryMinute = 1, EntryParent = 2 };

/// The bar series an exit was judged on.
enum class ExitBarSource : uint8_t { Minute = 0, Parent = 1 };

/// "long" or "short", as replay events write a side.
std::string_view direction_event_text(R2Direction d);
/// "regular", "entry_minute" or "entry_parent".
std::string_view bar_kind_text(R2BarKind k);
/// "minute" or "parent".
std::string_view exit_bar_source_text(ExitBarSource s);

/// The open position as the replay session endpoints report it.
struct ActivePositionView {
  R2Direction direction = R2Direction::Long;
  /// Written null when not finite.
  double entry_price = 0.0;
  int64_t entry_datetime_i14 = 0;
  uint64_t entry_bar_index = 0;
  uint32_t bars_since_entry = 0;
  uint64_t num_units = 0;

  friend bool operator==(const ActivePositionView&, const ActivePositionView&) = default;
};

/// One unit's exit as decided at a minute close.
struct R2ExitEvent {
  std::string exit_reason;
  std::optional<std::string> exit_fill_kind{};
  uint64_t unit_index = 0;
  double intent_exit_price = 0.0;
  /// Also the exit decision event's time.
  int64_t intent_exit_datetime_i14 = 0;
  bool exit_on_open = false;
  bool from_1s = false;
  std::optional<bool> target_reached{};

  friend bool operator==(const R2ExitEvent&, const R2ExitEvent&) = default;
};

/// The exit-checker state a minute's exit resolution leaves for the units.
struct ExitStateUpdates {
  /// Session-exit marks and band updates of the units; the exit resolution
  /// leaves both empty.
  std::vector<uint64_t> session_exit_marks{};
  std::vector<uint64_t> band_marks{};
  /// One entry per unit of the position snapshot, by unit index: the unit's
  /// checker state after this minute, none where no checker ran.
  std::vector<std::optional<ExitCheckerSnapshot>> checker_snapshots{};

  friend bool operator==(const ExitStateUpdates&, const ExitStateUpdates&) = default;
};

/// The outcome of one minute's exit resolution.
struct ExitResolution {
  /// In the order they were resolved.
  std::vector<R2ExitEvent> exits{};
  /// The units that leave the position, in the same order.
  std::vector<uint64_t> exiting_unit_indices{};
  ExitStateUpdates state_updates{};

  friend bool operator==(const ExitResolution&, const ExitResolution&) = default;
};

/// One unit as the exit resolution sees it.
struct R2UnitSnapshot {
  std::optional<double> entry_price{};
  std::optional<int64_t> entry_datetime_i14{};
  std::optional<int64_t> entry_bar_index{};
  uint64_t unit_index = 0;
  uint32_t bars_since_entry = 0;
  /// The unit has no exit yet.
  bool is_open = false;
  /// None when no position is open.
  std::optional<R2Direction> direction{};

  friend bool operator==(const R2UnitSnapshot&, const R2UnitSnapshot&) = default;
};


/// A detector signal as the runtime observed it.
struct ObservedSignal {
  std::optional<uint64_t> source_signal_index{};
  RuntimeSignal signal{};
  /// The parent bar at whose close it was observed.
  uint64_t signal_parent_index = 0;
  /// The 1-minute bar that closed that parent.
  int64_t observed_datetime_i14 = 0;
  SignalSource signal_kind = SignalSource::HlBandBreakout;

  friend bool operator==(const ObservedSignal&, const ObservedSignal&) = default;
};

/// The outcome of one minute's entry resolution.
struct EntryResolution {
  /// An entry held back for the next open; the runner fills it from the
  /// first allocation when the strategy enters at the next open.
  std::optional<EntryAllocation> pending{};
  /// In the order of the input signals.
  std::vector<EntryAllocation> allocations{};
  std::vector<std::pair<ObservedSignal, EntryDropReason>> dropped{};

  friend bool operator==(const EntryResolution&, const EntryResolution&) = default;
};

/// The runner's recent 1-second bars: (minute key YYYYMMDDhhmm, that
/// minute's seconds), oldest first.
using RecentSecondsRing = std::deque<std::pair<int64_t, std::vector<engine::bars_1s::Bar1s>>>;

/// The runner's state at the start of a minute close, as exit and entry
/// resolution read it. The per-unit lists run in unit-list order.
struct UnitStateSnapshot {
  /// An entry recorded at an earlier minute for this minute's open.
  std::optional<EntryAllocation> pending_entry{};
  std::vector<R2UnitSnapshot> units{};
  /// Each unit's session exit waiting to be carried out: (flag, time).
  std::vector<std::optional<std::pair<bool, int64_t>>> pending_session_exits{};
  /// Each unit's skipped session-exit time (0 for none).
  std::vector<int64_t> skipped_session_exit_is{};
  /// When each unit's session-exit condition was last judged.
  std::vector<std::optional<int64_t>> session_exit_judged_i14s{};
  /// Empty until the minute step puts a copy of its ring here.
  RecentSecondsRing recent_seconds{};
  /// The position's values; 0 without a position.
  double entry_price = 0.0;
  int64_t entry_datetime_i14 = 0;
  int64_t entry_bar_index = 0;
  uint64_t num_units = 0;
  uint32_t bars_since_entry = 0;
  /// The position's side; none without a position.
  std::optional<R2Direction> position_direction{};
  int64_t last_minute_close_i14 = 0;

  friend bool operator==(const UnitStateSnapshot&, const UnitStateSnapshot&) = default;
};

}  // namespace zu225_vavivavu::r2::types

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<r2::types::EntryDropReason> {
  using E = r2::types::EntryDropReason;
  static constexpr std::string_view name = "EntryDropReason";
  static constexpr std::array values = {
      variant(E::TradeDirectionFilter, "TradeDirectionFilter"),
      variant(E::IndicatorFilter, "IndicatorFilter"),
      variant(E::SimultaneousBreakSkip, "SimultaneousBreakSkip"),
      variant(E::ConcurrencyLimit, "ConcurrencyLimit"),
  };
};

template <>
struct Enum<r2::types::R2BarKind> {
  using E = r2::types::R2BarKind;
  static constexpr std::string_view name = "R2BarKind";
  static constexpr std::array values = {variant(E::Regular, "Regular"),
                                        variant(E::EntryMinute, "EntryMinute"),
                                        variant(E::EntryParent, "EntryParent")};
};

template <>
struct Enum<r2::types::ExitBarSource> {
  using E = r2::types::ExitBarSource;
  static constexpr std::string_view name = "ExitBarSource";
  static constexpr std::array values = {variant(E::Minute, "Minute"),
                                        variant(E::Parent, "Parent")};
};

template <>
struct Record<r2::types::ActivePositionView> {
  using T = r2::types::ActivePositionView;
  static constexpr std::string_view name = "ActivePositionView";
  static constexpr auto fields = json::fields(
      required("direction", &T::direction), required("entry_price", &T::entry_price),
      required("entry_datetime_i14", &T::entry_datetime_i14),
      required("entry_bar_index", &T::entry_bar_index),
      required("bars_since_entry", &T::bars_since_entry), required("num_units", &T::num_units));
};

template <>
struct Record<r2::types::R2ExitEvent> {
  using T = r2::types::R2ExitEvent;
  static constexpr std::string_view name = "R2ExitEvent";
  static constexpr auto fields = json::fields(
      required("exit_reason", &T::exit_reason), optional("exit_fill_kind", &T::exit_fill_kind),
      required("unit_index", &T::unit_index), required("intent_exit_price", &T::intent_exit_price),
      required("intent_exit_datetime_i14", &T::intent_exit_datetime_i14),
      required("exit_on_open", &T::exit_on_open), required("from_1s", &T::from_1s),
      optional("target_reached", &T::target_reached));
};

template <>
struct Record<r2::types::ExitStateUpdates> {
  using T = r2::types::ExitStateUpdates;
  static constexpr std::string_view name = "ExitStateUpdates";
  static constexpr auto fields =
      json::fields(required("session_exit_marks", &T::session_exit_marks),
                   required("band_marks", &T::band_marks),
                   required("checker_snapshots", &T::checker_snapshots));
};

template <>
struct Record<r2::types::ExitResolution> {
  using T = r2::types::ExitResolution;
  static constexpr std::string_view name = "ExitResolution";
  static constexpr auto fields =
      json::fields(required("exits", &T::exits),
                   required("exiting_unit_indices", &T::exiting_unit_indices),
                   required("state_updates", &T::state_updates));
};

template <>
struct Record<r2::types::R2UnitSnapshot> {
  using T = r2::types::R2UnitSnapshot;
  static constexpr std::string_view name = "R2UnitSnapshot";
  static constexpr auto fields = json::fields(
      optional("entry_price", &T::entry_price),
      optional("entry_datetime_i14", &T::entry_datetime_i14),
      optional("entry_bar_index", &T::entry_bar_index), required("unit_index", &T::unit_index),
      required("bars_since_entry", &T::bars_since_entry), required("is_open", &T::is_open),
      optional("direction", &T::direction));
};

template <>
struct Record<r2::types::ObservedSignal> {
  using T = r2::types::ObservedSignal;
  static constexpr std::string_view name = "ObservedSignal";
  static constexpr auto fields = json::fields(
      optional("source_signal_index", &T::source_signal_index), required("signal", &T::signal),
      required("signal_parent_index", &T::signal_parent_index),
      required("observed_datetime_i14", &T::observed_datetime_i14),
      required("signal_kind", &T::signal_kind));
};

template <>
struct Record<r2::types::EntryResolution> {
  using T = r2::types::EntryResolution;
  static constexpr std::string_view name = "EntryResolution";
  static constexpr auto fields =
      json::fields(optional("pending", &T::pending), required("allocations", &T::allocations),
                   required("dropped", &T::dropped));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::types::ActivePositionView>;
extern template struct Compiled<r2::types::R2ExitEvent>;
extern template struct Compiled<r2::types::ExitStateUpdates>;
extern template struct Compiled<r2::types::ExitResolution>;
extern template struct Compiled<r2::types::R2UnitSnapshot>;
extern template struct Compiled<r2::types::ObservedSignal>;
extern template struct Compiled<r2::types::EntryResolution>;

}  // namespace zu225_vavivavu::platform::json
