// The data information, provenance and batch views over a real local.db and
// a real instrument folder, with bars and visible starts set by hand.

#include "local_db/bar_sources.hpp"
#include "local_state/db.hpp"
#include "server/data_info_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "http_fixture.hpp"
#include "server/api.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::visible_range::VisibleStart;

// Checks what the three data views answer for a given state: the dataset summary, the runs of bar
// sources and the list of import batches. A test shapes the fixture's state, calls a handler on it
// directly and compares the status and body with fixed text or single fields. Bars and the visible
// start are put straight into the state, while provenance rows and batches go in through the
// database. The database lock is held in short scopes that end before a handler runs. The last
// test asks for the same views over HTTP.
constexpr int64_t kBoundary = warmup_join::kBoundary;

// Parsing and writing again puts the expected text into the writer's own key order and spacing, so
// a literal may list its keys in a readable order. A literal that does not parse records a failure
// and yields an empty string.
std::string canonical(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? json::to_text(*v) : std::string();
}

int64_t ts_of(const OhlcBar& b) {
  return civil_time::to_unix_seconds(b.datetime);
}

std::string jst(int64_t ts) {
  return civil_time::format_date_time_minute(civil_time::jst_from_unix_seconds(ts));
}

class DataInfo : public ::testing::Test {
 protected:
  DataInfo() : state(local_state::testing::make_state(dir.path())) {
    fs::create_directories(state.instrument_dir);
  }

  // Swaps in a whole new cache instead of changing the old one. No lock is taken, since the tests
  // that load bars call the handlers on their own thread.
  void load(std::vector<OhlcBar> bars) {
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
  }
  void set_visible(std::optional<VisibleStart> v) { state.visible_start->value = std::move(v); }
  // The content is filler, because only the size or the presence of the file counts. An existing
  // file is truncated first, and the temporary stream closes at the end of the statement, so the
  // full size is on disk when a handler looks.
  void write_bytes(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }
  fs::path bar_file() const { return state.instrument_dir / "de225d_1m.bin"; }
  json::Value info() {
    Response r = data_info_handler(state);
    EXPECT_EQ(r.status, 200);
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  // Unwraps the one dataset the answer must hold. None or more than one is a failure that prints
  // the whole answer.
  json::Value dataset() {
    json::Value v = info();
    const json::Value* sets = v.find("datasets");
    if (!sets || !sets->as_array() || sets->as_array()->size() != 1) {
      ADD_FAILURE() << json::to_text(v);
      return json::Value();
    }
    return sets->as_array()->front();
  }
  void exec(const std::string& sql) {
    local_state::DbLock db(*state.db);
    local_db::testing::exec(db.conn(), sql);
  }
  // Stores one batch per source, then the bar rows that point to it by the id "<source>_batch".
  // The ASSERT lines leave only this helper, so the calling test goes on after a failure here.
  void add_sources(const std::vector<std::pair<int64_t, std::string>>& rows) {
    local_state::DbLock db(*state.db);
    for (const std::string source : {"official", "user"}) {
      local_db::DataBatch b;
      b.id = source + "_batch";
      b.source = source;
      // Filler texts: the source runs take their times from the bar rows, not from the batch's
      // range.
      b.start_datetime = "x";
      b.end_datetime = "y";
      ASSERT_TRUE(local_db::insert_batch(db.conn(), b));
    }
    std::vector<local_db::BarSourceRow> out;
    for (const auto& [ts, source] : rows) out.push_back({ts, source, source + "_batch"});
    ASSERT_TRUE(local_db::upsert_bar_sources(db.conn(), out));
  }

  // Must stay above the state, whose construction uses this path. Members are built in this order
  // and destroyed in reverse, so the state goes before its folder.
  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
};

// An empty state still lists its dataset, with a count of 0 and null for the dates, next to the
// metadata's starting values.
TEST_F(DataInfo, WithoutBars) {
  Response r = data_info_handler(state);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, canonical(R"({"datasets":[{"symbol":"ZI225mini","granularity_seconds":60,)"
                              R"("bar_count":0,"start":null,"end":null,"warmup_start":null,)"
                              R"("warmup_end":null,"warmup_unused":false,"file_size_mb":"0.0"}],)"
                              R"("last_update_source":"bundled","data_version":"unknown",)"
                              R"("data_format_version":1,"integrity_warning":null})"));
}

// The size is rounded, not cut off: 1,677,721 / 1,048,576 is 1.5999994 and shows as 1.6, while
// 52,428 bytes are 0.049999 MiB and stay at 0.0.
TEST_F(DataInfo, FileSizeInMibWithOneDecimal) {
  struct Case {
    size_t bytes;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {0, "0.0"},         {1'048'576, "1.0"}, {1'572'864, "1.5"},
      {1'677'721, "1.6"}, {52'428, "0.0"},    {10'485'760, "10.0"},
  };
  for (const Case& c : cases) {
    write_bytes(bar_file(), c.bytes);
    EXPECT_EQ(*dataset().find("file_size_mb")->as_string(), c.shown) << c.bytes;
  }
  // A folder where the file should be cannot be measured.
  fs::remove(bar_file());
  // The file had to be removed first, as a folder cannot be made under a name that is taken. The
  // answer falls back to 0.0 instead of failing.
  fs::create_directory(bar_file());
  EXPECT_EQ(*dataset().find("file_size_mb")->as_string(), "0.0");
}

TEST_F(DataInfo, TheWholeSeriesWhenNothingIsHidden) {
  const auto bars = synthetic::minute_bars({});
  load(bars);
  set_visible(VisibleStart::compute(true, ts_of(bars.front()), false));
  {
    // The braces give the lock back before info() reads the same metadata.
    std::lock_guard lock(state.meta->lock);
    state.meta->value.last_update_source = "user_csv";
    state.meta->value.data_format_version = 3;
    state.meta->value.data_version = "2025-02";
  }
  state.integrity_warning->value = "出所の記録が足りません";
  json::Value v = info();
  const json::Value& d = v.find("datasets")->as_array()->front();
  EXPECT_EQ(*d.find("bar_count")->as_u64(), bars.size());
  // With nothing hidden, the start is the first bar's own time down to the minute. Under a visible
  // start in force it is a bare date, as the next test shows.
  EXPECT_EQ(*d.find("start")->as_string(), jst(ts_of(bars.front())));
  EXPECT_EQ(*d.find("end")->as_string(), jst(ts_of(bars.back())));
  EXPECT_TRUE(d.find("warmup_start")->is_null());
  EXPECT_TRUE(d.find("warmup_end")->is_null());
  EXPECT_EQ(*v.find("last_update_source")->as_string(), "user_csv");
  EXPECT_EQ(*v.find("data_format_version")->as_u64(), 3u);
  EXPECT_EQ(*v.find("data_version")->as_string(), "2025-02");
  EXPECT_EQ(*v.find("integrity_warning")->as_string(), "出所の記録が足りません");
}

// The expected bytes for the bars of the next test. The keys are in sorted order, and the size is
// 0.0 because that test writes no bar file.
constexpr std::string_view kGoldenInfo =
    R"({"data_format_version":1,"data_version":"unknown","datasets":[{"bar_count":3966,)"
    R"("end":"2024-01-05 23:59","file_size_mb":"0.0","granularity_seconds":60,)"
    R"("start":"2024-01-03","symbol":"ZI225mini","warmup_end":"2023-12-29",)"
    R"("warmup_start":"2023-12-26","warmup_unused":false}],"integrity_warning":null,)"
    R"("last_update_source":"bundled"})";

TEST_F(DataInfo, AVisibleStartInForceCutsTheCountAndShowsTheWarmupRange) {
  const auto bars = synthetic::minute_bars({.first = {2023, 12, 26}, .last = {2024, 1, 5}});
  load(bars);
  set_visible(VisibleStart::compute(true, ts_of(bars.front()), false));
  ASSERT_TRUE(state.visible_start->value && state.visible_start->value->warmup);
  uint64_t from_cut = 0;
  // Counts the bars from the boundary on independently of the handler. The two assertions below
  // make sure that the cut drops some bars and keeps some, or the comparison would prove nothing.
  for (const OhlcBar& b : bars) from_cut += ts_of(b) >= kBoundary ? 1 : 0;
  ASSERT_GT(from_cut, 0u);
  ASSERT_LT(from_cut, bars.size());

  json::Value d = dataset();
  EXPECT_EQ(*d.find("bar_count")->as_u64(), from_cut);
  EXPECT_EQ(*d.find("start")->as_string(), "2024-01-03");
  EXPECT_EQ(*d.find("end")->as_string(), jst(ts_of(bars.back())));
  EXPECT_EQ(*d.find("warmup_start")->as_string(), "2023-12-26");
  EXPECT_EQ(*d.find("warmup_end")->as_string(), "2023-12-29");
  EXPECT_EQ(*d.find("warmup_unused")->as_bool(), false);
  // The answer's bytes as the page has always read them.
  EXPECT_EQ(data_info_handler(state).body, kGoldenInfo);
}

// The flag needs three things at once: the warm-up file exists, the visible start lies before the
// boundary, and that start does not hide the warm-up. The other cases each take one of these away.
TEST_F(DataInfo, WarmupUnusedOnlyWhenTheFileIsThereButNotHidden) {
  const auto bars = synthetic::minute_bars({.first = {2023, 12, 26}, .last = {2024, 1, 5}});
  load(bars);
  const fs::path warmup = warmup_join::warmup_path_for(state);
  const VisibleStart shown = *VisibleStart::compute(true, ts_of(bars.front()), true);
  const VisibleStart hidden = *VisibleStart::compute(true, ts_of(bars.front()), false);
  // Differs from "shown" in starting at the boundary itself, while the loaded bars still begin
  // earlier. The expected false therefore comes from the visible start and not from the bars.
  const VisibleStart late = {.ts = kBoundary, .date = "2023-12-29", .warmup = false};
  struct Case {
    const char* name;
    bool file;
    std::optional<VisibleStart> visible;
    bool unused;
  };
  const std::vector<Case> cases = {
      {"user bars before the boundary", true, shown, true},
      {"no warm-up file", false, shown, false},
      {"warm-up hidden", true, hidden, false},
      {"data begin at the boundary", true, late, false},
      {"no visible start", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. Removing a file that is not there is no error.
    fs::remove(warmup);
    if (c.file) write_bytes(warmup, 16);
    set_visible(c.visible);
    json::Value d = dataset();
    EXPECT_EQ(*d.find("warmup_unused")->as_bool(), c.unused) << c.name;
    // Nothing is cut while the warm-up bars are shown.
    if (c.visible && !c.visible->warmup) {
      EXPECT_EQ(*d.find("bar_count")->as_u64(), bars.size()) << c.name;
      EXPECT_TRUE(d.find("warmup_start")->is_null()) << c.name;
    }
  }
}

TEST_F(DataInfo, SourcesAsRunsWithTheHiddenOfficialBarsApart) {
  Response empty = data_sources_handler(state);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"ranges":[],"total_bars":0})");

  const int64_t b = kBoundary;
  // Neighbours in time with the same source form one run. The minute b - 60 is left out on purpose
  // to be noticed below: a missing minute does not end a run.
  add_sources({{b - 300, "official"},
               {b - 240, "official"},
               {b - 180, "user"},
               {b - 120, "official"},
               {b, "official"},
               {b + 60, "official"},
               {b + 120, "user"},
               {b + 180, "user"}});
  // Official bars before b now count as warm-up, and user bars before b stay "user". The eight
  // rows become runs of 2, 1, 1, 2 and 2 bars.
  set_visible(VisibleStart{.ts = b, .date = "2024-01-03", .warmup = true});
  auto run = [](const char* source, int64_t from, int64_t to, int n) {
    return fmt::format(
        R"({{"source":"{}","start_datetime":"{}","end_datetime":"{}","bar_count":{}}})", source,
        jst(from), jst(to), n);
  };
  Response cut = data_sources_handler(state);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(
      cut.body,
      canonical(R"({"total_bars":8,"ranges":[)" + run("official_warmup", b - 300, b - 240, 2) +
                "," + run("user", b - 180, b - 180, 1) + "," +
                run("official_warmup", b - 120, b - 120, 1) + "," + run("official", b, b + 60, 2) +
                "," + run("user", b + 120, b + 180, 2) + "]}"));

  // Shown warm-up bars are plain official bars.
  set_visible(VisibleStart{.ts = b - 300, .date = "2023-12-29", .warmup = false});
  Response whole = data_sources_handler(state);
  EXPECT_EQ(whole.body,
            canonical(R"({"total_bars":8,"ranges":[)" + run("official", b - 300, b - 240, 2) + "," +
                      run("user", b - 180, b - 180, 1) + "," + run("official", b - 120, b + 60, 3) +
                      "," + run("user", b + 120, b + 180, 2) + "]}"));
}

TEST_F(DataInfo, BatchesNewestFirst) {
  Response empty = data_batches_handler(state);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"batches":[]})");

  {
    local_state::DbLock db(*state.db);
    // Inserted as old, new, mid and expected as new, mid, old. Neither the insertion order nor the
    // order of the ids, forwards or backwards, gives that, so only the import time can pass.
    for (const auto& [id, source, at] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"old", "official", "2024-01-01 00:00:00"},
             {"new", "user", "2024-03-01 09:30:00"},
             {"mid", "official", "2024-02-01 00:00:00"}}) {
      local_db::DataBatch batch{.id = id,
                                .source = source,
                                .label = id + " label",
                                .start_datetime = "2024-01-04 08:45",
                                .end_datetime = "2024-01-05 15:15",
                                .bar_count = 42,
                                .imported_at = at,
                                .notes = "メモ"};
      ASSERT_TRUE(local_db::insert_batch(db.conn(), batch));
    }
  }
  Response r = data_batches_handler(state);
  EXPECT_EQ(r.status, 200);
  auto batch = [](const char* id, const char* source, const char* at) {
    return fmt::format(R"({{"id":"{0}","source":"{1}","label":"{0} label",)"
                       R"("start_datetime":"2024-01-04 08:45","end_datetime":"2024-01-05 15:15",)"
                       R"("bar_count":42,"imported_at":"{2}","notes":"メモ"}})",
                       id, source, at);
  };
  EXPECT_EQ(r.body, canonical(R"({"batches":[)" + batch("new", "user", "2024-03-01 09:30:00") +
                              "," + batch("mid", "official", "2024-02-01 00:00:00") + "," +
                              batch("old", "official", "2024-01-01 00:00:00") + "]}"));
}

TEST_F(DataInfo, DatabaseFailures) {
  // Renaming the table makes the handler's query fail while the database itself stays usable. Only
  // the start of the error is compared, since the rest is the detail of the failure.
  exec("ALTER TABLE bar_sources RENAME TO bar_sources_gone;");
  Response sources = data_sources_handler(state);
  EXPECT_EQ(sources.status, 500);
  EXPECT_TRUE(sources.body.starts_with(R"({"error":"出所サマリー取得エラー: )")) << sources.body;

  exec("ALTER TABLE data_batches RENAME TO data_batches_gone;");
  Response batches = data_batches_handler(state);
  EXPECT_EQ(batches.status, 500);
  EXPECT_TRUE(batches.body.starts_with(R"({"error":"バッチ一覧取得エラー: )")) << batches.body;

  // The version only loses its batch candidate; the information still answers.
  Response r = data_info_handler(state);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("data_version":"unknown")"), std::string::npos) << r.body;
}

// Runs on an untouched state, so the bodies are the empty answers. What matters is that each path
// reaches its own handler.
TEST_F(DataInfo, TheThreeRoutesAreServed) {
  fs::create_directories(dir.path() / "frontend");
  testing::RunningServer server(api_router(state), dir.path() / "frontend");
  EXPECT_EQ(testing::get(server.port(), "/api/data/info").body, data_info_handler(state).body);
  EXPECT_EQ(testing::get(server.port(), "/api/data/sources").body,
            R"({"ranges":[],"total_bars":0})");
  EXPECT_EQ(testing::get(server.port(), "/api/data/batches").body, R"({"batches":[]})");
}

}  // namespace
}  // namespace kovalin::server
