#pragma once
// Parent-bar slots and the builder of parent bars from 1-minute bars.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/parent_bar.hpp"

namespace zu225_vavivavu::engine::parent_bar {
using namespace models::parent_bar;
}  // namespace zu225_vavivavu::engine::parent_bar
