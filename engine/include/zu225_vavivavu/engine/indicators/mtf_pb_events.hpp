#pragma once
// PB-trend change events, timed to the sub-bar at which the state changed.

#include <string>

namespace zu225_vavivavu::engine::indicators::mtf_pb_events {

/// One change of PB-trend state.
struct PbTrendEvent {
  /// Japan-time minute of the sub-bar, "%Y-%m-%d %H:%M".
  std::string datetime;
};

}  // namespace zu225_vavivavu::engine::indicators::mtf_pb_events
