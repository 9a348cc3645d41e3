/*
 * Checks how an entry hit and an exit hit turn into order intents, above all the idempotency key
 * that makes a repeated decision the same order. Two builders supply fixed hits, and the tests
 * vary a few inputs so that a changed key can be traced to one of them. Key parts are joined with
 * '#', and the client order id is the key behind a prefix, "live-" for entries and "live-exit-"
 * for exits.
 */
#include "zu225_vavivavu/r2/live/intent.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::live::intent;
using zu225_vavivavu::r2::live::candidate::CandidateHit;
using zu225_vavivavu::r2::live::candidate::ExitHit;

// The second passed here becomes both the intent's order time and the middle part of its key, so
// two calls with one second describe one decision.
CandidateHit hit(int64_t second) {
  CandidateHit h;
  h.source_signal_index = 4;
  h.signal_id = "run-sig-4";
  h.signal_kind = "intrabar_break";
  h.trigger_price = 38005;
  h.hit_datetime_i14 = second;
  h.unit_index = 0;
  h.entry_bar_index = 12;
  h.direction = R2Direction::Short;
  h.fill_enabled = true;
  h.entry_family = 2;
  return h;
}

ExitHit exit_hit(std::string reason, R2Direction d) {
  ExitHit h;
  h.exit_reason = std::move(reason);
  h.position_trade_id = "r2-live-trade-20240105090312-0";
  h.correlation_id = "run-trade-r2-live-trade-20240105090312-0";
  h.strategy_id = "strat";
  h.unit_index = 0;
  h.entry_price = 38000;
  h.exit_price = 37970;
  h.exit_datetime_i14 = 20240105091500;
  h.strategy_revision = 3;
  h.direction = d;
  h.exit_on_open = true;
  h.target_reached = true;
  return h;
}

TEST(LiveOrderIntent, FromACandidateHit) {
  // The last two arguments end up as strategy_revision 7 and quantity 1; neither is part of the
  // key.
  const LiveOrderIntent i = LiveOrderIntent::from_candidate_hit(hit(20240105090312), "strat", 7, 1);
  EXPECT_EQ(i.idempotency_key, "run-sig-4#20240105090312#unit0");
  EXPECT_EQ(i.client_order_id, "live-run-sig-4#20240105090312#unit0");
  EXPECT_EQ(i.source_signal_index, 4u);
  EXPECT_EQ(i.signal_id, "run-sig-4");
  EXPECT_EQ(i.strategy_id, "strat");
  EXPECT_EQ(i.signal_kind, "intrabar_break");
  EXPECT_EQ(i.price, 38005.0);
  EXPECT_EQ(i.order_datetime_i14, 20240105090312);
  EXPECT_EQ(i.entry_bar_index, 12);
  EXPECT_EQ(i.quantity, 1u);
  EXPECT_EQ(i.strategy_revision, 7u);
  EXPECT_EQ(i.side, R2Direction::Short);
  EXPECT_EQ(i.direction, R2Direction::Short);
  EXPECT_TRUE(i.fill_enabled);
  EXPECT_EQ(i.entry_family, 2);

  // The same decision, the same key; another second, another key.
  EXPECT_EQ(LiveOrderIntent::from_candidate_hit(hit(20240105090312), "strat", 7, 1), i);
  EXPECT_NE(LiveOrderIntent::from_candidate_hit(hit(20240105090313), "strat", 7, 1).idempotency_key,
            i.idempotency_key);
  CandidateHit unit2 = hit(20240105090312);
  unit2.unit_index = 2;
  EXPECT_EQ(LiveOrderIntent::from_candidate_hit(unit2, "strat", 7, 1).idempotency_key,
            "run-sig-4#20240105090312#unit2");
}

TEST(LiveExitOrderIntent, FromAnExitHit) {
  const LiveExitOrderIntent i =
      LiveExitOrderIntent::from_exit_hit(exit_hit("stop_loss", R2Direction::Long), 1);
  EXPECT_EQ(i.idempotency_key, "exit-r2-live-trade-20240105090312-0#20240105091500#unit0#stop_loss");
  EXPECT_EQ(i.client_order_id,
            "live-exit-exit-r2-live-trade-20240105090312-0#20240105091500#unit0#stop_loss");
  // Closing a long means selling, so side is the opposite of direction. An entry has both equal.
  EXPECT_EQ(i.side, R2Direction::Short);
  EXPECT_EQ(i.direction, R2Direction::Long);
  EXPECT_EQ(i.correlation_id, "run-trade-r2-live-trade-20240105090312-0");
  EXPECT_EQ(i.strategy_id, "strat");
  EXPECT_EQ(i.position_trade_id, "r2-live-trade-20240105090312-0");
  EXPECT_EQ(i.exit_reason, "stop_loss");
  EXPECT_EQ(i.price, 37970.0);
  EXPECT_EQ(i.exit_datetime_i14, 20240105091500);
  EXPECT_EQ(i.quantity, 1u);
  // The revision comes from the hit itself here, not from an argument as it does for an entry.
  EXPECT_EQ(i.strategy_revision, 3u);

  // Unit and second match the first exit, and direction is no part of the key, so the reason at
  // its end is what keeps the two orders apart.
  const LiveExitOrderIntent target =
      LiveExitOrderIntent::from_exit_hit(exit_hit("target", R2Direction::Short), 1);
  EXPECT_NE(target.idempotency_key, i.idempotency_key);  // same unit and second
  EXPECT_EQ(target.side, R2Direction::Long);
  EXPECT_EQ(target.direction, R2Direction::Short);
}

}  // namespace
