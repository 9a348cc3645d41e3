// The official data version over a real local.db, the update check against
// a stand-in update host (https, with a certificate of the test's own) and
// against a local feed folder, through the served route.

#include "server/data_update_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../feed_stand_in.hpp"
#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "data_update.hpp"
#include "http_fixture.hpp"
#include "server/api.hpp"
#include "warmup_join.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
using kovalin::testing::FeedStandIn;
using testing::Answer;
using testing::get;
using testing::RunningServer;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// The canonical text of a JSON literal, to compare answers key order aside.
std::string canonical(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? json::to_text(*v) : std::string();
}

struct BatchRow {
  std::string id;
  std::string source = "official";
  std::string end = "2024-06-28 15:15";
  std::string imported_at = "2025-01-01 00:00:00";
};

class UpdateState : public ::testing::Test {
 protected:
  UpdateState() : state(local_state::testing::make_state(dir.path())) {}

  void add_batch(const BatchRow& row) {
    local_db::DataBatch b;
    b.id = row.id;
    b.source = row.source;
    b.label = row.id;
    b.start_datetime = "2024-01-04 08:45";
    b.end_datetime = row.end;
    b.bar_count = 10;
    b.imported_at = row.imported_at;
    local_state::DbLock db(*state.db);
    auto done = local_db::insert_batch(db.conn(), b);
    ASSERT_TRUE(done) << done.error();
  }
  void set_meta_version(const std::string& v) {
    std::lock_guard lock(state.meta->lock);
    state.meta->value.data_version = v;
  }
  void exec(const std::string& sql) {
    local_state::DbLock db(*state.db);
    local_db::testing::exec(db.conn(), sql);
  }

  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
};

TEST(IsYyyyMm, ShapeOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"2025-01", true},  {"2025-13", true},      {"0000-00", true},   {"2025-1", false},
      {"2025/01", false}, {"2025-01 ", false},    {" 2025-01", false}, {"2025-011", false},
      {"", false},        {"２０２５-01", false}, {"20a5-01", false},  {"2025-0x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_yyyy_mm(c.text), c.ok) << c.text;
}

TEST_F(UpdateState, OfficialVersionFromBatchesAndMetadata) {
  struct Case {
    const char* name;
    std::vector<BatchRow> batches;
    std::string meta;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"metadata newer", {{.id = "provider_update_2025-07"}}, "2025-09", "2025-09"},
      {"batch newer", {{.id = "provider_update_2025-07"}}, "2025-05", "2025-07"},
      {"batch not a month", {{.id = "provider_update_spring"}}, "2025-09", "spring"},
      {"prefix alone",
       {{.id = "provider_update_", .end = "2024-12-30 15:15"}},
       "unknown",
       "2024-12"},
      {"end not a month, metadata trimmed",
       {{.id = "initial_bundled", .end = "2024/12/30"}},
       " 2025-01 ",
       "2025-01"},
      {"end not a month, metadata not a month",
       {{.id = "initial_bundled", .end = "2024/12/30"}},
       "base-1",
       "base-1"},
      {"empty tables", {}, "unknown", "unknown"},
      {"stored text kept untrimmed", {}, " unknown ", " unknown "},
      {"ideographic space trimmed", {}, "\u30002025-02\n", "2025-02"},
      {"newest end month",
       {{.id = "initial_bundled", .end = "2025-06-30 15:15"}},
       "2025-04",
       "2025-06"},
      {"end too short", {{.id = "initial_bundled", .end = "2025-0"}}, "unknown", "unknown"},
      {"user batches do not count",
       {{.id = "provider_update_2099-01", .source = "user", .end = "2099-01-31 15:15"}},
       "2025-01",
       "2025-01"},
      {"newest import wins, not the largest id",
       {{.id = "provider_update_2025-08", .imported_at = "2025-02-01 00:00:00"},
        {.id = "provider_update_2025-03", .imported_at = "2025-03-01 00:00:00"}},
       "unknown",
       "2025-03"},
      {"equal texts", {{.id = "provider_update_2025-07"}}, "2025-07", "2025-07"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM bar_sources; DELETE FROM data_batches;");
    for (const BatchRow& b : c.batches) add_batch(b);
    set_meta_version(c.meta);
    EXPECT_EQ(current_official_data_version(state), c.expected) << c.name;
  }
}

TEST_F(UpdateState, ADatabaseThatFailsOnlyRemovesTheBatchCandidate) {
  add_batch({.id = "provider_update_2025-07"});
  set_meta_version("2025-05");
  ASSERT_EQ(current_official_data_version(state), "2025-07");

  state.db->failed = true;
  EXPECT_EQ(current_official_data_version(state), "2025-05");
  set_meta_version("unknown");
  EXPECT_EQ(current_official_data_version(state), "unknown");
  state.db->failed = false;

  exec("ALTER TABLE data_batches RENAME TO data_batches_gone;");
  set_meta_version("2025-05");
  EXPECT_EQ(current_official_data_version(state), "2025-05");
}

// ---------------------------------------------------------------------------
// The update feed

const std::string kFrontEnd =
    R"("frontend_version":"1.0","frontend_url":"https://h/f.zip","frontend_sha256":"ab",)"
    R"("exe_version":"2.1.0","min_compat_version":2,"exe_url":"https://h/x")";

class RemoteCheck : public UpdateState {
 protected:
  Response check(const std::string& feed_members) {
    host.set("/latest.json", {200, "{" + kFrontEnd + feed_members + "}", "application/json"});
    return update_check_handler_remote(state, updater::Trust{host.ca_file()});
  }

  FeedStandIn host{FeedStandIn::Tls{}, {}};
  ScopedEnv url{"UPDATE_URL", host.url("/latest.json")};
};

TEST_F(RemoteCheck, OffersANewerPackWithItsDetails) {
  set_meta_version("2025-09");
  Response r = check(R"(,"data_version":"2025-10","data_url":"https://h/d.zip","data_sha256":"cd",)"
                     R"("data_size_bytes":123456,"data_release_notes":"十月分")");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, canonical(R"({"mode":"remote","current_version":"2025-09",)"
                              R"("latest_version":"2025-10","update_available":true,)"
                              R"("data_url":"https://h/d.zip","data_sha256":"cd",)"
                              R"("data_size_bytes":123456,"data_release_notes":"十月分"})"));
}

TEST_F(RemoteCheck, WhenAnUpdateIsOffered) {
  struct Case {
    const char* name;
    std::string current;
    std::string members;
    bool available;
  };
  const std::string url_sha = R"(,"data_url":"https://h/d.zip","data_sha256":"cd")";
  const std::vector<Case> cases = {
      {"unknown takes anything", "unknown", R"(,"data_version":"0000-00")" + url_sha, true},
      {"same version", "2025-09", R"(,"data_version":"2025-09")" + url_sha, false},
      {"older version", "2025-09", R"(,"data_version":"2025-08")" + url_sha, false},
      {"textual, not numeric", "2025-9", R"(,"data_version":"2025-10")" + url_sha, false},
      {"a longer text after its prefix", "2025-09", R"(,"data_version":"2025-09b")" + url_sha,
       true},
      {"no digest", "unknown", R"(,"data_version":"2025-10","data_url":"https://h/d.zip")", false},
      {"empty address", "unknown", R"(,"data_version":"2025-10","data_url":"","data_sha256":"cd")",
       false},
      {"empty version", "unknown", R"(,"data_version":"")" + url_sha, false},
      {"no version", "unknown", url_sha, false},
  };
  for (const Case& c : cases) {
    set_meta_version(c.current);
    Response r = check(c.members);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v) << r.body;
    const json::Value* available = v->find("update_available");
    ASSERT_TRUE(available && available->as_bool()) << r.body;
    EXPECT_EQ(*available->as_bool(), c.available) << c.name;
    EXPECT_EQ(*v->find("current_version")->as_string(), c.current) << c.name;
  }
}

TEST_F(RemoteCheck, AbsentMembersAreEmptyTextsOrNull) {
  Response r = check(R"(,"data_version":"2025-10")");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, canonical(R"({"mode":"remote","current_version":"unknown",)"
                              R"("latest_version":"2025-10","update_available":false,)"
                              R"("data_url":"","data_sha256":"",)"
                              R"("data_size_bytes":null,"data_release_notes":null})"));
  EXPECT_EQ(check("").body,
            canonical(R"({"mode":"remote","current_version":"unknown","latest_version":"",)"
                      R"("update_available":false,"data_url":"","data_sha256":"",)"
                      R"("data_size_bytes":null,"data_release_notes":null})"));
}

TEST_F(RemoteCheck, AFeedThatCannotBeReadIs503) {
  host.set("/latest.json", {200, "<html>maintenance</html>", "text/html"});
  Response page = update_check_handler_remote(state, updater::Trust{host.ca_file()});
  EXPECT_EQ(page.status, 503);
  EXPECT_TRUE(page.body.starts_with(R"({"error":"latest.json 取得失敗: )")) << page.body;

  // An untrusted certificate is as good as no feed.
  Response untrusted = update_check_handler_remote(state);
  EXPECT_EQ(untrusted.status, 503);
  EXPECT_TRUE(untrusted.body.starts_with(R"({"error":"latest.json 取得失敗: )")) << untrusted.body;

  ScopedEnv gone("UPDATE_URL", "https://127.0.0.1:1/latest.json");
  Response r = update_check_handler_remote(state, updater::Trust{host.ca_file()});
  EXPECT_EQ(r.status, 503);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v && v->as_object()) << r.body;
  EXPECT_EQ(v->as_object()->size(), 1u);
  EXPECT_TRUE(v->find("error")->as_string()->starts_with("latest.json 取得失敗: ")) << r.body;
}

TEST_F(RemoteCheck, StartsTheWarmupDownloadWhenTheFeedNamesOne) {
  FeedStandIn warmup_host({{"/warmup", {404, "<html>no</html>", "text/html"}}});
  ASSERT_FALSE(fs::exists(warmup_join::warmup_path_for(state)));
  Response r =
      check(fmt::format(R"(,"warmup_url":"{}","warmup_sha256":"ab")", warmup_host.url("/warmup")));
  EXPECT_EQ(r.status, 200);
  // The check answers without waiting; the download asks the host soon after.
  EXPECT_TRUE(warmup_host.wait_hits("/warmup", 1));
}

// ---------------------------------------------------------------------------
// The served route, local feed or update feed as the environment says

class CheckRoute : public UpdateState {
 protected:
  CheckRoute() {
    fs::create_directories(dir.path() / "frontend");
    fs::create_directories(feed_dir());
  }

  fs::path feed_dir() const { return state.market_root_dir / "update_test_feed"; }
  void write_manifest(const std::string& text) {
    std::ofstream(feed_dir() / "manifest.json", std::ios::binary) << text;
  }
  Answer check() {
    RunningServer server(api_router(state), dir.path() / "frontend");
    return get(server.port(), "/api/data/update/check");
  }

  ScopedEnv unreachable{"UPDATE_URL", std::string("https://127.0.0.1:1/latest.json")};
};

const std::string kManifest = R"({"channel":"stable","latest_version":"2025-03",)"
                              R"("data_format_version":1,"min_app_version":"2.0.0","packages":[)"
                              R"({"version":"2025-01","from":"2025-01-01","to":"2025-01-31",)"
                              R"("files":[{"name":"p1.bin","sha256":"aa","size":10}]},)"
                              R"({"version":"2025-02","from":"2025-02-01","to":"2025-02-28",)"
                              R"("files":[{"name":"p2.bin","sha256":"bb","size":20},)"
                              R"({"name":"p2b.bin","sha256":"cc","size":5}]},)"
                              R"({"version":"2025-03","from":"2025-03-01","to":"2025-03-31",)"
                              R"("files":[]}]})";

TEST_F(CheckRoute, LocalFeedListsThePendingPackagesWithoutDigests) {
  ScopedEnv local("ZI225_USE_LOCAL_FEED", std::string("TRUE"));
  write_manifest(kManifest);
  add_batch({.id = "provider_update_2025-01"});
  Answer a = check();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            canonical(R"({"mode":"local_feed","current_version":"2025-01",)"
                      R"("latest_version":"2025-03","update_available":true,"pending_count":2,)"
                      R"("pending_packages":[)"
                      R"({"version":"2025-02","from":"2025-02-01","to":"2025-02-28",)"
                      R"("files":[{"name":"p2.bin","size":20},{"name":"p2b.bin","size":5}]},)"
                      R"({"version":"2025-03","from":"2025-03-01","to":"2025-03-31",)"
                      R"("files":[]}]})"));
}

TEST_F(CheckRoute, LocalFeedWithNothingNewerOrEverythingNewer) {
  ScopedEnv local("ZI225_USE_LOCAL_FEED", std::string("1"));
  write_manifest(kManifest);
  set_meta_version("2025-03");
  auto v = json::parse(check().body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("update_available")->as_bool(), false);
  EXPECT_EQ(*v->find("pending_count")->as_u64(), 0u);
  EXPECT_TRUE(v->find("pending_packages")->as_array()->empty());

  set_meta_version("unknown");
  v = json::parse(check().body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("current_version")->as_string(), "unknown");
  EXPECT_EQ(*v->find("pending_count")->as_u64(), 3u);
}

TEST_F(CheckRoute, LocalFeedManifestFailures) {
  ScopedEnv local("ZI225_USE_LOCAL_FEED", std::string("true"));
  Answer missing = check();
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"manifest.json が見つかりません"})");

  write_manifest(R"({"channel":"stable"})");
  Answer invalid = check();
  EXPECT_EQ(invalid.status, 500);
  EXPECT_TRUE(invalid.body.starts_with(R"({"error":"manifestパースエラー: )")) << invalid.body;

  write_manifest("\xff\xfe{}");
  Answer unreadable = check();
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(unreadable.body.starts_with(R"({"error":"manifest読み込みエラー: )"))
      << unreadable.body;
}

TEST_F(CheckRoute, TheEnvironmentChoosesTheRoadOnEveryRequest) {
  write_manifest(kManifest);
  struct Case {
    std::optional<std::string> value;
    bool local;
  };
  const std::vector<Case> cases = {
      {"TRUE", true},   {"True", true}, {"1", true}, {" 1", false},         {"yes", false},
      {"true ", false}, {"0", false},   {"", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZI225_USE_LOCAL_FEED", c.value);
    Answer a = check();
    const std::string shown = c.value.value_or("(unset)");
    if (c.local) {
      EXPECT_EQ(a.status, 200) << shown;
      EXPECT_TRUE(a.body.find(R"("mode":"local_feed")") != std::string::npos) << shown;
    } else {
      EXPECT_EQ(a.status, 503) << shown;
      EXPECT_TRUE(a.body.starts_with(R"({"error":"latest.json 取得失敗: )")) << shown << a.body;
    }
  }
}

// ---------------------------------------------------------------------------
// The staged pack, the last start-up apply and throwing a staged pack away

class PendingRoutes : public UpdateState {
 protected:
  PendingRoutes() {
    fs::create_directories(dir.path() / "frontend");
    fs::create_directories(state.app_state_dir);
    server = std::make_unique<RunningServer>(api_router(state), dir.path() / "frontend");
  }
  fs::path record() const { return state.app_state_dir / "pending-data-update.json"; }
  fs::path staging() const { return state.app_state_dir / "pending-data-update"; }
  void write_record(const std::string& text) { std::ofstream(record(), std::ios::binary) << text; }
  Answer pending() { return get(server->port(), "/api/data/update/pending"); }
  Answer cancel() {
    return testing::post_json(server->port(), "/api/data/update/cancel-pending", "");
  }

  std::unique_ptr<RunningServer> server;
};

std::string record_text(const std::string& status, const std::string& error_member) {
  return R"({"data_version":"2025-10","data_url":"https://h/d.zip","data_sha256":"ab",)"
         R"("zip_path":"/x/data-pack.zip","downloaded_size_bytes":12,)"
         R"("created_at":"2025-10-01T00:00:00Z","status":")" +
         status + "\"" + error_member + R"(,"repair":false})";
}

TEST_F(PendingRoutes, ThePendingRecordAsStoredOrNull) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"nothing staged", std::nullopt, R"({"pending":null})"},
      {"not JSON", std::string("{\"data_version\":"), R"({"pending":null})"},
      {"not a record", std::string(R"({"data_version":"2025-10"})"), R"({"pending":null})"},
      {"no error message", record_text("downloaded", ""),
       R"({"pending":{"data_version":"2025-10","error_message":null,"status":"downloaded"}})"},
      {"a status the start-up step wrote",
       record_text("applying", R"(,"error_message":"壊れている")"),
       R"({"pending":{"data_version":"2025-10","error_message":"壊れている","status":"applying"}})"},
      {"an unknown status", record_text("skipped", R"(,"error_message":null)"),
       R"({"pending":{"data_version":"2025-10","error_message":null,"status":"skipped"}})"},
  };
  for (const Case& c : cases) {
    fs::remove(record());
    if (c.file) write_record(*c.file);
    Answer a = pending();
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
}

TEST_F(PendingRoutes, CancelRemovesRecordAndFolder) {
  Answer nothing = cancel();
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, R"({"status":"cleared"})");

  write_record(record_text("downloaded", ""));
  fs::create_directories(staging());
  std::ofstream(staging() / "data-pack.zip", std::ios::binary) << "PK";
  Answer staged = cancel();
  EXPECT_EQ(staged.body, R"({"status":"cleared"})");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(pending().body, R"({"pending":null})");

  write_record("not json");
  EXPECT_EQ(cancel().body, R"({"status":"cleared"})");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(PendingRoutes, ACancelThatCannotDeleteIs500) {
  // A folder in the record's place cannot be deleted as a file.
  fs::create_directories(record() / "inside");
  fs::create_directories(staging());
  Answer a = cancel();
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"pending clear 失敗: IOエラー: )")) << a.body;
  EXPECT_TRUE(fs::exists(staging()));
}

TEST_F(PendingRoutes, TheLastApplyResultOfThisRun) {
  EXPECT_EQ(get(server->port(), "/api/data/update/last-apply-result").body,
            R"({"last_apply_result":null})");
  {
    std::lock_guard lock(state.last_apply_result->lock);
    state.last_apply_result->value =
        data_update::LastApplyResult{.status = "success",
                                     .attempted_version = "2025-10",
                                     .applied_at = "2025-10-02T00:00:00Z",
                                     .user_bars_carried = 3,
                                     .total_bars_after = 1000};
  }
  Answer a = get(server->port(), "/api/data/update/last-apply-result");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            canonical(R"({"last_apply_result":{"status":"success","attempted_version":"2025-10",)"
                      R"("applied_at":"2025-10-02T00:00:00Z","user_bars_carried":3,)"
                      R"("user_bars_replaced_by_official":null,)"
                      R"("user_bars_dropped_before_official":null,"new_official_min_jst":null,)"
                      R"("new_official_max_jst":null,"total_bars_after":1000,)"
                      R"("error_message":null}})"));
}

}  // namespace
}  // namespace kovalin::server
