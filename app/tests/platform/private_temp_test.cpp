/*
 * Checks that a private temporary file gets a folder of its own and that the folder goes when its
 * owner does. Each test points TMPDIR at an empty TempDir, so whatever the code creates or leaves
 * behind shows up in entries(). The guard must be declared after the TempDir: it is then destroyed
 * first, and TMPDIR is restored before its folder goes.
 */
#include "platform/private_temp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../data_loader/temp_dir.hpp"

namespace kovalin::platform::private_temp {
namespace {

namespace fs = std::filesystem;
using data_loader::testing::read_file;
using data_loader::testing::TempDir;
using data_loader::testing::write_file;

/// The system temporary folder pointed at a test folder for the test's life.
class TmpDirGuard {
 public:
  explicit TmpDirGuard(const fs::path& dir) {
    if (const char* v = ::getenv("TMPDIR")) saved_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirGuard() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpDirGuard(const TmpDirGuard&) = delete;
  TmpDirGuard& operator=(const TmpDirGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Direct children only, in no particular order, so the tests compare the count and not the
// sequence.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(PrivateTempFile, LivesInAFolderOfItsOwnThatGoesWithIt) {
  TempDir tmp;
  TmpDirGuard guard(tmp.path());
  fs::path folder;
  {
    auto file = PrivateTempFile::create("zi225_import_a.csv", "x,y\n");
    ASSERT_TRUE(file) << file.error();
    folder = file->folder();
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_EQ(file->path(), folder / "zi225_import_a.csv");
    EXPECT_EQ(read_file(file->path()), "x,y\n");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second file of the same name never meets the first.
    auto other = PrivateTempFile::create("zi225_import_a.csv", "other");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->path(), file->path());
    EXPECT_EQ(read_file(file->path()), "x,y\n");
    EXPECT_EQ(entries(tmp.path()).size(), 2u);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(PrivateTempFile, AMovedFileIsRemovedOnceByItsNewOwner) {
  TempDir tmp;
  TmpDirGuard guard(tmp.path());
  auto file = PrivateTempFile::create("a.csv", "1");
  ASSERT_TRUE(file);
  const fs::path path = file->path();
  {
    // The moved-from object lives on to the end of the test, but the folder has to go at the end
    // of this block, with the new owner.
    PrivateTempFile moved(std::move(*file));
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(PrivateTempFile, RefusesNamesThatLeaveTheFolder) {
  TempDir tmp;
  TmpDirGuard guard(tmp.path());
  write_file(tmp.path() / "victim", "keep");
  // The length 3 keeps the NUL inside the last name; without it the text would end at "a".
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../victim"),
        std::string("a/b"), std::string("a\0b", 3)}) {
    auto file = PrivateTempFile::create(name, "changed");
    EXPECT_FALSE(file) << name;
  }
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
  // Only the victim is left: a refused name leaves no empty folder behind either.
  EXPECT_EQ(entries(tmp.path()).size(), 1u);
}

TEST(PrivateTempFile, AFileThatCannotBeMadeIsTheSystemsErrorAndLeavesNothing) {
  TempDir tmp;
  TmpDirGuard guard(tmp.path());
  // 300 characters exceed the usual limit of 255 for one name, while the folder around it can
  // still be made and so has to be removed again.
  auto file = PrivateTempFile::create(std::string(300, 'a'), "1");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "File name too long");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

}  // namespace
}  // namespace kovalin::platform::private_temp
