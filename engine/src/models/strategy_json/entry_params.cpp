/*
 * Reads `hl_band_length` from an entry's params as a 32-bit count, giving none when it is missing,
 * not an unsigned integer, zero or too large.
 */
#include "zu225_vavivavu/models/strategy_json/entry_params.hpp"

#include <limits>

namespace zu225_vavivavu::models::strategy_json {

std::optional<uint32_t> hl_band_length_param(const Entry& entry) {
  const platform::json::Value* v = entry.params.find("hl_band_length");
  if (v == nullptr) return std::nullopt;
  const uint64_t* n = v->as_u64();
  if (n == nullptr || *n < 1 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace zu225_vavivavu::models::strategy_json
