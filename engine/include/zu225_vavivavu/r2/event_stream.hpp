#pragma once
// The typed events of a replay: one record per kind of decision, each a flat
// structure that starts with the same head (event type, ids, times, strategy,
// mode, source) and goes on with its own members.
//
// Every event has two JSON forms with the same keys:
//   - the value form, json::to_value(event): a generic object, so its keys
//     come out in ascending byte order when written;
//   - the stream form, json::append_text(out, event) or json::write(writer,
//     event): one compact object in declaration order, written straight into
//     the text without building a generic value.
// Absent optional members are written as null and non-finite prices as null.
// Every event also reads back from its object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::event_stream {

using types::EntryDropReason;
using types::SignalSource;

/// A new run identifier: a random UUID version 4 as 32 lower-case
/// hexadecimal digits, no hyphens.
std::string generate_run_id();

/// What an emitter knows of an event before it builds it. The last three
/// members are copied only into events that carry such a key.
struct EventEnvelopeMeta {
  std::string event_id;
  std::string run_id;
  std::optional<std::string> correlation_id{};
  uint32_t schema_version = 1;
  int64_t event_time_i14 = 0;
  std::optional<int64_t> market_time_i14{};
  std::string strategy_id;
  uint32_t strategy_revision = 0;
  std::string mode = "replay";
  std::optional<std::string> replay_source{};
  std::optional<uint64_t> source_signal_index{};
  std::optional<uint64_t> unit_index{};
  std::optional<std::string> trade_id{};

  /// Fresh random event and run ids (drawn in that order), mode "replay",
  /// schema 1, everything optional absent.
  static EventEnvelopeMeta replay_basic(int64_t event_time_i14, std::string strategy_id,
                                        uint32_t strategy_revision);

  friend bool operator==(const EventEnvelopeMeta&, const EventEnvelopeMeta&) = default;
};

/// The head every event starts with, in its writing order.
struct EventHead {
  std::string event_type;
  std::string event_id;
  std::string run_id;
  std::optional<std::string> correlation_id{};
  uint32_t schema_version = 1;
  int64_t event_time_i14 = 0;
  std::optional<int64_t> market_time_i14{};
  std::string strategy_id;
  uint32_t strategy_revision = 0;
  std::string mode;
  std::optional<std::string> replay_source{};

  friend bool operator==(const EventHead&, const EventHead&) = default;
};

/// A session boundary passed.
struct SessionEvent : EventHead {
  /// "day_end", "night_end", "data_end", "next_open_day", "next_open_night".
  std::string session_kind;
  int64_t session_boundary_i14 = 0;
  std::optional<bool> judge_result{};
  std::optional<double> judge_value{};

  static SessionEvent build(EventEnvelopeMeta meta, std::string session_kind,
                            int64_t session_boundary_i14, std::optional<bool> judge_result,
                            std::optional<double> judge_value);

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

/// A warning raised during a replay (event type "warning"). No builder:
/// nothing builds one yet, but sinks keep and write it like any event.
struct WarningEvent : EventHead {
  std::string category;
  std::string severity;
  std::string message;
  std::optional<platform::json::Value> details{};
  bool recoverable = false;

  friend bool operator==(const WarningEvent&, const WarningEvent&) = default;
};

/// One unit leaves the position at a minute close.
struct ExitDecisionEvent : EventHead {
  uint64_t unit_index = 0;
  /// Empty when no trade is known.
  std::string trade_id;
  /// "long", "short", or empty when no position is open.
  std::string direction;
  std::string exit_reason;
  double intent_exit_price = 0.0;
  int64_t intent_exit_datetime_i14 = 0;
  bool exit_on_open = false;
  std::optional<std::string> exit_fill_kind{};
  std::optional<bool> target_reached{};
  bool from_1s = false;
  /// "minute" or "parent".
  std::string exit_bar_source;
  /// "regular", "entry_minute" or "entry_parent".
  std::string bar_kind;

  /// The runtime's exit `exit`, of the trade `trade_id` held `direction`,
  /// judged on `exit_bar_source` bars of kind `bar_kind`.
  static ExitDecisionEvent build(EventEnvelopeMeta meta, const types::R2ExitEvent& exit,
                                 std::string trade_id, std::string direction,
                                 std::string exit_bar_source, std::string bar_kind);

  friend bool operator==(const ExitDecisionEvent&, const ExitDecisionEvent&) = default;
};

/// An observed signal did not become an entry.
struct EntryRejectedEvent : EventHead {
  std::optional<uint64_t> source_signal_index{};
  SignalSource signal_kind = SignalSource::HlBandBreakout;
  std::string direction;
  uint64_t signal_parent_index = 0;
  EntryDropReason drop_reason = EntryDropReason::TradeDirectionFilter;
  std::optional<std::string> drop_reason_detail{};

  static EntryRejectedEvent build(EventEnvelopeMeta meta, SignalSource signal_kind,
                                  std::string direction, uint64_t signal_parent_index,
                                  EntryDropReason drop_reason,
                                  std::optional<std::string> drop_reason_detail);

  friend bool operator==(const EntryRejectedEvent&, const EntryRejectedEvent&) = default;
};

/// An observed signal was given a unit and will be entered.
struct EntryCandidateEvent : EventHead {
  std::optional<uint64_t> source_signal_index{};
  std::optional<uint64_t> unit_index{};
  std::optional<std::string> trade_id{};
  SignalSource signal_kind = SignalSource::HlBandBreakout;
  std::string direction;
  uint64_t target_unit_index = 0;
  bool creates_new_position = false;
  double intent_entry_price = 0.0;
  int64_t intent_entry_datetime_i14 = 0;
  std::optional<int64_t> intent_entry_datetime_i14_1s{};
  uint64_t signal_parent_index = 0;
  bool entry_on_open = false;
  std::optional<std::string> entry_fill_kind{};
  /// "intrabar", "close", "next_open" or "current_open".
  std::string entry_execution_method;

  /// The entry an entry-candidate event tells of: its own members.
  struct Entry {
    SignalSource signal_kind = SignalSource::HlBandBreakout;
    std::string direction{};
    uint64_t target_unit_index = 0;
    bool creates_new_position = false;
    double intent_entry_price = 0.0;
    int64_t intent_entry_datetime_i14 = 0;
    std::optional<int64_t> intent_entry_datetime_i14_1s{};
    uint64_t signal_parent_index = 0;
    bool entry_on_open = false;
    std::optional<std::string> entry_fill_kind{};
    std::string entry_execution_method{};
  };
  static EntryCandidateEvent build(EventEnvelopeMeta meta, Entry entry);

  friend bool operator==(const EntryCandidateEvent&, const EntryCandidateEvent&) = default;
};

/// A detector reported a signal at a parent-bar close.
struct SignalObservedEvent : EventHead {
  std::optional<uint64_t> source_signal_index{};
  SignalSource signal_kind = SignalSource::HlBandBreakout;
  std::string direction;
  uint64_t signal_parent_index = 0;
  double break_price = 0.0;
  double bar_high = 0.0;
  double bar_low = 0.0;
  bool has_simultaneous_break = false;

  /// The signal as the runtime observed it; its direction as its event text.
  static SignalObservedEvent build(EventEnvelopeMeta meta, const types::ObservedSignal& observed);

  friend bool operator==(const SignalObservedEvent&, const SignalObservedEvent&) = default;
};

/// One unit of a position changed state.
struct UnitStateChangeEvent : EventHead {
  uint64_t unit_index = 0;
  std::string trade_id;
  /// "entered" or "exited".
  std::string transition;
  std::string unit_status_before;
  std::string unit_status_after;
  /// A session exit still pending: (flag, time).
  std::optional<std::pair<bool, int64_t>> pending_session_exit_after{};
  std::optional<int64_t> skipped_session_exit_i_after{};

  /// The change a unit-state event tells of: its own members.
  struct Change {
    uint64_t unit_index = 0;
    std::string trade_id{};
    std::string transition{};
    std::string unit_status_before{};
    std::string unit_status_after{};
    std::optional<std::pair<bool, int64_t>> pending_session_exit_after{};
    std::optional<int64_t> skipped_session_exit_i_after{};
  };
  static UnitStateChangeEvent build(EventEnvelopeMeta meta, Change change);

  friend bool operator==(const UnitStateChangeEvent&, const UnitStateChangeEvent&) = default;
};

/// The position as a whole changed.
struct PositionStateChangeEvent : EventHead {
  std::string trade_id;
  /// "opened" or "closed".
  std::string transition;
  std::string direction;
  uint64_t num_units_before = 0;
  uint64_t num_units_after = 0;
  std::vector<uint64_t> active_unit_indices_after{};
  double mfe = 0.0;
  double mae = 0.0;
  std::optional<double> aggregated_unrealized_pnl{};

  /// The change a position-state event tells of: its own members.
  struct Change {
    std::string trade_id{};
    std::string transition{};
    std::string direction{};
    uint64_t num_units_before = 0;
    uint64_t num_units_after = 0;
    std::vector<uint64_t> active_unit_indices_after{};
    double mfe = 0.0;
    double mae = 0.0;
    std::optional<double> aggregated_unrealized_pnl{};
  };
  static PositionStateChangeEvent build(EventEnvelopeMeta meta, Change change);

  friend bool operator==(const PositionStateChangeEvent&, const PositionStateChangeEvent&) =
      default;
};

/// The head fields of event record T, in writing order.
template <class T>
constexpr auto head_fields() {
  namespace json = platform::json;
  return json::fields(json::required("event_type", &T::event_type),
                      json::required("event_id", &T::event_id),
                      json::required("run_id", &T::run_id),
                      json::optional("correlation_id", &T::correlation_id),
                      json::required("schema_version", &T::schema_version),
                      json::required("event_time_i14", &T::event_time_i14),
                      json::optional("market_time_i14", &T::market_time_i14),
                      json::required("strategy_id", &T::strategy_id),
                      json::required("strategy_revision", &T::strategy_revision),
                      json::required("mode", &T::mode),
                      json::optional("replay_source", &T::replay_source));
}

}  // namespace zu225_vavivavu::r2::event_stream

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::event_stream::SessionEvent> {
  using T = r2::event_stream::SessionEvent;
  static constexpr std::string_view name = "SessionEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(required("session_kind", &T::session_kind),
                   required("session_boundary_i14", &T::session_boundary_i14),
                   optional("judge_result", &T::judge_result),
                   optional("judge_value", &T::judge_value)));
};

template <>
struct Record<r2::event_stream::WarningEvent> {
  using T = r2::event_stream::WarningEvent;
  static constexpr std::string_view name = "WarningEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(required("category", &T::category), required("severity", &T::severity),
                   required("message", &T::message), optional("details", &T::details),
                   required("recoverable", &T::recoverable)));
};

template <>
struct Record<r2::event_stream::ExitDecisionEvent> {
  using T = r2::event_stream::ExitDecisionEvent;
  static constexpr std::string_view name = "ExitDecisionEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(required("unit_index", &T::unit_index), required("trade_id", &T::trade_id),
                   required("direction", &T::direction), required("exit_reason", &T::exit_reason),
                   required("intent_exit_price", &T::intent_exit_price),
                   required("intent_exit_datetime_i14", &T::intent_exit_datetime_i14),
                   required("exit_on_open", &T::exit_on_open),
                   optional("exit_fill_kind", &T::exit_fill_kind),
                   optional("target_reached", &T::target_reached),
                   required("from_1s", &T::from_1s),
                   required("exit_bar_source", &T::exit_bar_source),
                   required("bar_kind", &T::bar_kind)));
};

template <>
struct Record<r2::event_stream::EntryRejectedEvent> {
  using T = r2::event_stream::EntryRejectedEvent;
  static constexpr std::string_view name = "EntryRejectedEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(optional("source_signal_index", &T::source_signal_index),
                   required("signal_kind", &T::signal_kind), required("direction", &T::direction),
                   required("signal_parent_index", &T::signal_parent_index),
                   required("drop_reason", &T::drop_reason),
                   optional("drop_reason_detail", &T::drop_reason_detail)));
};

template <>
struct Record<r2::event_stream::EntryCandidateEvent> {
  using T = r2::event_stream::EntryCandidateEvent;
  static constexpr std::string_view name = "EntryCandidateEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(optional("source_signal_index", &T::source_signal_index),
                   optional("unit_index", &T::unit_index), optional("trade_id", &T::trade_id),
                   required("signal_kind", &T::signal_kind), required("direction", &T::direction),
                   required("target_unit_index", &T::target_unit_index),
                   required("creates_new_position", &T::creates_new_position),
                   required("intent_entry_price", &T::intent_entry_price),
                   required("intent_entry_datetime_i14", &T::intent_entry_datetime_i14),
                   optional("intent_entry_datetime_i14_1s", &T::intent_entry_datetime_i14_1s),
                   required("signal_parent_index", &T::signal_parent_index),
                   required("entry_on_open", &T::entry_on_open),
                   optional("entry_fill_kind", &T::entry_fill_kind),
                   required("entry_execution_method", &T::entry_execution_method)));
};

template <>
struct Record<r2::event_stream::SignalObservedEvent> {
  using T = r2::event_stream::SignalObservedEvent;
  static constexpr std::string_view name = "SignalObservedEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(optional("source_signal_index", &T::source_signal_index),
                   required("signal_kind", &T::signal_kind), required("direction", &T::direction),
                   required("signal_parent_index", &T::signal_parent_index),
                   required("break_price", &T::break_price), required("bar_high", &T::bar_high),
                   required("bar_low", &T::bar_low),
                   required("has_simultaneous_break", &T::has_simultaneous_break)));
};

template <>
struct Record<r2::event_stream::UnitStateChangeEvent> {
  using T = r2::event_stream::UnitStateChangeEvent;
  static constexpr std::string_view name = "UnitStateChangeEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(required("unit_index", &T::unit_index), required("trade_id", &T::trade_id),
                   required("transition", &T::transition),
                   required("unit_status_before", &T::unit_status_before),
                   required("unit_status_after", &T::unit_status_after),
                   optional("pending_session_exit_after", &T::pending_session_exit_after),
                   optional("skipped_session_exit_i_after", &T::skipped_session_exit_i_after)));
};

template <>
struct Record<r2::event_stream::PositionStateChangeEvent> {
  using T = r2::event_stream::PositionStateChangeEvent;
  static constexpr std::string_view name = "PositionStateChangeEvent";
  static constexpr auto fields = std::tuple_cat(
      r2::event_stream::head_fields<T>(),
      json::fields(required("trade_id", &T::trade_id), required("transition", &T::transition),
                   required("direction", &T::direction),
                   required("num_units_before", &T::num_units_before),
                   required("num_units_after", &T::num_units_after),
                   required("active_unit_indices_after", &T::active_unit_indices_after),
                   required("mfe", &T::mfe), required("mae", &T::mae),
                   optional("aggregated_unrealized_pnl", &T::aggregated_unrealized_pnl)));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::event_stream::SessionEvent>;
extern template struct Compiled<r2::event_stream::WarningEvent>;
extern template struct Compiled<r2::event_stream::ExitDecisionEvent>;
extern template struct Compiled<r2::event_stream::EntryRejectedEvent>;
extern template struct Compiled<r2::event_stream::EntryCandidateEvent>;
extern template struct Compiled<r2::event_stream::SignalObservedEvent>;
extern template struct Compiled<r2::event_stream::UnitStateChangeEvent>;
extern template struct Compiled<r2::event_stream::PositionStateChangeEvent>;

}  // namespace zu225_vavivavu::platform::json
