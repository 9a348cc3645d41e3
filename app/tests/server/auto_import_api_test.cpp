// The automatic import's control routes served for real over a real
// local.db: one pass now (with a stand-in pass where what it is handed
// matters), the status, the settings with their checks, the ledger listing
// and the hold.

#include "local_state/db.hpp"
#include "server/auto_import_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "http_fixture.hpp"
#include "server/api.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Call;
using testing::fetch;
using testing::get;
using testing::post_json;
using testing::RunningServer;

// Parses the text and writes it out again with the program's own JSON writer, so an expectation
// may list its members in a readable order and still equal a response body as a string. Text that
// does not parse records a failure and gives an empty string, so the caller's comparison fails
// too.
std::string canonical(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? json::to_text(*v) : std::string();
}

// Wall-clock time cut to whole seconds since the Unix epoch. The hold test reads it on both sides
// of a request to bracket the moment the server took.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// What a stand-in pass was handed.
struct PassCall {
  // An owned copy: the pass is handed a string_view, which need not outlive the call.
  std::string trigger;
  // nullopt means that no digest was passed, which the query test keeps apart from an empty
  // string.
  std::optional<std::string> allow_gap_sha;
};

// Member order matters here. `dir` exists before `state` opens its files in it, and since members
// are destroyed in reverse, the server goes before the state its routes refer to, and the state
// before its directory.
class AutoImportApi : public ::testing::Test {
 protected:
  AutoImportApi() : state(local_state::testing::make_state(dir.path())) {
    fs::create_directories(dir.path() / "frontend");
  }

  /// The program's routes plus a run route of a path the program does not
  /// serve, whose pass is a stand-in that records its inputs.
  void serve(std::function<auto_import::RunSummary()> fake = {}) {
    // The extra route joins the real ones in one router, so a test can call the recording pass and
    // the program's own pass on the same server and the same state.
    Router r = api_router(state);
    // `fake` is captured by value because the route is called long after serve() has returned.
    // `this` is captured too, so the fixture has to outlive every request.
    r.add(Method::Post, "/api/test-only/auto-import-run", Group::B, [this, fake](Request& req) {
      return auto_import_run_handler(
          state, req,
          [this, fake](const local_state::LocalAppState&, std::string_view trigger,
                       const std::optional<std::string>& sha) {
            {
              // The lock covers only the recording and is released before `fake` runs, so a fake
              // that throws does not do so while holding it.
              std::lock_guard lock(mutex);
              calls.push_back({std::string(trigger), sha});
            }
            // Without a fake the pass still succeeds, with a summary that carries the trigger and
            // default values elsewhere.
            if (fake) return fake();
            auto_import::RunSummary summary;
            summary.trigger = std::string(trigger);
            return summary;
          });
    });
    // The server is created here and not in the constructor, so a test can fill the database
    // first. port() and the request helpers dereference this pointer and must not be used before
    // serve().
    server = std::make_unique<RunningServer>(std::move(r), dir.path() / "frontend");
  }
  uint16_t port() const { return server->port(); }
  // Sends no body and no content type: the run route takes its input from the query string alone.
  Answer post(const std::string& target) {
    Call c;
    c.method = "POST";
    c.target = target;
    return fetch(port(), c);
  }
  Answer put_settings(const std::string& body) {
    Call c;
    c.method = "PUT";
    c.target = "/api/data/auto-import/settings";
    c.body = body;
    c.headers = {{"Content-Type", "application/json"}};
    return fetch(port(), c);
  }
  // Runs SQL on the state's own connection under its lock, so the routes see the result. Besides
  // seeding rows, tests use it to rename a table away and so make a later read or write fail.
  void exec(const std::string& sql) {
    local_state::DbLock db(*state.db);
    local_db::testing::exec(db.conn(), sql);
  }

  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
  std::unique_ptr<RunningServer> server;
  std::mutex mutex;
  std::vector<PassCall> calls;
};

// ---------------------------------------------------------------------------
// Run now

TEST_F(AutoImportApi, TheAllowedGapDigestIsTrimmedAndLowered) {
  serve();
  struct Case {
    std::string query;
    std::optional<std::string> handed;
  };
  // Both %20 and + decode to a blank in a query string, so "+Ab12+" becomes " Ab12 ", is trimmed
  // to "Ab12" and is handed over as "ab12". A value that is blank after trimming counts as absent,
  // not as an empty digest.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"?allow_gap_sha=", std::nullopt},
      {"?allow_gap_sha=%20%20", std::nullopt},
      {"?allow_gap_sha=%20ABCD%20", "abcd"},
      {"?allow_gap_sha=+Ab12+", "ab12"},
      {"?other=1&allow_gap_sha=ef", "ef"},
  };
  for (const Case& c : cases) {
    // The server and its record live through all cases, so the list is emptied each time;
    // otherwise the count of one below would fail from the second case on.
    calls.clear();
    Answer a = post("/api/test-only/auto-import-run" + c.query);
    EXPECT_EQ(a.status, 200) << c.query << a.body;
    ASSERT_EQ(calls.size(), 1u) << c.query;
    EXPECT_EQ(calls[0].trigger, "manual");
    EXPECT_EQ(calls[0].allow_gap_sha, c.handed) << c.query;
  }
}

TEST_F(AutoImportApi, RunAnswersThePassSummary) {
  auto_import::RunSummary summary;
  summary.ran_at = "2025-01-06T09:00:00";
  summary.trigger = "manual";
  summary.dir = "/watch";
  summary.candidates = 2;
  summary.imported = 1;
  summary.bars_inserted = 30;
  summary.changed = true;
  serve([summary] { return summary; });
  Answer a = post("/api/test-only/auto-import-run");
  EXPECT_EQ(a.status, 200);
  // The body is the serialised summary itself, with no envelope around it and no member added by
  // the handler.
  EXPECT_EQ(a.body, json::to_text(json::to_value(summary)));
}

TEST_F(AutoImportApi, RunIsRefusedWhileADataUpdateRuns) {
  serve();
  // Setting the shared flag is enough to make the routes believe that an update is running; no
  // update is started.
  state.data_update_in_progress->store(true);
  for (const std::string path : {"/api/test-only/auto-import-run", "/api/data/auto-import/run"}) {
    Answer a = post(path + "?allow_gap_sha=ab");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body,
              canonical(R"({"error":"data_update_in_progress",)"
                        R"("message":"配布データを更新中です。完了までお待ちください。"})"));
  }
  // The refusal comes before the pass: the recording pass was not called, and the real route left
  // no last result behind.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(json::parse(get(port(), "/api/data/auto-import/status").body)
                  ->find("last_result")
                  ->is_null());
}

TEST_F(AutoImportApi, APassThatFailsIs500WithItsText) {
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void, which does not convert to a function returning a RunSummary.
  serve([]() -> auto_import::RunSummary { throw std::runtime_error("ディスクが一杯"); });
  Answer a = post("/api/test-only/auto-import-run");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"自動取込の実行に失敗: ディスクが一杯"})");
}

TEST_F(AutoImportApi, TheRealPassRunsSwitchedOffAndSaysWhyItImportedNothing) {
  serve();
  // Nothing has been stored, so the import is switched off and has no folder. A manual run goes
  // ahead all the same and reports the missing folder, not the switch, as its reason.
  Answer unset = post("/api/data/auto-import/run");
  EXPECT_EQ(unset.status, 200);
  auto v = json::parse(unset.body);
  ASSERT_TRUE(v) << unset.body;
  EXPECT_EQ(*v->find("trigger")->as_string(), "manual");
  EXPECT_EQ(*v->find("skipped_reason")->as_string(), "dir_not_set");

  // The pass's summary becomes the status's last result.
  auto status = json::parse(get(port(), "/api/data/auto-import/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_text(*status->find("last_result")), unset.body);

  // A key given twice is refused while the query is read, so the answer is a plain-text 400 and
  // not a JSON error.
  Answer repeated = post("/api/data/auto-import/run?allow_gap_sha=a&allow_gap_sha=b");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string: ")) << repeated.body;
}

// ---------------------------------------------------------------------------
// Status and settings

constexpr std::string_view kDefaults =
    R"({"enabled":false,"dir":"","name_prefix":"","on_startup":true,"time1":"","time2":"",)"
    R"("time1_enabled":false,"time2_enabled":false})";

TEST_F(AutoImportApi, StatusBeforeAnyPass) {
  serve();
  Answer a = get(port(), "/api/data/auto-import/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, canonical(R"({"settings":)" + std::string(kDefaults) +
                              R"(,"last_run_at":null,"last_result":null,"running":false})"));
  // `running` follows the shared flag for writing market data, so it turns true here although no
  // import pass was started.
  state.market_data_writing->store(true);
  auto v = json::parse(get(port(), "/api/data/auto-import/status").body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("running")->as_bool(), true);
  // Status requests must not stay counted as busy once they have been answered.
  EXPECT_EQ(state.auto_import->busy_requests.load(), 0u);
}

// Serialises the real settings type, so every key the reader wants is present. `enabled` and
// `on_startup` are the opposite of the defaults, which lets a stored change be told from a fall
// back to the defaults.
std::string settings_body(const std::string& dir, const std::string& time1, bool time1_enabled,
                          const std::string& time2 = "", bool time2_enabled = false,
                          const std::string& prefix = "") {
  auto_import::AutoImportSettings s;
  s.enabled = true;
  s.dir = dir;
  s.name_prefix = prefix;
  s.on_startup = false;
  s.time1 = time1;
  s.time2 = time2;
  s.time1_enabled = time1_enabled;
  s.time2_enabled = time2_enabled;
  return json::to_text(json::to_value(s));
}

TEST_F(AutoImportApi, SettingsChecksInOrder) {
  serve();
  const fs::path watch = dir.path() / "watch";
  fs::create_directories(watch);
  std::ofstream(dir.path() / "a-file") << "x";
  // The trailing blank is deliberate: the error has to quote the folder as it was sent, not the
  // trimmed form.
  const std::string missing = (dir.path() / "nowhere").string() + " ";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // A time that is not blank must have the right form even when its switch is off: " 9 " is
  // refused, and quoted trimmed as "9". A blank time is refused only when its switch is on. The
  // NUL case gives the string length explicitly, since a plain literal would end at the NUL; the
  // watched folder exists, so only the NUL can cause that refusal.
  const std::vector<Case> cases = {
      {"hour out of range", settings_body("", "24:00", true),
       "指定時刻1 の形が違います（HH:MM）: 24:00"},
      {"no minute", settings_body("", " 9 ", false), "指定時刻1 の形が違います（HH:MM）: 9"},
      {"switched on but empty", settings_body("", "  ", true), "指定時刻1 に時刻を入れてください"},
      {"second time", settings_body("", "9:05", true, "7:60", true),
       "指定時刻2 の形が違います（HH:MM）: 7:60"},
      {"second time empty", settings_body("", "", false, "", true),
       "指定時刻2 に時刻を入れてください"},
      {"missing folder, as sent", settings_body(missing, "9:05", true),
       "フォルダが見つかりません: " + missing},
      {"a file is no folder", settings_body((dir.path() / "a-file").string(), "", false),
       "フォルダが見つかりません: " + (dir.path() / "a-file").string()},
      {"the folder first", settings_body(missing, "24:00", true),
       "フォルダが見つかりません: " + missing},
      // Cut at the NUL, the name would be the watched folder's.
      {"a NUL in the folder", settings_body(watch.string() + std::string("\0x", 2), "", false),
       "dir に NUL 文字は使えません"},
  };
  for (const Case& c : cases) {
    Answer a = put_settings(c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    // The expected body is built with the JSON writer so that any character of the path that needs
    // escaping is escaped as in the answer.
    json::Object o;
    o.emplace("error", json::Value(c.error));
    EXPECT_EQ(a.body, json::to_text(json::Value(std::move(o)))) << c.name;
  }
  // Nothing was stored by a refused change.
  EXPECT_EQ(get(port(), "/api/data/auto-import/settings").body, canonical(std::string(kDefaults)));
}

TEST_F(AutoImportApi, SettingsAreStoredTrimmed) {
  serve();
  const fs::path watch = dir.path() / "watch";
  fs::create_directories(watch);
  struct Case {
    const char* name;
    std::string body;
    std::string dir;
    std::string time1;
    std::string time2;
    std::string prefix;
  };
  // Trimming is the only change made to the text. "9:05" gets no leading zero, and "+7:+5" passes
  // the time check and is stored with its signs. A folder of blanks becomes empty and is not
  // looked up, while a padded folder is found because it is trimmed first.
  const std::vector<Case> cases = {
      {"times trimmed", settings_body("", " 9:05 ", true, "+7:+5", true, " kabu_ "), "", "9:05",
       "+7:+5", "kabu_"},
      {"empty time switched off", settings_body("", "", false), "", "", "", ""},
      {"blank folder stored empty", settings_body("   ", "", false), "", "", "", ""},
      {"folder trimmed", settings_body(" " + watch.string() + " ", "23:59", false), watch.string(),
       "23:59", "", ""},
  };
  for (const Case& c : cases) {
    Answer a = put_settings(c.body);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    auto_import::AutoImportSettings want;
    want.enabled = true;
    want.dir = c.dir;
    want.name_prefix = c.prefix;
    want.on_startup = false;
    want.time1 = c.time1;
    want.time2 = c.time2;
    // The two switches are taken from the body that was sent, because they must come through
    // unchanged while the strings around them are trimmed.
    auto sent = json::from_text<auto_import::AutoImportSettings>(c.body);
    ASSERT_TRUE(sent);
    want.time1_enabled = sent->time1_enabled;
    want.time2_enabled = sent->time2_enabled;
    const std::string expected = json::to_text(json::to_value(want));
    EXPECT_EQ(a.body, expected) << c.name;
    // Reading again shows that the trimmed values were stored, not merely echoed in the answer to
    // the PUT.
    EXPECT_EQ(get(port(), "/api/data/auto-import/settings").body, expected) << c.name;
  }
}

TEST_F(AutoImportApi, SettingsBodiesTheReaderRefusesAndAFailedSave) {
  serve();
  // An incomplete body is refused by the reader with 422, whereas values that fail the checks get
  // 400.
  Answer missing_key = put_settings(R"({"enabled":true,"dir":""})");
  EXPECT_EQ(missing_key.status, 422);
  EXPECT_TRUE(
      missing_key.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << missing_key.body;

  // With the table gone the save fails inside the database. The expectation pins only the prefix,
  // as the rest of the message is the database's own text.
  exec("ALTER TABLE app_settings RENAME TO app_settings_gone;");
  Answer failed = put_settings(settings_body("", "9:05", true));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"設定の保存に失敗: )")) << failed.body;
  // Reading falls back to the defaults.
  Answer read = get(port(), "/api/data/auto-import/settings");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, canonical(std::string(kDefaults)));
}

// ---------------------------------------------------------------------------
// The ledger

TEST(FilesLimit, ReadAsAnUnsignedDecimalAndBounded) {
  struct Case {
    std::optional<std::string> text;
    uint64_t limit;
  };
  // One leading plus sign is accepted; text that is not a number gives the default of 50. A number
  // is then bounded to 1..500, so "0" gives 1 and "501" gives 500. The largest 64-bit value still
  // parses and is cut to 500, while the next one overflows and counts as unreadable, giving 50.
  const std::vector<Case> cases = {
      {std::nullopt, 50},
      {"", 50},
      {"+", 50},
      {"0", 1},
      {"1", 1},
      {"7", 7},
      {"+7", 7},
      {"++7", 50},
      {" 7", 50},
      {"-3", 50},
      {"7a", 50},
      {"500", 500},
      {"501", 500},
      {"999", 500},
      {"18446744073709551615", 500},
      {"18446744073709551616", 50},
  };
  for (const Case& c : cases) EXPECT_EQ(files_limit(c.text), c.limit) << c.text.value_or("(none)");
}

TEST_F(AutoImportApi, FilesNewestFirstUpToTheLimit) {
  // Seeds 600 rows whose import time rises with i: row 600 gets 600 / 60 = 10 and 600 % 60 = 0,
  // hence 10:00:00, the newest. There are more rows than the upper bound of 500, so a listing of
  // 500 shows the bound at work and not the end of the table.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
          INSERT INTO imported_files (file_name, file_size, file_mtime_ns, result, trigger_kind,
                                      imported_at)
          SELECT 'f' || i || '.csv', i, i, 'imported', 'daily',
                 printf('2024-01-01 %02d:%02d:00', i / 60, i % 60) FROM n;)");
  serve();
  struct Case {
    std::string query;
    size_t count;
  };
  // "%2B7" decodes to "+7", which reads as 7. A bare "+7" decodes to a blank and 7, which is not a
  // number, so the default of 50 applies.
  const std::vector<Case> cases = {
      {"", 50},          {"?limit=0", 1},   {"?limit=999", 500}, {"?limit=%2B7", 7},
      {"?limit=+7", 50}, {"?limit=-3", 50}, {"?limit=7a", 50},   {"?limit=12&x=1", 12},
  };
  for (const Case& c : cases) {
    Answer a = get(port(), "/api/data/auto-import/files" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    auto v = json::parse(a.body);
    ASSERT_TRUE(v && v->find("files") && v->find("files")->as_array()) << a.body;
    const json::Array& files = *v->find("files")->as_array();
    ASSERT_EQ(files.size(), c.count) << c.query;
    EXPECT_EQ(*files.front().find("file_name")->as_string(), "f600.csv") << c.query;
    EXPECT_EQ(files.front().as_object()->size(), 14u);
  }
  EXPECT_EQ(get(port(), "/api/data/auto-import/files?limit=1&limit=2").status, 400);
  // One row byte for byte: its members sorted, as the page has read them.
  EXPECT_EQ(get(port(), "/api/data/auto-import/files?limit=1").body,
            R"({"files":[{"attempt_count":1,"bars_inserted":0,"bars_updated":0,"batch_id":null,)"
            R"("content_sha256":null,"error_message":"","file_mtime_ns":600,"file_name":"f600.csv",)"
            R"("file_size":600,"id":600,"imported_at":"2024-01-01 10:00:00","last_bar_ts":null,)"
            R"("result":"imported","trigger_kind":"daily"}]})");

  // Unlike a failed save of the settings, a ledger that cannot be read is answered with 200 and an
  // empty list.
  exec("ALTER TABLE imported_files RENAME TO imported_files_gone;");
  Answer failed = get(port(), "/api/data/auto-import/files");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"files":[]})");
}

// ---------------------------------------------------------------------------
// The hold

TEST_F(AutoImportApi, EachHoldReplacesTheLastAndIsCut) {
  serve();
  struct Case {
    std::string body;
    int64_t seconds;  // 0: lifted
  };
  // Longer holds are cut to 120 seconds, and zero or a negative number lifts the hold. "[30]"
  // shows that the body may also be an array giving the member by position.
  const std::vector<Case> cases = {
      {R"({"seconds":500})", 120}, {R"({"seconds":0})", 0},  {R"({"seconds":120})", 120},
      {R"({"seconds":10})", 10},   {R"({"seconds":-5})", 0}, {"[30]", 30},
  };
  for (const Case& c : cases) {
    // The server adds the seconds to its own clock somewhere between these two readings, so the
    // stored end must lie between before + seconds and after + seconds. This holds however slow
    // the request is.
    const int64_t before = now_seconds();
    Answer a = post_json(port(), "/api/data/auto-import/hold", c.body);
    const int64_t after = now_seconds();
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, R"({"ok":true})");
    const int64_t until = state.auto_import->hold_until.load();
    // A lifted hold is stored as exactly 0, not as the current time.
    if (c.seconds == 0) {
      EXPECT_EQ(until, 0) << c.body;
    } else {
      EXPECT_GE(until, before + c.seconds) << c.body;
      EXPECT_LE(until, after + c.seconds) << c.body;
    }
  }
  // The last case left a hold of 30 seconds, so this value is not zero and the check below would
  // notice if the refused body had lifted or replaced it.
  const int64_t held = state.auto_import->hold_until.load();
  Answer text = post_json(port(), "/api/data/auto-import/hold", R"({"seconds":"x"})");
  EXPECT_EQ(text.status, 422);
  EXPECT_EQ(state.auto_import->hold_until.load(), held);
}

}  // namespace
}  // namespace kovalin::server
