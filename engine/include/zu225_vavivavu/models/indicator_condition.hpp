#pragma once
// An indicator condition compiled once: its indicator and its words as
// enumerations, each side's word, level and prices resolved, its parameters
// read with their defaults. The run's and the replay's filters read this
// record; the texts stay beside it for the debug texts and the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::models::indicator_condition {

using condition_words::IndicatorConditionKind;
using condition_words::IndicatorKind;
using trading_rules::IndicatorCondition;

/// Whose defaults a condition is compiled under. The backtest and the
/// replay fill in what a condition leaves out by rules of their own, and a
/// stored strategy's results stay what they were in either only while the
/// two rules stay apart:
/// - the first period: 25 in the backtest; 14 in the replay, 7 for the PB
///   trend on the strategy's own timeframe and 3 on a higher one;
/// - the level: in the backtest by the side's own word (50 for the value
///   words, half a PB-trend step for the PB trend's lines); in the replay by
///   the buy word and the indicator (50 for the RSI and the stochastic, 0
///   for the other series, half a step for the PB trend), which a sell
///   without its own `threshold2` shares.
enum class Defaults : uint8_t { Backtest, Replay, ReplayHigherTimeframe };

/// The prices a side's price words compare the lines with.
enum class PriceSource : uint8_t { Closes, Highs, Lows };

/// The direction a cross-age gate demands of the lines: up for a word that
/// names "above" or "cross_up", down for "below" or "cross_down".
enum class CrossSide : uint8_t { None, Up, Down };

/// One side of a condition, as judged per bar: no text, nothing to free.
struct ConditionSide {
  /// None for a word outside the vocabulary, which every judge lets pass.
  std::optional<IndicatorConditionKind> word;
  CrossSide cross_side = CrossSide::None;
  PriceSource prices = PriceSource::Closes;
  /// The level as the condition gives it for this side (a sell's
  /// `threshold2`, else `threshold`); none when it gives none.
  std::optional<double> threshold;
  /// `threshold` with the default of the compile's rules filled in.
  double level = 0.0;
  std::optional<uint64_t> cross_lookback;
  std::optional<uint32_t> cross_from;
  std::optional<uint32_t> cross_within;
  friend bool operator==(const ConditionSide&, const ConditionSide&) = default;
};

struct CompiledCondition {
  /// None for an indicator outside the vocabulary.
  std::optional<IndicatorKind> indicator;
  ConditionSide buy;
  /// The sell side judges `sell_condition` when given, else the buy word's
  /// mirror when the condition is direction-aware, else the buy word.
  ConditionSide sell;
  /// Whether the condition names its own sell word.
  bool own_sell_word = false;
  uint64_t period1 = 0;
  /// None when not given or 0.
  std::optional<uint64_t> period2;
  /// The stochastic's slowing and MACD's signal period, defaulted.
  uint64_t slowing = 0;
  uint64_t signal_period = 0;
  /// The VWAP's reset mode as given ("session" when it gives no text).
  std::string vwap_reset;
  /// The opening range's window "HH:MM", defaulted.
  std::string ir_start;
  std::string ir_end;
  /// Minutes per bar of the timeframe judged on; none is the run's own.
  std::optional<uint32_t> timeframe;
  /// The texts as the condition writes them: the indicator, the buy word
  /// and the sell side's word (the mirror's text when mirrored).
  std::string indicator_text;
  std::string buy_text;
  std::string sell_text;
  friend bool operator==(const CompiledCondition&, const CompiledCondition&) = default;

  const ConditionSide& side(bool is_buy) const { return is_buy ? buy : sell; }
  std::string_view word_text(bool is_buy) const { return is_buy ? buy_text : sell_text; }
  bool is(IndicatorKind kind) const { return indicator == kind; }
};

/// The condition under `defaults`. Never fails: a word or an indicator
/// outside the vocabulary is kept as none (and its text), a parameter that
/// is no count falls back to its default, as every reader always has.
CompiledCondition compile(const IndicatorCondition& condition, Defaults defaults);

/// compile() of each, in order.
std::vector<CompiledCondition> compile_all(std::span<const IndicatorCondition> conditions,
                                           Defaults defaults);

/// One side alone, as compile() makes it, without copying a text: for a
/// caller that judges a condition it has not compiled.
ConditionSide compile_side(const IndicatorCondition& condition, bool is_buy, Defaults defaults);

/// The word of one side as text: the buy word; for a sell `sell_condition`,
/// else the mirror's text when direction-aware, else the buy word. Views
/// `condition` or static text.
std::string_view side_text(const IndicatorCondition& condition, bool is_buy);

/// The direction a cross-age gate demands of a word: the side it names (a
/// word outside the vocabulary by what its text reads as).
CrossSide cross_side_of(std::string_view word);

}  // namespace zu225_vavivavu::models::indicator_condition
