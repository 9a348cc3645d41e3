#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fifo_partner.hpp"
#include "fixture.hpp"
#include "local_db.hpp"

namespace kovalin::local_db {
namespace {

namespace fs = std::filesystem;

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::exec(conn_, "CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('kept')");
  }
  testing::TempDir dir_;
  Connection conn_ = testing::open_or_die(dir_.path() / "live.db");
};

TEST_F(Backup, ACopyTakenIsPutBackWhole) {
  const fs::path copy = dir_.path() / "copy.db";
  ASSERT_TRUE(vacuum_into(conn_, copy));
  testing::exec(conn_, "DELETE FROM t; INSERT INTO t VALUES ('later')");
  ASSERT_TRUE(restore_from_file(conn_, copy));
  EXPECT_EQ(testing::texts(conn_, "SELECT k FROM t"), std::vector<std::string>{"kept"});
}

TEST_F(Backup, ASourceThatIsNoRegularFileIsRefusedAndChangesNothing) {
  // Opened read-only the usual way, a FIFO would hold the restore until a
  // writer comes; its partner lets a check that is missing fail here.
  kovalin::testing::FifoPartner fifo(dir_.path() / "pipe.db");
  ASSERT_TRUE(fifo.made());
  auto restored = restore_from_file(conn_, fifo.path());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "通常のファイルではありません: " + fifo.path().string());
  fs::create_directory(dir_.path() / "folder.db");
  EXPECT_FALSE(restore_from_file(conn_, dir_.path() / "folder.db"));
  EXPECT_EQ(testing::texts(conn_, "SELECT k FROM t"), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace kovalin::local_db
