// Writes the synthetic default market-data folder of development runs
// (sample_data.hpp says what it holds).
//
//   kovalin_sample_data OUTPUT_DIR

#include <cstdio>

#include "sample_data.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  auto written = kovalin::sample_data::write(argv[1]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("%zu synthetic 1-minute bars and %zu 1-second bars written to %s\n",
              written->minute_bars, written->second_bars, argv[1]);
  return 0;
}
