// libFuzzer target: random bytes as the pending data pack's record or a
// repair's marker, read at start-up.
#include <cstdio>
#include <cstdlib>

#include "pending_record_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = pending_record_property::scratch_path();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const pending_record_property::Outcome outcome = pending_record_property::check(bytes, dir);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
