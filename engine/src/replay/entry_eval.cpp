/*
 * Turns a breakout signal into a filled entry and installs it as the active position.
 * prepare_entry_for_parent takes price and time from the strategy's execution kind, or hands back
 * a pending signal for a next-open entry, which consume_next_open_pending_at_minute_close fills
 * once a later parent has begun. Both decline while a position is active, run the indicator filter
 * on the finished fill, and return a preflight without changing the state. attach_active_position
 * is the writing step: it moves the preflight into state.active_position and returns the matching
 * event.
 */
#include "zu225_vavivavu/replay/entry_eval.hpp"

#include <cmath>
#include <utility>

#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"
#include "zu225_vavivavu/r2/event_stream.hpp"
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"

namespace zu225_vavivavu::replay::entry_eval {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace sj = models::strategy_json;
namespace flt = engine::indicators::filter;
using r2::checks::entry_derive::ohlc_bar_to_datetime_i14;
using runtime::error::BarBuildFailed;
using runtime::error::ConfigInvalid;
using runtime::error::UnsupportedRuntimePath;
using runtime::signal::EntryExecution;
using runtime::signal::NextBarOpen;

namespace {

/// The fill of an entry before its units are built.
struct Fill {
  double price = 0.0;
  int64_t datetime_i14 = 0;
  const char* kind = "intrabar_break";
  // True when the fill is an opening price: bar_open, next_bar_open and gap_open set it, bar_close
  // and intrabar_break do not.
  bool on_open = false;
};

// A split of fewer than two units counts as no split, so the stored split and the number of unit
// states agree.
std::optional<sj::Split> split_copy(const sj::StrategySpec& spec) {
  if (!spec.split || spec.split->num_units < 2) return std::nullopt;
  return spec.split;
}

// Gives one state per unit, and a single one without a split. The checker of each unit gets its
// stop from the fill price and the signal bar's high and low, then is kept as a snapshot for exit
// evaluation to restore.
std::vector<UnitState> unit_states(const sj::StrategySpec& spec, bool is_long, double price,
                                   const HlBandReplaySignal& signal) {
  const uint64_t count = split_copy(spec) ? spec.split->num_units : 1;
  std::vector<UnitState> units;
  units.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    UnitState u;
    u.params = snapshot_bridge::trade_exit_params_snapshot_for_unit(spec, i);
    // The parameters are read back from the snapshot being stored, so the checker starts from the
    // same values a later restore will use.
    const auto params = snapshot_bridge::trade_exit_params_from_snapshot(u.params);
    engine::exit_checker::ExitChecker checker;
    checker.init_params(params);
    checker.set_computed_stop(is_long, price, params, std::pair{signal.bar_high, signal.bar_low});
    u.checker = checker.capture_snapshot();
    u.unit_index = i;
    units.push_back(std::move(u));
  }
  return units;
}

// entry_bar_index is passed apart from the signal because a next-open entry fills at a later
// parent than the signal's own bar.
EntryPreflight preflight_of(const sj::StrategySpec& spec, const HlBandReplaySignal& signal,
                            const Fill& fill, uint64_t entry_bar_index) {
  const bool is_long = signal.direction == R2Direction::Long;
  EntryPreflight p;
  p.exit_params = snapshot_bridge::trade_exit_params_snapshot_from_strategy(spec);
  p.split = split_copy(spec);
  p.units = unit_states(spec, is_long, fill.price, signal);
  p.trade_id = r2::event_stream::generate_run_id();
  p.fill_kind = fill.kind;
  p.signal = signal;
  p.fill_price = fill.price;
  p.fill_datetime_i14 = fill.datetime_i14;
  p.entry_bar_index = entry_bar_index;
  p.direction = signal.direction;
  p.entry_on_open = fill.on_open;
  return p;
}

// A filter that cannot be evaluated here yields an error; ignoring it would admit entries the
// strategy excludes. An empty list, or a holiday entry without a mode, does not count as set. If
// several are set, the first in this order is reported.
std::optional<RuntimeError> unsupported_filter(const sj::StrategySpec& spec) {
  if (!spec.filters) return std::nullopt;
  const sj::Filters& f = *spec.filters;
  if (f.candle_filters && !f.candle_filters->items.empty()) {
    return UnsupportedRuntimePath{"entry.filters.candle_filters",
                                  "follow-up issue (D-1 では未対応)"};
  }
  if (f.holiday && f.holiday->mode) {
    return UnsupportedRuntimePath{"entry.filters.holiday",
                                  "follow-up issue after #31 V2PrebuiltDataBridge"};
  }
  if (f.entry_time && !f.entry_time->ranges.empty()) {
    return UnsupportedRuntimePath{"entry.filters.entry_time", "follow-up issue (D-1 では未対応)"};
  }
  return std::nullopt;
}

bool direction_admitted(sj::TradeDirection allowed, R2Direction d) {
  switch (allowed) {
    case sj::TradeDirection::Long:
      return d == R2Direction::Long;
    case sj::TradeDirection::Short:
      return d == R2Direction::Short;
    case sj::TradeDirection::Both:
      break;
  }
  return true;
}

// The name goes into both the error's field and its text, so a failure tells which price of the
// minute could not be converted.
std::expected<double, RuntimeError> minute_price(const dec::Decimal& d, const char* name) {
  if (const auto v = dec::to_double(d)) return *v;
  return std::unexpected(BarBuildFailed{std::string("entry_fill.bar_1m.") + name,
                                        std::string("Decimal ") + name + " = " +
                                            dec::to_string(d) + " cannot be converted to f64"});
}

/// The first minute of the window that reaches the trigger; the side is set
/// by the trigger against the parent's open.
std::expected<Fill, RuntimeError> scan_minutes(const std::vector<const OhlcBar*>& window,
                                               double trigger, double parent_open, double tick) {
  // Example with trigger 38100, parent open 38050 and tick 5: the side is upward. A minute with
  // open 38080 and high 38105 fills at 38105, one tick past the trigger, while a high of exactly
  // 38100 does not fill because the comparisons are strict.
  const bool upward = trigger >= parent_open;
  for (const OhlcBar* m : window) {
    auto open = minute_price(m->open, "open");
    if (!open) return std::unexpected(open.error());
    auto high = minute_price(m->high, "high");
    if (!high) return std::unexpected(high.error());
    auto low = minute_price(m->low, "low");
    if (!low) return std::unexpected(low.error());
    const int64_t at = ohlc_bar_to_datetime_i14(*m);
    // The open is tested before the extremes. A minute that opens beyond the trigger also has its
    // high or low beyond it, and would otherwise be filled at a level the price had already
    // passed.
    if (upward ? *open > trigger : *open < trigger) return Fill{*open, at, "gap_open", true};
    if (upward ? *high > trigger : *low < trigger) {
      const double price = upward ? trigger + tick : trigger - tick;
      return Fill{engine::signal::round_to_tick(price, tick), at, "intrabar_break", false};
    }
  }
  // Reads window.front(), so the window must not be empty; the caller checks this before scanning.
  return Fill{trigger, ohlc_bar_to_datetime_i14(*window.front()), "intrabar_break", false};
}

}  // namespace

// Returns true when there is no prebuilt data. Otherwise the parent conditions are judged first
// and the multi-timeframe context second, and both must pass where they are present.
bool evaluate_indicator_filter_for_entry(const V2PrebuiltData* pre, int64_t fill_datetime_i14,
                                         uint64_t bar_index, bool is_long, double price) {
  if (pre == nullptr) return true;
  const int64_t minute = platform::packed_time::minute_of_i14(fill_datetime_i14);
  if (!pre->parent_conditions.empty()) {
    // With conditions to judge, an index outside the prebuilt parents rejects the entry, since
    // there is no datetime to look it up by.
    if (bar_index >= pre->parent_datetimes.size()) return false;
    if (!pre->filter_datetime_to_idx.empty()) {
      const auto it = pre->filter_datetime_to_idx.find(pre->parent_datetimes[bar_index]);
      // A parent whose datetime is not in the filter index skips these conditions and goes on to
      // the context below. When found, position 7 is judged at 6; position 0 has nothing before it
      // and is judged at 0.
      if (it != pre->filter_datetime_to_idx.end()) {
        // The bar before the entered one is judged.
        const size_t idx = it->second == 0 ? 0 : it->second - 1;
        const flt::ConditionList list{pre->parent_conditions, pre->filter_logic,
                                      pre->parent_compiled};
        const flt::PriceColumns prices{pre->parent_highs, pre->parent_lows, {}, pre->parent_closes};
        // Trend conditions of this kind need the event lists and the entry's minute and price; the
        // others are judged from the computed columns and the direction alone.
        const bool pass =
            pre->filter_has_pb_trend
                ? flt::evaluate_conditions_on_events(
                      list, pre->filter_computed, flt::PbEventLists{pre->filter_pb_events, {}}, idx,
                      flt::JudgedEntry{is_long, price, minute, minute, std::nullopt}, prices,
                      nullptr)
                : flt::evaluate_conditions_counting(list, pre->filter_computed, idx, is_long,
                                                    prices, nullptr);
        if (!pass) return false;
      }
    }
  }
  if (pre->mtf_filter_ctx) return pre->mtf_filter_ctx->evaluate_with_i14(minute, is_long, price);
  return true;
}

EntryPrepOutcome prepare_entry_for_parent(const RuntimeState& state,
                                          const HlBandReplaySignal& signal, const OhlcBar& parent) {
  if (state.active_position) return NoEntry{};
  const sj::StrategySpec& spec = state.strategy;
  if (spec.entry.signal != sj::SignalKind::HlbandBreakout) {
    return Failed{ConfigInvalid{"entry.signal",
                                "only hlband_breakout supported in D-1/D-2/D-3, got " +
                                    std::string(sj::signal_kind_display_name(spec.entry.signal))}};
  }
  // Checked before the direction, so an unsupported strategy fails openly instead of looking like
  // a signal that was merely not admitted.
  if (auto refused = unsupported_filter(spec)) return Failed{std::move(*refused)};
  if (!direction_admitted(spec.entry.trade_direction, signal.direction)) return NoEntry{};
  const int64_t parent_i14 = ohlc_bar_to_datetime_i14(parent);
  // Returns before a fill exists, and so before the indicator filter, which needs the fill's time
  // and price; the consuming function runs it later.
  if (spec.entry.execution == sj::ExecutionKind::NextOpen) {
    return DeferredNextOpen{PendingSignal{NextBarOpen{}, signal,
                                          platform::packed_time::minute_of_i14(parent_i14),
                                          EntryExecution::NextOpen}};
  }
  if (spec.entry.execution == sj::ExecutionKind::CurrentOpen && signal.has_simultaneous_break) {
    return NoEntry{};
  }

  // Holds pointers into state.confirmed_1m.bars, which stay valid because the state is const here.
  // It remains empty unless the execution is intrabar with intrabar precision.
  std::vector<const OhlcBar*> window;
  if (spec.entry.execution == sj::ExecutionKind::Intrabar && spec.intrabar_precision) {
    const int64_t start = ct::to_unix_seconds(parent.datetime);
    // The range is half-open: a 5-minute parent at 09:00 takes the minutes 09:00 to 09:04, and
    // 09:05 belongs to the next parent.
    const int64_t end = start + int64_t{spec.timeframe_minutes} * 60;
    for (const OhlcBar& m : state.confirmed_1m.bars) {
      const int64_t t = ct::to_unix_seconds(m.datetime);
      if (t >= start && t < end) window.push_back(&m);
    }
  }
  // Open and close are both converted whatever the execution kind, so an unconvertible close fails
  // even an entry at the open.
  const std::optional<double> open = dec::to_double(parent.open);
  if (!open) {
    return Failed{BarBuildFailed{"entry_fill.parent_open",
                                 "Decimal to f64 conversion failed for parent_bar.open"}};
  }
  const std::optional<double> close = dec::to_double(parent.close);
  if (!close) {
    return Failed{BarBuildFailed{"entry_fill.parent_close",
                                 "Decimal to f64 conversion failed for parent_bar.close"}};
  }

  Fill fill;
  switch (spec.entry.execution) {
    case sj::ExecutionKind::Close:
      fill = Fill{*close, parent_i14, "bar_close", false};
      break;
    case sj::ExecutionKind::CurrentOpen:
      fill = Fill{*open, parent_i14, "bar_open", true};
      break;
    // NextOpen has already returned above, so this branch serves the intrabar execution.
    default:
      if (!window.empty()) {
        auto scanned = scan_minutes(window, signal.break_price, *open, spec.instrument.tick_size);
        if (!scanned) return Failed{std::move(scanned.error())};
        fill = *scanned;
      } else {
        // The batch engine's fill inference without second-level data.
        fill = Fill{signal.break_price, parent_i14, "intrabar_break", false};
      }
      break;
  }
  // The preflight is built before the filter is asked; a rejection simply drops it, as nothing has
  // been written to the state.
  EntryPreflight p = preflight_of(spec, signal, fill, signal.bar_index);
  if (!evaluate_indicator_filter_for_entry(state.prebuilt.get(), fill.datetime_i14,
                                           signal.bar_index, signal.direction == R2Direction::Long,
                                           fill.price)) {
    return NoEntry{};
  }
  return Ready{std::move(p)};
}

// An empty result covers no pending signal, an active position, a signal not yet due and a
// rejection by the filter. The state is const, so the pending signal stays in place on each of
// these paths and on success too; clearing it is up to the caller.
std::expected<std::optional<EntryPreflight>, RuntimeError> consume_next_open_pending_at_minute_close(
    const RuntimeState& state, const OhlcBar& minute) {
  if (!state.pending_signal || state.active_position) return std::nullopt;
  const PendingSignal& pending = *state.pending_signal;
  // A signal at parent 10 is not due while parents_closed is 10. At 11 it is filled at this
  // minute's open, and 11 becomes the entry's parent index.
  if (pending.execution != EntryExecution::NextOpen ||
      !std::holds_alternative<NextBarOpen>(pending.waiting_for) ||
      state.hl_band_state.parents_closed <= pending.signal.bar_index) {
    return std::nullopt;
  }
  const std::optional<double> open = dec::to_double(minute.open);
  if (!open) {
    return std::unexpected(BarBuildFailed{"next_open_pending.bar_1m.open",
                                          "Decimal to f64 conversion failed for bar_1m.open"});
  }
  const Fill fill{*open, ohlc_bar_to_datetime_i14(minute), "next_bar_open", true};
  const uint64_t index = state.hl_band_state.parents_closed;
  if (!evaluate_indicator_filter_for_entry(state.prebuilt.get(), fill.datetime_i14, index,
                                           pending.signal.direction == R2Direction::Long,
                                           fill.price)) {
    return std::nullopt;
  }
  return std::optional<EntryPreflight>(preflight_of(state.strategy, pending.signal, fill, index));
}

// Writes the state and cannot report failure, so conversions and filters must be done beforehand.
// An active position already present would be replaced.
EntryEvent attach_active_position(RuntimeState& state, EntryPreflight p) {
  const sj::StrategySpec& spec = state.strategy;
  EntryEvent e;
  // The event is filled by copying before the position takes its parts by move: trade_id and the
  // unit count would be lost if read after the moves below.
  e.trade_id = p.trade_id;
  e.strategy_id = spec.strategy_id;
  e.fill_kind = p.fill_kind;
  e.fill_price = p.fill_price;
  e.fill_datetime_i14 = p.fill_datetime_i14;
  e.entry_bar_index = p.entry_bar_index;
  e.num_units = p.units.size();
  e.direction = p.direction;
  e.entry_on_open = p.entry_on_open;

  runtime::position::ActivePosition pos;
  pos.params = std::move(p.exit_params);
  pos.split = std::move(p.split);
  pos.trade_id = std::move(p.trade_id);
  pos.strategy_id = spec.strategy_id;
  pos.units = std::move(p.units);
  // Joins strategy and revision, for example "abc@rev3" for id "abc" at revision 3.
  pos.strategy_tag = spec.strategy_id + "@rev" + std::to_string(spec.revision);
  pos.engine_version = spec.engine_version;
  pos.signal = p.signal;
  pos.entry_price = p.fill_price;
  pos.entry_datetime_i14 = p.fill_datetime_i14;
  pos.entry_bar_index = static_cast<int64_t>(p.entry_bar_index);
  pos.direction = p.direction;
  pos.use_reverse_signal = spec.entry.use_reverse_signal;
  state.active_position = std::move(pos);
  return e;
}

}  // namespace zu225_vavivavu::replay::entry_eval
