/*
 * Checks the order of system calls behind replace() and what it reports when one of them fails.
 * Recording wraps the real calls: it lists each one by file name and can make a chosen one fail,
 * while the others still act on a real temporary folder. The tests can therefore compare both the
 * call list and what is left on the disk.
 */
#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kovalin::platform::durable_file {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The real system calls, each written down with the name of what it
/// worked on; `fail_at` makes the call of that entry fail with EIO instead.
struct Recording {
  explicit Recording(fs::path dir) : dir(std::move(dir)) {}

  std::string name(const char* path) const {
    const fs::path p(path);
    // The folder gets a fixed label because its real name differs from run to run.
    return p == dir ? "<folder>" : p.filename().string();
  }

  // The returned functions keep a pointer to this Recording, so it must outlive them.
  Ops ops() {
    const Ops& real = system_ops();
    return Ops{
        [this, &real](const char* path, int flags, mode_t mode) {
          // A failing call returns before the real one runs, so it leaves the disk untouched.
          if (step("open " + name(path))) return -1;
          const int fd = real.open(path, flags, mode);
          // Later calls carry only the descriptor number. The entry is overwritten on each open,
          // since the system may hand out a closed number again.
          names[fd] = name(path);
          return fd;
        },
        [this, &real](int fd, const void* data, size_t size) -> ssize_t {
          if (step("write " + names[fd])) return -1;
          return real.write(fd, data, size);
        },
        [this, &real](int fd) {
          if (step("fsync " + names[fd])) return -1;
          return real.fsync(fd);
        },
        [this, &real](int fd) {
          // The result of step() is ignored on purpose: a close is written down but still carried
          // out, so no descriptor leaks.
          step("close " + names[fd]);
          return real.close(fd);
        },
        [this, &real](const char* from, const char* to) {
          if (step("rename " + name(from) + " " + name(to))) return -1;
          return real.rename(from, to);
        },
    };
  }

  /// Writes the call down; true when it is to fail.
  bool step(std::string call) {
    // Written down before the check, so a failing call is in the list too.
    calls.push_back(call);
    if (call != fail_at) return false;
    errno = EIO;
    return true;
  }

  fs::path dir;
  std::string fail_at;
  std::vector<std::string> calls;
  std::map<int, std::string> names;
};

class DurableFile : public ::testing::Test {
 protected:
  DurableFile() {
    // Process id and test name keep tests that run at the same time in separate folders.
    dir = fs::temp_directory_path() /
          ("durable_file_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~DurableFile() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(DurableFile, TheFileIsFlushedThenRenamedThenTheFolderIsFlushed) {
  const fs::path target = dir / "data.bin";
  std::ofstream(target) << "old";
  Recording rec(dir);
  // The order matters: flushing before the rename keeps the new name from pointing at unwritten
  // data after a power loss, and flushing the folder makes the rename itself last.
  ASSERT_TRUE(replace(target, dir / "data.bin.tmp", "new bytes", rec.ops()));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "open data.bin.tmp",
                           "write data.bin.tmp",
                           "fsync data.bin.tmp",
                           "close data.bin.tmp",
                           "rename data.bin.tmp data.bin",
                           "open <folder>",
                           "fsync <folder>",
                           "close <folder>",
                       }));
  EXPECT_EQ(read_all(target), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "data.bin.tmp"));
}

TEST_F(DurableFile, AFailureBeforeTheRenameKeepsTheOldFileAndNamesTheStep) {
  const fs::path target = dir / "meta.json";
  const struct {
    std::string fail_at;
    Step step;
  } cases[] = {
      {"open meta.json.tmp", Step::Create},
      {"write meta.json.tmp", Step::Write},
      {"fsync meta.json.tmp", Step::Flush},
      {"rename meta.json.tmp meta.json", Step::Rename},
  };
  for (const auto& c : cases) {
    // Writes the old content afresh, so each case starts from the same target.
    std::ofstream(target) << "old";
    Recording rec(dir);
    rec.fail_at = c.fail_at;
    auto got = replace(target, dir / "meta.json.tmp", "new", rec.ops());
    ASSERT_FALSE(got) << c.fail_at;
    EXPECT_EQ(got.error().step, c.step) << c.fail_at;
    // The EIO must survive the close that follows a failed write or flush.
    EXPECT_EQ(got.error().error, EIO) << c.fail_at;
    EXPECT_EQ(read_all(target), "old") << c.fail_at;
    // Nothing runs after the failing step but closing what it opened.
    EXPECT_EQ(rec.calls.back() == c.fail_at || rec.calls.back().starts_with("close "), true)
        << c.fail_at;
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "open <folder>"), 0) << c.fail_at;
  }
}

// The folder is flushed after the rename, so unlike the failures above, this error does not mean
// that the old file is still in place.
TEST_F(DurableFile, AFolderThatCannotBeFlushedIsReported) {
  const fs::path target = dir / "state.json";
  Recording rec(dir);
  rec.fail_at = "fsync <folder>";
  auto got = replace(target, dir / "state.json.tmp", "x", rec.ops());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, Step::FlushFolder);
  // The error names the folder here, not the target file.
  EXPECT_EQ(got.error().path, dir);
  EXPECT_EQ(rec.calls.back(), "close <folder>");
  EXPECT_TRUE(got.error().text().starts_with("flush folder failed: " + dir.string() + " ("))
      << got.error().text();
}

}  // namespace
}  // namespace kovalin::platform::durable_file
