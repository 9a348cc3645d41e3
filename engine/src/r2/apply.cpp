/*
 * Carries the exits and entries decided for one bar into the runtime state and journals each fill.
 * Exits are applied first, then checker updates for units still open, then the position is dropped
 * if no unit is open, and only then are entries attached, so an entry can open a fresh position on
 * the bar that closed the old one. Each fill becomes an event, turned into JSON and appended to
 * the transition's decision logs. Broken expectations come back as an invariant error, not an
 * exception.
 */
#include "zu225_vavivavu/r2/apply.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"

namespace zu225_vavivavu::r2::apply {

namespace json = platform::json;
using errors::invariant_violated;
using runtime::position::ActivePosition;
using runtime::position::TradeExitParamsSnapshot;
using runtime::position::UnitState;
using types::R2Direction;

namespace {

/// A price with two decimals, as the journal messages show it.
std::string price_text(double price) {
  // Non-finite prices are spelled out here because printf's own text for them varies between
  // platforms, for example in the sign of a NaN.
  if (std::isnan(price)) return "NaN";
  if (std::isinf(price)) return price > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", price);
  return buf;
}

// A plain cast would turn -1 into the largest uint64_t, so negative values become 0.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtraction can only overflow upwards when b is negative and downwards when b is positive, so
  // the sign of b alone picks the limit. For example, -5 minus the int64_t maximum yields the
  // minimum.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string side_text(R2Direction d) {
  return std::string(types::direction_event_text(d));
}

}  // namespace

UnitState build_entry_unit_state(const models::strategy_json::StrategySpec& spec,
                                 R2Direction direction, uint64_t unit_index, double entry_price,
                                 int64_t entry_datetime_i14,
                                 std::optional<std::pair<double, double>> signal_bar) {
  UnitState u;
  // The parameters must be set before the checker, whose initial snapshot is built from them.
  u.params = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, unit_index);
  u.checker = runtime::position::init_checker_snapshot_for_entry(
      direction == R2Direction::Long, entry_price, u.params, signal_bar, entry_datetime_i14);
  u.unit_index = unit_index;
  return u;
}

// The resolutions are taken by value so that snapshots and the pending entry can be moved out of
// them. An error returns at once and leaves the changes made up to that point in state and
// transition.
std::expected<void, errors::R2RuntimeError> apply_resolutions(
    runtime::state::RuntimeState& state, runtime::event::StateTransition& transition,
    types::ExitResolution exits, types::EntryResolution entries, uint32_t strategy_revision,
    int64_t bar_index) {
  const models::strategy_json::StrategySpec& spec = state.strategy;

  // The position is not dropped inside this loop, so several units can exit on the same bar and
  // each still finds it.
  for (types::R2ExitEvent& exit : exits.exits) {
    if (!state.active_position) {
      return std::unexpected(invariant_violated(
          "apply_exits: active_position is None but exit_event for unit_index=" +
          std::to_string(exit.unit_index)));
    }
    ActivePosition& p = *state.active_position;
    UnitState* unit = nullptr;
    // Units are matched by their unit_index, not by their place in the vector.
    for (UnitState& u : p.units) {
      if (u.unit_index == exit.unit_index) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      return std::unexpected(invariant_violated("apply_exits: unit_index=" +
                                                std::to_string(exit.unit_index) +
                                                " not found in active.units"));
    }
    unit->exit = runtime::position::UnitExit{exit.exit_reason, exit.intent_exit_price,
                                             exit.intent_exit_datetime_i14};

    replay::jsonl_events::ExitFilledEvent fill;
    fill.event_type = "exit_filled";
    fill.trade_id = p.trade_id;
    fill.datetime_i = exit.intent_exit_datetime_i14;
    fill.strategy_id = p.strategy_id;
    fill.strategy_revision = strategy_revision;
    fill.unit_index = exit.unit_index;
    fill.direction = side_text(p.direction);
    fill.exit_price = exit.intent_exit_price;
    fill.exit_reason = exit.exit_reason;
    // Profit is in price points per unit, without lot size: an entry at 40000 and an exit at 40300
    // give 300 for a long and -300 for a short.
    fill.profit = p.direction == R2Direction::Long ? exit.intent_exit_price - p.entry_price
                                                   : p.entry_price - exit.intent_exit_price;
    // The entry index is that of the signal's parent bar, so a signal on bar 10 and an exit on bar
    // 12 count as 2 bars held.
    fill.bars_held = saturating_sub(bar_index, p.entry_bar_index);
    fill.entry_datetime_i = p.entry_datetime_i14;
    fill.entry_price = p.entry_price;
    // An explicit flag wins, even when it is false; the reason text decides only when the flag is
    // absent.
    fill.target_reached = exit.target_reached.value_or(exit.exit_reason == "target");
    fill.from_1s = false;
    fill.exit_bar_index = non_negative(bar_index);
    fill.exit_on_open = exit.exit_on_open;
    fill.exit_fill_kind = exit.exit_fill_kind;
    transition.decision_logs.push_back(runtime::event::DecisionLog{
        spec.strategy_id, "exit_filled",
        "r2 exit: unit=" + std::to_string(exit.unit_index) + " reason=" + exit.exit_reason +
            " price=" + price_text(exit.intent_exit_price),
        json::to_value(fill), exit.intent_exit_datetime_i14});
  }

  if (state.active_position) {
    ActivePosition& p = *state.active_position;
    auto& updates = exits.state_updates.checker_snapshots;
    // Snapshots pair with units by vector position, unlike exits, and the shorter of the two lists
    // ends the loop. An empty slot leaves that unit's checker as it was.
    for (size_t i = 0; i < p.units.size() && i < updates.size(); ++i) {
      if (p.units[i].is_open() && updates[i]) p.units[i].checker = std::move(*updates[i]);
    }
    // This has to run before the entries, which would otherwise join a position whose units have
    // all closed.
    bool any_open = false;
    for (const UnitState& u : p.units) any_open = any_open || u.is_open();
    if (!any_open) state.active_position.reset();
  }

  // Every allocation of a minute without a position is flagged as opening
  // one; only the first does, and the others join it as its further units
  // instead of replacing it.
  bool opened_here = false;
  for (const types::EntryAllocation& a : entries.allocations) {
    const R2Direction dir = a.signal.direction;
    UnitState unit = build_entry_unit_state(spec, dir, a.target_unit_index, a.intent_entry_price,
                                            a.intent_entry_datetime_i14,
                                            std::pair{a.signal.bar_high, a.signal.bar_low});
    if (!state.active_position || (a.creates_new_position && !opened_here)) {
      opened_here = true;
      ActivePosition p;
      p.entry_datetime_i14_1s = a.intent_entry_datetime_i14_1s;
      p.params = TradeExitParamsSnapshot::minimal_for_test(spec.instrument.tick_size);
      p.trade_id = "r2-trade-" + std::to_string(a.observed_datetime_i14) + "-" +
                   std::to_string(a.target_unit_index);
      p.strategy_id = spec.strategy_id;
      p.units.push_back(std::move(unit));
      p.strategy_tag = spec.strategy_id + "@rev" + std::to_string(spec.revision);
      p.engine_version = spec.engine_version;
      p.signal = a.signal;
      p.entry_price = a.intent_entry_price;
      p.entry_datetime_i14 = a.intent_entry_datetime_i14;
      // The index is unsigned in the allocation and signed in the position, so values beyond the
      // int64_t maximum are capped there instead of turning negative.
      p.entry_bar_index = a.signal_parent_index > uint64_t{std::numeric_limits<int64_t>::max()}
                              ? std::numeric_limits<int64_t>::max()
                              : static_cast<int64_t>(a.signal_parent_index);
      p.direction = dir;
      p.use_reverse_signal = spec.entry.use_reverse_signal;
      state.active_position = std::move(p);
    } else {
      std::vector<UnitState>& units = state.active_position->units;
      UnitState* same = nullptr;
      for (UnitState& u : units) {
        if (u.unit_index == a.target_unit_index) {
          same = &u;
          break;
        }
      }
      // Replacing a unit with the same index keeps indices unique within the position, and the
      // exit lookup relies on that because it stops at the first match.
      if (same != nullptr) {
        *same = std::move(unit);
      } else {
        units.push_back(std::move(unit));
      }
    }
    if (!state.active_position) {
      return std::unexpected(
          invariant_violated("apply_entries: active_position is None after construction"));
    }
    const ActivePosition& p = *state.active_position;

    replay::jsonl_events::EntryFilledEvent fill;
    fill.event_type = "entry_filled";
    fill.trade_id = p.trade_id;
    fill.datetime_i = a.intent_entry_datetime_i14;
    fill.strategy_id = p.strategy_id;
    fill.strategy_revision = strategy_revision;
    fill.direction = side_text(dir);
    fill.entry_price = a.intent_entry_price;
    fill.entry_signal_type = "hlband_breakout";
    fill.entry_execution_method = "intrabar";
    fill.entry_on_open = a.entry_on_open;
    // Every allocation carries a fill kind; a pending next-open fill carries
    // the empty one and is journalled with it.
    fill.entry_fill_kind = a.entry_fill_kind;
    fill.entry_bar_index = a.signal_parent_index;
    // This counts the units after the current allocation, closed ones included, since they stay in
    // the vector. Two allocations that open a position with units 0 and 1 therefore log 1 and then
    // 2.
    fill.num_units = p.units.size();
    fill.source_signal_index = a.source_signal_index;
    fill.entry_datetime_i14_1s = a.intent_entry_datetime_i14_1s;
    // This is the bar being applied, whereas entry_bar_index above is the bar of the signal; the
    // two can differ.
    fill.entry_fill_parent_index = non_negative(bar_index);
    transition.decision_logs.push_back(runtime::event::DecisionLog{
        spec.strategy_id, "entry_filled",
        "r2 entry: unit=" + std::to_string(a.target_unit_index) +
            " price=" + price_text(a.intent_entry_price),
        json::to_value(fill), a.intent_entry_datetime_i14});
  }

  // The pending entry is overwritten on every successful call, so an earlier one survives only if
  // the entry resolution carries it again.
  state.pending_entry = std::move(entries.pending);
  return {};
}

// Accepts only resolutions with nothing to apply and changes no state. Exits are checked first, so
// when both lists hold something the error names the exit path.
std::expected<void, errors::R2RuntimeError> apply_resolutions_minimal(
    const types::ExitResolution& exits, const types::EntryResolution& entries) {
  if (!exits.exits.empty()) {
    return std::unexpected(errors::R2RuntimeError{
        errors::UnsupportedRuntimePath{"apply.exit_events_emit", "PR-R-4"}});
  }
  if (!entries.allocations.empty()) {
    return std::unexpected(errors::R2RuntimeError{
        errors::UnsupportedRuntimePath{"apply.entry_allocations_attach", "PR-R-4"}});
  }
  return {};
}

}  // namespace zu225_vavivavu::r2::apply
