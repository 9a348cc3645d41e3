#pragma once
// Replay runs over stored market history.

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::r2::replay_run {

using platform::civil_time::DateTime;

/// The Japan time of a UTC bar time packed as YYYYMMDDhhmmss
/// (year * 10^10 + month * 10^8 + day * 10^6 + hour * 10^4 + minute * 100 +
/// second), the key replay events and journals are ordered by.
int64_t utc_to_jst_datetime_i14(const DateTime& utc);

/// The 1-second bars of the UTC range [from, to), oldest first; empty when
/// the source is empty or `from` is not before `to`. Only the range's
/// records are decoded.
std::vector<engine::bars_1s::Bar1s> slice_1s_source(const engine::bars_1s::Bars1sSource& source,
                                                    const DateTime& from, const DateTime& to);

}  // namespace zu225_vavivavu::r2::replay_run
