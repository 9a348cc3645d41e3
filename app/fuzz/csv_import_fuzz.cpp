// Feeds arbitrary bytes to the CSV bar reader. The first byte picks the
// layout (detected, or one of the four); the rest is the file. Every input
// must end in sorted, unique bars or one of the reader's whole-file refusals.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "csv_import.hpp"

namespace {

namespace csv = kovalin::csv_import;

const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path shm = "/dev/shm";
    const auto dir =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return dir / ("kovalin-csv-fuzz-" + std::to_string(getpid()) + ".csv");
  }();
  return path;
}

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "csv_import_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs every detected layout; millions of runs need no such line.
  spdlog::set_level(spdlog::level::warn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::optional<csv::CsvFormat> format;
  if (data[0] % 5 != 0) format = static_cast<csv::CsvFormat>(data[0] % 5 - 1);
  {
    std::FILE* f = std::fopen(scratch().c_str(), "wb");
    if (f == nullptr) fault("scratch file", scratch().string());
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) fault("write", "short");
    std::fclose(f);
  }
  auto r = csv::import_csv(scratch(), format);
  if (!r) {
    const std::string& e = r.error();
    for (std::string_view refusal :
         {"ファイル読み込みエラー: ", "ファイルが空です",
          "有効なデータが0件です。形式: ", "1分足CSVのみ取込可能です。"}) {
      if (e.starts_with(refusal)) return 0;
    }
    fault("unknown refusal", e);
  }
  if (r->bars.empty()) fault("no bars", "accepted");
  if (r->skipped_rows > r->total_rows) fault("counts", "skipped > total");
  if (r->bars.size() > r->total_rows - r->skipped_rows) fault("counts", "more bars than lines");
  if (format && r->detected_format != *format) fault("layout", "not the given one");
  for (size_t i = 1; i < r->bars.size(); ++i) {
    if (!(r->bars[i - 1].datetime < r->bars[i].datetime)) fault("order", std::to_string(i));
  }
  for (const auto& b : r->bars) {
    if (b.high < b.low) fault("bar", "high below low");
    if (b.open < b.low || b.high < b.open) fault("bar", "open outside low..high");
    if (b.close < b.low || b.high < b.close) fault("bar", "close outside low..high");
  }
  return 0;
}
