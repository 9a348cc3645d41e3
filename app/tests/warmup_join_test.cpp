/*
 * Checks how a file of warm-up bars older than kBoundary is put in front of an official series
 * that begins there, and how that join is refused, repaired or undone. The WarmupJoin tests call
 * the single steps and the join at startup on a bare folder with a local.db of its own. LiveJoin
 * runs rejoin_live over a shared program state, comparing files, source rows, loaded bars and
 * timeframes before and after. Download builds on LiveJoin with a local feed and a thread pool,
 * following a file from the request through the digest and content checks to the join. Log
 * messages are compared word for word, so rewording one breaks tests here.
 */
#include "warmup_join.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "data_import_fixture.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/temp_dir.hpp"
#include "feed_stand_in.hpp"
#include "local_db/fixture.hpp"
#include "local_state/db.hpp"
#include "log_capture.hpp"
#include "platform/sha256.hpp"
#include "server/data_guards.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::warmup_join {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace fs = std::filesystem;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using data_loader::testing::read_file;
using data_loader::testing::write_file;
using local_db::testing::integer;
using local_db::testing::texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kMinute = 60;

/// `n` bars one minute apart from `first`, each with its own price.
std::vector<OhlcBar> minutes(int64_t first, size_t n, int64_t price = 38'000) {
  std::vector<OhlcBar> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The price offset wraps after 200 bars: with the default price, bar 0 is at 38,000, bar 199
    // at 38,995 and bar 200 at 38,000 again, while the times keep rising by a minute.
    out.push_back(
        synthetic::flat_bar(ct::jst_from_unix_seconds(first + static_cast<int64_t>(i) * kMinute),
                            price + 5 * static_cast<int64_t>(i % 200)));
  }
  return out;
}

// Takes `a` by value, so the caller's series stays as it was and can serve again as the expected
// result.
std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixture for the steps that need no running program: a warm-up folder, an instrument folder and
// an open local.db, all under one temporary directory. The folders start empty, so each test
// writes the files it needs and adds its own source rows.
class WarmupJoin : public ::testing::Test {
 protected:
  WarmupJoin() {
    fs::create_directories(warmup_dir_);
    fs::create_directories(instrument_);
  }

  // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
  // goes on, so errors that follow a failed save are its consequences.
  void save(const fs::path& path, const std::vector<OhlcBar>& bars) {
    auto r = data_loader::save_bars_binary(path, bars);
    ASSERT_TRUE(r) << r.error();
  }
  void exec(const std::string& batch) { local_db::testing::exec(conn_, batch); }
  /// Official rows of batch `batch` for every bar.
  void official(const std::vector<OhlcBar>& bars, const std::string& batch) {
    // Each row is keyed by the bar's time in unix seconds, the same key the joined bars get. A
    // test can therefore give parts of one series to different batches by passing slices of it.
    std::vector<local_db::BarSourceRow> rows;
    for (const auto& b : bars) rows.push_back({ct::to_unix_seconds(b.datetime), "official", batch});
    auto r = local_db::upsert_bar_sources(conn_, rows);
    ASSERT_TRUE(r) << r.error();
  }
  int64_t rows_before_boundary() {
    // The literal is kBoundary in unix seconds, 2023-12-29 16:30 in Japan. Rows of any source are
    // counted, user rows included.
    return integer(conn_, "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000");
  }

  // Must stay the first member: the paths and the connection below are initialized from it in
  // declaration order, and in the reverse order of destruction the database is closed before the
  // directory object goes.
  local_db::testing::TempDir dir_;
  fs::path warmup_dir_ = dir_.path() / "warmup";
  fs::path warmup_ = warmup_dir_ / "de225d_warmup_1m.bin";
  fs::path broken_ = warmup_dir_ / "de225d_warmup_1m.bin.broken";
  fs::path instrument_ = dir_.path() / "root" / "zi225";
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");
};

// The warm-up folder lies inside the app state folder, unless that folder is also the data root;
// then it is "warmup/dev" beside it. Trailing and doubled slashes must not hide that two paths are
// equal, and "/a/data" against "/a/database" shows that a shared text prefix is not equality. The
// root directory is its own parent, hence "/warmup/dev".
TEST(WarmupDir, ComparesFoldersByComponents) {
  struct Case {
    const char* app_state;
    const char* root;
    const char* want;
  };
  for (const Case& c : {
           Case{"/a/state", "/m", "/a/state/warmup"},
           Case{"/a/state/", "/m", "/a/state/warmup"},
           Case{"/a/data", "/a/data/", "/a/warmup/dev"},
           Case{"/a/data/", "/a/data", "/a/warmup/dev"},
           Case{"/a//data", "/a/data", "/a/warmup/dev"},
           Case{"/a/data", "/a/database", "/a/data/warmup"},
           Case{"/", "/", "/warmup/dev"},
       }) {
    EXPECT_EQ(warmup_dir(c.app_state, c.root), fs::path(c.want)) << c.app_state << " " << c.root;
  }
}

// A signature is the bar count with the first and last time, and it exists only if the file length
// fits the count exactly. Three bars with 48-byte records after a 32-byte header make 176 bytes,
// so 175 and 177 are both refused.
TEST_F(WarmupJoin, SignatureNeedsAnExactLengthAndBars) {
  const auto bars = minutes(kBoundary - 3 * kMinute, 3);
  save(warmup_, bars);
  EXPECT_EQ(signature(warmup_), (Signature{3, kBoundary - 3 * kMinute, kBoundary - kMinute}));

  const std::string good = read_file(warmup_);
  const auto sig_of = [&](const std::string& bytes) {
    write_file(warmup_, bytes);
    return signature(warmup_);
  };
  EXPECT_FALSE(sig_of(good + "x"));  // one byte past the last record
  EXPECT_FALSE(sig_of(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(sig_of("RI1W" + good.substr(4)));
  // Twenty bytes end inside the 32-byte header, so the count must not be trusted before the length
  // has been checked.
  EXPECT_FALSE(sig_of(good.substr(0, 20)));
  std::string empty = good.substr(0, 32);
  // The count starts at byte 8 with its lowest byte first. Clearing that byte turns 3 into 0,
  // which leaves a header whose length is right for its count but which holds no bars.
  empty[8] = 0;
  EXPECT_FALSE(sig_of(empty));
  // A count so large that its records overflow the length computation.
  std::string huge = good;
  // Fills all eight bytes of the count. Multiplying such a count by the record size wraps around
  // in 64 bits, so the length check has to survive the overflow instead of comparing with a
  // wrapped product.
  for (int i = 8; i < 16; ++i) huge[i] = '\xff';
  EXPECT_FALSE(sig_of(huge));
  // Version 1: 40-byte records without a volume.
  std::string v1 = good.substr(0, 32);
  v1[4] = 1;
  // Keeps the first 40 bytes of each 48-byte record, which drops the volume at its end. The result
  // is 32 + 3 * 40 = 152 bytes, and the signature must equal that of the newer layout.
  for (int i = 0; i < 3; ++i) v1 += good.substr(32 + 48 * i, 40);
  EXPECT_EQ(sig_of(v1), (Signature{3, kBoundary - 3 * kMinute, kBoundary - kMinute}));
  EXPECT_FALSE(signature(dir_.path() / "missing.bin"));
}

// Covers the three ways a file is refused: wrong shape, a bar at or after the boundary, and times
// that do not strictly increase. Each time the file is moved aside with its bytes intact, so the
// next start does not meet it again, and exactly one warning is logged.
TEST_F(WarmupJoin, PrepareRenamesABrokenFileAndJoinsNothing) {
  const auto current = minutes(kBoundary, 10);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const auto bytes_of = [&](const std::vector<OhlcBar>& bars) {
    // Goes through the real file path to get the encoded bytes. The loop below overwrites that
    // file, so what is left there after building the cases does not matter.
    save(warmup_, bars);
    return read_file(warmup_);
  };
  auto same_minute = minutes(kBoundary - 10 * kMinute, 3);
  // The times become -10, -9 and -9 minutes from the boundary. Equal neighbours are refused just
  // as falling ones would be, because a minute may appear only once.
  same_minute[2].datetime = same_minute[1].datetime;
  const std::vector<Case> cases{
      {"extra byte", bytes_of(minutes(kBoundary - 10 * kMinute, 10)) + "x",
       "計算用データの形が正しくありません"},
      {"last at boundary", bytes_of(minutes(kBoundary - 9 * kMinute, 10)),
       "計算用データに境界以後の足があります"},
      {"same minute", bytes_of(same_minute), "計算用データの時刻が増え続けていません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(warmup_, c.bytes);
    // A leftover from an earlier failure already has the target name, so the rename must replace
    // it. The check at the end of the loop finds the newer bytes there.
    write_file(broken_, "an older broken file");
    kovalin::testing::LogCapture log;
    EXPECT_FALSE(prepare(warmup_, current));
    EXPECT_EQ(
        log.text(),
        "warning kovalin::warmup_join: 計算用データを読めないので つなぎません: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(warmup_));
    EXPECT_EQ(read_file(broken_), c.bytes);
  }
}

// The first loaded bar decides whether the file is opened at all. One minute after the boundary,
// one minute before it and an empty series all count as not asking, so even a damaged file stays
// in place for them.
TEST_F(WarmupJoin, PrepareLooksAtTheFileOnlyForASeriesStartingAtTheBoundary) {
  const auto warm = minutes(kBoundary - 5 * kMinute, 5);
  save(warmup_, warm);
  auto got = prepare(warmup_, minutes(kBoundary, 3));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, warm);

  // A broken file is neither logged nor renamed when the series does not ask
  // for it, and a missing file is no problem.
  write_file(warmup_, read_file(warmup_) + "x");
  {
    kovalin::testing::LogCapture log;
    EXPECT_FALSE(prepare(warmup_, minutes(kBoundary + kMinute, 3)));
    EXPECT_FALSE(prepare(warmup_, minutes(kBoundary - kMinute, 3)));
    EXPECT_FALSE(prepare(warmup_, {}));
    EXPECT_FALSE(prepare(dir_.path() / "missing.bin", minutes(kBoundary, 3)));
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_TRUE(fs::exists(warmup_));
  EXPECT_FALSE(fs::exists(broken_));
}

// A path without a file gives the same shape error as a malformed one. Callers for whom absence is
// normal, such as prepare, must tell the two apart themselves if they are to stay silent.
TEST_F(WarmupJoin, LoadWarmupRejectsAnEmptyFileAndPassesReaderErrorsOn) {
  auto empty = load_warmup(dir_.path() / "missing.bin");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "計算用データの形が正しくありません");
  const auto warm = minutes(kBoundary - 2 * kMinute, 2);
  save(warmup_, warm);
  auto ok = load_warmup(warmup_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, warm);
}

// Only the bars before the boundary take part, so the official bars behind them may be any number.
// The refused series differ by having no such bars, one fewer bar, or the same count starting a
// minute earlier.
TEST_F(WarmupJoin, MatchesFileComparesTheBarsBeforeTheBoundary) {
  const auto warm = minutes(kBoundary - 4 * kMinute, 4);
  const auto official_bars = minutes(kBoundary, 5);
  save(warmup_, warm);
  EXPECT_TRUE(matches_file(warmup_, concat(warm, official_bars)));
  EXPECT_FALSE(matches_file(warmup_, official_bars));  // valid file, nothing before
  EXPECT_FALSE(matches_file(warmup_, concat({warm.begin() + 1, warm.end()}, official_bars)));
  EXPECT_FALSE(matches_file(warmup_, concat(minutes(kBoundary - 5 * kMinute, 4), official_bars)));
  EXPECT_FALSE(matches_file(dir_.path() / "missing.bin", concat(warm, official_bars)));
}

// Follows a whole join at startup: the saved series, the cleared timeframe version, the source
// rows, the log and the returned cache. Warm-up prices start at 38,000 and official ones at
// 39,000, so the two parts differ in price as well as in time.
TEST_F(WarmupJoin, JoinPutsTheWarmupInFrontAndRegistersIt) {
  const auto warm = minutes(kBoundary - 1'000 * kMinute, 1'000);
  const auto official_bars = minutes(kBoundary, 50'000, 39'000);
  save(warmup_, warm);
  save(instrument_ / "de225d_1m.bin", official_bars);
  data_loader::DataMeta meta;
  // Gives the metadata a timeframe version, so that its absence after the join shows that the join
  // removed it. The higher timeframes were built without the warm-up bars and have to be marked as
  // stale.
  meta.tf_rule_version = 3;
  ASSERT_TRUE(data_loader::save_meta(instrument_, meta));
  official({official_bars.begin(), official_bars.begin() + 10}, "first");
  // The second batch holds nearly all official bars, yet the warm-up rows must take the batch of
  // the earliest official row, not of the largest or latest batch.
  official({official_bars.begin() + 10, official_bars.end()}, "later");

  kovalin::testing::LogCapture log;
  auto out = join_at_startup(conn_, warmup_, instrument_, Bars1mCache::from_bars(official_bars));
  EXPECT_TRUE(out.joined);
  ASSERT_EQ(out.bars.size(), 51'000u);
  EXPECT_EQ(out.bars.bars.front(), warm.front());
  // 1,000 minutes are 16 hours and 40 minutes; counted back from 16:30 on the 29th they lead to
  // 23:50 on the 28th.
  EXPECT_EQ(out.bars.label(0), "2023-12-28 23:50");
  auto saved = data_loader::load_bars_tf(instrument_ / "de225d_1m.bin");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, concat(warm, official_bars));
  EXPECT_THAT(read_file(instrument_ / "data_meta.json"), Not(HasSubstr("tf_rule_version")));
  EXPECT_THAT(
      texts(conn_,
            "SELECT batch_id || ' ' || COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000 "
            "AND source = 'official' GROUP BY batch_id"),
      ElementsAre("first 1000"));
  EXPECT_THAT(log.text(),
              HasSubstr("info kovalin::warmup_join: 計算用データをつないだ: 1000 本\n"));
  // The join leaves its source file in place. Later steps compare the part before the boundary
  // with it to recognise the joined bars, so deleting it would make them unrecognisable.
  EXPECT_TRUE(fs::exists(warmup_));
  EXPECT_TRUE(matches_file(warmup_, out.bars.bars));

  // Joined once: the next start finds bars before the boundary.
  auto again = join_at_startup(conn_, warmup_, instrument_, std::move(out.bars));
  EXPECT_FALSE(again.joined);
  EXPECT_EQ(again.bars.size(), 51'000u);
}

TEST_F(WarmupJoin, JoinLeavesEverythingAloneWhenUserBarsOwnTheRange) {
  const auto warm = minutes(kBoundary - 10 * kMinute, 10);
  const auto official_bars = minutes(kBoundary, 20);
  save(warmup_, warm);
  save(instrument_ / "de225d_1m.bin", official_bars);
  data_loader::DataMeta meta;
  meta.tf_rule_version = 3;
  ASSERT_TRUE(data_loader::save_meta(instrument_, meta));
  official(official_bars, "first");
  // A single user row before the boundary is enough to stop the join. Its time, 1000, is on none
  // of the warm-up minutes, so the rule covers the whole range before the boundary and not just
  // overlapping bars.
  exec("INSERT INTO bar_sources VALUES (1000, 'user', 'u1')");
  // Snapshots of the series, the metadata and the database are taken before the call, because a
  // refusal must come before the first write, the stale mark included.
  const std::string bin = read_file(instrument_ / "de225d_1m.bin");
  const std::string meta_text = read_file(instrument_ / "data_meta.json");
  const auto db = local_db::testing::dump_rows(conn_);

  auto out = join_at_startup(conn_, warmup_, instrument_, Bars1mCache::from_bars(official_bars));
  EXPECT_FALSE(out.joined);
  EXPECT_EQ(out.bars.bars, official_bars);
  EXPECT_EQ(read_file(instrument_ / "de225d_1m.bin"), bin);
  EXPECT_EQ(read_file(instrument_ / "data_meta.json"), meta_text);
  EXPECT_EQ(local_db::testing::dump_rows(conn_), db);
}

// The join marks the timeframes as stale before it saves the bars and registers rows last. A
// failure at either of the first two steps therefore returns the loaded series, leaves the stored
// one as it was and adds no rows.
TEST_F(WarmupJoin, JoinFailuresKeepTheLoadedSeries) {
  const auto warm = minutes(kBoundary - 10 * kMinute, 10);
  const auto official_bars = minutes(kBoundary, 20);
  save(warmup_, warm);
  save(instrument_ / "de225d_1m.bin", official_bars);
  const std::string bin = read_file(instrument_ / "de225d_1m.bin");
  official(official_bars, "first");

  // The stale mark cannot be read: nothing else is tried.
  write_file(instrument_ / "data_meta.json", "{not json");
  {
    kovalin::testing::LogCapture log;
    auto out = join_at_startup(conn_, warmup_, instrument_, Bars1mCache::from_bars(official_bars));
    EXPECT_FALSE(out.joined);
    EXPECT_EQ(out.bars.bars, official_bars);
    EXPECT_THAT(
        log.text(),
        HasSubstr("warning kovalin::warmup_join: 上位足の作り直しの印を書けない（つながない）: "));
    EXPECT_EQ(read_file(instrument_ / "de225d_1m.bin"), bin);
  }

  // The save fails (its temporary file cannot be made): the mark stays.
  data_loader::DataMeta meta;
  meta.tf_rule_version = 3;
  ASSERT_TRUE(data_loader::save_meta(instrument_, meta));
  // A directory that is not empty takes the name of the temporary file, so that file can be
  // neither created nor put in place by a plain remove. This makes the save fail without relying
  // on permissions, which would not stop a privileged user.
  fs::create_directories(instrument_ / "de225d_1m.bin.tmp" / "x");
  {
    kovalin::testing::LogCapture log;
    auto out = join_at_startup(conn_, warmup_, instrument_, Bars1mCache::from_bars(official_bars));
    EXPECT_FALSE(out.joined);
    EXPECT_EQ(out.bars.bars, official_bars);
    EXPECT_THAT(log.text(),
                HasSubstr("warning kovalin::warmup_join: "
                          "計算用データをつないだ 1 分足を保存できない（つながない）: "));
    EXPECT_EQ(read_file(instrument_ / "de225d_1m.bin"), bin);
    // The mark is already cleared when the save fails and is not put back. At worst the timeframes
    // are rebuilt once without need; the other order could leave old ones marked as current over a
    // new series.
    EXPECT_THAT(read_file(instrument_ / "data_meta.json"), Not(HasSubstr("tf_rule_version")));
    EXPECT_EQ(rows_before_boundary(), 0);
  }
}

// Registered bars borrow the batch of an official row, so without one nothing is written and the
// result is 0, not an error. Unregistering removes the official rows before the boundary and
// nothing else.
TEST_F(WarmupJoin, RegisterNeedsAnOfficialRowAndUnregisterKeepsUserRows) {
  const auto warm = minutes(kBoundary - 3 * kMinute, 3);
  exec("INSERT INTO bar_sources VALUES (1703835000, 'user', 'u1')");
  auto none = register_sources(conn_, warm);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(rows_before_boundary(), 0);

  // The later minute is inserted first, so insertion order would pick 'o2' while the earliest time
  // picks 'o1'. The user row lies before the boundary and registration still writes its rows: the
  // refusal over user bars belongs to the callers, not to this step.
  exec(
      "INSERT INTO bar_sources VALUES (1703835120, 'official', 'o2');"
      "INSERT INTO bar_sources VALUES (1703835060, 'official', 'o1');"
      "INSERT INTO bar_sources VALUES (1703834000, 'user', 'u0');");
  auto written = register_sources(conn_, warm);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(integer(conn_,
                    "SELECT COUNT(*) FROM bar_sources WHERE batch_id = 'o1' AND "
                    "datetime_i < 1703835000"),
            3);

  auto removed = unregister(conn_);
  ASSERT_TRUE(removed) << removed.error();
  // Of the six rows present, the three just registered go. The user row before the boundary stays,
  // and so do the three rows from the boundary on.
  EXPECT_EQ(*removed, 3);
  EXPECT_THAT(texts(conn_, "SELECT datetime_i || ' ' || source FROM bar_sources ORDER BY 1"),
              ElementsAre("1703834000 user", "1703835000 user", "1703835060 official",
                          "1703835120 official"));
}

// Fills in rows for joined bars that have none. The 400 present rows leave 600 to add, which is
// the number logged, and afterwards all 1,000 share one batch. A second call finds nothing missing
// and returns false.
TEST_F(WarmupJoin, RepairAddsTheMissingRowsOfTheJoinedPart) {
  const auto warm = minutes(kBoundary - 1'000 * kMinute, 1'000);
  const auto official_bars = minutes(kBoundary, 100);
  const auto joined = concat(warm, official_bars);
  save(warmup_, warm);
  official(official_bars, "b1");
  // 400 rows before the boundary; their batch, the earliest official row's,
  // is the one all 1,000 rows get.
  official({warm.begin() + 600, warm.end()}, "w1");

  kovalin::testing::LogCapture log;
  EXPECT_TRUE(repair_sources(conn_, warmup_, joined));
  EXPECT_EQ(log.text(), "info kovalin::warmup_join: 計算用データの出所の欠けを直した: 600 行\n");
  EXPECT_EQ(integer(conn_,
                    "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000 AND "
                    "batch_id = 'w1' AND source = 'official'"),
            1'000);
  EXPECT_EQ(rows_before_boundary(), 1'000);
  // Complete now: nothing more to do.
  EXPECT_FALSE(repair_sources(conn_, warmup_, joined));
}

// Goes through the conditions for a repair one at a time. The official rows are added after the
// first case, so the later refusals cannot be blamed on a missing batch.
TEST_F(WarmupJoin, RepairDoesNothingUnlessThePartIsTheFilesBars) {
  const auto warm = minutes(kBoundary - 10 * kMinute, 10);
  const auto official_bars = minutes(kBoundary, 10);
  const auto joined = concat(warm, official_bars);
  save(warmup_, warm);

  // No official row to take the batch from: nothing written, nothing logged.
  {
    kovalin::testing::LogCapture log;
    EXPECT_FALSE(repair_sources(conn_, warmup_, joined));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(rows_before_boundary(), 0);
  }
  official(official_bars, "b1");

  auto shifted = joined;
  // Moves one bar by 30 seconds, from 7 to 6.5 minutes before the boundary. Count, first time and
  // last time stay the same and the order still holds, so only a comparison of every bar's time
  // can notice it.
  shifted[3].datetime = ct::from_unix_seconds(kBoundary - 7 * kMinute + 30);
  EXPECT_FALSE(repair_sources(conn_, warmup_, official_bars));  // k = 0
  EXPECT_FALSE(repair_sources(conn_, dir_.path() / "missing.bin", joined));
  EXPECT_FALSE(repair_sources(conn_, warmup_, shifted));  // another minute
  EXPECT_FALSE(repair_sources(conn_, warmup_,
                              concat({warm.begin() + 1, warm.end()},
                                     official_bars)));  // count differs
  exec("INSERT INTO bar_sources VALUES (1000, 'user', 'u1')");
  EXPECT_FALSE(repair_sources(conn_, warmup_, joined));  // user bars
  // Takes the user row out again, so that the broken file is the only reason left for the next
  // refusal.
  exec("DELETE FROM bar_sources WHERE source = 'user'");
  // A broken file is left where it is.
  write_file(warmup_, read_file(warmup_) + "x");
  EXPECT_FALSE(repair_sources(conn_, warmup_, joined));
  // Unlike prepare, a repair does not rename a file it cannot read.
  EXPECT_TRUE(fs::exists(warmup_));
  EXPECT_EQ(rows_before_boundary(), 0);
}

// An import of user bars before the boundary needs the range free, so the joined bars are taken
// out of the series in place. That happens only if they equal the file's bars in content;
// otherwise they might be somebody's data, and a warning is logged instead.
TEST_F(WarmupJoin, StripRemovesOnlyAHiddenPartThatIsTheFilesBars) {
  const auto warm = minutes(kBoundary - 10 * kMinute, 10);
  const auto official_bars = minutes(kBoundary, 20);
  const auto joined = concat(warm, official_bars);
  save(warmup_, warm);
  // These five bars run from 30 to 26 minutes before the boundary and meet none of the warm-up
  // bars, which start at 10. Any imported bar before the boundary triggers the removal,
  // overlapping or not.
  const auto user_import = minutes(kBoundary - 30 * kMinute, 5, 37'000);

  auto existing = joined;
  EXPECT_TRUE(strip_for_import(conn_, warmup_, existing, user_import));
  EXPECT_EQ(existing, official_bars);

  // One joined close a tick off: the part is not the file's.
  auto off = joined;
  // Bar 4 was generated at 38,000 + 5 * 4 = 38,020 and now closes at 38,025. Its time is
  // unchanged, so a check of counts and times alone would wrongly remove it.
  off[4].close = zu225_vavivavu::platform::decimal::from_int64(38'000 + 5 * 4 + 5);
  existing = off;
  {
    kovalin::testing::LogCapture log;
    EXPECT_FALSE(strip_for_import(conn_, warmup_, existing, user_import));
    EXPECT_EQ(log.text(),
              "warning kovalin::warmup_join: 境界より前の足が計算用データのファイルと"
              "中身まで同じではないので 外しません\n");
  }
  EXPECT_EQ(existing, off);

  // Nothing to import before the boundary, no file, or bars the user owns
  // there: the part stays, without a word.
  kovalin::testing::LogCapture log;
  existing = joined;
  EXPECT_FALSE(strip_for_import(conn_, warmup_, existing, minutes(kBoundary, 3)));
  EXPECT_FALSE(strip_for_import(conn_, dir_.path() / "missing.bin", existing, user_import));
  exec("INSERT INTO bar_sources VALUES (1000, 'user', 'u1')");
  EXPECT_FALSE(strip_for_import(conn_, warmup_, existing, user_import));
  // One check after three refusals: had any of them touched the series, it would differ here.
  EXPECT_EQ(existing, joined);
  EXPECT_EQ(log.text(), "");
}

// ---------------------------------------------------------------------------
// The running program: the shared state over an instrument folder whose
// official series begins at the boundary, and the warm-up bars before it.

using kovalin::data_import::testing::InstrumentFixture;
using kovalin::data_import::testing::kTfMinutes;
using kovalin::testing::FeedStandIn;
using zu225_vavivavu::engine::aggregator::aggregate_bars;

// The generated days begin before the boundary and end after it, and the split at kBoundary
// separates the warm-up bars from those the program holds. LiveJoin checks that the held part
// begins exactly there, since a join needs that.
kovalin::data_import::testing::FixtureOptions at_the_boundary() {
  kovalin::data_import::testing::FixtureOptions o;
  o.bars.first = {2023, 12, 27};
  o.bars.last = {2024, 1, 5};
  o.split_at = kBoundary;
  o.held = 3'000;
  return o;
}

// Fixture for the running program. The instrument folder, local.db and the loaded state hold only
// the official part at first, and save_warmup puts the missing bars where rejoin_live looks for
// them.
class LiveJoin : public ::testing::Test {
 protected:
  LiveJoin() {
    // EXPECT is used because ASSERT returns from its function and cannot be used in a constructor.
    EXPECT_FALSE(f.before.empty());
    EXPECT_EQ(ct::to_unix_seconds(f.held.front().datetime), kBoundary);
    // Gives the official bars a batch for the warm-up rows to take over;
    // official_rows_before_boundary counts by that same name.
    f.mark_sources(f.held, "official", "pack_1");
  }

  fs::path warmup_path() const { return warmup_path_for(f.state); }
  void save_warmup() {
    fs::create_directories(warmup_path().parent_path());
    ASSERT_TRUE(data_loader::save_bars_binary(warmup_path(), f.before));
  }
  std::optional<uint32_t> tf_rule_on_disk() {
    // An unreadable file and a cleared version both come back as empty, so the failed expectation
    // is what tells them apart. The value in memory is read separately because the two can differ.
    auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
    EXPECT_TRUE(meta) << meta.error();
    return meta ? meta->tf_rule_version : std::nullopt;
  }
  std::optional<uint32_t> tf_rule_in_memory() {
    // The metadata is shared with the program's own tasks, so it is read under its lock. The copy
    // returned stays valid after the lock is released.
    std::lock_guard lock(f.state.meta->lock);
    return f.state.meta->value.tf_rule_version;
  }
  int64_t official_rows_before_boundary() {
    // The database lock ends with this function, so a test can call it between operations that
    // need the connection themselves.
    local_state::DbLock db(*f.state.db);
    return integer(db.conn(),
                   "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000 AND "
                   "source = 'official' AND batch_id = 'pack_1'");
  }

  InstrumentFixture f{at_the_boundary()};
};

// Nothing on disk, in local.db or in memory differs from before.
struct Unchanged {
  // Must come before the snapshots: their initializers run in declaration order and read through
  // it. Creating the object takes the snapshot, so it belongs after the test's setup and before
  // the call under test.
  InstrumentFixture& f;
  std::map<std::string, std::string> files = f.files();
  std::vector<std::string> rows = f.db_rows();
  std::shared_ptr<const Bars1mCache> bars = f.loaded_bars();
  uint64_t seq = f.state.data_seq->load();

  void check() {
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.db_rows(), rows);
    // Compares the shared pointers and not the bars, so replacing the loaded series by an equal
    // copy counts as a change too.
    EXPECT_EQ(f.loaded_bars(), bars);
    EXPECT_EQ(f.state.data_seq->load(), seq);
  }
};

// One timeframe that cannot be saved must not stop the join. The bars, sessions, source rows and
// all timeframes in memory are new, while the 5-minute file keeps its old content; the empty
// version on both sides tells a later start to rebuild.
TEST_F(LiveJoin, RejoinJoinsEverythingAndKeepsACacheThatFailedToSaveStale) {
  save_warmup();
  ASSERT_EQ(f.loaded_tf()->size(), 11u);
  // A directory under the temporary name blocks the save of this one file and leaves the other
  // timeframes alone.
  fs::create_directory(f.tf_path(5).string() + ".tmp");  // 5m cannot be saved
  const std::string old_five = read_file(f.tf_path(5));
  const auto joined = concat(f.before, f.held);

  kovalin::testing::LogCapture log;
  auto r = rejoin_live(f.state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);

  EXPECT_EQ(f.loaded_bars()->bars, joined);
  auto file = data_loader::load_bars_tf(f.bin_path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, joined);
  const auto tf = f.loaded_tf();
  ASSERT_EQ(tf->size(), 11u);
  for (const uint32_t m : kTfMinutes) {
    const auto want = aggregate_bars(joined, m);
    EXPECT_EQ(tf->at(m), want) << m << "m in memory";
    // The file for 5 minutes is compared with its old bytes further down; in memory it must
    // already be the new aggregation like the rest.
    if (m == 5) continue;
    auto stored = data_loader::load_bars_tf(f.tf_path(m));
    ASSERT_TRUE(stored) << m;
    EXPECT_EQ(*stored, want) << m << "m file";
  }
  EXPECT_EQ(read_file(f.tf_path(5)), old_five);
  const std::string text = log.text();
  const std::string failed = "warning kovalin::warmup_join: TF 5m bin save failed: ";
  EXPECT_NE(text.find(failed), std::string::npos) << text;
  // Searches again from just behind the first hit, so a second warning for the same timeframe
  // would fail the test.
  EXPECT_EQ(text.find(failed, text.find(failed) + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("TF 15m"), std::string::npos) << text;
  EXPECT_EQ(tf_rule_in_memory(), std::nullopt);
  EXPECT_EQ(tf_rule_on_disk(), std::nullopt);

  auto sessions = data_loader::load_sessions(f.sessions_path());
  ASSERT_TRUE(sessions) << sessions.error();
  // The expected sessions are computed from the joined bars, which catches a join that leaves the
  // sessions of the official part in place.
  EXPECT_EQ(sessions->size(), data_loader::compute_session_boundaries(joined).size());
  EXPECT_EQ(f.loaded_sessions()->size(), sessions->size());
  EXPECT_EQ(official_rows_before_boundary(), static_cast<int64_t>(f.before.size()));
  const auto visible = server::visible_start_of(f.state);
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible->warmup);
  // The flag that keeps other writers out must be down again, or each later import or update would
  // be refused.
  EXPECT_FALSE(f.state.market_data_writing->load());

  // Joined: the series no longer begins at the boundary and is hidden.
  auto again = rejoin_live(f.state);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST_F(LiveJoin, RejoinWithEveryCacheSavedMarksThemCurrent) {
  save_warmup();
  {
    std::lock_guard lock(f.state.meta->lock);
    // Memory starts without a version, so the value found afterwards must have been set by the
    // join once all files were saved.
    f.state.meta->value.tf_rule_version.reset();
  }
  auto r = rejoin_live(f.state);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(tf_rule_in_memory(), data_loader::kTfRuleVersion);
  EXPECT_EQ(tf_rule_on_disk(), data_loader::kTfRuleVersion);
}

// Two different things make the join step back: another holder of the write guard, and a data
// update in progress. Both give false and not an error, because the join can be tried again later.
TEST_F(LiveJoin, RejoinChangesNothingWhileAnotherOperationHasTheData) {
  save_warmup();
  Unchanged before{f};
  {
    auto guard = server::try_lock_market_data_write(f.state);
    ASSERT_TRUE(guard);
    auto r = rejoin_live(f.state);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    // A refused call must not lower a flag it did not raise; doing so would let a third operation
    // write beside the guard's holder.
    EXPECT_TRUE(f.state.market_data_writing->load());  // still the other's
  }
  f.state.data_update_in_progress->store(true);
  auto r = rejoin_live(f.state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  // With only the update flag set the write guard is free, so a call that takes it before noticing
  // the update has to give it back.
  EXPECT_FALSE(f.state.market_data_writing->load());
  before.check();
  EXPECT_EQ(tf_rule_in_memory(), data_loader::kTfRuleVersion);
}

TEST_F(LiveJoin, RejoinLeavesTheRangeToUserBars) {
  save_warmup();
  // The user's row is on the first warm-up minute, although those bars are not loaded. Ownership
  // is read from the source rows, not from the series in memory.
  f.mark_sources(std::vector<OhlcBar>{f.before.front()}, "user", "mine");
  Unchanged before{f};
  auto r = rejoin_live(f.state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  before.check();
  EXPECT_FALSE(f.state.market_data_writing->load());
}

TEST_F(LiveJoin, RejoinOfAShownJoinedSeriesOnlyHidesItsWarmupPart) {
  // The series holds the warm-up bars already, shown because the file was
  // missing when the visible start was computed.
  const auto joined = concat(f.before, f.held);
  f.state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(joined));
  // Puts a visible start in place that does not treat the early bars as warm-up, which the
  // assertion below confirms before the join is asked to change it.
  f.state.visible_start->value = zu225_vavivavu::models::visible_range::VisibleStart::compute(
      true, ct::to_unix_seconds(joined.front().datetime), true);
  ASSERT_FALSE(f.state.visible_start->value->warmup);
  save_warmup();
  const auto files = f.files();
  const auto tf = f.loaded_tf();
  const uint64_t seq = f.state.data_seq->load();

  auto r = rejoin_live(f.state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const auto visible = server::visible_start_of(f.state);
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible->warmup);
  EXPECT_EQ(f.loaded_bars()->bars, joined);
  EXPECT_EQ(*f.loaded_tf(), *tf);
  // The counter rises although the bars are the same, since what is visible of them has changed.
  // No file is rewritten for that.
  EXPECT_GT(f.state.data_seq->load(), seq);
  EXPECT_EQ(f.files(), files);

  // Hidden already: nothing more to do.
  auto again = rejoin_live(f.state);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST_F(LiveJoin, TimeframeMarkers) {
  const std::string on_disk = read_file(f.meta_path());
  // With false the version is cleared in memory only. The file is left as it was, so marking it
  // stale has to be done by whoever replaces the series.
  finish_tf_rebuild(f.state, false);
  EXPECT_EQ(read_file(f.meta_path()), on_disk);
  EXPECT_EQ(tf_rule_in_memory(), std::nullopt);

  // Stale on the disk, as a replacement of the series leaves the caches.
  {
    auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
    ASSERT_TRUE(meta) << meta.error();
    meta->tf_rule_version.reset();
    ASSERT_TRUE(data_loader::save_meta(f.state.instrument_dir, *meta));
  }
  // With true the version goes to the disk and to memory. The file was cleared just above, so the
  // value read back was written by this call.
  finish_tf_rebuild(f.state, true);
  EXPECT_EQ(tf_rule_on_disk(), data_loader::kTfRuleVersion);
  EXPECT_EQ(tf_rule_in_memory(), data_loader::kTfRuleVersion);

  // The file cannot be written: the end of a rebuild still sets memory, with
  // a warning.
  fs::remove(f.meta_path());
  // A directory in place of the metadata file makes both reading and writing it fail. The caches
  // in memory are right even so, and the only loss is another rebuild at the next start.
  fs::create_directory(f.meta_path());
  {
    std::lock_guard lock(f.state.meta->lock);
    f.state.meta->value.tf_rule_version.reset();
  }
  kovalin::testing::LogCapture log;
  finish_tf_rebuild(f.state, true);
  EXPECT_EQ(tf_rule_in_memory(), data_loader::kTfRuleVersion);
  EXPECT_THAT(log.text(), HasSubstr("warning kovalin::warmup_join: "
                                    "上位足の作り直しの印を戻せない（次の起動で作り直す）: "));
}

// ---------------------------------------------------------------------------
// Downloads from a stand-in for the update host.

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Adds a file to download to the running program of LiveJoin. The bytes are encoded from the
// fixture's own early bars, so a successful download can be joined and compared with the expected
// series.
class Download : public LiveJoin {
 protected:
  Download() {
    // Written to a separate temporary directory, so that preparing the download does not create
    // the file whose absence makes a download start.
    const fs::path staged = dir_.path() / "staged.bin";
    EXPECT_TRUE(data_loader::save_bars_binary(staged, f.before));
    warmup_bytes = read_file(staged);
    warmup_sha = platform::sha256::hex_digest(warmup_bytes);
  }

  /// Posts to `pool`, so that a test can wait for the task by joining it.
  static blocking_pool::Post on(boost::asio::thread_pool& pool) {
    // Captures the pool by reference, so the pool must outlive the returned function. The tests
    // keep both in one scope and join the pool before leaving it.
    return [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
  }

  /// Starts a download on a pool of its own and waits for the task to end.
  void spawn_and_wait(std::optional<std::string> url, std::optional<std::string> sha) {
    boost::asio::thread_pool pool(1);
    spawn_fetch_if_needed(f.state, std::move(url), std::move(sha), on(pool));
    // Waits for the posted task, the join that follows the download included. If nothing was
    // posted it returns at once, so the tests for refused starts do not hang.
    pool.join();
  }

  fs::path part_path() const { return warmup_path().string() + ".part"; }

  data_loader::testing::TempDir dir_;
  std::string warmup_bytes;
  std::string warmup_sha;
  const std::string html = "<!doctype html><html><body>maintenance</body></html>";
};

// A file reaches its final name only after the status, the digest and the content have been
// accepted. The cases run in that order against one target, so the checks that it does not exist
// also cover the attempts before.
TEST_F(Download, FetchToChecksTheDigestAndTheContent) {
  FeedStandIn feed({
      {"/gone", {404, "<html>no</html>", "text/html"}},
      {"/html", {200, html, "text/html"}},
      {"/warmup", {200, warmup_bytes}},
  });
  // The folders "a" and "b" do not exist yet; the download has to create them.
  const fs::path target = dir_.path() / "a" / "b" / "de225d_warmup_1m.bin";
  const fs::path part = target.string() + ".part";

  auto gone = fetch_to(feed.url("/gone"), warmup_sha, target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), R"(Network("ZIP ダウンロード失敗: HTTP 404 Not Found"))");

  // Passes the page's own digest, so the digest check succeeds and the content check alone has to
  // refuse it. An error page with a matching digest is still no bar file.
  auto page = fetch_to(feed.url("/html"), platform::sha256::hex_digest(html), target);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(),
            "落とした計算用データの形が正しくない: 計算用データの形が正しくありません");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(target));

  // The digest is compared as text with the lower-case result, so the same value in capitals is a
  // mismatch, and the error shows both spellings.
  auto shouted = fetch_to(feed.url("/warmup"), upper(warmup_sha), target);
  ASSERT_FALSE(shouted);
  EXPECT_EQ(shouted.error(), "Sha256Mismatch { expected: \"" + upper(warmup_sha) +
                                 "\", actual: \"" + warmup_sha + "\" }");
  EXPECT_FALSE(fs::exists(target));

  auto ok = fetch_to(feed.url("/warmup"), warmup_sha, target);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(target), warmup_bytes);
  EXPECT_FALSE(fs::exists(part));
}

// A missing address or digest, an empty one, and a file already in place each end the attempt
// before a request is sent. The count of requests proves it, since the feed would have answered.
TEST_F(Download, NothingStartsWithoutAnEntryOrWhenTheFileIsThere) {
  FeedStandIn feed({{"/warmup", {200, warmup_bytes}}});
  spawn_and_wait(std::nullopt, warmup_sha);
  spawn_and_wait(std::string(), warmup_sha);
  spawn_and_wait(feed.url("/warmup"), std::nullopt);
  spawn_and_wait(feed.url("/warmup"), std::string());
  save_warmup();
  spawn_and_wait(feed.url("/warmup"), warmup_sha);
  EXPECT_EQ(feed.hits("/warmup"), 0u);
}

TEST_F(Download, OneAttemptAtATimeAndAnotherAfterAFailure) {
  // The second list names a path whose answer is held back until release, which lets the test act
  // while a download is in flight.
  FeedStandIn feed({}, {"/warmup"});
  kovalin::testing::LogCapture log;
  {
    boost::asio::thread_pool pool(1);
    spawn_fetch_if_needed(f.state, feed.url("/warmup"), warmup_sha, on(pool));
    // Waits until the first request has arrived; without this the second attempt might start first
    // and the test would depend on timing.
    ASSERT_TRUE(feed.wait_hits("/warmup", 1));
    // Runs on its own pool, so it is not merely queued behind the first. It must return without a
    // request; a second one would be held by the feed and block the join of that pool.
    spawn_and_wait(feed.url("/warmup"), warmup_sha);  // while the first runs
    feed.release("/warmup", {404, "<html>no</html>", "text/html"});
    pool.join();
  }
  EXPECT_EQ(feed.hits("/warmup"), 1u);
  EXPECT_EQ(log.text(),
            "warning kovalin::warmup_join: 計算用データを落とせなかった（次の確認でまた試す）: "
            "Network(\"ZIP ダウンロード失敗: HTTP 404 Not Found\")\n");
  EXPECT_FALSE(fs::exists(warmup_path()));

  boost::asio::thread_pool pool(1);
  spawn_fetch_if_needed(f.state, feed.url("/warmup"), platform::sha256::hex_digest(html),
                        on(pool));
  // The count reaching 2 shows that the failed attempt gave up its claim, so a later check can try
  // again. This one fails on its content, after the digest has matched.
  ASSERT_TRUE(feed.wait_hits("/warmup", 2));
  feed.release("/warmup", {200, html, "text/html"});
  pool.join();
  EXPECT_THAT(log.text(), HasSubstr("落とした計算用データの形が正しくない: "
                                    "計算用データの形が正しくありません\n"));
  EXPECT_FALSE(fs::exists(part_path()));
}

// The task that fetched the file also calls the join, so once the pool has ended the bars are
// loaded and the timeframes marked as current, with no restart between.
TEST_F(Download, ADownloadedFileIsJoinedAtOnce) {
  FeedStandIn feed({{"/warmup", {200, warmup_bytes}}});
  kovalin::testing::LogCapture log;
  spawn_and_wait(feed.url("/warmup"), warmup_sha);
  EXPECT_EQ(read_file(warmup_path()), warmup_bytes);
  EXPECT_EQ(f.loaded_bars()->bars, concat(f.before, f.held));
  EXPECT_EQ(tf_rule_in_memory(), data_loader::kTfRuleVersion);
  EXPECT_THAT(log.text(), HasSubstr("info kovalin::warmup_join: 計算用データを落とした: " +
                                    warmup_path().string() + "\n"));
  EXPECT_THAT(log.text(),
              HasSubstr("info kovalin::warmup_join: "
                        "計算用データをつないだ・または下限を求め直した（落とした直後）\n"));
}

TEST_F(Download, ADownloadWhileTheDataIsBusyIsJoinedLater) {
  FeedStandIn feed({{"/warmup", {200, warmup_bytes}}});
  // The snapshot comes before the download and must still hold after it, even though the warm-up
  // file has appeared. That file is therefore not among those compared; the series, its metadata
  // and its rows are what must stay.
  Unchanged before{f};
  // Held until the end of the test, so the download itself succeeds and only the join after it is
  // turned away. The file remains for a later attempt.
  auto guard = server::try_lock_market_data_write(f.state);
  ASSERT_TRUE(guard);
  kovalin::testing::LogCapture log;
  spawn_and_wait(feed.url("/warmup"), warmup_sha);
  EXPECT_TRUE(fs::exists(warmup_path()));
  EXPECT_THAT(log.text(), HasSubstr("info kovalin::warmup_join: "
                                    "計算用データは今はつながない（次の起動で確かめる）\n"));
  before.check();
}

}  // namespace
}  // namespace kovalin::warmup_join
