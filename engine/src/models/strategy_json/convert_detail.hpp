#pragma once
// Helpers shared by the two directions of the document/request conversion.

#include <string>
#include <string_view>

namespace zu225_vavivavu::models::strategy_json::convert_detail {

/// `text` in double quotes, with a quotation mark or a backslash escaped and
/// control characters written as \n, \r, \t, \0 or \u{hex}; everything else,
/// Japanese included, stands as it is.
std::string quoted_literal(std::string_view text);

/// `prefix` + "[" + index + "]" + `suffix`, for a path into a list.
std::string indexed_path(std::string_view prefix, size_t index, std::string_view suffix = {});

}  // namespace zu225_vavivavu::models::strategy_json::convert_detail
