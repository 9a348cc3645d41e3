// libFuzzer target: random bytes as a bar file, through the three readers and
// the tail write with its rollback.
#include <cstdio>
#include <cstdlib>

#include "bar_file_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path = bar_file_property::scratch_path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bar_file_property::Outcome outcome = bar_file_property::check(bytes, path);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
