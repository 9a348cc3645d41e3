#pragma once

#include <cstdint>
#include <string_view>

namespace zu225_vavivavu::platform::siphash {

/// SipHash-1-3 with both keys 0: one compression round per word, three
/// finalisation rounds. The data generation and the audit's strategy hash
/// both name their values by it, so the two must stay the same function.
uint64_t siphash13_zero_keys(std::string_view bytes);

}  // namespace zu225_vavivavu::platform::siphash
