#pragma once
// The indicator series computed over bar columns.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/models/indicators.hpp"

namespace zu225_vavivavu::engine::indicators {
using namespace models::indicators;
}  // namespace zu225_vavivavu::engine::indicators
