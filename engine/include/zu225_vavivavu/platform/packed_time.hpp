#pragma once
// Japan times packed into one decimal integer, the key that replay events,
// journals and 1-second bars are ordered and matched by.

#include <cstdint>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::platform::packed_time {

/// The Japan time of a UTC time packed as YYYYMMDDhhmmss
/// (year * 10^10 + month * 10^8 + day * 10^6 + hour * 10^4 + minute * 100 +
/// second).
int64_t utc_to_jst_datetime_i14(const civil_time::DateTime& utc);

}  // namespace zu225_vavivavu::platform::packed_time
