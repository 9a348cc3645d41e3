// The official data version over a real local.db, the update check against
// a stand-in update host (https, with a certificate of the test's own) and
// against a local feed folder, through the served route; applying and
// repairing from either road.

#include "local_state/db.hpp"
#include "server/data_update_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "../fifo_partner.hpp"
#include "../feed_stand_in.hpp"
#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "../log_capture.hpp"
#include "data_loader.hpp"
#include "data_update.hpp"
#include "http_fixture.hpp"
#include "platform/sha256.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
using kovalin::testing::FeedStandIn;
using testing::Answer;
using testing::get;
using testing::RunningServer;

class ScopedEnv {
 public:
  // An empty optional removes the variable for the scope, which is not the same as setting it to
  // an empty text.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before the change below, because the pointer from getenv may no longer
    // be valid once the variable is set again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the former value, or removes the variable if there was none. Nested scopes on one
  // name work because they end in reverse order, each restoring what it found.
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
  // Only the pointer is kept, so the name must outlive the object. The string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

/// The canonical text of a JSON literal, to compare answers key order aside.
std::string canonical(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? json::to_text(*v) : std::string();
}

// The defaults describe an ordinary official batch, so a case names only what it changes. The end
// date matters as well: its month is the version when the id does not supply one.
struct BatchRow {
  std::string id;
  std::string source = "official";
  std::string end = "2024-06-28 15:15";
  std::string imported_at = "2025-01-01 00:00:00";
};

// The base of the fixtures below: a fresh state in its own temporary folder, with helpers for the
// two places a version can come from, the batches and the metadata.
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
    // The lock is taken after the batch is filled in and lasts until the helper returns, so the
    // handler called next finds the database free.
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

  // Built before the state that needs its path, and destroyed after it.
  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
};

// Four ASCII digits, a hyphen and two ASCII digits, with nothing before or after. The numbers are
// not checked as a date, so month 13 and month 00 pass, while full-width digits do not.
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

// The newest imported official batch gives a version from the text after "provider_update_" or,
// when that is missing or empty, from the month at the head of its end date. Metadata holding a
// month is trimmed and the later of two months wins: 2025-07 against 2025-05 gives 2025-07.
// Without a batch version, metadata that is no month comes back exactly as stored.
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
    // Each case starts from empty tables. The bar rows go first, because they refer to batches by
    // id.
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

  // Marks the database as failed without touching the stored batch. The version drops from the
  // batch's 2025-07 to the metadata's 2025-05 and no error comes out.
  state.db->failed = true;
  EXPECT_EQ(current_official_data_version(state), "2025-05");
  set_meta_version("unknown");
  EXPECT_EQ(current_official_data_version(state), "unknown");
  state.db->failed = false;

  // The second way to fail: the database works, but the query finds no table. The flag had to be
  // cleared first, as this statement needs the database.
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
  // Publishes a new feed and asks at once. The members are appended to the front-end part, so a
  // text that is not empty must begin with a comma.
  Response check(const std::string& feed_members) {
    host.set("/latest.json", {200, "{" + kFrontEnd + feed_members + "}", "application/json"});
    return update_check_handler_remote(state, updater::Trust{host.ca_file()});
  }

  // Declared before the variable that holds its address. In reverse order, the variable is
  // restored before the host goes away.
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

// An offer needs a version, an address and a digest, and the feed's version must be greater as
// text unless the installed one is "unknown". For "2025-10" against "2025-9" the sixth character
// decides: '1' is below '9', so nothing is offered. "2025-09b" is greater than "2025-09" because
// it goes on after the same prefix.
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
    // as_bool() returns a pointer, so this only asserts that the member exists and is a boolean.
    // Its value is compared on the next line, where a false is a proper result.
    ASSERT_TRUE(available && available->as_bool()) << r.body;
    EXPECT_EQ(*available->as_bool(), c.available) << c.name;
    EXPECT_EQ(*v->find("current_version")->as_string(), c.current) << c.name;
  }
}

// Missing texts become "" while a missing size or missing notes become null. Even with "unknown"
// installed, a version alone is no offer, since there is nothing to download.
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
  // The connection and the status are fine here, and only the body is no JSON. It ends in the same
  // 503 as a feed that cannot be reached.
  host.set("/latest.json", {200, "<html>maintenance</html>", "text/html"});
  Response page = update_check_handler_remote(state, updater::Trust{host.ca_file()});
  EXPECT_EQ(page.status, 503);
  EXPECT_TRUE(page.body.starts_with(R"({"error":"latest.json 取得失敗: )")) << page.body;

  // An untrusted certificate is as good as no feed.
  Response untrusted = update_check_handler_remote(state);
  EXPECT_EQ(untrusted.status, 503);
  EXPECT_TRUE(untrusted.body.starts_with(R"({"error":"latest.json 取得失敗: )")) << untrusted.body;

  // Covers the fixture's address until the end of this test and then gives it back.
  ScopedEnv gone("UPDATE_URL", "https://127.0.0.1:1/latest.json");
  Response r = update_check_handler_remote(state, updater::Trust{host.ca_file()});
  EXPECT_EQ(r.status, 503);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v && v->as_object()) << r.body;
  // The error must be the only member, so a page cannot mistake the answer for a check result.
  EXPECT_EQ(v->as_object()->size(), 1u);
  EXPECT_TRUE(v->find("error")->as_string()->starts_with("latest.json 取得失敗: ")) << r.body;
}

TEST_F(RemoteCheck, StartsTheWarmupDownloadWhenTheFeedNamesOne) {
  // Answers 404, because the test only looks for the request and needs no file to arrive.
  FeedStandIn warmup_host({{"/warmup", {404, "<html>no</html>", "text/html"}}});
  // Makes sure that no warm-up file is there yet, so that there is something to download.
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
  // Starts a server for this one request and stops it on return. The environment and the manifest
  // must be in place before the call.
  Answer check() {
    RunningServer server(api_router(state), dir.path() / "frontend");
    return get(server.port(), "/api/data/update/check");
  }

  ScopedEnv unreachable{"UPDATE_URL", std::string("https://127.0.0.1:1/latest.json")};
};

// Three months in order, one with two files and one with none. The digests are there so that a
// test can show they are left out of the answer.
const std::string kManifest = R"({"channel":"stable","latest_version":"2025-03",)"
                              R"("data_format_version":1,"min_app_version":"2.0.0","packages":[)"
                              R"({"version":"2025-01","from":"2025-01-01","to":"2025-01-31",)"
                              R"("files":[{"name":"p1.bin","sha256":"aa","size":10}]},)"
                              R"({"version":"2025-02","from":"2025-02-01","to":"2025-02-28",)"
                              R"("files":[{"name":"p2.bin","sha256":"bb","size":20},)"
                              R"({"name":"p2b.bin","sha256":"cc","size":5}]},)"
                              R"({"version":"2025-03","from":"2025-03-01","to":"2025-03-31",)"
                              R"("files":[]}]})";

// The batch makes 2025-01 the installed version, so the packages of 2025-02 and 2025-03 remain and
// the count is 2. A package without files is still listed.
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

  // With nothing known to be installed, all three packages count as pending, the oldest included.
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

  // Valid JSON that lacks the manifest's members is a parse error, while the bytes below, which
  // are not UTF-8, already fail as a read error.
  write_manifest(R"({"channel":"stable"})");
  Answer invalid = check();
  EXPECT_EQ(invalid.status, 500);
  EXPECT_TRUE(invalid.body.starts_with(R"({"error":"manifestパースエラー: )")) << invalid.body;

  write_manifest("\xff\xfe{}");
  Answer unreadable = check();
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(unreadable.body.starts_with(R"({"error":"manifest読み込みエラー: )"))
      << unreadable.body;

  // The name has to be free before a pipe can take it. Opening a pipe to read can wait for a
  // writer without end, so the answer must come from refusing the file type.
  fs::remove(feed_dir() / "manifest.json");
  kovalin::testing::FifoPartner fifo(feed_dir() / "manifest.json");
  ASSERT_TRUE(fifo.made());
  Answer pipe = check();
  EXPECT_EQ(pipe.status, 500);
  EXPECT_EQ(pipe.body, R"({"error":"manifest読み込みエラー: 通常のファイルではありません"})");
}

// Only "1" and "true" in any letter case select the local feed. Spaces are not trimmed, so " 1"
// and "true " go to the remote road and fail there with 503.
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
    // Must exist before write_record(), since opening a stream for writing does not create
    // folders.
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

  // The last member of the most derived class, so it is destroyed first: the server stops while
  // the state and its folder still exist.
  std::unique_ptr<RunningServer> server;
};

// The error member comes with its own leading comma, and an empty text leaves it out altogether.
std::string record_text(const std::string& status, const std::string& error_member) {
  return R"({"data_version":"2025-10","data_url":"https://h/d.zip","data_sha256":"ab",)"
         R"("zip_path":"/x/data-pack.zip","downloaded_size_bytes":12,)"
         R"("created_at":"2025-10-01T00:00:00Z","status":")" +
         status + "\"" + error_member + R"(,"repair":false})";
}

// Three members of the record are passed on, and the address, digest and path are not. The status
// goes through as written, even one like "skipped". A record that cannot be read counts as none,
// with status 200.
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
    // A case without a file must not see the record of the case before it.
    fs::remove(record());
    if (c.file) write_record(*c.file);
    Answer a = pending();
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
}

// Cancelling gives the same answer whether or not something is staged, so repeating it does no
// harm.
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

  // A record that cannot be parsed must still be removable, as it would otherwise stay in place
  // for good.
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
  // The record is deleted before the folder, and a failure there stops the cancel, so the pack is
  // still present.
  EXPECT_TRUE(fs::exists(staging()));
}

TEST_F(PendingRoutes, TheLastApplyResultOfThisRun) {
  EXPECT_EQ(get(server->port(), "/api/data/update/last-apply-result").body,
            R"({"last_apply_result":null})");
  {
    // The server answers from another thread, so the result is set under its lock, and the braces
    // release it before the request.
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

// ---------------------------------------------------------------------------
// Applying and repairing through the served routes

const std::string kPack = "PK\x03\x04 a data pack";

/// The routes of data updates alone, trusting the stand-in feed host.
class UpdateRoutes : public UpdateState {
 protected:
  UpdateRoutes() {
    fs::create_directories(dir.path() / "frontend");
    fs::create_directories(state.app_state_dir);
    fs::create_directories(state.instrument_dir);
    Router router;
    add_data_update_routes(router, state, updater::Trust{host.ca_file()});
    server = std::make_unique<RunningServer>(std::move(router), dir.path() / "frontend");
  }

  // Publishes a version whose pack lies at the given path of the pack host. The digest matches
  // kPack by default, and passing another one makes the download fail its check. The bytes are no
  // real archive, and staging takes them on the digest alone.
  void offer(const std::string& version, const std::string& path,
             const std::string& sha256 = platform::sha256::hex_digest(kPack)) {
    host.set("/latest.json",
             {200,
              "{" + kFrontEnd +
                  fmt::format(R"(,"data_version":"{}","data_url":"{}","data_sha256":"{}",)"
                              R"("data_size_bytes":{},"data_release_notes":"notes")",
                              version, packs.url(path), sha256, kPack.size()) +
                  "}",
              "application/json"});
  }
  Answer post(const std::string& target, const std::string& body,
              const std::string& content_type = "application/json") {
    return testing::post_json(server->port(), target, body, content_type);
  }
  Answer apply_confirmed() { return post("/api/data/update/apply", R"({"confirmed":true})"); }
  Answer repair_confirmed() { return post("/api/data/update/repair", R"({"confirmed":true})"); }
  fs::path record() const { return state.app_state_dir / "pending-data-update.json"; }
  /// What an import asks first.
  bool import_refused_for_update() {
    // Tries to take the right to write market data, as an import would. Only a refusal with status
    // 503 counts, so a refusal for another reason gives false.
    auto taken = acquire_market_data_write(state);
    const auto* refused = std::get_if<ErrorResponse>(&taken);
    return refused && refused->status == 503;
  }

  FeedStandIn host{FeedStandIn::Tls{}, {}};
  // The pack at "/pack.zip" is answered at once. A request for "/held.zip" waits until the test
  // releases it, which keeps an update in progress for as long as a test needs.
  FeedStandIn packs{{{"/pack.zip", {200, kPack}}}, {"/held.zip"}};
  ScopedEnv url{"UPDATE_URL", host.url("/latest.json")};
  // Removes the variable, so the remote road is taken even if the surrounding environment asks for
  // the local feed.
  ScopedEnv road{"ZI225_USE_LOCAL_FEED", std::nullopt};
  // Declared after the hosts and the variables, so the server is stopped before any of them goes
  // away.
  std::unique_ptr<RunningServer> server;
};

json::Value parsed(const Answer& a) {
  auto v = json::parse(a.body);
  EXPECT_TRUE(v && v->as_object()) << a.body;
  return v ? *v : json::Value(nullptr);
}

// Anything but a JSON body with "confirmed" set to true gets the question back, with status 200.
// That covers the text "true", the number 1 and a correct body sent as text/plain. The two bars
// stored here are the count the question must show.
TEST_F(UpdateRoutes, OnlyJsonTrueConfirms) {
  offer("2025-09", "/pack.zip");
  exec(
      "INSERT INTO data_batches (id, source, start_datetime, end_datetime, bar_count) "
      "VALUES ('u1', 'user', 'a', 'b', 2);"
      "INSERT INTO bar_sources VALUES (100, 'user', 'u1'), (160, 'user', 'u1');");
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"no body", "", "application/json"},
      {"the text true", R"({"confirmed":"true"})", "application/json"},
      {"the number 1", R"({"confirmed":1})", "application/json"},
      {"not JSON", "{confirmed:true", "application/json"},
      {"not an object", "[true]", "application/json"},
      {"not a JSON content type", R"({"confirmed":true})", "text/plain"},
      {"false", R"({"confirmed":false})", "application/json"},
  };
  for (const char* route : {"/api/data/update/apply", "/api/data/update/repair"}) {
    // Both routes share the members of the answer and differ in the message, which this flag
    // selects.
    const bool repair = std::string_view(route).ends_with("repair");
    for (const Case& c : cases) {
      Answer a = post(route, c.body, c.content_type);
      ASSERT_EQ(a.status, 200) << route << " " << c.name << ": " << a.body;
      json::Value v = parsed(a);
      EXPECT_EQ(*v.find("status")->as_string(), "needs_confirmation") << c.name;
      EXPECT_EQ(*v.find("total_user_bars")->as_u64(), 2u) << c.name;
      EXPECT_EQ(*v.find("latest_version")->as_string(), "2025-09");
      EXPECT_EQ(*v.find("current_version")->as_string(), "unknown");
      EXPECT_EQ(*v.find("data_url")->as_string(), packs.url("/pack.zip"));
      EXPECT_EQ(*v.find("data_size_bytes")->as_u64(), kPack.size());
      EXPECT_EQ(*v.find("data_release_notes")->as_string(), "notes");
      EXPECT_EQ(
          *v.find("message")->as_string(),
          repair
              ? "公式データを最新の配布データで入れ直します。取り込んだ追加データは保持されます。"
                "ダウンロードのあと、次回 Kovalin 起動時に修復が適用されます。"
              : "公式データの範囲と重なる取込データは、公式データに置き換わります。"
                "公式データより前・後の日付に取り込んだデータは、更新後も保持されます。"
                "実際の更新は次回 Kovalin 起動時に行われます。");
    }
  }
  // After all the unconfirmed requests to both routes, no pack was fetched and no record was
  // written.
  EXPECT_EQ(packs.hits("/pack.zip"), 0u);
  EXPECT_FALSE(fs::exists(record()));

  // A database that cannot count counts nothing.
  state.db->failed = true;
  Answer a = post("/api/data/update/apply", "");
  state.db->failed = false;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(*parsed(a).find("total_user_bars")->as_u64(), 0u);
}

// The confirmations the update feed's road asks for, byte for byte, the
// pack's address (the stand-in's port changes) written as "<pack>".
TEST_F(UpdateRoutes, TheConfirmationsKeepTheirBytes) {
  offer("2025-09", "/pack.zip");
  set_meta_version("2025-08");
  const std::string pack = packs.url("/pack.zip");
  const struct {
    const char* route;
    std::string body;
  } cases[] = {
      {"/api/data/update/apply",
       R"({"current_version":"2025-08","data_release_notes":"notes","data_size_bytes":16)"
       R"(,"data_url":"<pack>","latest_version":"2025-09")"
       R"(,"message":"公式データの範囲と重なる取込データは、公式データに置き換わります。公式データより前・後の日付に取り込んだデータは、更新後も保持されます。実際の更新は次回 Kovalin 起動時に行われます。")"
       R"(,"status":"needs_confirmation","total_user_bars":0})"},
      {"/api/data/update/repair",
       R"({"current_version":"2025-08","data_release_notes":"notes","data_size_bytes":16)"
       R"(,"data_url":"<pack>","latest_version":"2025-09")"
       R"(,"message":"公式データを最新の配布データで入れ直します。取り込んだ追加データは保持されます。ダウンロードのあと、次回 Kovalin 起動時に修復が適用されます。")"
       R"(,"status":"needs_confirmation","total_user_bars":0})"},
  };
  for (const auto& c : cases) {
    Answer a = post(c.route, "");
    EXPECT_EQ(a.status, 200) << c.route;
    std::string body = a.body;
    if (const size_t at = body.find(pack); at != std::string::npos) {
      body.replace(at, pack.size(), "<pack>");
    }
    EXPECT_EQ(body, c.body) << c.route;
  }
}

// An apply compares versions before it downloads, so the installed month ends as "up_to_date"
// without a request for the pack.
TEST_F(UpdateRoutes, AnApplyStopsAtTheInstalledVersionAndStagesANewerOne) {
  set_meta_version("2025-09");
  offer("2025-09", "/pack.zip");
  Answer current = apply_confirmed();
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.body, canonical(R"({"status":"up_to_date","current_version":"2025-09",)"
                                    R"("latest_version":"2025-09"})"));
  EXPECT_EQ(packs.hits("/pack.zip"), 0u);

  // With nothing known installed, an installed month is still offered.
  set_meta_version("unknown");
  Answer staged = apply_confirmed();
  EXPECT_EQ(staged.status, 200);
  EXPECT_EQ(
      staged.body,
      canonical(fmt::format(
          R"({{"status":"staged","pending_version":"2025-09","current_version":"unknown",)"
          R"("downloaded_size_bytes":{},"restart_required":true,)"
          R"("message":"データ更新の準備が完了しました。再起動すると、2025-09 のデータが適用されます。"}})",
          kPack.size())));
  auto pending = data_update::load_pending_update(state.app_state_dir);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "downloaded");
  EXPECT_EQ(pending->data_version, "2025-09");
  // The record must say that this is an apply, because a repair is staged under the same file name
  // and differs in this member.
  EXPECT_FALSE(pending->repair);
  EXPECT_TRUE(fs::is_regular_file(state.app_state_dir / "pending-data-update" / "data-pack.zip"));
  // Staging ends the update as far as this run goes. The flag is clear again and imports may go on
  // until the restart.
  EXPECT_FALSE(state.data_update_in_progress->load());
  EXPECT_FALSE(import_refused_for_update());
}

TEST_F(UpdateRoutes, FeedAndDownloadFailures) {
  // The feed is readable but names a version only. That is a 503 about the feed, unlike the 502
  // below for a pack that arrives with the wrong digest.
  host.set("/latest.json",
           {200, "{" + kFrontEnd + R"(,"data_version":"2025-09"})", "application/json"});
  Answer incomplete = apply_confirmed();
  EXPECT_EQ(incomplete.status, 503);
  EXPECT_EQ(incomplete.body,
            R"({"error":"latest.json に data_version / data_url / data_sha256 が揃っていません"})");

  offer("2025-09", "/pack.zip", platform::sha256::hex_digest("another pack"));
  // Apply and repair run through the same checks. A failed download must leave no record behind
  // and must clear the flag, or later updates and imports would be refused.
  for (const std::function<Answer()>& call :
       {std::function<Answer()>([&] { return apply_confirmed(); }),
        std::function<Answer()>([&] { return repair_confirmed(); })}) {
    Answer mismatch = call();
    EXPECT_EQ(mismatch.status, 502);
    EXPECT_TRUE(mismatch.body.starts_with(R"({"error":"data ZIP ダウンロード失敗: SHA256不一致: )"))
        << mismatch.body;
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(state.data_update_in_progress->load());
    EXPECT_FALSE(import_refused_for_update());
  }

  ScopedEnv gone("UPDATE_URL", "https://127.0.0.1:1/latest.json");
  Answer unreachable = repair_confirmed();
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_TRUE(unreachable.body.starts_with(R"({"error":"latest.json 取得失敗: )"))
      << unreachable.body;
}

TEST_F(UpdateRoutes, OneConfirmedUpdateAtATime) {
  offer("2025-09", "/held.zip");
  auto first = std::async(std::launch::async, [&] { return apply_confirmed(); });
  // Waits until the first request has reached the pack host. Before that, the flag might not be
  // set yet and the rivals could get through.
  ASSERT_TRUE(packs.wait_hits("/held.zip", 1));
  // The first one holds the flag while its download runs.
  for (Answer busy : {apply_confirmed(), repair_confirmed()}) {
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"他の配布データ更新が進行中です"})");
  }
  // Imports are refused as well while the download runs.
  EXPECT_TRUE(import_refused_for_update());
  packs.release("/held.zip", {200, kPack});
  Answer staged = first.get();
  EXPECT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(*parsed(staged).find("status")->as_string(), "staged");
  // One request for the pack in total, so the refused calls never started a download.
  EXPECT_EQ(packs.hits("/held.zip"), 1u);
  EXPECT_FALSE(import_refused_for_update());
}

TEST_F(UpdateRoutes, AClientThatGoesAwayLeavesTheFlagClear) {
  offer("2025-09", "/held.zip");
  testing::Call call;
  call.method = "POST";
  call.target = "/api/data/update/apply";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = R"({"confirmed":true})";
  // The callback runs before the connection is dropped, so the client leaves in the middle of the
  // download and not before it has begun.
  testing::send_and_hang_up(server->port(), call,
                            [&] { EXPECT_TRUE(packs.wait_hits("/held.zip", 1)); });
  // Losing the client does not stop the update: the flag stays set because the pack host has not
  // answered yet.
  EXPECT_TRUE(state.data_update_in_progress->load());
  packs.release("/held.zip", {200, kPack});
  // Polled, because the server's own thread clears the flag some time after the pack is released
  // and no answer is left to wait for.
  EXPECT_TRUE(testing::eventually([&] { return !state.data_update_in_progress->load(); }));
  EXPECT_FALSE(import_refused_for_update());
}

// A repair does not stop at the installed version as an apply does, since putting the same data in
// again is its purpose.
TEST_F(UpdateRoutes, RepairStagesTheInstalledVersionAgain) {
  set_meta_version("2025-09");
  offer("2025-09", "/pack.zip");
  // A staged apply first: the repair replaces it.
  ASSERT_TRUE(data_update::stage_data_pack(state.app_state_dir, kPack, "2025-08", "u",
                                           platform::sha256::hex_digest(kPack), false));
  Answer a = repair_confirmed();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      canonical(fmt::format(
          R"({{"status":"staged","repair":true,"pending_version":"2025-09",)"
          R"("current_version":"2025-09","downloaded_size_bytes":{},"restart_required":true,)"
          R"("message":"公式データの修復準備が完了しました。再起動すると、2025-09 の公式データを入れ直します。"}})",
          kPack.size())));
  auto pending = data_update::load_pending_update(state.app_state_dir);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->repair);
  EXPECT_EQ(pending->data_version, "2025-09");
  EXPECT_EQ(pending->status, "downloaded");
  EXPECT_FALSE(state.data_update_in_progress->load());
}

TEST_F(UpdateRoutes, NoRepairFromTheLocalFeed) {
  offer("2025-09", "/pack.zip");
  ScopedEnv local("ZI225_USE_LOCAL_FEED", std::string("1"));
  // Confirmed or not, the answer is the same refusal. It comes before the feed is read, as the
  // zero hits on both hosts show.
  for (Answer a : {repair_confirmed(), post("/api/data/update/repair", "")}) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"開発用フィードでは公式データの修復・再取得は利用できません"})");
  }
  EXPECT_EQ(packs.hits("/pack.zip"), 0u);
  EXPECT_EQ(host.hits("/latest.json"), 0u);
  EXPECT_FALSE(fs::exists(record()));
}

// ---------------------------------------------------------------------------
// The local feed's road

namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

// Minute 0 of the bars below, in Unix seconds. Minute 5, for example, is kBase + 300.
constexpr int64_t kBase = 1'735'862'400;

// Both ends are included, so minutes(0, 20, 1) gives 21 bars. The price marks where a bar came
// from, which lets a test tell replaced bars from old ones.
std::vector<OhlcBar> minutes(int64_t from, int64_t to, int64_t price) {
  std::vector<OhlcBar> out;
  for (int64_t m = from; m <= to; ++m) {
    out.push_back(synthetic::flat_bar(ct::jst_from_unix_seconds(kBase + m * 60), price));
  }
  return out;
}

// Appends the parts as they come and does not sort, so callers list them in time order.
std::vector<OhlcBar> joined(std::initializer_list<std::vector<OhlcBar>> parts) {
  std::vector<OhlcBar> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file that cannot be opened reads as an empty text, with no failure recorded.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Package {
  std::string version;
  std::vector<std::string> files;  // names; a name with "@" writes no file
};

// Starts from 21 bars at price 1, equal on disk and in memory, with three user bars at minutes 5,
// 11 and 15. An apply is expected to change the bar file, sessions, provenance, metadata and
// caches together, or none of them.
class LocalApply : public UpdateRoutes {
 protected:
  LocalApply() {
    fs::create_directories(feed());
    EXPECT_TRUE(data_loader::save_bars_binary(bin(), minutes(0, 20, 1)));
    EXPECT_TRUE(
        data_loader::save_sessions(state.instrument_dir / "session_boundaries.json",
                                   data_loader::compute_session_boundaries(minutes(0, 20, 1))));
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(minutes(0, 20, 1)));
    // The 5-minute entry starts out empty, so a test can tell whether an apply has rebuilt it.
    state.tf_cache->value = std::make_shared<local_state::TfMap>(local_state::TfMap{{5, {}}});
    // Batch u1 owns minutes 5 and 15, and u2 owns only minute 11, so a package over minute 11
    // leaves u2 without bars. The file ledger gets one entry for each of three results.
    exec(
        "INSERT INTO data_batches (id, source, start_datetime, end_datetime, bar_count) VALUES "
        "('u1', 'user', 'a', 'b', 2), ('u2', 'user', 'a', 'b', 1);" +
        fmt::format("INSERT INTO bar_sources VALUES ({}, 'user', 'u1'), ({}, 'user', 'u1'), "
                    "({}, 'user', 'u2');",
                    kBase + 5 * 60, kBase + 15 * 60, kBase + 11 * 60) +
        "INSERT INTO imported_files (file_name, file_size, file_mtime_ns, result, trigger_kind) "
        "VALUES ('a.csv', 1, 1, 'imported', 'auto'), ('b.csv', 1, 1, 'not_1m', 'auto'), "
        "('c.csv', 1, 1, 'error', 'auto');");
  }

  fs::path feed() const { return state.market_root_dir / "update_test_feed"; }
  fs::path bin() const { return state.instrument_dir / "de225d_1m.bin"; }
  fs::path bak() const { return state.instrument_dir / "de225d_1m.bin.bak"; }

  /// A package file in the feed and its manifest entry.
  std::string file(const std::string& name, const std::vector<OhlcBar>& bars,
                   std::optional<std::string> sha256 = std::nullopt) {
    EXPECT_TRUE(data_loader::save_bars_binary(feed() / name, bars));
    // The digest is taken from the file just written unless a case passes its own to provoke a
    // mismatch.
    return fmt::format(R"({{"name":"{}","sha256":"{}","size":1}})", name,
                       sha256.value_or(platform::sha256::hex_digest(file_text(feed() / name))));
  }
  // Each pair holds a version and its file entries, already joined with commas. The latest version
  // is fixed at 2025-03, even when fewer packages are listed.
  void manifest(const std::vector<std::pair<std::string, std::string>>& packages) {
    std::string list;
    for (const auto& [version, files] : packages) {
      if (!list.empty()) list += ",";
      list += fmt::format(R"({{"version":"{}","from":"f","to":"t","files":[{}]}})", version, files);
    }
    std::ofstream(feed() / "manifest.json", std::ios::binary)
        << R"({"channel":"dev","latest_version":"2025-03","data_format_version":1,)"
        << R"("min_app_version":"2.0.0","packages":[)" << list << "]}";
  }
  std::vector<std::string> texts(const std::string& sql) {
    local_state::DbLock db(*state.db);
    return local_db::testing::texts(db.conn(), sql);
  }
  // Reads the bar file itself and not the cache in memory, so the two can be checked apart. A
  // failed load is recorded and gives no bars.
  std::vector<OhlcBar> on_disk() {
    auto loaded = data_loader::load_bars_1m(bin());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->bars : std::vector<OhlcBar>{};
  }

  // Built after the base class has removed the same variable, so this value wins. It reaches the
  // running server because the variable is read on each request.
  ScopedEnv local{"ZI225_USE_LOCAL_FEED", std::string("1")};
};

TEST_F(LocalApply, NothingNewerIsUpToDate) {
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2))}});
  set_meta_version("2025-01");
  const std::string before = file_text(bin());
  Answer a = apply_confirmed();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, canonical(R"({"status":"up_to_date","message":"データは最新です",)"
                              R"("current_version":"2025-01"})"));
  // An apply with nothing to do leaves the file's bytes alone and makes no backup.
  EXPECT_EQ(file_text(bin()), before);
  EXPECT_FALSE(fs::exists(bak()));
}

TEST_F(LocalApply, TheConfirmationCountsUserBarsPerReadableFile) {
  // Outside the feed, over every user bar: never read.
  ASSERT_TRUE(data_loader::save_bars_binary(state.market_root_dir / "x.bin", minutes(0, 20, 9)));
  // Each file of the first package covers user minute 5, which makes 2. The missing and the empty
  // file add nothing, and the path that leaves the feed would add 3 if it were read. Both packages
  // still count as pending.
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2)) + "," + file("p1b.bin", minutes(4, 5, 2)) +
                            R"(,{"name":"missing.bin","sha256":"aa","size":1})"},
            {"2025-02", R"({"name":"../x.bin","sha256":"aa","size":1},)"
                        R"({"name":"empty.bin","sha256":"aa","size":1})"}});
  ASSERT_TRUE(data_loader::save_bars_binary(feed() / "empty.bin", {}));
  const std::string before = file_text(bin());
  Answer a = post("/api/data/update/apply", "");
  EXPECT_EQ(a.status, 200);
  // Minute 5 lies in both files of the first package and counts twice.
  EXPECT_EQ(a.body, canonical(R"({"status":"needs_confirmation","pending_count":2,)"
                              R"("user_bars_affected":2})"));
  EXPECT_EQ(file_text(bin()), before);
}

TEST_F(LocalApply, ThreePackagesApplied) {
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2))},
            {"2025-02", file("p2.bin", minutes(10, 12, 4))},
            {"2025-03", file("p3.bin", minutes(30, 31, 3))}});
  kovalin::testing::LogCapture log;
  Answer a = apply_confirmed();
  EXPECT_EQ(a.status, 200) << a.body;
  // The packages hold 2 + 3 + 2 = 7 bars. Minutes 5, 6 and 10 to 12 were there already, which
  // makes 5 updates, and the two new bars take the total from 21 to 23.
  EXPECT_EQ(a.body,
            canonical(R"({"status":"success","applied_count":3,"applied_version":"2025-03",)"
                      R"("bars_imported":7,"bars_updated":5,"total_bars":23})"));
  const std::vector<OhlcBar> want =
      joined({minutes(0, 4, 1), minutes(5, 6, 2), minutes(7, 9, 1), minutes(10, 12, 4),
              minutes(13, 20, 1), minutes(30, 31, 3)});
  EXPECT_EQ(on_disk(), want);
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_EQ(market_data::current_bars(state)->bars, want);
  {
    // The empty 5-minute entry from the fixture must have been replaced by real bars.
    std::shared_lock lock(state.tf_cache->lock);
    ASSERT_TRUE(state.tf_cache->value->contains(5));
    EXPECT_FALSE(state.tf_cache->value->at(5).empty());
  }
  // Within the packages' ranges the bars are the packages' official ones,
  // each recorded with its package's batch; the user batch left without
  // bars went. The file ledger keeps only its verdicts.
  std::vector<std::string> rows;
  for (const auto& [from, to, source] :
       {std::tuple{0, 4, "-"}, std::tuple{5, 6, "official|provider_update_2025-01"},
        std::tuple{7, 9, "-"}, std::tuple{10, 12, "official|provider_update_2025-02"},
        std::tuple{13, 14, "-"}, std::tuple{15, 15, "user|u1"}, std::tuple{16, 20, "-"},
        std::tuple{30, 31, "official|provider_update_2025-03"}}) {
    // The ranges marked "-" have no provenance row, since the fixture records a source for the
    // user bars only. They are listed to show the whole series.
    if (std::string_view(source) == "-") continue;
    for (int m = from; m <= to; ++m) {
      rows.push_back(fmt::format("{}|{}", kBase + m * 60, source));
    }
  }
  EXPECT_EQ(texts("SELECT datetime_i || '|' || source || '|' || batch_id FROM bar_sources "
                  "ORDER BY datetime_i"),
            rows);
  // Batch u2 is gone because its only bar, minute 11, was replaced. Batch u1 still owns minute 15
  // and keeps its recorded count of 2.
  EXPECT_EQ(texts("SELECT id || '|' || source || '|' || coalesce(label, '') || '|' || bar_count "
                  "|| '|' || coalesce(notes, '') FROM data_batches ORDER BY id"),
            (std::vector<std::string>{
                "provider_update_2025-01|official|provider_update 2025-01|2|data_version=2025-01",
                "provider_update_2025-02|official|provider_update 2025-02|3|data_version=2025-02",
                "provider_update_2025-03|official|provider_update 2025-03|2|data_version=2025-03",
                "u1|user||2|"}));
  // The entries "imported" and "error" are dropped so that those files are looked at again, which
  // is the count of 2 in the log line below. "not_1m" is a verdict on the file itself and stays.
  EXPECT_EQ(texts("SELECT result FROM imported_files"), std::vector<std::string>{"not_1m"});
  {
    std::lock_guard lock(state.meta->lock);
    EXPECT_EQ(state.meta->value.data_version, "2025-03");
    EXPECT_EQ(state.meta->value.last_update_source, "provider_update");
  }
  // Read back from the folder, as the new version must be on disk too and not only in memory.
  auto saved = data_loader::load_or_create_meta(state.instrument_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->data_version, "2025-03");
  EXPECT_EQ(saved->last_update_source, "provider_update");
  EXPECT_EQ(current_official_data_version(state), "2025-03");

  const std::string lines = log.text();
  EXPECT_NE(lines.find("Applied package 2025-02: +3 bars, ~3 bars"), std::string::npos) << lines;
  EXPECT_NE(lines.find("auto-import: 記録 2 件を作り直し対象に戻した"), std::string::npos) << lines;
}

// The packages apply as one write: a failed one leaves the data, their
// provenance and the ledger as they were before the first.
TEST_F(LocalApply, AFailedPackageLeavesTheDataAsTheyWere) {
  // Only the second package has a wrong digest. The first is good and comes before it, so its bars
  // must be undone or never written.
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2))},
            {"2025-02", file("p2.bin", minutes(10, 12, 4), std::string(64, 'a'))},
            {"2025-03", file("p3.bin", minutes(30, 31, 3))}});
  const std::string bin_before = file_text(bin());
  const std::string sessions_before = file_text(state.instrument_dir / "session_boundaries.json");
  kovalin::testing::LogCapture log;
  Answer a = apply_confirmed();
  EXPECT_EQ(a.status, 500);
  // The message names the package and the first 16 characters of both digests.
  EXPECT_EQ(
      a.body,
      R"({"error":"パッケージ 2025-02 適用エラー: SHA256不一致: expected=aaaaaaaaaaaaaaaa, actual=)" +
          platform::sha256::hex_digest(file_text(feed() / "p2.bin")).substr(0, 16) + "\"}");
  EXPECT_EQ(file_text(bin()), bin_before);
  EXPECT_EQ(file_text(state.instrument_dir / "session_boundaries.json"), sessions_before);
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_NE(log.text().find("Restored from backup after apply failure"), std::string::npos);
  EXPECT_EQ(market_data::current_bars(state)->bars, minutes(0, 20, 1));
  EXPECT_EQ(texts("SELECT CAST(COUNT(*) AS TEXT) FROM bar_sources"), std::vector<std::string>{"3"});
  EXPECT_EQ(texts("SELECT CAST(COUNT(*) AS TEXT) FROM imported_files"),
            std::vector<std::string>{"3"});
  {
    std::lock_guard lock(state.meta->lock);
    EXPECT_EQ(state.meta->value.data_version, "unknown");
  }
  // The fixture writes no metadata file, so finding one here would mean that the failed apply had
  // left it.
  EXPECT_FALSE(fs::exists(state.instrument_dir / "data_meta.json"));
  // No working file with ".mw-" in its name may remain in the folder after the failure.
  for (const auto& e : fs::directory_iterator(state.instrument_dir)) {
    EXPECT_EQ(e.path().filename().string().find(".mw-"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(state.market_data_writing->load());
}

TEST_F(LocalApply, APackageFileThatIsNoRegularFileIsRefusedNotWaitedOn) {
  kovalin::testing::FifoPartner fifo(feed() / "pipe.bin");
  ASSERT_TRUE(fifo.made());
  // The digest has the right length but is never compared: the refusal comes when the file is to
  // be read.
  manifest({{"2025-01", R"({"name":"pipe.bin","sha256":")" + std::string(64, 'a') +
                            R"(","size":1})"}});
  const std::string before = file_text(bin());
  Answer a = apply_confirmed();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"({"error":"パッケージ 2025-01 適用エラー: パッケージ読み込みエラー: )"
            R"(通常のファイルではありません"})");
  EXPECT_EQ(file_text(bin()), before);
  // A failed apply has to give the write flag back, or later writers would be kept out.
  EXPECT_FALSE(state.market_data_writing->load());
}

TEST_F(LocalApply, AnOlderBackupIsNeverPutBack) {
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2), std::string(64, 'a'))}});
  std::ofstream(bak(), std::ios::binary) << "an older backup";

  // The backup cannot be made: the file stays as it is.
  const std::string before = file_text(bin());
  // A folder that is not empty takes the name needed to write the new backup. The package's digest
  // is wrong as well, yet the error is about the backup, so the backup comes first.
  fs::create_directories(state.instrument_dir / "de225d_1m.bin.bak.tmp" / "in the way");
  Answer no_backup = apply_confirmed();
  EXPECT_EQ(no_backup.status, 500);
  EXPECT_TRUE(no_backup.body.starts_with(
      R"({"error":"パッケージ 2025-01 適用エラー: バックアップ作成エラー: )"))
      << no_backup.body;
  EXPECT_EQ(file_text(bin()), before);
  fs::remove_all(state.instrument_dir / "de225d_1m.bin.bak.tmp");

  // No 1-minute file to back up: none comes back from an older backup.
  fs::remove(bin());
  // Written again so that this half does not depend on what the first one left. With no bar file
  // there is nothing to back up, and the apply gets as far as the digest.
  std::ofstream(bak(), std::ios::binary) << "an older backup";
  Answer no_file = apply_confirmed();
  EXPECT_EQ(no_file.status, 500);
  EXPECT_TRUE(
      no_file.body.starts_with(R"({"error":"パッケージ 2025-01 適用エラー: SHA256不一致: )"))
      << no_file.body;
  // Undoing the failed apply must restore the state before it, which had no bar file. The older
  // backup keeps its content and is not put in its place.
  EXPECT_FALSE(fs::exists(bin()));
  EXPECT_EQ(file_text(bak()), "an older backup");
}

TEST_F(LocalApply, WritersAndUpdatesKeepItOut) {
  manifest({{"2025-01", file("p1.bin", minutes(5, 6, 2))}});
  const std::string before = file_text(bin());
  {
    // Held by the test like a running import and released at the closing brace. The apply answers
    // 409 here, and 503 for a distributed data update further down.
    auto held = market_data::take_write_flag(state);
    ASSERT_TRUE(held);
    Answer a = apply_confirmed();
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body,
              canonical(R"({"error":"import_in_progress",)"
                        R"("message":"データの取り込み中です。完了までお待ちください。"})"));
  }
  state.data_update_in_progress->store(true);
  Answer a = apply_confirmed();
  state.data_update_in_progress->store(false);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(*parsed(a).find("error")->as_string(), "data_update_in_progress");
  EXPECT_EQ(file_text(bin()), before);

  // Unconfirmed, nobody is kept out.
  state.market_data_writing->store(true);
  EXPECT_EQ(post("/api/data/update/apply", "").status, 200);
  state.market_data_writing->store(false);
}

// The fixture makes the feed folder but no manifest. The apply reports this with the same status
// and message as the check.
TEST_F(LocalApply, AManifestThatCannotBeReadIs500) {
  Answer a = apply_confirmed();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"manifest.json が見つかりません"})");
}

}  // namespace
}  // namespace kovalin::server
