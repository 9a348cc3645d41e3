// The CSV import and its preview through the program's router, over a real
// instrument folder (1,000 held bars, eleven timeframes) and local.db, with
// the system temporary folder pointed at a folder of the test.

#include "local_state/db.hpp"
#include "server/import_api.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../engine/tests/engine/backtest_v2/golden.hpp"
#include "../data_import_fixture.hpp"
#include "../fifo_partner.hpp"
#include "../log_capture.hpp"
#include "await_reply.hpp"
#include "manual_executor.hpp"
#include "local_db/bar_sources.hpp"
#include "server/api.hpp"
#include "server/data_write_texts.hpp"
#include "server/data_guards.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
using data_import::testing::FixtureOptions;
using data_import::testing::InstrumentFixture;
using data_import::testing::ts_of;
using data_loader::testing::read_file;
using data_loader::testing::TempDir;
using data_loader::testing::write_file;

// The whole error text for a file that has bars on both sides of the stored series and names no
// direction. It is compared with equality, so a change of wording in the handler has to be made
// here too.
constexpr std::string_view kBothSides =
    "前後両方にバーが含まれています。direction パラメータ (prepend/append) を指定してください。";
// The opening of the log line written when an import cannot simply extend the series and goes
// through the full merge. Tests look for its absence to prove that the tail path was taken, or
// that a refusal came before a merge was tried.
constexpr std::string_view kFallbackLine = "import: 差分にできないので全件で入れる";

/// The system temporary folder pointed at a test folder for the test's life.
class TmpDirGuard {
 public:
  // Copies the old value into a string before setenv runs, because the pointer from getenv may no
  // longer be valid once the environment changes.
  explicit TmpDirGuard(const fs::path& dir) {
    if (const char* v = ::getenv("TMPDIR")) saved_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Puts back the exact earlier state: a variable that was unset is unset again, not left as an
  // empty text, which programs could read differently.
  ~TmpDirGuard() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A copy would restore TMPDIR in its own destructor, ending the redirection while the first
  // guard is still in use.
  TmpDirGuard(const TmpDirGuard&) = delete;
  TmpDirGuard& operator=(const TmpDirGuard&) = delete;

 private:
  // Empty when TMPDIR was not set at all, which is different from a TMPDIR set to an empty text.
  std::optional<std::string> saved_;
};

// Cuts to the minute. The same function writes the CSV times and the expected periods, so a bar at
// a whole minute compares equal to what the answers show.
std::string jst_text(int64_t ts) {
  return ct::format_date_time_minute(ct::jst_from_unix_seconds(ts));
}
std::string jst_text(const OhlcBar& b) {
  return jst_text(ts_of(b));
}

/// Standard CSV lines, Japan time (seconds written when not 0), volume
/// included.
std::string csv_of(std::span<const OhlcBar> bars) {
  std::string out;
  for (const OhlcBar& b : bars) {
    out += jst_text(b);
    // jst_text drops the seconds, so a bar moved by 30 s would look like one on the whole minute.
    // With the suffix it is written as, for example, "2024-11-06 02:39:30".
    if (b.datetime.second != 0) out += fmt::format(":{:02}", b.datetime.second);
    // The column order after the time is open, high, low, close, then volume.
    for (const dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      out += ',';
      out += dec::to_string(*p);
    }
    out += ',' + std::to_string(b.volume) + '\n';
  }
  return out;
}

// Half open: slice(v, 0, 5) gives the bars 0 to 4. There is no range check, so the caller must
// keep from <= to <= v.size().
std::vector<OhlcBar> slice(const std::vector<OhlcBar>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Joins in the given order without sorting or removing repeats. This is how tests build holes:
// slice(next, 0, 5) followed by slice(next, 6, 11) leaves out bar 5.
std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// The bars with another close, high and low widened to hold it.
std::vector<OhlcBar> closing_at(std::vector<OhlcBar> bars, int64_t yen) {
  // The bar has to stay consistent, with low <= close <= high. A bar with high 39,000 closed at
  // 40,000 gets high 40,000 and keeps its low, so the import sees a corrected bar and not a
  // malformed one.
  for (OhlcBar& b : bars) {
    b.close = dec::from_int64(yen);
    if (b.high < b.close) b.high = b.close;
    if (b.low > b.close) b.low = b.close;
  }
  return bars;
}

/// The bars moved `seconds` later.
std::vector<OhlcBar> shifted(std::vector<OhlcBar> bars, int64_t seconds) {
  // Goes through Unix seconds so that a shift over the end of a minute, hour or day carries into
  // the other fields.
  for (OhlcBar& b : bars) b.datetime = ct::from_unix_seconds(ts_of(b) + seconds);
  return bars;
}

std::string body_of(json::Object o) {
  return json::to_text(json::Value(std::move(o)));
}
// Sends nothing but the content, so layout, direction, label and file name take the handler's
// defaults.
std::string content_body(const std::string& csv) {
  json::Object o;
  o.emplace("file_content", json::Value(csv));
  return body_of(std::move(o));
}

// Uses EXPECT because ASSERT cannot return from a function that gives a value. A body that is no
// JSON marks the test as failed and yields a default value, on which the lookups below give their
// fallback values.
json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? std::move(*v) : json::Value();
}

// Gives an empty set for a value that is no object. Comparing the whole set catches a field that
// was added as well as one that was lost.
std::set<std::string> keys_of(const json::Value& v) {
  std::set<std::string> out;
  if (const json::Object* o = v.as_object()) {
    for (const auto& [k, _] : *o) out.insert(k);
  }
  return out;
}

// A missing key and a value of another type both give the marker text, so a comparison fails with
// a readable message where a null pointer would have ended the test program.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const std::string* s = m ? m->as_string() : nullptr;
  return s ? *s : std::string("<not a text>");
}
// UINT64_MAX stands for a missing or non-integer field. Zero would not do, because many tests
// expect a count of 0 and would pass on an absent field.
uint64_t u64(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const uint64_t* n = m ? m->as_u64() : nullptr;
  return n ? *n : UINT64_MAX;
}

// Builds the full object, so comparing with it also fails when the answer's period has a further
// key.
json::Value period(const std::string& start, const std::string& end) {
  json::Object o;
  o.emplace("end", json::Value(end));
  o.emplace("start", json::Value(start));
  return json::Value(std::move(o));
}

// Common ground of the import tests: requests go through the program's own router, and the tests
// then look at the fixture's files, rows, loaded bars and write flag. The order of the members
// matters, since each of the later ones relies on an earlier one.
class ImportApiBase : public ::testing::Test {
 protected:
  explicit ImportApiBase(const FixtureOptions& options = {}) : f(options) {}

  // Sends JSON as the page would, with the target equal to the path because no query is used. The
  // target is copied after the path has been moved into the request, as the parameter is empty by
  // then.
  Response post(std::string path, std::string body) {
    Request req;
    req.method = Method::Post;
    req.path = std::move(path);
    req.target = req.path;
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    // The import answers from the run bound, the rest at once.
    return await(router.dispatch(req));
  }
  Response import(std::string body) { return post("/api/data/import", std::move(body)); }
  Response preview(std::string body) { return post("/api/data/import/preview", std::move(body)); }

  // Reads the flag in the shared state, so it shows a guard that a handler has taken or failed to
  // release, and also a flag the test set itself.
  bool write_flag_held() const { return f.state.market_data_writing->load(); }
  /// What the temporary folder holds besides what the test put there.
  std::vector<std::string> temp_entries() const {
    // Lists the top level only, in the unspecified order of the directory iterator. A test that
    // expects more than one entry sorts the result first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The fixture's folder lies in the real temporary folder; only what the
  // handlers write goes to `tmp`.
  InstrumentFixture f;
  // Declared before the guard, which reads its path. Destruction runs backwards, so TMPDIR is
  // restored before this folder goes away.
  TempDir tmp;
  TmpDirGuard tmp_guard{tmp.path()};
  Router router = api_router(f.state);
};

/// Nothing on disk, in local.db or in memory differs from before.
struct Untouched {
  // The default initialisers below take the snapshots when `Untouched before{f}` is written, so it
  // must be created before the request under test. `f` has to stay the first member, as the others
  // are initialised from it in order.
  InstrumentFixture& f;
  std::map<std::string, std::string> files = f.files();
  std::vector<std::string> rows = f.db_rows();
  std::shared_ptr<const Bars1mCache> bars = f.loaded_bars();

  // Bars in memory are compared by pointer, so even a reload of equal bars counts as a change.
  // Holding the old shared_ptr keeps that cache alive, so a new one cannot appear at the same
  // address. The check changes nothing and may be repeated.
  void check() {
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.db_rows(), rows);
    EXPECT_EQ(f.loaded_bars(), bars);
  }
};

class ImportApi : public ImportApiBase {};

// The import waits its turn in the run bound like the other heavy runs,
// and takes the write guard only then: while it waits, nothing is written
// and the guard is free; a body that is no JSON is answered at once.
TEST_F(ImportApi, AnImportWaitsItsTurnInTheRunBoundBeforeTheWriteGuard) {
  // Work posted to this executor stays in `posted` until the test calls run_all, which makes the
  // time of waiting visible. The handler is called directly and not through the router so that it
  // takes this test's own bound.
  testing::ManualExecutor executor;
  blocking_pool::run_bound::RunBound bound(blocking_pool::run_bound::Limits{1, 0},
                                           executor.post());
  Request req;
  req.method = Method::Post;
  req.path = "/api/data/import";
  req.target = req.path;
  req.headers.push_back({"content-type", "application/json"});
  req.body = content_body(csv_of(slice(f.next, 0, 5)));
  Untouched before{f};
  Reply queued = import_data_handler(f.state, req, &bound);
  // `later` is set when the answer is still to come and `now` when it is ready. The test tells a
  // queued import from one answered at once by these two.
  ASSERT_TRUE(queued.later);
  EXPECT_FALSE(queued.later->done());
  EXPECT_EQ(executor.posted.size(), 1u);
  EXPECT_FALSE(write_flag_held());
  before.check();
  // Only here does the import run. What was checked above therefore describes an import that was
  // accepted but had not had its turn.
  executor.run_all();
  const Response r = await(std::move(queued));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(u64(parsed(r), "bars_imported"), 5u);
  EXPECT_FALSE(write_flag_held());

  // Its turn come while another write holds the guard: busy, nothing written.
  req.body = content_body(csv_of(slice(f.next, 5, 10)));
  // The first import changed the files and the rows, so the earlier snapshot no longer fits and a
  // new one is needed.
  Untouched after{f};
  Reply busy = import_data_handler(f.state, req, &bound);
  {
    // Taken after the request was queued but before it runs, so the conflict can only be found
    // when the turn comes. The run and the await both stay inside this block, because the guard is
    // released at its end.
    auto held = try_lock_market_data_write(f.state);
    ASSERT_TRUE(held);
    executor.run_all();
    EXPECT_EQ(await(std::move(busy)).status, 409);
  }
  after.check();

  req.body = "not json";
  Reply bad = import_data_handler(f.state, req, &bound);
  ASSERT_TRUE(bad.now);
  EXPECT_EQ(bad.now->status, 400);
  // A body that cannot be parsed must not take up a place in the queue, so nothing may have been
  // posted for it.
  EXPECT_TRUE(executor.posted.empty());
}

TEST_F(ImportApi, BarsContinuingTheSeriesTakeTheTailPath) {
  // Has to exist before the request, since it is the log of this one import that is searched
  // below.
  kovalin::testing::LogCapture log;
  const auto bars = slice(f.next, 0, 5);
  json::Object o;
  o.emplace("file_content", json::Value(csv_of(bars)));
  o.emplace("format", json::Value("Standard"));
  const Response r = import(body_of(std::move(o)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  // The complete list of fields in a successful answer. A new field in the handler fails here
  // until it is added.
  EXPECT_EQ(keys_of(v),
            (std::set<std::string>{"bars_imported", "bars_skipped_by_range",
                                   "bars_skipped_by_source", "bars_updated", "batch_id",
                                   "detected_format", "period", "skipped_rows", "source", "status",
                                   "total_bars_after_merge", "total_rows", "warnings"}));
  EXPECT_EQ(str(v, "status"), "success");
  EXPECT_EQ(str(v, "source"), "user");
  EXPECT_EQ(str(v, "detected_format"), "Standard");
  EXPECT_TRUE(str(v, "batch_id").starts_with("user_")) << r.body;
  EXPECT_EQ(u64(v, "bars_imported"), 5u);
  EXPECT_EQ(u64(v, "bars_updated"), 0u);
  EXPECT_EQ(u64(v, "total_rows"), 5u);
  EXPECT_EQ(u64(v, "skipped_rows"), 0u);
  EXPECT_EQ(u64(v, "total_bars_after_merge"), 1'005u);
  // The period covers the whole series after the merge, from the first held bar to the last
  // imported one, and not only the imported bars.
  EXPECT_EQ(*v.find("period"), period(jst_text(f.held.front()), jst_text(bars.back())));
  EXPECT_EQ(*v.find("warnings"), json::Value(json::Array{}));
  // Comparing the bars themselves, and not just the count of 1,005, shows that the old ones are
  // unchanged and the new ones lie at the end in order.
  EXPECT_EQ(f.loaded_bars()->bars, concat(f.held, bars));

  const std::string text = log.text();
  EXPECT_NE(text.find("info kovalin::server: import parse: "), std::string::npos) << text;
  EXPECT_NE(text.find("ms rows=5 bars=5"), std::string::npos) << text;
  EXPECT_EQ(text.find(kFallbackLine), std::string::npos) << text;
  EXPECT_FALSE(write_flag_held());
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ImportApi, AHoleIsRefusedWithItsEndsAndChangesNothing) {
  Untouched before{f};
  kovalin::testing::LogCapture log;
  // One minute left out in the middle of a session.
  const Response r =
      import(content_body(csv_of(concat(slice(f.next, 0, 5), slice(f.next, 6, 11)))));
  ASSERT_EQ(r.status, 409) << r.body;
  // A hole is named by the bars on its two sides. Bar 5 is left out, so the ends are bars 4 and 6.
  const std::string from = hole_label(ts_of(f.next[4]));
  const std::string to = hole_label(ts_of(f.next[6]));
  // Fixes the form "11/06 02:43", which is 11 bytes. The labels are built with the function under
  // test, so this keeps an empty or longer label from passing unseen.
  ASSERT_EQ(from.size(), 11u);
  json::Object want;
  want.emplace("error", json::Value("取り込む CSV の中に足が抜けています（" + from + " → " + to +
                                    "）。そのまま入れると この間は空いたままになります。"
                                    "取り込みフォルダに置いて［ユーザーデータ更新］から取り込むと、"
                                    "確認のうえで取り込めます。"));
  want.emplace("hole_from", json::Value(from));
  want.emplace("hole_to", json::Value(to));
  EXPECT_EQ(parsed(r), json::Value(std::move(want)));
  before.check();
  EXPECT_EQ(log.text().find(kFallbackLine), std::string::npos) << "no merge is tried";
  EXPECT_FALSE(write_flag_held());
}

// The answer of an import and the refusal of a hole, byte for byte; the
// batch's id, new on every import, written as "<batch>".
TEST_F(ImportApi, TheAnswersKeepTheirBytes) {
  // The refused file comes first and leaves the series as it was, so the second import still
  // starts from 1,000 bars and its total is 1,005.
  const Response hole =
      import(content_body(csv_of(concat(slice(f.next, 0, 5), slice(f.next, 6, 11)))));
  EXPECT_EQ(hole.status, 409);
  // The times are written out here, not computed, so a change in hole_label itself shows. Between
  // 02:43 and 02:45 the bar of 02:44 is missing.
  EXPECT_EQ(hole.body, R"({"error":"取り込む CSV の中に足が抜けています（11/06 02:43 → 11/06 02:45）。そのまま入れると この間は空いたままになります。取り込みフォルダに置いて［ユーザーデータ更新］から取り込むと、確認のうえで取り込めます。")"
            R"(,"hole_from":"11/06 02:43","hole_to":"11/06 02:45"})");

  const Response done = import(content_body(csv_of(slice(f.next, 0, 5))));
  ASSERT_EQ(done.status, 200) << done.body;
  std::string body = done.body;
  const std::string id = str(parsed(done), "batch_id");
  // Finding an empty text succeeds at position 0, and the replacement would then put "<batch>" at
  // the start of the body. Stopping here gives a clearer failure.
  ASSERT_FALSE(id.empty());
  body.replace(body.find(id), id.size(), "<batch>");
  EXPECT_EQ(body, R"({"bars_imported":5,"bars_skipped_by_range":0,"bars_skipped_by_source":0,)"
            R"("bars_updated":0,"batch_id":"<batch>","detected_format":"Standard",)"
            R"("period":{"end":"2024-11-06 02:43","start":"2024-11-05 08:45"},"skipped_rows":0,)"
            R"("source":"user","status":"success","total_bars_after_merge":1005,"total_rows":5,)"
            R"("warnings":[]})");
}

TEST_F(ImportApi, BarsInsideTheSeriesFallBackToTheMergeWithTheReason) {
  kovalin::testing::LogCapture log;
  // Bars 100 to 109 are already held, so they cannot be put at the end. The merge runs and skips
  // the ten by range, which still counts as a success with 0 imported and a total of 1,000.
  const Response r = import(content_body(csv_of(slice(f.held, 100, 110))));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(u64(v, "bars_imported"), 0u);
  EXPECT_EQ(u64(v, "bars_skipped_by_range"), 10u);
  EXPECT_EQ(u64(v, "total_bars_after_merge"), 1'000u);
  // The opening bracket is part of the search text, so the line must go on to give a reason and
  // not merely say that the merge was used.
  EXPECT_NE(log.text().find("info kovalin::server: import: 差分にできないので全件で入れる（"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(write_flag_held());
}

TEST_F(ImportApi, BarsBetweenWholeMinutesAreRefusedByTheMergeToo) {
  Untouched before{f};
  struct Case {
    const char* name;
    std::vector<OhlcBar> bars;
    int64_t from;
    int64_t to;
  };
  const int64_t last = ts_of(f.held.back());
  // Two ways to reach the refusal: the first file lies wholly after the series, while the second
  // also has two held bars and so cannot take the tail path. Both must name the same pair, the
  // last held bar and next[0] + 30 s, in raw Unix seconds.
  const std::vector<Case> cases = {
      {"after the end", shifted(slice(f.next, 0, 3), 30), last, ts_of(f.next[0]) + 30},
      {"inside and after", concat(slice(f.held, 500, 502), shifted(slice(f.next, 0, 3), 30)), last,
       ts_of(f.next[0]) + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = import(content_body(csv_of(c.bars)));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(str(parsed(r), "error"),
              fmt::format("足の並びが壊れている（{} → {}）", c.from, c.to));
    EXPECT_FALSE(write_flag_held());
    // The preview must refuse with the same words, so a user does not see a promising preview for
    // a file the import will turn down.
    const Response p = preview(content_body(csv_of(c.bars)));
    EXPECT_EQ(p.status, 400) << p.body;
    EXPECT_EQ(str(parsed(p), "error"), str(parsed(r), "error"));
  }
  before.check();
}

TEST_F(ImportApi, GuardsAnswerBeforeAnythingIsRead) {
  Untouched before{f};
  const std::string body = content_body(csv_of(slice(f.next, 0, 5)));

  f.state.data_update_in_progress->store(true);
  const Response updating = import(body);
  EXPECT_EQ(updating.status, 503);
  EXPECT_EQ(
      updating.body,
      R"({"error":"data_update_in_progress","message":"配布データを更新中です。完了までお待ちください。"})");
  // If the write guard were taken before the update check, this early refusal could leave it held.
  EXPECT_FALSE(write_flag_held()) << "the update check comes first";
  f.state.data_update_in_progress->store(false);

  // Set by hand to play another writer. The refused import does not own the flag, so clearing it
  // on the way out would let a third write start beside the first.
  f.state.market_data_writing->store(true);
  const Response busy = import(body);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(
      busy.body,
      R"({"error":"import_in_progress","message":"データの取り込み中です。完了までお待ちください。"})");
  EXPECT_TRUE(write_flag_held()) << "the other writer keeps its flag";
  f.state.market_data_writing->store(false);

  before.check();
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ImportApi, BadInputIsRefusedAndFreesTheFlag) {
  // Bars that would import, where a name cut at its NUL would find them.
  const TempDir given;
  write_file(given.path() / "good.csv", csv_of(slice(f.next, 0, 2)));
  const std::string good = (given.path() / "good.csv").string();
  // Opening a named pipe for reading can block until something opens the other end. A handler that
  // opened it like a file could hang, so it must be refused as not regular.
  kovalin::testing::FifoPartner fifo(given.path() / "pipe.csv");
  ASSERT_TRUE(fifo.made());
  // One character over the limit, and 303 bytes in UTF-8. The expected message says 101, which
  // shows that characters are counted and not bytes.
  std::string long_label;
  for (int i = 0; i < 101; ++i) long_label += "あ";
  Untouched before{f};
  struct Case {
    std::string body;
    uint16_t status;
    std::string error;
  };
  const fs::path missing = tmp.path() / "none.csv";
  const std::string not_regular = "ファイル読み込みエラー: 通常のファイルではありません";
  // Already a quoted and escaped JSON text, so it can be put straight into the hand-written bodies
  // below.
  const std::string content = json::to_text(json::Value(csv_of(slice(f.next, 0, 2))));
  // The bodies are written by hand because several need an escaped NUL, a wrong type or a top
  // level that is no object. The array "[]" gets the same answer as an object without the two
  // fields.
  const Case cases[] = {
      {R"({"file_path":")" + good + R"(\u0000junk"})", 400, "file_path に NUL 文字は使えません"},
      {R"({"file_name":"a.csv\u0000/../../x","file_content":)" + content + "}", 400,
       "file_name に NUL 文字は使えません"},
      {R"({"file_path":")" + fifo.path().string() + "\"}", 400, not_regular},
      {R"({"file_path":"/dev/zero"})", 400, not_regular},
      {R"({"file_path":")" + given.path().string() + "\"}", 400,
       "ファイル読み込みエラー: Is a directory"},
      {R"({"batch_label":")" + long_label + R"(","file_content":)" + content + "}", 400,
       "取り込みラベルは 100 文字以内にしてください（101 文字あります）"},
      {R"({"file_content":5})", 400, "file_path or file_content is required"},
      {R"({"file_path":true,"file_content":null})", 400, "file_path or file_content is required"},
      {"{}", 400, "file_path or file_content is required"},
      {"[]", 400, "file_path or file_content is required"},
      {R"({"file_path":")" + missing.string() + "\"}", 400,
       "ファイルが見つかりません: " + missing.string()},
      {R"({"file_content":""})", 400, "ファイルが空です"},
      {R"({"file_content":"2024-11-07 10:00,1,2,3,4\n","format":"tradingview"})", 400, ""},
  };
  for (const Case& c : cases) {
    const Response r = import(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    const std::string error = str(parsed(r), "error");
    // An empty expected text means that the wording is left open and only some error must be
    // given.
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.body;
    } else {
      EXPECT_EQ(error, c.error) << c.body;
    }
    // Checked after every case, since a flag left held would turn the following cases into 409 and
    // hide which one caused it.
    EXPECT_FALSE(write_flag_held()) << c.body;
  }
  before.check();
  // `given` itself was made under the handlers' temporary folder.
  EXPECT_EQ(temp_entries(), std::vector<std::string>{given.path().filename().string()});
}

TEST_F(ImportApi, TheLayoutNamesAreExactOthersDetect) {
  // A Standard file: read as such when detected, refused when read as
  // another layout.
  struct Case {
    std::string format;
    uint16_t status;
  };
  // "standard" in lower case is no layout name, so it falls back to detection like "auto" and
  // succeeds. The names that do match another layout force it, and the Standard line then does not
  // read.
  const Case cases[] = {{"Standard", 200}, {"auto", 200},  {"standard", 200},
                        {"legacy", 400},   {"excel", 400}, {"tradingview", 400}};
  // Advances only after a success, because a refused import stores nothing and its bar is still
  // the next one due. With three accepted names the series ends at 1,003 bars.
  size_t used = 0;
  for (const Case& c : cases) {
    json::Object o;
    o.emplace("file_content", json::Value(csv_of(slice(f.next, used, used + 1))));
    o.emplace("format", json::Value(c.format));
    const Response r = import(body_of(std::move(o)));
    EXPECT_EQ(r.status, c.status) << c.format << ": " << r.body;
    if (r.status == 200) {
      EXPECT_EQ(str(parsed(r), "detected_format"), "Standard") << c.format;
      ++used;
    }
  }
  EXPECT_EQ(f.loaded_bars()->size(), 1'000u + used);
}

TEST_F(ImportApi, TheBatchLabelNamesTheBatchWhenItIsAText) {
  struct Case {
    // Raw JSON, not a text, so that a number and a null can be sent. Both are treated as no label
    // and give a generated id beginning with "user_".
    std::string label_json;
    std::string want_prefix;
  };
  std::string longest;
  // Exactly the limit, which must still be accepted. The refusal one character above it is tested
  // with the other bad input.
  for (size_t i = 0; i < kMaxBatchLabelChars; ++i) longest += "あ";
  const Case cases[] = {{R"("mine")", "mine"},
                        {"5", "user_"},
                        {"null", "user_"},
                        {'"' + longest + '"', longest}};
  size_t used = 0;
  for (const Case& c : cases) {
    const Response r =
        import(R"({"batch_label":)" + c.label_json + R"(,"file_content":)" +
               json::to_text(json::Value(csv_of(slice(f.next, used, used + 1)))) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    ++used;
    const std::string id = str(parsed(r), "batch_id");
    EXPECT_TRUE(id.starts_with(c.want_prefix)) << c.label_json << ": " << id;
    // Taken only once the import has answered, and dropped at the end of the pass before the next
    // import needs the database.
    local_state::DbLock db(*f.state.db);
    auto batch = local_db::get_batch(db.conn(), id);
    // Two things can be empty: the outer value when the query fails, the inner one when there is
    // no such batch.
    ASSERT_TRUE(batch && *batch) << id;
    EXPECT_EQ((*batch)->source, "user");
  }
}

TEST_F(ImportApi, ALabelAlreadyUsedIsRefusedAndChangesNothing) {
  // Makes a label used that no import of this test has made, so the refusal has to look at the
  // recorded batches and not only at user imports.
  f.mark_sources(slice(f.held, 0, 10), "official", "initial_bundled");
  const auto labelled = [&](std::string_view label, const std::vector<OhlcBar>& bars) {
    json::Object o;
    o.emplace("batch_label", json::Value(label));
    o.emplace("file_content", json::Value(csv_of(bars)));
    return body_of(std::move(o));
  };
  ASSERT_EQ(import(labelled("mine", slice(f.next, 0, 1))).status, 200);
  struct Case {
    std::string label;
    std::vector<OhlcBar> bars;  // the tail path, then the full merge
  };
  // The last file joins a held bar with a new one and so goes through the merge, which must refuse
  // a used label as well. The new bar is next[1] throughout, since next[0] was stored by the
  // import above.
  const Case cases[] = {
      {"initial_bundled", slice(f.next, 1, 2)},
      {"mine", slice(f.next, 1, 2)},
      {"mine", concat(slice(f.held, 0, 1), slice(f.next, 1, 2))},
  };
  for (const Case& c : cases) {
    // Taken anew in each pass and after the first import, whose changes are intended.
    Untouched before{f};
    const Response r = import(labelled(c.label, c.bars));
    EXPECT_EQ(r.status, 409) << c.label << ": " << r.body;
    EXPECT_EQ(str(parsed(r), "error"),
              "取り込みラベル「" + c.label + "」は既に使われています。別のラベルを指定してください");
    EXPECT_FALSE(write_flag_held());
    before.check();
  }
}

TEST_F(ImportApi, ContentWinsOverAPathAndAPathIsReadWhereItLies) {
  const fs::path file = tmp.path() / "given.csv";
  // The file at the path has a hole on purpose. Had the handler read it, the answer would be 409,
  // so a 200 with two bars proves that the content was used.
  const std::string hole = csv_of(concat(slice(f.next, 0, 5), slice(f.next, 6, 11)));
  write_file(file, hole);
  json::Object both;
  both.emplace("file_content", json::Value(csv_of(slice(f.next, 0, 2))));
  both.emplace("file_path", json::Value(file.string()));
  const Response first = import(body_of(std::move(both)));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(u64(parsed(first), "bars_imported"), 2u);
  EXPECT_EQ(read_file(file), hole);

  // Continues with bars 2 and 3, right after the two imported from the content, so reading by path
  // leaves no hole.
  write_file(file, csv_of(slice(f.next, 2, 4)));
  json::Object by_path;
  by_path.emplace("file_path", json::Value(file.string()));
  const Response second = import(body_of(std::move(by_path)));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(u64(parsed(second), "bars_imported"), 2u);
  EXPECT_TRUE(fs::exists(file)) << "a file read where it lies stays";
  EXPECT_EQ(f.loaded_bars()->bars, concat(f.held, slice(f.next, 0, 4)));
}

TEST_F(ImportApi, TheCopyStaysInAPrivateFolderWhateverTheNameSays) {
  // Links and files at the names a shared folder would use are not followed
  // nor replaced.
  const fs::path victim = tmp.path() / "victim.txt";
  write_file(victim, "keep");
  // The two links carry names a copy would get if it were written directly into the shared folder.
  // Writing through either would overwrite the victim, whose text is read back at the end.
  fs::create_symlink(victim, tmp.path() / "zi225_import_import.csv");
  fs::create_symlink(victim, tmp.path() / "zi225_import_evil.csv");
  size_t used = 0;
  std::string long_name;
  // 81 characters of 3 bytes and ".csv" make 247 bytes. With a 13-byte prefix that is 260, over
  // the usual limit of 255 for a file name, so the import works only if the name is shortened.
  for (int i = 0; i < 81; ++i) long_name += "あ";
  long_name += ".csv";
  for (const std::string& name :
       {std::string(), std::string("../evil.csv"), std::string("..\\..\\evil.csv"),
        std::string("C:\\x\\evil.csv"), std::string("a/b/"), long_name}) {
    json::Object o;
    o.emplace("file_content", json::Value(csv_of(slice(f.next, used, used + 1))));
    // The empty entry stands for a request without the field, not for an empty name.
    if (!name.empty()) o.emplace("file_name", json::Value(name));
    const Response r = import(body_of(std::move(o)));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    ++used;
  }
  EXPECT_EQ(read_file(victim), "keep");
  // "../evil.csv" taken literally from the temporary folder would land here, one level up.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil.csv"));
  std::vector<std::string> left = temp_entries();
  std::sort(left.begin(), left.end());
  // Only what the test put there remains, so the copies and their folders are removed after each
  // of the six imports.
  EXPECT_EQ(left, (std::vector<std::string>{"victim.txt", "zi225_import_evil.csv",
                                            "zi225_import_import.csv"}));
  EXPECT_EQ(f.loaded_bars()->size(), 1'000u + used);
}

TEST(TempCopyName, TheLastComponentAtEitherSeparator) {
  struct Case {
    std::string_view file_name;
    std::string_view want;
  };
  // Both separators count wherever the program runs, and the last of either kind decides:
  // "C:\data/x\a.csv" gives "a.csv". A bare ".." is harmless as a name because the prefix turns it
  // into "p_..".
  const Case cases[] = {
      {"a.csv", "p_a.csv"},
      {"dir/a.csv", "p_a.csv"},
      {"..\\..\\a.csv", "p_a.csv"},
      {"C:\\data/x\\a.csv", "p_a.csv"},
      {"a/", "p_"},
      {"", "p_"},
      {"..", "p_.."},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_copy_name("p_", c.file_name), c.want) << c.file_name;
}

TEST(TempCopyName, ANameTooLongIsCutOnACharacterKeepingItsExtension) {
  const auto times = [](std::string_view part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::string prefix = "zi225_import_";  // 13 bytes
  struct Case {
    std::string name;
    std::string file_name;
    std::string want;
  };
  // A name may have 255 bytes, which leaves 242 after the prefix. For the kana, ".csv" takes 4 of
  // them and 238 / 3 gives 79 whole characters, 254 bytes in total. For "é", 238 / 2 gives 119 and
  // exactly 255. In the last case the part after the dot is too long to be kept as an extension,
  // so the name is simply cut to "a." and 240 letters.
  const Case cases[] = {
      {"fits exactly", times("a", 242), prefix + times("a", 242)},
      {"one byte over", times("a", 243), prefix + times("a", 242)},
      {"81 kana", times("あ", 81) + ".csv", prefix + times("あ", 79) + ".csv"},
      {"folder parts first", "dir/" + times("あ", 81) + ".csv", prefix + times("あ", 79) + ".csv"},
      {"two-byte letters", times("é", 130) + ".txt", prefix + times("é", 119) + ".txt"},
      {"a dot far inside", "a." + times("b", 300), prefix + "a." + times("b", 240)},
  };
  for (const Case& c : cases) {
    const std::string got = temp_copy_name(prefix, c.file_name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 255u) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Bars before and after the series.

FixtureOptions with_bars_before() {
  FixtureOptions o;
  // Moves the start of the held series to later in its first day, which leaves bars in `f.before`.
  // The tests that use this check that there are enough of them.
  o.split_at = ct::unix_seconds_from_jst({ct::Date{2024, 11, 5}, 12, 0, 0});
  return o;
}

class ImportBothSides : public ImportApiBase {
 protected:
  // The options have to go through the base constructor, because the fixture is built there.
  ImportBothSides() : ImportApiBase(with_bars_before()) {}

  // Three bars from just before the series and two from just after it. The different numbers let a
  // test see which side was taken.
  std::vector<OhlcBar> both() const {
    return concat(slice(f.before, f.before.size() - 3, f.before.size()), slice(f.next, 0, 2));
  }
};

TEST_F(ImportBothSides, ADirectionIsNeededAndThenTaken) {
  // The sizes are unsigned, so with fewer than three bars `size() - 3` would wrap round to a huge
  // index in both().
  ASSERT_GE(f.before.size(), 3u);
  {
    // In a block of its own because the snapshot holds only for the refused import. The one after
    // it does change the data.
    Untouched before{f};
    const Response r = import(content_body(csv_of(both())));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(str(parsed(r), "error"), kBothSides);
    before.check();
    EXPECT_FALSE(write_flag_held());
  }
  json::Object o;
  o.emplace("direction", json::Value("append"));
  o.emplace("file_content", json::Value(csv_of(both())));
  const Response r = import(body_of(std::move(o)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  // Of the five bars only the two after the end go in. The period still starts at the old first
  // bar, which shows that the three earlier ones were dropped.
  EXPECT_EQ(u64(v, "bars_imported"), 2u);
  EXPECT_EQ(*v.find("period"), period(jst_text(f.held.front()), jst_text(f.next[1])));
  EXPECT_FALSE(write_flag_held());
}

TEST_F(ImportBothSides, PreviewOffersTheChoiceAndNothingElse) {
  Untouched before{f};
  // Two held bars too, which fall within the stored period.
  std::vector<OhlcBar> file =
      concat(slice(f.before, f.before.size() - 3, f.before.size()), slice(f.held, 0, 2));
  file = concat(std::move(file), slice(f.next, 0, 2));
  // Set while the preview runs to show that it does not need the write guard. It is cleared before
  // the first ASSERT, which could leave the test early.
  f.state.market_data_writing->store(true);
  const Response r = preview(content_body(csv_of(file)));
  f.state.market_data_writing->store(false);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  // While the direction is open, the answer has `direction_choice` in place of the insert, update
  // and skip counts and the import period.
  EXPECT_EQ(keys_of(v),
            (std::set<std::string>{"detected_format", "direction_choice", "existing_period",
                                   "parse_errors", "period", "skipped_by_range", "source",
                                   "total_rows", "valid_bars", "warmup_removed", "warnings"}));
  json::Object prepend;
  prepend.emplace("count", json::Value(uint64_t{3}));
  prepend.emplace("end", json::Value(jst_text(f.before.back())));
  prepend.emplace("start", json::Value(jst_text(f.before[f.before.size() - 3])));
  json::Object append;
  append.emplace("count", json::Value(uint64_t{2}));
  append.emplace("end", json::Value(jst_text(f.next[1])));
  append.emplace("start", json::Value(jst_text(f.next[0])));
  json::Object choice;
  choice.emplace("append", json::Value(std::move(append)));
  choice.emplace("prepend", json::Value(std::move(prepend)));
  EXPECT_EQ(*v.find("direction_choice"), json::Value(std::move(choice)));
  EXPECT_EQ(u64(v, "skipped_by_range"), 2u);
  // The file has 3 bars before, 2 within and 2 after the series. The 7 counts what was read,
  // whatever would become of it, and the 2 within are those skipped by range.
  EXPECT_EQ(u64(v, "valid_bars"), 7u);
  EXPECT_EQ(*v.find("period"), period(jst_text(file.front()), jst_text(file.back())));
  EXPECT_EQ(*v.find("existing_period"), period(jst_text(f.held.front()), jst_text(f.held.back())));
  EXPECT_EQ(*v.find("warmup_removed"), json::Value(false));
  before.check();
  EXPECT_TRUE(temp_entries().empty());
}

// ---------------------------------------------------------------------------
// The preview.

class ImportPreview : public ImportApiBase {};

TEST_F(ImportPreview, AFileRightAfterTheSeriesIsOneMinuteAway) {
  Untouched before{f};
  const auto bars = slice(f.next, 0, 5);
  const Response r = preview(content_body(csv_of(bars)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(
      keys_of(v),
      (std::set<std::string>{
          "detected_format", "error_rate", "existing_period", "gap_days", "import_period",
          "parse_errors", "period", "skip_reasons", "skipped_by_range", "source", "total_rows",
          "valid_bars", "warmup_removed", "warnings", "will_insert", "will_skip", "will_update"}));
  // The gap runs from the last held bar to the first in the file, 60 s, given in days. Exact
  // equality works because the expected value is the same division in double.
  EXPECT_EQ(*v.find("gap_days"), json::Value(60.0 / 86'400.0));
  EXPECT_EQ(u64(v, "will_insert"), 5u);
  EXPECT_EQ(u64(v, "will_update"), 0u);
  EXPECT_EQ(u64(v, "will_skip"), 0u);
  EXPECT_EQ(u64(v, "skipped_by_range"), 0u);
  EXPECT_EQ(*v.find("skip_reasons"),
            *json::parse(R"({"existing_range":0,"official_duplicate":0,"same_content":0})"));
  EXPECT_EQ(*v.find("error_rate"), json::Value(0.0));
  EXPECT_EQ(str(v, "source"), "user");
  EXPECT_EQ(str(v, "detected_format"), "Standard");
  const json::Value file_period = period(jst_text(bars.front()), jst_text(bars.back()));
  EXPECT_EQ(*v.find("period"), file_period);
  EXPECT_EQ(*v.find("import_period"), file_period);
  EXPECT_EQ(*v.find("existing_period"), period(jst_text(f.held.front()), jst_text(f.held.back())));
  EXPECT_EQ(*v.find("warmup_removed"), json::Value(false));
  before.check();
  EXPECT_TRUE(temp_entries().empty());
}

/// What a preview says an import does, or what the import did.
struct Counts {
  uint64_t inserted;
  uint64_t updated;
  uint64_t skipped_by_source;
  uint64_t skipped_by_range;
  // EXPECT_EQ needs it to compare the four numbers at once.
  friend bool operator==(const Counts&, const Counts&) = default;
  // GoogleTest finds this by argument-dependent lookup and prints the counts by name, where it
  // would otherwise show raw bytes.
  friend void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{inserted " << c.inserted << ", updated " << c.updated << ", skipped by source "
        << c.skipped_by_source << ", skipped by range " << c.skipped_by_range << "}";
  }
};

TEST(ImportPreviewAgrees, WithWhatTheImportThenDoes) {
  struct Case {
    const char* name;
    // The bars whose rows say "user" before the import.
    std::function<std::vector<OhlcBar>(const InstrumentFixture&)> user_rows;
    std::function<std::vector<OhlcBar>(const InstrumentFixture&)> csv;
    Counts want;
  };
  // Bars at the very end of the series, the place where a file can correct what is stored without
  // being skipped by range.
  const auto last_three = [](const InstrumentFixture& f) {
    return slice(f.held, f.held.size() - 3, f.held.size());
  };
  const auto none = [](const InstrumentFixture&) { return std::vector<OhlcBar>{}; };
  // What counts is who owns the stored bar and whether it changes. Three corrected bars with
  // "user" rows are 3 updates, the same bars unchanged are 3 skips by range, and the same
  // correction without rows is also 3 skips by range.
  const std::vector<Case> cases = {
      {"the last three user bars corrected",
       last_three,
       [&](const InstrumentFixture& f) { return closing_at(last_three(f), 40'000); },
       {0, 3, 0, 0}},
      {"the last three user bars corrected and two more",
       last_three,
       [&](const InstrumentFixture& f) {
         // Three corrections and two new bars in one file, so an update and an insert have to be
         // counted side by side.
         return concat(closing_at(last_three(f), 40'000), slice(f.next, 0, 2));
       },
       {2, 3, 0, 0}},
      {"the last three user bars repeated", last_three, last_three, {0, 0, 0, 3}},
      {"the last three bars corrected without rows",
       none,
       [&](const InstrumentFixture& f) { return closing_at(last_three(f), 40'000); },
       {0, 0, 0, 3}},
      {"bars after the end",
       none,
       [](const InstrumentFixture& f) { return slice(f.next, 0, 4); },
       {4, 0, 0, 0}},
      {"bars inside the series",
       none,
       [](const InstrumentFixture& f) { return slice(f.held, 100, 110); },
       {0, 0, 0, 10}},
  };
  TempDir tmp;
  TmpDirGuard tmp_guard{tmp.path()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since the import at the end changes the data the next preview
    // would count against.
    InstrumentFixture f;
    if (const auto rows = c.user_rows(f); !rows.empty()) f.mark_sources(rows, "user", "earlier");
    Router router = api_router(f.state);
    const auto post = [&](std::string path) {
      Request req;
      req.method = Method::Post;
      req.path = std::move(path);
      req.target = req.path;
      req.headers.push_back({"content-type", "application/json"});
      req.body = content_body(csv_of(c.csv(f)));
      return parsed(await(router.dispatch(req)));
    };
    // The preview has to come first. After the import the same bars would be held already and the
    // counts would differ.
    const json::Value p = post("/api/data/import/preview");
    const Counts previewed{u64(p, "will_insert"), u64(p, "will_update"), u64(p, "will_skip"),
                           u64(p, "skipped_by_range")};
    // The skip by range is given twice in the preview, once at the top and once among the reasons,
    // and the two must agree.
    EXPECT_EQ(u64(*p.find("skip_reasons"), "existing_range"), previewed.skipped_by_range);
    const json::Value i = post("/api/data/import");
    const Counts imported{u64(i, "bars_imported"), u64(i, "bars_updated"),
                          u64(i, "bars_skipped_by_source"), u64(i, "bars_skipped_by_range")};
    // Both are compared with the expected counts and not just with each other, so two equal but
    // wrong results do not pass.
    EXPECT_EQ(previewed, c.want);
    EXPECT_EQ(imported, c.want);
  }
}

TEST(ImportPreviewHoles, TheImportsRefusalIsTheLastWarning) {
  struct Case {
    const char* name;
    std::function<std::string(const InstrumentFixture&)> csv;
    uint64_t parse_errors;
    uint64_t will_insert;
    // The bars around the hole, when the import refuses one.
    std::optional<std::pair<size_t, size_t>> hole;
  };
  const auto with_bad_lines = [](const InstrumentFixture& f) {
    std::string out;
    for (size_t i = 0; i < 60; ++i) {
      // Rows 5, 6 and 7 are replaced by a line whose time does not parse. Of 60 rows 57 are read,
      // and the hole lies between bars 4 and 8.
      out += i >= 5 && i < 8 ? "2024-11-07 10:0x,1,2,3,4\n" : csv_of(slice(f.next, i, i + 1));
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"bad lines leave minutes out", with_bad_lines, 3, 57, std::pair{4, 8}},
      {"a minute left out",
       [](const InstrumentFixture& f) {
         return csv_of(concat(slice(f.next, 0, 5), slice(f.next, 6, 11)));
       },
       0, 10, std::pair{4, 6}},
      {"bars that continue the series", [](const InstrumentFixture& f) {
         return csv_of(slice(f.next, 0, 5)); }, 0, 5, std::nullopt},
  };
  TempDir tmp;
  TmpDirGuard tmp_guard{tmp.path()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentFixture f;
    // The cases count on one bar per minute. A pause within these 60 bars would make the expected
    // holes depend on the trading hours.
    for (size_t i = 1; i < 60; ++i) ASSERT_EQ(ts_of(f.next[i]) - ts_of(f.next[i - 1]), 60) << i;
    Router router = api_router(f.state);
    const auto post = [&](std::string path) {
      Request req;
      req.method = Method::Post;
      req.path = std::move(path);
      req.target = req.path;
      req.headers.push_back({"content-type", "application/json"});
      req.body = content_body(c.csv(f));
      return await(router.dispatch(req));
    };
    const Response p = post("/api/data/import/preview");
    // The preview answers 200 even where the import will refuse, and tells of the hole in a
    // warning.
    ASSERT_EQ(p.status, 200) << p.body;
    const json::Value preview = parsed(p);
    EXPECT_EQ(u64(preview, "parse_errors"), c.parse_errors);
    EXPECT_EQ(u64(preview, "will_insert"), c.will_insert);
    const json::Array* warnings = preview.find("warnings")->as_array();
    ASSERT_NE(warnings, nullptr);
    // The reader's own warnings come first, as they are.
    ASSERT_EQ(warnings->size(), c.parse_errors + (c.hole ? 1 : 0));
    for (size_t i = 0; i < c.parse_errors; ++i) {
      EXPECT_TRUE((*warnings)[i].as_string()->starts_with("行" + std::to_string(i + 6) + ": "))
          << *(*warnings)[i].as_string();
    }

    const Response i = post("/api/data/import");
    if (!c.hole) {
      EXPECT_EQ(i.status, 200) << i.body;
      // Without a hole the import succeeds and there is no refusal to compare.
      continue;
    }
    ASSERT_EQ(i.status, 409) << i.body;
    const std::string refusal = str(parsed(i), "error");
    EXPECT_EQ(refusal, "取り込む CSV の中に足が抜けています（" +
                           hole_label(ts_of(f.next[c.hole->first])) + " → " +
                           hole_label(ts_of(f.next[c.hole->second])) +
                           "）。そのまま入れると この間は空いたままになります。"
                           "取り込みフォルダに置いて［ユーザーデータ更新］から取り込むと、"
                           "確認のうえで取り込めます。");
    // The same text to the byte, so the user reads in the preview exactly what the import would
    // answer.
    EXPECT_EQ(*warnings->back().as_string(), refusal);
  }
}

TEST_F(ImportPreview, AFileInsideTheStoredPeriodAddsNothing) {
  // Thirty held bars from the middle of the series, read without error but with nothing left to
  // insert.
  const auto bars = slice(f.held, 200, 230);
  const Response r = preview(content_body(csv_of(bars)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(u64(v, "will_insert"), 0u);
  EXPECT_EQ(u64(v, "skipped_by_range"), 30u);
  EXPECT_EQ(u64(v, "valid_bars"), 30u);
  // The import period is that of the file even when no bar of it would be stored.
  EXPECT_EQ(*v.find("import_period"), *v.find("period"));
  // A file that overlaps the stored period has no distance to it. Null says so, where 0 could be
  // taken for a gap of no length.
  EXPECT_TRUE(v.find("gap_days")->is_null());
  EXPECT_EQ(u64(*v.find("skip_reasons"), "existing_range"), 30u);
}

TEST_F(ImportPreview, WithoutAStoredFileEveryBarIsNew) {
  fs::remove(f.bin_path());
  // These bars were in the stored file. Were it still counted, all twelve would be skipped by
  // range, so 12 inserts show that the preview goes by what is on disk.
  const auto bars = slice(f.held, 0, 12);
  const Response r = preview(content_body(csv_of(bars)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_TRUE(v.find("existing_period")->is_null());
  EXPECT_TRUE(v.find("gap_days")->is_null());
  EXPECT_EQ(u64(v, "will_insert"), u64(v, "valid_bars"));
  EXPECT_EQ(u64(v, "will_insert"), 12u);
  EXPECT_EQ(u64(v, "skipped_by_range"), 0u);

  // A file that does not read counts the same.
  write_file(f.bin_path(), "not a bar file");
  // The file now exists but holds no bars in a readable form. The preview must treat this as no
  // stored data and not fail.
  const json::Value again = parsed(preview(content_body(csv_of(bars))));
  EXPECT_TRUE(again.find("existing_period")->is_null());
  EXPECT_EQ(u64(again, "will_insert"), 12u);
}

TEST_F(ImportPreview, RejectedRowsMakeTheErrorRate) {
  std::string csv = csv_of(slice(f.next, 0, 3));
  // Month 13 and day 45 do not exist, so the row is rejected while the three before it are kept.
  csv += "2024-13-45 10:00,1,2,3,4\n";
  const Response r = preview(content_body(csv));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  EXPECT_EQ(u64(v, "total_rows"), 4u);
  EXPECT_EQ(u64(v, "parse_errors"), 1u);
  EXPECT_EQ(u64(v, "valid_bars"), 3u);
  // One rejected row of four. 0.25 is exact in binary, so plain equality is enough.
  EXPECT_EQ(*v.find("error_rate"), json::Value(0.25));
  EXPECT_FALSE(v.find("warnings")->as_array()->empty());
}

TEST_F(ImportPreview, RunsWhileAWriterOrAnUpdateHoldsTheData) {
  f.state.market_data_writing->store(true);
  // Either flag alone makes the import answer 409 or 503. The preview only reads, so it runs with
  // both set.
  f.state.data_update_in_progress->store(true);
  const Response r = preview(content_body(csv_of(slice(f.next, 0, 2))));
  EXPECT_EQ(r.status, 200) << r.body;
  // The flag belongs to the writer played here, and a preview must not release it.
  EXPECT_TRUE(write_flag_held());
  f.state.market_data_writing->store(false);
  f.state.data_update_in_progress->store(false);
}

TEST_F(ImportPreview, BadInputIsRefused) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"file_content":5})", "file_path or file_content is required"},
      {"{}", "file_path or file_content is required"},
      {R"({"file_path":"/dev/zero"})", "ファイル読み込みエラー: 通常のファイルではありません"},
      {R"({"file_path":"/dev/null\u0000.csv"})", "file_path に NUL 文字は使えません"},
      {R"({"file_name":"\u0000","file_content":"x"})", "file_name に NUL 文字は使えません"},
      {R"({"file_path":"/nonexistent/x.csv"})", "ファイルが見つかりません: /nonexistent/x.csv"},
      {R"({"file_content":""})", "ファイルが空です"},
  };
  for (const Case& c : cases) {
    const Response r = preview(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(str(parsed(r), "error"), c.error) << c.body;
  }
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ImportPreview, ACsvWithoutBarsAnswersItsFourCounts) {
  // Built by hand and given to the answering step directly, so the case does not depend on how the
  // reader treats a file without a single good row.
  csv_import::CsvImportResult csv;
  csv.total_rows = 3;
  csv.skipped_rows = 3;
  csv.detected_format = csv_import::CsvFormat::TradingView;
  // Set to show that the short answer leaves the warnings out.
  csv.warnings = {"line 1: bad"};
  const Response r = preview_answer(f.state, csv);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"detected_format":"TradingView","parse_errors":3,"total_rows":3,"valid_bars":0})");
}

// ---------------------------------------------------------------------------
// Preview answers of today's code kept as golden texts: whatever the inner
// form of the counting becomes, every answer stays byte-identical.

TEST(ImportPreviewGolden, AnswersStayByteIdentical) {
  struct Case {
    std::string name;
    // The CSV's text from the fixture's bars; the fixture may be changed
    // first.
    std::function<std::string(InstrumentFixture&)> csv;
  };
  // The last n bars. The caller must make sure that n is not more than the size, as the
  // subtraction is unsigned.
  const auto tail_of = [](const std::vector<OhlcBar>& v, size_t n) {
    return slice(v, v.size() - n, v.size());
  };
  const std::vector<Case> cases = {
      {"inside", [](InstrumentFixture& f) { return csv_of(slice(f.held, 200, 230)); }},
      {"right_before", [&](InstrumentFixture& f) { return csv_of(tail_of(f.before, 5)); }},
      {"before_with_gap",
       [](InstrumentFixture& f) {
         // Ten bars that end 40 bars ahead of the series, so the distance to it is more than one
         // step.
         return csv_of(slice(f.before, f.before.size() - 50, f.before.size() - 40));
       }},
      {"right_after", [](InstrumentFixture& f) { return csv_of(slice(f.next, 0, 5)); }},
      {"after_with_gap", [](InstrumentFixture& f) { return csv_of(slice(f.next, 100, 110)); }},
      {"overlapping_tail",
       [](InstrumentFixture& f) {
         // Ten held bars followed by five new ones, so one file has both skipped and inserted
         // bars.
         return csv_of(concat(slice(f.held, f.held.size() - 10, f.held.size()),
                              slice(f.next, 0, 5)));
       }},
      {"overlapping_head",
       [&](InstrumentFixture& f) { return csv_of(concat(tail_of(f.before, 3), slice(f.held, 0, 4))); }},
      {"both_sides",
       [&](InstrumentFixture& f) {
         return csv_of(concat(concat(tail_of(f.before, 3), slice(f.held, 0, 2)), slice(f.next, 0, 2)));
       }},
      {"no_valid_bars", [](InstrumentFixture&) { return std::string("2024-13-45 10:00,1,2,3,4\n"); }},
      {"no_stored_file",
       [](InstrumentFixture& f) {
         fs::remove(f.bin_path());
         return csv_of(slice(f.held, 0, 12));
       }},
      {"user_rows_recorded_at_new_times",
       [](InstrumentFixture& f) {
         // Puts rows in local.db for times the bar file does not hold: three as "user", one as
         // "official". The CSV covers these four and two more, so the answer records how rows
         // without a stored bar are counted.
         f.mark_sources(slice(f.next, 0, 3), "user", "b1");
         f.mark_sources(slice(f.next, 3, 4), "official", "b2");
         return csv_of(slice(f.next, 0, 6));
       }},
      {"unordered_with_repeats",
       [](InstrumentFixture& f) {
         // The times run backwards in places and next[1] appears twice, which fixes what the
         // preview makes of an unsorted file with a repeat.
         return csv_of(std::vector<OhlcBar>{f.next[3], f.next[1], f.next[1], f.next[2], f.next[0]});
       }},
  };
  TempDir tmp;
  TmpDirGuard tmp_guard{tmp.path()};
  golden::Results results;
  for (const Case& c : cases) {
    InstrumentFixture f(with_bars_before());
    // The case "before_with_gap" reaches back 50 bars, and a shorter list would make its unsigned
    // index wrap round.
    ASSERT_GE(f.before.size(), 50u);
    Router router = api_router(f.state);
    Request req;
    req.method = Method::Post;
    req.path = "/api/data/import/preview";
    req.target = req.path;
    req.headers.push_back({"content-type", "application/json"});
    // The case function may change the fixture, for example by removing its bar file, so it must
    // run before the request is dispatched.
    req.body = content_body(c.csv(f));
    Reply reply = router.dispatch(req);
    // A preview is answered at once and does not wait in the run bound, so there is nothing to
    // await.
    ASSERT_TRUE(reply.now.has_value()) << c.name;
    // The status stands in front of the body, so a change of status alone also differs from the
    // golden text.
    results.emplace_back(c.name, std::to_string(reply.now->status) + " " + reply.now->body);
  }
  // The cases are compared together after the loop, under their names. Renaming, adding or
  // reordering one therefore calls for new golden texts.
  golden::check("tests/server/golden/preview_answers.txt.gz", results);
}

}  // namespace
}  // namespace kovalin::server
