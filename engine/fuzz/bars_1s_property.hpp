#pragma once
// What the memory-mapped 1-second bar file must do with any bytes, held by
// the fuzz target and by the seed-corpus test: the file is refused with
// exactly the text its header predicts, or every counted record reads, the
// minute queries agree with each other and with the records, a file in time
// order answers time ranges with exactly its bars in them, and its bars
// written into an image of their own read back the same.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace bars_1s_property {

namespace b1 = zu225_vavivavu::engine::bars_1s;
namespace ri1v = zu225_vavivavu::ri1v;

struct Outcome {
  bool read = false;  // the file was accepted
  std::string fault;  // empty when every promise held
};

/// The records looked at in one input; a count beyond it is still checked
/// against the length.
inline constexpr uint64_t kMostChecked = 256;

inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
inline bool same_bar(const b1::Bar1s& a, const b1::Bar1s& b) {
  return a.datetime == b.datetime && a.datetime_i == b.datetime_i && same_bits(a.open, b.open) &&
         same_bits(a.high, b.high) && same_bits(a.low, b.low) && same_bits(a.close, b.close);
}

inline std::string predicted_error(std::string_view bytes) {
  const size_t len = bytes.size();
  if (len < 32) return "1s binary too small: " + std::to_string(len) + " bytes";
  if (std::memcmp(bytes.data(), "RI1V", 4) != 0) return "Invalid magic bytes in 1s binary";
  uint32_t version = 0;
  uint64_t count = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  std::memcpy(&count, bytes.data() + 8, 8);
  const size_t rs = ri1v::record_size(version);
  if (rs == 0) return "Unsupported 1s binary version: " + std::to_string(version);
  const unsigned __int128 expected = 32 + static_cast<unsigned __int128>(count) * rs;
  if (expected > len) {
    return "1s binary size mismatch: expected " +
           zu225_vavivavu::platform::text::u128_text(expected) + " bytes, got " +
           std::to_string(len);
  }
  return "";
}

/// The minute queries of `minute` agree, and each bar they give is the
/// record it stands for.
inline std::string minute_fault(const b1::Bars1sSource& s, int64_t minute) {
  auto range = s.minute_range(minute);
  auto bars = s.get_bars_for_minute(minute);
  auto seconds = s.minute_seconds(minute);
  if (!range || !bars || !seconds) {
    if (range || bars || seconds) return "the minute queries disagree on refusing";
    return range.error() == "Invalid minute_datetime_i" ? "" : "minute refusal: " + range.error();
  }
  const auto [first, last] = *range;
  if (first > last || last > s.count) return "a minute range outside the records";
  if (seconds->size() != last - first) return "the minute's view has another size";
  if ((first == last) != !bars->has_value()) return "the minute's bars and range disagree";
  if (*bars && (*bars)->size() != last - first) return "the minute's bars have another size";
  for (uint64_t i = first; i < last; ++i) {
    const b1::Bar1s bar = s.read_bar(i);
    if (!same_bar((**bars)[i - first], bar)) return "a bar of the minute differs from its record";
    const b1::SecondPrices p = (*seconds)[i - first];
    if (p.datetime_i != bar.datetime_i || !same_bits(p.open, bar.open) ||
        !same_bits(p.high, bar.high) || !same_bits(p.low, bar.low) ||
        !same_bits(p.close, bar.close)) {
      return "the minute's view differs from its record at " + std::to_string(i);
    }
  }
  return "";
}

inline Outcome check(std::string_view bytes, const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string expected_error = predicted_error(bytes);
  auto source = b1::Bars1sSource::load(path.string());
  if (!source) {
    if (expected_error.empty()) return {false, "refused a valid file: " + source.error()};
    if (source.error() != expected_error) return {false, "error text: " + source.error()};
    return {};
  }
  if (!expected_error.empty()) return {false, "accepted: " + expected_error};
  const b1::Bars1sSource& s = *source;
  Outcome out{true, ""};
  uint32_t version = 0;
  uint64_t count = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  std::memcpy(&count, bytes.data() + 8, 8);
  if (s.count != count || s.version != version || s.record_size != ri1v::record_size(version)) {
    return {true, "the source's header fields differ from the file's"};
  }
  if (s.bar_at(s.count)) return {true, "a bar after the last"};

  const uint64_t n = std::min(s.count, kMostChecked);
  std::vector<b1::Bar1s> bars;
  bool in_order = true;
  for (uint64_t i = 0; i < n; ++i) {
    const b1::Bar1s bar = s.read_bar(i);
    auto at = s.bar_at(i);
    if (!at || !same_bar(*at, bar)) return {true, "bar_at differs from read_bar"};
    int64_t utc = 0;
    std::memcpy(&utc, bytes.data() + 32 + i * s.record_size, 8);
    if (bar.datetime_i != b1::utc_ts_to_datetime_i14(utc)) return {true, "a bar's packed time"};
    if (!bars.empty() && !(bars.back().datetime_i < bar.datetime_i)) in_order = false;
    bars.push_back(bar);
  }
  for (uint64_t i = 0; i < n; i += 1 + i / 4) {
    if (std::string f = minute_fault(s, bars[i].datetime_i / 100); !f.empty()) return {true, f};
  }
  if (!in_order || n != s.count || bars.empty()) return out;

  // In time order: a range of times gives exactly the bars inside it.
  const size_t lo = bars.size() / 3;
  const size_t hi = bars.size() - bars.size() / 4;
  const int64_t from = bars[lo].datetime_i;
  const int64_t end = bars.back().datetime_i;
  const int64_t to = hi < bars.size() ? bars[hi].datetime_i
                                      : end + (end < std::numeric_limits<int64_t>::max() ? 1 : 0);
  const auto window = s.bars_with_volume(from, to);
  const size_t want = static_cast<size_t>(std::count_if(bars.begin(), bars.end(), [&](const auto& b) {
    return from <= b.datetime_i && b.datetime_i < to;
  }));
  if (window.size() != want) return {true, "a time range gives another number of bars"};
  for (size_t i = 0; i < window.size(); ++i) {
    if (!same_bar(window[i].first, bars[lo + i])) return {true, "a time range gives other bars"};
    if (window[i].second.has_value() != (version == 2)) return {true, "a volume's presence"};
  }
  // Bars of real seconds written into an image read back as they were.
  const bool real = std::all_of(bars.begin(), bars.end(), [](const b1::Bar1s& b) {
    return b1::datetime_i14_to_utc_ts(b.datetime_i).has_value();
  });
  if (!real) return out;
  auto image = b1::Bars1sSource::from_bars(bars);
  if (!image) return {true, "the bars of a file in order make no image: " + image.error()};
  if (image->count != bars.size()) return {true, "the image has another count"};
  for (size_t i = 0; i < bars.size(); ++i) {
    if (!same_bar(image->read_bar(i), bars[i])) return {true, "the image reads back another bar"};
  }
  return out;
}

/// A file of this process's own for the checks.
inline std::filesystem::path scratch_path() {
  return std::filesystem::temp_directory_path() /
         ("bars_1s_fuzz_" + std::to_string(::getpid()) + ".bin");
}

}  // namespace bars_1s_property
