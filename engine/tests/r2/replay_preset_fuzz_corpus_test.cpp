// The replay preset fuzz target's seed corpus, and mutations of it, run as
// an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/replay_preset_property.hpp"
#include "../../fuzz/seed_corpus.hpp"

namespace {

TEST(ReplayPresetFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const auto seeds = seed_corpus::seeds("fuzz/corpus/replay_preset");
  ASSERT_GE(seeds.size(), 8u) << "run from engine/";
  std::mt19937 random(157);
  size_t read = 0;
  for (const auto& [name, text] : seeds) {
    const auto outcome = replay_preset_property::check(text);
    EXPECT_EQ(outcome.fault, "") << name;
    if (outcome.read) ++read;
    for (const std::string& m : seed_corpus::mutations(text, 40, random)) {
      EXPECT_EQ(replay_preset_property::check(m).fault, "") << name << ": " << m;
    }
  }
  // Requests and both settings forms give documents; the refused seeds none.
  EXPECT_GE(read, 4u);
  EXPECT_LT(read, seeds.size());
}

}  // namespace
