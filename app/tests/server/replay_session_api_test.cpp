/*
 * Checks the JSON bodies of the six replay session routes at two levels: handed straight to the
 * body reader, and posted to a running server. The record tests turn a refusal into its text and
 * look for the part that names the key at fault, then fix the key order of the answers written
 * back. The route tests serve a router built over a state in a temporary directory. There a
 * readable body is answered 404, while an unreadable one is refused with 400, 415 or 422, and the
 * count of busy requests must end at zero.
 */
#include "server/replay_session_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../local_state_fixture.hpp"
#include "http_fixture.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace kovalin::server {
namespace {

namespace json = zu225_vavivavu::platform::json;
namespace jb = zu225_vavivavu::platform::json_body;
using testing::Answer;
using testing::Call;
using testing::fetch;
using testing::post_json;
using testing::RunningServer;

/// The 422 text of the body reader, or "" when the body is accepted.
template <class T>
std::string refusal(const std::string& body) {
  // The content type is fixed to JSON, so only the body decides. A refusal with another status
  // than 422 fails the test, but its text is still returned for the caller's own check.
  auto read = jb::read_body<T>("application/json", body);
  if (read) return "";
  EXPECT_EQ(read.error().status, 422) << read.error().text;
  return read.error().text;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Keys are matched by exact case and may not repeat. A required key refuses null, while an
// optional one takes it as absent; unknown keys are skipped, and an empty session id still counts
// as present.
TEST(ReplaySessionRecords, RefuseWhatDoesNotFitNamingTheKey) {
  const struct {
    const char* body;
    const char* part;  // of the refusal; "" for an accepted body
  } step[] = {
      {R"({})", "missing field `session_id`"},
      {R"({"session_id":null})", "session_id"},
      {R"({"Session_id":"a"})", "missing field `session_id`"},
      {R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"session_id":""})", ""},
      {R"({"session_id":"a","bar_count":null,"other":[1]})", ""},
      {R"({"session_id":"a","bar_count":-1})", "bar_count"},
      {R"("a")", "struct R2StepReplayRequest"},
  };
  for (const auto& c : step) {
    const std::string r = refusal<R2StepReplayRequest>(c.body);
    // An empty part needs its own equality check: searching for "" succeeds in every text, so
    // has() would pass on a refusal too.
    if (*c.part == '\0') {
      EXPECT_EQ(r, "") << c.body;
    } else {
      EXPECT_TRUE(has(r, c.part)) << c.body << " -> " << r;
    }
  }
  // The seek body carries a valid target, so the missing session id is the only fault it can be
  // refused for.
  for (const std::string& r :
       {refusal<R2EventsReplayRequest>("{}"), refusal<R2FinishReplayRequest>("{}"),
        refusal<R2CancelReplayRequest>("{}"), refusal<R2SeekReplayRequest>(R"({"target":{"kind":"bar_index","value":1}})")}) {
    EXPECT_TRUE(has(r, "missing field `session_id`")) << r;
  }
  EXPECT_EQ(refusal<R2EventsReplayRequest>(R"({"session_id":"a","limit":null})"), "");
  EXPECT_TRUE(has(refusal<R2EventsReplayRequest>(R"({"session_id":"a","limit":1.5})"), "limit"));
  EXPECT_TRUE(has(refusal<R2CancelReplayRequest>("7"), "struct R2CancelReplayRequest"));

  // Start: every key optional, integer widths, params read as a request.
  EXPECT_EQ(refusal<R2StartReplayRequest>("{}"), "");
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value; one more must be refused, not
  // wrapped to 0.
  EXPECT_EQ(refusal<R2StartReplayRequest>(R"({"timeframe_minutes":4294967295})"), "");
  EXPECT_TRUE(has(refusal<R2StartReplayRequest>(R"({"timeframe_minutes":4294967296})"),
                  "timeframe_minutes"));
  // A fault inside the nested request is reported with the path to it, here starting with
  // "params.".
  const std::string params = refusal<R2StartReplayRequest>(R"({"params":{"hl_band_length":"x"}})");
  EXPECT_TRUE(has(params, "params.")) << params;
  // Whether empty params are accepted is compared with reading the nested record on its own, so
  // this check holds whichever of its keys are required.
  EXPECT_EQ(refusal<R2StartReplayRequest>(R"({"params":{}})").empty(),
            json::from_text<zu225_vavivavu::models::backtest::BacktestRequest>("{}").has_value());
}

// The kind decides how the value is read: -1 is refused as a bar index, while a negative market
// time is accepted. The order of the two keys does not matter, and extra keys are ignored.
TEST(ReplaySessionRecords, ReadTheSeekTargetByItsKind) {
  const auto seek = [](const std::string& target) {
    return R"({"session_id":"s","target":)" + target + "}";
  };
  const struct {
    const char* target;
    const char* part;
  } cases[] = {
      {R"({"kind":"bar_index","value":3})", ""},
      {R"({"value":3,"kind":"bar_index","extra":true})", ""},
      {R"({"kind":"market_time_i14","value":-20240101090000})", ""},
      {R"({"kind":"bar_index","value":-1})", "target"},
      {R"({"kind":"trade_date","value":1})", "unknown variant `trade_date`"},
      {R"({"kind":"bar_index"})", "missing field `value`"},
      {R"({"value":1})", "missing field `kind`"},
      {R"({"kind":5,"value":1})", "variant identifier"},
      {R"([1])", "internally tagged enum R2SeekTarget"},
      {R"({"kind":"bar_index","kind":"bar_index","value":1})", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    const std::string r = refusal<R2SeekReplayRequest>(seek(c.target));
    if (*c.part == '\0') {
      EXPECT_EQ(r, "") << c.target;
    } else {
      EXPECT_TRUE(has(r, c.part)) << c.target << " -> " << r;
    }
  }
  // Besides the unknown kind, the refusal must list both kinds that are accepted.
  const std::string unknown = refusal<R2SeekReplayRequest>(seek(R"({"kind":"trade_date","value":1})"));
  EXPECT_TRUE(has(unknown, "bar_index") && has(unknown, "market_time_i14")) << unknown;
  EXPECT_TRUE(has(refusal<R2SeekReplayRequest>(R"({"session_id":"s","max_seek_steps":1})"),
                  "missing field `target`"));

  // The value stands before the kind here, yet must still end up in the variant the kind names.
  auto read = json::from_text<R2SeekReplayRequest>(seek(R"({"value":9,"kind":"market_time_i14"})"));
  ASSERT_TRUE(read);
  ASSERT_TRUE(std::holds_alternative<R2SeekMarketTime>(read->target));
  EXPECT_EQ(std::get<R2SeekMarketTime>(read->target).value, 9);
}

// Unset optionals are written as null instead of being left out. The texts are compared literally,
// so moving a key in a record breaks these checks.
TEST(ReplaySessionRecords, AnswersWriteEveryKeyInOrder) {
  EXPECT_EQ(json::to_text(R2ReplayStateSnapshotHttp{}),
            R"({"current_datetime_i14":null,"current_bar_index":null,"total_bars":null,)"
            R"("event_count":0,"active_position":null,"hl_band_high":null,"hl_band_low":null})");
  R2CancelReplayResponse cancel;
  cancel.session_id = "s";
  cancel.run_id = "r";
  cancel.status = "cancelled";
  EXPECT_EQ(json::to_text(cancel),
            R"({"session_id":"s","run_id":"r","status":"cancelled","cancelled_at_bar_index":null,)"
            R"("total_event_count":0})");
  R2EventsReplayResponse events;
  // Only the start is compared, up to where the nested current_state object opens.
  const std::string text = json::to_text(events);
  EXPECT_TRUE(text.starts_with(R"({"session_id":"","run_id":"","status":"","events":[],)"
                               R"("next_cursor":null,"has_more":false,"total_event_count":0,)"
                               R"("current_state":{)"))
      << text;
  R2StartReplayResponse start;
  start.limits.max_concurrent_sessions = 100;
  EXPECT_TRUE(has(json::to_text(start), R"("limits":{"max_concurrent_sessions":100,"max_events":null})"));
  EXPECT_TRUE(has(json::to_text(start), R"("total_bars":null,"replay_mode":"")"));
}

// ---------------------------------------------------------------------------

class ReplaySessionRoutes : public ::testing::Test {
 protected:
  ReplaySessionRoutes() : state(local_state::testing::make_state(dir.path())) {}
  // The tests hold the server in a local variable, so it is destroyed before the fixture's state
  // and directory.
  std::unique_ptr<RunningServer> serve() {
    return std::make_unique<RunningServer>(api_router(state), dir.path() / "frontend");
  }
  uint32_t busy() const { return state.auto_import->busy_requests.load(); }

  // Must stay declared before the state: members are built in this order and destroyed in reverse,
  // so the directory exists when make_state gets its path and outlives the state.
  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
};

constexpr const char* kNotFound = R"({"error":"not_found","message":"Not Found"})";

// The session id makes no difference, not even an empty one: once the body is read, the answer is
// the same 404 text.
TEST_F(ReplaySessionRoutes, EveryAcceptedBodyIsNotFound) {
  auto s = serve();
  Answer start = post_json(s->port(), "/api/r2/replay/session/start", "{}");
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(start.body, kNotFound);
  const struct {
    const char* route;
    const char* body;
  } accepted[] = {
      {"step", R"({"session_id":"anything","bar_count":3})"},
      {"events", R"({"session_id":""})"},
      {"finish", R"({"session_id":"x"})"},
      {"cancel", R"({"session_id":"x"})"},
      {"seek", R"({"session_id":"x","target":{"kind":"bar_index","value":1}})"},
  };
  for (const auto& c : accepted) {
    Answer a = post_json(s->port(), std::string("/api/r2/replay/session/") + c.route, c.body);
    EXPECT_EQ(a.status, 404) << c.route;
    EXPECT_EQ(a.body, kNotFound) << c.route;
  }
  EXPECT_EQ(busy(), 0u);
}

// These refusals show that the 404 of the test above comes after the body was read: broken JSON
// gives 400, a wrong content type 415 and a missing key 422.
TEST_F(ReplaySessionRoutes, BodiesAreReadBeforeTheHandler) {
  auto s = serve();
  for (const char* route : {"start", "step", "events", "finish", "cancel", "seek"}) {
    const std::string target = std::string("/api/r2/replay/session/") + route;
    EXPECT_EQ(post_json(s->port(), target, "{not json").status, 400) << route;
    EXPECT_EQ(post_json(s->port(), target, "{}", "text/plain").status, 415) << route;
    Call get;
    get.target = target;
    // A GET on the same path must not be 404, so the path itself is known to the server.
    EXPECT_NE(fetch(s->port(), get).status, 404) << route;
  }
  // "start" is left out because its keys are all optional, so "{}" is accepted there.
  for (const char* route : {"step", "events", "finish", "cancel", "seek"}) {
    Answer a = post_json(s->port(), std::string("/api/r2/replay/session/") + route, "{}");
    EXPECT_EQ(a.status, 422) << route;
    EXPECT_TRUE(has(a.body, "session_id")) << a.body;
  }
  Answer no_target = post_json(s->port(), "/api/r2/replay/session/seek", R"({"session_id":"x"})");
  EXPECT_EQ(no_target.status, 422);
  EXPECT_TRUE(has(no_target.body, "target")) << no_target.body;
  EXPECT_EQ(busy(), 0u);
}

}  // namespace
}  // namespace kovalin::server
