// The bar-file fuzz target's seed corpus, and mutations of it, run as an
// ordinary test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../../fuzz/bar_file_property.hpp"

namespace {

TEST(BarFileFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const std::filesystem::path dir = "fuzz/corpus/bar_file";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from app/";
  const std::filesystem::path scratch = bar_file_property::scratch_path();
  std::mt19937 random(59);
  size_t files = 0;
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string seed = text.str();
    const auto outcome = bar_file_property::check(seed, scratch);
    EXPECT_EQ(outcome.fault, "") << entry.path();
    ++files;
    if (outcome.read) ++read;
    for (int m = 0; m < 40 && !seed.empty(); ++m) {
      std::string bytes = seed;
      for (int k = 0; k < 1 + m % 3; ++k) bytes[random() % bytes.size()] = static_cast<char>(random());
      if (m % 5 == 0) bytes.resize(random() % (bytes.size() + 1));
      EXPECT_EQ(bar_file_property::check(bytes, scratch).fault, "") << entry.path() << " #" << m;
    }
  }
  std::filesystem::remove(scratch);
  // The seeds hold both files that read and files that are refused.
  EXPECT_GE(files, 10u);
  EXPECT_GE(read, 4u);
  EXPECT_LT(read, files);
}

}  // namespace
