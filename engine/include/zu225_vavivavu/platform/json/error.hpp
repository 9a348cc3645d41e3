#pragma once
// What a read of the JSON layer fails with. Part of platform/json.hpp.

#include <cstddef>
#include <expected>
#include <string>

namespace zu225_vavivavu::platform::json {

enum class ErrorClass {
  Syntax,  // not well-formed JSON, or a value no reader of its place can start on
  Data,    // well-formed JSON that does not fit the record
};

struct Error {
  ErrorClass error_class = ErrorClass::Data;
  /// The reader's text without position, e.g. "missing field `x`".
  std::string message;
  /// From the root: member names joined by ".", list positions as "[i]" right
  /// after the list's name, "?" for a step without a name. Empty at the root.
  std::string path;
  /// 1-based line and the column of the last byte read; 0 when the source was a
  /// parsed value.
  size_t line = 0;
  size_t column = 0;

  /// The message with " at line L column C" when read from text.
  std::string text() const;
};

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace zu225_vavivavu::platform::json
