// libFuzzer target: random bytes into the reader of a nested record.
#include <cstdio>
#include <cstdlib>

#include "fuzz_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fuzz_record::Outcome outcome = fuzz_record::check_round_trip(bytes);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
