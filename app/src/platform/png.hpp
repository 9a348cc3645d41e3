#pragma once
// Decoding of PNG pictures into 8-bit RGBA pixels.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::platform::png {

/// Rows top to bottom, four bytes (red, green, blue, alpha) per pixel, not
/// premultiplied.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

/// The picture of a PNG file's bytes, or why they are not one.
zu225_vavivavu::platform::result::Result<Image> decode(std::span<const unsigned char> bytes);

}  // namespace kovalin::platform::png
