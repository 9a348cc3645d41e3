/*
 * Puts raw bytes on disk for the data-loader tests and reads them back in binary mode, so that no
 * newline is translated on the way.
 */
#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::data_loader::testing {

using TempDir = zu225_vavivavu::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kovalin::data_loader::testing
