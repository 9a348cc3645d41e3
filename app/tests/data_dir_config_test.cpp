/*
 * Checks data-folder handling end to end on real temporary folders: which file names count as
 * market data, how a tree is moved or copied between roots, and when a move is recommended. The
 * move tests take a sorted listing of a tree before and after the call, so a failed move must
 * leave both sides exactly equal. Failures are brought about either by obstacles on disk or by
 * replacing one operation in the FileOps handed to the move. The marker tests write settings
 * through a real database and read them back, and the recommendation tests add a fixed clock and
 * redirected environment variables, so that ages and default folders are known.
 */
#include "data_dir_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <regex>

#include "data_loader/temp_dir.hpp"
#include "fifo_partner.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using namespace kovalin::data_dir_config;
namespace local_db = kovalin::local_db;
using kovalin::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Clock = std::chrono::system_clock;

/// Every path under `root` (folders with a trailing "/") and every file's
/// contents, to show that a tree did not change.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  // A missing root and an empty one both give an empty list, so tests that care about the
  // difference also ask whether the folder exists.
  if (!fs::exists(root)) return out;
  // The iterator does not descend into linked folders by default, while is_directory() follows the
  // link. A link to a folder is therefore listed as "name/" with nothing below it.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable and lets
  // ElementsAre spell out the result.
  std::sort(out.begin(), out.end());
  return out;
}

// Bar files need the prefix "de225d_" and the ending ".bin", with nothing required between them:
// "de225d_.bin" passes, while "de225d.bin" lacks the underscore. The two JSON names must match
// whole, and letter case counts throughout.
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

// Walks down the order of sources by removing one at a time: the environment variable, then the
// shell's local folder, then its app folder, then no default at all.
TEST(DefaultRoot, VariableThenShellFolders) {
  EnvGuard env;
  FakeShell shell;
  shell.local_data = "/shell/local";
  shell.app_local_data = "/shell/local/jp.app";

  env.set("LOCALAPPDATA", "/env/local");
  EXPECT_EQ(localappdata_market_data_dir(nullptr), fs::path("/env/local/Kovalin/data"));
  // the variable comes before the shell's folders
  EXPECT_EQ(localappdata_market_data_dir(&shell), fs::path("/env/local/Kovalin/data"));

  // set but empty: the shell decides; without a shell there is none
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(localappdata_market_data_dir(&shell), fs::path("/shell/local/Kovalin/data"));
  EXPECT_EQ(localappdata_market_data_dir(nullptr), std::nullopt);
  shell.local_data.reset();
  // The app folder already belongs to the program, so just "data" is appended here, where the two
  // shared folders get "Kovalin/data".
  EXPECT_EQ(localappdata_market_data_dir(&shell), fs::path("/shell/local/jp.app/data"));
  shell.app_local_data.reset();
  EXPECT_EQ(localappdata_market_data_dir(&shell), std::nullopt);

  // not valid UTF-8 counts as unset
  env.set("LOCALAPPDATA", "/bad\xff");
  EXPECT_EQ(localappdata_market_data_dir(nullptr), std::nullopt);
}

// The cases build on one another in a single root, so each false result must hold with everything
// created before it still in place.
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
  // The link's target does hold a market file directly, so being a link is the one reason left for
  // it not to count.
  fs::create_directory_symlink(t.path() / "elsewhere", root / "link");
  EXPECT_FALSE(has_market_data_under_root(root));  // a linked folder does not count

  write_file(root / "a" / "de225d_1m.bin", "x");  // any subfolder name
  EXPECT_TRUE(has_market_data_under_root(root));

  const fs::path flat = t.path() / "flat";
  fs::create_directories(flat);
  // An empty file is enough: the name decides, not the contents.
  write_file(flat / "de225d_1m.bin", "");
  EXPECT_TRUE(has_market_data_under_root(flat));
}

// The root is the temporary folder itself, so whatever a test puts straight into t.path() is also
// a candidate for migration. The member t must stay first, because the two paths are initialised
// from it.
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
  // The link's target lies in the root too, but its name has no ".bin" ending, so it is no market
  // file itself and cannot disturb the list of moved files.
  write_file(t.path() / "de225d_link_target", "l");
  fs::create_symlink(t.path() / "de225d_link_target", root / "de225d_30m.bin");

  const auto out = migrate_to_instrument_layout(root, "zi225");
  EXPECT_TRUE(out.performed);
  EXPECT_TRUE(out.failures.empty());
  // The order of moved_files follows no promise, so a copy is sorted before it is compared.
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
  // This file has no namesake in zi225. That it stays shows that the whole migration was skipped,
  // not merely the names that would clash.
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
  // The instrument folder must not be created when there is nothing to put in it; a later run
  // would otherwise find an empty zi225.
  EXPECT_FALSE(fs::exists(other / "zi225"));
}

// "performed" says that a migration was attempted, not that it succeeded: it is true here although
// no file moved. The single failure names the folder that could not be made rather than the files
// waiting for it.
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

// All trailing slashes go, so "///" becomes the empty string. Lower-casing covers full Unicode and
// looks at context: the last Σ of ΣΑΣ becomes ς and the first σ, which a letter-by-letter mapping
// would miss. A byte that is not valid UTF-8 turns into U+FFFD, written here as EF BF BD.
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
  // The target exists already with shorter contents; the copy has to replace them rather than
  // refuse.
  write_file(t.path() / "dst.bin", "old content that is longer than nothing");
  ASSERT_TRUE(copy_with_verify(t.path() / "src.bin", t.path() / "dst.bin"));
  EXPECT_EQ(read_file(t.path() / "dst.bin"), std::string(200000, 'x'));

  // A missing target folder, a folder in the target's place and a missing source all fail in the
  // copy step and share its prefix. "verify failed: " is kept for a copy that ran but whose byte
  // count is wrong.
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

  // A FIFO would hold the copy waiting for a writer, a device would feed it
  // without end: neither is copied, and no target is made.
  kovalin::testing::FifoPartner fifo(t.path() / "pipe.bin");
  ASSERT_TRUE(fifo.made());
  for (const fs::path& from : {fifo.path(), fs::path("/dev/zero")}) {
    auto n = copy_file_counting(from, t.path() / "pipe-copy.bin");
    ASSERT_FALSE(n) << from;
    EXPECT_EQ(n.error(), "通常のファイルではありません") << from;
    EXPECT_FALSE(fs::exists(t.path() / "pipe-copy.bin")) << from;
  }
}

// Two paths are the same folder if their text agrees once extra separators are set aside, or if
// both lead to one folder on disk. The last case needs a file system that tells "Data" from
// "data".
TEST(SameFolder, CaseKeptTrailingSeparatorAsideOrOneFolderOnDisk) {
  TempDir t;
  fs::create_directories(t.path() / "data");
  fs::create_directory_symlink(t.path() / "data", t.path() / "link");
  EXPECT_TRUE(same_folder("/a/b/", "/a/b"));
  EXPECT_TRUE(same_folder("/a//b", "/a/b"));
  EXPECT_FALSE(same_folder("/a/B", "/a/b"));
  EXPECT_FALSE(same_folder("/a/b", "/a/b/c"));
  EXPECT_TRUE(same_folder(t.path() / "link", t.path() / "data/"));
  EXPECT_FALSE(same_folder(t.path() / "Data", t.path() / "data"));
}

// SetUp makes just the source. The target is missing until a test creates it, so a plain move also
// has to make the target root.
class MarketMove : public ::testing::Test {
 protected:
  TempDir t;
  fs::path src = t.path() / "old";
  fs::path dst = t.path() / "new";
  void SetUp() override { fs::create_directories(src); }
  void make_tree() {
    fs::create_directories(src / "zi225" / "sub");
    write_file(src / "zi225" / "de225d_1m.bin", "minute");
    write_file(src / "zi225" / "session_boundaries.json", "{}");
    write_file(src / "zi225" / "sub" / "notes.txt", "deep");
  }
  /// The copy that keeps the old data, as the data-folder change makes it.
  CommittedMove keep_old_copy(const FileOps& ops = system_file_ops()) {
    // The database gets a folder beside the source and the target, so that its files do not show
    // up in a snapshot of either.
    const fs::path state = t.path() / "state";
    fs::create_directories(state);
    auto conn = local_db::init_db(state / "local.db");
    if (!conn) {
      // The fatal ASSERT macros return without a value and cannot be used in a function that
      // returns one, so the failure is recorded and an empty result handed back.
      ADD_FAILURE() << conn.error();
      return {};
    }
    kovalin::local_state::SharedDb db(std::move(*conn));
    return move_market_data_committed(db, state, src, dst, dst.string(), true, {}, ops);
  }
};

// A subfolder is taken as an instrument when it holds de225d_1m.bin, and then it goes whole: its
// notes.txt, its subfolder and its empty folder come along, while the loose notes.txt in the root
// stays. The target folder is merged into, not replaced.
TEST_F(MarketMove, TheInstrumentTreeMovesWholeAndOnlyIt) {
  make_tree();
  fs::create_directories(src / "warmup");
  write_file(src / "warmup" / "de225d_warmup_1m.bin", "warm");  // no minute file: stays
  write_file(src / "manifest.json", "{}");
  write_file(src / "notes.txt", "mine");
  // the target's own zi225: same-named files are replaced, others kept
  fs::create_directories(dst / "zi225");
  write_file(dst / "zi225" / "de225d_1m.bin", "older");
  write_file(dst / "zi225" / "keep.txt", "kept");
  fs::create_directories(src / "zi225" / "empty");

  const auto out = move_market_data(src, dst);
  // A folder is reported as one item with a trailing slash, not file by file.
  EXPECT_THAT(out.moved_items, ElementsAre("zi225/"));
  EXPECT_THAT(out.failures, IsEmpty());
  EXPECT_THAT(out.not_removed, IsEmpty());
  EXPECT_FALSE(fs::exists(src / "zi225"));
  EXPECT_THAT(snapshot(dst), ElementsAre("zi225/", "zi225/de225d_1m.bin=minute", "zi225/empty/",
                                         "zi225/keep.txt=kept", "zi225/session_boundaries.json={}",
                                         "zi225/sub/", "zi225/sub/notes.txt=deep"));
  EXPECT_THAT(snapshot(src), ElementsAre("manifest.json={}", "notes.txt=mine", "warmup/",
                                         "warmup/de225d_warmup_1m.bin=warm"));
}

TEST_F(MarketMove, AFlatSourceMovesItsMarketFilesNotTheManifest) {
  write_file(src / "de225d_1m.bin", "minute");
  write_file(src / "manifest.json", "{}");
  fs::create_directories(dst);
  write_file(dst / "de225d_1m.bin", "same name, older");
  const auto out = move_market_data(src, dst);
  EXPECT_THAT(out.moved_items, ElementsAre("de225d_1m.bin"));
  EXPECT_THAT(out.failures, IsEmpty());
  EXPECT_THAT(snapshot(dst), ElementsAre("de225d_1m.bin=minute"));
  EXPECT_THAT(snapshot(src), ElementsAre("manifest.json={}"));
}

TEST_F(MarketMove, TheSameFolderOrAMissingSourceTouchesNothing) {
  write_file(src / "de225d_1m.bin", "minute");
  const auto before = snapshot(t.path());
  // Both spellings name the source itself, with one and with two trailing separators. Treating
  // either as a different target would copy the data onto itself and then delete the old files.
  for (const fs::path& same : {src / "", fs::path(src.string() + "//")}) {
    const auto out = move_market_data(src, same);
    EXPECT_THAT(out.moved_items, IsEmpty());
    EXPECT_THAT(out.failures, IsEmpty());
  }
  EXPECT_EQ(snapshot(t.path()), before);

  // letter case counts here: another folder, and the data moves
  const fs::path upper = t.path() / "OLD";
  EXPECT_THAT(move_market_data(src, upper).moved_items, ElementsAre("de225d_1m.bin"));
  EXPECT_TRUE(fs::exists(upper / "de225d_1m.bin"));

  // A missing source is no failure, and the target is still created, including its missing parent.
  const auto out = move_market_data(t.path() / "missing", dst / "deep");
  EXPECT_THAT(out.moved_items, IsEmpty());
  EXPECT_THAT(out.failures, IsEmpty());
  EXPECT_TRUE(fs::is_directory(dst / "deep"));
}

// The source files are non-empty and of different lengths (3, 5 and 7 bytes). Which one comes
// second depends on the directory order, so the expected path and size are taken from the recorded
// copy instead of being written out.
TEST_F(MarketMove, AFailedVerifyUndoesEverythingAndLeavesTheTargetAsItWas) {
  write_file(src / "de225d_1m.bin", "one");
  write_file(src / "de225d_5m.bin", "five!");
  write_file(src / "data_meta.json", "{\"m\":1}");
  fs::create_directories(dst / "zi225");
  write_file(dst / "de225d_1m.bin", "the target's own");
  write_file(dst / "zi225" / "de225d_1m.bin", "the target's instrument");
  const auto src_before = snapshot(src);
  const auto dst_before = snapshot(dst);

  std::vector<fs::path> copied;
  FileOps ops = system_file_ops();
  ops.copy = [&](const fs::path& from, const fs::path& to) -> Result<uint64_t> {
    copied.push_back(from);
    auto n = copy_file_counting(from, to);
    // The file on disk is complete; just the reported count is one too low. If the second file is
    // "five!", the move sees 4 bytes against 5 and stops. The count is unsigned, so an empty file
    // here would wrap round to a huge number.
    if (n && copied.size() == 2) return *n - 1;  // a short copy
    return n;
  };
  const auto out = move_market_data(src, dst, ops);
  // The first failure ends the run, so there is one entry in failures and no attempt at the
  // remaining file.
  ASSERT_EQ(copied.size(), 2u);  // the third file is not looked at
  const uint64_t size = fs::file_size(copied[1]);
  EXPECT_THAT(out.moved_items, IsEmpty());
  EXPECT_THAT(out.not_removed, IsEmpty());
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].first, copied[1].string());
  EXPECT_EQ(out.failures[0].second, "verify failed: copied bytes " + std::to_string(size - 1) +
                                        " != source bytes " + std::to_string(size));
  EXPECT_EQ(snapshot(src), src_before);
  EXPECT_EQ(snapshot(dst), dst_before);

  // the keep-old copy undoes the same way
  copied.clear();
  const auto kept = keep_old_copy(ops);
  EXPECT_FALSE(kept.committed);
  EXPECT_THAT(kept.result.moved_items, IsEmpty());
  ASSERT_EQ(kept.result.failures.size(), 1u);
  EXPECT_THAT(kept.result.failures[0].second, StartsWith("verify failed: "));
  EXPECT_EQ(snapshot(dst), dst_before);
}

// The failing file lies two levels down, yet the failure is listed under the top folder being
// moved. Its text keeps the innermost reason with one "copy failed: " prefix, not one for each
// level.
TEST_F(MarketMove, AFailedFolderCopyReportsTheDeepestText) {
  make_tree();
  write_file(src / "de225d_5m.bin", "five");
  FileOps ops = system_file_ops();
  ops.copy = [](const fs::path& from, const fs::path& to) -> Result<uint64_t> {
    if (from.filename() == "notes.txt") return zu225_vavivavu::platform::result::fail("disk full");
    return copy_file_counting(from, to);
  };
  const auto before = snapshot(src);
  const auto out = move_market_data(src, dst, ops);
  EXPECT_THAT(out.moved_items, IsEmpty());
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].first, (src / "zi225").string());
  EXPECT_EQ(out.failures[0].second, "copy failed: disk full");
  EXPECT_EQ(snapshot(src), before);
  EXPECT_THAT(snapshot(dst), IsEmpty());  // the target root itself stays, empty
  // The empty snapshot above would look the same if the target were gone, so its existence is
  // checked separately.
  EXPECT_TRUE(fs::is_directory(dst));
}

// Deleting the old files comes after the copies are in place, so a refusal there no longer undoes
// the move. The item still counts as moved, the leftover goes to not_removed, and the other item
// is deleted as usual.
TEST_F(MarketMove, AnOldFileThatCannotBeDeletedIsListedAndTheCopyStays) {
  make_tree();
  write_file(src / "de225d_1m.bin", "flat");
  FileOps ops = system_file_ops();
  ops.remove = [this](const fs::path& p) {
    // Stands for a file held open elsewhere: one path is refused and the rest are really deleted.
    if (p == src / "de225d_1m.bin") return std::make_error_code(std::errc::device_or_resource_busy);
    return system_file_ops().remove(p);
  };
  LogCapture log;
  const auto out = move_market_data(src, dst, ops);
  EXPECT_THAT(out.moved_items, UnorderedElementsAre("de225d_1m.bin", "zi225/"));
  EXPECT_THAT(out.failures, IsEmpty());
  EXPECT_THAT(out.not_removed, ElementsAre(src / "de225d_1m.bin"));
  EXPECT_EQ(read_file(dst / "de225d_1m.bin"), "flat");
  EXPECT_EQ(read_file(src / "de225d_1m.bin"), "flat");
  EXPECT_FALSE(fs::exists(src / "zi225"));
  EXPECT_THAT(log.text(),
              HasSubstr("warning kovalin::data_dir_config: old market data file could not be "
                        "removed after copy: " +
                        (src / "de225d_1m.bin").string() + " ("));
}

TEST_F(MarketMove, ATargetInsideAFolderThatIsTakenAlongIsRefused) {
  make_tree();
  // The link lies outside the source but leads into it, so comparing path text would not notice
  // that "via-link/new" is inside the folder being copied.
  fs::create_directory_symlink(src / "zi225", t.path() / "via-link");
  const auto before = snapshot(src);
  for (const fs::path& inside :
       {src / "zi225", src / "zi225" / "sub" / "new", t.path() / "via-link" / "new"}) {
    const auto out = move_market_data(src, inside);
    EXPECT_THAT(out.moved_items, IsEmpty()) << inside;
    ASSERT_EQ(out.failures.size(), 1u) << inside;
    EXPECT_EQ(out.failures[0].first, inside.string());
    EXPECT_THAT(out.failures[0].second,
                StartsWith("target lies inside a folder that is taken along: "));
    // Snapshots list folders as well, so this also shows that the refused target was not created
    // inside the source.
    EXPECT_EQ(snapshot(src), before) << inside;
  }
  // the target's instrument folder is the source's own under another name:
  // placing the copies there and deleting the old tree would lose the data
  fs::create_directories(dst);
  fs::create_directory_symlink(src / "zi225", dst / "zi225");
  const auto linked = move_market_data(src, dst);
  EXPECT_THAT(linked.moved_items, IsEmpty());
  ASSERT_EQ(linked.failures.size(), 1u);
  EXPECT_THAT(linked.failures[0].second, StartsWith("target is part of the data being copied: "));
  EXPECT_EQ(snapshot(src), before);
  EXPECT_THAT(snapshot(dst), ElementsAre("zi225/"));  // the link, and no staging folder
  EXPECT_TRUE(fs::is_symlink(dst / "zi225"));

  // inside the source root but beside the instrument folder is fine
  const auto out = move_market_data(src, src / "elsewhere");
  EXPECT_THAT(out.moved_items, ElementsAre("zi225/"));
  EXPECT_EQ(read_file(src / "elsewhere" / "zi225" / "de225d_1m.bin"), "minute");
}

// Here all copies succeed and the failure comes while they are put in place. Files already placed
// have to be taken out again and the older ones they replaced brought back, whichever item came
// first.
TEST_F(MarketMove, AFileThatCannotBePutInPlaceUndoesThePlacedOnes) {
  make_tree();
  write_file(src / "de225d_5m.bin", "five");
  // A file cannot replace a folder, so placing the copied session_boundaries.json is bound to
  // fail.
  fs::create_directories(dst / "zi225" / "session_boundaries.json");  // a folder in the way
  write_file(dst / "de225d_5m.bin", "old five");
  write_file(dst / "zi225" / "de225d_1m.bin", "old minute");
  const auto src_before = snapshot(src);
  const auto dst_before = snapshot(dst);
  const auto out = move_market_data(src, dst);
  EXPECT_THAT(out.moved_items, IsEmpty());
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_THAT(out.failures[0].second, StartsWith("move into place failed: "));
  EXPECT_EQ(snapshot(src), src_before);
  EXPECT_EQ(snapshot(dst), dst_before);
}

TEST_F(MarketMove, KeepOldCopiesAndLeavesTheSource) {
  make_tree();
  write_file(src / "data_meta.json", "{}");
  const auto before = snapshot(src);
  const auto out = keep_old_copy();
  EXPECT_TRUE(out.committed);
  EXPECT_THAT(out.result.moved_items, UnorderedElementsAre("zi225/", "data_meta.json"));
  EXPECT_THAT(out.result.failures, IsEmpty());
  EXPECT_THAT(out.result.not_removed, IsEmpty());
  EXPECT_EQ(snapshot(src), before);
  // Everything in this source is market data or part of an instrument folder, so the target must
  // equal it entry for entry.
  EXPECT_EQ(snapshot(dst), before);
}

// Making the target folder and reading the source folder each have their own prefix: the first
// case has a plain file as the target's parent, the second no source at all.
TEST(CopyDirRecursiveMarket, ErrorTexts) {
  TempDir t;
  write_file(t.path() / "file", "");
  fs::create_directories(t.path() / "src");
  auto r = copy_dir_recursive_market(t.path() / "src", t.path() / "file" / "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("mkdir failed: "));
  r = copy_dir_recursive_market(t.path() / "missing", t.path() / "dst");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("read_dir failed: "));
}

// ---------------------------------------------------------------------------
// Migration marker and data-folder info

local_db::Connection open_db(const fs::path& p) {
  auto c = kovalin::local_db::init_db(p);
  if (!c) {
    ADD_FAILURE() << c.error();
    // There is no connection to return, so the program ends after the reason has been recorded.
    std::abort();
  }
  return std::move(*c);
}

// An absent key gives nullopt, which is not the same as a stored empty string; the marker tests
// rely on the difference.
std::optional<std::string> setting(local_db::Connection& c, std::string_view key) {
  return kovalin::local_db::get_setting(c, key).value();
}

// The cast cuts off whatever the system clock cannot hold, so the one-nanosecond case below needs
// a clock that ticks in nanoseconds.
Clock::time_point at_nanos(int64_t n) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n)));
}

// The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, the fewest that lose
// nothing: 512.3 ms needs six and gives ".512300", while 100 ms gives ".100", not ".1". The offset
// is in seconds, 32,400 being nine hours. Each text is also parsed back to the same instant.
TEST(MigrationTime, FractionAsNeededAndTheOffset) {
  constexpr int64_t kSec = 1'797'206'834;  // 2026-12-14T00:07:14Z
  const std::pair<int64_t, std::string> cases[] = {
      {0, "2026-12-14T09:07:14+09:00"},
      {512'000'000, "2026-12-14T09:07:14.512+09:00"},
      {512'300'000, "2026-12-14T09:07:14.512300+09:00"},
      {1, "2026-12-14T09:07:14.000000001+09:00"},
      {100'000'000, "2026-12-14T09:07:14.100+09:00"},
  };
  for (const auto& [frac, want] : cases) {
    EXPECT_EQ(format_migration_time(at_nanos(kSec * 1'000'000'000 + frac), 32'400), want);
    EXPECT_EQ(parse_migration_time(want), at_nanos(kSec * 1'000'000'000 + frac)) << want;
  }
  // Times before 1970 round down to the whole second: half a second before the epoch is
  // 23:59:59.500 UTC, not a negative fraction. Taking off 19,800 seconds, or 5:30, gives
  // 18:29:59.500.
  EXPECT_EQ(format_migration_time(at_nanos(-500'000'000), -19'800),
            "1969-12-31T18:29:59.500-05:30");
  EXPECT_EQ(parse_migration_time("yesterday"), std::nullopt);
}

TEST(MigrationTime, LocalTimeCarriesTheZonesOffset) {
  // The value is copied into a string at once, because setenv may invalidate the pointer that
  // getenv returned. An unset variable is remembered as such, so that it is not put back as an
  // empty one. In the POSIX form used below the sign is reversed: "JST-9" lies nine hours east of
  // UTC.
  const char* old = ::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  // The text must be made while the zone is switched; the old zone is back before it is compared,
  // so later tests are not affected.
  const std::string text = local_migration_time(at_nanos(1'797'206'834'250'000'000));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(text, "2026-12-14T09:07:14.250+09:00");
}

// The connection is declared after the folder that holds its file. Members are destroyed in
// reverse order, so it goes before the folder does.
class MigrationMarker : public ::testing::Test {
 protected:
  TempDir t;
  local_db::Connection conn = open_db(t.path() / "local.db");
};

TEST_F(MigrationMarker, CompletedAfterFailedKeepsTheDismissedKeys) {
  // Dismissing stores a time and a version besides the state. The two later writes replace the
  // state but must leave both of these alone.
  ASSERT_TRUE(write_migration_dismissed(conn, "2.1.0"));
  const auto dismissed_at = setting(conn, kMigrationDismissedAtKey);
  ASSERT_TRUE(write_migration_failed(conn, "verify failed"));
  EXPECT_EQ(setting(conn, kMigrationStateKey), "failed");
  EXPECT_EQ(setting(conn, kMigrationLastErrorKey), "verify failed");

  const auto before = Clock::now();
  ASSERT_TRUE(write_migration_completed(conn, "/home/a/Documents/Kovalin/data"));
  EXPECT_EQ(setting(conn, kMigrationStateKey), "completed");
  // Completing overwrites the earlier error with an empty string; the key itself remains.
  EXPECT_EQ(setting(conn, kMigrationLastErrorKey), "");
  EXPECT_EQ(setting(conn, kMigrationLegacyPathKey), "/home/a/Documents/Kovalin/data");
  EXPECT_EQ(setting(conn, kMigrationDismissedAtKey), dismissed_at);
  EXPECT_EQ(setting(conn, kMigrationDismissedVersionKey), "2.1.0");

  const std::string completed = setting(conn, kMigrationCompletedAtKey).value();
  // Accepts no fraction or one of 3, 6 or 9 digits, and requires a numeric offset, so a "Z" for
  // UTC would not match.
  static const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(completed, form)) << completed;
  EXPECT_FALSE(completed.ends_with("0+09:00") && completed.find('.') != std::string::npos)
      << completed;
  const auto parsed = parse_migration_time(completed);
  ASSERT_TRUE(parsed);
  EXPECT_LE(before - std::chrono::seconds(1), *parsed);
  EXPECT_LE(*parsed, Clock::now());
}

// Fixes the order of the writes. The trigger refuses the legacy path, which comes after the state
// and before the completion time and the error text. The state stays written and the later keys
// are not reached, so callers must expect a partly written marker when this call fails.
TEST_F(MigrationMarker, TheFirstFailingKeyEndsTheWrite) {
  auto r = kovalin::local_db::sql::execute_batch(
      conn,
      "CREATE TRIGGER no_path BEFORE INSERT ON app_settings "
      "WHEN NEW.key = 'market_data_migration_legacy_path' BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  ASSERT_TRUE(r) << r.error();
  auto w = write_migration_completed(conn, "/x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error(), HasSubstr("refused"));
  EXPECT_EQ(setting(conn, kMigrationStateKey), "completed");
  EXPECT_EQ(setting(conn, kMigrationCompletedAtKey), std::nullopt);
  EXPECT_EQ(setting(conn, kMigrationLastErrorKey), std::nullopt);
}

// A segment counts if it is exactly "onedrive" or begins with "onedrive - ", even with nothing
// after the dash. The input must already be lower case: "/a/OneDrive/x" is not matched, so callers
// normalise the path first, as the last check does.
TEST(OneDriveSegment, WholeSegmentOrAnOrganisationsFolder) {
  for (const char* yes :
       {"/home/a/onedrive/x", "onedrive", "c:/users/a/onedrive - contoso/k", "/a/onedrive - "}) {
    EXPECT_TRUE(has_onedrive_segment(yes)) << yes;
  }
  for (const char* no :
       {"/home/a/onedrivebackup/x", "/a/onedrive-x", "/a/OneDrive/x", "/a/my onedrive", ""}) {
    EXPECT_FALSE(has_onedrive_segment(no)) << no;
  }
  EXPECT_TRUE(has_onedrive_segment(normalize_path_str("C:\\Users\\A\\OneDrive - Firma AG\\d")));
}

// docs_root has the form of the old default and local_root is where LOCALAPPDATA leads. Neither
// exists at first, so the target holds no market data unless a test puts some there.
class InfoFields : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir t;
  local_db::Connection conn = open_db(t.path() / "local.db");
  fs::path home = t.path() / "home";
  fs::path docs_root = home / "Documents" / "Kovalin" / "data";
  fs::path local_root = t.path() / "local" / "Kovalin" / "data";
  Clock::time_point now = at_nanos(1'797'206'834'512'000'000);
  // Both variables point into the temporary folder, so the real profile of the machine running the
  // tests has no influence.
  void SetUp() override {
    env.set("USERPROFILE", home.string());
    env.set("LOCALAPPDATA", (t.path() / "local").string());
  }
  // Writes the keys directly instead of calling write_migration_dismissed, which takes no time;
  // this way the age can be set to the second against the fixed clock.
  void dismissed(std::chrono::seconds ago, const std::string& version) {
    ASSERT_TRUE(kovalin::local_db::set_setting(conn, kMigrationStateKey, "dismissed"));
    ASSERT_TRUE(kovalin::local_db::set_setting(conn, kMigrationDismissedAtKey,
                                               format_migration_time(now - ago, 32'400)));
    ASSERT_TRUE(kovalin::local_db::set_setting(conn, kMigrationDismissedVersionKey, version));
  }
};

TEST_F(InfoFields, TheDocumentsDefaultIsRecommendedToMove) {
  const auto f = compute_info_migration_fields(conn, docs_root, "2.1.0", now);
  EXPECT_EQ(f.recommended_path, local_root);
  EXPECT_EQ(f.migration_marker_state, "none");
  EXPECT_EQ(f.legacy_path, docs_root);
  EXPECT_TRUE(f.is_legacy_documents_default);
  EXPECT_FALSE(f.is_onedrive_path);
  EXPECT_TRUE(f.migration_recommended);

  // found by its ending alone, letter case aside
  EXPECT_TRUE(compute_info_migration_fields(conn, "/x/DOCUMENTS/Kovalin/Data/", "2.1.0", now)
                  .migration_recommended);
}

TEST_F(InfoFields, TheMarkerDecides) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // A dismissal holds for seven days, or 604,800 seconds, and for the version it was made in. At
  // exactly 604,800 seconds the move is recommended again, one second earlier it is not, and after
  // a single day a dismissal from 2.0.9 no longer binds 2.1.0.
  const struct {
    seconds ago;
    const char* version;
    bool recommended;
  } cases[] = {
      {hours(24 * 6), "2.1.0", false},
      {seconds(604'800), "2.1.0", true},
      {seconds(604'799), "2.1.0", false},
      {hours(24), "2.0.9", true},
  };
  for (const auto& c : cases) {
    dismissed(c.ago, c.version);
    const auto f = compute_info_migration_fields(conn, docs_root, "2.1.0", now);
    EXPECT_EQ(f.migration_marker_state, "dismissed");
    EXPECT_EQ(f.migration_recommended, c.recommended) << c.ago.count() << " " << c.version;
  }
  ASSERT_TRUE(kovalin::local_db::set_setting(conn, kMigrationDismissedAtKey, "last week"));
  EXPECT_TRUE(compute_info_migration_fields(conn, docs_root, "2.1.0", now).migration_recommended);

  // A failed attempt does not stop the recommendation, and a state the code does not know is
  // treated the same way.
  for (const char* state : {"failed", "something else"}) {
    ASSERT_TRUE(kovalin::local_db::set_setting(conn, kMigrationStateKey, state));
    EXPECT_TRUE(compute_info_migration_fields(conn, docs_root, "2.1.0", now).migration_recommended);
  }
  // Completion ends the recommendation even though the keys of the earlier dismissal are still
  // stored.
  ASSERT_TRUE(write_migration_completed(conn, docs_root));
  const auto f = compute_info_migration_fields(conn, docs_root, "2.1.0", now);
  EXPECT_EQ(f.migration_marker_state, "completed");
  EXPECT_FALSE(f.migration_recommended);
}

// Lying on OneDrive fills legacy_path but is not enough to recommend a move; the path must also
// look like the old default folder.
TEST_F(InfoFields, OneDriveAloneRecommendsNothing) {
  auto f = compute_info_migration_fields(conn, "/d/OneDrive/Trading", "2.1.0", now);
  EXPECT_TRUE(f.is_onedrive_path);
  EXPECT_FALSE(f.is_legacy_documents_default);
  EXPECT_FALSE(f.migration_recommended);
  EXPECT_EQ(f.legacy_path, fs::path("/d/OneDrive/Trading"));

  // a plain text prefix of the variable's folder
  env.set("OneDrive", "/home/a/OneDrive");
  // "OneDriveBackup" is no whole OneDrive segment, so this match comes from the variable, whose
  // text is compared as a bare prefix with no separator required after it.
  f = compute_info_migration_fields(conn, "/home/a/OneDriveBackup/x", "2.1.0", now);
  EXPECT_TRUE(f.is_onedrive_path);
  EXPECT_FALSE(f.is_legacy_documents_default);
  EXPECT_EQ(f.legacy_path, fs::path("/home/a/OneDriveBackup/x"));
  f = compute_info_migration_fields(conn, "/home/b/data", "2.1.0", now);
  EXPECT_FALSE(f.is_onedrive_path);
  EXPECT_EQ(f.legacy_path, std::nullopt);

  // a Kovalin\data folder on OneDrive counts as the old default
  f = compute_info_migration_fields(conn, "/home/a/OneDrive/Kovalin/data", "2.1.0", now);
  EXPECT_TRUE(f.is_legacy_documents_default);
  EXPECT_TRUE(f.migration_recommended);
}

TEST_F(InfoFields, NoOtherFolderOrOneWithDataRecommendsNothing) {
  // Market data already in the recommended folder rules out the move, as it would merge two sets
  // of data. One empty file with a matching name is enough.
  fs::create_directories(local_root / "zi225");
  write_file(local_root / "zi225" / "de225d_1m.bin", "");
  auto f = compute_info_migration_fields(conn, docs_root, "2.1.0", now);
  EXPECT_TRUE(f.is_legacy_documents_default);
  EXPECT_FALSE(f.migration_recommended);

  ::unsetenv("LOCALAPPDATA");  // and no stand-in either
  f = compute_info_migration_fields(conn, docs_root, "2.1.0", now);
  // With no default root to suggest, the current folder is returned as the recommended one, and
  // moving a folder to itself is not recommended.
  EXPECT_EQ(f.recommended_path, docs_root);
  EXPECT_FALSE(f.migration_recommended);
}

}  // namespace
