// The seed corpora of the fuzz targets of the local feed's manifest and
// package files, and of the records read at start-up, and mutations of
// them, run as an ordinary test.
#include <gtest/gtest.h>

#include <functional>

#include "../../../engine/fuzz/seed_corpus.hpp"
#include "../../fuzz/local_feed_property.hpp"
#include "../../fuzz/pending_record_property.hpp"

namespace {

struct Target {
  const char* dir;
  std::function<bool(std::string_view, std::string&)> check;  // read, and the fault
};

TEST(LocalFeedFuzzCorpus, EverySeedAndMutationKeepsTheReadersPromises) {
  const std::filesystem::path scratch = local_feed_property::scratch_path();
  const auto wrap = [&](auto check) {
    return [&scratch, check](std::string_view bytes, std::string& fault) {
      const auto outcome = check(bytes, scratch);
      fault = outcome.fault;
      return outcome.read;
    };
  };
  const Target targets[] = {
      {"fuzz/corpus/data_manifest", wrap(local_feed_property::check_manifest)},
      {"fuzz/corpus/data_package", wrap(local_feed_property::check_package)},
      {"fuzz/corpus/pending_update", wrap(pending_record_property::check)},
  };
  std::mt19937 random(157);
  for (const Target& target : targets) {
    const auto seeds = seed_corpus::seeds(target.dir);
    ASSERT_GE(seeds.size(), 6u) << "run from app/";
    size_t read = 0;
    for (const auto& [name, bytes] : seeds) {
      std::string fault;
      if (target.check(bytes, fault)) ++read;
      EXPECT_EQ(fault, "") << target.dir << "/" << name;
      for (const std::string& m : seed_corpus::mutations(bytes, 20, random)) {
        target.check(m, fault);
        EXPECT_EQ(fault, "") << target.dir << "/" << name;
      }
    }
    EXPECT_GE(read, 2u) << target.dir;
    EXPECT_LT(read, seeds.size()) << target.dir;
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
