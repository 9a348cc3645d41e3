#pragma once
// Japan-time parts of a bar time and the session they fall in.
// The record modules need it too, so it lives in models, below the engine;
// the engine keeps the name it has always used.

#include "zu225_vavivavu/models/session.hpp"

namespace zu225_vavivavu::engine::session {
using namespace models::session;
}  // namespace zu225_vavivavu::engine::session
