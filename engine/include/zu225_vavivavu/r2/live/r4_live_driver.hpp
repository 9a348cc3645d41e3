#pragma once
// The tick driver of engine mode "r4" and the two helpers its parent table
// is built with: 1-second bars folded into 1-minute bars, and the minute key
// of a 1-minute bar.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::r2::live::r4_live_driver {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;

/// One 1-minute bar (UTC time, volume 0) per run of consecutive seconds of
/// the same Japan minute, in the given order and never sorted: a minute
/// that comes back after another starts a bar of its own. A NaN high or low
/// after a minute's first second never replaces its extremes; prices are
/// their shortest decimal text, 0 when not finite. A minute that names no
/// real time gives a bar at 1970-01-01 00:00:00 UTC.
std::vector<OhlcBar> aggregate_1s_to_1m(std::span<const Bar1s> bars_1s);

/// The Japan time of a UTC bar time as YYYYMMDDhhmm00 (seconds always 00).
int64_t minute_i14(const platform::civil_time::DateTime& utc);

}  // namespace zu225_vavivavu::r2::live::r4_live_driver
