/*
 * Exercises settings, presets, backtest history and the time and id helpers. The Store tests share
 * a fixture with a new local.db; rows go in through the store's functions or by SQL, which can
 * plant old dates and unreadable values. The history tests rest on the cap of 5000 entries, on
 * changes being all or nothing, and on no transaction staying open after a failure. The Times and
 * Ids tests need no database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>

#include "fixture.hpp"
#include "local_db/store.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using testing::exec;
using testing::integer;
using testing::texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

/// The ids h00001 .. of fill_history().
std::vector<std::string> history_ids(int n) {
  // Zeros fill the number to five digits, as printf('h%05d') does in fill_history(): 42 becomes
  // h00042. n must stay below 100000, since 5 - id.size() is unsigned and would wrap.
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    std::string id = std::to_string(i);
    ids.push_back("h" + std::string(5 - id.size(), '0') + id);
  }
  return ids;
}

class Store : public ::testing::Test {
 protected:
  /// `n` history entries, h00001 the oldest, created a second apart in 2020.
  void fill_history(int n, int favorite) {
    // The recursion yields 1 before it tests i < n, so n has to be at least 1. The early dates
    // make these entries older than what create_history() adds.
    exec(conn_, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                    std::to_string(n) +
                    ") INSERT INTO backtest_history (id, favorite, params, stats_all, stats_long,"
                    " stats_short, created_at) SELECT printf('h%05d', i), " +
                    std::to_string(favorite) +
                    ", 'null', 'null', 'null', 'null', datetime('2020-01-01', '+' || i || ' seconds')"
                    " FROM k");
  }
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(Store, Settings) {
  EXPECT_EQ(*get_setting(conn_, "market_data_dir"), std::nullopt);
  ASSERT_TRUE(set_setting(conn_, "market_data_dir", "/data/a"));
  EXPECT_EQ(*get_setting(conn_, "market_data_dir"), std::optional<std::string>("/data/a"));
  exec(conn_, "UPDATE app_settings SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(set_setting(conn_, "market_data_dir", "/data/b"));
  EXPECT_EQ(*get_setting(conn_, "market_data_dir"), std::optional<std::string>("/data/b"));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM app_settings"), 1);
  const auto updated = texts(conn_, "SELECT updated_at FROM app_settings");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(updated[0], "2000-01-01 00:00:00");
  EXPECT_TRUE(std::regex_match(updated[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(Store, PresetsRoundTrip) {
  const json::Value params = parse(R"({"b":1,"a":[true,null,"x"]})");
  auto made = create_preset(conn_, " 朝の逆張り ", params);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->name, " 朝の逆張り ");
  EXPECT_EQ(made->params, params);
  EXPECT_TRUE(std::regex_match(made->id, std::regex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(made->created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(json::to_text(*made), "{\"created_at\":\"" + made->created_at + "\",\"id\":\"" +
                                      made->id + "\",\"name\":\" 朝の逆張り \",\"params\":" +
                                      "{\"a\":[true,null,\"x\"],\"b\":1}}");

  auto stored = get_preset_by_id(conn_, made->id);
  ASSERT_TRUE(stored && *stored);
  // This look-up returns the parameters as text rather than as a parsed value, with the keys
  // sorted: b was given first.
  EXPECT_EQ((*stored)->params, R"({"a":[true,null,"x"],"b":1})");

  auto updated = update_preset(conn_, made->id, parse("[1,2]"));
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->params, parse("[1,2]"));
  EXPECT_EQ((*updated)->name, made->name);
  EXPECT_EQ((*updated)->created_at, made->created_at);
  // An unknown id is an empty answer, not an error: the outer result holds a value, the optional
  // inside does not.
  EXPECT_EQ(*update_preset(conn_, "no-such-id", params), std::nullopt);
  EXPECT_EQ(*get_preset_by_id(conn_, "no-such-id"), std::nullopt);

  EXPECT_TRUE(*delete_preset(conn_, made->id));
  EXPECT_FALSE(*delete_preset(conn_, made->id));
}

TEST_F(Store, PresetListIsNewestFirstAndSkipsUnreadableRows) {
  // Text that is not JSON costs new only its params, while a name of the wrong type costs blob the
  // whole row, although it is the newest.
  exec(conn_, "INSERT INTO saved_strategies (id, name, params, created_at) VALUES"
              " ('old', 'a', '{\"x\":1}', '2026-01-05 03:04:05'),"
              " ('new', 'b', 'not json', '2026-02-01 00:00:00'),"
              " ('blob', x'41', '{}', '2026-03-01 00:00:00')");
  auto list = list_presets(conn_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "new");
  EXPECT_TRUE((*list)[0].params.is_null());
  EXPECT_EQ((*list)[1].id, "old");
  EXPECT_EQ((*list)[1].created_at, "2026-01-05 03:04:05");
  EXPECT_EQ((*list)[1].params, parse(R"({"x":1})"));
}

TEST_F(Store, PresetLimitIsOneHundred) {
  exec(conn_, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 99)"
              " INSERT INTO saved_strategies (id, name, params) SELECT 'p' || i, 'n', '{}' FROM k");
  ASSERT_TRUE(create_preset(conn_, "99 件目の次", parse("{}")));
  auto refused = create_preset(conn_, "101", parse("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "プリセットは最大100件までです。");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM saved_strategies"), 100);
}

TEST_F(Store, HistorySaveAndList) {
  // stats_short is given as null while monthly_stats is missing, and the stored row keeps that
  // difference; extra does not stop the save.
  const json::Value posted = parse(
      R"({"auto_label":"HL20","params":{"a":1},"stats_all":{"n":3},"stats_long":[],)"
      R"("stats_short":null,"hourly_stats":{"9":1},"mfe_mae":[1.5],"extra":true})");
  auto saved = create_history(conn_, posted);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->auto_label, "HL20");
  EXPECT_EQ(saved->memo, "");
  EXPECT_FALSE(saved->favorite);
  EXPECT_EQ(saved->params, parse(R"({"a":1})"));
  EXPECT_TRUE(saved->monthly_stats.is_null());
  EXPECT_TRUE(std::regex_match(saved->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // quote() tells the two apart: a missing member is SQL NULL, shown bare, and a given null is the
  // text null, shown in quotes.
  EXPECT_THAT(texts(conn_, "SELECT quote(monthly_stats) || quote(stats_short) || quote(mfe_mae)"
                           " FROM backtest_history"),
              ElementsAre("NULL'null''[1.5]'"));

  // Without params and with a label that is not a text.
  auto bare = create_history(conn_, parse(R"({"auto_label":5})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->auto_label, "");
  EXPECT_THAT(texts(conn_, "SELECT params FROM backtest_history WHERE id = '" + bare->id + "'"),
              ElementsAre("null"));
  ASSERT_TRUE(create_history(conn_, parse("[1]")));  // not an object: every member absent

  // Sets the order for the listing: saved is the oldest, then broken, and the two other entries
  // made above carry the current time, which must be later than both.
  exec(conn_, "UPDATE backtest_history SET created_at = '2026-01-05 03:04:05' WHERE id = '" +
                  saved->id + "'");
  // broken has cut off JSON and a blob where text belongs, both of which read as null; unreadable
  // has a text in favorite, which costs the whole row.
  exec(conn_, "INSERT INTO backtest_history (id, params, stats_all, stats_long, stats_short,"
              " monthly_stats, favorite, created_at) VALUES ('broken', '{', 'null', 'null', 'null',"
              " x'00', 0, '2026-01-06 00:00:00'), ('unreadable', 'null', 'null', 'null', 'null',"
              " NULL, 'yes', '2026-01-07 00:00:00')");
  exec(conn_, "INSERT INTO saved_strategies (id, name, params, created_at) VALUES"
              " ('p', 'n', '{}', '2026-01-05 03:04:05')");
  auto list = list_history(conn_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);  // the row whose flag is no integer is left out
  const HistoryRecord& oldest = list->back();
  EXPECT_EQ(oldest.id, saved->id);
  EXPECT_EQ(oldest.created_at, "2026-01-05T03:04:05Z");
  EXPECT_EQ(oldest.hourly_stats, parse(R"({"9":1})"));
  EXPECT_TRUE(oldest.monthly_stats.is_null());
  const HistoryRecord& broken = (*list)[list->size() - 2];
  EXPECT_EQ(broken.id, "broken");
  EXPECT_TRUE(broken.params.is_null());
  EXPECT_TRUE(broken.monthly_stats.is_null());
  EXPECT_EQ((*list_presets(conn_))[0].created_at, "2026-01-05 03:04:05");
}

TEST_F(Store, FavouriteMemoAndDelete) {
  auto saved = create_history(conn_, parse("{}"));
  ASSERT_TRUE(saved);
  // The dereference opens the result; the optional inside is empty for a missing entry and
  // otherwise holds the flag after the change.
  EXPECT_EQ(*toggle_favorite(conn_, "missing"), std::nullopt);
  EXPECT_EQ(*toggle_favorite(conn_, saved->id), std::optional<bool>(true));
  EXPECT_EQ(*toggle_favorite(conn_, saved->id), std::optional<bool>(false));
  EXPECT_TRUE(*update_memo(conn_, saved->id, "  メモ\t"));
  EXPECT_FALSE(*update_memo(conn_, "missing", "x"));
  EXPECT_EQ((*list_history(conn_))[0].memo, "  メモ\t");
  // This checks that the entry was found, as the optional is what gets tested; the flag goes from
  // false to true, so the delete below meets a favourite.
  ASSERT_TRUE(*toggle_favorite(conn_, saved->id));
  EXPECT_TRUE(*delete_history(conn_, saved->id));  // favourites too
  EXPECT_FALSE(*delete_history(conn_, saved->id));
}

TEST_F(Store, HistoryCapMakesRoomWithTheOldestNonFavourite) {
  fill_history(4999, 0);
  ASSERT_TRUE(create_history(conn_, parse("{}")));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 5000);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history WHERE id = 'h00001'"), 1);

  // With the oldest marked, the next save has to pass over h00001 and remove h00002, the oldest
  // that is not a favourite.
  exec(conn_, "UPDATE backtest_history SET favorite = 1 WHERE id = 'h00001'");
  ASSERT_TRUE(create_history(conn_, parse("{}")));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 5000);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history WHERE id IN ('h00001', 'h00002')"),
            1);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history WHERE id = 'h00002'"), 0);
}

TEST_F(Store, HistoryFullOfFavouritesStoresNothing) {
  fill_history(5000, 1);
  auto refused = create_history(conn_, parse("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "検証履歴が上限の5000件に達しており、すべてお気に入りのため自動削除できません。"
            "不要なお気に入りを解除してから保存してください。");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 5000);
  // The refusal must not leave a transaction behind, because SQLite rejects a BEGIN inside an open
  // one, and the next transaction on this connection could not start.
  EXPECT_FALSE(sql::in_transaction(conn_));
}

TEST_F(Store, FailingHistoryInsertKeepsTheEntryThatWouldHaveMadeRoom) {
  fill_history(5000, 0);
  // Only the insert fails. The removal that makes room has to share its fate, so h00001 must still
  // be there at the end.
  exec(conn_, "CREATE TRIGGER refuse_insert BEFORE INSERT ON backtest_history"
              " BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
  auto failed = create_history(conn_, parse("{}"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("insert refused"));
  EXPECT_FALSE(sql::in_transaction(conn_));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 5000);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history WHERE id = 'h00001'"), 1);
}

/// The statements the connection runs, as prepared.
class StatementLog {
 public:
  explicit StatementLog(Connection& c) : db_(c.state().db) {
    // SQLite hands this pointer back on each call, so the object must stay where it is until its
    // destructor turns tracing off, and the connection must outlive it.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::string> statements;

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    // For this event the third argument is the prepared statement. sqlite3_sql gives its text with
    // the placeholders unfilled, which is what lets the test compare with ?1.
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementLog*>(self)->statements.emplace_back(text != nullptr ? text : "");
    return 0;
  }
  sqlite3* db_;
};

TEST_F(Store, BulkDeleteRunsChunksOfFiveHundredInOneTransaction) {
  fill_history(1100, 1);
  std::vector<std::string> ids = history_ids(1000);
  // The unknown id brings the list to 1001, hence chunks of 500, 500 and 1. It is alone in the
  // last chunk and matches nothing, so the count stays 1000.
  ids.emplace_back("no-such-id");

  std::vector<std::string> run;
  {
    StatementLog log(conn_);
    auto deleted = bulk_delete_history(conn_, ids);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, 1000);
    // Copied out before the log ends with its scope; the count queries below are not traced.
    run = log.statements;
  }
  ASSERT_EQ(run.size(), 5u);
  EXPECT_EQ(run[0], "BEGIN DEFERRED");
  const auto placeholders = [](const std::string& s) { return std::count(s.begin(), s.end(), '?'); };
  EXPECT_EQ(placeholders(run[1]), 500);
  EXPECT_EQ(placeholders(run[2]), 500);
  EXPECT_EQ(run[3], "DELETE FROM backtest_history WHERE id IN (?1)");
  EXPECT_THAT(run[1], ::testing::StartsWith("DELETE FROM backtest_history WHERE id IN (?1,?2,?3,"));
  EXPECT_EQ(run[4], "COMMIT");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 100);

  EXPECT_EQ(*bulk_delete_history(conn_, {}), 0);
}

TEST_F(Store, FailedBulkDeleteLeavesEveryEntry) {
  fill_history(1001, 0);
  // h00700 lies in the second chunk, 501 to 1000, so by then the first 500 deletes have run.
  // Finding 1001 entries afterwards shows that they were rolled back.
  exec(conn_, "CREATE TRIGGER refuse_delete BEFORE DELETE ON backtest_history"
              " WHEN OLD.id = 'h00700' BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
  const std::vector<std::string> ids = history_ids(1001);
  auto failed = bulk_delete_history(conn_, ids);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("delete refused"));
  EXPECT_FALSE(sql::in_transaction(conn_));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM backtest_history"), 1001);
}

TEST(Times, ToIsoUtc) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks at both ends go, the ideographic space included, the space after the date becomes T,
  // and Z is added unless the text ends in Z or in an offset with a colon, which +0900 lacks.
  const Case cases[] = {
      {"2026-01-05 03:04:05", "2026-01-05T03:04:05Z"},
      {"2026-01-05T03:04:05Z", "2026-01-05T03:04:05Z"},
      {"2026-01-05T03:04:05+09:00", "2026-01-05T03:04:05+09:00"},
      {"2026-01-05T03:04:05.123-05:30", "2026-01-05T03:04:05.123-05:30"},
      {"\u3000 2026-01-05 03:04:05\n", "2026-01-05T03:04:05Z"},
      {" 2026-01-05T03:04:05Z\u3000", "2026-01-05T03:04:05Z"},
      {"+09:00", "+09:00"},       // six characters end in an offset
      {"09:00", "09:00Z"},        // five are too few to hold one
      {"2026-01-05 03:04+0900", "2026-01-05T03:04+0900Z"},
      {"", "Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_iso_utc(c.in), c.out) << c.in;
}

TEST(Times, NowIsoIsUtcWithZeroThreeSixOrNineFractionDigits) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  std::set<size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    const std::string now = now_iso();
    ASSERT_TRUE(std::regex_match(now, form)) << now;
    const auto dot = now.find('.');
    if (dot != std::string::npos) {
      // The 6 is the length of +00:00 and the 1 is the dot. With .123456 the size is 32 and the
      // dot is at 19, so 32 - 6 - 19 - 1 = 6 digits.
      const std::string digits = now.substr(dot + 1, now.size() - 6 - dot - 1);
      // The fewest digits that show the value: six or nine never end in 000.
      EXPECT_FALSE(digits.size() > 3 && digits.substr(digits.size() - 3) == "000") << now;
    }
  }
  auto parsed = zu225_vavivavu::platform::civil_time::parse_rfc3339(now_iso());
  ASSERT_TRUE(parsed);
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The parsed value is in whole seconds since 1970; two seconds of slack cover the fraction lost
  // and the time between the two clock readings.
  EXPECT_LE(std::abs(*parsed - wall), 2);
}

TEST(Times, FormatTimestampJst) {
  // Local time is UTC plus 32400 seconds, so 0 shows as 09:00 and -32400 as midnight. Seconds are
  // dropped: the second case is 12:04:05.
  EXPECT_EQ(format_timestamp_jst_pub(0), "1970-01-01 09:00");
  EXPECT_EQ(format_timestamp_jst_pub(1767582245), "2026-01-05 12:04");
  EXPECT_EQ(format_timestamp_jst_pub(-32400), "1970-01-01 00:00");
  // The last second of year 9999 in local time is still formatted; one second on, the number
  // itself is returned, as it is for both ends of the integer range.
  EXPECT_EQ(format_timestamp_jst_pub(253402300799 - 32400), "9999-12-31 23:59");
  EXPECT_EQ(format_timestamp_jst_pub(253402300800 - 32400), "253402268400");
  EXPECT_EQ(format_timestamp_jst_pub(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(format_timestamp_jst_pub(INT64_MIN), "-9223372036854775808");
}

TEST(Ids, UuidsAreVersionFourLowerCaseAndDistinct) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, which
  // carry the variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kovalin::local_db
