/*
 * Turns bars into the forms the chart code stores and compares: a source series for a timeframe, a
 * packed Japan-time minute, a hash over a run of bars and a small JSON object of prices. The hash
 * and the JSON both pass each price through normalised(), so prices of equal value give one text
 * whatever number of fraction digits they carry. The functions keep no state between calls.
 */
#include "server/chart_series.hpp"

#include <string>
#include <string_view>

#include "platform/sha256.hpp"
#include "server/run_inputs.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;

namespace {

/// A decimal's text without trailing fraction zeros and without a bare
/// point, in a fixed buffer so that hashing a long run allocates nothing.
struct PriceText {
  char chars[decimal::kMaxTextLength];
  size_t size = 0;
  // Points into this object's own buffer, so it must not outlive the PriceText; a temporary lasts
  // just to the end of its full expression.
  std::string_view view() const { return {chars, size}; }
};

PriceText normalised(const decimal::Decimal& d) {
  PriceText out;
  out.size = decimal::write_text(d, out.chars, sizeof out.chars);
  const std::string_view text = out.view();
  // Zeros are cut only after a point is found: without this test 100 would shrink to 1, while
  // 100.00 becomes "100." and then 100.
  if (text.find('.') != std::string_view::npos) {
    while (out.size > 0 && out.chars[out.size - 1] == '0') --out.size;
    if (out.size > 0 && out.chars[out.size - 1] == '.') --out.size;
  }
  return out;
}

std::string normalised_string(const decimal::Decimal& d) {
  return std::string(normalised(d).view());
}

/// A bar's prices as normalised texts, keys in byte order.
struct OhlcTexts {
  std::string c;
  std::string h;
  std::string l;
  std::string o;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// Specialises the library's template, so it has to stand in the library's namespace, between two
// parts of kovalin::server.
template <>
struct Record<kovalin::server::OhlcTexts> {
  using T = kovalin::server::OhlcTexts;
  static constexpr std::string_view name = "OhlcTexts";
  static constexpr auto fields = json::fields(required("c", &T::c), required("h", &T::h),
                                              required("l", &T::l), required("o", &T::o));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

TfSeries select_tf_source(std::span<const OhlcBar> bars_1m, const TfMap& caches,
                          uint32_t timeframe) {
  if (timeframe == 1) return TfSeries{bars_1m, std::nullopt};
  // A cached series wins over a fresh aggregation, and its span points into the caller's map.
  if (const auto* cached = cached_timeframe(&caches, timeframe)) {
    return TfSeries{std::span<const OhlcBar>(*cached), std::nullopt};
  }
  return TfSeries{{}, zu225_vavivavu::engine::aggregator::aggregate_bars(bars_1m, timeframe)};
}

int64_t i12_of(const DateTime& utc) {
  return zu225_vavivavu::platform::packed_time::utc_to_jst_datetime_i12(utc);
}

int64_t bar_i12(const OhlcBar& bar) {
  return i12_of(bar.datetime);
}

// The '|' and newline marks keep neighbouring numbers apart. No bars at all give the digest of
// empty input.
std::string bars_hash(std::span<const OhlcBar> bars) {
  platform::sha256::Hasher hasher;
  std::string line;
  for (const OhlcBar& bar : bars) {
    line.clear();
    line += std::to_string(bar_i12(bar));
    for (const decimal::Decimal* price : {&bar.open, &bar.high, &bar.low, &bar.close}) {
      line += '|';
      line += normalised(*price).view();
    }
    line += '\n';
    hasher.update(line);
  }
  return hasher.hex_digest();
}

json::Value ohlc_json(const OhlcBar& bar) {
  // Filled by position: the order must follow the members of OhlcTexts, close first, not the usual
  // open, high, low, close.
  return json::to_value(OhlcTexts{normalised_string(bar.close), normalised_string(bar.high),
                                  normalised_string(bar.low), normalised_string(bar.open)});
}

}  // namespace kovalin::server
