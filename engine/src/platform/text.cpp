#include "zu225_vavivavu/platform/text.hpp"

#include <cstdint>

namespace zu225_vavivavu::platform::text {

namespace {

struct Decoded {
  char32_t code = 0;
  size_t length = 0;  // 0: not a valid sequence at this position
};

/// Decodes the sequence starting at `s[i]` (shortest form, no surrogates).
Decoded decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, len};
}

/// Length of the valid sequence that ends at `s[end - 1]`, or 0.
size_t sequence_ending_at(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const Decoded d = decode_at(s, end - len);
    if (d.length == len) return len;
    if (d.length != 0) return 0;  // a shorter sequence starts there: not ours
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_at(s, begin);
    if (d.length == 0 || !is_white_space(d.code)) break;
    begin += d.length;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t len = sequence_ending_at(s, end);
    if (len == 0 || end - len < begin) break;
    if (!is_white_space(decode_at(s, end - len).code)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

size_t scalar_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const Decoded d = decode_at(s, i);
    i += d.length == 0 ? 1 : d.length;
  }
  return count;
}

std::string u128_text(unsigned __int128 v) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return {out.rbegin(), out.rend()};
}

}  // namespace zu225_vavivavu::platform::text
