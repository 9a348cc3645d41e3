/*
 * Calls the backtest and bar-trace handlers directly, and in one test through the router, over a
 * state filled with synthetic minute bars. The fixture puts a fake engine into the run options; it
 * copies what it is handed into a shared record, so tests can check which bars, sessions, plan and
 * one-second source the handler chose. Tests that need real results clear that engine or leave the
 * option empty. The trace tests extend the same fixture with a fake trace engine of their own.
 * Tests change the shared state before a request, and await() waits for the answer whether it
 * comes at once or later.
 */
#include "server/backtest_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../local_state_fixture.hpp"
#include "../log_capture.hpp"
#include "await_reply.hpp"
#include "manual_executor.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/bar_trace.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::server {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace bar_trace = zu225_vavivavu::engine::bar_trace;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::backtest::TradeDetail;
using zu225_vavivavu::models::visible_range::VisibleStart;
using zu225_vavivavu::platform::civil_time::Date;

// The members come without braces so that they can be placed in a flat request as well as inside
// the "params" object of a trace request.
constexpr std::string_view kBase =
    R"("hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5)";

/// A valid request with the members of `extra` ("k":v,...); timeframe 1
/// unless `extra` names one.
BacktestRequest request_of(const std::string& extra) {
  std::string text = "{" + std::string(kBase);
  // The timeframe is added only when `extra` does not name one, so the key does not appear twice
  // in the object.
  if (extra.find("timeframe_minutes") == std::string::npos) text += R"(,"timeframe_minutes":1)";
  if (!extra.empty()) text += "," + extra;
  text += "}";
  // The request goes through the real JSON reader, so it has the defaults a request over HTTP
  // would have. Text the reader refuses is reported with its content.
  auto r = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : BacktestRequest{};
}

json::Value body_of(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? std::string(*m->as_string()) : "<none>";
}

/// What the fake engine was handed, copied out of the call.
struct Seen {
  // The context hands over views of the bars; copies are kept because the tests read them after
  // the run has ended.
  std::vector<OhlcBar> bars;
  bool pre_aggregated = false;
  std::vector<OhlcBar> bars_1m;
  bool columns = false;
  // Stays nullopt when no session rows were handed over, which differs from an empty list.
  std::optional<size_t> sessions;
  bool daily = false;
  // Kept only to compare identity with the source held by the state.
  const Bars1sSource* source_1s = nullptr;
  BacktestRequest request;
  zu225_vavivavu::engine::backtest_v2::RunPlan plan;
};

// `dir` is declared before `state`, so the directory exists when the state is made in it and is
// removed only after the state is gone.
struct BacktestApi : ::testing::Test {
  zu225_vavivavu::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());
  /// 2024-03-11 .. 2024-03-15 Japan dates.
  std::vector<OhlcBar> bars = [] {
    synthetic::Options o;
    o.first = Date{2024, 3, 11};
    o.last = Date{2024, 3, 15};
    return synthetic::minute_bars(o);
  }();
  // Shared with the engine's closure, so the record stays alive for as long as either the test or
  // a run still uses it.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  BacktestRunOptions options;

  void SetUp() override {
    // The state gets its own cache built from `bars`, so the fixture's vector remains available
    // for working out expected cuts.
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(bars));
    // The capture copies the shared pointer and not `this`, so the engine does not depend on the
    // fixture's lifetime.
    options.engine = [seen = seen](const BacktestRunContext& context, const RunPlan& plan) {
      seen->bars.assign(context.bars.begin(), context.bars.end());
      seen->pre_aggregated = context.bars_at_timeframe;
      if (context.bars_1m) seen->bars_1m.assign(context.bars_1m->begin(), context.bars_1m->end());
      seen->columns = context.precomputed.has_value();
      if (context.session_rows) seen->sessions = context.session_rows->size();
      seen->daily = context.daily_bars.has_value();
      seen->source_1s = context.source_1s;
      seen->request = context.request;
      seen->plan = plan;
      BacktestResult r;
      // A recognisable figure: a test that finds 7 trades in an answer knows that it came from
      // this engine's result.
      r.stats_all.total_trades = 7;
      return r;
    };
  }

  // The source is loaded but holds no bars. That is enough here, since the tests ask whether a
  // source is present and which one is passed on, not what it contains.
  void load_1s() {
    auto source = Bars1sSource::from_bars({});
    ASSERT_TRUE(source.has_value()) << source.error();
    state.bars_1s = std::make_shared<const Bars1sSource>(std::move(*source));
  }

  // Takes the state and options as they stand at the call, so a test makes its changes to either
  // before calling this.
  Response run(const std::string& extra) {
    return await(run_backtest_handler(state, request_of(extra), options));
  }
};

TEST_F(BacktestApi, EndDateEndsBeforeJapanMidnightAndTheRunGetsColumnsAtTimeframeOne) {
  auto session = [](const DateTime& start, const DateTime& end) {
    zu225_vavivavu::models::market_data::SessionBoundaryRow row;
    row.session_type = "day";
    row.start_datetime = start;
    row.end_datetime = end;
    return row;
  };
  // The first session falls within the requested days and the second lies a week later, so exactly
  // one row should reach the engine.
  state.sessions->value = std::make_shared<const SessionList>(SessionList{
      session(DateTime{Date{2024, 3, 13}, 23, 45, 0}, DateTime{Date{2024, 3, 14}, 6, 45, 0}),
      session(DateTime{Date{2024, 3, 20}, 23, 45, 0}, DateTime{Date{2024, 3, 21}, 6, 45, 0})});
  const Response r = run(R"("start_date":"2024-03-13","end_date":"2024-03-14")");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::to_text(*body_of(r).find("stats_all")->find("total_trades")), "7");
  ASSERT_FALSE(seen->bars.empty());
  // The second argument moves one day on: this is the Japan midnight that ends March 14, which is
  // 15:00 on March 14 in the UTC times of the bars.
  const DateTime midnight = *parse_date_jst("2024-03-14", 1);
  EXPECT_TRUE(seen->bars.back().datetime < midnight);
  const size_t end = bars_before(bars, midnight);
  // Guards the index below, and shows that the loaded data run on past the end date, so the cut is
  // made by the date and not by the end of the data.
  ASSERT_LT(end, bars.size());
  EXPECT_EQ(bars[end].datetime, midnight);  // the night bar at 15:00Z is left out
  EXPECT_EQ(seen->bars.back(), bars[end - 1]);
  // At a timeframe of one minute the run's bars and the minute bars are the same range, so nothing
  // counts as aggregated beforehand and the precomputed columns can be passed along.
  EXPECT_EQ(seen->bars_1m, seen->bars);
  EXPECT_TRUE(seen->columns);
  EXPECT_FALSE(seen->pre_aggregated);
  EXPECT_EQ(seen->sessions, 1u);
  EXPECT_FALSE(seen->daily);
  // The look-back reaches past the first loaded bar.
  EXPECT_EQ(seen->bars.front(), bars.front());
  // The run is steered by the plan of the request it was handed.
  EXPECT_EQ(seen->plan, zu225_vavivavu::engine::backtest_v2::plan_of(seen->request));
  // The start date's first minute written as digits from year to minute. Earlier bars are handed
  // over for the look-back, but the plan still begins at the requested date.
  EXPECT_EQ(seen->plan.first_minute, 202403130000);
}

TEST_F(BacktestApi, CachedTimeframeBarsArePreAggregatedOthersAreMinuteBars) {
  // Only the five-minute timeframe is put in the cache; the seven-minute run below finds nothing
  // there.
  state.tf_cache->value->emplace(5, zu225_vavivavu::engine::aggregator::aggregate_bars(bars, 5));
  const std::string period = R"("start_date":"2024-03-13","end_date":"2024-03-14",)";

  ASSERT_EQ(run(period + R"("timeframe_minutes":5)").status, 200);
  EXPECT_TRUE(seen->pre_aggregated);
  EXPECT_FALSE(seen->columns);
  const auto& cached = state.tf_cache->value->at(5);
  const DateTime first = seen->bars_1m.front().datetime;
  // The upper limit is exclusive and lies two minutes after the last minute bar. If that bar is
  // stamped 14:59, the limit is 15:01, and a cached bar stamped 15:00 still belongs to the range.
  const DateTime limit =
      ct::from_unix_seconds(ct::to_unix_seconds(seen->bars_1m.back().datetime) + 120);
  const size_t lo = bars_before(cached, first);
  const size_t hi = bars_before(cached, limit);
  EXPECT_EQ(seen->bars, std::vector<OhlcBar>(cached.begin() + lo, cached.begin() + hi));

  // With no cached bars for seven minutes the engine receives the minute bars themselves, flagged
  // as not yet aggregated. The loaded range starts at the same bar as before.
  ASSERT_EQ(run(period + R"("timeframe_minutes":7)").status, 200);
  EXPECT_FALSE(seen->pre_aggregated);
  EXPECT_FALSE(seen->columns);
  EXPECT_EQ(seen->bars, seen->bars_1m);
  EXPECT_EQ(seen->bars.front().datetime, first);
}

TEST_F(BacktestApi, AShortWarmupIsLoggedAndTheRunGoesAhead) {
  kovalin::testing::LogCapture log;
  // Nothing is loaded before the first date: the look-back finds no bar.
  ASSERT_EQ(run(R"("start_date":"2024-03-11")").status, 200);
  EXPECT_NE(
      log.text().find("warning kovalin::server: ウォームアップ不足: 必要100本に対し約0本しか"
                      "確保できず（不足約100本）。保有データの最古に到達した可能性があります。"
                      "tf=1 entry_signal=1 start_date=\"2024-03-11\""),
      std::string::npos)
      << log.text();
  // The shortage is only a warning: the engine was still called with the bars that exist.
  EXPECT_FALSE(seen->bars.empty());

  // A separate capture for the second run, so that the warning of the first one is not found
  // again. This start has earlier days in front of it to serve as look-back.
  kovalin::testing::LogCapture later;
  ASSERT_EQ(run(R"("start_date":"2024-03-14")").status, 200);
  EXPECT_EQ(later.text().find("ウォームアップ不足"), std::string::npos);
}

TEST_F(BacktestApi, RefusalsBeforeTheRun) {
  state.visible_start->value = VisibleStart{1'703'835'000, "2024-01-03", true};
  Response r = run(R"("start_date":"2023-12-01")");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"2024-01-03 より前は検証できません"})");

  // A start after the last loaded bar is a fault of the request, hence 400; the empty cache
  // further down is a state of the server and gives 503.
  r = run(R"("start_date":"2024-04-01")");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"No market data found"})");

  // A zero length passes the JSON reader and is refused by the handler's own check, which names
  // the setting in its message.
  r = run(R"("pb_length":0)");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("PB の長さ"), std::string::npos) << r.body;

  state.data_update_in_progress->store(true);
  r = run("");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(text_member(body_of(r), "error"), "data_update_in_progress");
  // The flag must be cleared, or the next request would be refused for the update and never reach
  // the check for loaded data.
  state.data_update_in_progress->store(false);

  state.bars_1m->value = std::make_shared<Bars1mCache>();
  r = run("");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(text_member(body_of(r), "error"), "data_unavailable");
  EXPECT_TRUE(seen->bars.empty());  // the engine never ran
}

TEST_F(BacktestApi, EntriesThatNeedOneSecondBars) {
  load_1s();
  // The one-second source is loaded here, so the refusal is due to the request switching it off,
  // and the message tells the user to switch it on.
  Response r = run(R"("entry_signal":16,"use_1s_bar":false)");
  EXPECT_EQ(r.status, 400);
  json::Value b = body_of(r);
  EXPECT_EQ(text_member(b, "reason"), "pb_trend_turn_requires_1s_bars");
  EXPECT_EQ(
      text_member(b, "error"),
      "PBトレンド転換エントリーは1秒足データを使用します。「1秒足精度」をオンにしてから実行して"
      "ください。");

  // Leaving out use_1s_bar counts as wanting the one-second bars, so the loaded source is passed
  // to the engine.
  ASSERT_EQ(run(R"("entry_signal":16)").status, 200);
  EXPECT_EQ(seen->source_1s, state.bars_1s.get());
  // An entry kind that can do without one-second bars runs with the switch off and simply gets no
  // source.
  ASSERT_EQ(run(R"("use_1s_bar":false)").status, 200);
  EXPECT_EQ(seen->source_1s, nullptr);

  // Without a journal id the journal step refuses, through the real service.
  r = run(R"("entry_signal":17)");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"売買記録が選択されていません"})");
  // A journal that exists is attached, and the answer shows it as recorded.
  r = run(R"("entry_signal":17,"journal_id":4)");
  EXPECT_EQ(r.status, 200);
  const json::Value answer = body_of(r);
  const json::Value* verify = answer.find("journal_verify");
  ASSERT_NE(verify, nullptr) << r.body;
  EXPECT_EQ(text_member(*verify, "name"), "売買記録 4");
  // A journal without usable rows is still attached: the pointer is set and the list is empty,
  // which differs from a run without a journal.
  ASSERT_NE(seen->request.journal_candidates, nullptr);
  EXPECT_TRUE(seen->request.journal_candidates->empty());
  r = run(R"("entry_signal":17,"journal_id":99)");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"売買記録が見つかりません"})");

  // From here on the source is not loaded at all. The reason code for entry 16 stays the same, but
  // its message now points to the data update instead of the switch.
  state.bars_1s.reset();
  r = run(R"("entry_signal":17)");
  EXPECT_EQ(r.status, 400);
  b = body_of(r);
  EXPECT_EQ(text_member(b, "reason"), "trade_journal_requires_1s_bars");
  // Rebuilding the whole body from its own error text shows that the answer has these two members
  // and no others, without repeating the long message.
  EXPECT_EQ(r.body, R"({"error":")" + text_member(b, "error") +
                        R"(","reason":"trade_journal_requires_1s_bars"})");
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(text_member(b, "error").rfind("売買記録での検証は1秒足データを使用しますが、", 0), 0u);
  r = run(R"("entry_signal":16)");
  EXPECT_EQ(text_member(body_of(r), "reason"), "pb_trend_turn_requires_1s_bars");
  EXPECT_NE(text_member(body_of(r), "error").find("［配布データ更新］"), std::string::npos);
}

TEST_F(BacktestApi, JournalVerificationCarriesTheCandidatesAndAnswersTheSummary) {
  load_1s();
  // Held by shared pointer so that the test can later check that the engine saw this very list.
  auto entries = std::make_shared<const zu225_vavivavu::models::backtest::JournalEntries>(
      zu225_vavivavu::models::backtest::JournalEntries{{.row_id = 9}});
  // Replaces the journal step: it puts the candidates into the request for the engine and returns
  // the counts for the log and the summary for the answer.
  options.attach_journal = [entries](const LocalAppState&, BacktestRequest& request)
      -> std::expected<trade_journal_api::AttachedJournal, ErrorResponse> {
    request.journal_candidates = entries;
    trade_journal_api::AttachedJournal s;
    s.outcome.candidates = *entries;
    // Three rows make up one candidate, one row outside the period and one unusable row. The count
    // for the trade direction is not set, and the log line below shows it as 0.
    s.outcome.row_count = 3;
    s.outcome.out_of_period = 1;
    s.outcome.unusable = 1;
    json::Object verify;
    verify.emplace("journal_id", json::Value(int64_t{5}));
    s.summary = json::Value(std::move(verify));
    return s;
  };
  kovalin::testing::LogCapture log;
  const Response r = run(R"("entry_signal":17,"journal_id":5)");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value b = body_of(r);
  ASSERT_NE(b.find("journal_verify"), nullptr);
  EXPECT_EQ(json::to_text(*b.find("journal_verify")), R"({"journal_id":5})");
  EXPECT_NE(b.find("stats_all"), nullptr);
  // Compares the pointers, not the entries: the list attached to the request reaches the engine
  // without being copied.
  EXPECT_EQ(seen->request.journal_candidates, entries);
  EXPECT_NE(
      log.text().find("[BACKTEST] 売買記録 id=5 行=3 候補=1 期間外=1 売買方向=0 価格なし等=1"),
      std::string::npos)
      << log.text();
  // The search stops at "elapsed=" because the time that follows differs from run to run.
  EXPECT_NE(log.text().find("[BACKTEST] tf=1min trades=7 elapsed="), std::string::npos);

  // An error from the journal step becomes the answer as it is, with its own status and body.
  options.attach_journal = [](const LocalAppState&, BacktestRequest&)
      -> std::expected<trade_journal_api::AttachedJournal, ErrorResponse> {
    json::Object body;
    body.emplace("error", json::Value("見つかりません"));
    return std::unexpected(ErrorResponse{404, json::Value(std::move(body))});
  };
  const Response refused = run(R"("entry_signal":17,"journal_id":5)");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"見つかりません"})");
}

// Gives the fields values that differ from their defaults, so a field that thinning resets can be
// told from one that it keeps.
TradeDetail full_trade(double profit) {
  TradeDetail t;
  t.direction = "long";
  t.entry_datetime = "2024-03-13 09:00";
  t.exit_datetime = "2024-03-13 09:30";
  t.entry_bar_datetime = "2024-03-13 09:00";
  t.exit_bar_datetime = "2024-03-13 09:30";
  t.entry_price = 38'000;
  t.exit_price = 38'100;
  t.range = 50;
  t.mfe = 120;
  t.mae = 30;
  t.profit = profit;
  t.target_reached = true;
  t.exit_reason = "target";
  t.bars_held = 30;
  t.entry_fill_kind = "open";
  t.debug.emplace();
  t.source_signal_index = 3;
  t.entry_datetime_i14 = 20240313090000;
  return t;
}

TEST_F(BacktestApi, WithoutTradeDetailsTheTradesAreThinnedAndFiguresKept) {
  options.engine = [](const BacktestRunContext&, const RunPlan&) {
    BacktestResult r;
    r.trades = {full_trade(100), full_trade(-40)};
    // A different entry time for the second trade shows that thinning keeps each trade's own time
    // and the order of the list.
    r.trades[1].entry_datetime = "2024-03-14 10:00";
    r.stats_all.total_trades = 2;
    r.stats_all.total_pnl = 60;
    return r;
  };
  const Response full = run("");
  const Response thin = run(R"("include_trades":false)");
  ASSERT_EQ(thin.status, 200);
  // Asking for the details gives the same body as leaving the member out, so full details are the
  // default.
  EXPECT_EQ(run(R"("include_trades":true)").body, full.body);

  const json::Value f = body_of(full);
  const json::Value t = body_of(thin);
  EXPECT_EQ(json::to_text(*t.find("stats_all")), json::to_text(*f.find("stats_all")));
  const json::Array* trades = t.find("trades")->as_array();
  ASSERT_NE(trades, nullptr);
  ASSERT_EQ(trades->size(), 2u);
  const json::Value& second = (*trades)[1];
  // Entry time and profit survive the thinning. The prices, the excursion, the bars held, the
  // reason and the direction keep their keys but fall back to zero, false or empty text, so a
  // reader of the answer finds the same shape.
  EXPECT_EQ(text_member(second, "entry_datetime"), "2024-03-14 10:00");
  EXPECT_EQ(json::to_text(*second.find("profit")), "-40.0");
  EXPECT_EQ(json::to_text(*second.find("entry_price")), "0.0");
  EXPECT_EQ(json::to_text(*second.find("mfe")), "0.0");
  EXPECT_EQ(json::to_text(*second.find("bars_held")), "0");
  EXPECT_EQ(text_member(second, "exit_reason"), "");
  EXPECT_EQ(text_member(second, "direction"), "");
  EXPECT_EQ(json::to_text(*second.find("target_reached")), "false");
  EXPECT_EQ(text_member(second, "entry_fill_kind"), "open");
  EXPECT_EQ(json::to_text(*second.find("source_signal_index")), "3");
  // The debug part may be left out or written as null; either counts as removed.
  const json::Value* debug = second.find("debug");
  EXPECT_TRUE(debug == nullptr || debug->is_null());
  // The full answer does carry the debug part, so its absence above is the work of the thinning.
  EXPECT_FALSE(f.find("trades")->as_array()->at(1).find("debug")->is_null());
}

TEST_F(BacktestApi, AHiddenWarmupIsNeverTradedWhetherTheStartIsAbsentBlankOrTheVisibleDate) {
  // A warm-up block joined in front of the data, hidden by the visible start.
  const std::vector<OhlcBar> joined =
      synthetic::minute_bars({.first = {2023, 12, 1}, .last = {2024, 1, 20}});
  // These bars replace the fixture's: they start in December 2023, well before the visible date,
  // so there are hidden days that a run could wrongly trade.
  state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(joined));
  state.visible_start->value =
      VisibleStart::compute(true, ct::to_unix_seconds(joined.front().datetime), false);
  // The test means something only if the visible start really hides a warm-up, so this is settled
  // before any run.
  ASSERT_TRUE(state.visible_start->value && state.visible_start->value->warmup);
  ASSERT_EQ(state.visible_start->value->date, "2024-01-03");
  // An empty engine option makes the handler use the real engine, since this test compares actual
  // trades.
  options.engine = {};

  const std::string period = R"("timeframe_minutes":5,"end_date":"2024-01-20")";
  // Holds the parts of an answer that must agree between the three ways of giving the start.
  struct Answer {
    std::string start_date;
    std::string trades;
    size_t count = 0;
    std::string first_entry;
  };
  const auto answer_of = [&](const std::string& extra) {
    const Response r = run(period + extra);
    EXPECT_EQ(r.status, 200) << extra << ": " << r.body;
    const json::Value v = body_of(r);
    Answer a;
    a.start_date = text_member(*v.find("params"), "start_date");
    const json::Value* trades = v.find("trades");
    // An answer without a list of trades leaves the count at 0, which the check on the reference
    // run below then reports.
    if (trades == nullptr || trades->as_array() == nullptr) return a;
    a.trades = json::to_text(*trades);
    a.count = trades->as_array()->size();
    if (a.count > 0) a.first_entry = text_member(trades->as_array()->front(), "entry_datetime");
    return a;
  };
  // The run that names the visible date is the reference. It must have trades, or the equal
  // results below would prove nothing.
  const Answer visible = answer_of(R"(,"start_date":"2024-01-03")");
  ASSERT_GT(visible.count, 0u);
  // Texts in year-month-day order compare as the times they stand for, and "2024-01-03 09:00" is
  // greater than the bare date because it is longer.
  EXPECT_GE(visible.first_entry, std::string("2024-01-03")) << visible.first_entry;
  // An absent and a blank start must both be replaced by the visible date, which the answer
  // reports in its params, and must lead to identical trades.
  for (const char* extra : {"", R"(,"start_date":"")"}) {
    SCOPED_TRACE(extra);
    const Answer a = answer_of(extra);
    EXPECT_EQ(a.start_date, "2024-01-03");
    EXPECT_EQ(a.count, visible.count);
    EXPECT_EQ(a.first_entry, visible.first_entry);
    EXPECT_EQ(a.trades, visible.trades);
  }
}

TEST_F(BacktestApi, ARunOutlastingTheTimeOutIsAnswered504AndEndsLaterOnItsOwnData) {
  // Both promises are shared because the engine is still running after the handler has answered.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<int64_t>>();
  options.timeout = std::chrono::milliseconds(50);
  // share() gives a future that can be copied, which the closure needs in order to be stored in a
  // std::function, and whose wait() may be called from the closure's const call operator.
  options.engine = [gate = release->get_future().share(), finished](
                       const BacktestRunContext& context, const RunPlan&) {
    // Holds the run until the test lets it go, so it outlasts the 50 ms time-out on any machine,
    // however fast.
    gate.wait();
    int64_t volume = 0;
    for (const OhlcBar& b : context.bars) volume += b.volume;
    finished->set_value(volume);
    return BacktestResult{};
  };
  kovalin::testing::LogCapture log;
  const Response r = run("");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"error":"バックテストがタイムアウトしました（120秒超過）。"})");

  // The loaded data are replaced meanwhile: the run keeps its own.
  state.bars_1m->value = std::make_shared<Bars1mCache>();
  // Released only after the cache has been replaced, so the engine reads its bars at a time when
  // the state no longer holds them.
  release->set_value();
  auto done = finished->get_future();
  int64_t want = 0;
  for (const OhlcBar& b : bars) want += b.volume;
  // Waits for the run to end. The request had no dates, so the sum must cover the volume of all
  // the loaded bars; a different sum would mean that the run had lost its own data.
  EXPECT_EQ(done.get(), want);
  EXPECT_EQ(log.text().find("[BACKTEST] tf="), std::string::npos);
}

TEST_F(BacktestApi, AFailingRunIsAnswered500WithItsDescription) {
  // The explicit return type is needed because the body only throws and would otherwise be deduced
  // as void.
  options.engine = [](const BacktestRunContext&, const RunPlan&) -> BacktestResult {
    throw std::runtime_error("index out of range");
  };
  const Response r = run("");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"バックテスト実行エラー: index out of range"})");
}

TEST_F(BacktestApi, RoutesReadTheBodyAndReachTheHandlers) {
  // The routes take no options from the test, so the bodies below are chosen to be refused before
  // a real run or trace would start.
  const Router router = api_router(state);
  Request req;
  req.method = Method::Post;
  req.path = "/api/backtest/run";
  req.headers.push_back({"content-type", "application/json"});
  // Refused while the body is read, so the 422 shows that the route uses the JSON reader.
  req.body = R"({"hl_band_length":0})";
  EXPECT_EQ(await(router.dispatch(req)).status, 422);
  // This body is valid, and a start date beyond the data gives a refusal that only the handler
  // produces, which proves that the request arrived there.
  req.body = "{" + std::string(kBase) + R"(,"timeframe_minutes":1,"start_date":"2030-01-01"})";
  EXPECT_EQ(await(router.dispatch(req)).body, R"({"error":"No market data found"})");

  req.path = "/api/diagnostics/bar-trace";
  // Entry kind 5 is one that is traced, so the handler goes on to read the date and refuses the
  // thirteenth month.
  req.body = "{\"params\":{" + std::string(kBase) +
             R"(,"timeframe_minutes":1,"entry_signal":5},"date":"2024-13-01"})";
  const Response trace = await(router.dispatch(req));
  EXPECT_EQ(trace.status, 400);
  EXPECT_EQ(trace.body, R"({"error":"date は YYYY-MM-DD 形式で指定してください"})");
}

// ---------------------------------------------------------------------------
// Bar trace

struct TraceSeen {
  std::vector<OhlcBar> bars;
  std::vector<OhlcBar> bars_1m;
  uint32_t source_state = 99;
  const Bars1sSource* source = nullptr;
  // Stays empty until the fake engine is called, which lets a test see that a queued trace has not
  // started.
  std::string day;
};

// Reuses the state and the loaded bars of the run tests; only the engine differs, since a trace is
// handed its inputs as separate arguments and not as a context.
struct BarTraceApi : BacktestApi {
  std::shared_ptr<TraceSeen> trace = std::make_shared<TraceSeen>();
  BarTraceEngine fake = [trace = trace](std::span<const OhlcBar> b,
                                        std::optional<std::span<const OhlcBar>> m, uint32_t s,
                                        const Bars1sSource* src, const BacktestRequest& request,
                                        std::string_view day) {
    trace->bars.assign(b.begin(), b.end());
    // Absent minute bars are recorded as an empty list, so the record does not tell the two apart.
    trace->bars_1m = m ? std::vector<OhlcBar>(m->begin(), m->end()) : std::vector<OhlcBar>{};
    trace->source_state = s;
    trace->source = src;
    trace->day = std::string(day);
    // A ready answer that needs no tracing, so the handler still replies with 200 and the tests
    // look only at the recorded inputs.
    return bar_trace::unsupported(
        zu225_vavivavu::models::backtest::entry_kind_of(request.entry_signal.value_or(1)));
  };

  // Without an engine argument the handler gets an empty one and uses the real trace.
  Response trace_of(const std::string& extra, const std::string& date,
                    const BarTraceEngine& engine = {}) {
    BarTraceRequest req;
    req.params = request_of(extra);
    req.date = date;
    return await(bar_trace_handler(state, req, engine));
  }
};

// The trace waits its turn in the run bound like the other heavy runs; a
// refusal or an untraced entry kind is answered at once, outside it.
TEST_F(BarTraceApi, ATraceWaitsItsTurnInTheRunBound) {
  // Collects the posted work and runs it only when told to, so the test can look at the state
  // between queueing and running.
  testing::ManualExecutor executor;
  blocking_pool::run_bound::RunBound bound(blocking_pool::run_bound::Limits{1, 0},
                                           executor.post());
  BarTraceRequest req;
  req.params = request_of("");
  req.date = "2024-03-13";
  Reply queued = bar_trace_handler(state, req, fake, &bound);
  ASSERT_TRUE(queued.later);
  EXPECT_FALSE(queued.later->done());
  EXPECT_EQ(executor.posted.size(), 1u);
  // The work has been posted but the engine has not been called yet.
  EXPECT_EQ(trace->day, "");
  // Has to come before await(): nothing else runs the posted work, and waiting for the answer
  // first would block for ever.
  executor.run_all();
  EXPECT_EQ(await(std::move(queued)).status, 200);
  EXPECT_EQ(trace->day, "2024-03-13");
  // The place in the bound is given back once the trace has ended.
  EXPECT_EQ(bound.counts().running, 0u);

  struct Case {
    std::string extra;
    std::string date;
    uint16_t status;
  };
  // One entry kind that is not traced and one bad date. Both must be answered in `now`, with
  // nothing posted, so they do not have to wait behind heavy runs.
  const std::vector<Case> cases = {{R"("entry_signal":7)", "2024-03-13", 200},
                                   {"", "2024-13-01", 400}};
  for (const Case& c : cases) {
    req.params = request_of(c.extra);
    req.date = c.date;
    Reply now = bar_trace_handler(state, req, fake, &bound);
    ASSERT_TRUE(now.now) << c.extra << c.date;
    EXPECT_EQ(now.now->status, c.status) << c.extra << c.date;
    EXPECT_TRUE(executor.posted.empty()) << c.extra << c.date;
  }
}

TEST_F(BarTraceApi, UnsupportedCodesAreAnsweredWithoutReadingTheDate) {
  const Response r = trace_of(R"("entry_signal":7)", "garbage");
  ASSERT_EQ(r.status, 200);
  // The expected body comes from the trace builder called without any bars, so the handler's early
  // answer must equal what the builder itself says about such a code.
  EXPECT_EQ(r.body, json::to_text(bar_trace::build_bar_trace(
                        {}, std::nullopt, bar_trace::kSource1sNotLoaded, nullptr,
                        request_of(R"("entry_signal":7)"), "garbage")));
  EXPECT_EQ(json::to_text(*body_of(r).find("supported")), "false");

  // The same kind of bad date is refused when the entry kind is traced, because only then is the
  // day needed.
  const Response bad = trace_of(R"("entry_signal":5)", "2024-13-01");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"date は YYYY-MM-DD 形式で指定してください"})");

  // The visible start is checked first, for every code.
  state.visible_start->value = VisibleStart{1'703'835'000, "2024-01-03", true};
  const Response early = trace_of(R"("entry_signal":7)", "2023-12-01");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, R"({"error":"2024-01-03 より前は検証できません"})");
}

TEST_F(BarTraceApi, OnlyTheTracedEntryKindsReadTheDate) {
  // A bad date is refused only where the day is traced; every other code,
  // named or not, is answered as unsupported before the date is read.
  const std::vector<int> traced = {1, 3, 5, 6, 13, 15, 16};
  // Runs past both ends of the traced codes, so unnamed codes such as 0 are covered too.
  for (int code = 0; code <= 18; ++code) {
    SCOPED_TRACE(code);
    const bool reads = std::find(traced.begin(), traced.end(), code) != traced.end();
    const Response r = trace_of(R"("entry_signal":)" + std::to_string(code), "2024-13-01");
    EXPECT_EQ(r.status, reads ? 400 : 200);
  }
  // An absent entry signal counts as 1, which is traced, so the bad date is refused.
  EXPECT_EQ(trace_of("", "2024-13-01").status, 400);
}

TEST_F(BarTraceApi, CutsTheDayWithItsLookbackFromCachedOrAggregatedBars) {
  state.tf_cache->value->emplace(5, zu225_vavivavu::engine::aggregator::aggregate_bars(bars, 5));
  ASSERT_EQ(trace_of(R"("timeframe_minutes":5)", "2024-03-13", fake).status, 200);
  EXPECT_EQ(trace->day, "2024-03-13");
  const DateTime end = *parse_date_jst("2024-03-13", 1);
  const auto& cached = state.tf_cache->value->at(5);
  // Five-minute bars need fewer than two days of look-back plus the margin:
  // everything loaded before the day's end is in the range.
  EXPECT_EQ(trace->bars,
            std::vector<OhlcBar>(
                cached.begin(), cached.begin() + static_cast<ptrdiff_t>(bars_before(cached, end))));
  EXPECT_EQ(trace->bars_1m,
            std::vector<OhlcBar>(bars.begin(),
                                 bars.begin() + static_cast<ptrdiff_t>(bars_before(bars, end))));

  // Seven minutes is not in the cache, so the bars are aggregated for the request. This differs
  // from a run, where the engine receives the minute bars instead.
  ASSERT_EQ(trace_of(R"("timeframe_minutes":7)", "2024-03-12", fake).status, 200);
  // The expectation aggregates all the bars and then cuts at the day's end, so the last bars must
  // match those of the full series.
  const auto seven = zu225_vavivavu::engine::aggregator::aggregate_bars(bars, 7);
  const DateTime end7 = *parse_date_jst("2024-03-12", 1);
  EXPECT_EQ(trace->bars,
            std::vector<OhlcBar>(seven.begin(),
                                 seven.begin() + static_cast<ptrdiff_t>(bars_before(seven, end7))));

  // A day without bars is no error.
  ASSERT_EQ(trace_of("", "2024-05-01", fake).status, 200);
  EXPECT_TRUE(trace->bars.empty());
}

TEST_F(BarTraceApi, TheOneSecondSourceIsPassedMissingOrNotWanted) {
  // The entry kind wants one-second bars but none are loaded: the trace still runs and is told
  // that the source is missing, where a run would be refused.
  ASSERT_EQ(trace_of(R"("entry_signal":16)", "2024-03-13", fake).status, 200);
  EXPECT_EQ(trace->source_state, bar_trace::kSource1sNotLoaded);
  load_1s();
  ASSERT_EQ(trace_of(R"("entry_signal":16)", "2024-03-13", fake).status, 200);
  EXPECT_EQ(trace->source_state, bar_trace::kSource1sAvailable);
  EXPECT_EQ(trace->source, state.bars_1s.get());
  // Switched off by the request, the source is withheld although it is loaded, and the state says
  // "not used" rather than "not loaded".
  ASSERT_EQ(trace_of(R"("entry_signal":16,"use_1s_bar":false)", "2024-03-13", fake).status, 200);
  EXPECT_EQ(trace->source_state, bar_trace::kSource1sNotUsed);
  EXPECT_EQ(trace->source, nullptr);
}

TEST_F(BarTraceApi, AbsentEntrySignalTracesTheHlBand) {
  // No fake is passed, so the real trace answers, and the code it reports shows which entry kind
  // it took for the absent member.
  const Response r = trace_of("", "2024-03-13");
  ASSERT_EQ(r.status, 200);
  const json::Value b = body_of(r);
  EXPECT_EQ(json::to_text(*b.find("entry_signal")), "1");
  EXPECT_EQ(json::to_text(*b.find("supported")), "true");
}

}  // namespace
}  // namespace kovalin::server
