#pragma once
// The application icon, built into the program: a 256 x 256 PNG picture
// with alpha.

#include <span>

namespace kovalin::shell::app_icon {

inline constexpr unsigned kSize = 256;

/// The PNG file's bytes; they live as long as the program.
std::span<const unsigned char> png();

}  // namespace kovalin::shell::app_icon
