#include "zu225_vavivavu/runtime/error.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/r2/errors.hpp"

namespace {

using namespace zu225_vavivavu::runtime::error;
namespace r2e = zu225_vavivavu::r2::errors;

TEST(RuntimeError, DisplayTexts) {
  const std::pair<RuntimeError, const char*> cases[] = {
      {EventTimeRegressed{20260901090500, 20260901091000},
       "event time 20260901090500 regressed before last_processed_event_ts 20260901091000"},
      {UnexpectedCommandInPhase3{"x"}, "unexpected RuntimeCommand in Phase 3 (compat replay): x"},
      {UnexpectedEventInPhase3{"y"}, "unexpected Event in Phase 3 (compat replay): y"},
      {NoActivePosition{"exit"}, "no active position during operation: exit"},
      {SnapshotRestoreFailed{"z"}, "snapshot restore failed: z"},
      {PendingOrderInvariantViolated{"w"}, "pending order invariant violated: w"},
      {BarBuildFailed{"parent", "gap"}, "bar build failed at parent: gap"},
      {ConfigInvalid{"exit.stop_loss", "negative"},
       "strategy config invalid at exit.stop_loss: negative"},
      {UnsupportedRuntimePath{"x", "y"}, "runtime path not implemented in this PR: x (tracked in y)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
}

TEST(R2RuntimeError, DisplayAndDebugTexts) {
  const r2e::R2RuntimeError unsupported = r2e::UnsupportedRuntimePath{"x", "y"};
  EXPECT_EQ(display_text(unsupported), "r2 runtime path not implemented in this PR: x (tracked in y)");
  EXPECT_EQ(debug_text(unsupported), "UnsupportedRuntimePath { feature: \"x\", issue: \"y\" }");
  const r2e::R2RuntimeError broken = r2e::invariant_violated("z");
  EXPECT_EQ(display_text(broken), "r2 internal invariant violated: z");
  EXPECT_EQ(debug_text(r2e::invariant_violated("a \"b\"\\\n")),
            "InternalInvariantViolated { reason: \"a \\\"b\\\"\\\\\\n\" }");
  EXPECT_EQ(unsupported.index(), 0u);
}

}  // namespace
