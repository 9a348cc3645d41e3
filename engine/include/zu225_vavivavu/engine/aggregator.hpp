#pragma once
// Aggregation of 1-minute bars into parent bars.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/models/aggregator.hpp"

namespace zu225_vavivavu::engine::aggregator {
using namespace models::aggregator;
}  // namespace zu225_vavivavu::engine::aggregator
