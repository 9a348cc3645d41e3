/*
 * Parses a UUID into bytes from 32 plain digits or the 36-character hyphenated form, either of
 * them bare, in braces or after `urn:uuid:`. The wrapper is stripped first, the remaining length
 * selects the layout, and a single pass then stores digits and checks hyphens. The first problem
 * ends the parse with a message.
 */
#include "zu225_vavivavu/platform/uuid.hpp"

#include <string>

namespace zu225_vavivavu::platform::uuid {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes outside printable ASCII are shown in hex, so messages stay plain ASCII.
std::string char_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("`") + c + "`";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0xf];
}

}  // namespace

result::Result<Bytes> parse(std::string_view text) {
  // `offset` keeps positions in messages relative to the whole text.
  size_t offset = 0;
  std::string_view body = text;
  // The prefix is matched in lower case only.
  if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
    offset = 9;
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') {
      return result::fail("invalid UUID: an opening brace without its closing brace");
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  if (body.size() != 32 && body.size() != 36) {
    return result::fail("invalid UUID length: expected 32 or 36 characters, found " +
                        std::to_string(body.size()));
  }
  const bool hyphenated = body.size() == 36;
  // Hyphens stand after the 8th, 12th, 16th and 20th digit.
  static constexpr size_t kGroupEnds[] = {8, 13, 18, 23, 36};
  Bytes out{};
  size_t digits = 0;
  size_t group = 0;
  size_t group_start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && c == '-') {
      // A hyphen at index 7 reports 8 digits expected and 7 found. After four hyphens the group
      // end is 36, which `i` never reaches, so a fifth is refused too.
      if (i != kGroupEnds[group]) {
        return result::fail("invalid UUID group " + std::to_string(group + 1) + ": expected " +
                            std::to_string(kGroupEnds[group] - group_start) + " digits, found " +
                            std::to_string(i - group_start));
      }
      ++group;
      group_start = i + 1;
      continue;
    }
    if (hyphenated && i == kGroupEnds[group]) {
      return result::fail("invalid UUID character: expected a hyphen, found " + char_text(c) +
                          " at position " + std::to_string(offset + i + 1));
    }
    const int v = hex_value(c);
    if (v < 0) {
      return result::fail("invalid UUID character: expected a hexadecimal digit, found " +
                          char_text(c) + " at position " + std::to_string(offset + i + 1));
    }
    // The first digit of a pair fills the high half: "a5" stores 0xa0, then 0xa5.
    out[digits / 2] = static_cast<uint8_t>(out[digits / 2] | (v << (digits % 2 == 0 ? 4 : 0)));
    ++digits;
  }
  // Both layouts leave exactly 32 digits, so each output byte has been filled.
  return out;
}

}  // namespace zu225_vavivavu::platform::uuid
