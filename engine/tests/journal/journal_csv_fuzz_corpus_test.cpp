// The journal CSV fuzz target's seed corpus, and mutations of it, run as an
// ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/journal_csv_property.hpp"
#include "../../fuzz/seed_corpus.hpp"

namespace {

TEST(JournalCsvFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const auto seeds = seed_corpus::seeds("fuzz/corpus/journal_csv");
  ASSERT_GE(seeds.size(), 8u) << "run from engine/";
  std::mt19937 random(157);
  size_t with_rows = 0;
  for (const auto& [name, text] : seeds) {
    const auto outcome = journal_csv_property::check(text);
    EXPECT_EQ(outcome.fault, "") << name;
    if (outcome.rows > 0) ++with_rows;
    for (const std::string& bytes : seed_corpus::mutations(text, 40, random)) {
      EXPECT_EQ(journal_csv_property::check(bytes).fault, "") << name << ": " << bytes;
    }
  }
  // The seeds hold texts with rows and texts refused or without any.
  EXPECT_GE(with_rows, 4u);
  EXPECT_LT(with_rows, seeds.size());
}

}  // namespace
