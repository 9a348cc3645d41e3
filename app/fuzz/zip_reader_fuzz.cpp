// libFuzzer target: random bytes as an archive extracted under a budget.
#include <cstdio>
#include <cstdlib>

#include "zip_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dest = zip_property::scratch_path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zip_property::Outcome outcome = zip_property::check(bytes, dest);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
