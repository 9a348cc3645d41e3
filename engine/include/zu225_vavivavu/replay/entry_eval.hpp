#pragma once
// Entries of the earlier replay engine: whether an HL-band breakout signal
// at a confirmed parent becomes a position, at which price, time and fill
// kind, through the precomputed indicator and higher-timeframe filters; and
// the deferred next-open entry the next minute close fills at its open.
//
// Nothing in the runtime state changes before an error is given; a refused
// filter is no error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/replay/prebuilt.hpp"
#include "zu225_vavivavu/runtime/error.hpp"
#include "zu225_vavivavu/runtime/position.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::replay::entry_eval {

using models::market_data::OhlcBar;
using prebuilt::V2PrebuiltData;
using r2::types::R2Direction;
using runtime::error::RuntimeError;
using runtime::position::TradeExitParamsSnapshot;
using runtime::position::UnitState;
using runtime::state::HlBandReplaySignal;
using runtime::state::PendingSignal;
using runtime::state::RuntimeState;

/// An entry ready to be attached.
struct EntryPreflight {
  TradeExitParamsSnapshot exit_params{};
  /// Only for two units or more.
  std::optional<models::strategy_json::Split> split{};
  /// 32 lower-case hexadecimal digits of a random UUID.
  std::string trade_id;
  /// "intrabar_break", "gap_open", "bar_close", "bar_open" or "next_bar_open".
  std::string fill_kind;
  std::vector<UnitState> units{};
  HlBandReplaySignal signal{};
  double fill_price = 0.0;
  /// Japan time YYYYMMDDhhmmss.
  int64_t fill_datetime_i14 = 0;
  uint64_t entry_bar_index = 0;
  R2Direction direction = R2Direction::Long;
  bool entry_on_open = false;
};

/// What attaching an entry gives for its log.
struct EntryEvent {
  std::string trade_id;
  std::string strategy_id;
  std::string fill_kind;
  double fill_price = 0.0;
  int64_t fill_datetime_i14 = 0;
  uint64_t entry_bar_index = 0;
  uint64_t num_units = 0;
  R2Direction direction = R2Direction::Long;
  bool entry_on_open = false;

  friend bool operator==(const EntryEvent&, const EntryEvent&) = default;
};

struct Ready {
  EntryPreflight preflight;
};
/// A position is open, the direction is not traded, or a filter refused.
struct NoEntry {};
struct DeferredNextOpen {
  PendingSignal pending;
};
struct Failed {
  RuntimeError error;
};
using EntryPrepOutcome = std::variant<Ready, NoEntry, DeferredNextOpen, Failed>;

/// The entry of `signal` at the confirmed `parent`.
EntryPrepOutcome prepare_entry_for_parent(const RuntimeState& state,
                                          const HlBandReplaySignal& signal, const OhlcBar& parent);

/// The deferred next-open entry filled at the open of `minute`, when one is
/// waiting, no position is open, its parent has closed and the filters pass.
std::expected<std::optional<EntryPreflight>, RuntimeError> consume_next_open_pending_at_minute_close(
    const RuntimeState& state, const OhlcBar& minute);

/// Whether the precomputed filters admit an entry at `fill_datetime_i14`
/// (YYYYMMDDhhmmss) on parent `bar_index` at `price`; without data, yes.
bool evaluate_indicator_filter_for_entry(const V2PrebuiltData* prebuilt, int64_t fill_datetime_i14,
                                         uint64_t bar_index, bool is_long, double price);

/// Installs the entry as the state's position (replacing any) and gives its
/// record. The caller clears the pending signal and writes the log.
EntryEvent attach_active_position(RuntimeState& state, EntryPreflight preflight);

}  // namespace zu225_vavivavu::replay::entry_eval
