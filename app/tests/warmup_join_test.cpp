#include "warmup_join.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/fixture.hpp"
#include "log_capture.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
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
    out.push_back(
        synthetic::flat_bar(ct::jst_from_unix_seconds(first + static_cast<int64_t>(i) * kMinute),
                            price + 5 * static_cast<int64_t>(i % 200)));
  }
  return out;
}

std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WarmupJoin : public ::testing::Test {
 protected:
  WarmupJoin() {
    fs::create_directories(warmup_dir_);
    fs::create_directories(instrument_);
  }

  void save(const fs::path& path, const std::vector<OhlcBar>& bars) {
    auto r = data_loader::save_bars_binary(path, bars);
    ASSERT_TRUE(r) << r.error();
  }
  void exec(const std::string& batch) { local_db::testing::exec(conn_, batch); }
  /// Official rows of batch `batch` for every bar.
  void official(const std::vector<OhlcBar>& bars, const std::string& batch) {
    std::vector<local_db::BarSourceRow> rows;
    for (const auto& b : bars) rows.push_back({ct::to_unix_seconds(b.datetime), "official", batch});
    auto r = local_db::upsert_bar_sources(conn_, rows);
    ASSERT_TRUE(r) << r.error();
  }
  int64_t rows_before_boundary() {
    return integer(conn_, "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000");
  }

  local_db::testing::TempDir dir_;
  fs::path warmup_dir_ = dir_.path() / "warmup";
  fs::path warmup_ = warmup_dir_ / "de225d_warmup_1m.bin";
  fs::path broken_ = warmup_dir_ / "de225d_warmup_1m.bin.broken";
  fs::path instrument_ = dir_.path() / "root" / "zi225";
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");
};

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
  EXPECT_FALSE(sig_of(good.substr(0, 20)));
  std::string empty = good.substr(0, 32);
  empty[8] = 0;
  EXPECT_FALSE(sig_of(empty));
  // A count so large that its records overflow the length computation.
  std::string huge = good;
  for (int i = 8; i < 16; ++i) huge[i] = '\xff';
  EXPECT_FALSE(sig_of(huge));
  // Version 1: 40-byte records without a volume.
  std::string v1 = good.substr(0, 32);
  v1[4] = 1;
  for (int i = 0; i < 3; ++i) v1 += good.substr(32 + 48 * i, 40);
  EXPECT_EQ(sig_of(v1), (Signature{3, kBoundary - 3 * kMinute, kBoundary - kMinute}));
  EXPECT_FALSE(signature(dir_.path() / "missing.bin"));
}

TEST_F(WarmupJoin, PrepareRenamesABrokenFileAndJoinsNothing) {
  const auto current = minutes(kBoundary, 10);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const auto bytes_of = [&](const std::vector<OhlcBar>& bars) {
    save(warmup_, bars);
    return read_file(warmup_);
  };
  auto same_minute = minutes(kBoundary - 10 * kMinute, 3);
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

TEST_F(WarmupJoin, JoinPutsTheWarmupInFrontAndRegistersIt) {
  const auto warm = minutes(kBoundary - 1'000 * kMinute, 1'000);
  const auto official_bars = minutes(kBoundary, 50'000, 39'000);
  save(warmup_, warm);
  save(instrument_ / "de225d_1m.bin", official_bars);
  data_loader::DataMeta meta;
  meta.tf_rule_version = 3;
  ASSERT_TRUE(data_loader::save_meta(instrument_, meta));
  official({official_bars.begin(), official_bars.begin() + 10}, "first");
  official({official_bars.begin() + 10, official_bars.end()}, "later");

  kovalin::testing::LogCapture log;
  auto out = join_at_startup(conn_, warmup_, instrument_, Bars1mCache::from_bars(official_bars));
  EXPECT_TRUE(out.joined);
  ASSERT_EQ(out.bars.size(), 51'000u);
  EXPECT_EQ(out.bars.bars.front(), warm.front());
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
  exec("INSERT INTO bar_sources VALUES (1000, 'user', 'u1')");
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
    EXPECT_THAT(read_file(instrument_ / "data_meta.json"), Not(HasSubstr("tf_rule_version")));
    EXPECT_EQ(rows_before_boundary(), 0);
  }
}

TEST_F(WarmupJoin, RegisterNeedsAnOfficialRowAndUnregisterKeepsUserRows) {
  const auto warm = minutes(kBoundary - 3 * kMinute, 3);
  exec("INSERT INTO bar_sources VALUES (1703835000, 'user', 'u1')");
  auto none = register_sources(conn_, warm);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(rows_before_boundary(), 0);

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
  EXPECT_EQ(*removed, 3);
  EXPECT_THAT(texts(conn_, "SELECT datetime_i || ' ' || source FROM bar_sources ORDER BY 1"),
              ElementsAre("1703834000 user", "1703835000 user", "1703835060 official",
                          "1703835120 official"));
}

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
  shifted[3].datetime = ct::from_unix_seconds(kBoundary - 7 * kMinute + 30);
  EXPECT_FALSE(repair_sources(conn_, warmup_, official_bars));  // k = 0
  EXPECT_FALSE(repair_sources(conn_, dir_.path() / "missing.bin", joined));
  EXPECT_FALSE(repair_sources(conn_, warmup_, shifted));  // another minute
  EXPECT_FALSE(repair_sources(conn_, warmup_,
                              concat({warm.begin() + 1, warm.end()},
                                     official_bars)));  // count differs
  exec("INSERT INTO bar_sources VALUES (1000, 'user', 'u1')");
  EXPECT_FALSE(repair_sources(conn_, warmup_, joined));  // user bars
  exec("DELETE FROM bar_sources WHERE source = 'user'");
  // A broken file is left where it is.
  write_file(warmup_, read_file(warmup_) + "x");
  EXPECT_FALSE(repair_sources(conn_, warmup_, joined));
  EXPECT_TRUE(fs::exists(warmup_));
  EXPECT_EQ(rows_before_boundary(), 0);
}

}  // namespace
}  // namespace kovalin::warmup_join
