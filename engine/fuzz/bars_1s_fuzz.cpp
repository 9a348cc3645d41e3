// libFuzzer target: random bytes as the memory-mapped 1-second bar file.
#include <cstdio>
#include <cstdlib>

#include "bars_1s_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process; each input then truncates and rewrites this same file.
  static const std::filesystem::path path = bars_1s_property::scratch_path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bars_1s_property::Outcome outcome = bars_1s_property::check(bytes, path);
  // A file refused with the predicted text also leaves this empty; the abort makes libFuzzer
  // report the input as a crash.
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
