/*
 * Checks that only regular files, reached directly or through a link, are opened, and that
 * anything else is refused with a fitting error. Each path goes through both open_for_reading()
 * and read_all(), which must agree on the outcome.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "../data_loader/temp_dir.hpp"
#include "../fifo_partner.hpp"

namespace kovalin::platform::regular_file {
namespace {

namespace fs = std::filesystem;
using data_loader::testing::TempDir;
using data_loader::testing::write_file;

// Stops at the end of the file or at an error alike, so a failed read shows up as a text that is
// too short.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(RegularFile, ARegularFileOrALinkToOneOpensInBlockingMode) {
  TempDir dir;
  const fs::path file = dir.path() / "a.csv";
  write_file(file, "text");
  fs::create_symlink(file, dir.path() / "link.csv");
  for (const fs::path& p : {file, dir.path() / "link.csv"}) {
    auto opened = open_for_reading(p);
    ASSERT_TRUE(opened) << p << ": " << text_of(opened.error());
    // A descriptor left non-blocking would show the flag here.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << p;
    EXPECT_EQ(read_fd(opened->get()), "text") << p;
    auto whole = read_all(p);
    ASSERT_TRUE(whole) << p << ": " << text_of(whole.error());
    EXPECT_EQ(*whole, "text") << p;
  }
  // Longer than one read, and empty.
  const std::string big(200'000, 'k');
  write_file(dir.path() / "big.bin", big);
  write_file(dir.path() / "empty.bin", "");
  // A failure turns into "" and so differs from big. The empty file can't be checked that way,
  // hence the separate ASSERT below.
  EXPECT_EQ(read_all(dir.path() / "big.bin").value_or(""), big);
  auto empty = read_all(dir.path() / "empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(RegularFile, EverythingElseIsRefusedWithoutWaiting) {
  TempDir dir;
  kovalin::testing::FifoPartner fifo(dir.path() / "pipe");
  ASSERT_TRUE(fifo.made());
  fs::create_symlink(fifo.path(), dir.path() / "pipe-link");
  write_file(dir.path() / "good.csv", "text");
  struct Case {
    fs::path path;
    // An errno value, or 0 where the path could be looked up but is not a regular file; text_of()
    // has a message of its own for 0.
    int error;
  };
  const Case cases[] = {
      {fifo.path(), 0},
      {dir.path() / "pipe-link", 0},
      {dir.path(), EISDIR},
      {"/dev/zero", 0},
      {dir.path() / "none.csv", ENOENT},
      // The system would open "good.csv".
      {fs::path((dir.path() / "good.csv").string() + std::string("\0junk", 5)), EINVAL},
  };
  for (const Case& c : cases) {
    auto opened = open_for_reading(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().error, c.error) << c.path;
    auto read = read_all(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().error, c.error) << c.path;
  }
  EXPECT_EQ(text_of(OpenError{0}), "通常のファイルではありません");
  EXPECT_FALSE(text_of(OpenError{ENOENT}).empty());
}

}  // namespace
}  // namespace kovalin::platform::regular_file
