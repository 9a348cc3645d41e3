/*
 * Checks ShortText, which keeps texts up to a fixed size inline, by comparing it with the
 * std::string it was built from. One shared table of texts, chosen around the inline limit, goes
 * through construction, copy, move, assignment and in-place writing, so that a change from one
 * storage form to the other is covered. The last test carries ShortText through a JSON record,
 * which is why a Record specialisation stands between two halves of the test namespace.
 */
#include "zu225_vavivavu/platform/short_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::short_text {
namespace {

// Texts at and around the inline limit, empty, and one far past it.
const std::string kTexts[] = {
    "",
    "2024-01-05 09:00",
    std::string(ShortText::kInlineBytes, 'a'),
    std::string(ShortText::kInlineBytes + 1, 'b'),
    "reverse_next_bar_open",
    "ユニット1の決済時刻はここに長く書かれる",
};

TEST(ShortText, KeepsEveryTextWholeThroughCopiesMovesAssignmentsAndClearing) {
  for (const std::string& text : kTexts) {
    const ShortText held(text);
    EXPECT_EQ(held.view(), text);
    EXPECT_EQ(held.size(), text.size());
    EXPECT_EQ(held.empty(), text.empty());
    EXPECT_EQ(held.str(), text);

    ShortText copy(held);
    EXPECT_EQ(copy.view(), text);
    ShortText moved(std::move(copy));
    EXPECT_EQ(moved.view(), text);

    // Over every other text, inline and longer, in both directions.
    for (const std::string& other : kTexts) {
      // One target takes a copy, then a moved text, then a plain std::string. The pairs include a
      // text with itself and a long text replaced by an empty one, where a stale length or
      // leftover bytes would show.
      ShortText target(other);
      target = held;
      EXPECT_EQ(target.view(), text) << other;
      ShortText source(other);
      target = std::move(source);
      EXPECT_EQ(target.view(), other) << text;
      target = text;
      EXPECT_EQ(target.view(), text) << other;
    }
    ShortText cleared(text);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(cleared.view(), "");
  }
}

// A text written in place replaces whatever was held, a longer text too,
// and keeps exactly the bytes written.
TEST(ShortText, TakesATextWrittenInPlaceOverAnyHeldText) {
  for (const std::string& before : kTexts) {
    for (const std::string text : {"", "2024-01-05 09:00", "abcdefghijklmnopqrstuvw"}) {
      ShortText held(before);
      // The final size goes in before any byte is written. string::copy adds no terminator, so the
      // held length can come only from that argument.
      text.copy(held.inline_bytes_for(text.size()), text.size());
      EXPECT_EQ(held.view(), text) << before;
      EXPECT_EQ(held.size(), text.size());
      const ShortText copy(held);
      EXPECT_EQ(copy.view(), text);
    }
  }
}

TEST(ShortText, ComparesWithTextsOfEveryForm) {
  const ShortText a("2024-01-05 09:00");
  const ShortText longer(std::string(30, 'z'));
  const std::string same = "2024-01-05 09:00";
  EXPECT_TRUE(a == "2024-01-05 09:00");
  EXPECT_TRUE("2024-01-05 09:00" == a);
  EXPECT_TRUE(a == same);
  EXPECT_TRUE(same == a);
  EXPECT_TRUE(a == ShortText(same));
  EXPECT_TRUE(a != "2024-01-05 09:01");
  EXPECT_TRUE(a < "2024-01-05 09:01");
  // '2' sorts before 'z', so the first byte decides and the lengths 16 and 30 play no part.
  EXPECT_TRUE(a < longer);
  EXPECT_TRUE(longer > a);
  EXPECT_EQ(a.substr(0, 10), "2024-01-05");
  EXPECT_TRUE(a.starts_with("2024-01"));
  const std::optional<ShortText> kind = ShortText("intrabar_break");
  EXPECT_TRUE(kind == "intrabar_break");
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), same);
}

struct Holder {
  ShortText at;
  std::optional<ShortText> kind;
};

}  // namespace
}  // namespace zu225_vavivavu::platform::short_text

namespace zu225_vavivavu::platform::json {
// Has to stand in the json namespace and ahead of the first to_text or from_text of a Holder,
// because a specialisation must be declared before it is used.
template <>
struct Record<short_text::Holder> {
  using T = short_text::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      json::fields(required("at", &T::at), optional("kind", &T::kind).omit_if_none());
};
}  // namespace zu225_vavivavu::platform::json

namespace zu225_vavivavu::platform::short_text {
namespace {

TEST(ShortText, IsReadAndWrittenAsAJsonString) {
  const std::string long_at(40, 'x');
  for (const std::string& at : {std::string("2024-01-05 09:00"), long_at}) {
    const Holder h{.at = at, .kind = ShortText("reverse_bar_close")};
    const std::string text = json::to_text(h);
    EXPECT_EQ(text, R"({"at":")" + at + R"(","kind":"reverse_bar_close"})");
    const auto back = json::from_text<Holder>(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at, at);
    EXPECT_EQ(back->kind, "reverse_bar_close");
  }
  // The quote inside the text is escaped, and an empty kind leaves out its key instead of writing
  // null.
  EXPECT_EQ(json::to_text(Holder{.at = "a\"b", .kind = std::nullopt}), R"({"at":"a\"b"})");
  // A number is refused for a text field, not turned into "5".
  EXPECT_FALSE(json::from_text<Holder>(R"({"at":5})").has_value());
}

}  // namespace
}  // namespace zu225_vavivavu::platform::short_text
