#pragma once
// The bars an audit runs on: read from a market-data folder or generated,
// then cut to one range of Japan dates, so that both engines see the same
// seconds, minutes and session rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace parity_audit::market {

using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::result::Result;

struct AuditData {
  /// UTC times, in time order.
  std::vector<OhlcBar> bars_1m;
  std::vector<Bar1s> bars_1s;
  std::vector<SessionBoundaryRow> sessions;
  /// The Japan dates the bars were cut to, `to` inclusive.
  Date from;
  Date to;
};

/// The bars of `data` whose Japan date lies in from..to, and the session
/// rows that overlap those days. Order is kept.
AuditData cut_to_range(AuditData data, Date from, Date to);

/// Reads de225d_1m.bin, de225d_1s.bin and session_boundaries.json of `dir`
/// and cuts them to from..to; a missing date is the minute bars' first or
/// last Japan date. Fails with a text naming the file, or when the range
/// holds no minute bar.
Result<AuditData> read_folder(const std::filesystem::path& dir, std::optional<Date> from,
                              std::optional<Date> to);

/// Seconds of the seeded synthetic market over from..to, minutes folded
/// from those seconds and the session rows of the minutes.
AuditData synthetic(uint64_t seed, Date from, Date to);

/// The 1-second bar of a UTC bar time and its prices.
Bar1s to_bar_1s(const OhlcBar& second);

}  // namespace parity_audit::market
