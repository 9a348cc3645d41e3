/*
 * Handles UTF-8 text that may be malformed: trimming, counting, checking, repairing, case mapping
 * and quoting. The walks rest on decode_at, which reports length 0 where no valid sequence starts,
 * and each caller decides what that means: trimming stops, counting takes one byte as one scalar,
 * validation fails, case mapping copies the byte. Case mapping beyond ASCII uses a shared C.UTF-8
 * locale and leaves letters without a special rule as they are when that locale cannot be had.
 */
#include "zu225_vavivavu/platform/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace zu225_vavivavu::platform::text {

namespace {

struct Decoded {
  char32_t code = 0;
  size_t length = 0;  // 0: not a valid sequence at this position
};

/// Decodes the sequence starting at `s[i]` (shortest form, no surrogates).
Decoded decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // Reads without a bounds check, so `i` must be below s.size().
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
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E3 81 82 goes from 0x3 to 0xC1 to 0x3042.
    code = (code << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, len};
}

/// Length of the valid sequence that ends at `s[end - 1]`, or 0.
size_t sequence_ending_at(std::string_view s, size_t end) {
  // Steps back one byte at a time until a sequence starts. In "A" followed by a stray 0x80, the
  // second step finds "A" with length 1 instead of 2, so nothing valid ends there.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const Decoded d = decode_at(s, end - len);
    if (d.length == len) return len;
    if (d.length != 0) return 0;  // a shorter sequence starts there: not ours
  }
  return 0;
}

}  // namespace

// These are the code points with Unicode's White_Space property. The zero width space U+200B and
// the byte order mark U+FEFF are not among them, so trimming keeps them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into the caller's buffer. A malformed byte counts as content and stops the
// trimming on its side.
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
    // The second test keeps the backward scan from crossing what the forward scan already removed.
    if (len == 0 || end - len < begin) break;
    if (!is_white_space(decode_at(s, end - len).code)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string_view skip_byte_order_marks(std::string_view s) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  while (s.starts_with(kMark)) s.remove_prefix(kMark.size());
  return s;
}

size_t scalar_count(std::string_view s) {
  size_t count = 0;
  // A malformed byte advances by one and still counts, so "a", 0xFF, "b" gives 3 and the loop
  // always moves on.
  for (size_t i = 0; i < s.size(); ++count) {
    const Decoded d = decode_at(s, i);
    i += d.length == 0 ? 1 : d.length;
  }
  return count;
}

// Digits come out lowest first and are reversed at the end. The do-while makes 0 print as "0"
// instead of an empty string.
std::string u128_text(unsigned __int128 v) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return {out.rbegin(), out.rend()};
}

namespace detail {
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  // The qualifier matters: a bare decode_at would find this function itself.
  const Decoded d = text::decode_at(s, i);
  return {d.code, d.length};
}
}  // namespace detail

namespace {

// Expects a valid scalar value; surrogates and values above 0x10FFFF are not caught here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The C library's built-in UTF-8 locale carries the Unicode case tables
/// whatever locale the process runs in.
locale_t utf8_locale() {
  // Created once on first use and kept for the life of the process. newlocale returns zero on
  // failure, which callers must test before using the wide-character functions.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_scalar(s, [&](char32_t c, std::string_view bytes) {
    // A genuine U+FFFD in the input takes three bytes, so a span of one byte marks a malformed
    // one. Replacing it turns one byte into three, and the result can outgrow the reservation.
    if (c == 0xFFFD && bytes.size() == 1) {
      append_utf8(out, c);
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.length == 0) {
      out += s[i];
      ++i;
      continue;
    }
    // Without the locale there is no way to ask for letters, so the sigma falls through to the
    // last branch and stays a capital.
    if (d.code == 0x3A3 && loc != static_cast<locale_t>(0)) {
      // Capital sigma ends a word as the final form ς.
      bool after_letter = false;
      if (i > 0) {
        const size_t len = sequence_ending_at(s, i);
        after_letter = len != 0 && iswalpha_l(static_cast<wint_t>(decode_at(s, i - len).code), loc);
      }
      bool before_letter = false;
      if (i + d.length < s.size()) {
        const Decoded next = decode_at(s, i + d.length);
        before_letter = next.length != 0 && iswalpha_l(static_cast<wint_t>(next.code), loc);
      }
      // Only the direct neighbours count. The last sigma of ΟΔΟΣ becomes ς, while one standing
      // alone or before a letter becomes σ.
      out += (after_letter && !before_letter) ? "\xCF\x82" : "\xCF\x83";
    } else if (d.code == 0x130) {
      // Capital I with dot lowers to two scalars: i and the combining dot.
      out += "i\xCC\x87";
    } else if (d.code < 0x80) {
      out += (d.code >= 'A' && d.code <= 'Z') ? static_cast<char>(d.code + 32)
                                              : static_cast<char>(d.code);
    } else if (loc != static_cast<locale_t>(0)) {
      // The lowered letter may need a different number of bytes, hence the fresh encoding.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.code), loc)));
    } else {
      out += s.substr(i, d.length);
    }
    i += d.length;
  }
  return out;
}

std::string to_upper(std::string_view s) {
  // The unconditional one-to-many mappings of Latin script; towupper keeps
  // such a letter unchanged, since one wide character cannot hold them.
  static constexpr std::pair<char32_t, std::string_view> kExpanding[] = {
      {0xDF, "SS"},    {0x149, "\xCA\xBCN"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"},
      {0xFB03, "FFI"}, {0xFB04, "FFL"},      {0xFB05, "ST"}, {0xFB06, "ST"},
  };
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.length == 0) {
      out += s[i];
      ++i;
      continue;
    }
    // The table is searched before the locale is asked, so ß becomes SS even when the locale is
    // missing.
    const auto* expanding = std::find_if(std::begin(kExpanding), std::end(kExpanding),
                                         [&](const auto& e) { return e.first == d.code; });
    if (expanding != std::end(kExpanding)) {
      out += expanding->second;
    } else if (d.code < 0x80) {
      out += (d.code >= 'a' && d.code <= 'z') ? static_cast<char>(d.code - 32)
                                              : static_cast<char>(d.code);
    } else if (loc != static_cast<locale_t>(0)) {
      append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(d.code), loc)));
    } else {
      out += s.substr(i, d.length);
    }
    i += d.length;
  }
  return out;
}

// Walks bytes, not scalars: those from 0x80 up pass through unchanged, which leaves multi-byte
// sequences whole.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace zu225_vavivavu::platform::text
