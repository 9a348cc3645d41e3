#include "data_loader/availability.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using kovalin::data_loader::check_data_availability;
using kovalin::data_loader::DataAvailability;
using kovalin::data_loader::kDataMissingHint;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using Names = std::vector<std::string>;

class Availability : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path folder = root.path() / "zi225";
};

TEST_F(Availability, HintIsTheExactTextOf288Bytes) {
  EXPECT_EQ(kDataMissingHint.size(), 288u);
  EXPECT_EQ(kDataMissingHint,
            "相場データが見つかりません。「データ」タブの「配布データ更新」で「更新を確認」→「更新"
            "を適用」を押すと公式データを取得できます。準備が完了したら Kovalin "
            "を終了し、もう一度起動すると反映されます。");
}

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
  EXPECT_EQ(DataAvailability::missing("zi225", "/data/zi225/", {}).market_root_dir, "/data");
  EXPECT_EQ(DataAvailability::missing("zi225", "/data/zi225", {}).market_root_dir, "/data");
}

TEST_F(Availability, SetupSummaryReplacesTheHintOnlyOnAFirstLaunch) {
  const auto missing = check_data_availability(folder, "zi225");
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
  DataAvailability ready;
  ready.ready = true;
  EXPECT_EQ(json::to_text(json::to_value(ready)),
            R"({"data_dir":"","data_dir_exists":false,"hint":"","instrument_id":"",)"
            R"("is_first_launch":false,"market_root_dir":"","missing_files":[],"ready":true})");
}

}  // namespace
