#pragma once
// The debug record of one independent trade. Internal to the engine.

#include <cstdint>

#include "independent_walk.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

struct DebugInputs {
  const TradeStart* start = nullptr;
  const WalkExit* exit = nullptr;
  int64_t bars_held = 0;
};

// The debug record of the trade `d` names.
TradeDebugInfo build_debug(const IndependentTradeInputs& in, const DebugInputs& d);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
