// The fuzz target's seed corpus, run as an ordinary test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/fuzz_record.hpp"

namespace {

TEST(JsonFuzzCorpus, EverySeedKeepsTheRoundTripPromise) {
  const std::filesystem::path dir = "fuzz/corpus/json_record";
  // Stops the test before the iterator below, whose constructor throws on a missing directory.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from engine/";
  size_t files = 0;
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the seed's bytes from being changed by newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const fuzz_record::Outcome outcome = fuzz_record::check_round_trip(bytes.str());
    // An empty fault means the check found nothing wrong; a refused seed must have none either.
    EXPECT_EQ(outcome.fault, "") << entry.path();
    ++files;
    if (outcome.read) ++read;
  }
  // The seeds hold both inputs that read and inputs that are refused.
  EXPECT_GE(files, 12u);
  EXPECT_GE(read, 6u);
  // Strictly less, so at least one seed must be refused.
  EXPECT_LT(read, files);
}

TEST(JsonFuzzCorpus, ANestedRecordReadsAndWritesBack) {
  const auto outcome = fuzz_record::check_round_trip(
      R"({"id":1,"leaves":[{"name":"a","grid":[[1,-2],[]],"exit":["trail",0.5],)"
      R"("children":[{"name":"b","mode":{"hard":null},"exit":{"price":1,"type":"limit"}}]}],)"
      R"("exits":{"x":{"type":"flat"}},"modes":{"m":["off","soft"]},"params":{"k":[14,-3,14.0]},)"
      R"("wide":-9223372036854775808,"series":[null,1e-7],"shared":{"name":"s"},"pair":[-128,"p"]})");
  EXPECT_TRUE(outcome.read);
  EXPECT_EQ(outcome.fault, "");
  // The flat exit carries an extra member x and is refused, and the path names the exit, not the
  // member.
  auto r = zu225_vavivavu::platform::json::from_text<fuzz_record::Root>(
      R"({"id":1,"leaves":[{"name":"a","exit":{"type":"flat","x":1}}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "leaves[0].exit");
}

}  // namespace
