/*
 * Builds the text ids that tie chart lines to their conditions, and cuts them back to the
 * condition. A condition key joins timeframe, lower-case kind and parameters with "|", and line_id
 * appends the series name as the last field, as in "15|ir|08:45-09:00|high". Ids match only as
 * exact text, so defaults are filled in and numbers written in one fixed form before they are
 * joined.
 */
#include "zu225_vavivavu/chart_line_id.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::chart_line_id {

namespace json = platform::json;
namespace cw = models::condition_words;

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes pass through as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sell side of a PB-trend condition as the backtest resolves it: an
// explicit sell condition, else the mirrored buy side when direction-aware,
// else none.
std::pair<std::string, std::string> pb_trend_sell_side(const IndicatorCondition& c) {
  if (c.sell_condition) {
    return {*c.sell_condition, f64_key(c.threshold2 ? c.threshold2 : c.threshold)};
  }
  if (c.direction_aware) {
    std::optional<double> level = c.threshold2;
    // Only the mirrored side flips the sign. With threshold 0.5 and no threshold2, an explicit
    // sell is keyed "0.5" and a mirrored one "-0.5".
    if (!level && c.threshold) level = -*c.threshold;
    return {engine::indicators::filter::invert_condition(c.condition), f64_key(level)};
  }
  return {"-", "-"};
}

// `kind` is the indicator's text in lower case, so that an id names a
// condition whatever case its indicator is written in.
std::string parameter_part(const std::string& kind, const IndicatorCondition& c) {
  namespace ic = models::indicator_condition;
  using Indicator = cw::IndicatorKind;
  const ic::CompiledCondition compiled = ic::compile(c, ic::Defaults::Backtest);
  const std::optional<Indicator> k = cw::indicator_kind_of(kind);
  const auto num = [](uint64_t v) { return std::to_string(v); };
  const std::string p1 = "p1=" + num(compiled.period1);
  // Must keep the form that ir_condition_key writes, or the same window would get two different
  // keys.
  if (k == Indicator::Ir) return compiled.ir_start + "-" + compiled.ir_end;
  if (k == Indicator::Stc) {
    // The default is written out when the period is absent, so a condition that leaves it out
    // shares its id with one that states it.
    return p1 + ",p2=" + num(compiled.period2.value_or(cw::kStochasticDPeriod)) +
           ",slow=" + num(compiled.slowing);
  }
  if (k == Indicator::Macd) {
    return p1 + ",p2=" + num(compiled.period2.value_or(cw::kMacdSlowPeriod)) +
           ",sig=" + num(compiled.signal_period);
  }
  if (k == Indicator::Vwap) {
    const std::string& reset = compiled.vwap_reset;
    // Any other reset text, known or not, falls together under "session".
    const bool named = reset == "night_start" || reset == "day_start";
    return "reset=" + (named ? reset : std::string("session"));
  }
  if (k == Indicator::PbTrend) {
    const auto [sell, sell_level] = pb_trend_sell_side(c);
    // Conditions and levels belong to this key because they decide which bars are shaded: two
    // conditions with equal periods may still draw different backgrounds.
    return p1 + ",cond=" + c.condition + ",th=" + f64_key(c.threshold) + ",sell=" + sell +
           ",sellth=" + sell_level;
  }
  std::string out = p1;
  if (compiled.period2) out += ",p2=" + num(*compiled.period2);
  return out;
}

// Digits only after at most one "+", not empty, within 32 bits (leading
// zeros allowed).
std::optional<uint32_t> parse_unsigned(std::string_view text) {
  // Only one sign is removed, so "++5" still fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 32 bits, such as "4294967296", are reported through ec and give no value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The condition's own timeframe wins; the argument serves only conditions that name none.
std::string condition_key(const IndicatorCondition& condition, uint32_t timeframe) {
  const std::string kind = ascii_lower(condition.indicator);
  return std::to_string(condition.timeframe.value_or(timeframe)) + "|" + kind + "|" +
         parameter_part(kind, condition);
}

std::string line_id(std::string_view condition_key, std::string_view series) {
  std::string out;
  out.reserve(condition_key.size() + 1 + series.size());
  out.append(condition_key).append("|").append(series);
  return out;
}

std::string ir_condition_key(uint32_t timeframe, std::string_view start, std::string_view end) {
  std::string out = std::to_string(timeframe) + "|ir|";
  out.append(start).append("-").append(end);
  return out;
}

std::string hlband_condition_key(uint32_t timeframe, uint64_t length) {
  return std::to_string(timeframe) + "|hlband|len=" + std::to_string(length);
}

// The key itself contains bars, so only the last one is a cut: "15|ir|08:45-09:00|high" gives
// "15|ir|08:45-09:00". This holds as long as series names contain no bar. Text without a bar comes
// back whole.
std::string condition_key_of(std::string_view line_id) {
  const size_t bar = line_id.rfind('|');
  return std::string(bar == std::string_view::npos ? line_id : line_id.substr(0, bar));
}

std::string f64_key(std::optional<double> value) {
  if (!value) return "-";
  const double v = *value;
  // Also true for negative zero, which arises when a zero threshold is mirrored, so both zeros
  // share one key.
  if (v == 0.0) return "0";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation of the shortest round-trip digits: the widest case, the
  // smallest subnormal, takes 327 characters with its sign.
  std::array<char, 400> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer
  return std::string(buf.data(), end);
}

// Gives the minute of the day: "8:45" becomes 8 * 60 + 45 = 525. "24:00" is refused, and so is
// "08:45:00", because the part after the first colon is then not all digits.
std::optional<uint32_t> parse_hhmm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_unsigned(text.substr(0, colon));
  const auto minute = parse_unsigned(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

}  // namespace zu225_vavivavu::chart_line_id
