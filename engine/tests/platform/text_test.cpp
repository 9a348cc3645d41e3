/*
 * Checks the UTF-8 helpers: trimming, byte order marks, counting, validity and repair, and case
 * mapping, plus the decimal text of 128-bit integers. Most tests are tables or single calls with
 * the exact bytes expected. A theme they share is malformed input: the trimming, counting and case
 * helpers keep broken bytes as they are, and only to_valid_utf8 replaces them.
 */
#include "zu225_vavivavu/platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zu225_vavivavu::platform::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"  abc  ", "abc"},
      {"\t\n\v\f\rabc\r\n", "abc"},
      {"\u3000売買記録\u3000", "売買記録"},          // ideographic space
      {"\u00a0\u2003a b\u202f\u205f\u0085", "a b"},  // no-break, em, narrow, math, NEL
      {"\u2028\u2029\u1680x", "x"},
      {"a\u3000b", "a\u3000b"},            // inside stays
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u3000 \u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, BrokenUtf8IsNeverTrimmedAway) {
  // A lone continuation byte and a cut-off ideographic space stay.
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_EQ(trim_white_space("a\xe3\x80"), "a\xe3\x80");
  // The last three bytes are a whole ideographic space and go; the stray \x80 before them has the
  // same value as a continuation byte, so a walk from the end must stop at \xe3.
  EXPECT_EQ(trim_white_space("\x80\xe3\x80\x80"), "\x80");
}

TEST(Text, SkipsByteOrderMarksAtTheStartOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBFtime,open", "time,open"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\"time\"", "\"time\""},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},            // inside stays
      {" \xEF\xBB\xBFx", " \xEF\xBB\xBFx"},          // only at the very start
      {"\xEF\xBB", "\xEF\xBB"},                      // a cut mark is no mark
      {"\xEF\xBB\xBF\u3000x", "\u3000x"},             // white space after it stays
  };
  for (const auto& c : cases) EXPECT_EQ(skip_byte_order_marks(c.in), c.out) << c.in;
  // U+FEFF is not White_Space, so trimming does not replace skip_byte_order_marks.
  EXPECT_EQ(trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(Text, CountsScalarValuesNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("売買記録 1"), 6u);
  EXPECT_EQ(scalar_count("\U0001F600x"), 2u);
  // Bytes of broken sequences count one each.
  EXPECT_EQ(scalar_count("\xe3\x80"), 2u);
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xffa"
  // would be one escape too large for a char.
  EXPECT_EQ(scalar_count("\xff"
                         "a"),
            2u);
}

TEST(Text, WritesEvery128BitValueInFull) {
  EXPECT_EQ(u128_text(0), "0");
  EXPECT_EQ(u128_text(480), "480");
  // The cast comes before the product; in 64 bits the multiplication by 48 would wrap.
  const unsigned __int128 beyond_u64 = static_cast<unsigned __int128>(UINT64_MAX) * 48 + 32;
  EXPECT_EQ(u128_text(beyond_u64), "885443715538058477552");
  EXPECT_EQ(u128_text(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace zu225_vavivavu::platform::text

namespace {

TEST(Utf8, ValidityRepairAndLowerCase) {
  using zu225_vavivavu::platform::text::is_valid_utf8;
  using zu225_vavivavu::platform::text::to_lower;
  using zu225_vavivavu::platform::text::to_valid_utf8;
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("相場 data"));
  // In order: a byte UTF-8 never uses, a cut sequence, a surrogate (U+D800), an overlong form of
  // '/', and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(to_valid_utf8("a\xffz\xc3"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("相場"), "相場");
  // Sigma depends on its place: at the end of a word it becomes ς, standing alone σ. İ becomes two
  // scalars, i and a combining dot, so the result can be longer than the input.
  EXPECT_EQ(to_lower("ABC äÖ ΣΑΣ Σ Ｚ İ \xff"), "abc äö σας σ ｚ i\xCC\x87 \xff");
}

TEST(Utf8, UpperCase) {
  using zu225_vavivavu::platform::text::to_upper;
  EXPECT_EQ(to_upper("sma_x1 äö σας ｚ 相場 \xff"), "SMA_X1 ÄÖ ΣΑΣ Ｚ 相場 \xff");
  // One letter can become two: ß gives SS and the ﬁ ligature gives FI.
  EXPECT_EQ(to_upper("straße ﬁx"), "STRASSE FIX");
}

}  // namespace
