// The preset and run-history routes served for real over a fresh local.db:
// the body checks, the limits, the answers' exact texts and key order, and
// what a failing database answers.

#include "local_state/db.hpp"
#include "server/presets_api.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "http_fixture.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
using local_db::testing::dump_rows;
using local_db::testing::exec;
using local_db::testing::integer;
using local_db::testing::texts;
using testing::Answer;
using testing::Call;
using testing::fetch;
using testing::get;
using testing::post_json;
using testing::RunningServer;

constexpr std::string_view kPresetLimit = R"({"error":"プリセットは最大100件までです。"})";
// Two adjacent literals that join into one JSON text; the object opened in the first is closed in
// the second.
constexpr std::string_view kHistoryFull =
    R"({"error":"検証履歴が上限の5000件に達しており、すべてお気に入りのため自動削除できません。)"
    R"(不要なお気に入りを解除してから保存してください。"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kOk = R"({"ok":true})";

// Text that does not parse is recorded as a failure without stopping the test, and the caller gets
// a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? *m->as_string() : std::string("<none>");
}

/// Records the text of every statement the connection runs.
class StatementLog {
 public:
  // SQLite keeps the raw `this` pointer, so the object must stay at one address for as long as it
  // is installed. That is why copying is deleted and the test holds it through a unique_ptr.
  explicit StatementLog(local_db::Connection& c) : db_(c.state().db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  // An empty event mask with a null callback switches tracing off. The connection must still be
  // open at this point.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> statements;

 private:
  // Static because SQLite calls it as a plain C function; the context pointer leads back to the
  // object. For this event the third argument is the prepared statement.
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    // Gives the statement's text with its `?` placeholders unexpanded, which the bulk delete test
    // counts.
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementLog*>(self)->statements.emplace_back(text != nullptr ? text : "");
    return 0;
  }
  sqlite3* db_;
};

class PresetsApi : public ::testing::Test {
 protected:
  PresetsApi() : state(local_state::testing::make_state(dir.path())) {
    fs::create_directories(dir.path() / "frontend");
    Router r;
    // Only the preset and history routes are registered, so the answers under test come from them.
    add_preset_and_history_routes(r, state);
    server = std::make_unique<RunningServer>(std::move(r), dir.path() / "frontend");
  }

  uint16_t port() const { return server->port(); }

  // An empty `body` sends neither a body nor a Content-Type, as for a DELETE or a favourite
  // toggle. To send an empty JSON object, pass "{}".
  Answer send(const std::string& method, const std::string& target, const std::string& body = "") {
    Call c;
    c.method = method;
    c.target = target;
    if (!body.empty()) {
      c.body = body;
      c.headers = {{"Content-Type", "application/json"}};
    }
    return fetch(port(), c);
  }

  /// Runs `work` on the shared connection under its lock, as a handler would.
  template <class F>
  auto on_db(F work) {
    // The lock is held until `work` has returned, and its result is passed on by value. Do not
    // send a request from inside `work`: the handler would wait for the lock that its own caller
    // holds.
    local_state::DbLock lock(*state.db);
    return work(lock.conn());
  }
  void sql(const std::string& batch) {
    on_db([&](local_db::Connection& c) { exec(c, batch); });
  }
  int64_t count(const std::string& query) {
    return on_db([&](local_db::Connection& c) { return integer(c, query); });
  }

  /// `n` presets p001 .. created a minute apart in 2020, p001 the oldest.
  void fill_presets(int n) {
    // Writes straight to the table, past the checks of the create route. The offset starts at one
    // minute, so p001 is stamped 00:01:00. The recursion begins with a fixed row, so `n` must be
    // at least 1: 0 would still insert one.
    sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO saved_strategies (id, name, params, created_at) SELECT printf('p%03d', i),"
        " 'n', '{}', datetime('2020-01-01', '+' || i || ' minutes') FROM k");
  }
  /// `n` history entries h00001 .., a second apart in 2020, h00001 the oldest.
  void fill_history(int n, int favorite) {
    // The quoted 'null' values are JSON text, not SQL NULL; columns that are not named keep their
    // defaults. Each entry has a second of its own, so which one is oldest is never in doubt.
    // `favorite` applies to the whole batch, and `n` must be at least 1.
    sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO backtest_history (id, favorite, params, stats_all, stats_long,"
        " stats_short, created_at) SELECT printf('h%05d', i), " +
        std::to_string(favorite) +
        ", 'null', 'null', 'null', 'null', datetime('2020-01-01', '+' || i || ' seconds') FROM k");
  }

  // The order matters: the state is built from `dir`, and the server runs on the state. Members
  // are destroyed in reverse, so the server goes first, while what its handlers use still exists.
  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
  std::unique_ptr<RunningServer> server;
};

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// ---------------------------------------------------------------------------
// Presets

TEST_F(PresetsApi, CreateChecksTheBodyBeforeTheStore) {
  struct Case {
    const char* body;
    std::string_view answer;
  };
  // The name is checked before the parameters, so a body that lacks both is told about the name. A
  // body that is not an object, or a name that is not a string, counts as having no name.
  const Case cases[] = {
      {"[]", R"({"error":"name is required"})"},
      {R"("a")", R"({"error":"name is required"})"},
      {"{}", R"({"error":"name is required"})"},
      {R"({"name":1})", R"({"error":"name is required"})"},
      {R"({"name":1,"params":{}})", R"({"error":"name is required"})"},
      {R"({"name":null,"params":{}})", R"({"error":"name is required"})"},
      {R"({"name":"a"})", R"({"error":"params is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = post_json(port(), "/api/presets", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
  // A body the reader refuses never reaches the handler.
  EXPECT_EQ(post_json(port(), "/api/presets", R"({"name":"a","params":1})", "text/plain").status,
            415);
  EXPECT_EQ(post_json(port(), "/api/presets", "{", "application/json").status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_strategies"), 0);

  // A null `params` is present and therefore accepted, whereas an absent one was refused above.
  // The list must give it back as null.
  Answer made = post_json(port(), "/api/presets", R"({"name":"a","params":null})");
  ASSERT_EQ(made.status, 200) << made.body;
  Answer list = get(port(), "/api/presets");
  ASSERT_EQ(list.status, 200);
  const json::Value listed = parse(list.body);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array()->size(), 1u);
  EXPECT_TRUE((*listed.as_array())[0].find("params")->is_null());
}

TEST_F(PresetsApi, CreateChangeAndDeleteOnePreset) {
  EXPECT_EQ(get(port(), "/api/presets").body, "[]");

  // The keys are sent out of order on purpose. The answer sorts them at each level but keeps the
  // array as [3,1], leaves the spaces around the name and drops the unknown member.
  Answer made = post_json(port(), "/api/presets",
                          R"({"params":{"z":{"y":1,"x":[3,1]},"a":true},"name":" 朝 ","extra":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json::Value preset = parse(made.body);
  const std::string id = text_of(preset, "id");
  const std::string created_at = text_of(preset, "created_at");
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << created_at;
  EXPECT_EQ(made.body, R"({"created_at":")" + created_at + R"(","id":")" + id +
                           R"(","name":" 朝 ","params":{"a":true,"z":{"x":[3,1],"y":1}}})");
  EXPECT_EQ(get(port(), "/api/presets").body, "[" + made.body + "]");

  // The change replaces the parameters only: an old stamp shows that the
  // time is not written again.
  sql("UPDATE saved_strategies SET created_at = '2020-01-02 03:04:05'");
  // The new name in this body must be ignored: the answer still carries the one given at creation.
  Answer changed =
      send("PUT", "/api/presets/" + id, R"({"name":"b","params":{"z":1,"a":2}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"created_at":"2020-01-02 03:04:05","id":")" + id +
                              R"(","name":" 朝 ","params":{"a":2,"z":1}})");
  EXPECT_EQ(get(port(), "/api/presets").body, "[" + changed.body + "]");

  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string_view answer;
  };
  // The cases run in order and depend on each other: once the preset is deleted, the same DELETE
  // and a valid PUT give 404. An unknown id with a bad body gives 400, so the body is checked
  // before the lookup.
  const Case cases[] = {
      {"PUT", "/api/presets/" + id, "{}", 400, R"({"error":"params is required"})"},
      {"PUT", "/api/presets/" + id, "[1]", 400, R"({"error":"params is required"})"},
      {"PUT", "/api/presets/no-such-id", "{}", 400, R"({"error":"params is required"})"},
      {"PUT", "/api/presets/no-such-id", R"({"params":1})", 404, kNotFound},
      {"DELETE", "/api/presets/no-such-id", "", 404, kNotFound},
      {"DELETE", "/api/presets/" + id, "", 200, kOk},
      {"DELETE", "/api/presets/" + id, "", 404, kNotFound},
      {"PUT", "/api/presets/" + id, R"({"params":1})", 404, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    Answer a = send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(get(port(), "/api/presets").body, "[]");
}

TEST_F(PresetsApi, ListIsNewestFirstAndNamesNeedNotBeUnique) {
  // These are stamped in 2020, so the two presets posted next are newer and have to come first in
  // the list.
  fill_presets(3);
  Answer first = post_json(port(), "/api/presets", R"({"name":"同じ","params":[2,1]})");
  Answer second = post_json(port(), "/api/presets", R"({"name":"同じ","params":[2,1]})");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(text_of(parse(first.body), "id"), text_of(parse(second.body), "id"));

  const json::Value listed = parse(get(port(), "/api/presets").body);
  ASSERT_EQ(listed.as_array()->size(), 5u);
  std::vector<std::string> ids;
  for (const auto& p : *listed.as_array()) ids.push_back(text_of(p, "id"));
  // The two created now come first, in either order: they share a second.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()),
            (std::vector<std::string>{"p003", "p002", "p001"}));
  // The last of the five is the oldest, p001, one minute past midnight.
  EXPECT_EQ(text_of((*listed.as_array())[4], "created_at"), "2020-01-01 00:01:00");
}

TEST_F(PresetsApi, TheHundredAndFirstPresetIsRefused) {
  // Starting at 99 tests both sides of the limit: the next create is the hundredth and passes, the
  // one after it is refused. The count then stays at 100, so no older preset is dropped to make
  // room, unlike in the history.
  fill_presets(99);
  EXPECT_EQ(post_json(port(), "/api/presets", R"({"name":"100","params":{}})").status, 200);
  Answer refused = post_json(port(), "/api/presets", R"({"name":"101","params":{}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kPresetLimit);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_strategies"), 100);
}

// ---------------------------------------------------------------------------
// Run history

TEST_F(PresetsApi, HistorySaveAndList) {
  EXPECT_EQ(get(port(), "/api/history").body, "[]");

  // No member is required for a history entry, so an empty object is saved with defaults.
  Answer bare = post_json(port(), "/api/history", "{}");
  ASSERT_EQ(bare.status, 200) << bare.body;
  const json::Value entry = parse(bare.body);
  const std::string id = text_of(entry, "id");
  const std::string created_at = text_of(entry, "created_at");
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  // History times are answered with a T and a Z, while presets keep the plain form with a space.
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << created_at;
  // The whole text is compared, so an extra, missing or reordered member would fail here.
  const std::string bare_text =
      R"({"auto_label":"","created_at":")" + created_at +
      R"(","favorite":false,"hourly_stats":null,"id":")" + id +
      R"(","memo":"","mfe_mae":null,"monthly_stats":null,"params":null,"stats_all":null,)"
      R"("stats_long":null,"stats_short":null})";
  EXPECT_EQ(bare.body, bare_text);
  EXPECT_EQ(get(port(), "/api/history").body, "[" + bare_text + "]");

  // Moves the first entry into the past, so that the next one is clearly newer and not tied with
  // it within one second. The stamp is written with a space and must be listed in the T and Z
  // form.
  sql("UPDATE backtest_history SET created_at = '2020-01-01 00:00:00'");
  Answer full = post_json(
      port(), "/api/history",
      R"({"auto_label":5,"params":{"b":1,"a":2},"stats_all":[1],"stats_long":"L",)"
      R"("stats_short":1.5,"monthly_stats":{"m":null},"hourly_stats":null,"mfe_mae":false,"x":1})");
  ASSERT_EQ(full.status, 200) << full.body;
  const json::Value saved = parse(full.body);
  // A label that is not a string is stored as an empty string and does not cause an error.
  EXPECT_EQ(text_of(saved, "auto_label"), "");
  // Covers only the members that sort after the generated id and time. `hourly_stats` comes before
  // the id in key order, so it is checked separately.
  const std::string tail =
      R"(,"memo":"","mfe_mae":false,"monthly_stats":{"m":null},"params":{"a":2,"b":1},)"
      R"("stats_all":[1],"stats_long":"L","stats_short":1.5})";
  EXPECT_TRUE(full.body.ends_with(tail)) << full.body;
  EXPECT_TRUE(full.body.find(R"("hourly_stats":null)") != std::string::npos) << full.body;

  Answer list = get(port(), "/api/history");
  const json::Value listed = parse(list.body);
  ASSERT_EQ(listed.as_array()->size(), 2u);
  EXPECT_EQ(json::to_text((*listed.as_array())[0]), full.body);
  EXPECT_EQ(text_of((*listed.as_array())[1], "created_at"), "2020-01-01T00:00:00Z");
  // A present null is stored as the text null, an absent member as no value.
  on_db([&](local_db::Connection& c) {
    // Joining with a NULL would make the whole expression NULL in SQL, so this also proves that
    // `hourly_stats` holds text. `quote` puts quote marks around a stored text.
    EXPECT_EQ(texts(c, "SELECT hourly_stats || '|' || quote(monthly_stats) FROM backtest_history"
                       " WHERE id = '" + text_of(saved, "id") + "'"),
              std::vector<std::string>{R"(null|'{"m":null}')"});
    // For a missing value `quote` gives the bare word NULL; the stored text null would come back
    // inside quote marks.
    EXPECT_EQ(texts(c, "SELECT quote(hourly_stats) FROM backtest_history WHERE id = '" + id + "'"),
              std::vector<std::string>{"NULL"});
  });
}

TEST_F(PresetsApi, HistoryCapMakesRoomOrRefusesWhenAllAreFavourites) {
  // Fills the table to its limit and makes the oldest entry a favourite. The save must then remove
  // h00002, the oldest one that is not a favourite, and leave h00001 and h00003 alone.
  fill_history(5000, 0);
  sql("UPDATE backtest_history SET favorite = 1 WHERE id = 'h00001'");
  Answer saved = post_json(port(), "/api/history", R"({"auto_label":"新"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history"), 5000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history WHERE id IN ('h00001', 'h00003')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history WHERE id = 'h00002'"), 0);

  const json::Value listed = parse(get(port(), "/api/history").body);
  ASSERT_EQ(listed.as_array()->size(), 5000u);
  const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
  // Checks each of the 5000 rows and stops at the first bad one, so that a fault does not flood
  // the output.
  for (const auto& e : *listed.as_array()) {
    ASSERT_TRUE(std::regex_match(text_of(e, "created_at"), iso)) << text_of(e, "created_at");
  }
  EXPECT_EQ(text_of((*listed.as_array())[0], "auto_label"), "新");

  sql("UPDATE backtest_history SET favorite = 1");
  // Taken after the change to favourites, so the comparison below shows that a refused save leaves
  // the rows as they were.
  const auto before = on_db([](local_db::Connection& c) { return dump_rows(c); });
  Answer refused = post_json(port(), "/api/history", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kHistoryFull);
  EXPECT_EQ(on_db([](local_db::Connection& c) { return dump_rows(c); }), before);
}

TEST_F(PresetsApi, BulkDeleteTakesTheStringIdsInOneTransaction) {
  // The entries are favourites, so this also shows that a bulk delete does not spare them. Of the
  // 1300, the first 1200 are named in the request and 100 must remain.
  fill_history(1300, 1);
  std::string ids;
  for (int i = 1; i <= 1200; ++i) {
    char id[16];
    // Five digits with leading zeros, to match the ids that `fill_history` writes.
    std::snprintf(id, sizeof id, "h%05d", i);
    ids += std::string(i > 1 ? "," : "") + '"' + id + '"';
  }
  // The log is installed and read under the lock; the handler runs between.
  auto log = on_db([](local_db::Connection& c) { return std::make_unique<StatementLog>(c); });
  // Only strings directly in the list count: the number, the null and the nested array are
  // skipped, so h01201 inside that array must survive. That leaves 1201 ids, the 1200 real ones
  // and "x".
  Answer a = post_json(port(), "/api/history/bulk-delete",
                       R"({"ids":[)" + ids + R"(,5,"x",null,["h01201"]],"other":1})");
  const std::vector<std::string> run = on_db([&](local_db::Connection&) {
    std::vector<std::string> out = log->statements;
    // Removed while the lock is still held, because the destructor calls SQLite on the shared
    // connection.
    log.reset();
    return out;
  });
  EXPECT_EQ(a.status, 200);
  // The answer counts deleted rows, not ids received: "x" matches nothing, so it is 1200 and not
  // 1201.
  EXPECT_EQ(a.body, R"({"deleted":1200})");
  // The 1201 ids are split into batches of at most 500, giving 500, 500 and 201. With the BEGIN
  // and the COMMIT around them that makes five statements, so the batches succeed or fail
  // together.
  ASSERT_EQ(run.size(), 5u);
  EXPECT_EQ(run[0], "BEGIN DEFERRED");
  EXPECT_EQ(std::count(run[1].begin(), run[1].end(), '?'), 500);
  EXPECT_EQ(std::count(run[2].begin(), run[2].end(), '?'), 500);
  EXPECT_EQ(std::count(run[3].begin(), run[3].end(), '?'), 201);  // 1,200 ids and "x"
  EXPECT_EQ(run[4], "COMMIT");
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history WHERE id = 'h01201'"), 1);

  // A body without a usable list is not an error: it deletes nothing and still gets 200. A lone
  // string or an object in `ids` is not taken for a list.
  for (const char* body : {"{}", R"({"ids":"h01201"})", R"({"ids":{"0":"h01201"}})", "[]",
                           R"({"ids":[]})", R"({"ids":[1,2]})"}) {
    SCOPED_TRACE(body);
    Answer none = post_json(port(), "/api/history/bulk-delete", body);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"deleted":0})");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM backtest_history"), 100);
}

TEST_F(PresetsApi, FavouriteMemoAndDeleteOfOneEntry) {
  const std::string id = text_of(parse(post_json(port(), "/api/history", "{}").body), "id");
  const std::string path = "/api/history/" + id;
  // Reads the memo from the table, since the route's answer says only that it succeeded.
  const auto memo = [&] {
    return on_db([&](local_db::Connection& c) {
      return texts(c, "SELECT memo FROM backtest_history WHERE id = '" + id + "'");
    });
  };

  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string_view answer;
  };
  // The order matters: a new entry is not a favourite, so the first toggle gives true and the
  // second gives false again.
  const Case toggles[] = {
      {"PUT", path + "/favorite", "", 200, R"({"favorite":true})"},
      {"PUT", path + "/favorite", "", 200, R"({"favorite":false})"},
      {"PUT", "/api/history/no-such-id/favorite", "", 404, kNotFound},
      {"PUT", "/api/history/no-such-id", R"({"memo":"x"})", 404, kNotFound},
      {"DELETE", "/api/history/no-such-id", "", 404, kNotFound},
  };
  for (const auto& c : toggles) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }

  struct MemoCase {
    const char* body;
    const char* stored;
  };
  // Each body without a usable memo follows one that stored text, so the empty result shows that
  // the old memo is cleared and not kept. Spaces and the tab are stored untrimmed.
  const MemoCase memos[] = {
      {R"({"memo":"  押し目\t"})", "  押し目\t"},
      {"{}", ""},
      {R"({"memo":"b"})", "b"},
      {R"({"memo":7})", ""},
      {R"({"memo":"c"})", "c"},
      {R"(["memo"])", ""},
  };
  for (const auto& m : memos) {
    SCOPED_TRACE(m.body);
    Answer a = send("PUT", path, m.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kOk);
    EXPECT_EQ(memo(), std::vector<std::string>{m.stored});
  }

  // Favourites are deleted like any other entry.
  EXPECT_EQ(send("PUT", path + "/favorite").body, R"({"favorite":true})");
  EXPECT_EQ(send("DELETE", path).body, kOk);
  Answer again = send("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, kNotFound);
  EXPECT_EQ(get(port(), "/api/history").body, "[]");
}

// ---------------------------------------------------------------------------
// Failures of the database

/// Every route with a body it accepts, so that only the database can fail.
struct RouteCall {
  const char* method;
  const char* target;
  const char* body;
};
// The ids are those of the first rows that `fill_presets` and `fill_history` create.
const RouteCall kRoutes[] = {
    {"GET", "/api/presets", ""},
    {"POST", "/api/presets", R"({"name":"a","params":1})"},
    {"PUT", "/api/presets/p001", R"({"params":1})"},
    {"DELETE", "/api/presets/p001", ""},
    {"GET", "/api/history", ""},
    {"POST", "/api/history", "{}"},
    {"POST", "/api/history/bulk-delete", R"({"ids":["h00001"]})"},
    {"PUT", "/api/history/h00001", R"({"memo":"m"})"},
    {"DELETE", "/api/history/h00001", ""},
    {"PUT", "/api/history/h00001/favorite", ""},
};

TEST_F(PresetsApi, FailedDatabaseLockIs500OnEveryRoute) {
  fill_presets(1);
  fill_history(1, 0);
  const auto before = on_db([](local_db::Connection& c) { return dump_rows(c); });
  // Marks the shared database as if another task had failed while holding it. From here on the
  // handlers must answer with the lock error and not touch the tables.
  state.db->failed.store(true);
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    Answer a = send(r.method, r.target, r.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":"DB ロックエラー: poisoned lock: another task failed inside"})");
  }
  // Has to be cleared before the next dump, which takes the same lock. The comparison then shows
  // that none of the refused calls changed a row.
  state.db->failed.store(false);
  EXPECT_EQ(on_db([](local_db::Connection& c) { return dump_rows(c); }), before);
}

TEST_F(PresetsApi, StoreErrorsAre400OnTheCreatesAnd500Elsewhere) {
  // With the tables gone, the lock still succeeds and the statements themselves fail, which
  // separates store errors from the lock errors tested above.
  sql("DROP TABLE saved_strategies; DROP TABLE backtest_history;");
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    Answer a = send(r.method, r.target, r.body);
    // The bulk delete is also a POST but creates nothing, so it belongs with the routes that
    // answer 500.
    const bool create = std::string_view(r.method) == "POST" &&
                        !std::string_view(r.target).ends_with("bulk-delete");
    EXPECT_EQ(a.status, create ? 400 : 500);
    const json::Value error = parse(a.body);
    // SQLite's message goes on with the table name, which differs between the routes, so only its
    // beginning is compared.
    EXPECT_TRUE(text_of(error, "error").starts_with("no such table: ")) << a.body;
    EXPECT_EQ(error.as_object()->size(), 1u);
  }
}

// Needs neither a server nor a database, since the check looks at the path alone. Both collection
// paths and paths below them must be covered.
TEST(PresetsAndHistoryRoutes, AreNotUserActivity) {
  for (const char* path : {"/api/presets", "/api/presets/x", "/api/history", "/api/history/x",
                           "/api/history/bulk-delete", "/api/history/x/favorite"}) {
    EXPECT_FALSE(is_user_activity_path(path)) << path;
  }
}

}  // namespace
}  // namespace kovalin::server
