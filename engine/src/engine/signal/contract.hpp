#pragma once
// The stop on a breach of a caller's contract: columns shorter than the bars
// or an index outside them are the caller's fault, and answering from part of
// the data would be a wrong answer that looks right.

#include <cstddef>
#include <cstdint>

namespace zu225_vavivavu::engine::signal::contract {

/// Writes the formatted line and a newline to stderr, then aborts.
[[noreturn]] void breach(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// breach() with "`where`: column `column` has L of N values" unless
/// `length` reaches `needed`.
inline void require_length(const char* where, size_t length, size_t needed, const char* column) {
  if (length >= needed) return;
  breach("%s: column %s has %zu of %zu values", where, column, length, needed);
}

/// breach() with "`where`: `what` V outside B", for an index V that must lie
/// below B.
[[noreturn]] inline void outside(const char* where, const char* what, uint64_t value,
                                 uint64_t bound) {
  breach("%s: %s %llu outside %llu", where, what, static_cast<unsigned long long>(value),
         static_cast<unsigned long long>(bound));
}

}  // namespace zu225_vavivavu::engine::signal::contract
