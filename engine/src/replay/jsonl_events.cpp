/*
 * Turns decision logs into typed JSONL events and gives the wall-clock time stamp for such
 * records. Both from_decision_log methods go through from_log, which checks the stage, adds the
 * fields that live outside `extra` and lets the JSON codec of the event type do the rest. The
 * codecs themselves are instantiated at the end of the file.
 */
#include "zu225_vavivavu/replay/jsonl_events.hpp"

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::replay::jsonl_events {

namespace {

namespace json = platform::json;
using replay_error::JsonlSchemaError;
using replay_error::ReplayError;

// Each failure becomes a JsonlSchemaError that carries the log's own stage, not the expected one,
// so the message points at the record that was refused.
template <class E>
std::expected<E, ReplayError> from_log(const runtime::event::DecisionLog& log,
                                       std::string_view stage) {
  auto schema_error = [&](std::string message) {
    return std::unexpected<ReplayError>(JsonlSchemaError{log.stage, std::move(message)});
  };
  if (log.stage != stage) {
    return schema_error("expected stage='" + std::string(stage) + "', got '" + log.stage + "'");
  }
  const json::Object* extra = log.extra.as_object();
  if (extra == nullptr) {
    return schema_error("extra must be JSON object, got " + json::to_text(log.extra));
  }
  json::Object object = *extra;
  // Works on a copy, so the log stays unchanged. insert_or_assign lets the stage and the log's
  // time win over keys of the same name in `extra`.
  object.insert_or_assign("event_type", json::Value(stage));
  object.insert_or_assign("datetime_i", json::Value(log.datetime_i));
  auto event = json::from_value<E>(json::Value(std::move(object)));
  if (!event) return schema_error("deserialize failed: " + event.error().text());
  return std::move(*event);
}

}  // namespace

std::expected<EntryFilledEvent, ReplayError> EntryFilledEvent::from_decision_log(
    const runtime::event::DecisionLog& log) {
  return from_log<EntryFilledEvent>(log, "entry_filled");
}

std::expected<ExitFilledEvent, ReplayError> ExitFilledEvent::from_decision_log(
    const runtime::event::DecisionLog& log) {
  return from_log<ExitFilledEvent>(log, "exit_filled");
}

int64_t wall_clock_datetime_i14_jst(std::chrono::system_clock::time_point now) {
  namespace ct = platform::civil_time;
  // floor rounds towards the past on both sides of the epoch: 1.9 s gives 1 and -0.5 s gives -1,
  // where a plain cast would give 0.
  const int64_t unix_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return platform::packed_time::i14_of_jst(ct::jst_from_unix_seconds(unix_seconds));
}

int64_t wall_clock_datetime_i14_jst() {
  return wall_clock_datetime_i14_jst(std::chrono::system_clock::now());
}

}  // namespace zu225_vavivavu::replay::jsonl_events

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiations place the codec code in this translation unit; a new event record that
// uses Compiled in the same way needs its own line here.
template struct Compiled<replay::jsonl_events::EntryFilledEvent>;
template struct Compiled<replay::jsonl_events::ExitFilledEvent>;
template struct Compiled<replay::jsonl_events::RunnerStartedEvent>;
template struct Compiled<replay::jsonl_events::RunnerFinishedReport>;
template struct Compiled<replay::jsonl_events::RunnerFinishedEvent>;

}  // namespace zu225_vavivavu::platform::json
