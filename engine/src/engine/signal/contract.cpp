/*
 * Ends the process through abort, so no check that calls breach needs a return path for bad input.
 */
#include "contract.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zu225_vavivavu::engine::signal::contract {

void breach(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace zu225_vavivavu::engine::signal::contract
