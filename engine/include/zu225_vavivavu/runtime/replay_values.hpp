#pragma once
// The replay values the runtime state holds: the side of a signal, entry or
// position, the detector family of a signal, a detector's signal and an
// accepted entry with its planned fill. The current replay passes them
// between its steps (and names them in r2/types.hpp); the runtime state keeps
// the last two between bars.
//
// Plain values owned by whoever holds them. Prices are doubles; times are
// Japan time packed as YYYYMMDDhhmmss (`datetime_i14`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::runtime::replay_values {

/// Side of a signal, an entry or a position. Events carry "long"/"short"
/// (r2::types::direction_event_text), JSON values "Long"/"Short".
enum class R2Direction : uint8_t { Long = 0, Short = 1 };

/// The detector family a signal came from.
enum class SignalSource : uint8_t {
  HlBandBreakout = 0,
  PeakBottomBreakout = 1,
  IrBreakout = 2,
  CandleBreak = 3,
  HlBandPullback = 4,
  IrPullback = 5,
  PbPullback = 6,
};

/// One signal as a real-time detector reports it at a parent close.
struct RuntimeSignal {
  /// The parent bar the detector fired on.
  uint64_t bar_index = 0;
  /// The level whose crossing makes the entry.
  double break_price = 0.0;
  double bar_high = 0.0;
  double bar_low = 0.0;
  /// A second price of the detector; not read by the entry resolution.
  double aux_price = 0.0;
  R2Direction direction = R2Direction::Long;
  /// Both sides were broken on the same bar.
  bool has_simultaneous_break = false;

  friend bool operator==(const RuntimeSignal&, const RuntimeSignal&) = default;
};

/// One accepted signal with the unit slot it fills and its planned fill.
struct EntryAllocation {
  std::optional<uint64_t> source_signal_index{};
  RuntimeSignal signal{};
  uint64_t signal_parent_index = 0;
  int64_t observed_datetime_i14 = 0;
  SignalSource signal_kind = SignalSource::HlBandBreakout;
  /// The 1-second time of the fill, when it could be placed on a second.
  std::optional<int64_t> intent_entry_datetime_i14_1s{};
  /// "intrabar_break" or "gap_open".
  std::string entry_fill_kind;
  uint64_t target_unit_index = 0;
  double intent_entry_price = 0.0;
  /// The minute bar's time.
  int64_t intent_entry_datetime_i14 = 0;
  /// No position was open: the entry opens one.
  bool creates_new_position = false;
  /// Filled at a bar's open (a gap) rather than at the level.
  bool entry_on_open = false;

  friend bool operator==(const EntryAllocation&, const EntryAllocation&) = default;
};

}  // namespace zu225_vavivavu::runtime::replay_values

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<runtime::replay_values::R2Direction> {
  using E = runtime::replay_values::R2Direction;
  static constexpr std::string_view name = "R2Direction";
  static constexpr std::array values = {variant(E::Long, "Long"), variant(E::Short, "Short")};
};

template <>
struct Enum<runtime::replay_values::SignalSource> {
  using E = runtime::replay_values::SignalSource;
  static constexpr std::string_view name = "SignalSource";
  static constexpr std::array values = {
      variant(E::HlBandBreakout, "HlBandBreakout"),
      variant(E::PeakBottomBreakout, "PeakBottomBreakout"),
      variant(E::IrBreakout, "IrBreakout"),
      variant(E::CandleBreak, "CandleBreak"),
      variant(E::HlBandPullback, "HlBandPullback"),
      variant(E::IrPullback, "IrPullback"),
      variant(E::PbPullback, "PbPullback"),
  };
};

template <>
struct Record<runtime::replay_values::RuntimeSignal> {
  using T = runtime::replay_values::RuntimeSignal;
  static constexpr std::string_view name = "RuntimeSignal";
  static constexpr auto fields = json::fields(
      required("bar_index", &T::bar_index), required("break_price", &T::break_price),
      required("bar_high", &T::bar_high), required("bar_low", &T::bar_low),
      required("aux_price", &T::aux_price), required("direction", &T::direction),
      required("has_simultaneous_break", &T::has_simultaneous_break));
};

template <>
struct Record<runtime::replay_values::EntryAllocation> {
  using T = runtime::replay_values::EntryAllocation;
  static constexpr std::string_view name = "EntryAllocation";
  static constexpr auto fields = json::fields(
      optional("source_signal_index", &T::source_signal_index), required("signal", &T::signal),
      required("signal_parent_index", &T::signal_parent_index),
      required("observed_datetime_i14", &T::observed_datetime_i14),
      required("signal_kind", &T::signal_kind),
      optional("intent_entry_datetime_i14_1s", &T::intent_entry_datetime_i14_1s),
      required("entry_fill_kind", &T::entry_fill_kind),
      required("target_unit_index", &T::target_unit_index),
      required("intent_entry_price", &T::intent_entry_price),
      required("intent_entry_datetime_i14", &T::intent_entry_datetime_i14),
      required("creates_new_position", &T::creates_new_position),
      required("entry_on_open", &T::entry_on_open));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<runtime::replay_values::RuntimeSignal>;
extern template struct Compiled<runtime::replay_values::EntryAllocation>;

}  // namespace zu225_vavivavu::platform::json
