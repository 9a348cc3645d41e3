/*
 * Replays a strategy minute by minute: observed signals become exits and entries, these change the
 * position held in the runtime state, and an event sink is told what happened. from_strategy fills
 * the settings and builds that state. handle_minute_close then does the main work, resolving exits
 * before entries, applying both in one step and checking a fresh entry for exits on its own and
 * later minutes. The flush functions close open units at session and data boundaries through one
 * shared helper. Decision events go out before the state changes, so an error return can leave
 * events already emitted.
 */
#include "zu225_vavivavu/r2/runner.hpp"

#include <algorithm>
#include <limits>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/strategy_json/entry_params.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/apply.hpp"
#include "zu225_vavivavu/r2/resolve_entries.hpp"
#include "zu225_vavivavu/r2/resolve_exits.hpp"
#include "zu225_vavivavu/r2/snapshot.hpp"

namespace zu225_vavivavu::r2::runner {

namespace sj = models::strategy_json;
using engine::bars_1s::Bar1s;
using models::backtest::entry_fill_of;
using models::backtest::EntryFill;
using models::market_data::OhlcBar;
using runtime::position::TradeExitParamsSnapshot;
using types::R2BarKind;

namespace {

/// The seconds of minute `datetime_i14 / 100` in the run's lookup; none
/// without a lookup or without that minute.
std::span<const Bar1s> seconds_of_minute(const checks::entry_derive::SecondsByMinute* lookup,
                                         int64_t datetime_i14) {
  if (lookup == nullptr || lookup->empty()) return {};
  const auto it = lookup->find(platform::packed_time::minute_of_i14(datetime_i14));
  if (it == lookup->end()) return {};
  // The span borrows the lookup's storage and must not outlive it.
  return it->second;
}

}  // namespace

// Converts in two steps, kind to code and code to fill, so no second mapping between the two enums
// has to be kept here.
EntryFill entry_execution_code(sj::ExecutionKind kind) {
  return entry_fill_of(sj::execution_kind_code(kind));
}

// Any fill without its own case reads as "intrabar". A new fill kind needs a case here to appear
// under its own name in the entry candidate events.
std::string_view entry_execution_text(EntryFill fill) {
  switch (fill) {
    case EntryFill::Close:
      return "close";
    case EntryFill::NextOpen:
      return "next_open";
    case EntryFill::CurrentOpen:
      return "current_open";
    default:
      return "intrabar";
  }
}

// An entry without a band length gives 0, the value the runtime state is then built with.
uint32_t hl_band_length_of(const sj::StrategySpec& spec) {
  return sj::hl_band_length_param(spec.entry).value_or(0);
}

// Copies the settings the minute loop needs out of the spec, then gives the spec itself to the
// state. All reads of spec must stay above that move.
std::expected<R2Runner, R2RuntimeError> R2Runner::from_strategy(
    sj::StrategySpec spec, platform::civil_time::Date start_date) {
  R2Runner r;
  r.timeframe_minutes_ = spec.timeframe_minutes;
  r.tick_size_ = spec.instrument.tick_size;
  r.intrabar_precision_ = spec.intrabar_precision;
  if (spec.entry.ir) {
    r.has_ir_ = true;
    const std::string& end = spec.entry.ir->end;
    // Validated documents hold "HH:MM"; a shorter text gives no end time
    // rather than a read past its end.
    if (end.size() >= 5) {
      auto digit = [&](size_t i) { return uint32_t{static_cast<uint8_t>(end[i] - '0')}; };
      // Index 2, the colon, is skipped. For "15:25" the hours give (1 * 10 + 5) * 100 = 1500 and
      // the minutes 2 * 10 + 5 = 25, so the result is 1525.
      r.ir_end_hhmm_ = (digit(0) * 10 + digit(1)) * 100 + digit(3) * 10 + digit(4);
    }
  }
  switch (spec.entry.trade_direction) {
    case sj::TradeDirection::Both:
      // No value means that neither direction is filtered out.
      r.allowed_direction_ = std::nullopt;
      break;
    case sj::TradeDirection::Long:
      r.allowed_direction_ = R2Direction::Long;
      break;
    case sj::TradeDirection::Short:
      r.allowed_direction_ = R2Direction::Short;
      break;
  }
  r.entry_execution_ = entry_execution_code(spec.entry.execution);
  // A strategy without a split trades one unit per position.
  r.units_per_position_ = spec.split ? uint64_t{spec.split->num_units} : 1;
  // The limit counts minutes that have seconds: a 5-minute strategy keeps 6 of them. The value is
  // widened before 1 is added, so the sum can't wrap in a narrower type.
  r.ring_limit_ = uint64_t{r.timeframe_minutes_} + 1;
  r.start_date_ = start_date;
  // Read before the next line moves the spec into the state; spec must not be used after that.
  const uint32_t band = hl_band_length_of(spec);
  r.state_ = runtime::state::RuntimeState::make(std::move(spec), band);
  r.run_id_ = event_stream::generate_run_id();
  // The emit functions call through sink_ without a null check, so a runner has to hold a sink
  // from the start, even one that stands for no output.
  r.sink_ = std::make_unique<event_sink::NullEventSink>();
  return r;
}

// Takes ownership of the sink. The old one is destroyed before the new one is installed, and a
// null argument installs a null sink, so sink_ is never left empty when the function returns.
void R2Runner::set_event_sink(std::unique_ptr<event_sink::R2EventSink> sink) {
  sink_.reset();
  sink_ = sink ? std::move(sink) : std::make_unique<event_sink::NullEventSink>();
}

// Builds the header shared by all events and uses up one event number per call. Ids therefore
// follow the order of these calls, and a meta should be built just before its event is emitted.
// The optional arguments are passed through as given, so an absent index or trade stays absent.
EventEnvelopeMeta R2Runner::next_event_meta(int64_t event_time_i14,
                                            std::optional<std::string> correlation_id,
                                            std::optional<uint64_t> source_signal_index,
                                            std::optional<uint64_t> unit_index,
                                            std::optional<std::string> trade_id) {
  const uint64_t n = event_counter_;
  // The event takes the number from before the increment. At the largest 64-bit value the counter
  // stays put instead of wrapping to 0.
  if (event_counter_ != std::numeric_limits<uint64_t>::max()) ++event_counter_;
  EventEnvelopeMeta m;
  std::string digits = std::to_string(n);
  // Pads to ten digits, so 42 becomes "0000000042" and ids up to that width sort as text in number
  // order. Longer numbers are kept whole.
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  m.event_id = std::move(digits);
  m.run_id = run_id_;
  m.correlation_id = std::move(correlation_id);
  m.schema_version = 1;
  m.event_time_i14 = event_time_i14;
  m.market_time_i14 = std::nullopt;
  m.strategy_id = state_.strategy.strategy_id;
  m.strategy_revision = state_.strategy.revision;
  m.mode = "replay";
  m.replay_source = replay_source_;
  m.source_signal_index = source_signal_index;
  m.unit_index = unit_index;
  m.trade_id = std::move(trade_id);
  return m;
}

// Copies the trade id, direction text and open units out of the active position. The copy has to
// stand on its own, because callers compare it with a second one taken after apply has changed or
// removed the position. Without a position the result has present unset.
PositionSnapshotForEmit R2Runner::snapshot_position_for_emit() const {
  PositionSnapshotForEmit s;
  if (!state_.active_position) return s;
  const runtime::position::ActivePosition& p = *state_.active_position;
  for (size_t i = 0; i < p.units.size(); ++i) {
    // Stores the place in the units vector, which the unit state events later report as the unit
    // index.
    if (p.units[i].is_open()) s.open_unit_positions.push_back(i);
  }
  s.trade_id = p.trade_id;
  s.direction_text = std::string(types::direction_event_text(p.direction));
  s.unit_count = p.units.size();
  s.present = true;
  return s;
}

types::UnitStateSnapshot R2Runner::snapshot_unit_state() const {
  return snapshot::snapshot_unit_state(state_);
}

// With run id "R", signal 3 gives "R-sig-3". The observed, rejected and candidate events of a
// signal all use this id, so they can be joined; a signal without an index gets no id.
std::optional<std::string> R2Runner::signal_correlation_id(std::optional<uint64_t> index) const {
  if (!index) return std::nullopt;
  return run_id_ + "-sig-" + std::to_string(*index);
}

// With run id "R", trade "7" gives "R-trade-7". It ties exit decisions to the position and unit
// changes of the same trade.
std::optional<std::string> R2Runner::trade_correlation_id(
    const std::optional<std::string>& trade) const {
  if (!trade) return std::nullopt;
  return run_id_ + "-trade-" + *trade;
}

void R2Runner::emit_signal_observed_one(const types::ObservedSignal& signal, int64_t t) {
  EventEnvelopeMeta meta = next_event_meta(t, signal_correlation_id(signal.source_signal_index),
                                           signal.source_signal_index, std::nullopt, std::nullopt);
  sink_->emit_signal_observed(event_stream::SignalObservedEvent::build(std::move(meta), signal));
}

// Carries the same correlation id and signal index as the signal's observed event, which lets a
// reader match a rejection to its signal.
void R2Runner::emit_entry_rejected_one(const types::ObservedSignal& signal,
                                       types::EntryDropReason drop_reason, int64_t t,
                                       std::optional<std::string> detail) {
  EventEnvelopeMeta meta = next_event_meta(t, signal_correlation_id(signal.source_signal_index),
                                           signal.source_signal_index, std::nullopt, std::nullopt);
  sink_->emit_entry_rejected(event_stream::EntryRejectedEvent::build(
      std::move(meta), signal.signal_kind,
      std::string(types::direction_event_text(signal.signal.direction)),
      signal.signal_parent_index, drop_reason, std::move(detail)));
}

// For a signal that a filter stops before it reaches the minute step. The observation goes out
// first, so the rejection has an earlier event to refer to.
void R2Runner::emit_filter_rejection(const types::ObservedSignal& signal,
                                     types::EntryDropReason drop_reason, int64_t event_time_i14,
                                     std::optional<std::string> detail) {
  emit_signal_observed_one(signal, event_time_i14);
  emit_entry_rejected_one(signal, drop_reason, event_time_i14, std::move(detail));
}

// Must run before the exits are applied: the trade id and direction come from the active position,
// which apply may close. Without a position the events carry empty texts and no correlation id.
void R2Runner::emit_exit_decision_events(const std::vector<types::R2ExitEvent>& exits,
                                         bool parent_exits, R2BarKind bar_kind) {
  if (exits.empty()) return;
  std::optional<std::string> trade_id;
  std::string direction;
  if (state_.active_position) {
    trade_id = state_.active_position->trade_id;
    direction = types::direction_event_text(state_.active_position->direction);
  }
  const std::optional<std::string> correlation = trade_correlation_id(trade_id);
  const std::string source(types::exit_bar_source_text(
      parent_exits ? types::ExitBarSource::Parent : types::ExitBarSource::Minute));
  const std::string kind(types::bar_kind_text(bar_kind));
  for (const types::R2ExitEvent& e : exits) {
    // Each event is stamped with the intended exit time of its own exit, which need not be the
    // minute being closed.
    EventEnvelopeMeta meta = next_event_meta(e.intent_exit_datetime_i14, correlation,
                                             std::nullopt, e.unit_index, trade_id);
    sink_->emit_exit_decision(event_stream::ExitDecisionEvent::build(
        std::move(meta), e, trade_id.value_or(""), direction, source, kind));
  }
}

void R2Runner::emit_unit_state_change_one(const std::string& trade_id, uint64_t unit_index,
                                          const std::string& transition,
                                          const std::string& status_after,
                                          std::optional<std::string> correlation_id,
                                          int64_t event_time_i14) {
  EventEnvelopeMeta meta = next_event_meta(event_time_i14, std::move(correlation_id),
                                           std::nullopt, unit_index, trade_id);
  sink_->emit_unit_state_change(event_stream::UnitStateChangeEvent::build(
      std::move(meta), {.unit_index = unit_index,
                        .trade_id = trade_id,
                        .transition = transition,
                        .unit_status_before = "open",
                        .unit_status_after = status_after,
                        .pending_session_exit_after = std::nullopt,
                        .skipped_session_exit_i_after = std::nullopt}));
}

// Works out position changes by comparing trade ids from before and after an apply. From none to
// trade "7" gives an opened event, from "7" to none a closed one, and from "7" to "8" the closed
// event with its units and then the opened one with its units.
void R2Runner::emit_position_state_change_events(const PositionSnapshotForEmit& before,
                                                 const PositionSnapshotForEmit& after,
                                                 int64_t t) {
  // A change inside one trade, such as one of two units leaving, emits nothing here.
  if (before.trade_id && after.trade_id && *before.trade_id == *after.trade_id) return;
  if (before.present && before.trade_id != after.trade_id) {
    const std::string trade = before.trade_id.value_or("");
    const std::optional<std::string> correlation = trade_correlation_id(before.trade_id);
    EventEnvelopeMeta meta = next_event_meta(t, correlation, std::nullopt, std::nullopt,
                                             before.trade_id);
    sink_->emit_position_state_change(event_stream::PositionStateChangeEvent::build(
        std::move(meta), {.trade_id = trade,
                          .transition = "closed",
                          .direction = before.direction_text.value_or(""),
                          .num_units_before = before.unit_count,
                          .num_units_after = 0,
                          .active_unit_indices_after = {},
                          .mfe = 0.0,
                          .mae = 0.0,
                          .aggregated_unrealized_pnl = std::nullopt}));
    // Goes over the units that were open before the apply, so units that had left the trade
    // earlier are not reported a second time.
    for (uint64_t u : before.open_unit_positions) {
      emit_unit_state_change_one(trade, u, "exited", "exited", correlation, t);
    }
  }
  if (after.present && after.trade_id != before.trade_id) {
    const std::string trade = after.trade_id.value_or("");
    const std::optional<std::string> correlation = trade_correlation_id(after.trade_id);
    EventEnvelopeMeta meta = next_event_meta(t, correlation, std::nullopt, std::nullopt,
                                             after.trade_id);
    sink_->emit_position_state_change(event_stream::PositionStateChangeEvent::build(
        std::move(meta), {.trade_id = trade,
                          .transition = "opened",
                          .direction = after.direction_text.value_or(""),
                          .num_units_before = 0,
                          .num_units_after = after.unit_count,
                          .active_unit_indices_after = after.open_unit_positions,
                          .mfe = 0.0,
                          .mae = 0.0,
                          .aggregated_unrealized_pnl = std::nullopt}));
    for (uint64_t u : after.open_unit_positions) {
      emit_unit_state_change_one(trade, u, "entered", "open", correlation, t);
    }
  }
}

// Fills two parallel vectors in the order of the position's units, closed units included, so entry
// i of both belongs to unit i. Skipping closed units would shift the later entries. Old contents
// are dropped first, and without a position both end up empty.
void R2Runner::unit_checkers(std::vector<types::ExitCheckerSnapshot>& checkers,
                             std::vector<TradeExitParamsSnapshot>& params) const {
  checkers.clear();
  params.clear();
  if (!state_.active_position) return;
  for (const runtime::position::UnitState& u : state_.active_position->units) {
    checkers.push_back(u.checker);
    params.push_back(u.params);
  }
}

// Checks the position that was just entered against one bar. No signals and no reverse level are
// passed, so those inputs keep their defaults. The minute h selects the seconds and stamps the
// position events, while bar_index is still that of the closing minute.
std::expected<void, R2RuntimeError> R2Runner::post_entry_exits(const OhlcBar& bar,
                                                              const MinuteCloseInput& input,
                                                              R2BarKind bar_kind,
                                                              std::optional<size_t> entry_second,
                                                              int64_t h) {
  // The state has changed since the snapshot at the start of the minute, so snapshot, checkers and
  // parameters are all taken anew.
  const types::UnitStateSnapshot snap = snapshot_unit_state();
  std::vector<types::ExitCheckerSnapshot> checkers;
  std::vector<TradeExitParamsSnapshot> params;
  unit_checkers(checkers, params);
  auto exits = resolve_exits::resolve_exits(snap, bar,
                                            {.parent_mode = input.parent_exits,
                                             .bar_kind = bar_kind,
                                             .checkers = checkers,
                                             .params = params,
                                             .seconds = seconds_of_minute(input.seconds_lookup, h),
                                             .entry_second = entry_second,
                                             .bar_index = input.bar_index,
                                             .datetime_i14 = h});
  if (!exits) return std::unexpected(exits.error());
  // Without an exit the state is left untouched and apply is not called.
  if (exits->exits.empty()) return {};
  emit_exit_decision_events(exits->exits, input.parent_exits, bar_kind);
  const PositionSnapshotForEmit before = snapshot_position_for_emit();
  // The pending next-open entry stored by this minute's apply stays: an
  // exit here must not lose an entry due at the next minute.
  types::EntryResolution keep;
  keep.pending = state_.pending_entry;
  auto applied = apply::apply_resolutions(state_, transition_, std::move(*exits), std::move(keep),
                                          state_.strategy.revision, input.bar_index);
  if (!applied) return applied;
  emit_position_state_change_events(before, snapshot_position_for_emit(), h);
  return {};
}

// Runs one closed minute in a fixed order: observe, exits, entries, apply, checks after the entry,
// bookkeeping. Calls must come in time order, since the ring of recent seconds and the last close
// time build on the previous call. The input is taken by value because its seconds are moved into
// the ring at the end.
std::expected<void, R2RuntimeError> R2Runner::handle_minute_close(MinuteCloseInput input) {
  const int64_t t = input.minute_datetime_i14;

  for (const types::ObservedSignal& s : input.observed_signals) emit_signal_observed_one(s, t);

  // Exits and entries are both resolved against this one snapshot of the state before the minute's
  // changes. The ring holds earlier minutes only at this point; this minute's seconds join it
  // last.
  types::UnitStateSnapshot snap = snapshot_unit_state();
  snap.recent_seconds = recent_seconds_;
  std::vector<types::ExitCheckerSnapshot> checkers;
  std::vector<TradeExitParamsSnapshot> params;
  unit_checkers(checkers, params);

  const std::span<const Bar1s> seconds = seconds_of_minute(input.seconds_lookup, t);
  auto exits = resolve_exits::resolve_exits(snap, input.closed_bar,
                                            {.signals = input.observed_signals,
                                             .parent_mode = input.parent_exits,
                                             .bar_kind = input.bar_kind,
                                             .reverse_level = input.reverse_level,
                                             .checkers = checkers,
                                             .params = params,
                                             .seconds = seconds,
                                             .bar_index = input.bar_index,
                                             .datetime_i14 = t});
  if (!exits) return std::unexpected(exits.error());
  // Has to come before apply, while the position being closed can still supply its trade id and
  // direction.
  emit_exit_decision_events(exits->exits, input.parent_exits, input.bar_kind);

  resolve_entries::FillSettings fill;
  fill.fallback_price = input.next_open_price;
  fill.minutes = input.parent_minutes;
  fill.tick_size = tick_size_;
  fill.intrabar_precision = intrabar_precision_;
  fill.ir_time_guard = ir_end_hhmm_.has_value();
  // The 0 only fills the field when there is no end time; the guard above is then false.
  fill.ir_end_hhmm = ir_end_hhmm_.value_or(0);
  fill.has_ir = has_ir_;
  fill.seconds = input.seconds_lookup;
  // The resolved exits go in with the snapshot, because nothing has been applied yet and the
  // snapshot still shows the leaving units as open.
  auto entries = resolve_entries::resolve_entries(snap, input.observed_signals, *exits, fill,
                                                  allowed_direction_, units_per_position_);
  if (!entries) return std::unexpected(entries.error());

  // With next-open execution nothing from this minute's signals is filled now: the first
  // allocation is put aside as pending and the others are dropped. This must precede the block
  // below, since the clear would also remove the due entry that is inserted there.
  if (entry_execution_ == EntryFill::NextOpen) {
    if (!entries->allocations.empty()) entries->pending = std::move(entries->allocations.front());
    entries->allocations.clear();
  }

  // Handles the entry that was already waiting when the minute began, not one put aside just
  // above. Without a position it opens a new one at unit 0. With a position it takes the place of
  // the first unit that exits in this minute, and if none exits no allocation is made.
  if (snap.pending_entry) {
    const bool had_position = snap.position_direction.has_value();
    std::optional<uint64_t> unit;
    if (!had_position) {
      unit = 0;
    } else if (!exits->exits.empty()) {
      unit = exits->exits.front().unit_index;
    }
    if (unit) {
      types::EntryAllocation a;
      a.signal = snap.pending_entry->signal;
      // A negative bar index becomes 0; a plain cast would turn -1 into a huge unsigned number.
      a.signal_parent_index = input.bar_index < 0 ? 0 : static_cast<uint64_t>(input.bar_index);
      a.observed_datetime_i14 = t;
      a.signal_kind = types::SignalSource::HlBandBreakout;
      a.entry_fill_kind = "";
      a.target_unit_index = *unit;
      a.intent_entry_price = input.next_open_price;
      a.intent_entry_datetime_i14 = t;
      a.creates_new_position = !had_position;
      a.entry_on_open = false;
      // Goes to the front, so the older entry is reported and applied ahead of any allocation from
      // this minute.
      entries->allocations.insert(entries->allocations.begin(), std::move(a));
    }
  }

  const std::string execution(entry_execution_text(entry_execution_));
  // Reports every allocation, including a due pending one, while the list is still intact; the
  // apply call below moves it away. A deferred next-open entry is no longer in the list and gets
  // its candidate event when it is due.
  for (const types::EntryAllocation& a : entries->allocations) {
    EventEnvelopeMeta meta =
        next_event_meta(a.intent_entry_datetime_i14, signal_correlation_id(a.source_signal_index),
                        a.source_signal_index, a.target_unit_index, std::nullopt);
    sink_->emit_entry_candidate(event_stream::EntryCandidateEvent::build(
        std::move(meta), {.signal_kind = a.signal_kind,
                          .direction = std::string(types::direction_event_text(a.signal.direction)),
                          .target_unit_index = a.target_unit_index,
                          .creates_new_position = a.creates_new_position,
                          .intent_entry_price = a.intent_entry_price,
                          .intent_entry_datetime_i14 = a.intent_entry_datetime_i14,
                          .intent_entry_datetime_i14_1s = a.intent_entry_datetime_i14_1s,
                          .signal_parent_index = a.signal_parent_index,
                          .entry_on_open = a.entry_on_open,
                          .entry_fill_kind = a.entry_fill_kind,
                          .entry_execution_method = execution}));
  }
  for (const auto& [signal, reason] : entries->dropped) {
    emit_entry_rejected_one(signal, reason, t, std::nullopt);
  }

  // Must be read here, because entries is moved from in the apply call.
  const bool entered = !entries->allocations.empty();
  {
    // The two snapshots have to bracket the apply call, as their difference is what yields the
    // opened and closed events.
    const PositionSnapshotForEmit before = snapshot_position_for_emit();
    auto applied = apply::apply_resolutions(state_, transition_, std::move(*exits),
                                            std::move(*entries), state_.strategy.revision,
                                            input.bar_index);
    if (!applied) return applied;
    emit_position_state_change_events(before, snapshot_position_for_emit(), t);
  }

  // An applied entry may already have exit conditions met within the same minutes, so it is
  // checked now instead of at the next close.
  if (entered && state_.active_position) {
    const runtime::position::ActivePosition& p = *state_.active_position;
    const std::span<const OhlcBar> minutes = input.parent_minutes;
    // Looks for the minute whose time equals the entry time exactly. If there is none, the closed
    // bar and the closing time t are used instead, and no later minutes are walked.
    const auto found = std::find_if(minutes.begin(), minutes.end(), [&](const OhlcBar& b) {
      return checks::entry_derive::ohlc_bar_to_datetime_i14(b) == p.entry_datetime_i14;
    });
    const bool has_entry_bar = found != minutes.end();
    const int64_t h = has_entry_bar ? checks::entry_derive::ohlc_bar_to_datetime_i14(*found) : t;
    const std::span<const Bar1s> entry_seconds = seconds_of_minute(input.seconds_lookup, h);
    std::optional<size_t> entry_second;
    if (!entry_seconds.empty()) {
      const bool is_long = p.direction == R2Direction::Long;
      const double e = p.entry_price;
      // Finds the first second that reaches the entry price: at or above it for a long, at or
      // below it for a short. For a long at 100 with second highs of 98, 99 and 101 the index is
      // 2. Index 0 stays when no second reaches the price, and without seconds there is no index
      // at all.
      entry_second = 0;
      for (size_t i = 0; i < entry_seconds.size(); ++i) {
        const Bar1s& b = entry_seconds[i];
        if (is_long ? (b.open >= e || b.high >= e) : (b.open <= e || b.low <= e)) {
          entry_second = i;
          break;
        }
      }
    }
    // This call can close the position that p refers to, so p must not be used from here on.
    auto checked = post_entry_exits(has_entry_bar ? *found : input.closed_bar, input,
                                    R2BarKind::EntryMinute, entry_second, h);
    if (!checked) return checked;
    if (has_entry_bar) {
      // Walks the remaining minutes as regular bars, each with its own time and seconds. The
      // position is tested again before each step, since an exit in one minute leaves nothing to
      // check in the next.
      for (auto it = found + 1; it != minutes.end() && state_.active_position; ++it) {
        auto later = post_entry_exits(*it, input, R2BarKind::Regular, std::nullopt,
                                      checks::entry_derive::ohlc_bar_to_datetime_i14(*it));
        if (!later) return later;
      }
    }
  }

  // A minute without seconds takes no place in the ring. When the ring is full its oldest minute
  // is dropped first, so with a limit of 6 it never grows past 6. The test for an empty ring
  // matters for a limit of 0, where there would be nothing to pop.
  if (!input.minute_seconds.empty()) {
    if (recent_seconds_.size() >= ring_limit_ && !recent_seconds_.empty()) {
      recent_seconds_.pop_front();
    }
    // Dividing by 100 cuts off the two digits of the seconds and leaves the minute as key; a
    // negative time is stored as 0.
    recent_seconds_.emplace_back(std::max<int64_t>(t / 100, 0), std::move(input.minute_seconds));
  }
  // Reached only when all steps succeeded; after an error the ring and this time still describe
  // the previous minute.
  state_.last_minute_close_i14 = t;
  return {};
}

// Closes all open units at one price and time and with one reason. It emits no exit decision or
// position events itself, and having nothing open counts as success.
std::expected<void, R2RuntimeError> R2Runner::close_open_units(double price, int64_t bar_index,
                                                               int64_t datetime_i14,
                                                               const std::string& reason,
                                                               bool exit_on_open) {
  if (!state_.active_position) return {};
  types::ExitResolution exits;
  for (const runtime::position::UnitState& u : state_.active_position->units) {
    if (!u.is_open()) continue;
    types::R2ExitEvent e;
    e.exit_reason = reason;
    e.unit_index = u.unit_index;
    e.intent_exit_price = price;
    e.intent_exit_datetime_i14 = datetime_i14;
    e.exit_on_open = exit_on_open;
    exits.exits.push_back(std::move(e));
    // The index list must grow together with the exits, as both describe the same units to apply.
    exits.exiting_unit_indices.push_back(u.unit_index);
  }
  if (exits.exits.empty()) return {};
  // The empty entry resolution carries no pending entry, unlike the one in post_entry_exits, which
  // hands the stored one back.
  return apply::apply_resolutions(state_, transition_, std::move(exits), types::EntryResolution{},
                                  state_.strategy.revision, bar_index);
}

// The session event goes out even when no position is open. The text in kind serves twice, as the
// event's kind and as the exit reason of the closed units, and the exits are marked as made on the
// open.
std::expected<void, R2RuntimeError> R2Runner::flush_session_open(double price, int64_t bar_index,
                                                                 int64_t open_datetime_i14,
                                                                 const std::string& kind) {
  EventEnvelopeMeta meta =
      next_event_meta(open_datetime_i14, run_id_ + "-session-" + std::to_string(open_datetime_i14),
                      std::nullopt, std::nullopt, std::nullopt);
  sink_->emit_session_event(event_stream::SessionEvent::build(std::move(meta), kind,
                                                              open_datetime_i14, std::nullopt,
                                                              std::nullopt));
  return close_open_units(price, bar_index, open_datetime_i14, kind, true);
}

// Event kind and exit reason differ here: for a day session the event says "day_end" and the units
// leave with "session_end_day". The exits are not marked as made on the open.
std::expected<void, R2RuntimeError> R2Runner::flush_session_end(double price, int64_t bar_index,
                                                                int64_t end_datetime_i14,
                                                                bool day) {
  EventEnvelopeMeta meta =
      next_event_meta(end_datetime_i14, run_id_ + "-session-" + std::to_string(end_datetime_i14),
                      std::nullopt, std::nullopt, std::nullopt);
  sink_->emit_session_event(event_stream::SessionEvent::build(
      std::move(meta), day ? "day_end" : "night_end", end_datetime_i14, std::nullopt,
      std::nullopt));
  return close_open_units(price, bar_index, end_datetime_i14,
                          day ? "session_end_day" : "session_end_night", false);
}

// Closes what is left when the bars run out. The last bar supplies just the price, its close
// converted to a double; the time of the event and of the exits is data_end_i14.
std::expected<void, R2RuntimeError> R2Runner::flush_data_end(const OhlcBar& last_bar,
                                                             int64_t bar_index,
                                                             int64_t data_end_i14) {
  EventEnvelopeMeta meta =
      next_event_meta(data_end_i14, run_id_ + "-dataend-" + std::to_string(data_end_i14),
                      std::nullopt, std::nullopt, std::nullopt);
  sink_->emit_session_event(event_stream::SessionEvent::build(std::move(meta), "data_end",
                                                              data_end_i14, std::nullopt,
                                                              std::nullopt));
  return close_open_units(platform::decimal::to_double(last_bar.close).value_or(0.0), bar_index,
                          data_end_i14, "data_end", false);
}

}  // namespace zu225_vavivavu::r2::runner
