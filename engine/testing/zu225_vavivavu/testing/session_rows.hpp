#pragma once
// The stored session rows of a 1-minute series, for fixtures that need
// trading days of synthetic bars: a gap of more than 30 minutes between two
// bars starts a new session, and a session opening between 08:00 and 15:59
// Japan time is a day session, any other a night session.

#include <span>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::testing::session_rows {

using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;

/// `bars` in time order; symbol "NK225M".
std::vector<SessionBoundaryRow> sessions_of(std::span<const OhlcBar> bars);

}  // namespace zu225_vavivavu::testing::session_rows
