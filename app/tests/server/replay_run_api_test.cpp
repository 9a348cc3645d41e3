/*
 * Sends replay requests to the handler with fake r2 and r4 engines that record the job they are
 * handed, then checks the status, the error text and that job. The ReplayRun fixture turns JSON
 * members into a request, waits for the answer and keeps the last job in Seen. Both engines draw
 * on one permit, R2_REPLAY_LOCAL_SEMAPHORE, so several tests hold a run behind a promise and check
 * when the permit comes back. Two tests call the dry run's response builder directly, and the last
 * goes through the route with the real engines.
 */
#include "server/replay_run_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../local_state_fixture.hpp"
#include "await_reply.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using local_state::SessionList;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::visible_range::VisibleStart;
using zu225_vavivavu::platform::result::Result;
using zu225_vavivavu::r2::live::r4_live_driver::R4EntrySig;
using zu225_vavivavu::r2::live::r4_position_engine::R4Trade;
using zu225_vavivavu::r2::types::R2Direction;

// Text that is not JSON is recorded as a failure, and a null value is returned so that the caller
// can still compare.
json::Value body_of(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

std::string error_of(const Response& r) {
  const json::Value v = body_of(r);
  const json::Value* e = v.find("error");
  return e != nullptr && e->as_string() != nullptr ? std::string(*e->as_string()) : "<none>";
}

constexpr const char* kSettings =
    R"({"hl_band_length":3,"target_profit":300.0,"mintick":5.0,"timeframe_minutes":1,"entry_signal":1})";

// Builds a strategy from kSettings with another entry signal. The metadata is fixed, so two calls
// with the same signal give equal documents, which the precedence test relies on, and the strategy
// id shows up in the default run id.
sj::StrategySpec spec_of(int entry_signal) {
  std::string text = kSettings;
  // The searched text, "entry_signal":1 with its quotes, is 16 characters long. For signal 11 the
  // member becomes "entry_signal":11.
  text.replace(text.find("\"entry_signal\":1"), 16,
               "\"entry_signal\":" + std::to_string(entry_signal));
  auto request = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(request) << text;
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0TEST00000000000000000X";
  meta.name = "replay run";
  meta.created_at = "2026-05-16T10:00:00+09:00";
  meta.engine_version = "v2-2026.05";
  auto spec = sj::StrategySpec::from_backtest_request(request.value_or(BacktestRequest{}), meta);
  EXPECT_TRUE(spec) << text;
  return spec.value_or(sj::StrategySpec{});
}

/// `count` one-second bars from 2024-01-05 09:00:00 Japan time, rising by 5.
std::shared_ptr<const Bars1sSource> seconds_from_0900(int count) {
  std::vector<b1s::Bar1s> bars;
  // Seconds are added to the timestamp and not to the 14-digit number, so minutes carry: 60
  // seconds after 20240105090000 is 20240105090100, not 20240105090060.
  const int64_t start = *b1s::datetime_i14_to_utc_ts(20240105090000);
  for (int i = 0; i < count; ++i) {
    b1s::Bar1s b;
    b.datetime_i = b1s::utc_ts_to_datetime_i14(start + i);
    // Flat bars: with 120 of them the last price is 38000 + 5 * 119 = 38595.
    b.open = b.high = b.low = b.close = 38000 + 5 * i;
    bars.push_back(b);
  }
  auto source = Bars1sSource::from_bars(std::move(bars));
  EXPECT_TRUE(source);
  return std::make_shared<const Bars1sSource>(std::move(*source));
}

/// What a fake engine was handed.
struct Seen {
  int runs = 0;
  // Holds the latest job only; it stays empty until a fake engine has run.
  std::optional<ReplayRunJob> job;
};

// Takes the members without braces. A failed read is recorded and a default request goes on to the
// handler.
R2ReplayRunRequest request_of(const std::string& members) {
  auto read = json::from_text<R2ReplayRunRequest>("{" + members + "}");
  EXPECT_TRUE(read) << members << ": " << (read ? "" : read.error().text());
  return read.value_or(R2ReplayRunRequest{});
}

// The fake engines hold the Seen record through shared ownership instead of pointing at the
// fixture, so a run that outlasts its answer can still write to it.
struct ReplayRun : ::testing::Test {
  local_db::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  ReplayRunOptions options;
  /// The strategy every body carries unless it says otherwise.
  std::string strategy = R"("strategy":)" + json::to_text(spec_of(1));

  void SetUp() override {
    // Two minutes of seconds, in line with the two minute bars the r4 fake reports.
    state.bars_1s = seconds_from_0900(120);
    options.r2 = [seen = seen](ReplayRunJob job) -> Result<R2ReplayRunResponse> {
      ++seen->runs;
      R2ReplayRunResponse out;
      // The summary is filled from the job before the job is moved into Seen; the other way round
      // it would read a moved-from job.
      out.summary.run_id = job.run_id;
      out.summary.bars_processed = job.bars_1s.size();
      seen->job = std::move(job);
      return out;
    };
    options.r4 = [seen = seen](const ReplayRunJob& job) -> Result<R4ReplayDryRunOutput> {
      ++seen->runs;
      // The r4 engine gets the job by const reference, so this one copies it.
      seen->job = job;
      R4ReplayDryRunOutput out;
      out.family_name = "hl_band";
      out.minute_bars = 2;
      return out;
    };
  }

  // Waits for the answer, so tests that need a run in progress call the handler themselves.
  Response run(const std::string& members) {
    return await(run_r2_replay_handler_local(state, request_of(members), options));
  }
  Response run_with_strategy(const std::string& members) { return run(strategy + "," + members); }
};

TEST_F(ReplayRun, WithoutASecondsSourceEveryBodyIs503BeforeTheStrategyIsRead) {
  state.bars_1s = nullptr;
  for (const char* members :
       {R"("from":"2024-01-05","to":"2024-01-06")", R"("from":"x","to":"y","preset_id":"none")"}) {
    // The second body has unreadable dates and an unknown preset, yet gets the same 503: the
    // missing source is found first.
    const Response r = run(members);
    EXPECT_EQ(r.status, 503) << members;
    EXPECT_EQ(error_of(r), "saved 1s source が未設定です (= server 起動時 bars_1s_path 未指定)");
  }
  EXPECT_EQ(seen->runs, 0);
}

TEST_F(ReplayRun, RefusalsBeforeTheRun) {
  sj::StrategySpec us_holiday = spec_of(1);
  // The filters are optional in the document and have to exist before the holiday filter can be
  // set.
  if (!us_holiday.filters) us_holiday.filters.emplace();
  us_holiday.filters->us_holiday =
      zu225_vavivavu::models::backtest::UsHolidayFilterReq{"exclude", {}};
  sj::StrategySpec invalid = spec_of(1);
  // A timeframe of zero still travels through JSON, so the refusal comes from validating the
  // document and not from reading it.
  invalid.timeframe_minutes = 0;
  const std::string dates = R"("from":"2024-01-05","to":"2024-01-06")";
  struct Case {
    std::string members;
    uint16_t status;
    std::string error;  // a trailing '*' compares a prefix only
  };
  // The range is half-open, so its length is the difference of the dates: 1 January to 2 February
  // is 32 days, one over the limit, and to 2 March it is 31 + 29 + 1 = 61, as 2024 is a leap year.
  // Equal dates give an empty range and are refused too. A month of one digit and 30 February both
  // fail as dates.
  const Case cases[] = {
      {dates, 400, "strategy / preset_params / preset_id のいずれかが必要です"},
      {R"("preset_params":"settings",)" + dates, 400, "preset_params conversion failed: *"},
      {R"("preset_id":"no-such-preset",)" + dates, 404, "preset not found or not accessible"},
      {R"("strategy":)" + json::to_text(invalid) + "," + dates, 400,
       "StrategySpec validate 失敗: *"},
      {R"("strategy":)" + json::to_text(us_holiday) + "," + dates, 400,
       "米国休場フィルターは再生では使えません。米国休場を外してから実行してください。"},
      {strategy + R"(,"from":"2024-1-05","to":"2024-01-06")", 400, "from 日付不正: 2024-1-05"},
      {strategy + R"(,"from":"2024-01-05","to":"2024-02-30")", 400, "to 日付不正: 2024-02-30"},
      {strategy + R"(,"from":"2024-01-05","to":"2024-01-05")", 400,
       "from (2024-01-05) は to (2024-01-05) より前である必要があります (半開 [from, to))"},
      {strategy + R"(,"from":"2024-01-06","to":"2024-01-05")", 400,
       "from (2024-01-06) は to (2024-01-05) より前である必要があります (半開 [from, to))"},
      {strategy + R"(,"from":"2024-01-01","to":"2024-02-02")", 400,
       "range が上限を超えています (32 日 > 最大 31 日)"},
      {strategy + R"(,"from":"2024-01-01","to":"2024-03-02")", 400,
       "range が上限を超えています (61 日 > 最大 31 日)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const Response r = run(c.members);
    EXPECT_EQ(r.status, c.status);
    const std::string got = error_of(r);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
      // Something must follow the fixed prefix, so an answer that loses the detail fails here.
      EXPECT_GT(got.size(), c.error.size());
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // No case may have reached an engine.
  EXPECT_EQ(seen->runs, 0);
}

TEST_F(ReplayRun, DatesBeforeTheVisibleStartAreRefusedByTheVisibleCheck) {
  // The first visible day itself is allowed: a start on 3 January is refused, and one on 4 January
  // runs.
  state.visible_start->value = VisibleStart{0, "2024-01-04", true};
  const Response r = run_with_strategy(R"("from":"2024-01-03","to":"2024-01-05")");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "2024-01-04 より前は検証できません");
  EXPECT_EQ(run_with_strategy(R"("from":"2024-01-04","to":"2024-01-05")").status, 200);
}

TEST_F(ReplayRun, ThirtyOneDaysRunAndTheJobOwnsTheRangesSeconds) {
  // From 5 January to 5 February is 31 days, exactly the limit.
  const Response r = run_with_strategy(R"("from":"2024-01-05","to":"2024-02-05")");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(seen->job);
  EXPECT_EQ(seen->job->bars_1s.size(), 120u);
  // Without a run_id in the body the name is put together from the strategy id and the two dates.
  EXPECT_EQ(seen->job->run_id, "replay-01J0TEST00000000000000000X-2024-01-05-2024-02-05");
  EXPECT_EQ(seen->job->start_date, (ct::Date{2024, 1, 5}));
  // The body asked for nothing extra: the event limit takes its default, and events, warm-up and
  // session rows stay off.
  EXPECT_EQ(seen->job->event_limit, kReplayRunDefaultEventLimit);
  EXPECT_FALSE(seen->job->include_events);
  EXPECT_FALSE(seen->job->warmup_1m);
  EXPECT_EQ(seen->job->session_rows, nullptr);

  // The range ends before the day of the seconds: none of them.
  ASSERT_EQ(run_with_strategy(R"("from":"2024-01-04","to":"2024-01-05")").status, 200);
  // The end date is not part of the range, so the bars of 5 January are left out. A range without
  // seconds still runs.
  EXPECT_TRUE(seen->job->bars_1s.empty());
}

TEST_F(ReplayRun, RunIdEventLimitWarmUpAndSessionRowsReachTheJob) {
  std::vector<OhlcBar> minutes;
  // Japan midnight of 2024-01-03, 01-04 and 01-05.
  for (uint32_t d = 3; d <= 5; ++d) {
    // Japan is nine hours ahead of UTC, so midnight on 4 January is stored as 15:00 on 3 January,
    // the time checked for the last warm-up bar below.
    minutes.push_back(synthetic::flat_bar(ct::DateTime{{2024, 1, d}, 0, 0, 0}, 38000));
  }
  state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(minutes));
  // Row times are UTC. Of the four rows built with it, the first ends a minute before the range
  // starts and the last starts a second after it ends, so both are dropped. The second ends
  // exactly at the start and the third starts exactly at the end, and these two are kept.
  auto row = [](ct::DateTime start, ct::DateTime end) {
    SessionBoundaryRow r;
    r.session_type = "day";
    r.start_datetime = start;
    r.end_datetime = end;
    return r;
  };
  // The range [2024-01-05, 2024-01-06) Japan is [01-04 15:00, 01-05 15:00) UTC.
  state.sessions->value = std::make_shared<const SessionList>(SessionList{
      row({{2024, 1, 3}, 0, 0, 0}, {{2024, 1, 4}, 14, 59, 0}),
      row({{2024, 1, 4}, 0, 0, 0}, {{2024, 1, 4}, 15, 0, 0}),
      row({{2024, 1, 5}, 15, 0, 0}, {{2024, 1, 5}, 20, 0, 0}),
      row({{2024, 1, 5}, 15, 0, 1}, {{2024, 1, 5}, 20, 0, 0}),
  });
  const Response r = run_with_strategy(
      R"("from":"2024-01-05","to":"2024-01-06","run_id":"mine","event_limit":60000,)"
      R"("include_events":true,"warmup":true,"session":true)");
  ASSERT_EQ(r.status, 200) << r.body;
  // Refers into Seen, so the next run changes what it shows; the checks on this job have to come
  // before that run.
  const ReplayRunJob& job = *seen->job;
  EXPECT_EQ(job.run_id, "mine");
  // A limit of 60000 is lowered to the maximum without an error.
  EXPECT_EQ(job.event_limit, kReplayRunMaxEventLimit);
  EXPECT_TRUE(job.include_events);
  ASSERT_TRUE(job.warmup_1m);
  // The bars before the start only: the one at the start is the range's.
  ASSERT_EQ(job.warmup_1m->size(), 2u);
  EXPECT_EQ(job.warmup_1m->back().datetime, (ct::DateTime{{2024, 1, 3}, 15, 0, 0}));
  ASSERT_NE(job.session_rows, nullptr);
  ASSERT_EQ(job.session_rows->size(), 2u) << "ends at the start and starts at the end are in";
  EXPECT_EQ(job.session_rows->at(0).start_datetime, (ct::DateTime{{2024, 1, 4}, 0, 0, 0}));
  EXPECT_EQ(job.session_rows->at(1).start_datetime, (ct::DateTime{{2024, 1, 5}, 15, 0, 0}));
  EXPECT_EQ(body_of(r).find("summary")->find("run_id")->as_string()->c_str(), std::string("mine"));

  ASSERT_EQ(run_with_strategy(R"("from":"2024-01-05","to":"2024-01-06","event_limit":0)").status,
            200);
  // Zero is kept as asked and is not taken for a missing limit, which would give the default.
  EXPECT_EQ(seen->job->event_limit, 0u);
}

TEST_F(ReplayRun, TheStrategyWinsOverSettingsAndPresetsAndSettingsOverPresets) {
  // An unknown preset id beside a document is never looked up.
  Response r =
      run_with_strategy(R"("preset_id":"no-such-preset","from":"2024-01-05","to":"2024-01-06")");
  ASSERT_EQ(r.status, 200) << r.body;
  // The document sent in the body reaches the engine unchanged.
  EXPECT_EQ(seen->job->strategy, spec_of(1));

  r = run(std::string(R"("preset_params":)") + kSettings +
          R"(,"preset_id":"no-such-preset","from":"2024-01-05","to":"2024-01-06")");
  ASSERT_EQ(r.status, 200) << r.body;
  // Settings sent inline have no name of their own, so a fixed one is used. The unknown preset id
  // beside them would have given a 404 had it been looked up.
  EXPECT_EQ(seen->job->strategy.name, "inline_preset_params");
  EXPECT_EQ(seen->job->run_id.substr(0, 7), "replay-");

  // A stored preset: its id, name and time make the document.
  std::optional<std::string> id;
  {
    // The inner braces release the database lock before the run, which has to read the preset from
    // the same database.
    local_state::DbLock db(*state.db);
    auto created = local_db::create_preset(db.conn(), "mine", *json::parse(kSettings));
    ASSERT_TRUE(created) << created.error();
    id = created->id;
  }
  r = run(R"("preset_id":")" + *id + R"(","from":"2024-01-05","to":"2024-01-06")");
  ASSERT_EQ(r.status, 200) << r.body;
  // The name given when the preset was stored shows that the document came from it.
  EXPECT_EQ(seen->job->strategy.name, "mine");
}

TEST_F(ReplayRun, OnlyTheExactNameR4SelectsTheDryRun) {
  // Other spellings are not refused but fall back to r2: a capital letter, a trailing space, null
  // and a missing member all select it.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"engine":"r4")", "r4"},
      {R"(,"engine":"R4")", "r2"},
      {R"(,"engine":"r4 ")", "r2"},
      {R"(,"engine":null)", "r2"},
      {"", "r2"},
      {R"(,"engine":"r2")", "r2"},
  };
  for (const auto& [engine, want] : cases) {
    const Response r = run_with_strategy(R"("from":"2024-01-05","to":"2024-01-06")" + engine);
    ASSERT_EQ(r.status, 200) << engine << r.body;
    const json::Value answer = body_of(r);
    const json::Value* caveats = answer.find("caveats");
    // The dry run is recognised by its single caveat, which the r2 fake never sets.
    const bool r4 =
        caveats->as_array()->size() == 1 && *caveats->as_array()->at(0).as_string() == kR4Caveat;
    EXPECT_EQ(r4 ? "r4" : "r2", want) << engine;
  }
}

TEST_F(ReplayRun, EngineFailuresAndAbnormalEnds) {
  // An empty engine leaves the one already in the options, so each case names only what it tests.
  // An error returned by r2 is a 500 but one returned by r4 is a 400, while an exception is a 500
  // for both with its own text.
  struct Case {
    const char* engine;
    R2ReplayEngine r2;
    R4ReplayEngine r4;
    uint16_t status;
    std::string error;
  };
  const Case cases[] = {
      {"r2", [](ReplayRunJob) -> Result<R2ReplayRunResponse> { return std::unexpected("bad bar"); },
       nullptr, 500, "r2 replay 実行エラー: bad bar"},
      {"r2", [](ReplayRunJob) -> Result<R2ReplayRunResponse> { throw std::runtime_error("boom"); },
       nullptr, 500, "r2 replay 実行が異常終了しました: boom"},
      {"r4", nullptr,
       [](const ReplayRunJob&) -> Result<R4ReplayDryRunOutput> {
         return std::unexpected("no kind");
       },
       400, "R4LiveDriver 構築/実行エラー: no kind"},
      {"r4", nullptr,
       [](const ReplayRunJob&) -> Result<R4ReplayDryRunOutput> {
         throw std::runtime_error("boom");
       },
       500, "r4 dry-run が異常終了しました: boom"},
  };
  for (const Case& c : cases) {
    if (c.r2) options.r2 = c.r2;
    if (c.r4) options.r4 = c.r4;
    const Response r = run_with_strategy(R"("from":"2024-01-05","to":"2024-01-06","engine":")" +
                                         std::string(c.engine) + "\"");
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST_F(ReplayRun, ASecondRunIsRefusedAtOnceAndTheNextIsTakenAfterTheAnswer) {
  auto release = std::make_shared<std::promise<void>>();
  // Copied before options.r2 is replaced, so the blocking engine can still call the recording one.
  auto inner = options.r2;
  // A shared future is needed because the stored callable must be copyable, which a plain future
  // is not. It also stays ready once set, so later runs pass straight through.
  options.r2 = [gate = release->get_future().share(), inner](ReplayRunJob job) {
    gate.wait();
    return inner(std::move(job));
  };
  const std::string body = strategy + R"(,"from":"2024-01-05","to":"2024-01-06")";
  Reply first = run_r2_replay_handler_local(state, request_of(body), options);
  // The handler has returned while the engine still waits, so the permit is taken.
  ASSERT_TRUE(first.later);

  ReplayRunOptions idle = options;
  // Its engine would block on the same gate, so an answer at this point means that the run was
  // refused before it began.
  const Response second = await(run_r2_replay_handler_local(state, request_of(body), idle));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(error_of(second), "r2 replay 同時実行上限に達しました。後で再試行してください");
  // The permit is asked for before the dates are read.
  EXPECT_EQ(run(strategy + R"(,"from":"x","to":"y")").status, 429);

  // Opens the gate; the first answer cannot arrive without it.
  release->set_value();
  EXPECT_EQ(await(first).status, 200);
  // Uses the same blocking options, but the gate is already open, and the permit is back by the
  // time the first answer has been read.
  EXPECT_EQ(run(body).status, 200);
  // The two refused requests never reached the engine.
  EXPECT_EQ(seen->runs, 2);
}

TEST_F(ReplayRun, ARunWhoseClientWentAwayKeepsThePermitUntilItEnds) {
  // One round for each engine, as both must hold the same permit.
  for (const std::string engine : {"", R"(,"engine":"r4")"}) {
    SCOPED_TRACE(engine);
    // New promises for each round, because a promise can be set only once.
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    const auto gate = release->get_future().share();
    auto inner_r2 = options.r2;
    auto inner_r4 = options.r4;
    // Only this copy blocks. The requests below use the untouched options, since a second run
    // through the blocking engine would set the entered promise twice and throw.
    ReplayRunOptions blocked = options;
    blocked.r2 = [gate, entered, inner_r2](ReplayRunJob job) {
      entered->set_value();
      gate.wait();
      return inner_r2(std::move(job));
    };
    blocked.r4 = [gate, entered, inner_r4](const ReplayRunJob& job) {
      entered->set_value();
      gate.wait();
      return inner_r4(job);
    };
    const std::string body = strategy + R"(,"from":"2024-01-05","to":"2024-01-06")" + engine;
    Reply first = run_r2_replay_handler_local(state, request_of(body), blocked);
    ASSERT_TRUE(first.later);
    // Makes sure the engine is already at work when the client leaves, so that an abandoned run is
    // tested and not one that has yet to start.
    entered->get_future().wait();
    // The client gives up: the run computes on, and so it still counts.
    first.later->abandon();
    first.later.reset();
    EXPECT_EQ(run(body).status, 429);

    release->set_value();
    // The permit comes back once the run has ended; waiting for it orders
    // this thread after the run.
    R2_REPLAY_LOCAL_SEMAPHORE.acquire();
    // Handed straight back, or the run below would be refused with a 429.
    R2_REPLAY_LOCAL_SEMAPHORE.release();
    EXPECT_EQ(run(body).status, 200);
  }
}

TEST_F(ReplayRun, ATimedOutRunAnswers504AndGivesThePermitUpWhileItGoesOn) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<size_t>>();
  // The gate stays shut until the end of the test, so even this short limit is certain to run out
  // before the engine returns.
  options.timeout = std::chrono::milliseconds(1);
  auto blocked_r2 = [gate = release->get_future().share(), finished](ReplayRunJob job) {
    gate.wait();
    // Read after the gate opens, long after the 504 was sent, to show that the job's bars outlive
    // the request.
    finished->set_value(job.bars_1s.size());
    return Result<R2ReplayRunResponse>(R2ReplayRunResponse{});
  };
  options.r2 = blocked_r2;
  const std::string body = strategy + R"(,"from":"2024-01-05","to":"2024-01-06")";
  const Response r = run(body);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(error_of(r), "r2 replay がタイムアウトしました (120 秒超過)");

  // The abandoned run still holds its gate; a new one is accepted meanwhile.
  options.timeout = kReplayRunTimeout;
  // A separate record, so that the count covers the new run alone.
  auto quick = std::make_shared<Seen>();
  options.r2 = [quick](ReplayRunJob) -> Result<R2ReplayRunResponse> {
    ++quick->runs;
    return R2ReplayRunResponse{};
  };
  // Accepted although the first engine still waits: a timeout gives the permit back at once,
  // unlike a client that leaves.
  EXPECT_EQ(run(body).status, 200);
  EXPECT_EQ(quick->runs, 1);

  // The same for the dry run's text.
  options.timeout = std::chrono::milliseconds(1);
  // The dry run gets a gate of its own, so the two held runs can be ended independently.
  auto release_r4 = std::make_shared<std::promise<void>>();
  options.r4 = [gate = release_r4->get_future().share()](const ReplayRunJob&) {
    gate.wait();
    return Result<R4ReplayDryRunOutput>(R4ReplayDryRunOutput{});
  };
  const Response r4 = run(body + R"(,"engine":"r4")");
  EXPECT_EQ(r4.status, 504);
  EXPECT_EQ(error_of(r4), "r4 dry-run がタイムアウトしました (120 秒超過)");

  // Both gates have to be opened, or the two runs left behind would wait for ever.
  release->set_value();
  release_r4->set_value();
  auto done = finished->get_future();
  // Waits for the first run to end before the test does, and checks that all 120 bars were still
  // there.
  EXPECT_EQ(done.get(), 120u) << "the run kept its own copy of the seconds";
}

// ---------------------------------------------------------------------------
// The dry run's answer

R4Trade trade_at(int64_t in, int64_t out) {
  R4Trade t;
  t.exit_reason = "time_expire";
  t.entry_price = 38000;
  t.entry_datetime_i14 = in;
  t.exit_price = 38005;
  t.exit_datetime_i14 = out;
  t.direction = R2Direction::Short;
  return t;
}

// The nine events are four for each of the two trades and one for the rejected signal, 2 * 4 + 1;
// the next test has one trade and one rejected signal, hence 5.
TEST(R4ReplayResponse, SummaryCaveatAndTheCutOfTheEvents) {
  R4ReplayDryRunOutput dry;
  dry.family_name = "ir_break";
  dry.minute_bars = 30;
  dry.trades = {trade_at(20240105090000, 20240105090500), trade_at(20240105091000, 20240105091500)};
  dry.rejected_signals = {{R4EntrySig{38000, 20240105090100, 1}, std::nullopt}};
  ReplayRunJob job;
  job.strategy = spec_of(3);
  job.run_id = "r";

  struct Case {
    uint64_t limit;
    bool include;
    std::optional<size_t> events;
    bool truncated;
  };
  // The cut is judged against the full count of 9: a limit of 9 keeps everything and 8 drops one.
  // The truncated flag follows the limit even when events are not asked for, as the last two cases
  // show.
  const Case cases[] = {
      {5000, true, 9, false},
      {9, true, 9, false},
      {8, true, 8, true},
      {0, true, 0, true},
      {0, false, std::nullopt, true},
      {5000, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.include ? " with events" : " without"));
    job.event_limit = c.limit;
    job.include_events = c.include;
    const R2ReplayRunResponse out = r4_replay_response(job, dry);
    EXPECT_EQ(out.summary.run_id, "r");
    EXPECT_EQ(out.summary.bars_processed, 30u);
    EXPECT_EQ(out.summary.entry_fills, 2u);
    EXPECT_EQ(out.summary.exit_fills, 2u);
    EXPECT_EQ(out.caveats, std::vector<std::string>{std::string(kR4Caveat)});
    EXPECT_FALSE(out.exact_warmup_applied);
    // Counts the events before the cut, so it stays 9 under every limit.
    EXPECT_EQ(out.total_events, 9u);
    EXPECT_EQ(out.truncated, c.truncated);
    // Tells a missing list from an empty one: a limit of 0 with events gives an empty list, and
    // without events there is none.
    EXPECT_EQ(out.events ? std::optional<size_t>(out.events->size()) : std::nullopt, c.events);

    const std::string text = json::to_text(out);
    // The answer's own text writer has to match the general one byte for byte.
    EXPECT_EQ(replay_answer_text(out), text);
    EXPECT_EQ(text.find("\"events\"") != std::string::npos, c.include) << text.substr(0, 200);
    EXPECT_LT(text.find("\"summary\""), text.find("\"caveats\""));
    EXPECT_LT(text.find("\"exact_warmup_applied\""), text.find("\"total_events\""));
    EXPECT_LT(text.find("\"total_events\""), text.find("\"truncated\""));
  }
}

// Two checks work together: the positions in the text must follow the order of iteration, and that
// order must be sorted. Either one alone would let unsorted text pass.
TEST(R4ReplayResponse, EventObjectsListTheirKeysInByteOrder) {
  R4ReplayDryRunOutput dry;
  dry.family_name = "hl_band";
  dry.trades = {trade_at(20240105090000, 20240105090500)};
  dry.rejected_signals = {{R4EntrySig{38000, 20240105090100, 1}, "rsi"}};
  ReplayRunJob job;
  job.strategy = spec_of(1);
  job.run_id = "r";
  job.include_events = true;
  const json::Value answer = *json::parse(json::to_text(r4_replay_response(job, dry)));
  const auto* events = answer.find("events")->as_array();
  ASSERT_EQ(events->size(), 5u);
  for (const json::Value& e : *events) {
    // The text keeps the order the objects were written in.
    const std::string text = json::to_text(e);
    std::vector<std::string> keys;
    // The quotes and the colon keep a key from matching inside a longer key or a plain value.
    for (const auto& [key, value] : *e.as_object()) keys.push_back("\"" + key.str() + "\":");
    size_t last = 0;
    for (const std::string& key : keys) {
      const size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos) << key;
      EXPECT_GE(at, last) << key << " in " << text;
      last = at;
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

// ---------------------------------------------------------------------------
// Through the route, with the real engines

struct ReplayRunRoute : ::testing::Test {
  local_db::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());

  Response post(const std::string& body) {
    // Built anew for each post, so bars set on the state between two posts are seen by the next
    // one.
    const Router router = api_router(state);
    Request req;
    req.method = Method::Post;
    req.target = req.path = "/api/r2/replay/run";
    req.headers.push_back({"content-type", "application/json"});
    req.body = body;
    return await(router.dispatch(req));
  }
};

TEST_F(ReplayRunRoute, BodyReadingTheNoSourceAnswerAndTheRealEngines) {
  // A missing start date is a 422 even though there is no source either, so the body is read
  // before the source is checked. The complete body on the next line gets the 503.
  EXPECT_EQ(post(R"({"to":"2024-01-06"})").status, 422);
  EXPECT_EQ(post(R"({"from":"2024-01-05","to":"2024-01-06"})").status, 503);

  // Ten minutes of seconds: r2 counts them as 600 bars, while the dry run counts 10 minute bars
  // from the same source.
  state.bars_1s = seconds_from_0900(600);
  const std::string dates = R"("from":"2024-01-05","to":"2024-01-06")";
  const Response r2 = post("{\"strategy\":" + json::to_text(spec_of(1)) + "," + dates +
                           R"(,"include_events":true})");
  ASSERT_EQ(r2.status, 200) << r2.body;
  const json::Value answer = body_of(r2);
  EXPECT_EQ(*answer.find("summary")->find("bars_processed")->as_u64(), 600u);
  EXPECT_NE(answer.find("events"), nullptr);

  // The timed entry has no minute-close runtime.
  const Response timed = post("{\"strategy\":" + json::to_text(spec_of(7)) + "," + dates + "}");
  // A strategy that the r2 runtime cannot run is an engine error and so a 500; the dry run's
  // refusal of an unsupported signal below is a 400.
  EXPECT_EQ(timed.status, 500) << timed.body;
  EXPECT_EQ(error_of(timed),
            "r2 replay 実行エラー: R2 runtime does not support TimedEntry (entry_signal=7); use "
            "engine=r4");

  const Response r4 = post("{\"strategy\":" + json::to_text(spec_of(1)) + "," + dates +
                           R"(,"engine":"r4","include_events":true})");
  ASSERT_EQ(r4.status, 200) << r4.body;
  const json::Value dry = body_of(r4);
  EXPECT_EQ(*dry.find("summary")->find("bars_processed")->as_u64(), 10u) << "ten minutes";
  EXPECT_EQ(*dry.find("caveats")->as_array()->at(0).as_string(), kR4Caveat);
  // Nothing was cut here, so the total equals the number of events listed.
  EXPECT_EQ(*dry.find("total_events")->as_u64(), dry.find("events")->as_array()->size());

  // A kind the tick driver does not run is its refusal, as a bad request.
  const Response refused =
      post("{\"strategy\":" + json::to_text(spec_of(11)) + "," + dates + R"(,"engine":"r4"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  // Only the start is compared, so the driver may add detail after it.
  EXPECT_TRUE(error_of(refused).starts_with(
      "R4LiveDriver 構築/実行エラー: R4LiveDriver: unsupported entry signal"))
      << refused.body;
}

}  // namespace
}  // namespace kovalin::server
