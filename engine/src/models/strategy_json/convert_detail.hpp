#pragma once
// Helpers shared by the document's value checks and the two directions of the
// document/request conversion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::strategy_json::convert_detail {

/// `text` in double quotes, with a quotation mark or a backslash escaped and
/// control characters written as \n, \r, \t, \0 or \u{hex}; everything else,
/// Japanese included, stands as it is.
std::string quoted_literal(std::string_view text);

/// The code of the control character (C0, DEL or C1) that starts at
/// `text[i]`, none for any other character. A C1 character takes two bytes
/// in UTF-8; for one, `i` is moved onto its second byte.
std::optional<unsigned> control_character_at(std::string_view text, size_t& i);

/// `prefix` + "[" + index + "]" + `suffix`, for a path into a list.
std::string indexed_path(std::string_view prefix, size_t index, std::string_view suffix = {});

/// The JSON type of `value` as messages name it: "null", "bool", "number",
/// "string", "array" or "object".
std::string_view json_type_name(const platform::json::Value& value);

/// A condition on the second or third line of an indicator, which only the
/// stochastic-type indicator has.
bool is_line2_line3_value_condition(IndicatorConditionKind kind);

}  // namespace zu225_vavivavu::models::strategy_json::convert_detail
