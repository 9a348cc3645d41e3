#pragma once
// The text keys that name a chart line. A backtest's chart lines, the live
// bar-by-bar series and the chart endpoint all name their lines here, so the
// same condition on the same timeframe gets the same key whoever draws it.
//
//   condition key  "<timeframe>|<indicator, lower case>|<parameters>"
//   line id        "<condition key>|<series name>"
//
// The parameter part holds only what shapes the line, with the defaults the
// indicator computation uses filled in, so an omitted parameter and its
// default give one key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::chart_line_id {

using models::trading_rules::IndicatorCondition;

/// The key of `condition`'s lines: its own timeframe when it has one, else
/// `timeframe`. Parameters of the wrong JSON type count as absent.
std::string condition_key(const IndicatorCondition& condition, uint32_t timeframe);

/// "<condition key>|<series>"; the callers' series are "line1", "line2",
/// "line3", "hist", "high", "low", "bg_buy" and "bg_sell".
std::string line_id(std::string_view condition_key, std::string_view series);

/// The key of an opening-range line; equal to condition_key() of an "ir"
/// condition with the same timeframe and window texts.
std::string ir_condition_key(uint32_t timeframe, std::string_view start, std::string_view end);

/// The key of an HL band line of `length` bars.
std::string hlband_condition_key(uint32_t timeframe, uint64_t length);

/// The condition key of a line id: the text before its last "|"; a text
/// without "|" comes back whole.
std::string condition_key_of(std::string_view line_id);

/// A number as it appears in a key: "-" for none, "0" for either zero, else
/// the shortest decimal that reads back as the same double, never in
/// exponent form and without a trailing ".0" (70, 0.25, -1.5, 0.0000001).
/// Not-a-number and infinities, which JSON cannot carry, give "NaN", "inf"
/// and "-inf".
std::string f64_key(std::optional<double> value);

/// A time of day "H:M" read leniently: split at the first ":", each part
/// unsigned decimal digits with at most one leading "+" ("9:5" and "+9:05"
/// are 545), hour 0..23, minute 0..59. The minute of day, or nothing.
std::optional<uint32_t> parse_hhmm(std::string_view text);

}  // namespace zu225_vavivavu::chart_line_id
