#pragma once
// What the audit's generators do when their built-in data breaks one of its
// own rules: that cannot happen at run time without a programming error, so
// it ends the process rather than becoming an input error.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zu225_vavivavu::r2::audit::built_in_data {

/// Prints "audit matrix: {message}" on standard error and aborts.
[[noreturn]] inline void broken_invariant(const std::string& message) {
  std::fprintf(stderr, "audit matrix: %s\n", message.c_str());
  std::abort();
}

}  // namespace zu225_vavivavu::r2::audit::built_in_data
