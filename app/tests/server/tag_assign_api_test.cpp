/*
 * Drives the routes that put a chart tag on a day or a bar, take it off, block it and tag many
 * days as one batch, then checks the answers and the rows left behind. The fixture loads a few
 * days of synthetic bars and makes one tag, and its helpers wrap that tag and a target into a JSON
 * body and post it. Results are read back from the answer's text, through the tag search route, or
 * by SQL on the same database. A bulk request must also carry the server's current data
 * generation, so its helper asks for that unless a test gives one.
 */
#include "server/tag_assign_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../local_db/fixture.hpp"
#include "day_fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "server/day_features.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;

// The date goes into the JSON as it stands, without escaping or checking, so a test can also send
// a date that no bars cover.
std::string day_target(const std::string& date) {
  return R"({"kind":"day","trade_date":")" + date + "\"}";
}

/// The snapshot a day target stores: the day's minutes from the synthetic
/// bars, their ends and hash.
constexpr std::string_view kGoldenDaySnapshot =
    R"({"count":1172,"first":{"c":"38625","h":"38635","l":"38625","o":"38635"},"from":202403041630,"hash":"8fb6cef5d8e50a871eedd4fa932e3fb7725b5441d6b2f50c79238b0f056198a4","kind":"day","last":{"c":"37920","h":"37920","l":"37920","o":"37920"},"source_timeframe":1,"timeframe":null,"to":202403051515,"trade_date":"2024-03-05"})";

// GoogleTest builds a new fixture for each test, so the rows one test writes are not there for the
// next.
struct TagAssign : ::testing::Test {
  DayState d;
  std::string tag;

  void SetUp() override {
    // Monday to Friday, so 9 March, used below as a day without trading, is the Saturday right
    // after the data.
    d.load_days({2024, 3, 4}, {2024, 3, 8});
    // The lock is held until SetUp returns and is released before a test body sends its first
    // request.
    auto db = lock_db(*d.state.db);
    tag = local_db::create_chart_tag((*db)->conn(), "mark", std::nullopt)->id;
  }

  // `extra` is raw JSON members without a leading comma: `"note":5` gives
  // {"tag_id":"…","target":{…},"note":5}. When it is empty no comma is written, which keeps the
  // body valid.
  std::string with(const std::string& target, const std::string& extra = "") {
    return R"({"tag_id":")" + tag + R"(","target":)" + target + (extra.empty() ? "" : "," + extra) +
           "}";
  }
  Response post(const std::string& path, std::string body) { return d.post(path, std::move(body)); }
  Response attach(const std::string& target, const std::string& extra = "") {
    return post("/api/chart/tag-assignments", with(target, extra));
  }
  Response remove(const std::string& target, const std::string& extra = "") {
    return post("/api/chart/tag-assignments/delete", with(target, extra));
  }
  Response exclude(const std::string& target) {
    return post("/api/chart/tag-exclusions", with(target));
  }
  Response unexclude(const std::string& target) {
    return post("/api/chart/tag-exclusions/delete", with(target));
  }
  // A failed preparation gives an empty text, not a test failure here; the comparison that uses it
  // then fails.
  std::string generation() {
    auto ready = prepare_day_features(d.state);
    return ready ? ready->generation : "";
  }
  // An empty `gen` means the current generation, so an empty generation cannot be sent through
  // this helper. The dates are passed on in the given order with their repeats, which the refusal
  // tests depend on.
  Response bulk(const std::vector<std::string>& dates, std::string gen = "") {
    json::Array list;
    for (const auto& date : dates) list.emplace_back(date);
    json::Object o;
    o.emplace("data_generation", json::Value(gen.empty() ? generation() : gen));
    o.emplace("dates", json::Value(std::move(list)));
    o.emplace("tag_id", json::Value(tag));
    return post("/api/chart/tag-assignments/bulk", json::to_text(json::Value(std::move(o))));
  }
  /// trade date to snapshot state, as the tag search lists them.
  std::map<std::string, std::string> stored() {
    // Keyed by date, so several rows of one date count once in size() and the last one's state
    // stays.
    std::map<std::string, std::string> out;
    const Response r = post("/api/chart/tag-search", "{}");
    const json::Value v = parsed(r);
    for (const auto& row : *v.find("rows")->as_array()) {
      out[*row.find("trade_date")->as_string()] = *row.find("snapshot_state")->as_string();
    }
    return out;
  }
  // The table name is joined into the SQL, so it has to be a literal from the test.
  int64_t rows(const std::string& table) {
    return local_db::testing::integer(d.state.db->conn, "SELECT COUNT(*) FROM " + table);
  }
};

// Each body has one thing more in order than the one before, which shows the order of the checks:
// {"tag_id":5} lacks a target too, yet the answer speaks of tag_id. The tag "x" does not exist,
// and the target is still what gets refused.
TEST_F(TagAssign, RefusesTagAndTargetInOrder) {
  const std::string paths[] = {"/api/chart/tag-assignments", "/api/chart/tag-assignments/delete",
                               "/api/chart/tag-exclusions", "/api/chart/tag-exclusions/delete"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(path, R"({"tag_id":5})").body, R"({"error":"tag_id が要ります"})");
    EXPECT_EQ(post(path, R"({"tag_id":"x"})").body, R"({"error":"target が要ります"})");
    // A null target counts as present with a wrong shape, not as absent. Only the start of the
    // message is compared, since the rest is the parser's own wording.
    const Response null_target = post(path, R"({"tag_id":"x","target":null})");
    EXPECT_EQ(null_target.status, 400);
    EXPECT_TRUE(null_target.body.starts_with(R"({"error":"target の形が違います: )"))
        << null_target.body;
  }
  // With the visible start at 4 January, the day before it can be neither tagged nor excluded.
  // Removing and lifting are still answered normally for such a day.
  d.set_visible("2024-01-04", true);
  const std::string hidden = R"({"error":"2024-01-04 より前の日は対象外です"})";
  EXPECT_EQ(attach(day_target("2024-01-03")).body, hidden);
  EXPECT_EQ(exclude(day_target("2024-01-03")).body, hidden);
  EXPECT_EQ(remove(day_target("2024-01-03")).body, R"({"removed":false,"removed_rows":0})");
  EXPECT_EQ(unexclude(day_target("2024-01-03")).status, 200);
}

TEST_F(TagAssign, AttachStoresTheSnapshotOfTheCoveredBars) {
  // A note that is not a string does not refuse the request.
  const Response r = attach(day_target("2024-03-05"), R"("note":5)");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(*v.find("added")->as_bool(), true);
  EXPECT_FALSE(v.find("target_id")->as_string()->empty());
  // The target id is known only from the answer, so it is put back into the expected text to pin
  // the remaining bytes and the key order.
  EXPECT_EQ(r.body, R"({"added":true,"target_id":")" + *v.find("target_id")->as_string() + "\"}");
  const std::string day_snapshot = local_db::testing::texts(
      d.state.db->conn, "SELECT snapshot_json FROM chart_tag_targets WHERE kind = 'day'")[0];
  // The trade date 5 March runs from 16:30 on the 4th to 15:15 on the 5th. The hash and prices
  // come from the generated bars, so a change in the generator changes this text as well.
  EXPECT_EQ(day_snapshot, kGoldenDaySnapshot);
  // Attaching the same day again succeeds but reports that nothing was added.
  EXPECT_EQ(*parsed(attach(day_target("2024-03-05"))).find("added")->as_bool(), false);

  // A range whose start and end are the same bar is stored with the kind "bar", which is why the
  // query below looks for that kind.
  const std::string bar =
      R"({"kind":"range","trade_date":"2024-03-05","timeframe":5,"start_i12":202403051000,"end_i12":202403051000})";
  const Response b = attach(bar);
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string snapshot = local_db::testing::texts(
      d.state.db->conn, "SELECT kind || ' ' || snapshot_json FROM chart_tag_targets WHERE kind = 'bar'")[0];
  EXPECT_TRUE(snapshot.starts_with(R"(bar {"at":202403051000,"bar":{)")) << snapshot;
  EXPECT_NE(snapshot.find(R"("kind":"bar","timeframe":5})"), std::string::npos) << snapshot;
  EXPECT_EQ(stored()["2024-03-05"], "stored");

  // The bar's times lie on 6 March while the trade date says the 5th, so the two contradict each
  // other.
  const Response outside = attach(
      R"({"kind":"bar","trade_date":"2024-03-05","timeframe":5,"start_i12":202403061000,"end_i12":202403061000})");
  EXPECT_EQ(outside.status, 400);
  // 501 characters, one over the limit.
  const Response long_note = attach(day_target("2024-03-06"), R"("note":")" + std::string(501, 'a') + "\"");
  EXPECT_EQ(long_note.body, R"({"error":"メモは 500 文字までです"})");
}

TEST_F(TagAssign, SwapBeforeTheSwapLockLeavesNoSnapshot) {
  Request req;
  req.method = Method::Post;
  req.path = "/api/chart/tag-assignments";
  req.headers.push_back({"content-type", "application/json"});
  req.body = with(day_target("2024-03-06"));
  // Called directly, not through the router, so that the callback can reload the bars in the
  // middle of the request. The same days are loaded again, so the missing snapshot comes from the
  // reload and not from the day being gone. The tag itself is still attached.
  const Response r = assign_chart_tag_handler(
      d.state, req, [&] { d.load_days({2024, 3, 4}, {2024, 3, 8}); });
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored()["2024-03-06"], "none");
}

TEST_F(TagAssign, RemoveTakesOnlyHandAndSearchSources) {
  struct Case {
    std::string extra;
    std::string answer;
  };
  // Nothing is attached while these run, so the last case, with no source named, shows the plain
  // answer for an empty removal.
  const Case cases[] = {
      {R"("sources":[])", R"({"error":"消す付与元が空です"})"},
      {R"("sources":"manual")", R"({"error":"sources は配列です: \"manual\""})"},
      {R"("sources":["manual",5])", R"({"error":"sources は文字列の配列です: 5"})"},
      {R"("source":5)", R"({"error":"source は文字列です: 5"})"},
      {R"("source":"manual","sources":["manual"])",
       R"({"error":"source と sources は同時に指定できません"})"},
      {R"("source":"rule")",
       R"({"error":"ここで消せるのは manual / search だけです: rule（タグ付けフィルターで付いたものは /api/chart/tag-exclusions で止めてください）"})"},
      {"", R"({"removed":false,"removed_rows":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(remove(day_target("2024-03-05"), c.extra).body, c.answer);
  }
  ASSERT_EQ(attach(day_target("2024-03-05")).status, 200);
  // The tag was put on by hand, so removing only the search source leaves it. Naming "manual"
  // twice afterwards still counts the single row once.
  EXPECT_EQ(remove(day_target("2024-03-05"), R"("sources":["search"])").body,
            R"({"removed":false,"removed_rows":0})");
  EXPECT_EQ(remove(day_target("2024-03-05"), R"("sources":["manual","manual"])").body,
            R"({"removed":true,"removed_rows":1})");
  // The target's row goes away together with its last assignment.
  EXPECT_EQ(rows("chart_tag_targets"), 0);
}

// The first field tells whether this call changed anything: a repeat is answered with false, not
// with an error. Lifting returns its note in both cases.
TEST_F(TagAssign, ExcludeAndLift) {
  EXPECT_EQ(exclude(day_target("2024-03-05")).body, R"({"excluded":true})");
  EXPECT_EQ(exclude(day_target("2024-03-05")).body, R"({"excluded":false})");
  const std::string note = "除外を取り消しました。タグは次に適用し直したときに付きます。";
  EXPECT_EQ(unexclude(day_target("2024-03-05")).body,
            R"({"note":")" + note + R"(","unexcluded":true})");
  EXPECT_EQ(unexclude(day_target("2024-03-05")).body,
            R"({"note":")" + note + R"(","unexcluded":false})");
  // A target that existed only for the exclusion does not outlive it.
  EXPECT_EQ(rows("chart_tag_targets"), 0);
  const Response unknown = post("/api/chart/tag-exclusions",
                                R"({"tag_id":"nope","target":)" + day_target("2024-03-05") + "}");
  EXPECT_EQ(unknown.body, R"({"error":"タグが見つかりません: nope"})");
}

TEST_F(TagAssign, BulkRefusals) {
  EXPECT_EQ(bulk({}).body, R"({"error":"日付が 1 つもありません"})");
  std::vector<std::string> many(5001, "2024-03-05");
  EXPECT_EQ(bulk(many).body, R"({"error":"一度に付けられるのは 5000 日までです（5001 日）"})");
  many.pop_back();
  // 5000 pass the count; the repeats then fail in the database step.
  EXPECT_EQ(bulk(many).body, R"({"error":"同じ日付が 2 回あります: 2024-03-05"})");

  // Taken before the requests so that the stale answer can be compared with the generation the
  // server reports.
  const std::string g = generation();
  EXPECT_EQ(bulk({"2024-03-05"}, "old").body,
            R"({"error":"stale","message":"データが更新されました。検索し直してください","server_generation":")" +
                g + "\"}");
  // The bad days come back sorted and without repeats: 2025-01-01 was sent twice and is listed
  // once, and the malformed 2025/06/09 is listed as sent. This check runs before the one for
  // repeated dates, which would otherwise answer first.
  EXPECT_EQ(bulk({"2025-01-01", "2025/06/09", "2025-01-01", "2024-03-09"}).body,
            R"({"dates":["2024-03-09","2025-01-01","2025/06/09"],"error":"not_trading_days","message":"取引日でない、またはまだ終わっていない日が含まれています"})");
  // Hiding the days before the 6th makes the 5th, a loaded day, count as no trading day, while the
  // 6th is not listed.
  d.set_visible("2024-03-06", true);
  EXPECT_EQ(*parsed(bulk({"2024-03-05", "2024-03-06"})).find("dates"),
            json::Value(json::Array{json::Value("2024-03-05")}));
  EXPECT_EQ(d.post("/api/chart/tag-assignments/bulk", R"(["g","t"])").status, 422);
  EXPECT_NE(d.post("/api/chart/tag-assignments/bulk", R"(["g","t"])")
                .body.find("struct BulkAssignRequest with 4 elements"),
            std::string::npos);
  // None of the refusals left a row, not even the 5000 repeats that reached the database step.
  EXPECT_EQ(rows("chart_tag_assignments"), 0);
}

TEST_F(TagAssign, BulkBatchAndItsUndo) {
  const Response r = bulk({"2024-03-05", "2024-03-06", "2024-03-07"});
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(*v.find("days")->as_u64(), 3u);
  EXPECT_EQ(*v.find("newly_visible")->as_u64(), 3u);
  EXPECT_EQ(*v.find("already_visible")->as_u64(), 0u);
  EXPECT_EQ(*v.find("had_exclusion")->as_u64(), 0u);
  // The batch id is the handle for the undo; only its length is pinned, and its value is copied
  // into the expected answer.
  const std::string batch = *v.find("batch")->as_string();
  EXPECT_EQ(batch.size(), 36u);
  EXPECT_EQ(r.body, R"({"already_visible":0,"batch":")" + batch +
                        R"(","days":3,"had_exclusion":0,"newly_visible":3})");
  const auto snapshots = stored();
  EXPECT_EQ(snapshots.size(), 3u);
  for (const auto& [date, state] : snapshots) EXPECT_EQ(state, "stored") << date;

  // A day tagged by hand afterwards stays tagged after the undo.
  ASSERT_EQ(attach(day_target("2024-03-06")).status, 200);
  // Three days were tagged in the batch, but tagging the 6th by hand took it out of the undo's
  // reach, so two are removed.
  EXPECT_EQ(post("/api/chart/tag-assignments/undo-batch", R"({"batch":")" + batch + "\"}").body,
            R"({"removed":2})");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(stored().contains("2024-03-06"));
  // A second undo finds nothing and answers 0 rather than an error.
  EXPECT_EQ(post("/api/chart/tag-assignments/undo-batch", R"({"batch":")" + batch + "\"}").body,
            R"({"removed":0})");
  // Empty, absent and not a string all get the same refusal.
  for (const char* bad : {R"({"batch":""})", "{}", R"({"batch":5})"}) {
    EXPECT_EQ(post("/api/chart/tag-assignments/undo-batch", bad).body,
              R"({"error":"batch が要ります"})");
  }
}

}  // namespace
}  // namespace kovalin::server
