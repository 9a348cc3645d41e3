#include "data_dir_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_loader/temp_dir.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using namespace kovalin::data_dir_config;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(MarketFile, NamesAreMatchedExactly) {
  for (const char* yes : {"de225d_1m.bin", "de225d_5m.bin", "de225d_1s.bin", "de225d_.bin",
                          "data_meta.json", "session_boundaries.json"}) {
    EXPECT_TRUE(is_market_file(yes)) << yes;
  }
  for (const char* no : {"manifest.json", "DE225D_1m.bin", "de225d_1m.BIN", "de225d_1m.bin.tmp",
                         "notes.txt", "Data_meta.json", "de225d.bin", ""}) {
    EXPECT_FALSE(is_market_file(no)) << no;
  }
}

TEST(DefaultRoot, VariableThenShellFolders) {
  EnvGuard env;
  FakeShell shell;
  shell.local_data = "/shell/local";
  shell.app_local_data = "/shell/local/jp.app";

  env.set("LOCALAPPDATA", "/env/local");
  EXPECT_EQ(localappdata_market_data_dir(nullptr), fs::path("/env/local/Kovalin/data"));
  EXPECT_EQ(default_market_data_dir(&shell), fs::path("/env/local/Kovalin/data"));

  // set but empty: the shell decides; without a shell there is none
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(localappdata_market_data_dir(&shell), fs::path("/shell/local/Kovalin/data"));
  EXPECT_EQ(localappdata_market_data_dir(nullptr), std::nullopt);
  shell.local_data.reset();
  EXPECT_EQ(localappdata_market_data_dir(&shell), fs::path("/shell/local/jp.app/data"));
  shell.app_local_data.reset();
  EXPECT_EQ(localappdata_market_data_dir(&shell), std::nullopt);

  // not valid UTF-8 counts as unset
  env.set("LOCALAPPDATA", "/bad\xff");
  EXPECT_EQ(localappdata_market_data_dir(nullptr), std::nullopt);
}

TEST(HasMarketData, RootOrOneLevelOfRealSubfolders) {
  TempDir t;
  const fs::path root = t.path() / "root";
  EXPECT_FALSE(has_market_data_under_root(root));  // missing
  fs::create_directories(root / "a" / "b");
  EXPECT_FALSE(has_market_data_under_root(root));
  write_file(root / "a" / "b" / "de225d_1m.bin", "x");  // two levels down: not seen
  EXPECT_FALSE(has_market_data_under_root(root));

  fs::create_directories(t.path() / "elsewhere");
  write_file(t.path() / "elsewhere" / "de225d_1m.bin", "x");
  fs::create_directory_symlink(t.path() / "elsewhere", root / "link");
  EXPECT_FALSE(has_market_data_under_root(root));  // a linked folder does not count

  write_file(root / "a" / "de225d_1m.bin", "x");  // any subfolder name
  EXPECT_TRUE(has_market_data_under_root(root));

  const fs::path flat = t.path() / "flat";
  fs::create_directories(flat);
  write_file(flat / "de225d_1m.bin", "");
  EXPECT_TRUE(has_market_data_under_root(flat));
}

class InstrumentMigration : public ::testing::Test {
 protected:
  TempDir t;
  fs::path root = t.path();
  fs::path zi = t.path() / "zi225";
};

TEST_F(InstrumentMigration, MovesExactlyTheMarketFilesOfAFlatRoot) {
  write_file(root / "de225d_1m.bin", "one");
  write_file(root / "de225d_5m.bin", "five");
  write_file(root / "data_meta.json", "{}");
  write_file(root / "manifest.json", "{}");
  write_file(root / "notes.txt", "mine");
  fs::create_directories(root / "sub");
  write_file(root / "sub" / "de225d_15m.bin", "deep");
  write_file(t.path() / "de225d_link_target", "l");
  fs::create_symlink(t.path() / "de225d_link_target", root / "de225d_30m.bin");

  const auto out = migrate_to_instrument_layout(root, "zi225");
  EXPECT_TRUE(out.performed);
  EXPECT_TRUE(out.failures.empty());
  auto moved = out.moved_files;
  std::sort(moved.begin(), moved.end());
  EXPECT_THAT(moved, ElementsAre("data_meta.json", "de225d_1m.bin", "de225d_5m.bin"));
  EXPECT_EQ(read_file(zi / "de225d_1m.bin"), "one");
  EXPECT_EQ(read_file(zi / "de225d_5m.bin"), "five");
  EXPECT_FALSE(fs::exists(root / "de225d_1m.bin"));
  EXPECT_FALSE(fs::exists(root / "data_meta.json"));
  EXPECT_TRUE(fs::exists(root / "manifest.json"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "de225d_30m.bin"));  // only plain files move
  EXPECT_TRUE(fs::exists(root / "sub" / "de225d_15m.bin"));
}

TEST_F(InstrumentMigration, NothingToDo) {
  // already migrated: market files in the root stay where they are
  fs::create_directories(zi);
  write_file(zi / "de225d_1m.bin", "new");
  write_file(root / "de225d_1m.bin", "old");
  write_file(root / "de225d_5m.bin", "old");
  auto out = migrate_to_instrument_layout(root, "zi225");
  EXPECT_FALSE(out.performed);
  EXPECT_TRUE(out.moved_files.empty());
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(read_file(zi / "de225d_1m.bin"), "new");
  EXPECT_TRUE(fs::exists(root / "de225d_5m.bin"));

  // no instrument name, a missing root, a root without market files
  EXPECT_FALSE(migrate_to_instrument_layout(root, "").performed);
  EXPECT_FALSE(migrate_to_instrument_layout(root / "none", "zi225").performed);
  const fs::path other = t.path() / "other";
  fs::create_directories(other);
  write_file(other / "manifest.json", "{}");
  out = migrate_to_instrument_layout(other, "zi225");
  EXPECT_FALSE(out.performed);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_FALSE(fs::exists(other / "zi225"));
}

TEST_F(InstrumentMigration, AnInstrumentFolderThatCannotBeMadeIsAFailure) {
  write_file(root / "de225d_1m.bin", "one");
  write_file(zi, "a file where the folder should be");
  const auto out = migrate_to_instrument_layout(root, "zi225");
  EXPECT_TRUE(out.performed);
  EXPECT_TRUE(out.moved_files.empty());
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].first, zi.string());
  EXPECT_TRUE(fs::exists(root / "de225d_1m.bin"));
}

TEST(NormalizePath, LowerCaseForwardSlashesNoTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\A\\OneDrive\\Kovalin\\Data\\", "c:/users/a/onedrive/kovalin/data"},
      {"/Home/X//", "/home/x"},
      {"/Daten/ÄÖÜ/ΣΑΣ/Данные", "/daten/äöü/σας/данные"},
      {"/データ/ＡＢ", "/データ/ａｂ"},
      {"///", ""},
      {"/bad\xff/X", "/bad\xEF\xBF\xBD/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path_str(in), want) << in;
}

TEST(CopyWithVerify, CopiesAndReportsTheStepThatFailed) {
  TempDir t;
  write_file(t.path() / "src.bin", std::string(200000, 'x'));
  write_file(t.path() / "dst.bin", "old content that is longer than nothing");
  ASSERT_TRUE(copy_with_verify(t.path() / "src.bin", t.path() / "dst.bin"));
  EXPECT_EQ(read_file(t.path() / "dst.bin"), std::string(200000, 'x'));

  auto r = copy_with_verify(t.path() / "src.bin", t.path() / "no" / "dst.bin");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("copy failed: "));
  fs::create_directories(t.path() / "dir");
  r = copy_with_verify(t.path() / "src.bin", t.path() / "dir");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("copy failed: "));
  r = copy_with_verify(t.path() / "missing.bin", t.path() / "x.bin");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("copy failed: "));
}

}  // namespace
