/*
 * Turns a time-ordered stream of events into order commands and decision logs. on_event builds
 * seconds into minutes, handle_minute_close evaluates exits and feeds minutes into parent bars,
 * and handle_parent_bar_close runs the band detector and opens or defers entries. Positions,
 * pending signals and band counts live in the caller's RuntimeState, while half-built bars and
 * buffered seconds live in the engine, so the two must be used as a pair. At the end of a replay,
 * flush_replay_end pushes the unfinished bars through the same path and then closes what is still
 * open.
 */
#include "zu225_vavivavu/replay/runtime_engine.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/writer.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::replay::runtime_engine {

namespace json = platform::json;
namespace sj = models::strategy_json;
namespace order = runtime::order;
using r2::types::R2Direction;

namespace {

std::string direction_text(R2Direction d) {
  return std::string(r2::types::direction_event_text(d));
}

order::RuntimeDirection runtime_direction(R2Direction d) {
  return d == R2Direction::Short ? order::RuntimeDirection::Short : order::RuntimeDirection::Long;
}

const char* execution_text(sj::ExecutionKind e) {
  switch (e) {
    case sj::ExecutionKind::Close:
      return "close";
    case sj::ExecutionKind::NextOpen:
      return "next_open";
    case sj::ExecutionKind::CurrentOpen:
      return "current_open";
    case sj::ExecutionKind::Intrabar:
      break;
  }
  return "intrabar";
}

/// A price as JSON; a value without a JSON number is null.
json::Value number(double v) {
  // JSON has no NaN or infinity, so such a value must not reach the writer as a number.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// The smallest 14-digit number: a stamp below it carries no seconds, which is how
// emit_exit_filled_logs tells the two forms apart.
constexpr int64_t kFirstI14 = 10'000'000'000'000;

}  // namespace

// Adds a command and a decision log for the same fill, both stamped with the fill time. The caller
// attaches the position itself; this function only reports it.
void emit_entry_filled_log(sj::ExecutionKind execution, uint32_t revision, const EntryEvent& e,
                           StateTransition& transition) {
  transition.commands.push_back(order::LogEntry{runtime_direction(e.direction),
                                                e.fill_datetime_i14, e.fill_price, e.strategy_id});
  json::Object extra;
  extra.emplace("trade_id", e.trade_id);
  extra.emplace("strategy_id", e.strategy_id);
  extra.emplace("strategy_revision", uint64_t{revision});
  extra.emplace("direction", direction_text(e.direction));
  extra.emplace("entry_price", number(e.fill_price));
  // A fixed text, in line with handle_parent_bar_close, which refuses other signal kinds when it
  // creates the detector.
  extra.emplace("entry_signal_type", "hlband_breakout");
  extra.emplace("entry_execution_method", execution_text(execution));
  extra.emplace("entry_on_open", e.entry_on_open);
  extra.emplace("entry_fill_kind", e.fill_kind);
  extra.emplace("entry_bar_index", e.entry_bar_index);
  extra.emplace("num_units", e.num_units);
  transition.decision_logs.push_back(runtime::event::DecisionLog{
      e.strategy_id, "entry_filled", std::string("entry filled (") + direction_text(e.direction) + ")",
      json::Value(std::move(extra)), e.fill_datetime_i14});
}

void emit_exit_filled_logs(std::span<const ExitEvent> exits, uint32_t revision,
                           StateTransition& transition) {
  for (const ExitEvent& e : exits) {
    // Exit times arrive in two forms: 202401050900 is below the limit and gets converted, while
    // 20240105090000 passes through unchanged.
    const int64_t exit_i14 = e.exit_datetime < kFirstI14
                                 ? platform::packed_time::i14_of_minute(e.exit_datetime)
                                 : e.exit_datetime;
    transition.commands.push_back(order::LogExit{e.unit_index, exit_i14, e.exit_price, e.profit,
                                                 e.strategy_id, e.exit_reason});
    json::Object extra;
    extra.emplace("trade_id", e.trade_id);
    extra.emplace("strategy_id", e.strategy_id);
    extra.emplace("strategy_revision", uint64_t{revision});
    extra.emplace("unit_index", e.unit_index);
    extra.emplace("direction", direction_text(e.direction));
    extra.emplace("exit_price", number(e.exit_price));
    extra.emplace("exit_reason", e.exit_reason);
    extra.emplace("profit", number(e.profit));
    extra.emplace("mfe", number(e.mfe));
    extra.emplace("mae", number(e.mae));
    extra.emplace("bars_held", e.bars_held);
    extra.emplace("entry_datetime_i", e.entry_datetime_i);
    extra.emplace("entry_price", number(e.entry_price));
    extra.emplace("range", number(e.range));
    extra.emplace("target_reached", e.target_reached);
    extra.emplace("from_1s", e.from_1s);
    extra.emplace("exit_bar_index", e.exit_bar_index);
    extra.emplace("exit_on_open", e.exit_on_open);
    // The key is written even without a fill kind, as null, so the log keeps the same set of keys
    // for each exit.
    extra.emplace("exit_fill_kind",
                  e.exit_fill_kind ? json::Value(*e.exit_fill_kind) : json::Value(nullptr));
    transition.decision_logs.push_back(runtime::event::DecisionLog{
        e.strategy_id, "exit_filled",
        "exit filled (unit=" + std::to_string(e.unit_index) + ", reason=" + e.exit_reason + ")",
        json::Value(std::move(extra)), exit_i14});
  }
}


// ---------------------------------------------------------------------------
// The engine

namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace ev = runtime::event;
namespace sig = runtime::signal;
using runtime::error::BarBuildFailed;
using runtime::error::ConfigInvalid;
using runtime::error::EventTimeRegressed;
using runtime::error::UnexpectedEventInPhase3;

std::string execution_debug(sig::EntryExecution e) {
  switch (e) {
    case sig::EntryExecution::Close:
      return "Close";
    case sig::EntryExecution::NextOpen:
      return "NextOpen";
    case sig::EntryExecution::CurrentOpen:
      return "CurrentOpen";
    case sig::EntryExecution::Intrabar:
      break;
  }
  return "Intrabar";
}

std::string waiting_debug(const sig::WaitingFor& w) {
  char buf[40];
  if (const auto* t = std::get_if<sig::BreakoutTrigger>(&w)) {
    // format_double fills buf and its result bounds the text, so no terminating zero is needed.
    return "BreakoutTrigger { price: " + std::string(buf, json::format_double(t->price, buf)) + " }";
  }
  if (const auto* i = std::get_if<sig::IrBreakout>(&w)) {
    return "IrBreakout { ir_end: " + std::to_string(i->ir_end) + " }";
  }
  return std::holds_alternative<sig::NextBarOpen>(w) ? "NextBarOpen" : "CurrentBarClose";
}

RuntimeError pending_error(std::string_view where, const runtime::state::PendingSignal& p) {
  return UnexpectedEventInPhase3{std::string(where) + " with unhandled pending_signal (execution=" +
                                 execution_debug(p.execution) + ", waiting_for=" +
                                 waiting_debug(p.waiting_for) +
                                 ") - either D-3 follow-up or internal bug"};
}

/// A pending signal other than a next-open one waiting for the next bar.
std::optional<RuntimeError> unhandled_pending(const RuntimeState& state, std::string_view where) {
  if (!state.pending_signal) return std::nullopt;
  const auto& p = *state.pending_signal;
  // Both halves must match: a next-open execution that waits for something else is still reported
  // as an error.
  if (p.execution == sig::EntryExecution::NextOpen &&
      std::holds_alternative<sig::NextBarOpen>(p.waiting_for)) {
    return std::nullopt;
  }
  return pending_error(where, p);
}

// Keeps the order of events: what is already in the target stays ahead of what is added, so
// callers must append in the order things happened.
void append(StateTransition& into, StateTransition&& from) {
  for (auto& c : from.commands) into.commands.push_back(std::move(c));
  for (auto& l : from.decision_logs) into.decision_logs.push_back(std::move(l));
}

void emit_exits(const RuntimeState& state, const std::vector<ExitEvent>& exits, StateTransition& t) {
  emit_exit_filled_logs(exits, state.strategy.revision, t);
}

RuntimeError bar_build_failed(std::string at, const bar_builder::BarBuildError& e) {
  return BarBuildFailed{std::move(at), bar_builder::display_text(e)};
}

sig::EntryExecution execution_of(sj::ExecutionKind k) {
  switch (k) {
    case sj::ExecutionKind::Close:
      return sig::EntryExecution::Close;
    case sj::ExecutionKind::NextOpen:
      return sig::EntryExecution::NextOpen;
    case sj::ExecutionKind::CurrentOpen:
      return sig::EntryExecution::CurrentOpen;
    case sj::ExecutionKind::Intrabar:
      break;
  }
  return sig::EntryExecution::Intrabar;
}

/// The band length of `entry.params`.
std::expected<uint64_t, RuntimeError> hl_band_length_of(const sj::StrategySpec& spec) {
  const std::string at = "entry.params.hl_band_length";
  // The lookup below needs an object, so another JSON type gets its own error, naming the parent
  // key.
  if (!spec.entry.params.is_object()) {
    return std::unexpected(ConfigInvalid{"entry.params", "expected JSON object"});
  }
  const json::Value* v = spec.entry.params.find("hl_band_length");
  if (v == nullptr) return std::unexpected(ConfigInvalid{at, "missing key"});
  // Negative integers are tested apart from unsigned ones so that -3 is reported as out of range
  // and not as a non-integer.
  if (const int64_t* negative = v->as_negative_i64()) {
    return std::unexpected(ConfigInvalid{at, "must be > 0, got " + std::to_string(*negative)});
  }
  const uint64_t* n = v->as_u64();
  // Accepted values fit in int64_t as well; 9223372036854775808 is refused here although it fits
  // in uint64_t.
  if (n == nullptr || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(ConfigInvalid{at, "not an integer"});
  }
  if (*n == 0) return std::unexpected(ConfigInvalid{at, "must be > 0, got 0"});
  return *n;
}

// Runs the second half of an exit check. A failed preflight is passed on, an empty one means there
// is nothing to evaluate, and a filled one is consumed, with its exits logged into t. Taking the
// preflight as a parameter lets callers nest the prepare call directly.
std::expected<void, RuntimeError> evaluate_prepared(
    RuntimeState& state, std::expected<std::optional<exit_eval::MinuteExitPreflight>, RuntimeError> pre,
    uint64_t index, StateTransition& t) {
  if (!pre) return std::unexpected(pre.error());
  if (*pre) {
    emit_exits(state, exit_eval::evaluate_exit_for_minute_prepared(state, std::move(**pre), index), t);
  }
  return {};
}

// Requires an active position, as the optional is dereferenced unchecked. A negative entry index
// counts as parent 0, so that the cast cannot wrap to a huge number.
uint64_t entry_parent_of(const RuntimeState& state) {
  const int64_t e = state.active_position->entry_bar_index;
  return e < 0 ? 0 : static_cast<uint64_t>(e);
}

}  // namespace

// Bars carry UTC times while events and logs compare in Japan time, so bar times must pass through
// here before they meet a 14-digit stamp.
int64_t ohlc_bar_datetime_i14(const OhlcBar& bar) {
  return platform::packed_time::utc_to_jst_datetime_i14(bar.datetime);
}

int64_t ohlc_bar_datetime_i12(const OhlcBar& bar) {
  return platform::packed_time::utc_to_jst_datetime_i12(bar.datetime);
}

RuntimeEngine RuntimeEngine::make() {
  RuntimeEngine e;
  // Room for one minute of one-second bars, which spares reallocations while the minute fills.
  e.forming_1s_buf.reserve(60);
  return e;
}

std::string debug_text(const RuntimeEngine& e) {
  return std::string("RuntimeEngine { parent_aggregator_initialized: ") +
         (e.parent_aggregator ? "true" : "false") +
         ", forming_1s_buf_len: " + std::to_string(e.forming_1s_buf.size()) +
         ", recent_closed_1m_1s_len: " + std::to_string(e.recent_closed_1m_1s.size()) + " }";
}

// Drops what was derived from earlier bars, so the next minute creates a new aggregator and the
// next parent a new detector, both from the strategy then in force. The active position, the
// confirmed bars and bar_builder are left alone; callers clear the pending signal themselves.
void RuntimeEngine::reset_replay_derived_state(RuntimeState& state) {
  parent_aggregator.reset();
  forming_1s_buf.clear();
  recent_closed_1m_1s.clear();
  state.hl_band_state = runtime::state::HlBandState{};
}

// Files a copy of the forming seconds under the minute's 12-digit time, so it must run before the
// buffer is cleared.
void RuntimeEngine::push_recent_closed_1m_bucket(const OhlcBar& minute, uint32_t timeframe_minutes,
                                                 bool intrabar_precision) {
  if (!intrabar_precision) return;
  recent_closed_1m_1s.emplace_back(ohlc_bar_datetime_i12(minute), forming_1s_buf);
  // Keeps one minute more than a parent holds, since the minute that confirms a parent may already
  // belong to the next one. With a timeframe of 5, six buckets stay. Widening to 64 bits keeps the
  // addition from wrapping.
  while (recent_closed_1m_1s.size() > uint64_t{timeframe_minutes} + 1) {
    recent_closed_1m_1s.pop_front();
  }
}

// Checks the event's time, hands it to the handler for its kind and advances the clock only after
// success. On an error the caller gets no transition, so commands gathered up to that point are
// not delivered.
std::expected<StateTransition, RuntimeError> RuntimeEngine::on_event(RuntimeState& state,
                                                                     Event event) {
  // Stays empty for events without a time, such as ConfigUpdate, Reset and DataEnd, which then
  // skip the order check and leave the clock unchanged.
  std::optional<int64_t> time;
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Tick> || std::is_same_v<E, ev::Clock> ||
                      std::is_same_v<E, ev::FeedStale> || std::is_same_v<E, ev::FeedReconnected>) {
          time = e.datetime_i14;
        } else if constexpr (std::is_same_v<E, ev::OrderFilled>) {
          time = e.datetime_i14;
        } else if constexpr (std::is_same_v<E, ev::SecondClose>) {
          time = e.bar.datetime_i;
        } else if constexpr (std::is_same_v<E, ev::MinuteClose> ||
                             std::is_same_v<E, ev::ParentBarClose>) {
          time = ohlc_bar_datetime_i14(e.bar);
        }
      },
      event);
  // Equal times are accepted, so a minute and a parent bar with the same stamp can follow each
  // other.
  if (time && *time < state.last_processed_event_ts) {
    return std::unexpected(EventTimeRegressed{*time, state.last_processed_event_ts});
  }
  auto refuse = [](const char* what) -> std::expected<StateTransition, RuntimeError> {
    return std::unexpected(UnexpectedEventInPhase3{what});
  };

  // Starts as an empty success, which is what a second that completes no minute returns.
  std::expected<StateTransition, RuntimeError> result = StateTransition{};
  if (std::holds_alternative<ev::Tick>(event)) {
    result = refuse("Tick (Phase 6+ subbar_breakout)");
  } else if (auto* second = std::get_if<ev::SecondClose>(&event)) {
    // Tested before the push, so that a refused second does not alter the minute being built.
    if (auto err = unhandled_pending(state, "SecondClose")) return std::unexpected(*err);
    // push may finish this minute and start another. If handling the finished minute then fails,
    // the builder is put back to this point.
    const std::optional<bar_builder::BuildingMinute> remembered = bar_builder.building();
    auto pushed = bar_builder.push(second->bar);
    if (!pushed) return std::unexpected(bar_build_failed("bar_builder", pushed.error()));
    if (*pushed) {
      result = handle_minute_close(state, **pushed);
      if (!result) {
        bar_builder.restore(remembered);
        return result;
      }
    }
    // The second is stored after the close because handle_minute_close uses and then clears the
    // buffer. Stored earlier, the first second of a new minute would be filed under the old one
    // and lost to its own.
    if (state.strategy.intrabar_precision) forming_1s_buf.push_back(second->bar);
  } else if (auto* minute = std::get_if<ev::MinuteClose>(&event)) {
    result = handle_minute_close(state, minute->bar);
  } else if (auto* parent = std::get_if<ev::ParentBarClose>(&event)) {
    result = handle_parent_bar_close(state, parent->bar);
  } else if (auto* update = std::get_if<ev::ConfigUpdate>(&event)) {
    state.strategy = std::move(update->strategy);
    const char* reason =
        state.active_position ? "config_update_during_position" : "config_update";
    // A signal found under the old strategy must not fill under the new one. An open position is
    // kept, and the disarm reason records that it was there.
    state.pending_signal.reset();
    reset_replay_derived_state(state);
    result->commands.push_back(order::SetDisarmed{reason});
  } else if (std::holds_alternative<ev::OrderSubmitted>(event)) {
    result = refuse("OrderSubmitted (Phase 5+ PaperBroker)");
  } else if (std::holds_alternative<ev::OrderFilled>(event)) {
    result = refuse("OrderFilled (Phase 5+ PaperBroker)");
  } else if (std::holds_alternative<ev::OrderRejected>(event)) {
    result = refuse("OrderRejected (Phase 5+ PaperBroker)");
  } else if (std::holds_alternative<ev::PositionSync>(event)) {
    result = refuse("PositionSync (Phase 6+ realtime)");
  } else if (std::holds_alternative<ev::FeedStale>(event)) {
    result = refuse("FeedStale (Phase 6+ realtime)");
  } else if (std::holds_alternative<ev::FeedReconnected>(event)) {
    result = refuse("FeedReconnected (Phase 6+ realtime)");
  } else if (std::holds_alternative<ev::Reset>(event)) {
    state.pending_signal.reset();
    reset_replay_derived_state(state);
  } else if (std::holds_alternative<ev::DataEnd>(event)) {
    result = handle_data_end(state);
  }
  // A refused event leaves the clock where it was, so a later event is measured against the last
  // one that succeeded.
  if (result && time) state.last_processed_event_ts = *time;
  return result;
}

// Processes one finished minute in a fixed order: take up a waiting next-open entry, prepare
// exits, feed the parent aggregator, apply exits, attach the entry, and last handle a parent that
// this minute confirmed. The steps that can fail on the minute itself come before exits and
// entries are applied.
std::expected<StateTransition, RuntimeError> RuntimeEngine::handle_minute_close(
    RuntimeState& state, const OhlcBar& minute) {
  if (auto err = unhandled_pending(state, "MinuteClose")) return std::unexpected(*err);
  StateTransition t;
  // Held back until the exits of this minute are done, so the new position is not active while
  // they are prepared and evaluated.
  std::optional<entry_eval::EntryPreflight> entry;
  if (!state.active_position) {
    auto consumed = entry_eval::consume_next_open_pending_at_minute_close(state, minute);
    if (!consumed) return std::unexpected(consumed.error());
    entry = std::move(*consumed);
  }
  // The count of closed parents doubles as the zero-based index of the parent now forming: after 4
  // closed parents, the forming one is 4.
  const uint64_t closed = state.hl_band_state.parents_closed;
  // On the first minute there is no aggregator yet, so the plain count serves as index and no
  // parent can be confirmed ahead.
  uint64_t index = closed;
  std::optional<OhlcBar> peeked;
  if (parent_aggregator) {
    index = parent_aggregator->effective_parent_index_at_minute_close(minute, closed);
    // Asks which parent the push further down will confirm. The exit preflight needs that bar
    // before the aggregator has moved on.
    peeked = parent_aggregator->peek_confirmed_parent_on_push(minute);
  }
  // Prepared before the minute is stored, so a failure here leaves both confirmed_1m and the
  // aggregator as they were.
  auto prepared = exit_eval::prepare_exit_for_minute(state, minute, index, forming_1s_buf, peeked);
  if (!prepared) return std::unexpected(prepared.error());
  state.confirmed_1m.push(minute);
  if (!parent_aggregator) {
    // Created on first use, because a reset drops it and the timeframe may have changed since. The
    // cap keeps the conversion to int32_t in range.
    parent_aggregator = parent_aggregator::PartialParentAggregator::make(
        static_cast<int32_t>(std::min<uint32_t>(state.strategy.timeframe_minutes, INT32_MAX)));
  }
  auto confirmed = parent_aggregator->push(minute);
  if (!confirmed) return std::unexpected(bar_build_failed("parent_aggregator", confirmed.error()));
  if (*prepared) {
    emit_exits(state, exit_eval::evaluate_exit_for_minute_prepared(state, std::move(**prepared), index), t);
  }
  push_recent_closed_1m_bucket(minute, state.strategy.timeframe_minutes,
                               state.strategy.intrabar_precision);
  // Must follow both the exit evaluation and the bucket copy, which rely on these seconds; the
  // next minute then starts with an empty buffer.
  forming_1s_buf.clear();
  ++minutes_closed;
  if (entry) {
    const EntryEvent e = entry_eval::attach_active_position(state, std::move(*entry));
    // Has to be cleared before the parent is handled below, since handle_parent_bar_close fails on
    // a pending signal. With one-minute parents the same minute can fill the entry and confirm a
    // parent.
    state.pending_signal.reset();
    emit_entry_filled_log(state.strategy.entry.execution, state.strategy.revision, e, t);
  }
  // Read after the waiting entry was attached, so a false value followed by an active position
  // means that the parent close itself opened it.
  const bool had_position = state.active_position.has_value();
  if (*confirmed) {
    auto parent = handle_parent_bar_close(state, **confirmed);
    if (!parent) return std::unexpected(parent.error());
    append(t, std::move(*parent));
  }
  // Without intrabar precision, an entry made at the parent's close still needs an exit check on
  // its own parent. The index test requires that this minute already counts to the following
  // parent: an entry in parent 4 qualifies when index is 5, but not when it is 4.
  if (!had_position && !state.strategy.intrabar_precision && peeked && state.active_position &&
      entry_parent_of(state) + 1 == index) {
    const uint64_t entry_index = entry_parent_of(state);
    if (auto ok = evaluate_prepared(state, exit_eval::prepare_exit_for_entry_parent(state, *peeked),
                                    entry_index, t);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return t;
}

// Stores a closed parent, asks the detector for a signal and turns it into a position or a pending
// entry. With intrabar precision it then replays the parent's minutes against a position that has
// just been opened.
std::expected<StateTransition, RuntimeError> RuntimeEngine::handle_parent_bar_close(
    RuntimeState& state, const OhlcBar& parent) {
  // Even a valid next-open signal is refused here: there is a single slot, and a new deferred
  // entry would overwrite it.
  if (state.pending_signal) return std::unexpected(pending_error("ParentBarClose", *state.pending_signal));
  runtime::state::HlBandState& hl = state.hl_band_state;
  // Built aside and installed after the bar is stored, so a configuration error returns before the
  // state changes.
  std::optional<hlband_replay::HlBandReplayDetector> pending_init;
  if (!hl.detector) {
    if (state.strategy.entry.signal != sj::SignalKind::HlbandBreakout) {
      return std::unexpected(ConfigInvalid{
          "entry.signal", "only hlband_breakout supported in P3-5b-B, got " +
                              std::string(sj::signal_kind_display_name(state.strategy.entry.signal))});
    }
    auto length = hl_band_length_of(state.strategy);
    if (!length) return std::unexpected(length.error());
    pending_init = hlband_replay::HlBandReplayDetector::make(*length, state.strategy.instrument.tick_size);
  }
  state.confirmed_parents.push(parent);
  if (pending_init) {
    hl.detector = std::move(*pending_init);
    // next_opposite runs parallel to signals, one slot for each, so both must grow together.
    hl.next_opposite.assign(hl.signals.size(), std::nullopt);
    hl.use_reverse_signal = state.strategy.entry.use_reverse_signal;
    hl.entry_execution = execution_of(state.strategy.entry.execution);
  }
  const std::optional<runtime::state::HlBandReplaySignal> signal =
      hl.detector->push_parent_bar(parent, hl.parents_closed);
  if (signal) {
    if (hl.use_reverse_signal) {
      for (size_t i = 0; i < hl.signals.size(); ++i) {
        // An empty slot takes the first later signal of the other direction and then keeps it.
        // After Long, Long, a Short fills slots 0 and 1; a second Short changes neither, and the
        // next Long fills the slots of both Shorts.
        if (!hl.next_opposite[i] && hl.signals[i].direction != signal->direction) {
          hl.next_opposite[i] =
              runtime::state::OppositeSignal{signal->bar_index, signal->break_price, signal->direction};
        }
      }
    }
    hl.signals.push_back(*signal);
    hl.next_opposite.push_back(std::nullopt);
  }
  // Counted after the detector used the old value as this bar's index, and before the entry is
  // prepared, so from here on this parent has index parents_closed - 1.
  ++hl.parents_closed;

  StateTransition t;
  const bool had_position = state.active_position.has_value();
  if (signal) {
    entry_eval::EntryPrepOutcome outcome = entry_eval::prepare_entry_for_parent(state, *signal, parent);
    if (auto* failed = std::get_if<entry_eval::Failed>(&outcome)) return std::unexpected(failed->error);
    if (auto* deferred = std::get_if<entry_eval::DeferredNextOpen>(&outcome)) {
      // The position is not opened now; handle_minute_close takes this signal up on a following
      // minute.
      state.pending_signal = std::move(deferred->pending);
    } else if (auto* ready = std::get_if<entry_eval::Ready>(&outcome)) {
      const EntryEvent e = entry_eval::attach_active_position(state, std::move(ready->preflight));
      emit_entry_filled_log(state.strategy.entry.execution, state.strategy.revision, e, t);
    }
  }
  if (!had_position && state.active_position && state.strategy.intrabar_precision) {
    // Exits inside the entry's own parent, on the minutes already closed.
    const uint64_t entry_index = hl.parents_closed == 0 ? 0 : hl.parents_closed - 1;
    const int64_t start = ct::to_unix_seconds(parent.datetime);
    // The end is inclusive in the loop below, as the minute that confirmed the parent is already
    // in confirmed_1m and may start the next one. For a 5-minute parent from 09:00, minutes 09:00
    // to 09:04 get entry_index and 09:05 gets entry_index + 1.
    const int64_t end = start + int64_t{state.strategy.timeframe_minutes} * 60;
    // A copy, so the loop does not depend on the container inside state while state is handed to
    // the exit functions.
    const std::vector<OhlcBar> minutes(state.confirmed_1m.bars.begin(), state.confirmed_1m.bars.end());
    for (const OhlcBar& m : minutes) {
      // An earlier minute may have closed the last unit, which leaves nothing to check.
      if (!state.active_position) break;
      const int64_t at = ct::to_unix_seconds(m.datetime);
      if (at < start || at > end) continue;
      // Prices from before the entry must not trigger its exits: with an entry at 09:03:00, the
      // 09:02 minute is skipped.
      if (ohlc_bar_datetime_i14(m) < state.active_position->entry_datetime_i14) continue;
      const uint64_t index = at == end ? entry_index + 1 : entry_index;
      // Stays empty when no bucket was kept for the minute. Otherwise it points into
      // recent_closed_1m_1s, which must not change while the span is in use.
      std::span<const Bar1s> seconds;
      const int64_t key = ohlc_bar_datetime_i12(m);
      for (const auto& [k, bars] : recent_closed_1m_1s) {
        if (k == key) seconds = bars;
      }
      auto pre = exit_eval::prepare_exit_for_minute(state, m, index, seconds, parent);
      if (!pre) return std::unexpected(pre.error());
      // During the earlier minutes the parent was still forming, so its finished bar is withheld
      // from their evaluation. Only the minute at the end may see it.
      if (*pre && at != end) (*pre)->peeked_parent.reset();
      if (auto ok = evaluate_prepared(state, std::move(pre), index, t); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return t;
}

// Closes the units still open at the last known close, with the reason data_end. Without a
// position it returns an empty transition, so calling it again after a close does no harm.
std::expected<StateTransition, RuntimeError> handle_data_end(RuntimeState& state) {
  StateTransition t;
  if (!state.active_position) return t;
  if (state.confirmed_parents.bars.empty()) {
    return std::unexpected(
        BarBuildFailed{"handle_data_end", "active_position exists but confirmed_parent is empty"});
  }
  // With intrabar precision the last minute is the most recent price; otherwise, or with no minute
  // stored, the last parent is used. The check above makes sure that one exists.
  const OhlcBar& closing = state.strategy.intrabar_precision && !state.confirmed_1m.bars.empty()
                               ? state.confirmed_1m.bars.back()
                               : state.confirmed_parents.bars.back();
  // Converted before a unit is touched, so a failure leaves the position unchanged.
  const std::optional<double> price = dec::to_double(closing.close);
  if (!price) {
    return std::unexpected(BarBuildFailed{
        "handle_data_end.exit_price",
        "Decimal close = " + dec::to_string(closing.close) + " cannot be converted to f64"});
  }
  runtime::position::ActivePosition& pos = *state.active_position;
  const int64_t exit_i14 = ohlc_bar_datetime_i14(closing);
  const uint64_t closed = state.hl_band_state.parents_closed;
  // The index of the last closed parent, held at 0 when none has closed so that the subtraction
  // cannot wrap.
  const uint64_t exit_index = closed == 0 ? 0 : closed - 1;
  const bool is_long = pos.direction == R2Direction::Long;
  std::vector<ExitEvent> exits;
  for (runtime::position::UnitState& u : pos.units) {
    // Units that exited earlier have been reported already and must not be logged twice.
    if (!u.is_open()) continue;
    u.exit = runtime::position::UnitExit{"data_end", *price, exit_i14};
    ExitEvent e;
    e.exit_reason = "data_end";
    e.trade_id = pos.trade_id;
    e.strategy_id = pos.strategy_id;
    if (!state.strategy.intrabar_precision) e.exit_fill_kind = "bar_close";
    e.unit_index = u.unit_index;
    e.exit_price = *price;
    e.exit_datetime = exit_i14;
    e.entry_price = pos.entry_price;
    e.entry_datetime_i = pos.entry_datetime_i14;
    e.mfe = pos.mfe;
    e.mae = pos.mae;
    // Counted in parents and signed, because the entry index can be negative: with 12 parents
    // closed and an entry in parent 8, it is 11 - 8 = 3.
    e.bars_held = static_cast<int64_t>(exit_index) - pos.entry_bar_index;
    // A price difference per unit, positive when the move favours the position: entry 38000 and
    // exit 38050 give 50 for a long and -50 for a short.
    e.profit = is_long ? *price - pos.entry_price : pos.entry_price - *price;
    e.range = pos.mfe;
    e.exit_bar_index = exit_index;
    e.direction = pos.direction;
    exits.push_back(std::move(e));
  }
  // pos refers into this optional, so it must not be used after the reset. The logs below need
  // just the collected exits and the strategy revision.
  state.active_position.reset();
  emit_exits(state, exits, t);
  return t;
}

// Finishes a replay from the smallest bar up: the unfinished minute, then the unfinished parent,
// then the open position. The order matters, as the flushed minute belongs to the parent and can
// itself trigger exits or entries.
std::expected<StateTransition, RuntimeError> RuntimeEngine::flush_replay_end(RuntimeState& state) {
  StateTransition t;
  auto minute = bar_builder.flush();
  if (!minute) return std::unexpected(bar_build_failed("flush_replay_end.bar_builder", minute.error()));
  if (*minute) {
    auto closed = handle_minute_close(state, **minute);
    if (!closed) return closed;
    append(t, std::move(*closed));
  }
  // Tested after the minute was handled, because that call may have created the aggregator.
  if (parent_aggregator) {
    auto flushed = parent_aggregator->flush();
    if (!flushed) {
      return std::unexpected(bar_build_failed("flush_replay_end.parent_aggregator", flushed.error()));
    }
    if (*flushed) {
      const OhlcBar& p = **flushed;
      const bool by_parent = !state.strategy.intrabar_precision;
      const uint64_t closed = state.hl_band_state.parents_closed;
      if (by_parent) {
        // In this mode an existing position is checked against the whole leftover parent, which
        // stands in for both the minute and the confirmed parent. The index is the count before
        // the parent is handled, hence its own index.
        if (auto ok = evaluate_prepared(state, exit_eval::prepare_exit_for_minute(state, p, closed, {}, p),
                                        closed, t);
            !ok) {
          return std::unexpected(ok.error());
        }
      }
      // Taken after the exit check, so a position closed just above counts as gone and a new entry
      // on this parent is recognised.
      const bool had_position = state.active_position.has_value();
      auto parent = handle_parent_bar_close(state, p);
      if (!parent) return parent;
      append(t, std::move(*parent));
      // The parent has been counted by now: with 5 closed, an entry in parent 4 is the one made on
      // this bar and gets its own exit check.
      if (by_parent && !had_position && state.active_position &&
          entry_parent_of(state) + 1 == state.hl_band_state.parents_closed) {
        const uint64_t entry_index = entry_parent_of(state);
        if (auto ok = evaluate_prepared(state, exit_eval::prepare_exit_for_entry_parent(state, p),
                                        entry_index, t);
            !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
  }
  auto end = handle_data_end(state);
  if (!end) return end;
  append(t, std::move(*end));
  return t;
}

}  // namespace zu225_vavivavu::replay::runtime_engine
