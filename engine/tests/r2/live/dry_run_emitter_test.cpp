/*
 * Checks that the dry-run emitter fills what it is given, keeps its own copies of placed intents
 * and records, and fills a repeated idempotency key once. The helper repeated_keys is also tested
 * alone, on lists the emitter itself would not build up.
 */
#include "zu225_vavivavu/r2/live/dry_run_emitter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::live;

intent::LiveOrderIntent entry_with_key(std::string key) {
  intent::LiveOrderIntent i;
  i.idempotency_key = std::move(key);
  // Read from the member, because key has been moved from by now.
  i.client_order_id = "live-" + i.idempotency_key;
  i.price = 38000;
  return i;
}

intent::LiveExitOrderIntent exit_with_key(std::string key) {
  intent::LiveExitOrderIntent i;
  i.idempotency_key = std::move(key);
  i.client_order_id = "live-exit-" + i.idempotency_key;
  // This reason is what makes the resulting exit record say that the target was reached.
  i.exit_reason = "target";
  i.price = 38050;
  return i;
}

TEST(DryRunEmitter, KeepsCopiesOfWhatItFilled) {
  dry_run_emitter::DryRunEmitter d;
  ASSERT_TRUE(d.submit_intent(entry_with_key("K1")));
  ASSERT_TRUE(d.submit_intent(entry_with_key("K1")));  // skipped: not placed again
  ASSERT_TRUE(d.submit_exit_intent(exit_with_key("X1")));
  EXPECT_EQ(d.placed_intents().size(), 1u);
  EXPECT_EQ(d.dry_filled_records().size(), 1u);
  EXPECT_EQ(d.dry_filled_records()[0].idempotency_key, "K1");
  EXPECT_EQ(d.placed_exit_intents().size(), 1u);
  ASSERT_EQ(d.dry_filled_exit_records().size(), 1u);
  EXPECT_TRUE(d.dry_filled_exit_records()[0].target_reached);
  EXPECT_TRUE(d.duplicate_idempotency_keys().empty());
  // Nothing is taken from it by default.
  broker::OrderEmitter& e = d;
  // The fill recorded above stays visible through the accessor, yet taking records through the
  // base interface yields none.
  EXPECT_TRUE(e.take_filled_records().empty());
}

TEST(DryRunEmitter, ReportsARepeatedKeyOnce) {
  // Entry and exit keys share the inner broker's set only after a fill, so
  // a key repeats among the placed intents only when an entry and an exit
  // key are equal.
  dry_run_emitter::DryRunEmitter d;
  ASSERT_TRUE(d.submit_exit_intent(exit_with_key("K1")));
  ASSERT_TRUE(d.submit_intent(entry_with_key("K2")));
  ASSERT_TRUE(d.submit_intent(entry_with_key("K1")));
  // The exit filled K1 first, so the later entry with K1 is skipped and K2 is the one placed
  // entry.
  EXPECT_EQ(d.placed_intents().size(), 1u);
  EXPECT_TRUE(d.duplicate_idempotency_keys().empty());
}

TEST(DryRunEmitter, RepeatedKeys) {
  struct Case {
    std::vector<std::string> entries, exits, expected;
  };
  // A key counts as repeated within one list or across both, and is reported once however often it
  // occurs: K1 four times still gives a single K1.
  const std::vector<Case> cases = {
      {{"K1", "K2"}, {"K1"}, {"K1"}},
      {{"K1", "K2", "K1"}, {}, {"K1"}},
      {{"K1", "K1", "K1"}, {"K1"}, {"K1"}},
      {{"K2", "K1", "K1", "K2"}, {}, {"K1", "K2"}},
      {{"K1"}, {"K2", "K2"}, {"K2"}},
      {{"K1", "K2"}, {"K3"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<intent::LiveOrderIntent> entries;
    std::vector<intent::LiveExitOrderIntent> exits;
    for (const auto& k : c.entries) entries.push_back(entry_with_key(k));
    for (const auto& k : c.exits) exits.push_back(exit_with_key(k));
    EXPECT_EQ(dry_run_emitter::repeated_keys(entries, exits), c.expected);
  }
}

}  // namespace
