/*
 * Checks the starting values of the runtime state, the bounded buffer that holds its confirmed
 * bars, and the JSON form of two event types. The state begins with no position, order or error
 * and with empty bar accumulators, and copies of it share one prebuilt data object.
 */
#include "zu225_vavivavu/runtime/state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/runtime/event.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::runtime::state;
using zu225_vavivavu::platform::civil_time::DateTime;

// A flat bar at 9:00 plus the minute, priced 100 plus the minute, so that bars of different
// minutes do not compare equal.
OhlcBar at(uint32_t minute) { return synthetic::flat_bar(DateTime{{2024, 11, 6}, 9, minute, 0}, 100 + minute); }

TEST(ConfirmedBarRingBuffer, KeepsTheNewestBarsOldestFirst) {
  ConfirmedBarRingBuffer ring = ConfirmedBarRingBuffer::with_capacity(3);
  // Four bars go into three places, so the bar of minute 0 is dropped.
  for (uint32_t m = 0; m < 4; ++m) ring.push(at(m));
  ASSERT_EQ(ring.bars.size(), 3u);
  EXPECT_EQ(ring.bars[0], at(1));
  EXPECT_EQ(ring.bars[1], at(2));
  EXPECT_EQ(ring.bars[2], at(3));

  // With no room, a push must leave the buffer empty rather than hold the latest bar.
  ConfirmedBarRingBuffer none = ConfirmedBarRingBuffer::with_capacity(0);
  none.push(at(0));
  none.push(at(1));
  EXPECT_TRUE(none.bars.empty());
}

TEST(RuntimeState, StartsWithNothingOpen) {
  StrategySpec spec;
  spec.strategy_id = "s";
  const RuntimeState s = RuntimeState::make(spec, 20);
  EXPECT_EQ(s.strategy, spec);
  EXPECT_EQ(s.hl_band_length, 20u);
  EXPECT_FALSE(s.active_position);
  EXPECT_FALSE(s.pending_entry);
  EXPECT_FALSE(s.pending_signal);
  EXPECT_EQ(s.confirmed_1m.capacity, 256u);
  EXPECT_EQ(s.confirmed_parents.capacity, 256u);
  EXPECT_TRUE(s.confirmed_1m.bars.empty());
  EXPECT_TRUE(s.confirmed_parents.bars.empty());
  for (const BarAccumulator* acc : {&s.forming_1m, &s.forming_parent}) {
    EXPECT_FALSE(acc->open);
    EXPECT_FALSE(acc->start_i14);
    // The extremes start reversed, so that any first finite price is both above the high and below
    // the low.
    EXPECT_EQ(acc->high, -INFINITY);
    EXPECT_EQ(acc->low, INFINITY);
    EXPECT_EQ(acc->bars, 0u);
  }
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.error_state.errors.empty());
  EXPECT_EQ(s.last_processed_event_ts, 0);
  EXPECT_EQ(s.prebuilt, nullptr);
  EXPECT_FALSE(s.halted);

  // Even a default prebuilt object counts as present; the pointer is null when none was given.
  const RuntimeState with = RuntimeState::make_with_prebuilt(spec, 0, V2PrebuiltData{});
  EXPECT_NE(with.prebuilt, nullptr);
  const RuntimeState copy = with;
  EXPECT_EQ(copy.prebuilt.get(), with.prebuilt.get());  // shared, not copied
}

TEST(DecisionLog, ReadsBackAndNamesItself) {
  zu225_vavivavu::runtime::event::DecisionLog log{"s", "exit_filled", "m",
                                                  json::Value(json::Object{}), 20260901100500};
  const auto back = json::from_text<decltype(log)>(json::to_text(log));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, log);
  // The number parses, but a log needs an object, and the message names the struct that was
  // expected.
  const auto bad = json::from_text<decltype(log)>("1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected struct DecisionLog");
  const auto broker = json::from_text<zu225_vavivavu::runtime::event::BrokerPosition>("1");
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error().message, "invalid type: integer `1`, expected struct BrokerPosition");
}

}  // namespace
