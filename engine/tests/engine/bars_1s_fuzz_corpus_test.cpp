// The 1-second bar file fuzz target's seed corpus, and mutations of it, run
// as an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/bars_1s_property.hpp"
#include "../../fuzz/seed_corpus.hpp"

namespace {

TEST(Bars1sFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const auto seeds = seed_corpus::seeds("fuzz/corpus/bars_1s");
  ASSERT_GE(seeds.size(), 10u) << "run from engine/";
  const std::filesystem::path scratch = bars_1s_property::scratch_path();
  std::mt19937 random(157);
  size_t read = 0;
  for (const auto& [name, bytes] : seeds) {
    const auto outcome = bars_1s_property::check(bytes, scratch);
    EXPECT_EQ(outcome.fault, "") << name;
    if (outcome.read) ++read;
    for (const std::string& m : seed_corpus::mutations(bytes, 40, random)) {
      EXPECT_EQ(bars_1s_property::check(m, scratch).fault, "") << name;
    }
  }
  std::filesystem::remove(scratch);
  EXPECT_GE(read, 5u);
  EXPECT_LT(read, seeds.size());
}

}  // namespace
