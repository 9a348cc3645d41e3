#include "zu225_vavivavu/r2/replay_player.hpp"

namespace zu225_vavivavu::r2::replay_player {

void ReplayPlayer::drain_broker(realtime_driver::live_bridge::LiveRealtimeDriver& driver,
                                live::paper::PaperBroker& broker) {
  live::engine::R2LiveEngine& engine = driver.live_engine;
  // Entries first: an exit decided in the same second closes the position
  // the entry opens.
  if (engine.last_entry_intent) {
    (void)broker.submit_intent(*engine.last_entry_intent);
    (void)engine.apply_filled_orders(broker);
  }
  if (engine.last_exit_intent) {
    (void)broker.submit_exit_intent(*engine.last_exit_intent);
    (void)engine.apply_filled_exits(broker);
  }
}

}  // namespace zu225_vavivavu::r2::replay_player
