// The journal helpers and the run attachment over a fresh local.db: error
// bodies, the database lock once a holder failed, the search range with its
// fallback, the fill object and the content fingerprint.

#include "local_state/db.hpp"
#include "trade_journal_api.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

#include "local_db/fixture.hpp"
#include "local_state_fixture.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::trade_journal_api {
namespace {

using zu225_vavivavu::journal::FillReason;
using zu225_vavivavu::journal::FillStatus;

// Fixture that gives each test its own directory and state. Tests count on the five journals the
// fresh database already holds, ids 1 to 5, empty and with the range "minute", so they address
// them by id without creating any.
class JournalHelpers : public ::testing::Test {
 protected:
  // state is built from dir.path(), which works because members are initialised in declaration
  // order. dir must stay declared before state. Destruction runs the other way, so the state goes
  // before the directory it was made in.
  JournalHelpers() : state(local_state::testing::make_state(dir.path())) {}
  // Reaches the connection directly, without taking the database lock. The tests use it between
  // route calls on one thread, to set up rows or to read back what a route stored.
  local_db::Connection& conn() { return state.db->conn; }

  zu225_vavivavu::testing::TempDir dir;
  LocalAppState state;
};

TEST_F(JournalHelpers, JournalRangeFallsBackToMinuteAndAnswers404) {
  // The values are written with SQL because the rename route refuses "bar:4". A stored value that
  // can't be read must not fail the journal: id 1 answers "minute", while "bar:5" on id 2 comes
  // back as it was stored.
  local_db::testing::exec(conn(), "UPDATE trade_journals SET search_range = 'bar:4' WHERE id = 1;"
                                  "UPDATE trade_journals SET search_range = 'bar:5' WHERE id = 2;");
  EXPECT_EQ(journal_range(conn(), 1)->as_string(), "minute");
  EXPECT_EQ(journal_range(conn(), 2)->as_string(), "bar:5");
  // An unknown journal is an error of its own and does not take the "minute" fallback, which is
  // for a journal that exists with an unreadable range.
  auto missing = journal_range(conn(), 404);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().body, R"({"error":"売買記録が見つかりません"})");
  EXPECT_EQ(internal("disk I/O error").status, 500);
  EXPECT_EQ(internal("disk I/O error").body, R"({"error":"disk I/O error"})");
}

TEST_F(JournalHelpers, LockDbReportsAHolderThatFailedUntilRestart) {
  // The lock can be taken while no holder has failed. Whatever the result holds is released at the
  // end of this statement, so the DbLock constructed below does not wait on it.
  ASSERT_TRUE(lock_db(state));
  try {
    // The exception leaves the block while held is alive, so its destructor runs during stack
    // unwinding. That is what marks the database as failed; catching the exception afterwards does
    // not undo it.
    local_state::DbLock held(*state.db);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // Two rounds, because reporting the failure must not clear it: the second call has to be refused
  // just like the first. The message is compared by its prefix, as the rest of the text is not
  // fixed here.
  for (int i = 0; i < 2; ++i) {
    auto locked = lock_db(state);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status, 500);
    EXPECT_TRUE(locked.error().body.starts_with(R"({"error":"DB ロックエラー: )"))
        << locked.error().body;
  }
}

TEST(FillJson, ThreeMembersWithNullsForAbsentValues) {
  // An absent time and FillReason::None both become JSON null rather than being left out, so a
  // reader can rely on three members. The members come out in alphabetical order, which the byte
  // comparisons further down depend on.
  EXPECT_EQ(json::to_text(fill_json({std::nullopt, FillStatus::NoBar, FillReason::WarmupPeriod})),
            R"({"datetime_i14":null,"reason":"warmup_period","status":"no_bar"})");
  EXPECT_EQ(json::to_text(fill_json({20260901090540, FillStatus::Second, FillReason::None})),
            R"({"datetime_i14":20260901090540,"reason":null,"status":"second"})");
}

// Pins the hash to literal values, so a change to what is hashed, or to its order, shows up here.
// The same two values return in the journal list and in the renaming test. The list gets the
// second one for a row of journal 2, so the journal's id is not part of the hash.
TEST(JournalFingerprint, HashesRangeAndRowsButNotTheName) {
  EXPECT_EQ(journal_fingerprint("minute", {}), "cbf053c3e032c502");
  std::vector<local_db::TradeJournalRowRecord> rows = {
      {1, 1, "long", "2026-09-01 09:05", 38000, std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(journal_fingerprint("minute", rows), "38437a2d92f69b0e");
  // The search range is hashed along with the rows: the same row under "unchecked" must give
  // another value, since the range decides where an entry is filled.
  EXPECT_NE(journal_fingerprint("unchecked", rows), "38437a2d92f69b0e");
  // An empty reason and a missing one must hash alike, so that a row stored either way keeps its
  // fingerprint. A reason with text does change it.
  rows[0].exit_reason = "";
  EXPECT_EQ(journal_fingerprint("minute", rows), "38437a2d92f69b0e") << "an empty reason is absent";
  rows[0].exit_reason = "損切り";
  EXPECT_NE(journal_fingerprint("minute", rows), "38437a2d92f69b0e");
}

TEST_F(JournalHelpers, RenamingDoesNotChangeTheFingerprint) {
  // The row goes in with the direction typed as "買い", and validate_row turns it into the stored
  // "long". Its fingerprint therefore equals the literal that the test above gets from a record
  // built by hand, which ties the stored form to the hashed form.
  ASSERT_TRUE(local_db::insert_trade_journal_row(
      conn(), 1, *zu225_vavivavu::journal::validate_row({"買い", "2026-09-01 09:05", 38000, {}, {}, {}})));
  const auto before = journal_fingerprint("minute", *local_db::list_trade_journal_rows(conn(), 1));
  ASSERT_TRUE(local_db::update_trade_journal(conn(), 1, "別名", std::nullopt));
  EXPECT_EQ(journal_fingerprint("minute", *local_db::list_trade_journal_rows(conn(), 1)), before);
  EXPECT_EQ(before, "38437a2d92f69b0e");
}

TEST_F(JournalHelpers, JournalBarsTakeTheVisibleStartMinute) {
  // The holder for 1-minute bars is there before anything is loaded, and without a visible start
  // the field stays nullopt.
  EXPECT_TRUE(journal_bars(state).bars_1m);
  EXPECT_EQ(journal_bars(state).visible_start, std::nullopt);
  // The start is given in epoch seconds: 1703835000 is 2023-12-29 07:30 UTC. journal_bars turns it
  // into a Japan-time minute, nine hours later, hence 202312291630.
  state.visible_start->value =
      zu225_vavivavu::models::visible_range::VisibleStart{1'703'835'000, "2024-01-03", true};
  EXPECT_EQ(journal_bars(state).visible_start, 202312291630);
}

TEST(AttachJournalEntries, RefusesWithoutAJournal) {
  zu225_vavivavu::testing::TempDir dir;
  const auto state = local_state::testing::make_state(dir.path());
  // journal_id is left unset while the entry signal asks for journal entries. That is a bad
  // request, answered with 400, and not the 404 given for an id that does not exist. The error
  // body here is a JSON value, so it goes through to_text before the comparison.
  BacktestRequest request;
  using zu225_vavivavu::models::backtest::EntryKind;
  request.entry_signal = zu225_vavivavu::models::backtest::code_of(EntryKind::JournalEntries);
  auto attached = attach_journal_entries(state, request);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().status, 400);
  EXPECT_EQ(json::to_text(attached.error().body), R"({"error":"売買記録が選択されていません"})");
}


// ---------------------------------------------------------------------------
// Routes, dispatched through the journal's own route table.

using server::Method;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// Parses a response body. Text that is not JSON is recorded as a failure together with the body,
// and the caller gets a default Value instead of a stop.
json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// Expected bytes of the row list under the range "minute". The exit typed as 09:06:15 is filled at
// 09:06:20, because the test loads second bars ten seconds apart and :20 is the first one at or
// after :15. The second row asks 39000.5 in a minute that is flat at 38000, so it has no price.
// The third has an unreadable time, so it carries a message in "invalid" and no fills.
constexpr std::string_view kGoldenRowsMinute =
    R"({"data":{"last_1m_i12":202609010906,"last_1s_i14":20260901090650},"rows":[{"direction":"long","entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"minute"},"entry_price":38000.0,"exit_datetime":"2026-09-01 09:06:15","exit_fill":{"datetime_i14":20260901090620,"reason":null,"status":"second"},"exit_price":38010.0,"exit_reason":"利確","id":1,"invalid":null,"verify_entry_fill":null},{"direction":"short","entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":"not_in_minute","status":"no_price"},"entry_price":39000.5,"exit_datetime":null,"exit_fill":null,"exit_price":null,"exit_reason":null,"id":2,"invalid":null,"verify_entry_fill":null},{"direction":"long","entry_datetime":"garbage","entry_fill":null,"entry_price":1.0,"exit_datetime":null,"exit_fill":null,"exit_price":null,"exit_reason":null,"id":3,"invalid":"日時の形式を読み取れません（garbage）。例: 2026-09-01 09:05","verify_entry_fill":null}],"search_range":"minute"})";
// The same three rows under "unchecked". Fills now keep the typed time, so the exit stays at
// 09:06:15, and verify_entry_fill shows what the minute lookup would have given: "minute" for the
// first row, "no_price" for the second. The unreadable row has null in both places.
constexpr std::string_view kGoldenRowsUnchecked =
    R"({"data":{"last_1m_i12":202609010906,"last_1s_i14":20260901090650},"rows":[{"direction":"long","entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"unchecked"},"entry_price":38000.0,"exit_datetime":"2026-09-01 09:06:15","exit_fill":{"datetime_i14":20260901090615,"reason":null,"status":"unchecked"},"exit_price":38010.0,"exit_reason":"利確","id":1,"invalid":null,"verify_entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"minute"}},{"direction":"short","entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"unchecked"},"entry_price":39000.5,"exit_datetime":null,"exit_fill":null,"exit_price":null,"exit_reason":null,"id":2,"invalid":null,"verify_entry_fill":{"datetime_i14":20260901090500,"reason":"not_in_minute","status":"no_price"}},{"direction":"long","entry_datetime":"garbage","entry_fill":null,"entry_price":1.0,"exit_datetime":null,"exit_fill":null,"exit_price":null,"exit_reason":null,"id":3,"invalid":"日時の形式を読み取れません（garbage）。例: 2026-09-01 09:05","verify_entry_fill":null}],"search_range":"unchecked"})";
constexpr std::string_view kGoldenPreview =
    R"({"rows":[{"direction":"long","duplicate":null,"entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"minute"},"entry_price":38000.0,"error":null,"exit_datetime":"2026-09-01 09:06","exit_fill":{"datetime_i14":20260901090600,"reason":null,"status":"second"},"exit_price":38010.0,"exit_reason":null,"line":2,"profit_mismatch":false},{"error":"エントリー価格を数値として読み取れません（nope）","line":3},{"direction":"long","duplicate":"file","entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"minute"},"entry_price":38000.0,"error":null,"exit_datetime":"2026-09-01 09:06","exit_fill":{"datetime_i14":20260901090600,"reason":null,"status":"second"},"exit_price":38010.0,"exit_reason":null,"line":4,"profit_mismatch":false},{"direction":"short","duplicate":null,"entry_datetime":"2026-09-01 09:05","entry_fill":{"datetime_i14":20260901090500,"reason":null,"status":"minute"},"entry_price":38000.0,"error":null,"exit_datetime":null,"exit_fill":null,"exit_price":null,"exit_reason":null,"line":5,"profit_mismatch":false}]})";
constexpr std::string_view kGoldenImport =
    R"({"ids":[4,5],"inserted":2,"skipped_duplicates":1,"skipped_errors":1})";
// Four empty journals share one fingerprint, although their ids and names differ. Journal 2 has
// one row and so another value.
constexpr std::string_view kGoldenJournals =
    R"({"journals":[{"created_at":"<time>","fingerprint":"cbf053c3e032c502","id":1,"name":"売買記録 1","row_count":0,"search_range":"minute","updated_at":"<time>"},{"created_at":"<time>","fingerprint":"38437a2d92f69b0e","id":2,"name":"売買記録 2","row_count":1,"search_range":"minute","updated_at":"<time>"},{"created_at":"<time>","fingerprint":"cbf053c3e032c502","id":3,"name":"売買記録 3","row_count":0,"search_range":"minute","updated_at":"<time>"},{"created_at":"<time>","fingerprint":"cbf053c3e032c502","id":4,"name":"売買記録 4","row_count":0,"search_range":"minute","updated_at":"<time>"},{"created_at":"<time>","fingerprint":"cbf053c3e032c502","id":5,"name":"売買記録 5","row_count":0,"search_range":"minute","updated_at":"<time>"}]})";
// The profits are 38100 - 38000 = 100 for the long and 38050 - 37900 = 150 for the short, so the
// curve runs 100, 250. With wins but no losses, profit_factor and payoff_ratio have no divisor and
// are null.
constexpr std::string_view kGoldenResult =
    R"({"counts":{"excluded":2,"open":2,"rows":6,"used":2},"equity_curve":[100.0,250.0],"open_trades":[{"direction":"long","entry_datetime_i14":20260901100240,"entry_price":38050.0,"row_id":4,"trade_date":null},{"direction":"short","entry_datetime_i14":20260901100210,"entry_price":38050.0,"row_id":6,"trade_date":null}],"stats_all":{"avg_loss":0.0,"avg_pnl":125.0,"avg_win":125.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":2,"max_drawdown":0.0,"max_loss":0.0,"max_win":150.0,"payoff_ratio":null,"profit_factor":null,"total_loss":0.0,"total_pnl":250.0,"total_profit":250.0,"total_trades":2,"win_count":2,"win_rate":100.0},"stats_long":{"avg_loss":0.0,"avg_pnl":100.0,"avg_win":100.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":1,"max_drawdown":0.0,"max_loss":0.0,"max_win":100.0,"payoff_ratio":null,"profit_factor":null,"total_loss":0.0,"total_pnl":100.0,"total_profit":100.0,"total_trades":1,"win_count":1,"win_rate":100.0},"stats_short":{"avg_loss":0.0,"avg_pnl":150.0,"avg_win":150.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":1,"max_drawdown":0.0,"max_loss":0.0,"max_win":150.0,"payoff_ratio":null,"profit_factor":null,"total_loss":0.0,"total_pnl":150.0,"total_profit":150.0,"total_trades":1,"win_count":1,"win_rate":100.0},"trades":[{"bars_held":1,"direction":"long","entry_bar_datetime":"2026-09-01 10:00","entry_datetime":"2026-09-01 10:00","entry_datetime_1s":"2026-09-01 10:00:00","entry_datetime_i14":20260901100000,"entry_price":38000.0,"exit_bar_datetime":"2026-09-01 10:01","exit_datetime":"2026-09-01 10:01","exit_price":38100.0,"exit_reason":"","mae":0.0,"mfe":100.0,"mfe_approx":true,"profit":100.0,"range":100.0,"row_id":1,"target_reached":false,"trade_date":"2026-09-01"},{"bars_held":1,"direction":"short","entry_bar_datetime":"2026-09-01 10:02","entry_datetime":"2026-09-01 10:02","entry_datetime_1s":"2026-09-01 10:02:00","entry_datetime_i14":20260901100200,"entry_price":38050.0,"exit_bar_datetime":"2026-09-01 10:03","exit_datetime":"2026-09-01 10:03","exit_price":37900.0,"exit_reason":"","mae":0.0,"mfe":150.0,"mfe_approx":true,"profit":150.0,"range":150.0,"row_id":2,"target_reached":false,"trade_date":null}]})";
// With no trades at all the two ratios are 0.0, unlike the null they take when there are wins and
// no losses.
constexpr std::string_view kGoldenResultEmpty =
    R"({"counts":{"excluded":0,"open":0,"rows":0,"used":0},"equity_curve":[],"open_trades":[],"stats_all":{"avg_loss":0.0,"avg_pnl":0.0,"avg_win":0.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":0,"max_drawdown":0.0,"max_loss":0.0,"max_win":0.0,"payoff_ratio":0.0,"profit_factor":0.0,"total_loss":0.0,"total_pnl":0.0,"total_profit":0.0,"total_trades":0,"win_count":0,"win_rate":0.0},"stats_long":{"avg_loss":0.0,"avg_pnl":0.0,"avg_win":0.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":0,"max_drawdown":0.0,"max_loss":0.0,"max_win":0.0,"payoff_ratio":0.0,"profit_factor":0.0,"total_loss":0.0,"total_pnl":0.0,"total_profit":0.0,"total_trades":0,"win_count":0,"win_rate":0.0},"stats_short":{"avg_loss":0.0,"avg_pnl":0.0,"avg_win":0.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":0,"max_drawdown":0.0,"max_loss":0.0,"max_win":0.0,"payoff_ratio":0.0,"profit_factor":0.0,"total_loss":0.0,"total_pnl":0.0,"total_profit":0.0,"total_trades":0,"win_count":0,"win_rate":0.0},"trades":[]})";
// The seven rows split into 2 candidates, 1 of the other direction, 2 out of the period and 2
// unusable. as_recorded has a count of its own: one closed trade with 38500 - 38000 = 500, one
// open row and one excluded.
constexpr std::string_view kGoldenVerify =
    R"({"as_recorded":{"excluded":1,"open":1,"stats":{"avg_loss":0.0,"avg_pnl":500.0,"avg_win":500.0,"even_count":0,"loss_count":0,"max_consecutive_losses":0,"max_consecutive_wins":1,"max_drawdown":0.0,"max_loss":0.0,"max_win":500.0,"payoff_ratio":null,"profit_factor":null,"total_loss":0.0,"total_pnl":500.0,"total_profit":500.0,"total_trades":1,"win_count":1,"win_rate":100.0},"used":1},"candidates":2,"fingerprint":"16fb020b5bb070e6","journal_id":1,"name":"売買記録 1","other_direction":1,"out_of_period":2,"row_count":7,"unusable":2})";

// Adds the journal's routes to the helper fixture, so that requests run in process without a
// socket. The base class has built the state by the time the constructor registers the routes with
// it.
class JournalRoutes : public JournalHelpers {
 protected:
  JournalRoutes() { add_trade_journal_routes(router, state); }

  // Sends one request through the router. The path also serves as the target, so no query string
  // can be passed, and the JSON content type is sent on each call, GET included. The answer has to
  // be ready at once in reply.now; if it isn't, the check fails and a default Response keeps the
  // test going.
  Response call(Method method, const std::string& path, const std::string& body = "") {
    server::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = body;
    req.headers.push_back({"content-type", "application/json"});
    server::Reply reply = router.dispatch(req);
    EXPECT_TRUE(reply.now);
    return reply.now ? *reply.now : Response{};
  }
  // Builds the expected body with the same serialiser the answers are compared against elsewhere,
  // so a message with quotes or Japanese text needs no escaping by hand. The body must hold the
  // one "error" member and nothing more.
  void expect_error(const Response& r, uint16_t status, std::string_view error) {
    EXPECT_EQ(r.status, status) << r.body;
    json::Object o;
    o.emplace("error", json::Value(std::string(error)));
    EXPECT_EQ(r.body, json::to_text(json::Value(std::move(o))));
  }
  // Adds a row through the route, so the body passes the same validation as a user's input. Rows
  // that validation would refuse have to be inserted with SQL instead. Returns the new id, or -1
  // when the answer has no usable one.
  int64_t add_row(int64_t journal, const std::string& body) {
    Response r = call(Method::Post, "/api/trade-journals/" + std::to_string(journal) + "/rows", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value answer = parsed(r);
    const json::Value* id = answer.find("id");
    return id != nullptr && id->as_u64() ? static_cast<int64_t>(*id->as_u64()) : -1;
  }

  /// Flat 1-minute bars at the Japan minutes, and 1-second bars for those
  /// in `with_seconds` that reproduce them.
  void load_bars(std::vector<std::pair<int64_t, int64_t>> flat, std::vector<int64_t> with_seconds = {}) {
    // Callers may list the minutes in any order: the attach test gives 2026-10-01 10:00 before
    // 2026-09-30 23:58. Sorting puts both the minute bars and the second bars made from them in
    // ascending time.
    std::sort(flat.begin(), flat.end());
    std::vector<OhlcBar> bars;
    std::vector<Bar1s> secs;
    for (const auto& [i12, price] : flat) {
      // Takes the twelve-digit minute apart by division and remainder. 202609010905 gives the year
      // 2026, month 9, day 1, hour 9 and minute 5; the seconds are 0.
      const zu225_vavivavu::platform::civil_time::DateTime jst{
          {static_cast<int32_t>(i12 / 100'000'000), static_cast<uint32_t>(i12 / 1'000'000 % 100),
           static_cast<uint32_t>(i12 / 10'000 % 100)},
          static_cast<uint32_t>(i12 / 100 % 100), static_cast<uint32_t>(i12 % 100), 0};
      bars.push_back(synthetic::flat_bar(jst, price));
      if (std::find(with_seconds.begin(), with_seconds.end(), i12) != with_seconds.end()) {
        // Six bars per listed minute, at :00, :10 up to :50, each at the minute's own price. For
        // 202609010906 they run from 20260901090600 to 20260901090650. A time between two of them,
        // such as :15, has no bar of its own, which the fill tests make use of.
        for (int s = 0; s < 60; s += 10) {
          Bar1s b;
          b.datetime_i = i12 * 100 + s;
          b.open = b.high = b.low = b.close = static_cast<double>(price);
          secs.push_back(b);
        }
      }
    }
    // Sets the value inside the holder and leaves the holder itself in place. The state copy
    // inside the routes points to the same holder, so the new bars reach them without registering
    // the routes again.
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
    // Without second bars the source is left as it was, and the routes need no rebuilding.
    if (!secs.empty()) {
      auto source = Bars1sSource::from_bars(std::move(secs));
      // A fatal assertion needs a function that returns void, and it leaves load_bars only: the
      // calling test goes on after it.
      ASSERT_TRUE(source) << source.error();
      state.bars_1s = std::make_shared<const Bars1sSource>(std::move(*source));
      // The routes hold a copy of the state, taken before the source was set.
      router = server::Router();
      add_trade_journal_routes(router, state);
    }
  }

  server::Router router;
};

TEST_F(JournalRoutes, RenameChecksTheBodyBeforeTheDatabase) {
  const std::string one = "/api/trade-journals/1";
  // The refusals are checked from the outside in: the shape of the body and its keys, then the
  // values, and the journal's existence last. A null name is told apart from a missing one and
  // gets its own message.
  expect_error(call(Method::Put, one, R"({"name":null})"), 400, "name を文字列で指定してください");
  expect_error(call(Method::Put, one, "{}"), 400, "name または search_range を指定してください");
  expect_error(call(Method::Put, one, R"({"name":"a","zz":1})"), 400, "不明な項目です（zz）");
  expect_error(call(Method::Put, one, "[]"), 400, "本文はオブジェクトで指定してください");
  expect_error(call(Method::Put, one, R"({"search_range":5})"), 400, "search_range を文字列で指定してください");
  // The name is valid and the range is not. The request must fail as a whole, and the read just
  // after confirms that the name was not written before the range was refused.
  expect_error(call(Method::Put, one, R"({"name":"新しい名前","search_range":"bar:4"})"), 400,
               "探す範囲の値を読み取れません（bar:4）");
  EXPECT_EQ(**local_db::trade_journal_name(conn(), 1), "売買記録 1");
  // Journal 99 does not exist, yet a blank name answers 400, because values are checked before the
  // lookup. With a usable name the same path gives 404.
  expect_error(call(Method::Put, "/api/trade-journals/99", R"({"name":"  "})"), 400, "名前を入力してください");
  expect_error(call(Method::Put, "/api/trade-journals/99", R"({"name":"x"})"), 404, "売買記録が見つかりません");

  ASSERT_EQ(call(Method::Put, "/api/trade-journals/2", R"({"name":"Alpha"})").status, 200);
  // Names are compared without regard to case, so "alpha" clashes with the "Alpha" just given to
  // journal 2.
  expect_error(call(Method::Put, one, R"({"name":"alpha"})"), 409, "同じ名前の売買記録があります");
  // The answer carries the values as stored, not as sent: the spaces around the name are trimmed,
  // and "bar:+5" is written back in its plain form "bar:5".
  Response ok = call(Method::Put, one, R"({"name":" 自分用 ","search_range":"bar:+5"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"name":"自分用","search_range":"bar:5"})");
}

TEST_F(JournalRoutes, RowBodiesAreCheckedBeforeTheJournalIsLookedUp) {
  const std::string rows = "/api/trade-journals/1/rows";
  // A price sent as text is refused even when the text is a number; the JSON type itself has to be
  // right.
  expect_error(call(Method::Post, rows, R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":"38000"})"),
               400, "entry_price には数値を指定してください");
  // An unknown key is reported ahead of the required fields this body lacks.
  expect_error(call(Method::Post, rows, R"({"direction":"買い","profit":1})"), 400, "不明な項目です（profit）");
  expect_error(call(Method::Post, rows, R"({"direction":1})"), 400, "direction の形が違います");
  const std::string valid = R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":38000,"exit_reason":null})";
  expect_error(call(Method::Post, "/api/trade-journals/999/rows", valid), 404, "売買記録が見つかりません");
  // The same missing journal as above, but the unreadable direction wins with 400: the row is
  // validated before the journal is looked up.
  expect_error(call(Method::Post, "/api/trade-journals/999/rows", R"({"direction":"x"})"), 400,
               "売買の値を読み取れません（x）。「買い」または「売り」を入力してください");

  const int64_t id = add_row(1, valid);
  auto stored = local_db::list_trade_journal_rows(conn(), 1);
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].id, id);
  // A JSON null for the reason is stored as absent, not as text.
  EXPECT_EQ((*stored)[0].exit_reason, std::nullopt);

  // The update goes by the row's own id without naming a journal. An unknown row is 404, while an
  // id that isn't a number is 400.
  Response changed = call(Method::Put, "/api/trade-journal-rows/" + std::to_string(id),
                          R"({"direction":"売り","entry_datetime":"2026-09-01 09:05","entry_price":38000,)"
                          R"("exit_datetime":"2026-09-01 09:06","exit_price":37990})");
  EXPECT_EQ(changed.body, R"({"ok":true})");
  expect_error(call(Method::Put, "/api/trade-journal-rows/777", valid), 404, "行が見つかりません");
  EXPECT_EQ(call(Method::Put, "/api/trade-journal-rows/x", valid).status, 400);
}

TEST_F(JournalRoutes, DeleteTakesAnArrayOfIntegers) {
  const std::string del = "/api/trade-journal-rows/delete";
  expect_error(call(Method::Post, del, R"({"ids":[1.5]})"), 400, "ids は整数の配列です");
  // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. It must be refused
  // rather than wrapped to a negative id. The fraction 1.5 is refused with the same message.
  expect_error(call(Method::Post, del, R"({"ids":[9223372036854775808]})"), 400, "ids は整数の配列です");
  expect_error(call(Method::Post, del, R"({"ids":"1"})"), 400, "ids を配列で指定してください");
  expect_error(call(Method::Post, del, R"([1])"), 400, "ids を配列で指定してください");
  // An empty list is a valid request that deletes nothing, not an error.
  EXPECT_EQ(call(Method::Post, del, R"({"ids":[]})").body, R"({"deleted":0})");
  const int64_t id = add_row(2, R"({"direction":"l","entry_datetime":"2026-09-01 09:05","entry_price":1})");
  // Ids without a row, such as -3, are passed over. The count is of rows actually removed, so two
  // ids give 1.
  EXPECT_EQ(call(Method::Post, del, "{\"ids\":[" + std::to_string(id) + ",-3]}").body, R"({"deleted":1})");
}

TEST_F(JournalRoutes, ListsJournalsWithFingerprints) {
  Response r = call(Method::Get, "/api/trade-journals");
  ASSERT_EQ(r.status, 200);
  const json::Value v = parsed(r);
  const json::Array& journals = *v.find("journals")->as_array();
  ASSERT_EQ(journals.size(), 5u);
  EXPECT_EQ(*journals[0].find("fingerprint")->as_string(), "cbf053c3e032c502");
  EXPECT_EQ(*journals[0].find("row_count")->as_u64(), 0u);
  EXPECT_EQ(*journals[4].find("name")->as_string(), "売買記録 5");
  // The answer's bytes, the stored times masked.
  add_row(2, R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":38000})");
  // The stored times differ on each run, so their values are replaced and the key is kept through
  // $1. The raw string needs a delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  static const std::regex kTimes(R"re("(created_at|updated_at)":"[^"]*")re");
  const std::string listed = std::regex_replace(call(Method::Get, "/api/trade-journals").body,
                                                kTimes, R"("$1":"<time>")");
  EXPECT_EQ(listed, kGoldenJournals);
}

TEST_F(JournalRoutes, RowsCarryTheirFillsAndTheDataEnds) {
  const std::string rows = "/api/trade-journals/1/rows";
  // Before any bars are loaded both data ends are null, and a journal without rows still answers
  // with its range.
  Response empty = call(Method::Get, rows);
  EXPECT_EQ(empty.body, R"({"data":{"last_1m_i12":null,"last_1s_i14":null},"rows":[],"search_range":"minute"})");
  expect_error(call(Method::Get, "/api/trade-journals/42/rows"), 404, "売買記録が見つかりません");

  // Seconds exist for 09:06 and not for 09:05. So the entry at 09:05 can only be matched against
  // the minute bar, while the exit at 09:06:15 is placed on a second bar.
  load_bars({{202609010905, 38000}, {202609010906, 38010}}, {202609010906});
  add_row(1, R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":38000,)"
             R"("exit_datetime":"2026-09-01 09:06:15","exit_price":38010})");
  add_row(1, R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":39000})");
  // The row route would refuse "garbage", so the row is written with SQL. One unreadable row must
  // not break the list: it is returned with a message and null fills.
  local_db::testing::exec(conn(), "INSERT INTO trade_journal_rows (journal_id, direction, entry_input, "
                                  "entry_price, created_at) VALUES (1, 'long', 'garbage', 1, 'x')");

  json::Value v = parsed(call(Method::Get, rows));
  EXPECT_EQ(json::to_text(*v.find("data")), R"({"last_1m_i12":202609010906,"last_1s_i14":20260901090650})");
  const json::Array& list = *v.find("rows")->as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(json::to_text(*list[0].find("entry_fill")),
            R"({"datetime_i14":20260901090500,"reason":null,"status":"minute"})");
  EXPECT_EQ(json::to_text(*list[0].find("exit_fill")),
            R"({"datetime_i14":20260901090620,"reason":null,"status":"second"})");
  EXPECT_EQ(json::to_text(*list[1].find("entry_fill")),
            R"({"datetime_i14":20260901090500,"reason":"not_in_minute","status":"no_price"})");
  EXPECT_TRUE(list[1].find("exit_fill")->is_null());
  EXPECT_EQ(*list[2].find("invalid")->as_string(),
            "日時の形式を読み取れません（garbage）。例: 2026-09-01 09:05");
  EXPECT_TRUE(list[2].find("entry_fill")->is_null());
  // Under "minute" the entry fill is already the checked one, so there is no separate verification
  // fill.
  for (const auto& row : list) EXPECT_TRUE(row.find("verify_entry_fill")->is_null());

  // Switching the range changes no row, just how the same rows are placed when they are read. The
  // second row shows this: its entry becomes "unchecked", and the failure to find its price moves
  // to verify_entry_fill.
  ASSERT_EQ(call(Method::Put, "/api/trade-journals/1", R"({"search_range":"unchecked"})").status, 200);
  v = parsed(call(Method::Get, rows));
  EXPECT_EQ(*v.find("search_range")->as_string(), "unchecked");
  const json::Array& unchecked = *v.find("rows")->as_array();
  EXPECT_EQ(*unchecked[0].find("entry_fill")->find("status")->as_string(), "unchecked");
  EXPECT_EQ(*unchecked[1].find("verify_entry_fill")->find("status")->as_string(), "no_price");
  EXPECT_FALSE(unchecked[0].find("verify_entry_fill")->is_null());
  EXPECT_TRUE(unchecked[2].find("verify_entry_fill")->is_null());
}

TEST_F(JournalRoutes, ResultCountsTradesOpenRowsAndExclusions) {
  load_bars({{202609011000, 38000}, {202609011001, 38100}, {202609011002, 38050}, {202609011003, 37900},
             {202609011500, 38000}});
  // The span is stored in UTC and read in Japan time: the night starts at 17:00 on 2026-08-31 and
  // the day ends at 10:00 on 2026-09-01. The entry at 10:00 still belongs to the trading day, the
  // ones at 10:02 do not.
  local_db::testing::exec(
      conn(),
      "INSERT INTO trading_days (date, status, session_version, night_start, night_end, day_start, "
      "day_end, computed_at, source_hash) VALUES ('2026-09-01', 'ok', 1, '2026-08-31T08:00:00Z', "
      "'2026-08-31T20:00:00Z', '2026-08-31T23:45:00Z', '2026-09-01T01:00:00Z', 'x', 'h')");
  // Adds a row to journal 3. An empty exit leaves out both the exit time and the exit price, which
  // makes an open row.
  const auto row = [&](std::string dir, std::string entry, int price, std::string exit = "", int exit_price = 0) {
    std::string body = R"({"direction":")" + dir + R"(","entry_datetime":")" + entry +
                       R"(","entry_price":)" + std::to_string(price);
    if (!exit.empty()) body += R"(,"exit_datetime":")" + exit + R"(","exit_price":)" + std::to_string(exit_price);
    return add_row(3, body + "}");
  };
  row("long", "2026-09-01 10:00", 38000, "2026-09-01 10:01", 38100);
  row("short", "2026-09-01 10:02", 38050, "2026-09-01 10:03", 37900);
  // The exit price 40000 lies outside the 10:01 bar, which is flat at 38100. The entry is fine,
  // but the row is excluded rather than counted as open.
  row("long", "2026-09-01 10:00", 38000, "2026-09-01 10:01", 40000);
  const int64_t later = row("long", "2026-09-01 10:02:40", 38050);
  const int64_t earlier = row("short", "2026-09-01 10:02:10", 38050);
  // The route would not accept month 13, so the row is stored with a good time and spoilt
  // afterwards. It becomes the second excluded row.
  local_db::testing::exec(conn(), "UPDATE trade_journal_rows SET entry_input = '2026-13-01 10:00' "
                                  "WHERE id = " + std::to_string(earlier));
  // Has the entry time the spoilt row had, 10:02:10, but a higher id than the row at 10:02:40. The
  // two orders disagree, and the checks on open_trades below expect the one by id: 10:02:40 comes
  // first although it was entered later.
  const int64_t again = row("short", "2026-09-01 10:02:10", 38050);
  ASSERT_LT(later, again);

  Response r = call(Method::Get, "/api/trade-journals/3/result");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kGoldenResult);
  const json::Value v = parsed(r);
  EXPECT_EQ(json::to_text(*v.find("counts")), R"({"excluded":2,"open":2,"rows":6,"used":2})");
  EXPECT_EQ(json::to_text(*v.find("equity_curve")), "[100.0,250.0]");
  const auto trades_of = [&](std::string_view key) {
    return *v.find(key)->find("total_trades")->as_u64();
  };
  EXPECT_EQ(trades_of("stats_all"), 2u);
  // The two open rows, one of each direction, count in none of the statistics; those cover the
  // closed trades that were used.
  EXPECT_EQ(trades_of("stats_long") + trades_of("stats_short"), trades_of("stats_all"));
  const json::Array& trades = *v.find("trades")->as_array();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(*trades[0].find("trade_date")->as_string(), "2026-09-01");
  EXPECT_TRUE(*trades[0].find("mfe_approx")->as_bool()) << "no 1-second data";
  EXPECT_EQ(*trades[1].find("direction")->as_string(), "short");
  const json::Array& open = *v.find("open_trades")->as_array();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(*open[0].find("row_id")->as_u64(), static_cast<uint64_t>(later));
  EXPECT_EQ(*open[1].find("row_id")->as_u64(), static_cast<uint64_t>(again));
  EXPECT_EQ(open[0].as_object()->size(), 5u);
  // 10:02 lies past the span's end (10:00 Japan time): no trading day.
  EXPECT_TRUE(open[0].find("trade_date")->is_null());

  expect_error(call(Method::Get, "/api/trade-journals/404/result"), 404, "売買記録が見つかりません");
  const Response empty = call(Method::Get, "/api/trade-journals/4/result");
  EXPECT_EQ(empty.body, kGoldenResultEmpty);
  const json::Value none = parsed(empty);
  EXPECT_EQ(json::to_text(*none.find("counts")), R"({"excluded":0,"open":0,"rows":0,"used":0})");
  EXPECT_TRUE(none.find("trades")->as_array()->empty());
}

TEST(TradingDayOf, InclusiveSpansAndGaps) {
  const std::vector<local_db::TradingDaySpan> spans = {{"2026-09-01", 202608311700, 202609011545},
                                                       {"2026-09-02", 202609011700, 202609021545}};
  // Both ends of a span belong to it: 15:45 closes the first day and 17:00 on 08-31 opens it, so
  // an evening minute belongs to the next date. 16:00 falls in the gap before the second span
  // starts and 16:59 is one minute early, so neither has a trading day.
  EXPECT_EQ(trading_day_of(spans, 202609011545), "2026-09-01");
  EXPECT_EQ(trading_day_of(spans, 202608311700), "2026-09-01");
  EXPECT_EQ(trading_day_of(spans, 202609011600), std::nullopt);
  EXPECT_EQ(trading_day_of(spans, 202608311659), std::nullopt);
  EXPECT_EQ(trading_day_of(spans, 202609021545), "2026-09-02");
  EXPECT_EQ(trading_day_of({}, 202609021545), std::nullopt);
}


// ---------------------------------------------------------------------------
// CSV import

constexpr std::string_view kImportHeader = "売買,エントリー日時,エントリー価格,決済日時,決済価格\n";

// Builds an import body. The content goes through the serialiser, so its line breaks are escaped.
// extra is raw member text put in before the closing brace: {"content":""} with "mode":null
// becomes {"content":"","mode":null}. Being raw, it can carry values of the wrong type.
std::string import_json(std::string_view content, std::string_view extra = "") {
  json::Object o;
  o.emplace("content", json::Value(std::string(content)));
  std::string text = json::to_text(json::Value(std::move(o)));
  if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

TEST_F(JournalRoutes, ImportBodiesAreCheckedFirst) {
  // Import and preview share the same checks, and the path with journal 999 shows that they come
  // before the lookup: a bad body there is 400, not 404.
  for (const std::string path : {"/api/trade-journals/1/import", "/api/trade-journals/1/import/preview",
                                 "/api/trade-journals/999/import"}) {
    // The content is empty in these calls, which would be an error by itself. The options are
    // reported first; the missing heading appears only once they are in order.
    expect_error(call(Method::Post, path, import_json("", R"("file":1)")), 400, "不明な項目です（file）");
    // The mode is matched exactly, capitals included, and null does not stand for the default.
    expect_error(call(Method::Post, path, import_json("", R"("mode":"Append")")), 400,
                 "mode には append または replace を指定してください");
    expect_error(call(Method::Post, path, import_json("", R"("mode":null)")), 400,
                 "mode には append または replace を指定してください");
    expect_error(call(Method::Post, path, import_json("", R"("include_duplicates":"true")")), 400,
                 "include_duplicates には true または false を指定してください");
    expect_error(call(Method::Post, path, R"({"content":1})"), 400,
                 "content（CSV の内容）を文字列で指定してください");
    expect_error(call(Method::Post, path, import_json("")), 400,
                 "見出しに「売買」がありません（必要な列: 売買・エントリー日時・エントリー価格）");
  }
  expect_error(call(Method::Post, "/api/trade-journals/999/import", import_json(kImportHeader)), 404,
               "売買記録が見つかりません");
  expect_error(call(Method::Post, "/api/trade-journals/999/import/preview", import_json(kImportHeader)),
               404, "売買記録が見つかりません");
  // With a heading and no lines, an import is refused because there is nothing to store, while a
  // preview of the same text succeeds with an empty list.
  expect_error(call(Method::Post, "/api/trade-journals/1/import", import_json(kImportHeader)), 400,
               "取り込める行がありません（エラー 0 行・重複 0 行）");
  EXPECT_EQ(call(Method::Post, "/api/trade-journals/1/import/preview", import_json(kImportHeader)).body,
            R"({"rows":[]})");
}

// The answers' bytes as the page has always read them: a row of each kind
// (filled, unfilled, unreadable; in a minute range and unchecked), a preview
// of each kind of line, and an import's counts.
TEST_F(JournalRoutes, RowsPreviewsAndImportsKeepTheirBytes) {
  load_bars({{202609010905, 38000}, {202609010906, 38010}}, {202609010906});
  add_row(1, R"({"direction":"買い","entry_datetime":"2026-09-01 09:05","entry_price":38000,)"
             R"("exit_datetime":"2026-09-01 09:06:15","exit_price":38010,"exit_reason":"利確"})");
  add_row(1, R"({"direction":"売り","entry_datetime":"2026-09-01 09:05","entry_price":39000.5})");
  local_db::testing::exec(conn(),
                          "INSERT INTO trade_journal_rows (journal_id, direction, entry_input, "
                          "entry_price, created_at) VALUES (1, 'long', 'garbage', 1, 'x')");
  const std::string rows = "/api/trade-journals/1/rows";
  EXPECT_EQ(call(Method::Get, rows).body, kGoldenRowsMinute);
  ASSERT_EQ(call(Method::Put, "/api/trade-journals/1", R"({"search_range":"unchecked"})").status,
            200);
  EXPECT_EQ(call(Method::Get, rows).body, kGoldenRowsUnchecked);

  // One text for both calls, with a line of each kind: complete, unreadable price, repeat of the
  // first, and no exit. The second data line is also short of columns, and the error reported is
  // the one about its price.
  const std::string text = std::string(kImportHeader) +
                           "買い,2026-09-01 09:05,38000,2026-09-01 09:06,38010\n"
                           "買い,2026-09-01 09:05,nope\n"
                           "買い,2026-09-01 09:05,38000,2026-09-01 09:06,38010\n"
                           "売り,2026-09-01 09:05,38000,,\n";
  EXPECT_EQ(call(Method::Post, "/api/trade-journals/2/import/preview", import_json(text)).body,
            kGoldenPreview);
  EXPECT_EQ(call(Method::Post, "/api/trade-journals/2/import", import_json(text)).body,
            kGoldenImport);
}

TEST_F(JournalRoutes, DuplicatesWithinTheTextAndAgainstStoredRows) {
  // No seconds are loaded this time, so the exit at 09:30 is filled as "minute".
  load_bars({{202609010905, 38000}, {202609010930, 38100}});
  const std::string text = std::string(kImportHeader) +
                           "買い,2026-09-01 09:05,38000,2026-09-01 09:30,38100\n"
                           "買い,2026-09-01 09:05,nope\n"
                           "買い,2026-09-01 09:05,38000,2026-09-01 09:30,38100\n"
                           "売り,2026-09-01 09:05,38000,,\n";
  const json::Value preview = parsed(call(Method::Post, "/api/trade-journals/2/import/preview", import_json(text)));
  const json::Array& rows = *preview.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(json::to_text(rows[1]), R"({"error":"エントリー価格を数値として読み取れません（nope）","line":3})");
  EXPECT_TRUE(rows[0].find("duplicate")->is_null());
  EXPECT_EQ(*rows[2].find("duplicate")->as_string(), "file");
  EXPECT_EQ(*rows[2].find("line")->as_u64(), 4u);
  EXPECT_EQ(json::to_text(*rows[0].find("exit_fill")),
            R"({"datetime_i14":20260901093000,"reason":null,"status":"minute"})");
  EXPECT_TRUE(rows[3].find("exit_fill")->is_null());
  EXPECT_TRUE(rows[3].find("exit_price")->is_null());
  EXPECT_FALSE(*rows[3].find("profit_mismatch")->as_bool());

  Response first = call(Method::Post, "/api/trade-journals/2/import", import_json(text));
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value a = parsed(first);
  EXPECT_EQ(*a.find("inserted")->as_u64(), 2u);
  EXPECT_EQ(*a.find("skipped_errors")->as_u64(), 1u);
  EXPECT_EQ(*a.find("skipped_duplicates")->as_u64(), 1u);
  // Rows from one import share a single creation time. The table holds nothing but that import at
  // this point, so one distinct value is enough to show it.
  EXPECT_EQ(local_db::testing::integer(conn(), "SELECT COUNT(DISTINCT created_at) FROM trade_journal_rows"), 1);

  const json::Value again = parsed(call(Method::Post, "/api/trade-journals/2/import/preview", import_json(text)));
  // The third line was "file" in the first preview. Now that its twin is stored it is "existing":
  // a match in the journal takes precedence over a repeat within the text.
  EXPECT_EQ(*(*again.find("rows")->as_array())[2].find("duplicate")->as_string(), "existing");
  // The two stored lines and the repeat all count as duplicates, giving 3, and the unreadable line
  // is the 1 error. With nothing left to store, the import is refused instead of answering with a
  // count of 0.
  expect_error(call(Method::Post, "/api/trade-journals/2/import", import_json(text)), 400,
               "取り込める行がありません（エラー 1 行・重複 3 行）");

  // Stores the three readable lines again, the repeat included. The unreadable line still cannot
  // be stored, whatever the option says.
  const json::Value all = parsed(call(Method::Post, "/api/trade-journals/2/import",
                                      import_json(text, R"("include_duplicates":true)")));
  EXPECT_EQ(*all.find("inserted")->as_u64(), 3u);
  EXPECT_EQ(*all.find("skipped_duplicates")->as_u64(), 0u);

  // Replacing ignores the stored rows when it looks for duplicates, since they are about to go.
  // The repeat within the text is still skipped, so two lines go in and the journal ends with
  // those two alone.
  const json::Value replaced =
      parsed(call(Method::Post, "/api/trade-journals/2/import", import_json(text, R"("mode":"replace")")));
  EXPECT_EQ(*replaced.find("inserted")->as_u64(), 2u);
  auto stored = local_db::list_trade_journal_rows(conn(), 2);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id, static_cast<int64_t>(*(*replaced.find("ids")->as_array())[0].as_u64()));

  // A replace with no usable line must be refused before the old rows are deleted. The dumps from
  // before and after have to match, or a bad file would empty the journal.
  const auto before = local_db::testing::dump_rows(conn());
  expect_error(call(Method::Post, "/api/trade-journals/2/import",
                    import_json(std::string(kImportHeader) + "x,y,z\n", R"("mode":"replace")")),
               400, "取り込める行がありません（エラー 1 行・重複 0 行）");
  EXPECT_EQ(local_db::testing::dump_rows(conn()), before);
}

TEST(ClassifyDuplicates, ExistingKeysRepeatAndReplaceIgnoresThem) {
  auto lines = zu225_vavivavu::journal::parse_journal_csv(
      std::string(kImportHeader) + "買い,2026-09-01 09:05,1\n買い,2026-09-01 09:05,1\n買い,2026-09-01 09:06,1\n");
  ASSERT_TRUE(lines);
  // A key joins the stored direction, entry time, entry price, exit time and exit price with bars.
  // The last two are empty for a row without an exit, and the price is written as 1, not 1.0.
  const std::vector<std::string> existing = {"long|2026-09-01 09:05|1||"};
  // The last argument says whether the import replaces the rows. When false, both equal lines
  // match the stored key and neither is reported as a repeat. When true the stored key is ignored,
  // so the first line is new and the second repeats it.
  EXPECT_EQ(classify_duplicates(*lines, existing, false),
            (std::vector<DuplicateClass>{DuplicateClass::Existing, DuplicateClass::Existing, DuplicateClass::None}));
  EXPECT_EQ(classify_duplicates(*lines, existing, true),
            (std::vector<DuplicateClass>{DuplicateClass::None, DuplicateClass::File, DuplicateClass::None}));
}

// ---------------------------------------------------------------------------
// Runs

TEST(DateKey, FirstEightDigits) {
  // Digits are gathered and separators skipped until there are eight, so the time after the date
  // has no effect. "2026-09" has six digits and gives no key.
  EXPECT_EQ(date_key("2026-09-01"), 20260901);
  EXPECT_EQ(date_key("2026/09/01 10:00"), 20260901);
  EXPECT_EQ(date_key("2026-09"), std::nullopt);
  EXPECT_EQ(date_key(""), std::nullopt);
}

TEST_F(JournalRoutes, AttachPlacesEntriesWithinThePeriodAndDirection) {
  // Only 2026-09-02 09:00 has second bars. The minute 23:58 on 09-30 is at 39000 and the next bar,
  // 00:30 on 10-01, at 38000; the second part of the test turns on that pair.
  load_bars({{202608311000, 38000}, {202609011015, 38000}, {202609011016, 38500}, {202609020900, 38000},
             {202609021000, 38000}, {202610011000, 38000}, {202609302358, 39000}, {202610010030, 38000}},
            {202609020900});
  const auto row = [&](int64_t journal, std::string dir, std::string entry, int price, std::string exit = "",
                       int exit_price = 0) {
    std::string body = R"({"direction":")" + dir + R"(","entry_datetime":")" + entry +
                       R"(","entry_price":)" + std::to_string(price);
    if (!exit.empty()) body += R"(,"exit_datetime":")" + exit + R"(","exit_price":)" + std::to_string(exit_price);
    return add_row(journal, body + "}");
  };
  // Starts before the period and is counted as out of it, as is the row of 10-01 further down.
  row(1, "long", "2026-08-31 10:00", 38000);
  // There are no seconds for 10:15, so the entry typed as 10:15:40 is placed on the minute bar and
  // gets the time 10:15:00.
  const int64_t placed_on_minute = row(1, "long", "2026-09-01 10:15:40", 38000, "2026-09-01 10:16", 38500);
  // The second bars of this minute stand at :00 and :10, so 09:00:05 is placed at 09:00:10.
  // Without an exit, the row is a candidate and open at the same time.
  const int64_t on_second = row(1, "long", "2026-09-02 09:00:05", 38000);
  row(1, "short", "2026-09-02 10:00", 38000);
  // 37000 is not traded in a minute flat at 38000. The row fits the period and the direction, so
  // it stays in row_ids, but it is no candidate: it counts as unusable here and as excluded in
  // as_recorded.
  const int64_t not_in_minute = row(1, "long", "2026-09-02 10:00", 37000, "2026-09-02 10:00", 38000);
  row(1, "long", "2026-10-01 10:00", 38000);
  // A direction that is neither long nor short can be stored only through SQL here. The row counts
  // as unusable and, unlike the one without a price, does not enter row_ids.
  local_db::testing::exec(conn(), "INSERT INTO trade_journal_rows (journal_id, direction, entry_input, "
                                  "entry_price, created_at) VALUES (1, 'up', '2026-09-02 10:00', 1, 'x')");

  BacktestRequest request;
  request.journal_id = 1;
  request.start_date = "2026-09-01";
  request.end_date = "2026-09-30";
  request.trade_direction = "long";
  // Does two things: it returns the outcome with its summary, and it writes the candidates into
  // the request, which is why request is not const. The checks below compare the two.
  auto attached = attach_journal_entries(state, request);
  ASSERT_TRUE(attached) << json::to_text(attached.error().body);
  const zu225_vavivavu::journal::VerifyCandidates& outcome = attached->outcome;
  EXPECT_EQ(outcome.row_count, 7u);
  EXPECT_EQ(outcome.out_of_period, 2u);
  EXPECT_EQ(outcome.other_direction, 1u);
  EXPECT_EQ(outcome.unusable, 2u);
  EXPECT_EQ(outcome.row_ids, (std::vector<int64_t>{placed_on_minute, on_second, not_in_minute}));
  // The last member tells the two placements apart: false for the entry found on a minute bar,
  // true for the one found on a second bar.
  EXPECT_EQ(outcome.candidates,
            (JournalEntries{{placed_on_minute, 38000, 20260901101500, true, false},
                            {on_second, 38000, 20260902090010, true, true}}));
  ASSERT_TRUE(request.journal_candidates);
  EXPECT_EQ(*request.journal_candidates, outcome.candidates);
  const json::Value& verify = attached->summary;
  EXPECT_EQ(json::to_text(verify), kGoldenVerify);
  EXPECT_EQ(*verify.find("candidates")->as_u64(), 2u);
  EXPECT_EQ(*verify.find("journal_id")->as_u64(), 1u);
  EXPECT_EQ(*verify.find("name")->as_string(), "売買記録 1");
  // The summary's fingerprint is the one the helper computes from the stored rows, so a run can be
  // compared with the journal's present state.
  EXPECT_EQ(*verify.find("fingerprint")->as_string(),
            journal_fingerprint("minute", *local_db::list_trade_journal_rows(conn(), 1)));
  const json::Value& recorded = *verify.find("as_recorded");
  EXPECT_EQ(*recorded.find("used")->as_u64(), 1u);
  EXPECT_EQ(*recorded.find("open")->as_u64(), 1u);
  EXPECT_EQ(*recorded.find("excluded")->as_u64(), 1u);
  EXPECT_EQ(*recorded.find("stats")->find("total_trades")->as_u64(), 1u);

  // An entry placed on the next day in a two-hour window leaves the period.
  ASSERT_EQ(call(Method::Put, "/api/trade-journals/2", R"({"search_range":"bar:120"})").status, 200);
  // Its price 38000 is not in the 23:58 bar, so the search moves on to 00:30 on 10-01. The period
  // is checked against the placed time, not the typed one: the row counts as out of the period
  // although it was typed for the last day.
  row(2, "long", "2026-09-30 23:58", 38000, "2026-10-01 00:30", 38000);
  BacktestRequest late;
  late.journal_id = 2;
  late.start_date = "2026-09-01";
  late.end_date = "2026-09-30";
  auto second = attach_journal_entries(state, late);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome.out_of_period, 1u);
  EXPECT_TRUE(second->outcome.row_ids.empty());
  // The candidates are set but empty, which differs from a request that was never attached.
  // as_recorded follows row_ids and so counts nothing either.
  EXPECT_TRUE(late.journal_candidates->empty());
  EXPECT_EQ(*second->summary.find("as_recorded")->find("used")->as_u64(), 0u);

  BacktestRequest missing;
  missing.journal_id = 99;
  auto refused = attach_journal_entries(state, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_EQ(json::to_text(refused.error().body), R"({"error":"売買記録が見つかりません"})");

  // An empty journal is no error for a run, even with no dates or direction given: it attaches
  // with a summary of zero trades. An unknown journal, just above, is refused.
  BacktestRequest empty;
  empty.journal_id = 5;
  auto none = attach_journal_entries(state, empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_text(*none->summary.find("as_recorded")->find("used")), "0");
}

}  // namespace
}  // namespace kovalin::trade_journal_api
