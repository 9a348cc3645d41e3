/*
 * Decides, for each open unit, whether it exits on this bar and at what price. A candidate comes
 * from the target and stop checks in parent mode, or from the stateful exit checker otherwise, and
 * then competes with a reverse-signal exit. Time expiry is consulted only when neither produced an
 * exit. Exits and their unit indices are appended together in snapshot order, and resolve_entries
 * reuses those indices as free slots.
 */
#include "zu225_vavivavu/r2/resolve_exits.hpp"

#include <cmath>

#include "zu225_vavivavu/r2/checks/exit_derive.hpp"
#include "zu225_vavivavu/r2/checks/target_stop_check.hpp"
#include "zu225_vavivavu/r2/checks/time_expire_check.hpp"
#include "zu225_vavivavu/r2/exit_eval.hpp"

namespace zu225_vavivavu::r2::resolve_exits {

using runtime::position::TradeExitParamsSnapshot;
using types::ExitCheckerSnapshot;
using types::R2BarKind;
using types::R2Direction;
using types::R2ExitEvent;

namespace {

// Treats the level as a stop: a long exits when price is at or below it, a short when at or above.
// For a long with open 100 and low 95, level 102 fills at the open, 100; level 97 fills at 97;
// level 94 gives no exit. A price that fails to convert also gives none.
std::optional<R2ExitEvent> reverse_exit(bool is_long, double level,
                                        const models::market_data::OhlcBar& bar, uint64_t unit,
                                        int64_t time) {
  const auto o = platform::decimal::to_double(bar.open);
  const auto h = platform::decimal::to_double(bar.high);
  const auto l = platform::decimal::to_double(bar.low);
  if (!o || !h || !l) return std::nullopt;
  R2ExitEvent e;
  e.exit_reason = "reverse_signal";
  e.unit_index = unit;
  e.intent_exit_datetime_i14 = time;
  if (is_long ? level >= *o : *o >= level) {
    e.intent_exit_price = *o;
    e.exit_on_open = true;
    return e;
  }
  if (is_long ? level >= *l : *h >= level) {
    e.intent_exit_price = level;
    return e;
  }
  return std::nullopt;
}

}  // namespace

std::expected<types::ExitResolution, errors::R2RuntimeError> resolve_exits(
    const types::UnitStateSnapshot& snapshot, const models::market_data::OhlcBar& bar,
    const ExitInputs& in) {
  types::ExitResolution out;
  // Indexed by position in snapshot.units, not by unit_index. Entries stay empty for skipped units
  // and throughout parent mode, which never runs the stateful checker.
  out.state_updates.checker_snapshots.assign(snapshot.units.size(), std::nullopt);
  const ExitCheckerSnapshot fresh = ExitCheckerSnapshot::fresh();
  const TradeExitParamsSnapshot stand_by = TradeExitParamsSnapshot::minimal_for_test(0);
  for (size_t i = 0; i < snapshot.units.size(); ++i) {
    const types::R2UnitSnapshot& unit = snapshot.units[i];
    if (!unit.is_open || !unit.direction || !unit.entry_price) continue;
    // Checkers and params may be shorter than the unit list; units past their end use these
    // defaults.
    const ExitCheckerSnapshot& checker = i < in.checkers.size() ? in.checkers[i] : fresh;
    const TradeExitParamsSnapshot& p = i < in.params.size() ? in.params[i] : stand_by;
    const double entry = *unit.entry_price;
    const R2Direction dir = *unit.direction;
    const bool is_long = dir == R2Direction::Long;
    const uint64_t u = unit.unit_index;

    std::optional<R2ExitEvent> candidate;
    if (in.parent_mode) {
      const checks::target_stop_check::UnitOnBar judged{dir, entry, in.bar_kind, u,
                                                        in.datetime_i14};
      // Target is tested first, so it wins when the same bar would also trigger the stop.
      candidate = checks::target_stop_check::check_target(judged, p.target_profit, bar, true);
      if (!candidate) {
        candidate = checks::target_stop_check::check_stop(judged, p.stop_loss, checker, bar, true);
      }
    } else {
      // The bridge's exit band is the pass-through value, its bar index the
      // step's.
      auto run = exit_eval::run_exit_checker_for_bar(
          checker, p, bar,
          {.is_long = is_long,
           .entry_price = entry,
           .is_entry_minute = in.bar_kind == R2BarKind::EntryMinute,
           .seconds = in.seconds,
           .exit_band = in.pass_through,
           .reverse_level = in.reverse_level,
           .entry_second_index = in.entry_second,
           .bar_index = static_cast<uint64_t>(in.bar_index < 0 ? 0 : in.bar_index),
           .unit_index = u});
      // One unit's error abandons the whole call, including exits already gathered for earlier
      // units.
      if (!run) return std::unexpected(run.error());
      candidate = std::move(run->exit);
      // Stored even when the unit does not exit, so the checker's progress reaches the caller.
      out.state_updates.checker_snapshots[i] = std::move(run->snapshot);
    }

    std::optional<R2ExitEvent> reverse;
    if (in.reverse_level && in.bar_kind == R2BarKind::Regular) {
      reverse = reverse_exit(is_long, *in.reverse_level, bar, u, in.datetime_i14);
    }

    std::optional<R2ExitEvent> chosen;
    if (!candidate) {
      // A reverse exit can displace only a candidate that is not a target, a time_of_day exit or
      // one found from 1s data, and never in parent mode.
      chosen = std::move(reverse);
    } else if (in.parent_mode || !reverse || candidate->exit_reason == "target" ||
               candidate->exit_reason == "time_of_day" || candidate->from_1s) {
      chosen = std::move(candidate);
    } else {
      // The price nearer to entry wins, and a tie goes to the reverse. With entry 100 and
      // candidate 95, a reverse at 97 is chosen (5 >= 3), but one at 93 is not (5 < 7).
      const bool reverse_nearer = std::fabs(entry - candidate->intent_exit_price) >=
                                  std::fabs(entry - reverse->intent_exit_price);
      chosen = reverse_nearer ? std::move(reverse) : std::move(candidate);
    }
    // A unit with zero bars since entry cannot expire.
    if (!chosen && unit.bars_since_entry != 0) {
      chosen = checks::time_expire_check::check_time_expire(
          unit.bars_since_entry, p.time_expire_bars, bar, u, in.datetime_i14);
    }
    if (!chosen) continue;
    // When no kind is derived, the event keeps the exit_fill_kind it already had.
    if (const auto kind =
            checks::exit_derive::derive_exit_fill_kind(chosen->exit_reason, in.parent_mode)) {
      chosen->exit_fill_kind = std::string(*kind);
    }
    out.exiting_unit_indices.push_back(u);
    out.exits.push_back(std::move(*chosen));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::resolve_exits
