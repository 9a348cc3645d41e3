#pragma once
// The dry tick replay of engine mode "r4": the saved 1-second bars of a range
// replayed through the tick driver, with the real 1-minute bars before the
// range turned into synthetic ticks so that the driver's state is warm when
// the range begins. No order is sent anywhere.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::r2::live::r4_replay_core {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;

/// The bar's Japan-time minute as YYYYMMDDhhmm00 (seconds always 00).
int64_t bar_minute_i14(const OhlcBar& bar);

/// Four ticks per bar, in bar order: the open at second 0, the high at 30,
/// the low at 45 and the close at 59 of the bar's minute, whatever the bar's
/// direction. Each tick's four prices are that one price (0 when the decimal
/// does not convert).
std::vector<Bar1s> warmup_1m_to_ticks(std::span<const OhlcBar> bars);

}  // namespace zu225_vavivavu::r2::live::r4_replay_core
