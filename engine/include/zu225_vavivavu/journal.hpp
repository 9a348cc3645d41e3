#pragma once
// The trade-journal records the engine hands between the journal service and
// the run. A candidate travels inside the backtest request, so the request's
// record is the one declaration; the journal names it here.

#include "zu225_vavivavu/models/backtest/request.hpp"

namespace zu225_vavivavu::journal {

using models::backtest::JournalCandidate;

}  // namespace zu225_vavivavu::journal
