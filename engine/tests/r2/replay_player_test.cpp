#include "zu225_vavivavu/r2/replay_player.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace rd = zu225_vavivavu::r2::realtime_driver;
using rd::live_bridge::LiveRealtimeDriver;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::live::engine::R2LiveEngine;
using zu225_vavivavu::r2::live::intent::LiveExitOrderIntent;
using zu225_vavivavu::r2::live::paper::PaperBroker;
using zu225_vavivavu::r2::replay_player::ReplayPlayer;
using zu225_vavivavu::r2::runner::R2Runner;
using zu225_vavivavu::r2::runtime_detector::state::DetectorConfig;
using zu225_vavivavu::r2::runtime_detector::state::R3RuntimeState;
using zu225_vavivavu::r2::types::R2Direction;

/// Seconds of 2024-01-05 from 14:40, a minute at a time (open, high, low,
/// close): three quiet parents make an HL band of 3 from 37,990 to 38,010,
/// the parent 14:55 falls through it to 37,900 (a short breaking at 37,985),
/// the price stays at 37,950 and in the minute 15:03 rises to 38,100, past
/// the stop of 38,085; the data ends at 15:05:59.
std::vector<b1s::Bar1s> falls_then_rises() {
  std::vector<b1s::Bar1s> out;
  int64_t key = 202401051440;
  const auto minute = [&](double o, double h, double l, double c) {
    synthetic::append_minute_seconds(out, key, o, h, l, c);
    key = (key % 100 == 59) ? key + 41 : key + 1;
  };
  for (int i = 0; i < 17; ++i) minute(38000, 38010, 37990, 38000);  // 14:40-14:56
  minute(38000, 38000, 37900, 37950);                                // 14:57
  for (int i = 0; i < 5; ++i) minute(37950, 37950, 37950, 37950);    // 14:58-15:02
  minute(37950, 38100, 37950, 38050);                                // 15:03
  for (int i = 0; i < 2; ++i) minute(38050, 38050, 38050, 38050);    // 15:04-15:05
  return out;
}

struct Rig {
  SharedVecEventSink sink;
  LiveRealtimeDriver driver;
  PaperBroker broker;

  void run(const std::vector<b1s::Bar1s>& seconds) {
    for (const b1s::Bar1s& s : seconds) {
      ASSERT_TRUE(driver.on_second_close(s)) << s.datetime_i;
      ReplayPlayer::drain_broker(driver, broker);
    }
  }
};

/// The one-shot replay's wiring: the engine places with the emitter that
/// places nothing, the run's own paper broker fills in the drains.
std::unique_ptr<Rig> rig() {
  sj::StrategySpec spec;
  spec.strategy_id = "strat";
  spec.timeframe_minutes = 5;
  spec.instrument.tick_size = 5;
  spec.exit.stop_loss = {true, 100};
  auto runner = R2Runner::from_strategy(spec, ct::Date{2024, 1, 5});
  EXPECT_TRUE(runner);
  SharedVecEventSink sink;
  R2LiveEngine engine = R2LiveEngine::new_with_strategy(spec);
  engine.set_run_id("run");
  engine.set_event_sink(std::make_unique<SharedVecEventSink>(sink));
  LiveRealtimeDriver driver(rd::RealtimeDriver(5, std::move(*runner)), std::move(engine));
  DetectorConfig config;
  config.band_length = 3;
  config.timeframe = 5;
  config.entry_signal = zu225_vavivavu::models::backtest::EntryKind::HlbandBreakout;
  driver.detector_set = R3RuntimeState::from_config_with_mintick(config, 5);
  driver.strategy_id = "strat";
  driver.run_id = "run";
  return std::make_unique<Rig>(Rig{sink, std::move(driver), PaperBroker{}});
}

TEST(ReplayPlayer, AWholeReplayFillsOneEntryAndOneExit) {
  auto r = rig();
  r->run(falls_then_rises());
  ASSERT_TRUE(r->driver.flush());
  ReplayPlayer::drain_broker(r->driver, r->broker);

  const auto events = r->sink.events();
  ASSERT_EQ(events->entry_filled.size(), 1u);
  ASSERT_EQ(events->exit_filled.size(), 1u);
  const auto& entry = events->entry_filled[0];
  const auto& exit = events->exit_filled[0];
  EXPECT_EQ(entry.entry_price, 37985.0);
  EXPECT_EQ(entry.datetime_i, 20240105150100);
  EXPECT_EQ(entry.direction, "short");
  EXPECT_EQ(exit.exit_reason, "stop_loss");
  EXPECT_LT(entry.event_id, exit.event_id);
  EXPECT_EQ(entry.event_id, "0000000000");
  EXPECT_EQ(exit.event_id, "0000000001");
  EXPECT_EQ(r->driver.live_engine.applied_entry_keys.size(), 1u);
  EXPECT_EQ(r->driver.live_engine.applied_exit_keys.size(), 1u);
  EXPECT_FALSE(r->driver.live_engine.active_position);
  // The broker filled each key once although every drain submitted both.
  EXPECT_EQ(r->broker.seen_keys().size(), 2u);
}

TEST(ReplayPlayer, ADrainWithoutIntentsDoesNothing) {
  auto r = rig();
  ReplayPlayer::drain_broker(r->driver, r->broker);
  EXPECT_TRUE(r->broker.seen_keys().empty());
  EXPECT_TRUE(r->sink.events()->entry_filled.empty());
  EXPECT_FALSE(r->driver.live_engine.active_position);
}

TEST(ReplayPlayer, DrainsFillAnEntryOnceAndEntriesBeforeExits) {
  // Up to the second that triggers the short, without a drain.
  std::vector<b1s::Bar1s> seconds = falls_then_rises();
  const auto entry_second = std::ranges::find_if(
      seconds, [](const b1s::Bar1s& s) { return s.datetime_i == 20240105150100; });
  ASSERT_NE(entry_second, seconds.end());
  seconds.erase(entry_second + 1, seconds.end());

  auto twice = rig();
  for (const b1s::Bar1s& s : seconds) ASSERT_TRUE(twice->driver.on_second_close(s));
  ASSERT_TRUE(twice->driver.live_engine.last_entry_intent);
  ReplayPlayer::drain_broker(twice->driver, twice->broker);
  ReplayPlayer::drain_broker(twice->driver, twice->broker);
  EXPECT_EQ(twice->sink.events()->entry_filled.size(), 1u);
  EXPECT_TRUE(twice->driver.live_engine.active_position);

  // An exit of the unit about to open, in the same drain: it closes the
  // position the entry opens only if the entry is applied first.
  auto both = rig();
  for (const b1s::Bar1s& s : seconds) ASSERT_TRUE(both->driver.on_second_close(s));
  LiveExitOrderIntent exit;
  exit.idempotency_key = "exit-same-second";
  exit.client_order_id = "live-exit-same-second";
  exit.exit_reason = "stop_loss";
  exit.price = 38085;
  exit.exit_datetime_i14 = 20240105150100;
  exit.quantity = 1;
  exit.direction = R2Direction::Short;
  exit.side = R2Direction::Long;
  both->driver.live_engine.last_exit_intent = exit;
  ReplayPlayer::drain_broker(both->driver, both->broker);
  const auto events = both->sink.events();
  ASSERT_EQ(events->entry_filled.size(), 1u);
  ASSERT_EQ(events->exit_filled.size(), 1u);
  EXPECT_LT(events->entry_filled[0].event_id, events->exit_filled[0].event_id);
  EXPECT_FALSE(both->driver.live_engine.active_position);
}

}  // namespace
