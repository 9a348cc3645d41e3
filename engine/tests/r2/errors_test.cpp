/*
 * Checks the texts and the JSON form of the runtime error, which holds one of two alternatives.
 * The display text is a plain sentence, while the debug text shows the type and its fields with
 * quoted strings. In JSON the alternative's name is the single key around its fields, and reading
 * it back gives an equal value.
 */
#include "zu225_vavivavu/r2/errors.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace r2e = zu225_vavivavu::r2::errors;
namespace json = zu225_vavivavu::platform::json;

TEST(R2RuntimeError, DisplayAndDebugTexts) {
  const r2e::R2RuntimeError unsupported = r2e::UnsupportedRuntimePath{"x", "y"};
  EXPECT_EQ(display_text(unsupported), "r2 runtime path not implemented in this PR: x (tracked in y)");
  EXPECT_EQ(debug_text(unsupported), "UnsupportedRuntimePath { feature: \"x\", issue: \"y\" }");
  const r2e::R2RuntimeError broken = r2e::invariant_violated("z");
  EXPECT_EQ(display_text(broken), "r2 internal invariant violated: z");
  // The quote, the backslash and the newline must each come out escaped, so the debug text stays
  // on one line.
  EXPECT_EQ(debug_text(r2e::invariant_violated("a \"b\"\\\n")),
            "InternalInvariantViolated { reason: \"a \\\"b\\\"\\\\\\n\" }");
  // The order of the alternatives is fixed here too: the unsupported path comes first.
  EXPECT_EQ(unsupported.index(), 0u);
}

TEST(R2RuntimeError, ExternallyTaggedJson) {
  const r2e::R2RuntimeError e = r2e::invariant_violated("z");
  EXPECT_EQ(json::to_text(e), "{\"InternalInvariantViolated\":{\"reason\":\"z\"}}");
  const auto back = json::from_text<r2e::R2RuntimeError>(json::to_text(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  const auto u = json::from_text<r2e::R2RuntimeError>(
      "{\"UnsupportedRuntimePath\":{\"feature\":\"x\",\"issue\":\"y\"}}");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (r2e::R2RuntimeError{r2e::UnsupportedRuntimePath{"x", "y"}}));

  const struct {
    const char* text;
    const char* expecting;
  } bad[] = {
      {"5", "enum R2RuntimeError"},
      {"{\"InternalInvariantViolated\":5}", "struct variant R2RuntimeError::InternalInvariantViolated"},
      {"{\"UnsupportedRuntimePath\":true}", "struct variant R2RuntimeError::UnsupportedRuntimePath"},
      {"{}", "variant identifier"},
  };
  for (const auto& c : bad) {
    const auto r = json::from_text<r2e::R2RuntimeError>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only a part of the message is compared, so its other wording may change without failing the
    // row.
    EXPECT_NE(r.error().message.find(c.expecting), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(json::from_text<r2e::R2RuntimeError>("{\"Other\":{}}"));
  // A known name does not suffice: an object without its reason field is refused, as is the
  // unknown name above.
  EXPECT_FALSE(json::from_text<r2e::R2RuntimeError>("{\"InternalInvariantViolated\":{}}"));
}

}  // namespace
