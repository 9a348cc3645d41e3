/*
 * Writes bars into a byte image with a 32-byte header and fixed-size records, then passes it
 * through the engine's own validation to get a source. An image that validation refuses aborts the
 * program, so callers have no error to handle.
 */
#include "zu225_vavivavu/testing/bars_1s_image.hpp"

#include <bit>
#include <cstdlib>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::testing::bars_1s_image {

namespace {

// Emits the lowest byte first whatever the host's byte order: 2 in four bytes becomes 02 00 00 00.
void put_le(std::vector<unsigned char>& out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

Bars1sSource source_of(std::span<const OhlcBar> seconds, uint32_t version) {
  if (version != 1 && version != 2) std::abort();
  const size_t rs = version == 2 ? 48 : 40;
  // Zero-filled, so header bytes 16 to 31, which nothing below writes, are 0.
  std::vector<unsigned char> image(32 + rs * seconds.size(), 0);
  image[0] = 'R';
  image[1] = 'I';
  image[2] = '1';
  image[3] = 'V';
  put_le(image, 4, version, 4);
  put_le(image, 8, seconds.size(), 8);
  for (size_t i = 0; i < seconds.size(); ++i) {
    const OhlcBar& b = seconds[i];
    // In version 2 the third record starts at 32 + 48 * 2 = 128.
    const size_t at = 32 + rs * i;
    const auto price = [](const platform::decimal::Decimal& d) {
      return std::bit_cast<uint64_t>(platform::decimal::to_f64_or_zero(d));
    };
    put_le(image, at, static_cast<uint64_t>(platform::civil_time::to_unix_seconds(b.datetime)), 8);
    put_le(image, at + 8, price(b.open), 8);
    put_le(image, at + 16, price(b.high), 8);
    put_le(image, at + 24, price(b.low), 8);
    put_le(image, at + 32, price(b.close), 8);
    if (version == 2) put_le(image, at + 40, static_cast<uint64_t>(int64_t{b.volume}), 8);
  }
  auto source = Bars1sSource::validate_and_build(
      engine::bars_1s::DataSource::from_bytes(std::move(image)));
  if (!source) std::abort();
  return std::move(*source);
}

}  // namespace zu225_vavivavu::testing::bars_1s_image
