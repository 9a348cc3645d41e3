#pragma once
// Text helpers for names and stored times typed by the user: white space in
// the Unicode sense (the ideographic space U+3000 included) and lengths as the
// user counts them, in characters rather than bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zu225_vavivavu::platform::text {

/// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `s` (UTF-8) without White_Space characters at either end. A byte sequence
/// that is not valid UTF-8 is never trimmed away. The result views `s`.
std::string_view trim_white_space(std::string_view s);

/// Number of Unicode scalar values in the UTF-8 text `s`; each byte that does
/// not start or continue a valid sequence counts as one.
size_t scalar_count(std::string_view s);

/// The decimal digits of `v`: sizes computed in 128 bits are reported with
/// their true value, never a wrapped one.
std::string u128_text(unsigned __int128 v);

}  // namespace zu225_vavivavu::platform::text
