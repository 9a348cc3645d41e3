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
#include <filesystem>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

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

/// The bar time of a record's stored seconds: floor-divided into days and a
/// second of the day, so -1 is 1969-12-31 23:59:59. A time whose year does
/// not fit the date type gives 1970-01-01 00:00:00.
platform::civil_time::DateTime time_of_record(int64_t seconds);

/// The stored seconds of a bar time: days since 1970 * 86,400 plus the
/// second of the day; time_of_record() gives the time back.
int64_t record_time_of(const platform::civil_time::DateTime& t);

/// Reads a whole RI1V file strictly: its length must be exactly the header
/// plus the counted records. Prices become the shortest decimal that reads
/// back as the same double (0 for NaN, infinities and values too large);
/// version 2 volumes are clamped to the 32-bit range, version 1 gives 0.
/// The error text names the path. Safe from any thread.
platform::result::Result<std::vector<models::market_data::OhlcBar>> load_ri1v_bin(
    const std::filesystem::path& path);

}  // namespace zu225_vavivavu::ri1v
