// The seed corpora of the day query and tagging-rule body fuzz targets, and
// mutations of them, run as an ordinary test.
#include <gtest/gtest.h>

#include "../../fuzz/day_query_property.hpp"
#include "../../fuzz/seed_corpus.hpp"

namespace {

using Check = day_query_property::Outcome (*)(std::string_view);

TEST(DayQueryFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const struct {
    const char* dir;
    Check check;
  } targets[] = {{"fuzz/corpus/day_query", day_query_property::check_query},
                 {"fuzz/corpus/rule_body", day_query_property::check_rule_body}};
  // The fixed seed lets a failing mutation be produced again on the next run. Both targets draw
  // from this one generator, so a change to the first corpus also shifts the mutations of the
  // second.
  std::mt19937 random(157);
  for (const auto& target : targets) {
    const auto seeds = seed_corpus::seeds(target.dir);
    ASSERT_GE(seeds.size(), 8u) << "run from engine/";
    size_t read = 0;
    for (const auto& [name, text] : seeds) {
      const auto outcome = target.check(text);
      EXPECT_EQ(outcome.fault, "") << target.dir << "/" << name;
      if (outcome.read) ++read;
      for (const std::string& m : seed_corpus::mutations(text, 40, random)) {
        EXPECT_EQ(target.check(m).fault, "") << target.dir << "/" << name << ": " << m;
      }
    }
    EXPECT_GE(read, 4u) << target.dir;
    // With the line above, this needs four or more readable seeds and at least one refused, so a
    // reader that accepts or refuses everything fails.
    EXPECT_LT(read, seeds.size()) << target.dir;
  }
}

}  // namespace
