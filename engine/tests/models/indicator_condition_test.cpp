/*
 * Checks how a condition given as words and JSON parameters is compiled into settled values for a
 * buy side and a sell side. The sell side takes its own word if one is given, else the mirrored
 * buy word if the condition is direction-aware, else the buy word unchanged. The set of defaults
 * passed to the compile call decides what fills in missing periods and levels, so many cases run
 * the same condition under several sets.
 */
#include "zu225_vavivavu/models/indicator_condition.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace ic = zu225_vavivavu::models::indicator_condition;
namespace json = zu225_vavivavu::platform::json;
using Kind = ic::IndicatorConditionKind;
using Ind = ic::IndicatorKind;
using ic::Defaults;

// The parameters are given as JSON text and must parse, since the result is used without a check.
// Other fields keep their defaults, and the tests change them afterwards.
ic::IndicatorCondition condition(std::string indicator, std::string word,
                                 std::string_view params = "{}") {
  ic::IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.params = *json::parse(params);
  return c;
}

TEST(CompiledCondition, FirstPeriodDefaultsByRules) {
  struct Case {
    std::string indicator;
    Defaults defaults;
    uint64_t period1;
  };
  // The default depends on both the indicator and the rules: rsi gets 25 in the backtest and 14 in
  // both replays, while pb_trend gets 25, 7 and 3.
  const Case cases[] = {
      {"rsi", Defaults::Backtest, 25},   {"pb_trend", Defaults::Backtest, 25},
      {"rsi", Defaults::Replay, 14},     {"rsi", Defaults::ReplayHigherTimeframe, 14},
      {"pb_trend", Defaults::Replay, 7}, {"pb_trend", Defaults::ReplayHigherTimeframe, 3},
  };
  for (const Case& c : cases) {
    const ic::CompiledCondition compiled =
        ic::compile(condition(c.indicator, "above_value"), c.defaults);
    EXPECT_EQ(compiled.period1, c.period1)
        << c.indicator << " under " << static_cast<int>(c.defaults);
    // A given period wins under every rule.
    EXPECT_EQ(
        ic::compile(condition(c.indicator, "above_value", R"({"period1": 9})"), c.defaults).period1,
        9u);
  }
}

TEST(CompiledCondition, ParametersReadOnlyAsCountsAndTexts) {
  // These values differ from the fallbacks expected below, so a parameter that was silently
  // ignored would show up.
  const ic::CompiledCondition given = ic::compile(
      condition("stc", "above_value",
                R"({"period2": 3, "slowing": 2, "signal_period": 7, "vwap_reset": "day_start",
                    "ir_start": "09:05", "ir_end": "10:00"})"),
      Defaults::Backtest);
  EXPECT_EQ(given.period2, 3u);
  EXPECT_EQ(given.slowing, 2u);
  EXPECT_EQ(given.signal_period, 7u);
  EXPECT_EQ(given.vwap_reset, "day_start");
  EXPECT_EQ(given.ir_start, "09:05");
  EXPECT_EQ(given.ir_end, "10:00");

  // A period2 of 0, a count written as a text or a fraction, and a reset
  // that is no text all fall back to the defaults.
  const ic::CompiledCondition fallen =
      ic::compile(condition("stc", "above_value",
                            R"({"period1": "14", "period2": 0, "slowing": 2.5, "vwap_reset": 1})"),
                  Defaults::Backtest);
  // The text "14" is not converted, so the result is the default 25, not 14. In the same way a
  // slowing of 2.5 is not cut to 2 but replaced by 4. A missing period2 has no default number and
  // stays empty.
  EXPECT_EQ(fallen.period1, 25u);
  EXPECT_EQ(fallen.period2, std::nullopt);
  EXPECT_EQ(fallen.slowing, 4u);
  EXPECT_EQ(fallen.signal_period, 9u);
  EXPECT_EQ(fallen.vwap_reset, "session");
  EXPECT_EQ(fallen.ir_start, "09:00");
  EXPECT_EQ(fallen.ir_end, "09:30");
  // A params value that is no object reads as no parameters.
  EXPECT_EQ(ic::compile(condition("rsi", "above_value", "[1]"), Defaults::Replay).period1, 14u);
}

TEST(CompiledCondition, SellWordResolvedOnce) {
  // Without the direction-aware flag the sell side judges the very same word as the buy side.
  ic::IndicatorCondition plain = condition("rsi", "above_value");
  EXPECT_EQ(ic::compile(plain, Defaults::Backtest).sell.word, Kind::AboveValue);

  ic::IndicatorCondition aware = plain;
  aware.direction_aware = true;
  const ic::CompiledCondition mirrored = ic::compile(aware, Defaults::Backtest);
  EXPECT_EQ(mirrored.sell.word, Kind::BelowValue);
  EXPECT_EQ(mirrored.sell_text, "below_value");
  // The flag tells a sell word that was given from one that was derived by mirroring.
  EXPECT_FALSE(mirrored.own_sell_word);

  // Its own sell word wins over the mirror.
  ic::IndicatorCondition own = aware;
  // The mirror would be "below_value", so this different word shows which of the two was taken.
  own.sell_condition = "cross_down_value";
  const ic::CompiledCondition named = ic::compile(own, Defaults::Backtest);
  EXPECT_EQ(named.sell.word, Kind::CrossDownValue);
  EXPECT_EQ(named.sell.cross_side, ic::CrossSide::Down);
  EXPECT_TRUE(named.own_sell_word);
  EXPECT_EQ(named.buy.word, Kind::AboveValue);
  EXPECT_EQ(named.buy.cross_side, ic::CrossSide::Up);
}

TEST(CompiledCondition, WordsAndIndicatorsOutsideTheVocabularyKeepTheirText) {
  // Names are matched with their case, so "Rsi" is not the known "rsi". Compiling does not fail;
  // the unknown text is carried along.
  ic::IndicatorCondition c = condition("Rsi", "crosses_above");
  c.direction_aware = true;
  const ic::CompiledCondition compiled = ic::compile(c, Defaults::Backtest);
  EXPECT_EQ(compiled.indicator, std::nullopt);
  EXPECT_EQ(compiled.indicator_text, "Rsi");
  EXPECT_EQ(compiled.buy.word, std::nullopt);
  EXPECT_EQ(compiled.buy_text, "crosses_above");
  // No mirror: the sell judges the same text, and its gate side is still
  // read from the text.
  EXPECT_EQ(compiled.sell_text, "crosses_above");
  EXPECT_EQ(compiled.sell.cross_side, ic::CrossSide::Up);
  // A word outside the vocabulary gets level 0 in the backtest, not the 50 that "above_value"
  // gets.
  EXPECT_EQ(compiled.buy.level, 0.0);
}

// The two runs fill in a missing level by different rules: the backtest by
// the side's own word, the replay by the buy word and the indicator.
TEST(CompiledCondition, LevelsDefaultByRules) {
  struct Case {
    std::string indicator;
    std::string word;
    bool direction_aware;
    Defaults defaults;
    double buy;
    double sell;
  };
  // The columns after the flag and the rules are the buy level and the sell level. For a
  // direction-aware "line3_above_value" the backtest looks at the mirrored sell word and gives
  // -0.5, while the replay looks at the buy word for both sides and keeps 0.5. The replay also
  // asks for the indicator, so "above_value" on sma gives 0 there but 50 in the backtest.
  const Case cases[] = {
      {"rsi", "above_value", false, Defaults::Backtest, 50.0, 50.0},
      {"sma", "above_value", false, Defaults::Backtest, 50.0, 50.0},
      {"sma", "above_value", false, Defaults::Replay, 0.0, 0.0},
      {"rsi", "cross_up_value", false, Defaults::Replay, 50.0, 50.0},
      {"stc", "line3_above_value", true, Defaults::Backtest, 0.5, -0.5},
      {"stc", "line3_above_value", true, Defaults::Replay, 0.5, 0.5},
      {"stc", "line2_below_value", false, Defaults::Replay, 50.0, 50.0},
      {"pb_trend", "line4_above_value", true, Defaults::Backtest, 0.5, -0.5},
      {"pb_trend", "line4_below_value", true, Defaults::ReplayHigherTimeframe, -0.5, -0.5},
      {"pb_trend", "uptrend_effective", false, Defaults::Backtest, 0.0, 0.0},
      {"pb_trend", "uptrend_effective", false, Defaults::Replay, 0.5, 0.5},
      // The replay's PB trend: half a step below for its "below" words
      // only, its downward cross of line 4 not among them.
      {"pb_trend", "below_value", false, Defaults::Replay, -0.5, -0.5},
      {"pb_trend", "line3_below_value", false, Defaults::Replay, -0.5, -0.5},
      {"pb_trend", "line4_cross_down_value", true, Defaults::Replay, 0.5, 0.5},
      {"pb_trend", "downtrend_effective", false, Defaults::Replay, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    ic::IndicatorCondition cond = condition(c.indicator, c.word);
    cond.direction_aware = c.direction_aware;
    const ic::CompiledCondition compiled = ic::compile(cond, c.defaults);
    const std::string what =
        c.indicator + " " + c.word + " " + std::to_string(static_cast<int>(c.defaults));
    EXPECT_EQ(compiled.buy.level, c.buy) << what;
    EXPECT_EQ(compiled.sell.level, c.sell) << what;
    // A level that was filled in is not reported as a threshold, so a default can be told from a
    // level that was given.
    EXPECT_EQ(compiled.buy.threshold, std::nullopt) << what;
  }
}

TEST(CompiledCondition, CrossSideIsTheSideTheWordNames) {
  struct Case {
    std::string word;
    ic::CrossSide buy;
    ic::CrossSide sell;  // direction-aware
  };
  using S = ic::CrossSide;
  // Mirroring a known word turns its side around, so "below_line2" is Down for the buy and Up for
  // the sell. Words that name no side stay at None on both.
  const Case cases[] = {
      {"line1_above_line2", S::Up, S::Down},
      {"line1_cross_down_line3", S::Down, S::Up},
      {"cross_up_value", S::Up, S::Down},
      {"line4_cross_down_value", S::Down, S::Up},
      {"below_line2", S::Down, S::Up},
      {"within_range", S::None, S::None},
      {"uptrend_effective", S::None, S::None},
      // Outside the vocabulary, by what the text reads as; the mirror of
      // such a word is the word itself.
      {"price_above", S::Up, S::Up},
      {"price_cross_down", S::Down, S::Down},
      {"", S::None, S::None},
  };
  for (const Case& c : cases) {
    ic::IndicatorCondition cond = condition("sma", c.word);
    cond.direction_aware = true;
    const ic::CompiledCondition compiled = ic::compile(cond, Defaults::Backtest);
    EXPECT_EQ(compiled.buy.cross_side, c.buy) << c.word;
    EXPECT_EQ(compiled.sell.cross_side, c.sell) << c.word;
  }
}

// A single threshold serves both sides, so the sell first gets 70. Once threshold2 is set it
// replaces the sell level with 30 and leaves the buy at 70. Both sets of defaults must agree,
// because nothing is missing.
TEST(CompiledCondition, GivenLevelsWinAndASellsOwnLevelIsItsAlone) {
  for (const Defaults defaults : {Defaults::Backtest, Defaults::Replay}) {
    ic::IndicatorCondition c = condition("rsi", "above_value");
    c.threshold = 70.0;
    EXPECT_EQ(ic::compile(c, defaults).sell.level, 70.0);
    c.threshold2 = 30.0;
    const ic::CompiledCondition compiled = ic::compile(c, defaults);
    EXPECT_EQ(compiled.buy.level, 70.0);
    EXPECT_EQ(compiled.buy.threshold, 70.0);
    EXPECT_EQ(compiled.sell.level, 30.0);
    EXPECT_EQ(compiled.sell.threshold, 30.0);
  }
}

TEST(CompiledCondition, OpeningRangePricesBySide) {
  struct Case {
    std::string_view params;
    bool own_sell_word;
    ic::PriceSource buy;
    ic::PriceSource sell;
  };
  using P = ic::PriceSource;
  // With no source given, buys compare the highs and sells the lows. A given source applies to
  // both sides as long as the sell has no word of its own. A source that is neither "low" nor
  // "high", such as "close", counts as not given.
  const Case cases[] = {
      {"{}", false, P::Highs, P::Lows},
      {R"({"price_source": "low"})", false, P::Lows, P::Lows},
      {R"({"price_source": "high"})", false, P::Highs, P::Highs},
      // A sell with its own word reads its own source, not the buy's.
      {R"({"price_source": "low"})", true, P::Lows, P::Lows},
      {R"({"price_source": "low", "sell_price_source": "high"})", true, P::Lows, P::Highs},
      {R"({"price_source": "close"})", false, P::Highs, P::Lows},
  };
  for (const Case& c : cases) {
    ic::IndicatorCondition cond = condition("ir", "above", c.params);
    // Setting the sell word is what makes the sell side read sell_price_source; without it that
    // side follows price_source.
    if (c.own_sell_word) cond.sell_condition = "below";
    const ic::CompiledCondition compiled = ic::compile(cond, Defaults::Backtest);
    EXPECT_EQ(compiled.buy.prices, c.buy) << c.params;
    EXPECT_EQ(compiled.sell.prices, c.sell) << c.params;
  }
  // Every other indicator compares the closes, whatever its params say.
  const ic::CompiledCondition sma =
      ic::compile(condition("sma", "above", R"({"price_source": "high"})"), Defaults::Backtest);
  EXPECT_EQ(sma.buy.prices, P::Closes);
  EXPECT_EQ(sma.sell.prices, P::Closes);
}

// Compiling one side alone must give the same result as taking that side from the full compile,
// under both sets of defaults. The condition combines a mirrored word, a price source, a sell
// level and cross settings, so that each of these has to be handled alike on both paths.
TEST(CompiledCondition, CompileSideIsTheCompiledSide) {
  ic::IndicatorCondition c = condition("ir", "cross_up", R"({"price_source": "low"})");
  c.direction_aware = true;
  c.threshold2 = 3.0;
  c.cross_lookback = 2;
  c.cross_from = 1;
  c.cross_within = 5;
  for (const Defaults defaults : {Defaults::Backtest, Defaults::Replay}) {
    const ic::CompiledCondition compiled = ic::compile(c, defaults);
    for (const bool is_buy : {true, false}) {
      EXPECT_EQ(ic::compile_side(c, is_buy, defaults), compiled.side(is_buy));
    }
    // The cross settings are given once for the condition, and the sell side receives them
    // unchanged even though its word is mirrored.
    EXPECT_EQ(compiled.sell.cross_lookback, 2u);
    EXPECT_EQ(compiled.sell.cross_within, 5u);
  }
}

}  // namespace
