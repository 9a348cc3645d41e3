#pragma once
// Reading a UUID text into its 128 bits.

#include <array>
#include <cstdint>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::platform::uuid {

/// The 16 bytes of a UUID, most significant first.
using Bytes = std::array<uint8_t, 16>;

/// Reads the hyphenated form (8-4-4-4-12 hexadecimal digits), the same in
/// braces or after "urn:uuid:", or 32 digits without hyphens; digits in either
/// case. The message says what did not fit: the length, a character and its
/// 1-based position, or a group's length.
result::Result<Bytes> parse(std::string_view text);

}  // namespace zu225_vavivavu::platform::uuid
