#pragma once
// The view inside parent bars at 1-minute resolution, and the packed minute
// number every module uses to key a Japan-time bar label.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zu225_vavivavu::engine::intrabar {

/// The minute number YYYYMMDDhhmm of a label laid out as "%Y-%m-%d %H:%M",
/// read from fixed positions: year 0-3, month 5-6, day 8-9, hour 11-12,
/// minute 14-15. Separators and anything after position 15 (seconds, zone)
/// are ignored, so "2025-01-06T14:55:59" gives 202501061455 as well. Digits
/// are not checked: each character counts as its byte value minus '0',
/// modulo 256. Callers pass labels the engine formatted (16 characters or
/// more); a position past the end of a shorter text counts as the digit 0.
constexpr int64_t datetime_to_i64(std::string_view text) {
  const auto digit = [text](size_t i) -> int64_t {
    if (i >= text.size()) return 0;
    return static_cast<uint8_t>(static_cast<unsigned char>(text[i]) - static_cast<unsigned char>('0'));
  };
  const auto two = [&digit](size_t i) { return digit(i) * 10 + digit(i + 1); };
  const int64_t year = two(0) * 100 + two(2);
  return year * 100'000'000 + two(5) * 1'000'000 + two(8) * 10'000 + two(11) * 100 + two(14);
}

}  // namespace zu225_vavivavu::engine::intrabar
