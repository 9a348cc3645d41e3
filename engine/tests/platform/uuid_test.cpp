/*
 * Checks that uuid::parse reads the accepted spellings into the same 16 bytes, and that it refuses
 * malformed text with an error naming the cause.
 */
#include "zu225_vavivavu/platform/uuid.hpp"

#include <gtest/gtest.h>

namespace {

namespace uuid = zu225_vavivavu::platform::uuid;

TEST(UuidTest, ReadsEveryForm) {
  const uuid::Bytes expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  for (const char* text :
       {"01234567-89ab-cdef-fedc-ba9876543210", "01234567-89AB-CDEF-FEDC-BA9876543210",
        "0123456789abcdeffedcba9876543210", "{01234567-89ab-cdef-fedc-ba9876543210}",
        "urn:uuid:01234567-89ab-cdef-fedc-ba9876543210"}) {
    auto got = uuid::parse(text);
    // Stops the test before the dereference below when parsing failed.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, expected) << text;
  }
}

TEST(UuidTest, RefusesWithAReason) {
  // Positions count from 1: the `g` is the last of 36 characters. Length is judged before layout,
  // so a 35-character text missing a hyphen reports its length, while a misplaced hyphen at the
  // right total length reports group 1.
  const std::pair<const char*, const char*> cases[] = {
      {"", "length"},
      {"abc", "length"},
      {"01234567-89ab-cdef-fedc-ba98765432100", "length"},
      {"01234567-89ab-cdef-fedc-ba987654321g", "`g` at position 36"},
      {"0123456789ab-cdef-fedc-ba9876543210", "length"},
      {"0123456-789ab-cdef-fedc-ba9876543210", "group 1"},
      {"01234567089ab-cdef-fedc-ba987654321-", "hyphen"},
      {"0123456789abcdeffedcba987654321-", "hexadecimal digit"},
      {"{01234567-89ab-cdef-fedc-ba9876543210", "brace"},
      {"01234567-89ab-cdef-fedc-ba98765432\x01"
       "0",
       "byte 0x01"},
      {" 1234567-89ab-cdef-fedc-ba9876543210", "position 1"},
  };
  for (const auto& [text, reason] : cases) {
    auto got = uuid::parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    // Looks for a fragment only, so the rest of the message may be reworded.
    EXPECT_NE(got.error().message.find(reason), std::string::npos) << text << ": " << got.error();
  }
}

}  // namespace
