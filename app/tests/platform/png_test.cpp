/*
 * Checks the PNG decoder against the program's own icon, at known pixels, and against input it
 * must refuse.
 */
#include "platform/png.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "shell/app_icon.hpp"

namespace kovalin::platform::png {
namespace {

TEST(Png, TheBuiltInIconDecodesTo256By256WithAlpha) {
  auto image = decode(kovalin::shell::app_icon::png());
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, kovalin::shell::app_icon::kSize);
  EXPECT_EQ(image->height, kovalin::shell::app_icon::kSize);
  ASSERT_EQ(image->rgba.size(), size_t{256} * 256 * 4);
  // Transparent in the corner, opaque blue inside the square.
  EXPECT_EQ(image->rgba[3], 0);
  // Row 30, column 128, four bytes a pixel: (30 * 256 + 128) * 4 = 31,232. Alpha is at +3 and blue
  // at +2.
  const size_t inside = (size_t{30} * 256 + 128) * 4;
  EXPECT_EQ(image->rgba[inside + 3], 255);
  EXPECT_EQ(image->rgba[inside + 2], 0xf6);
}

TEST(Png, BytesThatAreNoPictureAreRefused) {
  const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode(junk).has_value());
  EXPECT_FALSE(decode({}).has_value());
  // A picture cut short after its header.
  auto icon = kovalin::shell::app_icon::png();
  // 100 bytes reach past the signature and the 25-byte header chunk, so the refusal comes from the
  // missing rest.
  EXPECT_FALSE(decode(icon.first(100)).has_value());
}

}  // namespace
}  // namespace kovalin::platform::png
