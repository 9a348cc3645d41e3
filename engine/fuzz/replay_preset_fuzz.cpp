// libFuzzer target: random text as a saved replay preset's parameters.
#include <cstdio>
#include <cstdlib>

#include "replay_preset_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const replay_preset_property::Outcome outcome = replay_preset_property::check(text);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
