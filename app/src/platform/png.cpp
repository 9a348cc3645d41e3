/*
 * Decodes a PNG held in memory with libpng's simplified API. The header is read first, so the
 * dimensions can be checked before the pixel buffer is allocated and filled.
 */
#include "platform/png.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace kovalin::platform::png {

using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

/// Pictures larger than this are refused rather than allocated.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

std::string image_error(const png_image& image) {
  return std::string("PNG を読めませんでした: ") + image.message;
}

}  // namespace

Result<Image> decode(std::span<const unsigned char> bytes) {
  png_image image;
  // libpng expects the structure zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return fail(image_error(image));
  }
  if (uint64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return fail("PNG が大きすぎます: " + std::to_string(image.width) + " x " +
                std::to_string(image.height));
  }
  // PNG_IMAGE_SIZE depends on the format, so this comes first; 3 x 2 pixels then need 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    // Copied out before the image is released.
    const std::string message = image_error(image);
    png_image_free(&image);
    return fail(message);
  }
  return out;
}

}  // namespace kovalin::platform::png
