// The ZIP fuzz target's seed corpus, and mutations of it, run as an
// ordinary test.
#include <gtest/gtest.h>

#include "../../../engine/fuzz/seed_corpus.hpp"
#include "../../fuzz/zip_property.hpp"

namespace {

// Seeds must come through check() without a fault, and so must 40 mutations of each; whether a
// mutation still extracts is not counted.
TEST(ZipFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const auto seeds = seed_corpus::seeds("fuzz/corpus/zip_reader");
  ASSERT_GE(seeds.size(), 12u) << "run from app/";
  const std::filesystem::path scratch = zip_property::scratch_path();
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 random(157);
  size_t extracted = 0;
  for (const auto& [name, bytes] : seeds) {
    const auto outcome = zip_property::check(bytes, scratch);
    EXPECT_EQ(outcome.fault, "") << name;
    if (outcome.extracted) ++extracted;
    for (const std::string& m : seed_corpus::mutations(bytes, 40, random)) {
      EXPECT_EQ(zip_property::check(m, scratch).fault, "") << name;
    }
  }
  std::filesystem::remove_all(scratch);
  // Keeps the corpus mixed: some seeds have to extract and at least one must not.
  EXPECT_GE(extracted, 5u);
  EXPECT_LT(extracted, seeds.size());
}

}  // namespace
