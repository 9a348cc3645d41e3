/*
 * Decides for each open unit of a position whether it exits on the given bar, and at what price,
 * time and reason. A target, stop or checker exit is weighed against a reverse-signal exit, and
 * time expiry is asked only if neither applies. The results are returned and not applied: updated
 * checker snapshots line up with snapshot.units, while exits and exiting_unit_indices run parallel
 * to each other. resolve_entries then takes the exiting indices as free slots.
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

// A long leaves when price falls to the level, a short when it rises to it. For a long with level
// 100, an open of 98 fills at 98 on the open, an open of 103 with a low of 99 fills at 100, and a
// low of 101 gives no exit. If a needed price does not convert, there is no exit.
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
  // Tested before the range, because a bar that opens beyond the level cannot fill at the level
  // itself.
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
    const types::UnitStateSnapshot& snapshot, std::span<const types::ObservedSignal> /*signals*/,
    const models::market_data::OhlcBar& bar, bool parent_mode, R2BarKind bar_kind,
    std::optional<double> reverse_level, std::span<const ExitCheckerSnapshot> checkers,
    std::span<const TradeExitParamsSnapshot> params,
    std::span<const engine::bars_1s::Bar1s> seconds, std::optional<size_t> entry_second,
    std::optional<double> pass_through, int64_t bar_index, int64_t datetime_i14) {
  types::ExitResolution out;
  // One entry for each unit, closed ones included, so positions match. An entry stays empty for
  // skipped units and throughout parent mode, where the checker does not run.
  out.state_updates.checker_snapshots.assign(snapshot.units.size(), std::nullopt);
  const ExitCheckerSnapshot fresh = ExitCheckerSnapshot::fresh();
  const TradeExitParamsSnapshot stand_by = TradeExitParamsSnapshot::minimal_for_test(0);
  for (size_t i = 0; i < snapshot.units.size(); ++i) {
    const types::R2UnitSnapshot& unit = snapshot.units[i];
    if (!unit.is_open || !unit.direction || !unit.entry_price) continue;
    // Paired by position in the vector, not by unit_index. Lists shorter than the unit list fall
    // back to a fresh checker and the minimal parameters.
    const ExitCheckerSnapshot& checker = i < checkers.size() ? checkers[i] : fresh;
    const TradeExitParamsSnapshot& p = i < params.size() ? params[i] : stand_by;
    const double entry = *unit.entry_price;
    const R2Direction dir = *unit.direction;
    const bool is_long = dir == R2Direction::Long;
    const uint64_t u = unit.unit_index;

    std::optional<R2ExitEvent> candidate;
    if (parent_mode) {
      // The target is asked first and the stop only if it gives nothing, so when both would
      // trigger on one bar the target wins.
      candidate = checks::target_stop_check::check_target(dir, entry, p.target_profit, bar,
                                                          bar_kind, u, datetime_i14, true);
      if (!candidate) {
        candidate = checks::target_stop_check::check_stop(dir, entry, p.stop_loss, checker, bar,
                                                          bar_kind, u, datetime_i14, true);
      }
    } else {
      // The bridge's exit band is the pass-through value, its bar index the
      // step's.
      auto run = exit_eval::run_exit_checker_for_bar(
          checker, p, bar, is_long, entry, bar_kind == R2BarKind::EntryMinute, seconds,
          pass_through, reverse_level, entry_second,
          static_cast<uint64_t>(bar_index < 0 ? 0 : bar_index), u);
      // One failing unit ends the whole call, and exits already found for earlier units are
      // discarded.
      if (!run) return std::unexpected(run.error());
      candidate = std::move(run->exit);
      out.state_updates.checker_snapshots[i] = std::move(run->snapshot);
    }

    std::optional<R2ExitEvent> reverse;
    // On an entry minute the level is not applied here, so a unit is not reversed by the bar that
    // opened it.
    if (reverse_level && bar_kind == R2BarKind::Regular) {
      reverse = reverse_exit(is_long, *reverse_level, bar, u, datetime_i14);
    }

    std::optional<R2ExitEvent> chosen;
    if (!candidate) {
      // Also covers the case where neither exit exists; chosen then stays empty and time expiry
      // gets its turn.
      chosen = std::move(reverse);
    } else if (parent_mode || !reverse || candidate->exit_reason == "target" ||
               candidate->exit_reason == "time_of_day" || candidate->from_1s) {
      chosen = std::move(candidate);
    } else {
      // The exit nearer to the entry price wins, and a tie goes to the reverse. With entry 100, a
      // candidate at 95 and a reverse at 97, the distances are 5 and 3, so the reverse is taken.
      const bool reverse_nearer = std::fabs(entry - candidate->intent_exit_price) >=
                                  std::fabs(entry - reverse->intent_exit_price);
      chosen = reverse_nearer ? std::move(reverse) : std::move(candidate);
    }
    // A unit with zero bars since entry is not tested for time expiry, so it cannot expire on its
    // entry bar.
    if (!chosen && unit.bars_since_entry != 0) {
      chosen = checks::time_expire_check::check_time_expire(unit.bars_since_entry,
                                                            p.time_expire_bars, bar, u,
                                                            datetime_i14);
    }
    if (!chosen) continue;
    if (const auto kind = checks::exit_derive::derive_exit_fill_kind(chosen->exit_reason,
                                                                     parent_mode)) {
      chosen->exit_fill_kind = std::string(*kind);
    }
    // Both lists grow together, since resolve_entries reads the indices and the runner reads the
    // exits.
    out.exiting_unit_indices.push_back(u);
    out.exits.push_back(std::move(*chosen));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::resolve_exits
