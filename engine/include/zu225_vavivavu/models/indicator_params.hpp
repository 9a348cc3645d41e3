#pragma once
// The parameters of an indicator condition (`params`, a JSON object), read
// by one rule wherever a computation, a label or a chart line reads them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::indicator_params {

/// The count at `key`: only a non-negative whole JSON number counts (14.0,
/// -3 and "14" do not). Nothing when absent or when `params` is no object.
std::optional<uint64_t> count_param(const platform::json::Value& params, std::string_view key);

/// The text at `key`; nothing when absent or not a text. The view lives as
/// long as `params`.
std::optional<std::string_view> text_param(const platform::json::Value& params,
                                           std::string_view key);

}  // namespace zu225_vavivavu::models::indicator_params
