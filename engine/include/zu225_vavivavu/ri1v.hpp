#pragma once
// The RI1V bar file: a 32-byte little-endian header followed by one
// fixed-size record per bar, oldest first. Every bar file of the market-data
// folder (1-minute history, warm-up, timeframe caches, 1-second bars) uses it,
// so its readers and writers share these constants.
//
// Header: bytes 0-3 the magic "RI1V", 4-7 u32 version, 8-15 u64 record count,
// 16-31 reserved (written as zeros, read by no reader).
// Record: i64 UTC epoch seconds, f64 open, high, low, close, and in version 2
// an i64 volume.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zu225_vavivavu::ri1v {

inline constexpr std::array<unsigned char, 4> kMagic{'R', 'I', '1', 'V'};
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::uint32_t kVersion1 = 1;
inline constexpr std::uint32_t kVersion2 = 2;
inline constexpr std::size_t kRecordSizeV1 = 40;
inline constexpr std::size_t kRecordSizeV2 = 48;

inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kCountOffset = 8;
inline constexpr std::size_t kReservedOffset = 16;

/// The record size of a version, or 0 for a version no reader accepts.
constexpr std::size_t record_size(std::uint32_t version) {
  return version == kVersion1 ? kRecordSizeV1 : version == kVersion2 ? kRecordSizeV2 : 0;
}

}  // namespace zu225_vavivavu::ri1v
