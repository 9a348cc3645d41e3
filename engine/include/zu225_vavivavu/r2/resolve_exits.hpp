#pragma once
// Which open units of the position exit on one bar, at what price, when and
// why. Changes no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::resolve_exits {

/// What the runtime knows of the bar being judged, beside the bar itself.
/// Views only: the caller keeps the spans alive for the call.
struct ExitInputs {
  /// The signals observed on the bar; a reverse exit reads `reverse_level`.
  std::span<const types::ObservedSignal> signals{};
  bool parent_mode = false;
  types::R2BarKind bar_kind = types::R2BarKind::Regular;
  std::optional<double> reverse_level{};
  /// Per open unit, by position in the snapshot.
  std::span<const types::ExitCheckerSnapshot> checkers{};
  std::span<const runtime::position::TradeExitParamsSnapshot> params{};
  /// The bar's seconds, and the one the entry filled in when it filled inside.
  std::span<const engine::bars_1s::Bar1s> seconds{};
  std::optional<size_t> entry_second{};
  std::optional<double> pass_through{};
  int64_t bar_index = 0;
  int64_t datetime_i14 = 0;
};

/// Judges every open unit of `snapshot` with a known side and entry price.
/// In parent mode: its target and stop on the bar (the target wins a tie);
/// in minute mode: its exit checker restored from `in.checkers[i]`, whose
/// new state is handed back. Both modes add a reverse-signal exit (on Regular
/// bars; in minute mode it wins when nearer the entry unless the checker's
/// exit is a target, a time of day or found in the seconds) and, when
/// nothing else exits, the holding-time limit. Missing checkers are fresh,
/// missing parameters the stand-by ones with tick size 0. Fails only on a
/// checker snapshot the runtime could not have made.
std::expected<types::ExitResolution, errors::R2RuntimeError> resolve_exits(
    const types::UnitStateSnapshot& snapshot, const models::market_data::OhlcBar& bar,
    const ExitInputs& in);

}  // namespace zu225_vavivavu::r2::resolve_exits
