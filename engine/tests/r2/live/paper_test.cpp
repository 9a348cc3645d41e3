/*
 * Exercises the emitters that reach no real broker: one fills an intent at once at its own price
 * and time, the other skips what it is given. The paper broker remembers the keys it has filled,
 * so submitting an intent again yields Skipped and adds no record. Taking the records empties the
 * lists but leaves the keys known. The tests first assert that a submission succeeded and then
 * look at which outcome it holds.
 */
#include "zu225_vavivavu/r2/live/paper.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::live;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::runtime::event::OrderFilled;

intent::LiveOrderIntent entry(int64_t second) {
  candidate::CandidateHit h;
  h.source_signal_index = 1;
  h.signal_id = "run-sig-1";
  h.signal_kind = "intrabar_break";
  h.trigger_price = 38005;
  h.hit_datetime_i14 = second;
  h.entry_bar_index = 3;
  h.fill_enabled = true;
  h.entry_family = 4;
  return intent::LiveOrderIntent::from_candidate_hit(h, "strat", 2, 1);
}

// Trade, price and time are fixed, so exits built here differ in their key by the reason alone.
// The target_reached flag of the hit is left unset.
intent::LiveExitOrderIntent exit_of(std::string reason) {
  candidate::ExitHit h;
  h.exit_reason = std::move(reason);
  h.position_trade_id = "r2-live-trade-20240105090312-0";
  h.exit_price = 38050;
  h.exit_datetime_i14 = 20240105091500;
  h.direction = R2Direction::Long;
  return intent::LiveExitOrderIntent::from_exit_hit(h, 1);
}

TEST(PaperBroker, FillsEachEntryKeyOnce) {
  paper::PaperBroker b;
  const auto e = entry(20240105090312);
  auto first = b.submit_intent(e);
  ASSERT_TRUE(first);
  // get_if returns a pointer into the variant held by first, so first has to stay a named variable
  // for as long as filled is read.
  const auto* filled = std::get_if<broker::outcome::Filled>(&*first);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->idempotency_key, e.idempotency_key);
  // The event names the order by its client order id, not by the bare key, and carries price, time
  // and quantity 1.
  EXPECT_EQ(filled->event, (zu225_vavivavu::runtime::event::Event{
                               OrderFilled{e.client_order_id, 38005, 20240105090312, 1}}));
  EXPECT_EQ(b.filled_records().size(), 1u);

  auto again = b.submit_intent(e);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*again));
  ASSERT_EQ(b.filled_records().size(), 1u);

  // This refers into the broker's own list, so the fields are read before the records are taken
  // below.
  const broker::FilledOrderRecord& r = b.filled_records()[0];
  EXPECT_EQ(r.client_order_id, e.client_order_id);
  EXPECT_EQ(r.idempotency_key, e.idempotency_key);
  EXPECT_EQ(r.source_signal_index, 1u);
  EXPECT_EQ(r.signal_id, "run-sig-1");
  EXPECT_EQ(r.strategy_id, "strat");
  EXPECT_EQ(r.signal_kind, "intrabar_break");
  EXPECT_EQ(r.price, 38005.0);
  EXPECT_EQ(r.fill_datetime_i14, 20240105090312);
  EXPECT_EQ(r.entry_bar_index, 3);
  EXPECT_EQ(r.quantity, 1u);
  EXPECT_EQ(r.strategy_revision, 2u);
  EXPECT_TRUE(r.fill_enabled);
  EXPECT_EQ(r.entry_family, 4);

  // Taken records leave their keys known.
  EXPECT_EQ(b.take_filled_records().size(), 1u);
  EXPECT_TRUE(b.filled_records().empty());
  auto after = b.submit_intent(e);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*after));
  EXPECT_TRUE(b.take_filled_records().empty());

  // Another second is another order.
  auto next = b.submit_intent(entry(20240105090313));
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Filled>(*next));
}

TEST(PaperBroker, ExitRecords) {
  paper::PaperBroker b;
  struct Case {
    const char* reason;
    bool target_reached;
  };
  // One broker serves all three reasons; their keys differ, so none is mistaken for a repeat of
  // another.
  for (const Case& c : {Case{"target", true}, Case{"trailing", false}, Case{"stop_loss", false}}) {
    SCOPED_TRACE(c.reason);
    const auto x = exit_of(c.reason);
    auto got = b.submit_exit_intent(x);
    ASSERT_TRUE(got);
    const auto* filled = std::get_if<broker::outcome::Filled>(&*got);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->event, (zu225_vavivavu::runtime::event::Event{
                                 OrderFilled{x.client_order_id, 38050, 20240105091500, 1}}));
    ASSERT_FALSE(b.filled_exit_records().empty());
    const broker::FilledExitOrderRecord& r = b.filled_exit_records().back();
    // The hits do not set this flag, yet it is true for "target" and false for the others: the
    // record derives it from the reason.
    EXPECT_EQ(r.target_reached, c.target_reached);
    EXPECT_FALSE(r.exit_on_open);
    EXPECT_EQ(r.exit_reason, c.reason);
    EXPECT_EQ(r.direction, R2Direction::Long);
    EXPECT_EQ(r.position_trade_id, "r2-live-trade-20240105090312-0");
    auto again = b.submit_exit_intent(x);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*again));
  }
  EXPECT_EQ(b.take_filled_exit_records().size(), 3u);
  EXPECT_TRUE(b.filled_exit_records().empty());
  // Six submissions leave three keys, because each repeat was skipped, and taking the records has
  // not removed them.
  EXPECT_EQ(b.seen_keys().size(), 3u);
}

TEST(NoopEmitter, PlacesNothing) {
  broker::NoopEmitter n;
  // The calls go through the base interface, as a caller that does not know the concrete emitter
  // would make them.
  broker::OrderEmitter& e = n;
  auto a = e.submit_intent(entry(20240105090312));
  auto x = e.submit_exit_intent(exit_of("target"));
  ASSERT_TRUE(a && x);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*a));
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*x));
  EXPECT_TRUE(e.take_filled_records().empty());
  EXPECT_TRUE(e.take_filled_exit_records().empty());
}

TEST(EmitError, Display) {
  EXPECT_EQ(broker::display_text(broker::emit_error::Rejected{"no margin"}),
            "order rejected by broker: no margin");
  EXPECT_EQ(broker::display_text(broker::emit_error::Internal{"x"}), "internal emit error: x");
}

}  // namespace
