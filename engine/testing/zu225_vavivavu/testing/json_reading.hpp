#pragma once
// Reading records in tests both ways, from the text and from the parsed
// value, and the keys of a written object. For test programs only (it
// checks with gtest).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/json/reader.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::testing::json_reading {

/// Reads `text` as text and, where it parses, from the parsed value: both
/// must give the same record, or the same message and path. With
/// `must_parse` a text that does not parse fails the test.
template <class T>
platform::json::Expected<T> read_both(const std::string& text, bool must_parse = true) {
  namespace json = platform::json;
  auto from_text = json::from_text<T>(text);
  auto parsed = json::parse(text);
  if (must_parse) {
    EXPECT_TRUE(parsed) << text;
  }
  // A parsed object keeps one member per key, so a repeated key is only seen
  // in the text.
  const bool repeats = !from_text && from_text.error().message.starts_with("duplicate field");
  if (parsed && !repeats) {
    auto from_value = json::from_value<T>(*parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      EXPECT_TRUE(*from_text == *from_value) << text;
    } else if (!from_text && !from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
      EXPECT_EQ(from_text.error().path, from_value.error().path) << text;
    }
  }
  return from_text;
}

/// The top-level keys of a written object, in order.
inline std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  platform::json::Reader r{std::string_view(text)};
  EXPECT_TRUE(r.begin_object());
  std::string_view key;
  while (r.next_member(key)) {
    keys.emplace_back(key);
    EXPECT_TRUE(r.skip_value());
  }
  EXPECT_FALSE(r.failed()) << text;
  return keys;
}

}  // namespace zu225_vavivavu::testing::json_reading
