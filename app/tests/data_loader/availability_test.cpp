/*
 * Checks how a market data folder is judged ready for use, first by which files are present and
 * then by whether the minute file yields bars. The presence check builds a record holding the
 * missing names, a hint and the folder paths. A setup step may replace the hint, and the bar count
 * can then turn a ready record into one that is not ready. The later tests chain these steps
 * through one helper that loads the minute file, checks presence and passes on the number of bars.
 * Tests work inside a temporary directory whose data folder they create themselves when they need
 * it.
 */
#include "data_loader/availability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../fifo_partner.hpp"
#include "data_loader/bar_files.hpp"
#include "temp_dir.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using kovalin::data_loader::check_data_availability;
using kovalin::data_loader::DataAvailability;
using kovalin::data_loader::kDataMissingHint;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using Names = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no files carry over. The root must be declared
// before the folder, because members are initialised in declaration order and the folder path is
// derived from the root. Only the path is set here; a test that wants the folder must create it.
class Availability : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path folder = root.path() / "zi225";
};

// The size counts UTF-8 bytes, not characters, and each Japanese character here takes three. Any
// change of wording must update both expectations.
TEST_F(Availability, HintIsTheExactTextOf288Bytes) {
  EXPECT_EQ(kDataMissingHint.size(), 288u);
  EXPECT_EQ(kDataMissingHint,
            "相場データが見つかりません。「データ」タブの「配布データ更新」で「更新を確認」→「更新"
            "を適用」を押すと公式データを取得できます。準備が完了したら Kovalin "
            "を終了し、もう一度起動すると反映されます。");
}

// Both files are put in place first, so the single message about the instrument can only come from
// the id. The match is exact: upper case, an extra digit and an empty id are all refused. Whether
// the folder exists is still reported truthfully.
TEST_F(Availability, OtherInstrumentsAreNotSupportedWithoutLookingForFiles) {
  std::filesystem::create_directory(folder);
  write_file(folder / "de225d_1m.bin", "");
  write_file(folder / "session_boundaries.json", "[]");
  for (const char* id : {"ZI225", "zi2250", ""}) {
    const auto a = check_data_availability(folder, id);
    EXPECT_FALSE(a.ready) << id;
    EXPECT_EQ(a.instrument_id, id);
    EXPECT_EQ(a.missing_files, Names{"instrument '" + std::string(id) + "' is not supported yet"});
    EXPECT_EQ(a.hint, kDataMissingHint);
    EXPECT_TRUE(a.data_dir_exists);
  }
  EXPECT_FALSE(check_data_availability(root.path() / "none", "ZI225").data_dir_exists);
}

TEST_F(Availability, ListsWhatIsMissingInOrder) {
  const auto absent = check_data_availability(folder, "zi225");
  EXPECT_FALSE(absent.ready);
  // The extra parentheses stop the preprocessor from taking the comma inside the braces as a macro
  // argument separator.
  EXPECT_EQ(absent.missing_files, (Names{"de225d_1m.bin", "session_boundaries.json"}));
  EXPECT_FALSE(absent.data_dir_exists);
  EXPECT_EQ(absent.hint, kDataMissingHint);
  EXPECT_EQ(absent.data_dir, folder.string());
  EXPECT_EQ(absent.market_root_dir, root.path().string());

  std::filesystem::create_directory(folder);
  const auto empty = check_data_availability(folder, "zi225");
  EXPECT_EQ(empty.missing_files, (Names{"de225d_1m.bin", "session_boundaries.json"}));
  EXPECT_TRUE(empty.data_dir_exists);

  write_file(folder / "de225d_1m.bin", "");
  const auto bars_only = check_data_availability(folder, "zi225");
  EXPECT_FALSE(bars_only.ready);
  EXPECT_EQ(bars_only.missing_files, Names{"session_boundaries.json"});
  EXPECT_TRUE(bars_only.data_dir_exists);
  EXPECT_FALSE(bars_only.is_first_launch);
}

TEST_F(Availability, ReadyWhenBothAreThereWhateverTheyAre) {
  std::filesystem::create_directory(folder);
  write_file(folder / "de225d_1m.bin", "");
  // anything at the path counts
  std::filesystem::create_directory(folder / "session_boundaries.json");
  const auto a = check_data_availability(folder, "zi225");
  EXPECT_TRUE(a.ready);
  EXPECT_TRUE(a.missing_files.empty());
  EXPECT_EQ(a.hint, "");
  EXPECT_FALSE(a.is_first_launch);
  EXPECT_TRUE(a.data_dir_exists);
  EXPECT_EQ(a.instrument_id, "zi225");
  EXPECT_EQ(a.data_dir, folder.string());
  EXPECT_EQ(a.market_root_dir, root.path().string());
}

TEST_F(Availability, RootIsTheFolderItselfWhenItHasNoParent) {
  EXPECT_EQ(DataAvailability::missing("zi225", "/", {}).market_root_dir, "/");
  // A plain parent_path of "/data/zi225/" would give "/data/zi225", so the trailing slash has to
  // be dropped before the parent is taken.
  EXPECT_EQ(DataAvailability::missing("zi225", "/data/zi225/", {}).market_root_dir, "/data");
  EXPECT_EQ(DataAvailability::missing("zi225", "/data/zi225", {}).market_root_dir, "/data");
}

TEST_F(Availability, SetupSummaryReplacesTheHintOnlyOnAFirstLaunch) {
  const auto missing = check_data_availability(folder, "zi225");
  // with_setup returns a new record and leaves its source alone, which is why the same record can
  // serve both calls and the final comparison.
  const auto kept = missing.with_setup("初回の案内", false);
  EXPECT_EQ(kept.hint, kDataMissingHint);
  EXPECT_FALSE(kept.is_first_launch);
  const auto first = missing.with_setup("初回の案内", true);
  EXPECT_EQ(first.hint, "初回の案内");
  EXPECT_TRUE(first.is_first_launch);
  EXPECT_EQ(first.missing_files, missing.missing_files);
}

TEST_F(Availability, JsonFormHasEveryKeySortedByName) {
  auto a = DataAvailability::missing("zi225", "/m/zi225", {"de225d_1m.bin"});
  a.hint = "h\"";
  EXPECT_EQ(
      json::to_text(json::to_value(a)),
      R"({"data_dir":"/m/zi225","data_dir_exists":false,"hint":"h\"","instrument_id":"zi225",)"
      R"("is_first_launch":false,"market_root_dir":"/m","missing_files":["de225d_1m.bin"],)"
      R"("ready":false})");
  // A default record shows that empty fields are still written, as "" or [], rather than left out.
  DataAvailability ready;
  ready.ready = true;
  EXPECT_EQ(json::to_text(json::to_value(ready)),
            R"({"data_dir":"","data_dir_exists":false,"hint":"","instrument_id":"",)"
            R"("is_first_launch":false,"market_root_dir":"","missing_files":[],"ready":true})");
}

}  // namespace

namespace {

using kovalin::data_loader::load_bars_1m;
using kovalin::data_loader::with_minute_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;

std::vector<kovalin::data_loader::OhlcBar> three_bars() {
  std::vector<kovalin::data_loader::OhlcBar> bars;
  for (int64_t i = 0; i < 3; ++i) {
    // Bars are sixty seconds apart, at 1703900000, 1703900060 and 1703900120.
    bars.push_back(kovalin::data_loader::OhlcBar{
        ct::from_unix_seconds(1'703'900'000 + 60 * i), dec::from_int64(33'000),
        dec::from_int64(33'015), dec::from_int64(32'995), dec::from_int64(33'010), 7});
  }
  return bars;
}

// What the start-up and the reload do: look for the files, read the minutes,
// and let the minutes read decide.
DataAvailability after_reading(const std::filesystem::path& folder) {
  // A failed load and a successful load without bars both become a count of zero, so they take the
  // same path below.
  auto loaded = load_bars_1m(folder / "de225d_1m.bin");
  return with_minute_bars(check_data_availability(folder, "zi225"),
                          loaded ? loaded->bars.size() : 0);
}

TEST_F(Availability, AMinuteFileThatGivesNoBarIsMissingWhateverStandsInItsPlace) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  // Declared outside the loop because the FIFO's partner must stay alive after the placing lambda
  // returns, while the file is being read.
  std::optional<kovalin::testing::FifoPartner> fifo;
  const std::vector<Case> cases = {
      {"FIFO",
       [&fifo](const fs::path& p) {
         // Its writer lets a reader that waited go on, so that a reader
         // without the check fails here instead of hanging.
         fifo.emplace(p);
         ASSERT_TRUE(fifo->made());
       }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"empty", [](const fs::path& p) { write_file(p, ""); }},
      {"truncated",
       [](const fs::path& p) {
         // A failed ASSERT leaves only this lambda, not the test, so the loop would still go on to
         // its checks.
         ASSERT_TRUE(kovalin::data_loader::save_bars_binary(p, three_bars()).has_value());
         fs::resize_file(p, fs::file_size(p) - 20);
       }},
      {"random bytes",
       [](const fs::path& p) {
         std::string noise;
         // The fixed seed makes the same 4096 bytes on every run. It must not be zero, since
         // shifts and xors would then yield zeros forever.
         uint32_t x = 2'463'534'242u;
         for (int i = 0; i < 4'096; ++i) {
           x ^= x << 13;
           x ^= x >> 17;
           x ^= x << 5;
           noise.push_back(static_cast<char>(x & 0xFF));
         }
         write_file(p, noise);
       }},
      {"no bar", [](const fs::path& p) {
         ASSERT_TRUE(kovalin::data_loader::save_bars_binary(p, {}).has_value());
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fifo.reset();
    // remove_all deletes a symlink itself and does not follow it, so the device from an earlier
    // case is untouched.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // With this file present, the minute file is the only name that can be listed. Since the
    // presence check accepts anything at the path, the refusal has to come from the bar count.
    write_file(folder / "session_boundaries.json", "[]");
    c.place(folder / "de225d_1m.bin");
    const DataAvailability a = after_reading(folder);
    EXPECT_FALSE(a.ready);
    EXPECT_EQ(a.missing_files, Names{"de225d_1m.bin"});
    EXPECT_EQ(a.hint, kDataMissingHint);
    EXPECT_EQ(a.data_dir, folder.string());
  }
  fifo.reset();

  // Bars read: ready as before.
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_file(folder / "session_boundaries.json", "[]");
  ASSERT_TRUE(kovalin::data_loader::save_bars_binary(folder / "de225d_1m.bin", three_bars()));
  const DataAvailability a = after_reading(folder);
  EXPECT_TRUE(a.ready);
  EXPECT_TRUE(a.missing_files.empty());
}

TEST_F(Availability, AFirstLaunchKeepsItsHintWhenTheMinutesGiveNoBar) {
  // The record is filled in by hand as ready, with no files on disk, so the outcome depends on the
  // record and the count alone.
  DataAvailability first = DataAvailability{};
  first.ready = true;
  first.instrument_id = "zi225";
  first.data_dir = folder.string();
  first = first.with_setup("初回の案内", true);
  const DataAvailability a = with_minute_bars(first, 0);
  EXPECT_FALSE(a.ready);
  EXPECT_TRUE(a.is_first_launch);
  EXPECT_EQ(a.hint, "初回の案内");
  // A record already not ready is left as it is.
  const auto missing = check_data_availability(folder, "zi225");
  // The minute file is already listed here, so adding it again would name it twice.
  EXPECT_EQ(with_minute_bars(missing, 0).missing_files, missing.missing_files);
}

}  // namespace
