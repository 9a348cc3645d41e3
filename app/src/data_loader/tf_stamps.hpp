#pragma once
// Which 1-minute series each timeframe file was built from. A timeframe file
// is a cache of the 1-minute bars by rule; it is current only while the
// series it was built from is the one stored, whatever part of that series
// changed, so start-up compares digests rather than the last bars.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader::tf_stamps {

using zu225_vavivavu::platform::result::Result;

/// Beside the timeframe files in the instrument folder.
inline constexpr std::string_view kFileName = "tf_stamps.json";

/// A digest of the bars' times, prices by value and volumes, in order: equal
/// for equal series however their prices are written ("38000" and
/// "38000.0"), different as soon as one bar differs, one is added or one is
/// gone. 16 lower-case hex digits.
std::string series_digest(std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars);

/// series_digest() of the first `counts[i]` bars for each i, in one pass;
/// a count beyond the bars gives an empty text.
std::vector<std::string> prefix_digests(
    std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars,
    std::span<const uint64_t> counts);

/// What a timeframe file was built from: the first `bars` 1-minute bars,
/// whose digest is `digest`. Extending the 1-minute series keeps the stamp
/// true of its first bars, so a file behind only by newer bars can still be
/// extended rather than rebuilt.
struct Stamp {
  uint64_t bars = 0;
  std::string digest;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

/// By timeframe in minutes.
using Stamps = std::map<uint32_t, Stamp>;

/// The stored stamps; none for a missing or unreadable file, so that every
/// timeframe file counts as stale.
Stamps load(const std::filesystem::path& instrument_dir);

/// Replaces the stored stamps durably. Write a stamp only after its file is
/// written in full: a stamp naming the current series vouches for the file.
Result<void> save(const std::filesystem::path& instrument_dir, const Stamps& stamps);

}  // namespace kovalin::data_loader::tf_stamps
