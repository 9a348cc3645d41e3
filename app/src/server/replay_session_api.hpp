/*
 * Declares the wire shapes of the replay session routes and, for each shape, the Record or Tagged
 * specialisation that ties JSON keys to members. A request body is read through the specialisation
 * of its type before a handler sees it, so the choice between required and defaulted there settles
 * which bodies get through. The answer shapes list their fields as required throughout, even where
 * the member is optional. A member added to a struct needs an entry in its field list too, or the
 * codec does not know of it.
 */
#pragma once
// The replay session routes: start, step, events, finish, cancel and seek a
// stepwise replay. The program creates no session, so once a body has been
// read every route answers that the session does not exist. The records
// still settle which bodies are accepted and what an answer holds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local_state.hpp"
#include "server/data_guards.hpp"
#include "server/db_lock.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::server {

using zu225_vavivavu::platform::json::Value;

// ---------------------------------------------------------------------------
// Request bodies

struct R2StartReplayRequest {
  // Every member here is optional and registered as defaulted, so a start body may leave out any
  // of its keys, the strategy included.
  std::optional<std::string> strategy_id{};
  std::optional<std::string> preset_label{};
  std::optional<uint32_t> timeframe_minutes{};
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  std::optional<int64_t> initial_seek_datetime_i14{};
  std::optional<std::string> run_id_override{};
  std::optional<std::string> emit_mode{};
  // Read through the codec of BacktestRequest itself, so a change to that model also changes which
  // start bodies are accepted.
  std::optional<zu225_vavivavu::models::backtest::BacktestRequest> params{};
  // Plain text like emit_mode: the record takes any string, and a check against known modes would
  // have to be made after reading.
  std::optional<std::string> replay_mode{};
};

struct R2StepReplayRequest {
  // The one required key of a step. A body without it is refused while being read, before the
  // handler can answer that the session does not exist.
  std::string session_id;
  std::optional<std::string> step_mode{};
  // Unsigned, so a backward step cannot be written as a negative count; the way to go is carried
  // by direction instead.
  std::optional<uint64_t> bar_count{};
  std::optional<std::string> direction{};
};

// Each kind of target has its own struct, because the variant's codec reads every alternative
// through a Record. It also keeps a bar position and a time from being mixed up, though both are a
// single number under the key "value".
struct R2SeekBarIndex {
  uint64_t value = 0;
};
struct R2SeekMarketTime {
  // Signed, unlike the bar index: a negative number fits this type but not that one.
  int64_t value = 0;
};
/// {"kind":"bar_index","value":…} or {"kind":"market_time_i14","value":…}.
struct R2SeekTarget : std::variant<R2SeekBarIndex, R2SeekMarketTime> {
  using variant = std::variant<R2SeekBarIndex, R2SeekMarketTime>;
  using variant::variant;
};

struct R2SeekReplayRequest {
  std::string session_id;
  // A request built in code starts out aimed at bar index 0, the first alternative with its
  // default value. In JSON the key is required, so that default does not stand in for a target the
  // caller forgot.
  R2SeekTarget target{};
  // Optional, so that a caller who gives no limit can be told from one who asks for 0 steps.
  std::optional<uint64_t> max_seek_steps{};
  std::optional<std::string> direction{};
};

struct R2EventsReplayRequest {
  std::string session_id;
  // An absent id and an empty string stay distinct here; code that pages through events has to
  // decide about both.
  std::optional<std::string> after_event_id{};
  std::optional<uint64_t> limit{};
};

struct R2FinishReplayRequest {
  std::string session_id;
  // Optional in the request, while the finish answer carries finish_mode as a plain string, so an
  // answer has to name a mode even when the caller gave none.
  std::optional<std::string> finish_mode{};
};

struct R2CancelReplayRequest {
  std::string session_id;
};

// ---------------------------------------------------------------------------
// Answers (every key written, null when absent)

struct R2ReplayLimits {
  uint64_t max_concurrent_sessions = 0;
  // Null means that no figure is given; 0 remains an ordinary value and is not a marker for its
  // absence.
  std::optional<uint64_t> max_events{};
};

// Shared by the step, seek, events and finish answers, so a key added or renamed here changes all
// four of them. The start and cancel answers do not carry it.
struct R2ReplayStateSnapshotHttp {
  std::optional<int64_t> current_datetime_i14{};
  std::optional<uint64_t> current_bar_index{};
  std::optional<uint64_t> total_bars{};
  uint64_t event_count = 0;
  // Kept as raw JSON: its inner shape is not settled by this record, and a change to it goes
  // unnoticed by the compiler.
  std::optional<Value> active_position{};
  std::optional<double> hl_band_high{};
  std::optional<double> hl_band_low{};
};

struct R2StartReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string mode;
  std::string status;
  uint64_t created_at_unix = 0;
  uint64_t idle_timeout_secs = 0;
  uint64_t expires_at_unix = 0;
  std::vector<std::string> supported_step_modes{};
  R2ReplayLimits limits{};
  std::string warning;
  bool runtime_attached = false;
  // Optional, so an answer can say that the number of bars is not known without claiming that
  // there are 0.
  std::optional<uint64_t> total_bars{};
  std::string replay_mode;
};

struct R2StepReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string status;
  R2ReplayStateSnapshotHttp current_state{};
  // Raw JSON values, so events with different keys can share one list.
  std::vector<Value> events_since_last_step{};
  bool reached_end = false;
  uint64_t elapsed_bars = 0;
};

// Has the shape of a step answer with reached_target added. The two flags are separate, so an
// answer can tell a seek that stopped at the end of the data from one that arrived, or report both
// at once.
struct R2SeekReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string status;
  R2ReplayStateSnapshotHttp current_state{};
  std::vector<Value> events_during_seek{};
  bool reached_target = false;
  bool reached_end = false;
  uint64_t elapsed_bars = 0;
};

struct R2EventsReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string status;
  std::vector<Value> events{};
  // Whether more events follow is told by has_more, not by this cursor alone; the type allows
  // every combination of the two, so whoever fills the record must keep them consistent.
  std::optional<std::string> next_cursor{};
  bool has_more = false;
  uint64_t total_event_count = 0;
  R2ReplayStateSnapshotHttp current_state{};
};

struct R2FinishReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string status;
  std::string finish_mode;
  R2ReplayStateSnapshotHttp current_state{};
  std::vector<Value> events_emitted_during_finish{};
  uint64_t total_event_count = 0;
  uint64_t elapsed_bars = 0;
  bool reached_end = false;
};

struct R2CancelReplayResponse {
  std::string session_id;
  std::string run_id;
  std::string status;
  // Optional, so a cancel that has no bar to name can be reported as null instead of as bar 0,
  // which is a real position.
  std::optional<uint64_t> cancelled_at_bar_index{};
  uint64_t total_event_count = 0;
};

// ---------------------------------------------------------------------------
// Handlers: the shared state, then the body. No session exists, so each
// answers 404 and touches nothing.

Response r2_replay_session_start_handler(const LocalAppState& state, const R2StartReplayRequest& body);
// The shape of these signatures is fixed by the function pointer parameter of add_session_route:
// the state first, then the body, both by const reference, and a Response by value. A handler that
// departs from it can no longer be registered there.
Response r2_replay_session_step_handler(const LocalAppState& state, const R2StepReplayRequest& body);
Response r2_replay_session_events_handler(const LocalAppState& state,
                                          const R2EventsReplayRequest& body);
Response r2_replay_session_finish_handler(const LocalAppState& state,
                                          const R2FinishReplayRequest& body);
Response r2_replay_session_cancel_handler(const LocalAppState& state,
                                          const R2CancelReplayRequest& body);
Response r2_replay_session_seek_handler(const LocalAppState& state, const R2SeekReplayRequest& body);

/// The six POST routes, in group A: they are not user activity.
void add_replay_session_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// The specialisations live in the library's namespace because a template can only be specialised
// in a namespace that encloses it. Each quoted key is the wire name: a C++ member may be renamed
// freely while its string stays, but a changed string changes the format that clients see.
template <>
struct Record<kovalin::server::R2StartReplayRequest> {
  using T = kovalin::server::R2StartReplayRequest;
  static constexpr std::string_view name = "R2StartReplayRequest";
  static constexpr auto fields = json::fields(
      defaulted("strategy_id", &T::strategy_id), defaulted("preset_label", &T::preset_label),
      defaulted("timeframe_minutes", &T::timeframe_minutes),
      defaulted("start_date", &T::start_date), defaulted("end_date", &T::end_date),
      defaulted("initial_seek_datetime_i14", &T::initial_seek_datetime_i14),
      defaulted("run_id_override", &T::run_id_override), defaulted("emit_mode", &T::emit_mode),
      defaulted("params", &T::params), defaulted("replay_mode", &T::replay_mode));
};

template <>
struct Record<kovalin::server::R2StepReplayRequest> {
  using T = kovalin::server::R2StepReplayRequest;
  static constexpr std::string_view name = "R2StepReplayRequest";
  // Only session_id is required. For example {"session_id":"a"} is a whole step body, with
  // step_mode, bar_count and direction left empty, while {"bar_count":5} is refused.
  static constexpr auto fields =
      json::fields(required("session_id", &T::session_id), defaulted("step_mode", &T::step_mode),
                   defaulted("bar_count", &T::bar_count), defaulted("direction", &T::direction));
};

template <>
struct Record<kovalin::server::R2SeekBarIndex> {
  using T = kovalin::server::R2SeekBarIndex;
  // Differs from the C++ type name, and is not what a client sends either: the kind of a target is
  // chosen by the strings in Tagged below.
  static constexpr std::string_view name = "BarIndex";
  static constexpr auto fields = json::fields(required("value", &T::value));
};

template <>
struct Record<kovalin::server::R2SeekMarketTime> {
  using T = kovalin::server::R2SeekMarketTime;
  static constexpr std::string_view name = "MarketTimeI14";
  static constexpr auto fields = json::fields(required("value", &T::value));
};

// Reads and writes a seek target as one object in which the key "kind" picks the alternative and
// the other keys belong to that alternative's Record. An alternative must therefore not have a
// field called "kind" itself.
template <>
struct Tagged<kovalin::server::R2SeekTarget> {
  static constexpr std::string_view name = "R2SeekTarget";
  static constexpr std::string_view tag_key = "kind";
  using variant_type = kovalin::server::R2SeekTarget::variant;
  // The order has to follow the alternatives of the variant, since tags carry no other link to
  // them: {"kind":"bar_index","value":42} is entry 0 and gives an R2SeekBarIndex of 42. Swapping
  // the strings would still compile, because both alternatives hold a number, and would turn bar
  // positions into times. A third alternative needs a third tag and a larger array.
  static constexpr std::array<std::string_view, 2> tags = {"bar_index", "market_time_i14"};
};

template <>
struct Record<kovalin::server::R2SeekReplayRequest> {
  using T = kovalin::server::R2SeekReplayRequest;
  static constexpr std::string_view name = "R2SeekReplayRequest";
  // The target goes through the Tagged specialisation above, so that has to be declared before the
  // codec of this record is instantiated.
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("target", &T::target),
      defaulted("max_seek_steps", &T::max_seek_steps), defaulted("direction", &T::direction));
};

template <>
struct Record<kovalin::server::R2EventsReplayRequest> {
  using T = kovalin::server::R2EventsReplayRequest;
  static constexpr std::string_view name = "R2EventsReplayRequest";
  // A body with just the session id fits; the cursor and the limit then arrive as empty optionals,
  // and no default page size is applied by the record.
  static constexpr auto fields =
      json::fields(required("session_id", &T::session_id),
                   defaulted("after_event_id", &T::after_event_id), defaulted("limit", &T::limit));
};

template <>
struct Record<kovalin::server::R2FinishReplayRequest> {
  using T = kovalin::server::R2FinishReplayRequest;
  static constexpr std::string_view name = "R2FinishReplayRequest";
  static constexpr auto fields = json::fields(required("session_id", &T::session_id),
                                              defaulted("finish_mode", &T::finish_mode));
};

template <>
struct Record<kovalin::server::R2CancelReplayRequest> {
  using T = kovalin::server::R2CancelReplayRequest;
  static constexpr std::string_view name = "R2CancelReplayRequest";
  static constexpr auto fields = json::fields(required("session_id", &T::session_id));
};

template <>
struct Record<kovalin::server::R2ReplayLimits> {
  using T = kovalin::server::R2ReplayLimits;
  static constexpr std::string_view name = "R2ReplayLimits";
  // max_events is required although its member is optional: the key is part of the format, and an
  // absent figure shows as null rather than as a missing key.
  static constexpr auto fields =
      json::fields(required("max_concurrent_sessions", &T::max_concurrent_sessions),
                   required("max_events", &T::max_events));
};

template <>
struct Record<kovalin::server::R2ReplayStateSnapshotHttp> {
  using T = kovalin::server::R2ReplayStateSnapshotHttp;
  static constexpr std::string_view name = "R2ReplayStateSnapshotHttp";
  // Six of the seven members are optional, yet all are listed as required, so that a client finds
  // the same keys in each snapshot. Turning one into defaulted would loosen that promise.
  static constexpr auto fields = json::fields(
      required("current_datetime_i14", &T::current_datetime_i14),
      required("current_bar_index", &T::current_bar_index), required("total_bars", &T::total_bars),
      required("event_count", &T::event_count), required("active_position", &T::active_position),
      required("hl_band_high", &T::hl_band_high), required("hl_band_low", &T::hl_band_low));
};

template <>
struct Record<kovalin::server::R2StartReplayResponse> {
  using T = kovalin::server::R2StartReplayResponse;
  static constexpr std::string_view name = "R2StartReplayResponse";
  // The nested limits go through their own Record, and so appear as an object under "limits", not
  // as keys of the answer itself.
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("mode", &T::mode), required("status", &T::status),
      required("created_at_unix", &T::created_at_unix),
      required("idle_timeout_secs", &T::idle_timeout_secs),
      required("expires_at_unix", &T::expires_at_unix),
      required("supported_step_modes", &T::supported_step_modes), required("limits", &T::limits),
      required("warning", &T::warning), required("runtime_attached", &T::runtime_attached),
      required("total_bars", &T::total_bars), required("replay_mode", &T::replay_mode));
};

template <>
struct Record<kovalin::server::R2StepReplayResponse> {
  using T = kovalin::server::R2StepReplayResponse;
  static constexpr std::string_view name = "R2StepReplayResponse";
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("status", &T::status), required("current_state", &T::current_state),
      required("events_since_last_step", &T::events_since_last_step),
      required("reached_end", &T::reached_end), required("elapsed_bars", &T::elapsed_bars));
};

template <>
struct Record<kovalin::server::R2SeekReplayResponse> {
  using T = kovalin::server::R2SeekReplayResponse;
  static constexpr std::string_view name = "R2SeekReplayResponse";
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("status", &T::status), required("current_state", &T::current_state),
      required("events_during_seek", &T::events_during_seek),
      required("reached_target", &T::reached_target), required("reached_end", &T::reached_end),
      required("elapsed_bars", &T::elapsed_bars));
};

template <>
struct Record<kovalin::server::R2EventsReplayResponse> {
  using T = kovalin::server::R2EventsReplayResponse;
  static constexpr std::string_view name = "R2EventsReplayResponse";
  // next_cursor is listed as required so that the last page carries an explicit null, which a
  // client can test without first checking for the key.
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("status", &T::status), required("events", &T::events),
      required("next_cursor", &T::next_cursor), required("has_more", &T::has_more),
      required("total_event_count", &T::total_event_count),
      required("current_state", &T::current_state));
};

template <>
struct Record<kovalin::server::R2FinishReplayResponse> {
  using T = kovalin::server::R2FinishReplayResponse;
  static constexpr std::string_view name = "R2FinishReplayResponse";
  // The list of events has a key of its own here, as in the step and seek answers, so a client
  // cannot read all of them with one field name.
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("status", &T::status), required("finish_mode", &T::finish_mode),
      required("current_state", &T::current_state),
      required("events_emitted_during_finish", &T::events_emitted_during_finish),
      required("total_event_count", &T::total_event_count),
      required("elapsed_bars", &T::elapsed_bars), required("reached_end", &T::reached_end));
};

template <>
struct Record<kovalin::server::R2CancelReplayResponse> {
  using T = kovalin::server::R2CancelReplayResponse;
  static constexpr std::string_view name = "R2CancelReplayResponse";
  static constexpr auto fields = json::fields(
      required("session_id", &T::session_id), required("run_id", &T::run_id),
      required("status", &T::status), required("cancelled_at_bar_index", &T::cancelled_at_bar_index),
      required("total_event_count", &T::total_event_count));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::R2StartReplayRequest>;
extern template struct Compiled<kovalin::server::R2StepReplayRequest>;
extern template struct Compiled<kovalin::server::R2SeekBarIndex>;
extern template struct Compiled<kovalin::server::R2SeekMarketTime>;
// The variant is compiled through the same template as the plain records, although it is described
// by Tagged and not by Record.
extern template struct Compiled<kovalin::server::R2SeekTarget>;
extern template struct Compiled<kovalin::server::R2SeekReplayRequest>;
extern template struct Compiled<kovalin::server::R2EventsReplayRequest>;
extern template struct Compiled<kovalin::server::R2FinishReplayRequest>;
extern template struct Compiled<kovalin::server::R2CancelReplayRequest>;
extern template struct Compiled<kovalin::server::R2ReplayLimits>;
extern template struct Compiled<kovalin::server::R2ReplayStateSnapshotHttp>;
extern template struct Compiled<kovalin::server::R2StartReplayResponse>;
extern template struct Compiled<kovalin::server::R2StepReplayResponse>;
extern template struct Compiled<kovalin::server::R2SeekReplayResponse>;
extern template struct Compiled<kovalin::server::R2EventsReplayResponse>;
extern template struct Compiled<kovalin::server::R2FinishReplayResponse>;
extern template struct Compiled<kovalin::server::R2CancelReplayResponse>;

}  // namespace zu225_vavivavu::platform::json
