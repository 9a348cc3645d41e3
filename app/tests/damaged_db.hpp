#pragma once
// A database file that still holds its rows but no longer reads as SQLite,
// as a disk fault or a half-finished copy leaves one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kovalin::testing {

/// Overwrites the 16-byte header of the SQLite file at `path`; every page
/// after it stays as it was.
inline void damage_db_header(const std::filesystem::path& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  f.write("not a database!!", 16);
  ASSERT_TRUE(f) << path;
}

}  // namespace kovalin::testing
