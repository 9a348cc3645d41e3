#pragma once
// fmt's formatting engine is compiled once, into the shared libfmt: fmt 9
// instantiates detail::vformat_to<char> there but its headers do not say so,
// so every file that logs or formats would compile its own copy of it and of
// everything it reaches (integer and floating-point writers among them),
// about a third of the program library's machine code. Declaring the
// instantiation here (app_logging.hpp includes it) makes every file that
// logs call the library's.
//
// Only for g++, the compiler Debian builds libfmt with: clang names this
// instantiation by another symbol than g++ does, so under clang (the fuzz
// build) a file keeps its own copy rather than failing to link.

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>& buf, basic_string_view<char> fmt,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)> args,
                                              locale_ref loc);
}  // namespace detail
FMT_END_NAMESPACE
#endif
