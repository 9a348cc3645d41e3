/*
 * Tests the optimise and walk-forward handlers, mainly by calling them directly with a fake engine
 * in the run options, so that a test decides when a run counts, blocks, throws or ends. Bodies are
 * built as JSON text, read into the request type and handed to the handler, and await turns the
 * Reply into a Response. Both kinds of run, the progress and cancel handlers and the tests share
 * one record, state.optimize_progress, so a run must leave it idle or the next check fails. The
 * last two tests check how bodies are read, through the router and through read_json.
 */
#include "server/optimize_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../local_state_fixture.hpp"
#include "await_reply.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::server {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace optimizer = zu225_vavivavu::engine::local::optimizer;
using zu225_vavivavu::platform::civil_time::Date;

// Members only, without braces: body_of and the route tests add the braces and may append more
// members after a comma.
constexpr std::string_view kBase =
    R"("hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,"timeframe_minutes":1)";
constexpr std::string_view kRanges = R"("param_ranges":[{"name":"stop_loss","from":100,"to":200,"step":50}])";
// Compared as whole text, so the key order matters as well as the zero counters and the cleared
// flag.
constexpr std::string_view kIdle = R"({"cancel_requested":false,"completed":0,"status":0,"total":0})";

// A body that does not parse is recorded as a failure and a default T is returned, so the calling
// expression can go on. ASSERT macros cannot be used here because they need a void function.
template <class T>
T read(const std::string& text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

/// An optimisation (or walk-forward) body over a valid base with `base_extra`
/// in the base and `extra` at the top level.
std::string body_of(const std::string& base_extra = "", const std::string& extra = "") {
  // The comma is added only with extra members, since a trailing one is not valid JSON. With
  // base_extra "entry_signal":17 the result is
  // {"base_params":{...,"entry_signal":17},"param_ranges":[...]}.
  std::string base = "{" + std::string(kBase) + (base_extra.empty() ? "" : "," + base_extra) + "}";
  return "{\"base_params\":" + base + "," + std::string(kRanges) +
         (extra.empty() ? "" : "," + extra) + "}";
}

/// Polls `pred` until it holds. No time limit: on a loaded machine the run
/// may take any time to get there, and one that never does is a hang the
/// test runner's own time-out ends.
template <class Pred>
bool eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

Request post(std::string path, std::string body) {
  Request req;
  req.method = Method::Post;
  req.path = std::move(path);
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  return req;
}

// Gives each test its own state over minute bars. The directory is declared before the state, so
// it is destroyed after it.
struct OptimizeApi : ::testing::Test {
  zu225_vavivavu::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());

  void SetUp() override {
    // Five days of synthetic minute bars, 11 to 15 March 2024. No one-second source is set here,
    // and the journal refusal below depends on that.
    synthetic::Options o;
    o.first = Date{2024, 3, 11};
    o.last = Date{2024, 3, 15};
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(synthetic::minute_bars(o)));
  }

  std::string progress() { return optimize_progress_handler(state).body; }
  // The Reply may stand for a run that is still going, so a test can look at the shared record
  // before it awaits the answer.
  Reply optimize(const std::string& body, const OptimizeRunOptions& options) {
    return run_optimize_handler(state, read<OptimizationRequest>(body), options);
  }
  Reply walk_forward(const std::string& body, const WfoRunOptions& options) {
    return run_wfo_handler(state, read<WfoRequest>(body), options);
  }
};

TEST_F(OptimizeApi, WithoutARunProgressIsIdleAndCancelChangesNothing) {
  EXPECT_EQ(progress(), kIdle);
  const Response r = optimize_cancel_handler(state);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"no running optimization","ok":false})");
  EXPECT_EQ(progress(), kIdle);

  // A run whose caller went away left its final status: still no run to stop.
  state.optimize_progress->status.store(local_state::OptimizeProgress::kCancelled);
  EXPECT_EQ(optimize_cancel_handler(state).body, R"({"message":"no running optimization","ok":false})");
  // A refused cancel must not leave the flag raised, as there is no run to read it.
  EXPECT_FALSE(state.optimize_progress->cancel_requested.load());
}

TEST_F(OptimizeApi, ARunHoldsTheRecordRefusesASecondRunAndStopsOnCancel) {
  // Atomic because the engine sets it on another thread while the test goes on.
  std::atomic<bool> saw_cancel{false};
  OptimizeRunOptions options;
  // Loops until the cancel flag is raised, which keeps the run open for the checks below. The
  // locals are captured by reference, so they have to outlive the run; awaiting the first reply
  // ensures that.
  options.engine = [&](const OptimizationRequest&, const BacktestRunContext& context,
                       std::atomic<uint64_t>* completed, const std::atomic<bool>* cancel) {
    EXPECT_FALSE(context.bars.empty());
    while (!cancel->load()) {
      // Stops counting at 2, so the number stays put while the test compares it.
      if (completed->load() < 2) completed->fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_cancel = true;
    OptimizationResult result;
    result.cancelled = true;
    result.total_combinations = 3;
    return result;
  };
  const std::string body = body_of();
  Reply first = optimize(body, options);
  ASSERT_TRUE(first.later);
  // Worked out from the same body with the optimiser's own count, so a changed range in kRanges
  // needs no new number here.
  const uint64_t planned = optimizer::count_total_evaluations(read<OptimizationRequest>(body));
  // Once the engine has counted to 2 it is surely inside the run, and the status and total can be
  // read without a race.
  ASSERT_TRUE(eventually([&] { return state.optimize_progress->completed.load() == 2; }));
  auto shown = json::parse(progress());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(json::to_text(*shown->find("status")), "1");
  EXPECT_EQ(json::to_text(*shown->find("total")), std::to_string(planned));
  EXPECT_EQ(json::to_text(*shown->find("completed")), "2");

  // Neither kind of run may join: the answer changes nothing of the first.
  const std::string busy = R"({"error":")" + std::string(kOptimizeBusy) + R"("})";
  // No fake engine is passed: the refusal is expected while the first run still loops.
  const Response second = await(optimize(body, {}));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, busy);
  const Response wfo = await(walk_forward(body, {}));
  EXPECT_EQ(wfo.status, 409);
  EXPECT_EQ(wfo.body, busy);
  // Starting a run would have reset these, so unchanged values show that the refused runs never
  // touched the record.
  EXPECT_EQ(state.optimize_progress->completed.load(), 2u);
  EXPECT_EQ(state.optimize_progress->total.load(), planned);

  // Must come before the first reply is awaited: the engine leaves its loop only on this flag, and
  // the await would otherwise not return.
  const Response cancel = optimize_cancel_handler(state);
  EXPECT_EQ(cancel.body, R"({"message":"cancel requested","ok":true})");
  const Response answer = await(std::move(first));
  EXPECT_TRUE(saw_cancel);
  // A cancelled run is still a success with a result; only the cancelled member tells it from a
  // finished one.
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = json::parse(answer.body);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json::to_text(*result->find("cancelled")), "true");
  EXPECT_EQ(progress(), kIdle);
}

TEST_F(OptimizeApi, FailuresAndRefusalsLeaveTheRecordIdle) {
  OptimizeRunOptions throwing;
  throwing.engine = [](const OptimizationRequest&, const BacktestRunContext&,
                       std::atomic<uint64_t>*, const std::atomic<bool>*) -> OptimizationResult {
    throw std::runtime_error("boom");
  };
  // An exception in the engine becomes a 500 with its text after the fixed prefix, and the record
  // is released all the same.
  Response r = await(optimize(body_of(), throwing));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"最適化実行エラー: boom"})");
  EXPECT_EQ(progress(), kIdle);

  // The throwing engine doubles as a check: had it been reached, the answer would be a 500 with
  // "boom" instead of this 400.
  r = await(optimize(body_of(R"("entry_signal":17,"journal_id":1)"), throwing));
  EXPECT_EQ(r.status, 400) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_text(*v->find("reason")), R"("trade_journal_requires_1s_bars")");
  // Rebuilding the text from the parsed message proves there are just these two members in this
  // order, without copying the long message.
  EXPECT_EQ(r.body, R"({"error":")" + *v->find("error")->as_string() +
                        R"(","reason":"trade_journal_requires_1s_bars"})");
  // Finding the text at position 0 makes this a prefix test.
  EXPECT_EQ(v->find("error")->as_string()->rfind("売買記録での最適化は1秒足データを使用しますが、", 0), 0u)
      << r.body;
  EXPECT_NE(r.body.find("［配布データ更新］"), std::string::npos) << r.body;
  EXPECT_EQ(progress(), kIdle);

  // The start is later than the bars and also later than the end, so no bar is left and the run is
  // refused before the engine.
  r = await(optimize(body_of(R"("start_date":"2024-04-20","end_date":"2024-03-12")"), throwing));
  EXPECT_EQ(r.body, R"({"error":"No market data found"})");
  EXPECT_EQ(progress(), kIdle);

  WfoRunOptions refusing;
  refusing.engine = [](const WfoRequest&, const BacktestRunContext&, std::atomic<uint64_t>*,
                       std::atomic<uint64_t>* total, const std::atomic<bool>*)
      -> zu225_vavivavu::platform::result::Result<WfoResult> {
    // Writes a total before refusing, so the idle check afterwards also covers a value set by the
    // engine itself.
    total->store(6);
    return std::unexpected(std::string("data period too short for requested folds"));
  };
  r = await(walk_forward(body_of(), refusing));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"data period too short for requested folds"})");
  EXPECT_EQ(progress(), kIdle);

  // Asking for one-second bars does not help: the journal signal is refused for walk-forward, and
  // the text shows that the fake engine did not give this answer.
  r = await(walk_forward(body_of(R"("entry_signal":17,"use_1s_bar":true)"), refusing));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"売買記録では期間分割検証（WFO）は使えません。"})");
}

TEST_F(OptimizeApi, JournalVerificationRunsOnTheAttachedEntriesOrPassesTheRefusalOn) {
  // An empty source is enough, as the engine below only checks that the pointer is set.
  auto source = zu225_vavivavu::engine::bars_1s::Bars1sSource::from_bars({});
  ASSERT_TRUE(source.has_value()) << source.error();
  state.bars_1s =
      std::make_shared<const zu225_vavivavu::engine::bars_1s::Bars1sSource>(std::move(*source));
  auto entries = std::make_shared<const zu225_vavivavu::models::backtest::JournalEntries>(
      zu225_vavivavu::models::backtest::JournalEntries{{.row_id = 9}});
  bool refuse = true;
  OptimizeRunOptions options;
  // Reads refuse by reference, so flipping it between the two runs changes the outcome under the
  // same options.
  options.attach_journal = [&](const LocalAppState&, BacktestRequest& request)
      -> std::expected<trade_journal_api::AttachedJournal, ErrorResponse> {
    if (refuse) {
      json::Object body;
      body.emplace("error", json::Value("売買記録が選択されていません"));
      return std::unexpected(ErrorResponse{400, json::Value(std::move(body))});
    }
    request.journal_candidates = entries;
    trade_journal_api::AttachedJournal s;
    s.outcome.candidates = *entries;
    s.outcome.row_count = 1;
    return s;
  };
  bool got_entries = false;
  options.engine = [&](const OptimizationRequest& request, const BacktestRunContext& context,
                       std::atomic<uint64_t>*, const std::atomic<bool>*) {
    // Compares shared pointers, so it asks for the very same entries and not an equal copy. They
    // must arrive both in the request and in the context the engine works from.
    got_entries = request.base_params.journal_candidates == entries &&
                  context.request.journal_candidates == entries && context.source_1s != nullptr;
    return OptimizationResult{};
  };
  Response r = await(optimize(body_of(R"("entry_signal":17)"), options));
  EXPECT_EQ(r.status, 400);
  // The status and body of the hook's refusal come out unchanged.
  EXPECT_EQ(r.body, R"({"error":"売買記録が選択されていません"})");
  EXPECT_EQ(progress(), kIdle);

  refuse = false;
  r = await(optimize(body_of(R"("entry_signal":17,"journal_id":4)"), options));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(got_entries);
  EXPECT_EQ(progress(), kIdle);
}

TEST_F(OptimizeApi, AWalkForwardRunReportsTheEngineTotalAndAnswersItsResult) {
  std::atomic<bool> release{false};
  WfoRunOptions options;
  options.engine = [&](const WfoRequest&, const BacktestRunContext& context, std::atomic<uint64_t>* done,
                       std::atomic<uint64_t>* total, const std::atomic<bool>*)
      -> zu225_vavivavu::platform::result::Result<WfoResult> {
    EXPECT_FALSE(context.bars.empty());
    // The total is stored before the count. A test thread that sees 5 completed therefore also
    // sees the total of 12.
    total->store(12);
    done->store(5);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WfoResult result;
    result.total_folds = 4;
    return result;
  };
  Reply run = walk_forward(body_of("", R"("optimize_months":3,"test_months":1)"), options);
  ASSERT_TRUE(eventually([&] { return state.optimize_progress->completed.load() == 5; }));
  EXPECT_EQ(progress(), R"({"cancel_requested":false,"completed":5,"status":1,"total":12})");
  // The engine waits for this, so it has to be set before the await.
  release = true;
  const Response r = await(std::move(run));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("total_folds":4)"), std::string::npos) << r.body;
  EXPECT_EQ(progress(), kIdle);
}

// ---------------------------------------------------------------------------
// Request bodies read through the routes

TEST_F(OptimizeApi, NestedRecordsAreReportedWithTheirFieldPaths) {
  const Router router = api_router(state);
  // A complete group placed first, so the faulty one after it is number 1 and the path must show
  // the right index.
  const std::string group = R"({"logic":"and","indicators":[],"candles":[]})";
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  // Left open on purpose: each backtest case adds its members and the closing brace. Its groups
  // sit at the top level, while the other two routes nest them under base_params, hence the longer
  // paths.
  const std::string backtest = "{" + std::string(kBase);
  const std::vector<Case> cases = {
      {"/api/backtest/run", backtest + R"(,"filter_groups":[)" + group + R"(,{"indicators":[]}]})",
       "filter_groups[1]: missing field `logic`"},
      {"/api/optimize/run", body_of(R"("filter_groups":[)" + group + R"(,{"candles":[]}])"),
       "base_params.filter_groups[1]: missing field `logic`"},
      {"/api/wfo/run", body_of(R"("filter_groups":[)" + group + R"(,{"candles":[]}])"),
       "base_params.filter_groups[1]: missing field `logic`"},
      {"/api/backtest/run", backtest + R"(,"filter_groups":[{"logic":"and","logic":"and"}]})",
       "filter_groups[0]: duplicate field `logic`"},
      {"/api/backtest/run", backtest + R"(,"filter_groups":[{"Logic":"and"}]})",
       "filter_groups[0]: missing field `logic`"},
      {"/api/optimize/run",
       body_of("", R"("entry_patterns":[{"id":"a","entry_signal":3,"ir_start":"09:00"}])"),
       "entry_patterns[0]: missing field `ir_end`"},
  };
  for (const Case& c : cases) {
    Request req = post(c.path, c.body);
    const Response r = await(router.dispatch(req));
    EXPECT_EQ(r.status, 422) << c.body << "\n" << r.body;
    // Only the start is compared, so the column number may vary from case to case.
    EXPECT_EQ(r.body.rfind(prefix + c.message + " at line 1 column ", 0), 0u) << c.body << "\n" << r.body;
  }
  // Bodies that fail to read must not have claimed the record.
  EXPECT_EQ(progress(), kIdle);
}

TEST_F(OptimizeApi, MissingWeightsAndUnknownExitKeysAreRead) {
  auto read_body = [](const std::string& body) {
    return read_json<OptimizationRequest>(post("/api/optimize/run", body));
  };
  // Each missing weight takes its own default, and the rest are not rescaled: with pnl set to 50
  // the five weights add up to 115, not 100.
  auto empty = read_body(body_of("", R"("composite_weights":{})"));
  ASSERT_TRUE(empty.has_value()) << empty.error().body;
  EXPECT_EQ(empty->composite_weights, (optimizer::CompositeWeights{35, 25, 20, 15, 5}));
  auto pnl = read_body(body_of("", R"("composite_weights":{"pnl":50})"));
  ASSERT_TRUE(pnl.has_value()) << pnl.error().body;
  EXPECT_EQ(pnl->composite_weights, (optimizer::CompositeWeights{50, 25, 20, 15, 5}));

  auto exits = read_json<BacktestRequest>(
      post("/api/backtest/run", "{" + std::string(kBase) +
                                    R"(,"exit_config":{"later":{"nested":{"x":[1,{"y":2}]}}}})"));
  ASSERT_TRUE(exits.has_value()) << exits.error().body;
  // The object is present though none of its keys is known, so the field is set and equals a
  // default config. The nested array and objects check that an unknown value is skipped whole.
  ASSERT_TRUE(exits->exit_config.has_value());
  EXPECT_EQ(*exits->exit_config, zu225_vavivavu::models::trading_rules::ExitConfig{});
}

}  // namespace
}  // namespace kovalin::server
