#pragma once
// The HL band over a bar series.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/hlband.hpp"

namespace zu225_vavivavu::engine::hlband {
using namespace models::hlband;
}  // namespace zu225_vavivavu::engine::hlband
