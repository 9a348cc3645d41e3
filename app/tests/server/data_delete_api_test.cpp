// Deleting the user's bars or one batch through the program's router, over
// a real instrument folder (1,000 held bars, sessions, metadata, eleven
// timeframe caches), local.db and state, and the rebuild they share.

#include "server/data_delete_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "../data_import_fixture.hpp"
#include "../local_db/fixture.hpp"
#include "../log_capture.hpp"
#include "data_loader.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/imported_files.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "store/market_write.hpp"
#include "store/series_write.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
using data_import::testing::FixtureOptions;
using data_import::testing::InstrumentFixture;
using data_import::testing::kTfMinutes;
using data_import::testing::times_of;
using data_import::testing::ts_of;
using data_loader::testing::read_file;
using zu225_vavivavu::engine::aggregator::aggregate_bars;

// The refusal expected for a batch with other bars on both sides of it. Two tests compare it with
// the whole body, so a changed word in the handler's message shows up here.
constexpr std::string_view kMiddle =
    R"({"error":"このバッチはデータの中間にあるため取消できません。先に末尾のバッチを取り消してください。"})";

// Copies the half-open range [from, to), so slice(f.held, 990, 1'000) is the last ten of 1,000
// bars. The caller keeps from <= to <= v.size(), since the iterators are not checked.
std::vector<OhlcBar> slice(const std::vector<OhlcBar>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Takes `a` by value so the caller's vector stays as it was. Nothing is sorted or merged: where
// the result stands for a series, the earlier bars must come first.
std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using SessionKey =
    std::tuple<std::string, std::string, int64_t, int64_t, dec::Decimal, dec::Decimal>;

// Reduces each row to the fields that must survive saving and loading, in row order. Times become
// unix seconds and prices stay decimals, so two lists compare with a plain ==.
std::vector<SessionKey> keys_of(const std::vector<SessionBoundaryRow>& rows) {
  std::vector<SessionKey> out;
  for (const auto& r : rows) {
    out.emplace_back(r.symbol, r.session_type, ct::to_unix_seconds(r.start_datetime),
                     ct::to_unix_seconds(r.end_datetime), r.open_price, r.close_price);
  }
  return out;
}

// Files and memory agree with `series` as the 1-minute bars.
void expect_store_holds(InstrumentFixture& f, const std::vector<OhlcBar>& series) {
  // A failed ASSERT leaves this helper alone, not the test that called it, so the test's later
  // checks still run and may report follow-on failures.
  auto file = data_loader::load_bars_tf(f.bin_path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, series);
  EXPECT_EQ(f.loaded_bars()->bars, series);
  const auto tf = f.loaded_tf();
  // The equal size here and the contains() check below together prove that memory holds exactly
  // the timeframes of kTfMinutes, with no stale extra one.
  ASSERT_EQ(tf->size(), kTfMinutes.size());
  for (const uint32_t m : kTfMinutes) {
    // The expected bars come from the same aggregator over the whole series. This proves that file
    // and memory match the 1-minute bars; it does not test the aggregation itself.
    const auto want = aggregate_bars(series, m);
    auto stored = data_loader::load_bars_tf(f.tf_path(m));
    ASSERT_TRUE(stored) << m << "m: " << stored.error();
    EXPECT_EQ(*stored, want) << m << "m file";
    ASSERT_TRUE(tf->contains(m));
    EXPECT_EQ(tf->at(m), want) << m << "m in memory";
  }
  // Sessions are derived again from the series in the same way, then compared with both the saved
  // file and the loaded copy.
  const auto sessions = data_loader::compute_session_boundaries(series);
  auto saved = data_loader::load_sessions(f.sessions_path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(keys_of(*saved), keys_of(sessions));
  EXPECT_EQ(keys_of(*f.loaded_sessions()), keys_of(sessions));
}

// Each path returns a value, so the tests may dereference the result directly. A body that is no
// JSON, or has no "error" string, comes back as a marker text holding the body, which fails the
// comparison and shows what was answered.
std::optional<std::string> parsed_error(const Response& r) {
  auto v = json::parse(r.body);
  const json::Value* e = v ? v->find("error") : nullptr;
  const std::string* text = e ? e->as_string() : nullptr;
  if (text == nullptr) return std::string("<no error in ") + r.body + ">";
  return *text;
}

// Sends requests through the router over one fixture and gives the tests short ways to prepare and
// read local.db. The options choose the series, so the plain and the warm-up tests share these
// helpers.
class DeleteApiBase : public ::testing::Test {
 protected:
  explicit DeleteApiBase(const FixtureOptions& options = {}) : f(options) {}

  // Dispatches a DELETE and expects the reply at once in `now`. Without one the check fails and a
  // default Response is returned, so the empty optional is not dereferenced.
  Response del(std::string path) {
    Request req;
    req.method = Method::Delete;
    req.path = std::move(path);
    // Copied from req.path because `path` has just been moved from.
    req.target = req.path;
    Reply reply = router.dispatch(req);
    EXPECT_TRUE(reply.now.has_value());
    return reply.now ? std::move(*reply.now) : Response{};
  }
  Response delete_user() { return del("/api/data/user"); }
  // The id goes into the path unescaped, so test ids keep to letters, digits and underscores.
  Response delete_batch(const std::string& id) { return del("/api/data/batch/" + id); }

  local_db::Connection& conn() { return f.state.db->conn; }
  std::vector<std::string> texts(const std::string& query) {
    return local_db::testing::texts(conn(), query);
  }
  int64_t count(const std::string& query) { return local_db::testing::integer(conn(), query); }
  // Adds a row to the ledger of imported files. Name and result are the two parts that vary,
  // because the test checks which results outlive a deletion.
  void add_ledger_row(const std::string& name, std::string_view result) {
    local_db::ImportOutcome o;
    o.file_name = name;
    o.file_size = 10;
    o.result = std::string(result);
    o.trigger_kind = "scheduled";
    ASSERT_TRUE(local_db::record_import_result(conn(), o));
  }
  // Inserts the batch record without any bar_sources row, unlike mark_sources, which the other
  // tests use to tie bars to a batch.
  void add_empty_batch(const std::string& id, const std::string& source) {
    local_db::DataBatch b;
    b.id = id;
    b.source = source;
    b.start_datetime = "2024-11-05 09:00";
    b.end_datetime = "2024-11-05 09:00";
    b.imported_at = "2024-11-06 00:00:00";
    ASSERT_TRUE(local_db::insert_batch(conn(), b));
  }
  // Tests read this after an answer to see that the handler gave the flag back, on success as well
  // as on refusal or failure. A flag left set would make the next deletion answer 409.
  bool write_flag_held() const { return f.state.market_data_writing->load(); }
  // Reads the version from the file, not from the state in memory. An empty result can mean that
  // no version is stored or that the metadata could not be read; in the second case the EXPECT has
  // already failed the test.
  std::optional<uint32_t> tf_rule_version_on_disk() const {
    auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
    EXPECT_TRUE(meta) << meta.error();
    return meta ? meta->tf_rule_version : std::nullopt;
  }

  // Must stay declared before `router`: members are initialised in declaration order, and the
  // router is built from f.state.
  InstrumentFixture f;
  Router router = api_router(f.state);
};

// The default fixture: 1,000 held bars at indexes 0 to 999, with the bars of f.next not in the
// file.
class DeleteApi : public DeleteApiBase {};

/// Nothing on disk, in local.db or in memory differs from before.
struct Untouched {
  // The reference comes first because the initialisers below read through it. The snapshot is
  // taken when the object is created, so create it after the test's own setup and before the
  // request.
  InstrumentFixture& f;
  std::map<std::string, std::string> files = f.files();
  std::vector<std::string> rows = f.db_rows();
  std::shared_ptr<const Bars1mCache> bars = f.loaded_bars();

  void check() {
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.db_rows(), rows);
    // Compares pointers, not contents: a cache rebuilt with equal bars would fail too. The
    // snapshot shares ownership of the old cache, so a new one cannot turn up at the same address.
    EXPECT_EQ(f.loaded_bars(), bars);
  }
};

TEST_F(DeleteApi, WithoutUserRowsNothingChanges) {
  // Every held bar is official, so the deletion finds no user row and answers before any rebuild.
  f.mark_sources(f.held, "official", "official_1");
  Untouched before{f};
  const Response r = delete_user();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"deleted_bars":0,"message":"削除対象のuserデータがありません","status":"no_change"})");
  before.check();
  EXPECT_FALSE(write_flag_held());
}

TEST_F(DeleteApi, UserBarsGoAndEverythingIsRebuiltFromTheRest) {
  f.mark_sources(slice(f.held, 0, 990), "official", "official_1");
  // Ten held bars and two times without a bar in the file.
  f.mark_sources(concat(slice(f.held, 990, 1'000), slice(f.next, 5, 7)), "user", "user_a");
  // The user now has 10 + 2 + 1 = 13 rows in bar_sources, but just 10 of those times have a bar in
  // the file. The answer counts rows, hence 13 deleted, while 1,000 - 10 = 990 bars remain.
  f.mark_sources(slice(f.next, 9, 10), "user", "user_b");
  add_ledger_row("a.csv", local_db::kImportResultImported);
  add_ledger_row("b.csv", local_db::kImportResultNot1m);
  add_ledger_row("c.csv", local_db::kImportResultError);
  kovalin::testing::LogCapture log;

  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted_bars":13,"remaining_bars":990,"status":"success"})");
  expect_store_holds(f, slice(f.held, 0, 990));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources WHERE source = 'user'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources"), 990);
  EXPECT_EQ(texts("SELECT id FROM data_batches"), (std::vector<std::string>{"official_1"}));
  // The imported and the failed entry go with the user's data; the file that was refused as not
  // 1-minute keeps its entry.
  EXPECT_EQ(texts("SELECT file_name FROM imported_files"), (std::vector<std::string>{"b.csv"}));
  // The metadata exists twice, in the state and on disk. Both copies must name the deletion as the
  // last source.
  EXPECT_EQ(f.state.meta->value.last_update_source, "user_delete");
  auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->last_update_source, "user_delete");
  EXPECT_EQ(meta->tf_rule_version, data_loader::kTfRuleVersion);
  EXPECT_NE(log.text().find("info kovalin::server: User data deleted: 13 bars removed, 990 bars "
                            "remaining"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(write_flag_held());
}

TEST_F(DeleteApi, UserTimesWithoutBarsStillCount) {
  // None of these four times has a bar in the file, so four rows go and all 1,000 bars stay. The
  // held bars have no row set here and are still kept: a bar leaves because of a user row, not for
  // want of an official one.
  f.mark_sources(slice(f.next, 0, 4), "user", "user_a");
  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted_bars":4,"remaining_bars":1000,"status":"success"})");
  expect_store_holds(f, f.held);
}

TEST_F(DeleteApi, WhenEveryBarWasTheUsersEveryFileIsWrittenEmpty) {
  f.mark_sources(f.held, "user", "user_a");
  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted_bars":1000,"remaining_bars":0,"status":"success"})");
  // An empty series still has to give loadable files: the helper reads the 1-minute file, each
  // timeframe and the sessions, and expects them empty rather than absent.
  expect_store_holds(f, {});
  EXPECT_TRUE(f.loaded_bars()->empty());
  EXPECT_TRUE(f.loaded_sessions()->empty());
}

TEST_F(DeleteApi, GuardsRefuseBothDeletions) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  Untouched before{f};
  for (const std::string path : {"/api/data/user", "/api/data/batch/user_a"}) {
    // The flags are raised one at a time, so each answer can be tied to its own guard: 503 for a
    // running update, 409 for another writer.
    f.state.data_update_in_progress->store(true);
    const Response updating = del(path);
    EXPECT_EQ(updating.status, 503) << path;
    EXPECT_EQ(
        updating.body,
        R"({"error":"data_update_in_progress","message":"配布データを更新中です。完了までお待ちください。"})");
    // The refusal for an update must not leave the write flag taken; otherwise the 409 below would
    // prove nothing.
    EXPECT_FALSE(write_flag_held());
    f.state.data_update_in_progress->store(false);

    // Here the test itself plays the other writer, so it must also clear the flag, or the next
    // path would start out blocked.
    f.state.market_data_writing->store(true);
    const Response busy = del(path);
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(
        busy.body,
        R"({"error":"import_in_progress","message":"データの取り込み中です。完了までお待ちください。"})");
    f.state.market_data_writing->store(false);
  }
  before.check();
}

// ---------------------------------------------------------------------------
// Failures on the way: each answer names its step; what the earlier steps
// wrote stays, later steps do not run.

/// A SQLite trigger that refuses every delete from `table`.
void refuse_deletes(local_db::Connection& conn, const std::string& table) {
  // The trigger fires per row, so a DELETE that matches nothing still succeeds. ABORT undoes the
  // failing statement but leaves an open transaction open, so undoing earlier statements is up to
  // the code under test. The text 'refused' is what the tests look for in the answer.
  local_db::testing::exec(conn, "CREATE TRIGGER refuse_" + table + " BEFORE DELETE ON " + table +
                                    " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
}

// The provenance changes with the files or not at all: a failed step leaves
// the bars and their rows as they were.
TEST_F(DeleteApi, AFailedProvenanceStepLeavesEverythingAsItWas) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  refuse_deletes(conn(), "bar_sources");
  Untouched before{f};
  const Response r = delete_user();
  EXPECT_EQ(r.status, 500);
  const std::string error = *parsed_error(r);
  EXPECT_TRUE(error.starts_with("bar_sources削除エラー: ")) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  before.check();
  EXPECT_EQ(f.state.meta->value.last_update_source, "bundled");
  // The step failed before the commit, so files and database still agree and writing may go on
  // without a restart.
  EXPECT_FALSE(f.state.restart_required->load());
  EXPECT_FALSE(write_flag_held());
}

TEST_F(DeleteApi, AnUnwritableTimeframeIsLoggedAndStillReplacedInMemory) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  // The temporary file beside it cannot be created.
  fs::create_directory(f.state.instrument_dir / "de225d_15m.bin.tmp");
  const std::string old_15m = read_file(f.tf_path(15));
  kovalin::testing::LogCapture log;
  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted_bars":10,"remaining_bars":990,"status":"success"})");
  const auto kept = slice(f.held, 0, 990);
  // Memory gets the new 15-minute bars while the file keeps its old bytes, and the 5-minute file
  // below shows that one failed timeframe does not stop the others.
  EXPECT_EQ(f.loaded_tf()->at(15), aggregate_bars(kept, 15));
  EXPECT_EQ(read_file(f.tf_path(15)), old_15m);
  auto five = data_loader::load_bars_tf(f.tf_path(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, aggregate_bars(kept, 5));
  const std::string text = log.text();
  const size_t at = text.find("warning kovalin::server: TF 15m bin save failed: ");
  EXPECT_NE(at, std::string::npos) << text;
  // The search starts at the end of the first warning's line, so it finds a second failed save but
  // not the same one again.
  EXPECT_EQ(text.find("bin save failed", text.find('\n', at)), std::string::npos)
      << "one line only: " << text;
}

// The database committed but a file cannot be put in place: nothing more
// is written until the next start, which finishes the write.
TEST_F(DeleteApi, AMetaFileThatCannotBeReplacedRefusesWritesUntilTheNextStart) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  const auto memory = f.loaded_bars();
  // A folder there before the write is refused before its commit; one that
  // appears right after the commit blocks the rename.
  const Response r = delete_user_data_handler(f.state, [this](std::string_view step) {
    // The hook is called with the name of each step. It acts on "committed" alone, when the rows
    // are already deleted and the metadata file is not yet in place.
    if (step != "committed") return;
    fs::remove(f.meta_path());
    fs::create_directory(f.meta_path());
  });
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(parsed_error(r)->starts_with(store::series_write::kPlaceError)) << r.body;
  EXPECT_TRUE(f.state.restart_required->load());
  // The answer is 500, yet the rows are gone: the commit came before the failure. Memory still
  // holds the old cache, so files, database and memory disagree until recovery.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources WHERE source = 'user'"), 0);
  EXPECT_EQ(f.loaded_bars(), memory);
  // The write flag is free again by now; what refuses this request is restart_required, set by the
  // failed placement.
  EXPECT_EQ(delete_batch("user_a").status, 409);
  EXPECT_FALSE(write_flag_held());

  // The next start finds the record and puts the files in place.
  fs::remove(f.meta_path());
  const fs::path folders[] = {f.state.instrument_dir};
  // Called directly in place of a program start. The outer result says whether recovery ran
  // without error, the inner one whether there was an unfinished write; rolled_forward means it
  // was completed, as its commit requires, and not undone.
  auto recovered = store::market_write::recover(f.state.app_state_dir, conn(), folders);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_TRUE(*recovered);
  EXPECT_TRUE((*recovered)->rolled_forward);
  auto file = data_loader::load_bars_tf(f.bin_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, slice(f.held, 0, 990));
  auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->last_update_source, "user_delete");
}

TEST_F(DeleteApi, AnUnreadableBarFileChangesNothing) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  data_loader::testing::write_file(f.bin_path(), "broken");
  // Taken after the file was broken, so the broken bytes are part of what must stay. The bars in
  // memory are still good, but the deletion reads the file and stops there.
  Untouched before{f};
  const Response r = delete_user();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(parsed_error(r)->starts_with("データ読み込みエラー: ")) << r.body;
  before.check();
}

// ---------------------------------------------------------------------------
// One batch.

TEST_F(DeleteApi, BatchesThatCannotBeUndoneAreRefused) {
  f.mark_sources(slice(f.held, 0, 100), "official", "official_1");
  // Bars 0 to 399 and 410 to 999 would remain around this batch, so undoing it would tear a hole
  // in the series.
  f.mark_sources(slice(f.held, 400, 410), "user", "user_mid");
  Untouched before{f};
  struct Case {
    std::string id;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"nope", 404, R"({"error":"バッチが見つかりません: nope"})"},
      {"official_1", 400, R"({"error":"officialバッチは取消できません"})"},
      {"user_mid", 400, std::string(kMiddle)},
  };
  for (const Case& c : cases) {
    const Response r = delete_batch(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
    EXPECT_FALSE(write_flag_held());
  }
  before.check();
}

TEST_F(DeleteApi, TwoTailBatchesAreUndoneLatestFirst) {
  f.mark_sources(slice(f.held, 0, 980), "official", "official_1");
  f.mark_sources(slice(f.held, 980, 990), "user", "user_a");
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_b");
  kovalin::testing::LogCapture log;

  // user_a holds bars 980 to 989 and user_b still follows it, so it counts as a middle batch. Once
  // user_b is gone the same request succeeds, because the position is judged against the bars held
  // at that moment.
  EXPECT_EQ(delete_batch("user_a").body, kMiddle);
  const Response later = delete_batch("user_b");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body,
            R"({"batch_id":"user_b","deleted_bars":10,"remaining_bars":990,"status":"success"})");
  expect_store_holds(f, slice(f.held, 0, 990));
  EXPECT_EQ(f.state.meta->value.last_update_source, "batch_undo");

  const Response earlier = delete_batch("user_a");
  ASSERT_EQ(earlier.status, 200) << earlier.body;
  EXPECT_EQ(earlier.body,
            R"({"batch_id":"user_a","deleted_bars":10,"remaining_bars":980,"status":"success"})");
  expect_store_holds(f, slice(f.held, 0, 980));
  EXPECT_EQ(texts("SELECT id FROM data_batches"), (std::vector<std::string>{"official_1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources"), 980);
  EXPECT_NE(log.text().find(
                "info kovalin::server: Batch user_b undone: 10 bars removed, 990 bars remaining"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(write_flag_held());
}

TEST_F(DeleteApi, ABatchAtTheHeadOrHoldingEverythingIsUndone) {
  f.mark_sources(slice(f.held, 0, 20), "user", "user_head");
  const Response head = delete_batch("user_head");
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(
      head.body,
      R"({"batch_id":"user_head","deleted_bars":20,"remaining_bars":980,"status":"success"})");
  expect_store_holds(f, slice(f.held, 20, 1'000));

  // The series now starts at old index 20, so these 980 bars are all that is left and the batch
  // touches both ends.
  f.mark_sources(slice(f.held, 20, 1'000), "user", "user_all");
  const Response all = delete_batch("user_all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body,
            R"({"batch_id":"user_all","deleted_bars":980,"remaining_bars":0,"status":"success"})");
  expect_store_holds(f, {});
}

TEST_F(DeleteApi, ABatchWithoutBarsLosesItsRecordsAlone) {
  add_empty_batch("user_empty", "user");
  // Used for its snapshots alone: check() would fail, since the batch row is meant to disappear
  // from local.db.
  Untouched files_and_memory{f};
  const Response r = delete_batch("user_empty");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted_bars":0,"remaining_bars":0,"status":"success"})");
  EXPECT_EQ(f.files(), files_and_memory.files);
  EXPECT_EQ(f.loaded_bars(), files_and_memory.bars);
  EXPECT_EQ(count("SELECT COUNT(*) FROM data_batches"), 0);
  // The source is still the fixture's first value because no rebuild ran; a batch undone with bars
  // would have set "batch_undo".
  EXPECT_EQ(f.state.meta->value.last_update_source, "bundled");
}

TEST_F(DeleteApi, AFailedDeleteOfABatchWithoutBarsIsNoSuccess) {
  add_empty_batch("user_empty", "user");
  refuse_deletes(conn(), "data_batches");
  const Response r = delete_batch("user_empty");
  EXPECT_EQ(r.status, 500);
  const std::string error = *parsed_error(r);
  EXPECT_TRUE(error.starts_with("バッチ削除エラー: ")) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_EQ(count("SELECT COUNT(*) FROM data_batches"), 1);
  EXPECT_FALSE(write_flag_held());
}

TEST_F(DeleteApi, AFailedBatchDeleteInTheRebuildIsNamed) {
  f.mark_sources(slice(f.held, 990, 1'000), "user", "user_a");
  // Blocks the batch record but not the bar rows, so the failure comes in the middle of the
  // database work and shows whether the whole of it is taken back.
  refuse_deletes(conn(), "data_batches");
  const Response r = delete_batch("user_a");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(parsed_error(r)->starts_with("バッチ削除エラー: ")) << r.body;
  // The bar rows that went before the batch row refused came back with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources WHERE batch_id = 'user_a'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM data_batches"), 1);
  auto file = data_loader::load_bars_tf(f.bin_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, f.held);
}

// ---------------------------------------------------------------------------
// Warm-up bars put back in front.

FixtureOptions from_the_warmup_boundary() {
  // The dates lie on both sides of the boundary. Splitting there puts the earlier bars in f.before
  // and starts f.held exactly at the boundary, which SetUp checks.
  FixtureOptions o;
  o.bars.first = {2023, 12, 27};
  o.bars.last = {2024, 1, 5};
  o.held = 1'500;
  o.split_at = warmup_join::kBoundary;
  return o;
}

// A store whose series starts with 30 user bars just before the boundary, while the warm-up file
// keeps the complete official stretch from before it.
class DeleteWithWarmup : public DeleteApiBase {
 protected:
  DeleteWithWarmup() : DeleteApiBase(from_the_warmup_boundary()) {}

  // Runs after the fixture is built and replaces its 1-minute file. The split must leave at least
  // 30 bars in f.before, because the slice below subtracts 30 from an unsigned size.
  void SetUp() override {
    ASSERT_FALSE(f.before.empty());
    ASSERT_EQ(ts_of(f.held.front()), warmup_join::kBoundary);
    const fs::path warmup = warmup_join::warmup_path_for(f.state);
    fs::create_directories(warmup.parent_path());
    ASSERT_TRUE(data_loader::save_bars_binary(warmup, f.before));
    // The user's own bars before the boundary replaced the warm-up part.
    user_bars = slice(f.before, f.before.size() - 30, f.before.size());
    const auto series = concat(user_bars, f.held);
    ASSERT_TRUE(data_loader::save_bars_binary(f.bin_path(), series));
    f.mark_sources(f.held, "official", "official_1");
    f.mark_sources(user_bars, "user", "user_a");
  }

  std::vector<OhlcBar> user_bars;
};

TEST_F(DeleteWithWarmup, TheWarmupBarsComeBackInFrontWithTheirProvenance) {
  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted_bars":30,"remaining_bars":1500,"status":"success"})");
  // The answer counts 1,500 bars, those left after the deletion, without the warm-up bars that are
  // then put in front. The store itself holds f.before and f.held together.
  expect_store_holds(f, concat(f.before, f.held));
  // Each restored bar gets an official row, so the rows before the boundary number f.before.size()
  // and not the 30 the user had.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bar_sources WHERE source = 'official' AND datetime_i < " +
                  std::to_string(warmup_join::kBoundary)),
            static_cast<int64_t>(f.before.size()));
  EXPECT_EQ(tf_rule_version_on_disk(), data_loader::kTfRuleVersion);
  EXPECT_EQ(f.state.meta->value.tf_rule_version, data_loader::kTfRuleVersion);
}

TEST_F(DeleteWithWarmup, AnUnwritableTimeframeLeavesTheCachesStale) {
  fs::create_directory(f.state.instrument_dir / "de225d_60m.bin.tmp");
  const Response r = delete_user();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.loaded_tf()->at(60), aggregate_bars(concat(f.before, f.held), 60));
  // With one timeframe file still old, no rule version is recorded on disk or in memory, so the
  // caches do not pass as current. The answer is still 200 and memory has the right 60-minute
  // bars.
  EXPECT_EQ(tf_rule_version_on_disk(), std::nullopt);
  EXPECT_EQ(f.state.meta->value.tf_rule_version, std::nullopt);
}

}  // namespace
}  // namespace kovalin::server
