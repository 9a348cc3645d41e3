// libFuzzer target: random text as a journal CSV import.
#include <cstdio>
#include <cstdlib>

#include "journal_csv_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const journal_csv_property::Outcome outcome = journal_csv_property::check(text);
  if (!outcome.fault.empty()) {
    std::fprintf(stderr, "%s\n", outcome.fault.c_str());
    std::abort();
  }
  return 0;
}
