/*
 * Exercises the check that every indicator and candle filter sits in exactly one group card. The
 * group helper builds a card from its logic word and two lists of positions, and check turns the
 * outcome into a string, so a test compares either "" or the full message. The cases cover valid
 * layouts, cards without filters, filters without cards, single faults, and which fault is
 * reported when there are several.
 */
#include "zu225_vavivavu/models/backtest/filter_groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bt = zu225_vavivavu::models::backtest;

namespace {

bt::FilterGroupDef group(std::string logic, std::vector<uint64_t> indicators,
                         std::vector<uint64_t> candles) {
  return bt::FilterGroupDef{std::move(logic), std::move(indicators), std::move(candles)};
}

// The message of the check, or "" when it passes.
std::string check(const std::vector<bt::FilterGroupDef>& groups, size_t indicators, size_t candles,
                  bool indicator_custom = false) {
  auto result = bt::check_filter_groups(groups, indicators, candles, indicator_custom);
  // Relies on an error never having an empty message, since "" stands for a pass here.
  return result ? std::string() : result.error().message;
}

TEST(FilterGroups, EveryConditionInExactlyOneCardPasses) {
  EXPECT_EQ(check({group("and", {0, 1}, {}), group("or", {}, {0})}, 2, 1), "");
  // Positions need not follow card order: indicator 1 sits in the first card and indicator 0 in
  // the second.
  EXPECT_EQ(check({group("or", {1}, {}), group("and", {0}, {0, 1})}, 2, 2), "");
  // With the indicator signal an AND card may still mix the two kinds.
  EXPECT_EQ(check({group("and", {0}, {0})}, 1, 1, true), "");
  // Without it an OR card may, too.
  EXPECT_EQ(check({group("or", {0}, {0})}, 1, 1, false), "");
}

TEST(FilterGroups, CardsWithoutConditionsFailEvenWhenEmpty) {
  const std::string message = "フィルターのグループがありますが、フィルターがありません。";
  EXPECT_EQ(check({}, 0, 0), message);
  // Position 0 is also out of range for a count of 0, yet the message about missing filters comes
  // first.
  EXPECT_EQ(check({group("and", {0}, {})}, 0, 0), message);
}

TEST(FilterGroups, EmptyListWithConditionsLeavesThemOutOfEveryCard) {
  EXPECT_EQ(check({}, 1, 0), "どのグループにも入っていないフィルターがあります。");
  EXPECT_EQ(check({}, 0, 2), "どのグループにも入っていないフィルターがあります。");
}

TEST(FilterGroups, EachFaultGivesItsMessage) {
  // Messages number cards from 1 but filter positions from 0. With two indicators the valid
  // positions are 0 and 1, so position 2 in the first card is reported as group 1, position 2.
  struct Case {
    const char* what;
    std::vector<bt::FilterGroupDef> groups;
    size_t indicators;
    size_t candles;
    bool indicator_custom;
    std::string message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"logic in capitals", {group("and", {0}, {}), group("AND", {1}, {})}, 2, 0, false,
       "フィルターのグループ 2 の結合が不正です（AND）。"},
      {"logic with a space", {group(" or", {0}, {})}, 1, 0, false,
       "フィルターのグループ 1 の結合が不正です（ or）。"},
      {"empty card", {group("and", {0}, {}), group("or", {}, {})}, 1, 0, false,
       "フィルターのグループ 2 が空です。"},
      {"OR across kinds for the indicator signal", {group("or", {0}, {0})}, 1, 1, true,
       "インジケーターカスタム条件では、OR のグループ 1 に指標とローソク足を一緒に入れられません。"},
      {"indicator position past the list", {group("and", {2}, {})}, 2, 0, false,
       "フィルターのグループ 1 の指標の位置 2 がありません。"},
      {"candle position past the list", {group("and", {0}, {1})}, 1, 1, false,
       "フィルターのグループ 1 のローソク足の位置 1 がありません。"},
      {"candle in two cards", {group("and", {}, {0}), group("and", {}, {0})}, 0, 1, false,
       "ローソク足のフィルター 0 が 2 つのグループに入っています。"},
      {"indicator twice in one card", {group("and", {1, 1}, {})}, 2, 0, false,
       "指標のフィルター 1 が 2 つのグループに入っています。"},
      {"indicator left out", {group("and", {1}, {0})}, 2, 1, false,
       "どのグループにも入っていないフィルターがあります。"},
      {"candle left out", {group("and", {0}, {})}, 1, 1, false,
       "どのグループにも入っていないフィルターがあります。"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The whole text is compared, so rewording a message in the library breaks its row; the label
    // tells which row failed.
    EXPECT_EQ(check(c.groups, c.indicators, c.candles, c.indicator_custom), c.message) << c.what;
  }
}

TEST(FilterGroups, FirstFaultInCardOrderWins) {
  // Card 1's bad position is found before card 2's bad logic; within a card
  // the indicators are checked before the candles.
  EXPECT_EQ(check({group("and", {5}, {}), group("xor", {0}, {})}, 1, 0),
            "フィルターのグループ 1 の指標の位置 5 がありません。");
  // Position 3 is past the end of both lists, so only the word for the filter kind shows which
  // check ran first.
  EXPECT_EQ(check({group("and", {3}, {3})}, 1, 1),
            "フィルターのグループ 1 の指標の位置 3 がありません。");
}

}  // namespace
