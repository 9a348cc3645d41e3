/*
 * Typed lookups in a condition's JSON parameters, where a missing key and a value of the wrong
 * type both give nullopt, so callers can chain value_or to apply their default.
 */
#include "zu225_vavivavu/models/indicator_params.hpp"

#include <string>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::indicator_params {

std::optional<uint64_t> count_param(const platform::json::Value& params, std::string_view key) {
  const platform::json::Value* v = params.find(key);
  if (v == nullptr) return std::nullopt;
  if (const uint64_t* u = v->as_u64()) return *u;
  return std::nullopt;
}

// The view borrows the string held by params and must not outlive it.
std::optional<std::string_view> text_param(const platform::json::Value& params,
                                           std::string_view key) {
  const platform::json::Value* v = params.find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->as_string()) return std::string_view(*s);
  return std::nullopt;
}

}  // namespace zu225_vavivavu::models::indicator_params
