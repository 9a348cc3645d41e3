/*
 * Follows an error from where it is made, through callers that pass it on, to where it is read as
 * text. lookup makes the errors; described hands them on whole, and as_text reduces them to their
 * message, which loses the kind. The other tests cover comparing and joining an error with text,
 * and the names of the kinds.
 */
#include "zu225_vavivavu/platform/result.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using zu225_vavivavu::platform::result::Error;
using zu225_vavivavu::platform::result::ErrorKind;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::kind_name;
using zu225_vavivavu::platform::result::Result;

// Keys 0 to 9 give their double. A negative key fails without naming a kind, a key above 9 fails
// as NotFound.
Result<int> lookup(int key) {
  if (key < 0) return fail("キーが負です");
  if (key > 9) return fail(ErrorKind::NotFound, "キー " + std::to_string(key) + " はありません");
  return key * 2;
}

/// A caller in between, the way most pass an error on.
Result<std::string> described(int key) {
  auto got = lookup(key);
  // Moves the whole error, so kind and message both arrive.
  if (!got) return fail(std::move(got.error()));
  return std::to_string(*got);
}

/// A caller that only has a text error type of its own.
std::expected<int, std::string> as_text(int key) {
  auto got = lookup(key);
  // Error converts to the text type here, and the kind is dropped.
  if (!got) return std::unexpected(got.error());
  return *got;
}

TEST(ResultTest, AKindIsKeptAsTheErrorIsPassedOnAndABareTextGetsTheDefault) {
  struct Case {
    int key;
    ErrorKind kind;
    std::string_view message;
  };
  for (const Case& c : {Case{-1, ErrorKind::InvalidInput, "キーが負です"},
                        Case{12, ErrorKind::NotFound, "キー 12 はありません"}}) {
    SCOPED_TRACE(c.key);
    const auto direct = lookup(c.key);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, c.kind);
    EXPECT_EQ(direct.error().message, c.message);
    const auto passed = described(c.key);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error(), (Error{c.kind, std::string(c.message)}));
    // A text error type keeps the message; coming back, it is of the default kind.
    const auto text = as_text(c.key);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.message);
    // A bare text names no kind, so even the NotFound case comes back as InvalidInput.
    const Result<int> back = std::unexpected(text.error());
    EXPECT_EQ(back.error().kind, ErrorKind::InvalidInput);
  }
  // The good path: 3 is doubled, then turned into text.
  EXPECT_EQ(*described(3), "6");
}

TEST(ResultTest, AnErrorReadsAsItsMessageWhereACallerOnlyPassesItOn) {
  const Error e(ErrorKind::Conflict, "使用中です");
  const std::string copy = e;
  const std::string_view view = e;
  EXPECT_EQ(copy, "使用中です");
  EXPECT_EQ(view, "使用中です");
  EXPECT_EQ("保存できません: " + e, "保存できません: 使用中です");
  EXPECT_EQ(std::string("保存できません: ") + e + "。", "保存できません: 使用中です。");
  EXPECT_EQ(e + std::string("!"), "使用中です!");
  EXPECT_TRUE(e == "使用中です");
  EXPECT_TRUE(e == std::string("使用中です"));
  // The start of the message is not enough; the whole text must match.
  EXPECT_FALSE(e == std::string_view("使用中"));
  // Two errors are equal only when kind and message both are.
  EXPECT_NE(e, (Error{ErrorKind::Internal, "使用中です"}));
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "使用中です");
}

TEST(ResultTest, EveryKindHasANameOfItsOwn) {
  std::set<std::string_view> names;
  for (ErrorKind kind :
       {ErrorKind::InvalidInput, ErrorKind::TooLarge, ErrorKind::NotFound, ErrorKind::Conflict,
        ErrorKind::TooMany, ErrorKind::Unavailable, ErrorKind::UpstreamFailed, ErrorKind::TimedOut,
        ErrorKind::Cancelled, ErrorKind::Internal}) {
    const std::string_view name = kind_name(kind);
    EXPECT_FALSE(name.empty());
    // insert reports false for a name already in the set, which shows two kinds sharing one. A new
    // kind must be added to this list by hand.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "not_found");
}

}  // namespace
