#pragma once
// The result of an operation a user can make fail: a value, or a Japanese
// message meant for that user. Nothing is thrown across module boundaries.

#include <expected>
#include <string>
#include <utility>

namespace zu225_vavivavu::platform::result {

template <class T>
using Result = std::expected<T, std::string>;

/// The failing side of a Result: `return fail("…");`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zu225_vavivavu::platform::result
