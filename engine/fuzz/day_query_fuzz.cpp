// libFuzzer target: random text as a stored day query.
#include <cstdio>
#include <cstdlib>

#include "day_query_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const day_query_property::Outcome outcome = day_query_property::check_query(text);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
