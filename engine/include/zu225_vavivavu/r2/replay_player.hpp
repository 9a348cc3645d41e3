#pragma once
// The step between two seconds of a one-shot replay: the live engine's
// orders go to the run's paper broker and its fills come straight back into
// the engine, so that a decision of one second is filled within it.

#include "zu225_vavivavu/r2/live/paper.hpp"
#include "zu225_vavivavu/r2/realtime_driver/live_bridge.hpp"

namespace zu225_vavivavu::r2::replay_player {

struct ReplayPlayer {
  /// Submits the engine's last entry intent and applies the broker's entry
  /// fills, then does the same for the last exit intent. The intents stay
  /// with the engine: submitted again, the broker skips a key it has seen
  /// and the engine a key it has applied, so any number of drains fill a
  /// decision once.
  static void drain_broker(realtime_driver::live_bridge::LiveRealtimeDriver& driver,
                           live::paper::PaperBroker& broker);
};

}  // namespace zu225_vavivavu::r2::replay_player
