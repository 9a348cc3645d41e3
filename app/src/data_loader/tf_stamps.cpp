/*
 * Digests bar series into short texts and keeps, for each timeframe, the digest and bar count it
 * was built from. Bars are chained into one 64-bit state in order, and the count is mixed in only
 * at the end, so the digest of any prefix can be taken on the way through a longer series. The
 * stamps are a map in memory and a list of entries in the JSON file.
 */
#include "data_loader/tf_stamps.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "data_loader/text_files.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::data_loader::tf_stamps {

namespace {

// One entry of the file's list; the map's key is stored as the member `minutes`.
struct StoredStamp {
  uint32_t minutes = 0;
  uint64_t bars = 0;
  std::string digest;
};
struct StoredStamps {
  std::vector<StoredStamp> timeframes;
};

}  // namespace
}  // namespace kovalin::data_loader::tf_stamps

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::data_loader::tf_stamps::StoredStamp> {
  using T = kovalin::data_loader::tf_stamps::StoredStamp;
  static constexpr std::string_view name = "TfStamp";
  static constexpr auto fields =
      json::fields(required("minutes", &T::minutes), required("bars", &T::bars),
                   required("digest", &T::digest));
};

template <>
struct Record<kovalin::data_loader::tf_stamps::StoredStamps> {
  using T = kovalin::data_loader::tf_stamps::StoredStamps;
  static constexpr std::string_view name = "TfStamps";
  static constexpr auto fields = json::fields(required("timeframes", &T::timeframes));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::data_loader::tf_stamps {

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace decimal = zu225_vavivavu::platform::decimal;

/// Folds one word in, then spreads it over all bits with the finaliser of
/// splitmix64, so that neighbouring bars differing in one bit differ widely.
constexpr uint64_t mix(uint64_t h, uint64_t word) {
  // The shifted copies of h make the result depend on the order of the words, not just on which
  // words came. Unsigned overflow wraps by definition.
  h ^= word + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

uint64_t price_word(const decimal::Decimal& d) {
  const double v = decimal::to_f64_or_zero(d);
  // -0.0 and 0.0 are one price.
  return std::bit_cast<uint64_t>(v == 0.0 ? 0.0 : v);
}

}  // namespace

namespace {

uint64_t fold_bar(uint64_t h, const zu225_vavivavu::models::market_data::OhlcBar& b) {
  h = mix(h, static_cast<uint64_t>(
                 zu225_vavivavu::platform::civil_time::to_unix_seconds(b.datetime)));
  h = mix(h, price_word(b.open));
  h = mix(h, price_word(b.high));
  h = mix(h, price_word(b.low));
  h = mix(h, price_word(b.close));
  // Narrowed to 32 unsigned bits first, so a negative volume enters without sign extension.
  return mix(h, static_cast<uint64_t>(static_cast<uint32_t>(b.volume)));
}

// A change to this seed, to mix() or to the order in fold_bar() makes stored digests stop matching
// unchanged series.
constexpr uint64_t kSeed = 0x6B6F76616C696EULL;

// Takes h by value, so prefix_digests() can go on folding the same state afterwards. Zero padding
// keeps the length at 16.
std::string finish(uint64_t h, uint64_t count) { return fmt::format("{:016x}", mix(h, count)); }

}  // namespace

std::string series_digest(std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars) {
  uint64_t h = kSeed;
  for (const auto& b : bars) h = fold_bar(h, b);
  return finish(h, bars.size());
}

std::vector<std::string> prefix_digests(
    std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars,
    std::span<const uint64_t> counts) {
  std::vector<std::string> out(counts.size());
  // Indices sorted by count, so that results land in the caller's order. Counts {5, 2} give the
  // order {1, 0}: two bars are folded for out[1], then three more for out[0].
  std::vector<size_t> order(counts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] < counts[b]; });
  uint64_t h = kSeed;
  uint64_t done = 0;
  for (const size_t i : order) {
    const uint64_t want = counts[i];
    // Counts ascend from here on, so the remaining ones are too large as well and their texts stay
    // empty.
    if (want > bars.size()) break;
    // A repeated count folds nothing more and gets the same digest; a count of 0 gets that of an
    // empty series.
    for (; done < want; ++done) h = fold_bar(h, bars[done]);
    out[i] = finish(h, want);
  }
  return out;
}

Stamps load(const std::filesystem::path& instrument_dir) {
  const std::filesystem::path path = instrument_dir / std::string(kFileName);
  if (!text_files::is_present(path)) return {};
  auto text = text_files::read_utf8(path);
  if (!text) return {};
  auto stored = json::from_text<StoredStamps>(*text);
  if (!stored) return {};
  Stamps out;
  // If a timeframe is listed twice, the later entry wins.
  for (const StoredStamp& s : stored->timeframes) out[s.minutes] = Stamp{s.bars, s.digest};
  return out;
}

Result<void> save(const std::filesystem::path& instrument_dir, const Stamps& stamps) {
  StoredStamps stored;
  for (const auto& [minutes, stamp] : stamps) {
    stored.timeframes.push_back({minutes, stamp.bars, stamp.digest});
  }
  return text_files::replace_beside(instrument_dir / std::string(kFileName),
                                    json::to_pretty_text(stored));
}

}  // namespace kovalin::data_loader::tf_stamps
