/*
 * Checks the fixed vocabulary of condition words against the code that looks them up, mirrors them
 * from buy to sell and reads them from JSON. Most tests walk kConditionWords, so a word added
 * there is covered at once, while the mirror pairs are written out by hand as an independent
 * reference.
 */
#include "zu225_vavivavu/models/condition_words.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace cw = zu225_vavivavu::models::condition_words;
namespace json = zu225_vavivavu::platform::json;
using Kind = cw::IndicatorConditionKind;

TEST(ConditionWords, EveryTextReadsBackAsItsWord) {
  // insert().second is false for a text already present, which would make the lookup from text to
  // kind ambiguous.
  std::set<std::string_view> texts;
  for (const cw::ConditionWord& w : cw::kConditionWords) {
    EXPECT_TRUE(texts.insert(w.text).second) << "twice: " << w.text;
    EXPECT_EQ(cw::condition_kind_of(w.text), w.kind) << w.text;
    EXPECT_EQ(cw::condition_text(w.kind), w.text);
  }
  // Exact texts only.
  for (const std::string_view other :
       {"", "Above", "above ", "abovf", "line1_cross_up_line4", "price_above", "upTrend",
        "line2_cross_down_line3_and_more_than_enough"}) {
    // Near misses: other case, a trailing space, one changed letter, a line pair that is not in
    // the vocabulary and a text that is too long.
    EXPECT_EQ(cw::condition_kind_of(other), std::nullopt) << other;
  }
}

// The buy words and their sell words; every other word is its own mirror.
TEST(ConditionWords, TheMirrorSwapsEachPairAndLeavesTheRest) {
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"above", "below"},
      {"cross_up", "cross_down"},
      {"above_line2", "below_line2"},
      {"above_value", "below_value"},
      {"cross_up_line2", "cross_down_line2"},
      {"cross_up_value", "cross_down_value"},
      {"line1_above_line2", "line1_below_line2"},
      {"line1_above_line3", "line1_below_line3"},
      {"line2_above_line3", "line2_below_line3"},
      {"line2_above_value", "line2_below_value"},
      {"line3_above_value", "line3_below_value"},
      {"line4_above_value", "line4_below_value"},
      {"uptrend_effective", "downtrend_effective"},
      {"effective_up_only", "effective_down_only"},
      {"line1_cross_up_line2", "line1_cross_down_line2"},
      {"line1_cross_up_line3", "line1_cross_down_line3"},
      {"line2_cross_up_line3", "line2_cross_down_line3"},
      {"line4_cross_up_value", "line4_cross_down_value"},
  };
  // Gathers the 36 texts of the 18 pairs, so that the loop below can tell which words must mirror
  // to themselves. A new word with a counterpart fails there until its pair is listed.
  std::set<std::string_view> paired;
  for (const auto& [buy, sell] : pairs) {
    EXPECT_EQ(cw::mirror_text(buy), sell);
    EXPECT_EQ(cw::mirror_text(sell), buy);
    paired.insert(buy);
    paired.insert(sell);
  }
  for (const cw::ConditionWord& w : cw::kConditionWords) {
    if (paired.count(w.text) == 0) {
      EXPECT_EQ(cw::mirror_of(w.kind), w.kind) << w.text;
    }
  }
  // "uptrend" stays as it is, although "uptrend_effective" has a counterpart. A text that is no
  // word, such as "price_above" or the empty one, is handed back unchanged rather than refused.
  EXPECT_EQ(cw::mirror_text("between_value"), "between_value");
  EXPECT_EQ(cw::mirror_text("uptrend"), "uptrend");
  EXPECT_EQ(cw::mirror_text("price_above"), "price_above");
  EXPECT_EQ(cw::mirror_text(""), "");
}

// A document names exactly the words marked for it, by the same texts.
TEST(ConditionWords, TheDocumentReadsItsOwnWordsOnly) {
  // The quotes make the word a JSON string. Words with in_document false exist in the table but
  // must be refused by the reader; the others must also write back to the same text.
  for (const cw::ConditionWord& w : cw::kConditionWords) {
    const std::string text = "\"" + std::string(w.text) + "\"";
    const auto read = json::from_text<Kind>(text);
    EXPECT_EQ(read.has_value(), w.in_document) << w.text;
    if (read) {
      EXPECT_EQ(*read, w.kind);
      EXPECT_EQ(json::to_text(*read), text);
    }
  }
}

TEST(ConditionWords, IndicatorsByTheirTexts) {
  for (const std::string_view text :
       {"sma", "ema", "rsi", "rci", "stc", "macd", "vwap", "ir", "pb_trend"}) {
    const auto kind = cw::indicator_kind_of(text);
    ASSERT_TRUE(kind.has_value()) << text;
    EXPECT_EQ(cw::indicator_text(*kind), text);
  }
  // Lookup is case-sensitive, and "price" is not an indicator.
  EXPECT_EQ(cw::indicator_kind_of("SMA"), std::nullopt);
  EXPECT_EQ(cw::indicator_kind_of("price"), std::nullopt);
}

}  // namespace
