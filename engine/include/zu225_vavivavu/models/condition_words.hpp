#pragma once
// The words of the indicator conditions and the indicators they name: one
// enumeration each, with their texts, the buy-to-sell mirror and the
// defaults of the indicators' parameters written once. Texts travel on the
// wire and in the debug texts; everything inward reads the enumerations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu225_vavivavu::models::condition_words {

/// What an indicator condition judges. The first sixteen, in their order,
/// are the kinds a strategy document can name; the others reach a document
/// only as a free-text sell word, and the trading rules name them all.
enum class IndicatorConditionKind : uint8_t {
  Above,
  Below,
  CrossUp,
  CrossDown,
  Line1AboveLine2,
  AboveValue,
  BelowValue,
  WithinRange,
  CrossUpValue,
  CrossDownValue,
  Line4AboveValue,
  Line4BelowValue,
  Line2AboveValue,
  Line2BelowValue,
  Line3AboveValue,
  Line3BelowValue,
  // Beyond the document's kinds.
  AboveLine2,
  BelowLine2,
  BetweenValue,
  Line1BelowLine2,
  Line1AboveLine3,
  Line1BelowLine3,
  Line2AboveLine3,
  Line2BelowLine3,
  Uptrend,
  Downtrend,
  UptrendEffective,
  DowntrendEffective,
  EffectiveUpOnly,
  EffectiveDownOnly,
  CrossUpLine2,
  CrossDownLine2,
  Line1CrossUpLine2,
  Line1CrossDownLine2,
  Line1CrossUpLine3,
  Line1CrossDownLine3,
  Line2CrossUpLine3,
  Line2CrossDownLine3,
  Line4CrossUpValue,
  Line4CrossDownValue,
};

struct ConditionWord {
  IndicatorConditionKind kind;
  std::string_view text;
  /// The word a sell entry judges in its place when the condition is
  /// direction-aware; a word without a side is its own mirror.
  IndicatorConditionKind mirror;
  /// A strategy document can name it as its condition.
  bool in_document;
};

namespace detail {
using K = IndicatorConditionKind;
}  // namespace detail

/// Every word, in the order of the enumeration.
inline constexpr std::array<ConditionWord, 40> kConditionWords = {{
    {detail::K::Above, "above", detail::K::Below, true},
    {detail::K::Below, "below", detail::K::Above, true},
    {detail::K::CrossUp, "cross_up", detail::K::CrossDown, true},
    {detail::K::CrossDown, "cross_down", detail::K::CrossUp, true},
    {detail::K::Line1AboveLine2, "line1_above_line2", detail::K::Line1BelowLine2, true},
    {detail::K::AboveValue, "above_value", detail::K::BelowValue, true},
    {detail::K::BelowValue, "below_value", detail::K::AboveValue, true},
    {detail::K::WithinRange, "within_range", detail::K::WithinRange, true},
    {detail::K::CrossUpValue, "cross_up_value", detail::K::CrossDownValue, true},
    {detail::K::CrossDownValue, "cross_down_value", detail::K::CrossUpValue, true},
    {detail::K::Line4AboveValue, "line4_above_value", detail::K::Line4BelowValue, true},
    {detail::K::Line4BelowValue, "line4_below_value", detail::K::Line4AboveValue, true},
    {detail::K::Line2AboveValue, "line2_above_value", detail::K::Line2BelowValue, true},
    {detail::K::Line2BelowValue, "line2_below_value", detail::K::Line2AboveValue, true},
    {detail::K::Line3AboveValue, "line3_above_value", detail::K::Line3BelowValue, true},
    {detail::K::Line3BelowValue, "line3_below_value", detail::K::Line3AboveValue, true},
    {detail::K::AboveLine2, "above_line2", detail::K::BelowLine2, false},
    {detail::K::BelowLine2, "below_line2", detail::K::AboveLine2, false},
    {detail::K::BetweenValue, "between_value", detail::K::BetweenValue, false},
    {detail::K::Line1BelowLine2, "line1_below_line2", detail::K::Line1AboveLine2, false},
    {detail::K::Line1AboveLine3, "line1_above_line3", detail::K::Line1BelowLine3, false},
    {detail::K::Line1BelowLine3, "line1_below_line3", detail::K::Line1AboveLine3, false},
    {detail::K::Line2AboveLine3, "line2_above_line3", detail::K::Line2BelowLine3, false},
    {detail::K::Line2BelowLine3, "line2_below_line3", detail::K::Line2AboveLine3, false},
    // The trend words of the PB trend are not mirrored: a sell judges the
    // same word unless it names its own.
    {detail::K::Uptrend, "uptrend", detail::K::Uptrend, false},
    {detail::K::Downtrend, "downtrend", detail::K::Downtrend, false},
    {detail::K::UptrendEffective, "uptrend_effective", detail::K::DowntrendEffective, false},
    {detail::K::DowntrendEffective, "downtrend_effective", detail::K::UptrendEffective, false},
    {detail::K::EffectiveUpOnly, "effective_up_only", detail::K::EffectiveDownOnly, false},
    {detail::K::EffectiveDownOnly, "effective_down_only", detail::K::EffectiveUpOnly, false},
    {detail::K::CrossUpLine2, "cross_up_line2", detail::K::CrossDownLine2, false},
    {detail::K::CrossDownLine2, "cross_down_line2", detail::K::CrossUpLine2, false},
    {detail::K::Line1CrossUpLine2, "line1_cross_up_line2", detail::K::Line1CrossDownLine2, false},
    {detail::K::Line1CrossDownLine2, "line1_cross_down_line2", detail::K::Line1CrossUpLine2, false},
    {detail::K::Line1CrossUpLine3, "line1_cross_up_line3", detail::K::Line1CrossDownLine3, false},
    {detail::K::Line1CrossDownLine3, "line1_cross_down_line3", detail::K::Line1CrossUpLine3, false},
    {detail::K::Line2CrossUpLine3, "line2_cross_up_line3", detail::K::Line2CrossDownLine3, false},
    {detail::K::Line2CrossDownLine3, "line2_cross_down_line3", detail::K::Line2CrossUpLine3, false},
    {detail::K::Line4CrossUpValue, "line4_cross_up_value", detail::K::Line4CrossDownValue, false},
    {detail::K::Line4CrossDownValue, "line4_cross_down_value", detail::K::Line4CrossUpValue, false},
}};

constexpr const ConditionWord& condition_word(IndicatorConditionKind kind) {
  return kConditionWords[static_cast<size_t>(kind)];
}

/// The word's text ("above_value").
constexpr std::string_view condition_text(IndicatorConditionKind kind) {
  return condition_word(kind).text;
}

/// The word a direction-aware sell judges in place of `kind`.
constexpr IndicatorConditionKind mirror_of(IndicatorConditionKind kind) {
  return condition_word(kind).mirror;
}

/// The PB trend's words of its line 4 (the direction of its latest break).
constexpr bool is_line4_word(IndicatorConditionKind kind) {
  return kind == IndicatorConditionKind::Line4AboveValue ||
         kind == IndicatorConditionKind::Line4BelowValue ||
         kind == IndicatorConditionKind::Line4CrossUpValue ||
         kind == IndicatorConditionKind::Line4CrossDownValue;
}

/// The line-4 words that compare the direction before the bar with the
/// direction at it.
constexpr bool is_line4_cross(IndicatorConditionKind kind) {
  return kind == IndicatorConditionKind::Line4CrossUpValue ||
         kind == IndicatorConditionKind::Line4CrossDownValue;
}

/// The lines of its indicator a word compares, as bits: line 1 (the
/// indicator's own value), line 2 and line 3. The words on a level and the
/// PB trend's line 4 compare line 1; "above_line2" and the crosses of line 2
/// compare line 2 alone.
inline constexpr uint8_t kComparesLine1 = 1;
inline constexpr uint8_t kComparesLine2 = 2;
inline constexpr uint8_t kComparesLine3 = 4;

constexpr uint8_t lines_compared(IndicatorConditionKind kind) {
  using K = IndicatorConditionKind;
  switch (kind) {
    case K::Line2AboveValue:
    case K::Line2BelowValue:
    case K::AboveLine2:
    case K::BelowLine2:
    case K::CrossUpLine2:
    case K::CrossDownLine2:
      return kComparesLine2;
    case K::Line3AboveValue:
    case K::Line3BelowValue:
      return kComparesLine3;
    case K::Line1AboveLine2:
    case K::Line1BelowLine2:
    case K::Line1CrossUpLine2:
    case K::Line1CrossDownLine2:
      return kComparesLine1 | kComparesLine2;
    case K::Line1AboveLine3:
    case K::Line1BelowLine3:
    case K::Line1CrossUpLine3:
    case K::Line1CrossDownLine3:
      return kComparesLine1 | kComparesLine3;
    case K::Line2AboveLine3:
    case K::Line2BelowLine3:
    case K::Line2CrossUpLine3:
    case K::Line2CrossDownLine3:
      return kComparesLine2 | kComparesLine3;
    default:
      return kComparesLine1;
  }
}

/// The words that judge a cross: the sides of the bar before against the
/// bar's own.
constexpr bool is_cross_word(IndicatorConditionKind kind) {
  using K = IndicatorConditionKind;
  switch (kind) {
    case K::CrossUp:
    case K::CrossDown:
    case K::CrossUpValue:
    case K::CrossDownValue:
    case K::CrossUpLine2:
    case K::CrossDownLine2:
    case K::Line1CrossUpLine2:
    case K::Line1CrossDownLine2:
    case K::Line1CrossUpLine3:
    case K::Line1CrossDownLine3:
    case K::Line2CrossUpLine3:
    case K::Line2CrossDownLine3:
    case K::Line4CrossUpValue:
    case K::Line4CrossDownValue:
      return true;
    default:
      return false;
  }
}

/// The direction a word names: up for the "above" words and the upward
/// crosses, down for the "below" words and the downward crosses, none for
/// the rest (the range, the band and the PB trend's trend words).
enum class NamedSide : uint8_t { None, Up, Down };

constexpr NamedSide side_named(IndicatorConditionKind kind) {
  using K = IndicatorConditionKind;
  switch (kind) {
    case K::Above:
    case K::CrossUp:
    case K::Line1AboveLine2:
    case K::AboveValue:
    case K::CrossUpValue:
    case K::Line4AboveValue:
    case K::Line2AboveValue:
    case K::Line3AboveValue:
    case K::AboveLine2:
    case K::Line1AboveLine3:
    case K::Line2AboveLine3:
    case K::CrossUpLine2:
    case K::Line1CrossUpLine2:
    case K::Line1CrossUpLine3:
    case K::Line2CrossUpLine3:
    case K::Line4CrossUpValue:
      return NamedSide::Up;
    case K::Below:
    case K::CrossDown:
    case K::BelowValue:
    case K::CrossDownValue:
    case K::Line4BelowValue:
    case K::Line2BelowValue:
    case K::Line3BelowValue:
    case K::BelowLine2:
    case K::Line1BelowLine2:
    case K::Line1BelowLine3:
    case K::Line2BelowLine3:
    case K::CrossDownLine2:
    case K::Line1CrossDownLine2:
    case K::Line1CrossDownLine3:
    case K::Line2CrossDownLine3:
    case K::Line4CrossDownValue:
      return NamedSide::Down;
    default:
      return NamedSide::None;
  }
}

/// The same properties of a condition's text: its word's when the text is
/// one, else what the parts of the text read as ("price_cross_up": a cross,
/// upward, of line 1). Stored strategies name such words outside the
/// vocabulary, and their warm-ups and cross gates stay as they have always
/// been. Read where a condition is compiled or its rules resolved, not per
/// bar.
uint8_t lines_compared_of(std::string_view text);
bool names_cross(std::string_view text);
NamedSide side_named_of(std::string_view text);

/// The word of an exact text; nothing for any other text ("Above", "").
/// Cheap enough to call per judged bar.
std::optional<IndicatorConditionKind> condition_kind_of(std::string_view text);

/// The mirror's text of a word; any other text comes back unchanged.
std::string_view mirror_text(std::string_view text);

// ---------------------------------------------------------------------------
// Indicators

enum class IndicatorKind : uint8_t { Sma, Ema, Rsi, Rci, Stc, Macd, Vwap, Ir, PbTrend };

inline constexpr std::array<std::string_view, 9> kIndicatorTexts = {
    "sma", "ema", "rsi", "rci", "stc", "macd", "vwap", "ir", "pb_trend"};

constexpr std::string_view indicator_text(IndicatorKind kind) {
  return kIndicatorTexts[static_cast<size_t>(kind)];
}

/// The indicator of an exact text; nothing for any other.
std::optional<IndicatorKind> indicator_kind_of(std::string_view text);

/// Whether a condition's text names that indicator, exactly: the one test of
/// an indicator's text, for code that reads the request's form of a condition
/// rather than its compiled record.
constexpr bool is_indicator(std::string_view text, IndicatorKind kind) {
  return text == indicator_text(kind);
}

/// The first period when a condition gives none: 25 for the backtest's
/// computations, labels and chart lines, 14 for the replay's runtime filters
/// (the PB trend's own: 7 on the strategy's timeframe, 3 on a higher one).
/// They stay apart so that the results of documents without `period1`
/// stay what they were in either.
inline constexpr uint64_t kBacktestPeriod1 = 25;
inline constexpr uint64_t kReplayPeriod1 = 14;
inline constexpr uint64_t kReplayPbTrendPeriod1 = 7;
inline constexpr uint64_t kReplayHigherPbTrendPeriod1 = 3;

/// The defaults of the parameters every computation of an indicator shares.
inline constexpr uint64_t kStochasticDPeriod = 5;                // stc "period2"
inline constexpr uint64_t kStochasticSlowing = 4;                // stc "slowing"
inline constexpr uint64_t kMacdSlowPeriod = 26;                  // macd "period2"
inline constexpr uint64_t kMacdSignalPeriod = 9;                 // macd "signal_period"
inline constexpr std::string_view kOpeningRangeStart = "09:00";  // ir "ir_start"
inline constexpr std::string_view kOpeningRangeEnd = "09:30";    // ir "ir_end"

}  // namespace zu225_vavivavu::models::condition_words
