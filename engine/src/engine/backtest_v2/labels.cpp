/*
 * Builds the Japanese one-line texts that describe indicator conditions and candle filters. An
 * indicator label is joined from an ordinal mark, a display name, the periods in brackets and a
 * phrase, and the words come from constexpr tables searched by key. A phrase has up to two slots,
 * filled with the price word, a line name or the threshold. Lookups fall back rather than fail: an
 * unknown indicator shows its upper-cased key and generic line names, and an unknown condition
 * shows its raw key. Nothing is kept between calls.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "labels.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::condition_words::IndicatorKind;
using models::condition_words::is_indicator;

namespace {

// Entries of `lines` an indicator has no use for stay empty, so a phrase that names such a line
// shows nothing in its place.
struct IndicatorWords {
  std::string_view key;
  std::string_view name;
  std::array<std::string_view, 3> lines;
};

// Display name and line names of the indicators the screens know; the
// display name of any other key is the key in upper case.
constexpr std::array<IndicatorWords, 10> kIndicators{{
    {"sma", "SMA", {"短期線", "長期線", ""}},
    {"ema", "EMA", {"短期線", "長期線", ""}},
    {"rsi", "RSI", {"短期RSI", "長期RSI", ""}},
    {"rci", "RCI", {"短期RCI", "長期RCI", ""}},
    {"stc", "STC", {"%K", "%D", "Slow%D"}},
    {"macd", "MACD", {"MACD線", "Signal線", ""}},
    {"vwap", "VWAP", {"VWAP", "", ""}},
    {"ir", "IR", {"IR High", "IR Low", ""}},
    {"candle", "CANDLE", {"ローソク足", "", ""}},
    {"pb_trend", "PBトレンド", {"トレンド値", "", ""}},
}};
// Stands in for the line names of an unlisted indicator. Its address also marks "not found" in
// indicator_condition_label().
constexpr std::array<std::string_view, 3> kOtherLines{"ライン1", "ライン2", "ライン3"};

struct PbPhrase {
  std::string_view key;
  std::string_view phrase;
};

// Some keys also stand in kPhrases with another wording: "above_value" reads "上昇トレンド" here but
// "短期線 > 0.5" there for an SMA, so which table is searched first decides the text.
constexpr std::array<PbPhrase, 15> kPbPhrases{{
    {"above_value", "上昇トレンド"},
    {"below_value", "下降トレンド"},
    {"between_value", "トレンドレス"},
    {"uptrend_effective", "上昇トレンド（実質含む）"},
    {"downtrend_effective", "下降トレンド（実質含む）"},
    {"effective_up_only", "実質上昇のみ"},
    {"effective_down_only", "実質下降のみ"},
    {"line2_above_value", "高値切り上げ"},
    {"line2_below_value", "高値切り下げ"},
    {"line3_above_value", "安値切り上げ"},
    {"line3_below_value", "安値切り下げ"},
    {"line4_above_value", "上昇波動"},
    {"line4_below_value", "下落波動"},
    {"line4_cross_up_value", "上昇波動に転換"},
    {"line4_cross_down_value", "下落波動に転換"},
}};

// What fills a phrase's placeholders.
enum class Slot : uint8_t { None, Price, Line1, Line2, Line3, Threshold, PlusMinus };

// The text is head, first slot, middle, second slot, tail, in that order. With one slot the middle
// closes the phrase: "line4_cross_up_value" with threshold 2 gives "波動が " + "2" + " を上抜け".
struct Phrase {
  std::string_view key;
  // Pieces between the placeholders: before, between, after.
  std::string_view head;
  std::string_view middle;
  std::string_view tail;
  Slot first;
  Slot second;
};

constexpr std::string_view kGt = " > ";
constexpr std::string_view kLt = " < ";
constexpr std::string_view kGa = "が";
constexpr std::string_view kUp = "を上抜け";
constexpr std::string_view kDown = "を下抜け";

// The size is written out, so it has to follow the rows: one row too many does not compile, while
// one too few leaves a blank row at the end with an empty key.
constexpr std::array<Phrase, 33> kPhrases{{
    {"above", "", kGt, "", Slot::Price, Slot::Line1},
    {"below", "", kLt, "", Slot::Price, Slot::Line1},
    {"cross_up", "", kGa, kUp, Slot::Price, Slot::Line1},
    {"cross_down", "", kGa, kDown, Slot::Price, Slot::Line1},
    {"above_line2", "", kGt, "", Slot::Price, Slot::Line2},
    {"below_line2", "", kLt, "", Slot::Price, Slot::Line2},
    {"cross_up_line2", "", kGa, kUp, Slot::Price, Slot::Line2},
    {"cross_down_line2", "", kGa, kDown, Slot::Price, Slot::Line2},
    {"above_value", "", kGt, "", Slot::Line1, Slot::Threshold},
    {"below_value", "", kLt, "", Slot::Line1, Slot::Threshold},
    {"cross_up_value", "", "が ", " を上抜け", Slot::Line1, Slot::Threshold},
    {"cross_down_value", "", "が ", " を下抜け", Slot::Line1, Slot::Threshold},
    {"between_value", "", "が ±", " の範囲内", Slot::Line1, Slot::PlusMinus},
    {"line2_above_value", "", kGt, "", Slot::Line2, Slot::Threshold},
    {"line2_below_value", "", kLt, "", Slot::Line2, Slot::Threshold},
    {"line3_above_value", "", kGt, "", Slot::Line3, Slot::Threshold},
    {"line3_below_value", "", kLt, "", Slot::Line3, Slot::Threshold},
    {"line4_above_value", "波動 > ", "", "", Slot::Threshold, Slot::None},
    {"line4_below_value", "波動 < ", "", "", Slot::Threshold, Slot::None},
    {"line4_cross_up_value", "波動が ", " を上抜け", "", Slot::Threshold, Slot::None},
    {"line4_cross_down_value", "波動が ", " を下抜け", "", Slot::Threshold, Slot::None},
    {"line1_above_line2", "", kGt, "", Slot::Line1, Slot::Line2},
    {"line1_below_line2", "", kLt, "", Slot::Line1, Slot::Line2},
    {"line1_above_line3", "", kGt, "", Slot::Line1, Slot::Line3},
    {"line1_below_line3", "", kLt, "", Slot::Line1, Slot::Line3},
    {"line2_above_line3", "", kGt, "", Slot::Line2, Slot::Line3},
    {"line2_below_line3", "", kLt, "", Slot::Line2, Slot::Line3},
    {"line1_cross_up_line2", "", kGa, kUp, Slot::Line1, Slot::Line2},
    {"line1_cross_down_line2", "", kGa, kDown, Slot::Line1, Slot::Line2},
    {"line1_cross_up_line3", "", kGa, kUp, Slot::Line1, Slot::Line3},
    {"line1_cross_down_line3", "", kGa, kDown, Slot::Line1, Slot::Line3},
    {"line2_cross_up_line3", "", kGa, kUp, Slot::Line2, Slot::Line3},
    {"line2_cross_down_line3", "", kGa, kDown, Slot::Line2, Slot::Line3},
}};

// The effective-trend phrases read the same whatever the indicator.
constexpr std::array<std::string_view, 4> kEffectiveKeys{
    "uptrend_effective", "effective_up_only", "downtrend_effective", "effective_down_only"};

// A whole number reads without a decimal point, anything else as the
// shortest decimal that reads back to the same value, never with an exponent.
std::string threshold_text(double value) {
  // 5.0 takes this branch and reads "5"; 0.3 does not. For NaN and the infinities the difference
  // is NaN, the comparison is false, and they go on to the checks below.
  if (std::fabs(value - std::trunc(value)) < std::numeric_limits<double>::epsilon()) {
    int64_t whole = 0;
    // Converting a double outside the int64 range is undefined, so such values are clamped first.
    // The literal rounds up to 2^63, which itself no longer fits, hence >= and not >.
    if (value >= 9223372036854775807.0) {
      whole = std::numeric_limits<int64_t>::max();
    } else if (value <= -9223372036854775808.0) {
      whole = std::numeric_limits<int64_t>::min();
    } else {
      whole = static_cast<int64_t>(value);
    }
    return std::to_string(whole);
  }
  // Spelled here so that the text does not depend on how to_chars() writes these values.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a double (5e-324) has about 330 characters.
  std::array<char, 400> buf{};
  // Without a precision argument to_chars() gives the shortest digits that read back to the same
  // double; the fixed format keeps an exponent out.
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  // to_chars() writes no terminating zero, so the length has to come from `end`.
  return std::string(buf.data(), end);
}

// A period counts only when written as a non-negative whole number.
const uint64_t* period_of(const IndicatorCondition& condition, std::string_view key) {
  const platform::json::Value* v = condition.params.find(key);
  // Null covers both an absent key and a value as_u64() does not take, so callers treat the two
  // alike.
  return v == nullptr ? nullptr : v->as_u64();
}

std::string ordinal_mark(size_t index) {
  // Indexes 0 to 8 give ① to ⑨. Only the last UTF-8 byte changes: index 4 turns 0xA0 into 0xA4,
  // which is ⑤, and the highest, 0xA8, needs no carry into the byte before. Index 9 falls through
  // and gives "10.".
  if (index < 9) {
    // ① is U+2460; the circled digits follow it in order.
    std::string mark = "\xE2\x91\xA0";
    mark[2] = static_cast<char>(static_cast<unsigned char>(mark[2]) + index);
    return mark;
  }
  return std::to_string(index + 1) + ".";
}

std::string condition_phrase(const IndicatorCondition& condition,
                             const std::array<std::string_view, 3>& lines, std::string_view price) {
  // Searched before kPhrases because the two tables share keys. A PB-trend condition without a
  // phrase of its own goes on to the general tables.
  if (is_indicator(condition.indicator, IndicatorKind::PbTrend)) {
    if (auto phrase = pb_trend_condition_label(condition.condition)) return std::string(*phrase);
  }
  for (std::string_view key : kEffectiveKeys) {
    // Dereferenced without a check, so each key in kEffectiveKeys needs its row in kPbPhrases.
    if (condition.condition == key) return std::string(*pb_trend_condition_label(key));
  }
  for (const Phrase& p : kPhrases) {
    if (condition.condition != p.key) continue;
    const auto fill = [&](Slot slot) -> std::string {
      switch (slot) {
        case Slot::None:
          return {};
        case Slot::Price:
          return std::string(price);
        case Slot::Line1:
          return std::string(lines[0]);
        case Slot::Line2:
          return std::string(lines[1]);
        case Slot::Line3:
          return std::string(lines[2]);
        case Slot::Threshold:
          // A condition without a threshold is shown with 0.5.
          return threshold_text(condition.threshold.value_or(0.5));
        case Slot::PlusMinus: {
          std::string t = threshold_text(condition.threshold.value_or(0.5));
          // The phrase already carries "±", so a leading minus is cut: -0.5 shows as "± 0.5"
          // would, without a second sign. The min() keeps substr() in range when there is no other
          // character, as with an empty text.
          return t.substr(std::min(t.find_first_not_of('-'), t.size()));
        }
      }
      // Reached by no listed slot; it gives the lambda a result on every path.
      return {};
    };
    // For "above_value" on an SMA with threshold 5 the pieces are "", "短期線", " > ", "5" and "",
    // giving "短期線 > 5".
    std::string out(p.head);
    out += fill(p.first);
    out += p.middle;
    out += fill(p.second);
    out += p.tail;
    return out;
  }
  // An unknown key is shown as it is, so the label still tells which condition is meant.
  return condition.condition;
}

}  // namespace

std::optional<std::string_view> pb_trend_condition_label(std::string_view condition) {
  for (const PbPhrase& p : kPbPhrases) {
    // The view points at a string literal in the constexpr table, so it stays valid after the
    // call.
    if (p.key == condition) return p.phrase;
  }
  return std::nullopt;
}

std::string indicator_condition_label(size_t index, const IndicatorCondition& condition) {
  std::string name;
  // Starts at the fallback names and is moved to the table row on a match; the test after the loop
  // compares addresses to learn whether a row was found.
  const std::array<std::string_view, 3>* lines = &kOtherLines;
  for (const IndicatorWords& w : kIndicators) {
    if (w.key == condition.indicator) {
      name = w.name;
      lines = &w.lines;
      break;
    }
  }
  if (lines == &kOtherLines) name = platform::text::to_upper(condition.indicator);
  const std::string_view price = is_indicator(condition.indicator, IndicatorKind::Vwap) ? "終値" : "価格";

  std::string periods;
  // period2 is read only when period1 is a whole number. Periods 5 and 25 give "(5, 25)"; a
  // period2 that is absent or 0 gives "(5)"; without period1 there are no brackets at all.
  if (const uint64_t* p1 = period_of(condition, "period1")) {
    const uint64_t* p2 = period_of(condition, "period2");
    periods = "(" + std::to_string(*p1);
    if (p2 != nullptr && *p2 != 0) periods += ", " + std::to_string(*p2);
    periods += ")";
  }

  return ordinal_mark(index) + name + periods + " " + condition_phrase(condition, *lines, price);
}

std::string candle_filter_label(const CandleFilterDef& filter) {
  // A bars_ago of 0 means the signal bar itself and gets its own wording.
  const std::string bars =
      filter.bars_ago > 0 ? std::to_string(filter.bars_ago) + "本前" : "0本前・シグナル足";
  // The order of this list is the order in the text, so a filter with both `bullish` and
  // `higher_high` set reads "高値切り上げ・陽線".
  const std::array<std::pair<bool, std::string_view>, 7> flags{{
      {filter.higher_high, "高値切り上げ"},
      {filter.lower_high, "高値切り下げ"},
      {filter.higher_low, "安値切り上げ"},
      {filter.lower_low, "安値切り下げ"},
      {filter.bullish, "陽線"},
      {filter.bearish, "陰線"},
      {filter.doji, "十字線"},
  }};
  std::string conditions;
  for (const auto& [set, name] : flags) {
    if (!set) continue;
    // The separator goes in only once a name is there, so the text neither starts nor ends with
    // it.
    if (!conditions.empty()) conditions += "・";
    conditions += name;
  }
  // Keeps the label readable for a filter that sets no flag; `reverse` is still appended after it.
  if (conditions.empty()) conditions = "条件なし";
  return "ローソク足(" + bars + ") " + conditions + (filter.reverse ? " [反転]" : "");
}

}  // namespace zu225_vavivavu::engine::backtest_v2
