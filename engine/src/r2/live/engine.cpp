/*
 * Keeps the state of one live position and turns bars, session events and fills into order intents
 * and fill events. An entry waits as a pending candidate from a parent close, is triggered by
 * on_second_arrival and goes to the order emitter, and apply_filled_orders then applies its fill
 * to the position. Exits are judged by the candidate functions, pass through exit_bookkeeping, and
 * are applied by apply_filled_exits. Entry counters and the last exit are kept per parent bar to
 * limit reentries, so parent closes have to be reported as well as seconds.
 */
#include "zu225_vavivavu/r2/live/engine.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "zu225_vavivavu/r2/event_stream.hpp"

namespace zu225_vavivavu::r2::live::engine {

using types::R2Direction;

namespace {

// The error value is dropped here: a failed submit becomes nullopt, which placed() treats the same
// as a skipped order.
std::optional<SubmitOutcome> outcome_or_none(
    std::expected<SubmitOutcome, broker::EmitError> submitted) {
  if (!submitted) return std::nullopt;
  return std::move(*submitted);
}

// Entry counters and last_exit change only when this is true, so a failed or skipped order does
// not use up a side.
bool placed(const std::optional<SubmitOutcome>& outcome) {
  return outcome && !std::holds_alternative<broker::outcome::Skipped>(*outcome);
}

// Touching the price is enough: a long trigger at 100 fires on a high of exactly 100. The open is
// tested as well, so a bar with a valid open can still fire when its high or low is NaN.
bool triggers(const PendingEntryCandidate& c, const Bar1s& bar) {
  // A comparison with NaN is false, so a bar without prices never triggers.
  if (c.direction == R2Direction::Long) return bar.open >= c.trigger_price || bar.high >= c.trigger_price;
  return bar.open <= c.trigger_price || bar.low <= c.trigger_price;
}

}  // namespace

// The sink and the emitter start as do-nothing objects and their setters ignore null, which is why
// the methods below call through both pointers without a check.
R2LiveEngine::R2LiveEngine()
    : run_id(event_stream::generate_run_id()),
      event_sink_(std::make_unique<event_sink::NullEventSink>()),
      order_emitter_(std::make_unique<broker::NoopEmitter>()) {}

R2LiveEngine R2LiveEngine::new_with_emitter(std::unique_ptr<OrderEmitter> emitter) {
  R2LiveEngine e;
  e.set_order_emitter(std::move(emitter));
  return e;
}

R2LiveEngine R2LiveEngine::new_with_strategy(StrategySpec spec) {
  R2LiveEngine e;
  e.set_strategy(std::move(spec));
  return e;
}

R2LiveEngine R2LiveEngine::new_with_strategy_and_emitter(StrategySpec spec,
                                                         std::unique_ptr<OrderEmitter> emitter) {
  R2LiveEngine e = new_with_emitter(std::move(emitter));
  e.set_strategy(std::move(spec));
  return e;
}

void R2LiveEngine::set_strategy(StrategySpec spec) {
  const std::optional<uint32_t> band = spec.exit.exit_hl_band_length;
  // An absent or zero length switches the band off. The ring is replaced in either case, so bars
  // gathered under the previous strategy are gone and the level has to build up again.
  exit_band_on_ = band && *band > 0;
  exit_band_parents_ = runtime_detector::hl_band_rt::HighLowRing{};
  exit_band_parents_.length = exit_band_on_ ? *band : 1;
  strategy = std::move(spec);
}

void R2LiveEngine::set_entry_filters(std::unique_ptr<r4_live_driver::R4EntryGate> gate,
                                     r4_live_driver::R4EntryFilters filters) {
  entry_gate_ = std::move(gate);
  entry_filters_ = std::move(filters);
}

// Neither on_parent_close nor its variant with exit watchers calls this. The caller has to report
// each parent bar here too, or the gate and the exit band fall behind.
void R2LiveEngine::on_parent_bar(double high, double low, double close, double volume,
                                 const platform::civil_time::DateTime& start) {
  if (entry_gate_) entry_gate_->on_parent_close(high, low, close, volume, start);
  if (exit_band_on_) exit_band_parents_.push(high, low);
}

// Until the ring is full there is no level, and without a level evaluate_exit_hit ignores
// hlband_reverse. A long is measured against the lowest value, a short against the highest.
std::optional<double> R2LiveEngine::exit_band_level(bool is_long) const {
  if (!exit_band_on_ || !exit_band_parents_.full()) return std::nullopt;
  return is_long ? exit_band_parents_.lowest() : exit_band_parents_.highest();
}

void R2LiveEngine::set_event_sink(std::unique_ptr<R2EventSink> sink) {
  if (sink) event_sink_ = std::move(sink);
}

void R2LiveEngine::set_order_emitter(std::unique_ptr<OrderEmitter> emitter) {
  if (emitter) order_emitter_ = std::move(emitter);
}

// The held bar count and a deferred exit belong to the position being replaced, so both start
// afresh. The pending candidate and the entry counters stay as they are.
void R2LiveEngine::set_active_position(std::optional<ActivePosition> position) {
  active_position = std::move(position);
  parent_bars_held = 0;
  deferred_open_exit.reset();
}

// With run id "abc" and trade id "7" the correlation id becomes "abc-trade-7". Without a position
// or a strategy the matching fields keep their defaults.
candidate::HitStamp R2LiveEngine::stamp() const {
  candidate::HitStamp s;
  if (active_position) s.correlation_id = run_id + "-trade-" + active_position->trade_id;
  if (strategy) {
    s.strategy_id = strategy->strategy_id;
    s.strategy_revision = strategy->revision;
  }
  return s;
}

void R2LiveEngine::exit_bookkeeping(const ExitHit& hit) {
  LiveExitOrderIntent order = LiveExitOrderIntent::from_exit_hit(hit, 1);
  std::optional<SubmitOutcome> outcome = outcome_or_none(order_emitter_->submit_exit_intent(order));
  // The reentry check reads last_exit, so it is written only for an order that was placed and only
  // when the parent it belongs to is known.
  if (placed(outcome) && current_parent_time) {
    last_exit = LastExitInfo{hit.exit_reason, hit.exit_price, hit.exit_datetime_i14,
                             *current_parent_time,
                             active_position ? active_position->direction : hit.direction};
  }
  // Kept even when the order failed. The outcome tells the two cases apart, and apply_filled_exits
  // later compares its records with last_exit_hit.
  last_exit_intent = std::move(order);
  last_exit_outcome = std::move(outcome);
  last_exit_hit = hit;
}

void R2LiveEngine::begin_parent(int64_t parent_time, uint64_t parent_index) {
  // Compared with the parent of the last placed entry, not with the current parent. A repeated
  // call for that parent keeps its counts, while a call for another parent clears them. An unset
  // time also counts as different.
  if (entry_parent_time != parent_time) {
    long_entries = 0;
    short_entries = 0;
    last_exit.reset();
  }
  // A candidate whose expiry equals the new parent time is already out. Callers store a new
  // candidate only after this, so the check touches just the older one.
  if (pending_candidate && pending_candidate->expires_at &&
      *pending_candidate->expires_at <= parent_time) {
    pending_candidate.reset();
  }
  current_parent_time = parent_time;
  current_parent_index = parent_index;
}

void R2LiveEngine::on_parent_close(int64_t parent_time, uint64_t parent_index,
                                   std::optional<PendingEntryCandidate> new_candidate) {
  begin_parent(parent_time, parent_index);
  // Without a new candidate the older one stays in force until it expires, is taken or is dropped.
  if (new_candidate) pending_candidate = std::move(new_candidate);
}

// The reversal is tested before the time limit and the first hit ends the call, so one parent
// close gives at most one exit.
std::optional<ExitHit> R2LiveEngine::on_parent_close_with_exit_watchers(
    int64_t parent_time, uint64_t parent_index, const OhlcBar& parent,
    const ObservedSignal* new_signal, std::optional<PendingEntryCandidate> new_candidate) {
  begin_parent(parent_time, parent_index);
  if (!active_position) {
    if (new_candidate) pending_candidate = std::move(new_candidate);
    return std::nullopt;
  }
  // Counted before the limit is tested, so the first close after a fill is bar 1 and a limit of 1
  // exits there. The count stops at its maximum, since wrapping to 0 would restart the holding
  // time.
  if (parent_bars_held < std::numeric_limits<uint32_t>::max()) ++parent_bars_held;

  if (new_signal && active_position->use_reverse_signal) {
    if (!strategy) return std::nullopt;
    std::optional<ExitHit> hit = candidate::evaluate_reverse_hit_on_parent_close(
        active_position, *new_signal, parent, parent_time, stamp());
    if (hit) {
      exit_bookkeeping(*hit);
      // A reversal keeps the new candidate and enables its fill, so it can be taken once the
      // position is gone. Without a new one, the older candidate is left in place.
      if (new_candidate) {
        new_candidate->fill_enabled = true;
        pending_candidate = std::move(new_candidate);
      }
      return hit;
    }
  }

  if (active_position->units.empty()) return std::nullopt;
  const std::optional<uint32_t> limit = active_position->units.front().params.time_expire_bars;
  if (limit) {
    if (!strategy) return std::nullopt;
    std::optional<ExitHit> hit = candidate::evaluate_time_expire_hit_on_parent_close(
        parent_bars_held, true, *limit, active_position, parent, parent_time, stamp());
    if (hit) {
      exit_bookkeeping(*hit);
      // Unlike a reversal, a time exit leaves no candidate behind: the older one is cleared and
      // the new one is not stored.
      pending_candidate.reset();
      return hit;
    }
  }
  // Stored although a position is open; on_second_arrival leaves it alone until active_position is
  // empty.
  if (new_candidate) pending_candidate = std::move(new_candidate);
  return std::nullopt;
}

// Takes the pending candidate at most once. A returned hit means that an intent was submitted, not
// that it was accepted; last_entry_outcome tells which.
std::optional<CandidateHit> R2LiveEngine::on_second_arrival(const Bar1s& bar) {
  if (active_position || !pending_candidate) return std::nullopt;
  PendingEntryCandidate& c = *pending_candidate;
  if (c.expires_at && bar.datetime_i >= *c.expires_at) {
    pending_candidate.reset();
    return std::nullopt;
  }
  // A second that does not reach the price leaves the candidate waiting. From here on the
  // candidate is used up, whether it is refused or taken.
  if (!triggers(c, bar)) return std::nullopt;
  // Asked where the entry would be taken, as the tick replay asks at its
  // signal: the side first, then the gate and the clock filters.
  const models::backtest::TradeSide side =
      strategy ? r4_live_driver::trade_side_of(strategy->entry.trade_direction)
               : models::backtest::TradeSide::Both;
  if (!r4_live_driver::judge_entry(side, entry_gate_.get(), entry_filters_, c.direction,
                                   bar.datetime_i, c.trigger_price)
           .passed) {
    pending_candidate.reset();
    return std::nullopt;
  }

  // Left empty when no parent has been reported yet. An entry is then refused if the opposite side
  // already has one.
  std::optional<candidate::ReentryCandidate> reentry;
  if (current_parent_time) {
    reentry = candidate::ReentryCandidate{c.trigger_price, bar.datetime_i, *current_parent_time,
                                          c.signal_kind, c.direction};
  }
  if (!candidate::should_accept_entry_intent(c.direction, reentry, long_entries, short_entries,
                                             last_exit)) {
    pending_candidate.reset();
    return std::nullopt;
  }

  // Moved out before the reset because c refers into pending_candidate and must not be read
  // afterwards.
  PendingEntryCandidate taken = std::move(c);
  pending_candidate.reset();
  CandidateHit hit;
  hit.source_signal_index = taken.signal.source_signal_index;
  hit.signal = taken.signal;
  hit.entry_family = static_cast<uint8_t>(taken.signal.signal_kind);
  hit.signal_id = taken.signal_id;
  hit.signal_kind = taken.signal_kind;
  hit.trigger_price = taken.trigger_price;
  hit.hit_datetime_i14 = bar.datetime_i;
  hit.unit_index = taken.unit_index;
  hit.entry_bar_index = static_cast<int64_t>(taken.signal.signal_parent_index);
  hit.direction = taken.direction;
  hit.fill_enabled = taken.fill_enabled;

  LiveOrderIntent order = LiveOrderIntent::from_candidate_hit(hit, taken.strategy_id,
                                                              taken.strategy_revision,
                                                              taken.quantity);
  std::optional<SubmitOutcome> outcome = outcome_or_none(order_emitter_->submit_intent(order));
  last_entry_intent = std::move(order);
  // apply_filled_orders skips its records while this is unset, and it needs the signal to apply a
  // fill.
  entry_signal_context = taken.signal;
  // The counter stops at 255, since wrapping to 0 would open the side again. The parent time is
  // noted with it so that begin_parent knows which parent the counts belong to.
  if (placed(outcome)) {
    uint8_t& counter = taken.direction == R2Direction::Long ? long_entries : short_entries;
    if (counter < std::numeric_limits<uint8_t>::max()) ++counter;
    entry_parent_time = current_parent_time;
  }
  last_entry_outcome = std::move(outcome);
  return hit;
}

std::optional<ExitHit> R2LiveEngine::evaluate_exit_on_second_arrival(const Bar1s& bar) {
  if (!active_position || !strategy) return std::nullopt;
  // Stamped only on a hit, so that a second without one builds no texts.
  static const candidate::HitStamp unstamped{};
  auto [hit, snapshot] = candidate::evaluate_exit_hit(
      active_position, bar, unstamped,
      exit_band_level(active_position->direction == R2Direction::Long));
  // Stored with or without a hit, because the next second has to continue from this state.
  if (snapshot && !active_position->units.empty()) {
    active_position->units.front().checker = std::move(*snapshot);
  }
  if (!hit) return std::nullopt;
  candidate::HitStamp s = stamp();
  hit->correlation_id = std::move(s.correlation_id);
  hit->strategy_id = std::move(s.strategy_id);
  hit->strategy_revision = s.strategy_revision;
  exit_bookkeeping(*hit);
  return hit;
}

std::optional<ExitHit> R2LiveEngine::on_session_end(int64_t end_time, double end_price,
                                                    bool is_day,
                                                    std::optional<PendingEntryCandidate>) {
  if (!active_position || !strategy) return std::nullopt;
  std::optional<ExitHit> hit = candidate::evaluate_session_end_hit(
      active_position, *strategy, end_time, end_price, is_day, stamp());
  if (!hit) return std::nullopt;
  exit_bookkeeping(*hit);
  pending_candidate.reset();
  return hit;
}

std::optional<ExitHit> R2LiveEngine::on_session_end_with_judge(
    int64_t end_time, double end_price, bool is_day, std::optional<double> judge_price,
    std::optional<PendingEntryCandidate>) {
  // While a deferred exit is waiting, a further session end is not judged, so the stored decision
  // cannot be replaced.
  if (!active_position || deferred_open_exit || !strategy) return std::nullopt;
  candidate::SessionEndJudge verdict = candidate::evaluate_session_end_with_judge_hit(
      active_position, *strategy, end_time, end_price, is_day, stamp(), judge_price);
  if (auto* now = std::get_if<candidate::judge::ExitNow>(&verdict)) {
    exit_bookkeeping(now->hit);
    pending_candidate.reset();
    return now->hit;
  }
  if (auto* later = std::get_if<candidate::judge::ExitAtNextSessionOpen>(&verdict)) {
    // No order goes out yet and the caller gets nullopt, as with no exit. The set
    // deferred_open_exit is what tells them apart.
    deferred_open_exit = DeferredOpenExit{later->is_day, later->session_end_datetime_i14};
    pending_candidate.reset();
  }
  return std::nullopt;
}

// A deferred exit survives an open that comes too early and is tried again at the next call. It is
// cleared once the exit is hit or when the position has gone.
std::optional<ExitHit> R2LiveEngine::on_session_open(int64_t open_time, double open_price,
                                                     std::optional<PendingEntryCandidate>) {
  if (!deferred_open_exit) return std::nullopt;
  if (!active_position) {
    deferred_open_exit.reset();
    return std::nullopt;
  }
  if (!strategy) return std::nullopt;
  std::optional<ExitHit> hit = candidate::evaluate_next_open_hit(
      active_position, deferred_open_exit->ended_day_session, deferred_open_exit->not_before,
      open_time, open_price, stamp());
  if (!hit) return std::nullopt;
  exit_bookkeeping(*hit);
  deferred_open_exit.reset();
  pending_candidate.reset();
  return hit;
}

std::vector<EntryFilledEvent> R2LiveEngine::apply_filled_orders(OrderEmitter& emitter) {
  std::vector<EntryFilledEvent> applied;
  if (!strategy) return applied;
  for (const broker::FilledOrderRecord& record : emitter.take_filled_records()) {
    if (!entry_signal_context) continue;
    auto event = apply_bridge::apply_single_filled_record(
        record, *entry_signal_context, *strategy,
        {run_id, apply_bridge::format_event_id(fill_sequence), current_parent_index},
        applied_entry_keys, active_position);
    // A record that yields no event takes no number. Entries and exits draw on the same
    // fill_sequence, so their event ids form one series.
    if (!event) continue;
    ++fill_sequence;
    event_sink_->emit_entry_filled(*event);
    last_entry_filled = *event;
    parent_bars_held = 0;
    deferred_open_exit.reset();
    applied.push_back(std::move(*event));
  }
  return applied;
}

std::vector<ExitFilledEvent> R2LiveEngine::apply_filled_exits(OrderEmitter& emitter) {
  std::vector<ExitFilledEvent> applied;
  for (broker::FilledExitOrderRecord& record : emitter.take_filled_exit_records()) {
    // The two flags are copied from the last hit only when unit, time and reason all agree. If a
    // different hit has been stored since, the record keeps its own values.
    if (last_exit_hit && last_exit_hit->unit_index == record.unit_index &&
        last_exit_hit->exit_datetime_i14 == record.exit_datetime_i14 &&
        last_exit_hit->exit_reason == record.exit_reason) {
      record.exit_on_open = last_exit_hit->exit_on_open;
      record.target_reached = last_exit_hit->target_reached;
    }
    auto event = apply_bridge::apply_single_filled_exit_record(
        record, {run_id, apply_bridge::format_event_id(fill_sequence), current_parent_index},
        applied_exit_keys, active_position);
    if (!event) continue;
    ++fill_sequence;
    event_sink_->emit_exit_filled(*event);
    last_exit_filled = *event;
    // Moved last, since the sink and last_exit_filled both read the event first.
    applied.push_back(std::move(*event));
  }
  return applied;
}

}  // namespace zu225_vavivavu::r2::live::engine
