#pragma once
// The exchange calendar, business days and the parent-bar start grid.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/models/tv_rules.hpp"

namespace zu225_vavivavu::engine::tv_rules {
using namespace models::tv_rules;
}  // namespace zu225_vavivavu::engine::tv_rules
