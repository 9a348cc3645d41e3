// libFuzzer target: random bytes as a local feed's package file, applied over a 1-minute file.
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "local_feed_property.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An apply logs every step; millions of runs need no such line.
  spdlog::set_level(spdlog::level::warn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = local_feed_property::scratch_path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const local_feed_property::Outcome outcome = local_feed_property::check_package(bytes, dir);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
