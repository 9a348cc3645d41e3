#pragma once
// Members of a document's `entry.params` that several readers take, each read
// by one rule so that the readers cannot drift apart.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/models/strategy_json.hpp"

namespace zu225_vavivavu::models::strategy_json {

/// "hl_band_length" of `entry.params` when `params` is an object holding it as
/// a JSON integer from 1 to 4,294,967,295; none for anything else: absent,
/// null, 0, negative, larger, a number written with a fraction or an
/// exponent, a text, or `params` not an object.
std::optional<uint32_t> hl_band_length_param(const Entry& entry);

}  // namespace zu225_vavivavu::models::strategy_json
