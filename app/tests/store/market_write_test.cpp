/*
 * Tests a write that changes several files and the database together, so that both end on the same
 * side even when the process dies halfway. Each test gets its own state folder, database and
 * market folder; a Write stages changes there, commit applies them, and recover does what the next
 * start does with anything left over. The crash tests fork a child, kill it at a named step and
 * recover in the parent. Most checks compare the whole market folder, so a forgotten staged file
 * fails them as well as wrong contents.
 */
#include "store/market_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../data_loader/temp_dir.hpp"
#include "../fifo_partner.hpp"
#include "../local_db/fixture.hpp"
#include "data_loader/bar_files.hpp"
#include "local_db/sql.hpp"

namespace kovalin::store::market_write {
namespace {

namespace fs = std::filesystem;
using data_loader::testing::read_file;
using data_loader::testing::write_file;
using ::testing::HasSubstr;

/// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  // The map sorts by name, so comparisons don't depend on the order the directory is listed in,
  // and an extra file makes two maps unequal. Each entry is read as a file, so subfolders have to
  // be gone before this is called.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

// Starts each test with two files, a.bin and gone.json, and a database without batch rows; the
// expected folder contents in before and after are built on these.
class MarketWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state folder comes first because the database file opened below lies in it.
    fs::create_directories(state);
    fs::create_directories(inst);
    { auto conn = local_db::testing::init_or_die(db_path); }
    write_file(inst / "a.bin", "old a");
    write_file(inst / "gone.json", "to be removed");
  }

  // Gives a new connection on each call, so a check reads what the database file holds and not the
  // view of the connection that wrote it.
  local_db::Connection open() { return local_db::testing::init_or_die(db_path); }

  // The argument is pasted into the SQL as it stands: pass a whole WHERE clause, or an empty
  // string to count every row.
  int64_t rows(const std::string& where) {
    auto conn = open();
    return local_db::testing::integer(conn, "SELECT COUNT(*) FROM data_batches " + where);
  }

  /// The write the tests make: a replaced file, a new file, a removed file
  /// and a batch row, stopping the process at `stop_at` when not empty.
  void run_write(local_db::Connection& conn, const std::string& stop_at) {
    // SIGKILL can't be caught, so no destructor gets to tidy up and the staged files and the
    // record stay on disk as a real crash would leave them.
    Write w(state, "test", [&](std::string_view step) {
      if (step == stop_at) ::raise(SIGKILL);
    });
    // The new bytes go to the path stage returns, not to the target, which keeps its old contents
    // until the commit.
    write_file(w.stage(inst / "a.bin"), "new a");
    write_file(w.stage(inst / "b.bin"), "new b");
    // With the two staged files this makes three changes, which is why the kill test has steps
    // "placed 0" to "placed 2".
    w.remove(inst / "gone.json");
    auto done = w.commit(conn, [](local_db::Connection& c) -> std::expected<void, std::string> {
      return local_db::sql::execute_batch(
          c,
          "INSERT INTO data_batches (id, source, label, start_datetime, end_datetime, "
          "bar_count, imported_at) VALUES ('b1', 'user', '', '', '', 0, '')");
    });
    // A failed ASSERT only returns from this helper. In a forked child that leads to a normal
    // exit, which the parent sees as not killed.
    ASSERT_TRUE(done) << done.error().message;
  }

  /// Runs the write in a child process stopped at `stop_at`; true when the
  /// child was killed there.
  bool run_write_killed_at(const std::string& stop_at) {
    // The child opens its own connection after the fork, so no open database handle is shared
    // between the two processes.
    const pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the rest of the test in two
    // processes and destroy the child's copy of the temporary folder object. As _exit runs no
    // destructors, the inner scope closes the connection first.
    if (pid == 0) {
      {
        auto conn = open();
        run_write(conn, stop_at);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A step name that is never reported lets the child exit normally, so the result is false and
    // a misspelt step can't pass for a crash.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // An empty result means there was no interrupted write to settle. A failed recovery returns
  // empty too, and only the EXPECT inside tells the two apart, so tests that want an error call
  // recover directly.
  std::optional<Recovered> recover_now() {
    auto conn = open();
    const fs::path folders[] = {inst};
    auto got = recover(state, conn, folders);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }

  // Has to stay the first of these members: the paths below are initialised from it, and from each
  // other, in the order of declaration.
  zu225_vavivavu::testing::TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path inst = dir.path() / "market" / "zi225";
  fs::path db_path = state / "local.db";
  // The two expected states differ in all three files, so a half-done write, such as the new a.bin
  // beside a surviving gone.json, equals neither of them.
  const std::map<std::string, std::string> before = {{"a.bin", "old a"},
                                                     {"gone.json", "to be removed"}};
  const std::map<std::string, std::string> after = {{"a.bin", "new a"}, {"b.bin", "new b"}};
};

TEST_F(MarketWrite, ACommitPutsEveryFileInPlaceWithTheDatabaseChange) {
  {
    auto conn = open();
    // The empty name matches no step, so the write runs to its end in this process.
    run_write(conn, "");
  }
  EXPECT_EQ(files_of(inst), after);
  EXPECT_EQ(rows("WHERE id = 'b1'"), 1);
  // A record left behind would make the recovery below take the finished write for an interrupted
  // one.
  EXPECT_FALSE(fs::exists(state / std::string(kRecordName)));
  EXPECT_EQ(recover_now(), std::nullopt);
  EXPECT_EQ(files_of(inst), after);
}

TEST_F(MarketWrite, AFailedDatabaseChangeLeavesEverythingAsItWas) {
  {
    auto conn = open();
    Write w(state, "test");
    write_file(w.stage(inst / "a.bin"), "new a");
    w.remove(inst / "gone.json");
    auto done = w.commit(conn, [](local_db::Connection& c) -> std::expected<void, std::string> {
      // The row is inserted before the failure is returned, so the count of 0 below proves a
      // rollback and not just that nothing was tried. Should the insert itself fail, its own
      // message comes back and the message check fails.
      if (auto r = local_db::sql::execute_batch(
              c,
              "INSERT INTO data_batches (id, source, label, start_datetime, end_datetime, "
              "bar_count, imported_at) VALUES ('b1', 'user', '', '', '', 0, '')");
          !r) {
        return r;
      }
      return std::unexpected(std::string("登録に失敗"));
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "登録に失敗");
    EXPECT_FALSE(done.error().committed);
  }
  // Checked after the scope has ended, when the Write is gone and its staged a.bin must be gone
  // with it.
  EXPECT_EQ(files_of(inst), before);
  EXPECT_EQ(rows(""), 0);
  EXPECT_FALSE(fs::exists(state / std::string(kRecordName)));
}

TEST_F(MarketWrite, AWriteDroppedBeforeItsCommitTakesItsStagedFilesAlong) {
  {
    Write w(state, "test");
    write_file(w.stage(inst / "a.bin"), "new a");
  }
  EXPECT_EQ(files_of(inst), before);
  {
    Write w(state, "test");
    // Staged but not written: refused before anything is recorded.
    auto conn = open();
    (void)w.stage(inst / "a.bin");
    // An empty function stands for a write without a database change; the symlink case further
    // down commits successfully with one. Here the missing staged file has to be the reason for
    // the refusal.
    auto done = w.commit(conn, {});
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, HasSubstr("書き込み前のファイルがありません"));
  }
  EXPECT_EQ(files_of(inst), before);
  EXPECT_FALSE(fs::exists(state / std::string(kRecordName)));
}

// A folder where a file is to be replaced or removed: the rename or the
// removal would fail only after the commit, so the write stops before its
// record, with its staged files gone and the database untouched.
TEST_F(MarketWrite, ATargetThatIsNoFileIsRefusedBeforeAnythingIsRecorded) {
  const struct {
    std::string name;
    bool replaced;
  } cases[] = {{"a folder in place of a replaced file", true},
               {"a folder in place of a removed file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = inst / "folder";
    // The subfolder keeps the folder from being empty, since a plain remove would succeed on an
    // empty one. It also shows afterwards that nothing inside was touched.
    fs::create_directories(folder / "inside");
    // Collects each step reported. It must stay empty, so the refusal comes even before "staged".
    std::vector<std::string> steps;
    bool changed = false;
    {
      auto conn = open();
      Write w(state, "test", [&](std::string_view step) { steps.emplace_back(step); });
      // A valid change ahead of the bad one: the refusal has to cover the whole write, leaving
      // a.bin at its old contents.
      write_file(w.stage(inst / "a.bin"), "new a");
      if (c.replaced) {
        write_file(w.stage(folder), "a file");
      } else {
        w.remove(folder);
      }
      auto done = w.commit(conn, [&](local_db::Connection&) -> std::expected<void, std::string> {
        changed = true;
        return {};
      });
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().message, HasSubstr("書き込み先がファイルではありません: "));
      EXPECT_THAT(done.error().message, HasSubstr(folder.string()));
      EXPECT_FALSE(done.error().committed);
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(changed);
    EXPECT_FALSE(fs::exists(state / std::string(kRecordName)));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // Removed before the comparison, as files_of would try to read the folder as a file and the
    // expected map has no entry for it.
    fs::remove_all(folder);
    EXPECT_EQ(files_of(inst), before);
  }
  // A file reached through a link is a file.
  fs::create_symlink(inst / "a.bin", inst / "link.bin");
  {
    auto conn = open();
    Write w(state, "test");
    write_file(w.stage(inst / "link.bin"), "new link");
    auto done = w.commit(conn, {});
    ASSERT_TRUE(done) << done.error().message;
  }
  // The staged file takes the place of the link itself, so the new bytes are read under the link's
  // name while the file it pointed to keeps its own.
  EXPECT_EQ(read_file(inst / "link.bin"), "new link");
  EXPECT_EQ(read_file(inst / "a.bin"), "old a");
}

// A crash at each step: the next start ends on one side, with the files and
// the rows agreeing.
TEST_F(MarketWrite, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  // The database commit is the turning point: a kill before it must lead back to the old files and
  // no row, a kill after it to the new files and one row, however many of the three changes had
  // been placed.
  const struct {
    std::string step;
    bool forward;
  } cases[] = {{"staged", false},  {"recorded", false}, {"committed", true},
               {"placed 0", true}, {"placed 1", true},  {"placed 2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // All cases share one fixture, so files and rows are reset each time. A case that rolled
    // forward leaves b.bin and row b1, which would spoil the next one.
    fs::remove_all(inst);
    fs::create_directories(inst);
    write_file(inst / "a.bin", "old a");
    write_file(inst / "gone.json", "to be removed");
    {
      auto conn = open();
      local_db::testing::exec(conn, "DELETE FROM data_batches");
    }
    ASSERT_TRUE(run_write_killed_at(c.step));
    auto recovered = recover_now();
    if (c.step == "staged") {
      // Nothing recorded yet: only the staged files to sweep.
      EXPECT_EQ(recovered, std::nullopt);
    } else {
      ASSERT_TRUE(recovered);
      EXPECT_EQ(recovered->operation, "test");
      EXPECT_EQ(recovered->rolled_forward, c.forward);
    }
    EXPECT_EQ(files_of(inst), c.forward ? after : before);
    EXPECT_EQ(rows("WHERE id = 'b1'"), c.forward ? 1 : 0);
    EXPECT_FALSE(fs::exists(state / std::string(kRecordName)));
    // A second start finds nothing more to do.
    EXPECT_EQ(recover_now(), std::nullopt);
    EXPECT_EQ(files_of(inst), c.forward ? after : before);
  }
}

TEST_F(MarketWrite, AnInPlaceChangeIsUndoneFromItsKeptJournalUnlessCommitted) {
  using zu225_vavivavu::models::market_data::OhlcBar;
  // Makes a flat bar at 01:minute with all four prices equal, so a bar is told apart by its minute
  // and one price.
  const auto bar = [](uint32_t minute, int64_t price) {
    OhlcBar b;
    b.datetime = {{2024, 11, 5}, 1, minute, 0};
    b.open = b.high = b.low = b.close = zu225_vavivavu::platform::decimal::from_int64(price);
    b.volume = 1;
    return b;
  };
  const std::vector<OhlcBar> held = {bar(0, 100), bar(1, 101), bar(2, 102)};
  // Keeping the first 2 held bars and writing these 3 gives the 5 bars checked below: minute 2
  // goes from 102 to 202, and minutes 3 and 4 are new.
  const std::vector<OhlcBar> tail = {bar(2, 202), bar(3, 203), bar(4, 204)};
  const fs::path file = inst / "de225d_1m.bin";

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    // Writes the three held bars again for each case, so the committed case doesn't build on what
    // the undone one left.
    ASSERT_TRUE(data_loader::save_bars_binary(file, held));
    const std::string old_bytes = read_file(file);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto conn = open();
      // Stops at the last step, after the commit has taken effect, to show that a crash there no
      // longer undoes the change.
      Write w(state, "tail", [](std::string_view step) {
        if (step == "done") ::raise(SIGKILL);
      });
      // The file is changed in place, with no staged copy to drop, so recovery can only restore it
      // from the journal the callback passes to keep_undo. An error from there goes back to the
      // tail writer.
      auto written = data_loader::write_bars_tail_inner(
          file, 2, tail, true, data_loader::system_tail_io(),
          [&](const data_loader::TailJournal& j) -> data_loader::Result<void> {
            return w.keep_undo(file, j);
          });
      // The exit codes tell the failures apart in the status printed below: 2 means the bars could
      // not be written, 3 that the commit returned without being killed at "done". On Linux these
      // show as 512 and 768.
      if (!written) ::_exit(2);
      // The change is made and flushed; a crash now must undo it.
      if (!commit) ::raise(SIGKILL);
      (void)w.commit(conn, {});
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    auto recovered = recover_now();
    if (commit) {
      // The record was removed before "done": nothing left to recover.
      EXPECT_EQ(recovered, std::nullopt);
      auto now = data_loader::load_bars_tf(file);
      ASSERT_TRUE(now) << now.error();
      EXPECT_EQ(now->size(), 5u);
    } else {
      ASSERT_TRUE(recovered);
      EXPECT_FALSE(recovered->rolled_forward);
      // Compared byte for byte, so a file that merely loads as the same three bars isn't enough.
      EXPECT_EQ(read_file(file), old_bytes);
    }
    // Neither outcome may leave an aside or an undo journal in the folder.
    for (const auto& [name, bytes] : files_of(inst)) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(".mw-"))) << name;
    }
  }
}

TEST_F(MarketWrite, ARecordNamingOtherFilesIsRefusedAndLeftAlone) {
  const std::string id(32, 'a');
  const fs::path outside = dir.path() / "elsewhere.txt";
  write_file(outside, "keep me");
  // Each case breaks one rule for a record: the target lies in one of the given folders, its path
  // is absolute, and the aside is the target's name followed by ".mw-" and the record's id.
  const struct {
    std::string name;
    std::string target;
    std::string aside;
  } cases[] = {
      {"a target outside the folders", outside.string(), outside.string() + ".mw-" + id},
      {"a relative target", "a.bin", "a.bin.mw-" + id},
      {"an aside of another name", (inst / "a.bin").string(), outside.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state / std::string(kRecordName),
               "{\"id\": \"" + id +
                   "\", \"operation\": \"x\", \"changes\": [{\"kind\": \"replace\", "
                   "\"target\": \"" +
                   c.target + "\", \"aside\": \"" + c.aside + "\"}]}");
    auto conn = open();
    const fs::path folders[] = {inst};
    // Called directly because an error is the expected result here, which recover_now would count
    // as a test failure.
    auto got = recover(state, conn, folders);
    ASSERT_FALSE(got);
    EXPECT_TRUE(fs::exists(state / std::string(kRecordName)));
    EXPECT_EQ(read_file(outside), "keep me");
    // The record asks for a replacement, so a recovery that acted on it could move or delete
    // files; both folders must be as they were.
    EXPECT_EQ(files_of(inst), before);
  }
}

// The record and the undo journal of an interrupted write are read at
// start-up: a FIFO in the place of either is refused, not waited on (its
// partner lets a reader that would wait go on, so that a reader without the
// check fails here instead of hanging), and the record stays for a later
// start.
TEST_F(MarketWrite, ARecordOrJournalThatIsNoRegularFileIsRefusedNotWaitedOn) {
  const std::string id(32, 'b');
  const fs::path target = inst / "a.bin";
  const fs::path undo = target.string() + ".mw-" + id + ".undo";
  const fs::path record = state / std::string(kRecordName);
  // A record of an in-place change whose aside is the undo journal, so recovery has to open that
  // journal to restore the target.
  const std::string record_text = "{\"id\": \"" + id +
                                  "\", \"operation\": \"x\", \"changes\": [{\"kind\": "
                                  "\"in_place\", \"target\": \"" +
                                  target.string() + "\", \"aside\": \"" + undo.string() + "\"}]}";
  struct Case {
    fs::path fifo;
    std::string error;
  };
  // In the first case the FIFO is the record itself. In the second the record is a regular file
  // and leads recovery to a FIFO in the journal's place. The whole message is compared, path
  // included.
  const std::vector<Case> cases = {
      {record, "書き込み記録を読めません: ファイルを開けません: " + record.string() +
                   ": 通常のファイルではありません"},
      {undo, "中断した書き込みを元に戻せません: 元に戻す記録を読めません: " + undo.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo.string());
    // Clears whatever the previous case left under the record's name before a regular file is
    // written there. On the first round nothing exists, and fs::remove then just returns false.
    fs::remove(record);
    if (c.fifo != record) write_file(record, record_text);
    kovalin::testing::FifoPartner fifo(c.fifo);
    ASSERT_TRUE(fifo.made());
    auto conn = open();
    const fs::path folders[] = {inst};
    auto got = recover(state, conn, folders);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(fs::exists(fs::symlink_status(record)));
    // The undo that couldn't be read must not have changed the file it was meant for.
    EXPECT_EQ(read_file(target), "old a");
  }
}

TEST_F(MarketWrite, StagedFilesWithoutARecordAreSweptAtStart) {
  // Has the form of a real id, 32 hexadecimal digits; this is what separates the leftovers of a
  // write from the user's "notes.mw-mine" below.
  const std::string id = "0123456789abcdef0123456789abcdef";
  write_file(inst / ("a.bin.mw-" + id), "half");
  write_file(inst / ("a.bin.mw-" + id + ".undo"), "half");
  // The temporary files a durable write of an aside or of the record makes
  // first, left by a crash before their rename.
  write_file(inst / ("a.bin.mw-" + id + ".undo.tmp"), "half");
  write_file(inst / ("a.bin.mw-" + id + ".tmp"), "half");
  // Cut off in the middle of the JSON. Under its temporary name it doesn't count as a record, so
  // it is swept and not reported as unreadable.
  write_file(state / (std::string(kRecordName) + ".tmp"), "{\"id\": \"");
  // There is no b.json in the folder: a leftover is known by its own name, without its target
  // having to exist.
  write_file(inst / ("b.json.mw-" + id + ".tmp"), "half");
  // Not made by a write: left alone.
  write_file(inst / "notes.mw-mine", "user file");
  write_file(inst / "notes.mw-mine.tmp", "user file");
  // Sweeping alone isn't a recovered write, so the result is empty although files were deleted.
  EXPECT_EQ(recover_now(), std::nullopt);
  auto left = before;
  left["notes.mw-mine"] = "user file";
  left["notes.mw-mine.tmp"] = "user file";
  EXPECT_EQ(files_of(inst), left);
  EXPECT_FALSE(fs::exists(state / (std::string(kRecordName) + ".tmp")));
}

}  // namespace
}  // namespace kovalin::store::market_write
