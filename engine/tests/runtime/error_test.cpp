/*
 * Compares the display text of nine runtime errors, each converted to RuntimeError as its table
 * row is built, with the expected wording.
 */
#include "zu225_vavivavu/runtime/error.hpp"

#include <gtest/gtest.h>


namespace {

using namespace zu225_vavivavu::runtime::error;

TEST(RuntimeError, DisplayTexts) {
  // In the first row the event's time comes before the last processed one, in the fields as in the
  // text; a swapped pair would still compile.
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

}  // namespace
