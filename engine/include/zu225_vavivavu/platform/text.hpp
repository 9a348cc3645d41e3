#pragma once
// Text helpers for names and stored times typed by the user: white space in
// the Unicode sense (the ideographic space U+3000 included) and lengths as the
// user counts them, in characters rather than bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zu225_vavivavu::platform::text {

/// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `s` (UTF-8) without White_Space characters at either end. A byte sequence
/// that is not valid UTF-8 is never trimmed away. The result views `s`.
std::string_view trim_white_space(std::string_view s);

/// `s` (UTF-8) without the byte-order marks (U+FEFF) at its start, which
/// spreadsheet programs write before a "CSV UTF-8" file. The result views
/// `s`. A mark is no white space: trim_white_space() keeps it.
std::string_view skip_byte_order_marks(std::string_view s);

/// Number of Unicode scalar values in the UTF-8 text `s`; each byte that does
/// not start or continue a valid sequence counts as one.
size_t scalar_count(std::string_view s);

/// The decimal digits of `v`: sizes computed in 128 bits are reported with
/// their true value, never a wrapped one.
std::string u128_text(unsigned __int128 v);

/// `s` as a debug form quotes it: in double quotes, with the quotation mark,
/// the backslash and control characters escaped (`\n`, `\u{1b}`).
std::string debug_quoted(std::string_view s);

/// True when `s` is well-formed UTF-8 (shortest forms, no surrogates).
bool is_valid_utf8(std::string_view s);

/// `s` with every byte that does not start or continue a valid sequence
/// replaced by U+FFFD: the display form of a path or name of unknown encoding.
std::string to_valid_utf8(std::string_view s);

/// `s` in lower case over the whole of Unicode, for comparing paths the way
/// a case-insensitive file system does. Invalid bytes are kept as they are.
std::string to_lower(std::string_view s);

/// `s` in upper case over the whole of Unicode, with the letters that grow
/// into two (ß to SS, the Latin ligatures ﬀ to ﬆ, ŉ to ʼN) spelled out.
/// Invalid bytes are kept as they are.
std::string to_upper(std::string_view s);

/// Calls `f(code, bytes)` for each scalar value of `s`, in order; a byte that
/// is not part of a valid sequence comes as U+FFFD with its one byte.
template <class F>
void for_each_scalar(std::string_view s, F&& f);

namespace detail {
/// The scalar starting at `s[i]` and its length in bytes; length 0 when no
/// valid sequence starts there.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i);
}  // namespace detail

template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    const auto [code, len] = detail::decode_at(s, i);
    if (len == 0) {
      f(char32_t{0xFFFD}, s.substr(i, 1));
      ++i;
    } else {
      f(code, s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace zu225_vavivavu::platform::text
