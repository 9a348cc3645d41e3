// The members of `entry.params` that several readers share.

#include "zu225_vavivavu/models/strategy_json/entry_params.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace strategy_json_test {
namespace {

// Runs a table of raw params texts through hl_band_length_param and compares the optional it
// returns. A missing key, params that are no object, and a whole number spelled 20.0 or 2e1 all
// give nullopt; 4294967295 is the largest length taken, and 4294967296 is refused, not wrapped to
// 0.
TEST(EntryParams, HlBandLengthIsAWholeIntegerOfThirtyTwoBits) {
  struct Case {
    std::string_view params;
    std::optional<uint32_t> length;
  };
  const Case cases[] = {
      {R"({"hl_band_length": 20})", 20u},
      {R"({"hl_band_length": 1})", 1u},
      {R"({"hl_band_length": 4294967295})", 4294967295u},
      {R"({"hl_band_length": 4294967296})", std::nullopt},
      {R"({"hl_band_length": 0})", std::nullopt},
      {R"({"hl_band_length": -3})", std::nullopt},
      {R"({"hl_band_length": 20.0})", std::nullopt},
      {R"({"hl_band_length": 2e1})", std::nullopt},
      {R"({"hl_band_length": "20"})", std::nullopt},
      {R"({"hl_band_length": null})", std::nullopt},
      {R"({"pb_length": 20})", std::nullopt},
      {R"([20])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    sj::Entry entry;
    // Params is set directly, so the entry reader plays no part in the result.
    entry.params = parsed(c.params);
    EXPECT_EQ(sj::hl_band_length_param(entry), c.length) << c.params;
  }
}

}  // namespace
}  // namespace strategy_json_test
