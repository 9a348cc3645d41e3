// The CSV bar reader over five years of synthetic 1-minute bars (about 1.5
// million lines, some 70 MB) in each of the four layouts. Before timing, each
// file's bars are checked against a plain line-by-line reading (whole file in
// memory, one parse call per line, then sort and de-duplication); a mismatch
// aborts the benchmark.
//
// References beside the reader: "ReadOnly" reads the same file through the
// same buffer size and finds its line feeds (the I/O floor), "FillBars"
// writes the same number of bars into a fresh list (the floor of handing out
// 145 MB of bars on a machine where first touch of memory is dear), and
// "LineByLine" is the plain reading itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "csv_import.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace csv = kovalin::csv_import;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// The one source of truth here: the files are written from this list, the reader's result is
// compared with it, and BM_FillBars takes its length from it.
const std::vector<csv::OhlcBar>& five_years() {
  static const std::vector<csv::OhlcBar> bars = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    return synthetic::minute_bars(options);
  }();
  return bars;
}

// Gives the last two decimal digits with a leading zero: 7 becomes "07", 123 becomes "23". The
// closing zero byte is needed for the conversion to a string.
std::string two(uint32_t v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// Writes one bar as a line of the given layout, without a line end. The text has to carry the bar
// without loss, because file_of demands that reading it back yields an equal bar.
std::string line_of(const csv::OhlcBar& b, csv::CsvFormat f) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(b.datetime));
  const std::string date =
      std::to_string(jst.date.year) + "-" + two(jst.date.month) + "-" + two(jst.date.day);
  const std::string time = two(jst.hour) + ":" + two(jst.minute);
  const std::string prices = decimal::to_string(b.open) + "," + decimal::to_string(b.high) + "," +
                             decimal::to_string(b.low) + "," + decimal::to_string(b.close);
  const std::string volume = std::to_string(b.volume);
  switch (f) {
    case csv::CsvFormat::Standard:
      return date + " " + time + "," + prices + "," + volume;
    // The only layout with date and time in separate columns, and with slashes in the date.
    case csv::CsvFormat::LegacyAllMin1: {
      std::string d = date;
      std::replace(d.begin(), d.end(), '-', '/');
      return d + "," + time + "," + prices + "," + volume;
    }
    case csv::CsvFormat::TradingView:
      // The Unix time goes out as it is; the other layouts write Japan time.
      return std::to_string(ct::to_unix_seconds(b.datetime)) + "," + prices + "," + volume;
    case csv::CsvFormat::ExcelExport: {
      const std::string fields[] = {date + " " + time,           decimal::to_string(b.open),
                                    decimal::to_string(b.high),  decimal::to_string(b.low),
                                    decimal::to_string(b.close), volume};
      std::string out;
      // The comma comes before each field but the first, recognised by the still empty output.
      for (const auto& field : fields) out += (out.empty() ? "\"" : ",\"") + field + "\"";
      return out;
    }
  }
  return {};
}

// The columns are named in the order in which line_of writes them. For the layouts that file_of
// leaves to detection, the importer has to recognise the format from the file, so a change here
// can end in an abort there.
const char* header_of(csv::CsvFormat f) {
  switch (f) {
    case csv::CsvFormat::Standard:
      return "datetime_jst,open,high,low,close,volume";
    case csv::CsvFormat::LegacyAllMin1:
      return "date,time,open,high,low,close,volume";
    case csv::CsvFormat::TradingView:
      return "time,open,high,low,close,Volume";
    case csv::CsvFormat::ExcelExport:
      return "\"日時\",\"始値\",\"高値\",\"安値\",\"終値\",\"出来高\"";
  }
  return "";
}

// Owns a fresh temporary directory and removes it with its contents on destruction. As the only
// instance is a static, that happens at normal program exit; std::abort skips it and leaves the
// files on disk.
struct Files {
  std::filesystem::path dir;
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovalin-csv-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and the directory
    // name is read from it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Files() {
    // The overload with an error code does not report failures by throwing, which a destructor
    // must not let out.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

/// The plain reading the reader must agree with.
std::vector<csv::OhlcBar> line_by_line(const std::filesystem::path& path, csv::CsvFormat f) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The views point into text, which therefore has to stay alive and unchanged until parsing is
  // done.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line without a line feed is still taken, while a line feed at the very end adds no
  // empty line: "a\r\nb" and "a\r\nb\r\n" both give "a" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  bool has_volume = false;
  size_t volume_index = 0;
  // Counted from zero, the volume is column 5 after time, open, high, low and close, as in
  // header_of.
  if (f == csv::CsvFormat::TradingView) has_volume = true, volume_index = 5;
  // TradingView and Excel files lose their first line in any case, the other two only if it looks
  // like a header. The file must have at least one line.
  const bool header = f == csv::CsvFormat::TradingView || f == csv::CsvFormat::ExcelExport ||
                      csv::is_header_line(lines.front());
  std::vector<csv::OhlcBar> bars;
  for (size_t i = header ? 1 : 0; i < lines.size(); ++i) {
    auto bar = csv::parse_line_with_opts(lines[i], f, has_volume, volume_index);
    // Lines that do not parse are left out without an error.
    if (bar) bars.push_back(*bar);
  }
  // The stable sort keeps bars of equal time in file order, and unique keeps the first of each
  // run, so among duplicates the line that came first in the file wins.
  std::stable_sort(bars.begin(), bars.end(),
                   [](const auto& a, const auto& b) { return a.datetime < b.datetime; });
  bars.erase(std::unique(bars.begin(), bars.end(),
                         [](const auto& a, const auto& b) { return a.datetime == b.datetime; }),
             bars.end());
  return bars;
}

/// The layout's file, written and checked once.
const std::filesystem::path& file_of(csv::CsvFormat f) {
  static std::filesystem::path paths[4];
  // The enum value serves as the index, so the four layouts must have the values 0 to 3. A path
  // that is already set means the file was written and checked by an earlier call.
  auto& p = paths[static_cast<int>(f)];
  if (!p.empty()) return p;
  p = files().dir / (std::string(csv::format_name(f)) + ".csv");
  {
    // The inner scope closes the stream, so everything is on file before the reader opens it.
    std::ofstream out(p, std::ios::binary);
    out << header_of(f) << "\r\n";
    for (const auto& b : five_years()) out << line_of(b, f) << "\r\n";
  }
  // The LegacyAllMin1 layout is named outright; for the others the reader has to detect the format
  // itself, which the check below confirms.
  auto read = csv::import_csv(
      p, f == csv::CsvFormat::LegacyAllMin1 ? std::optional<csv::CsvFormat>(f) : std::nullopt);
  // The test for success comes first because the later ones look into the result. Comparing with
  // the source bars as well catches a mistake that both readings would share.
  if (!read || read->detected_format != f || read->bars != line_by_line(p, f) ||
      read->bars != five_years()) {
    std::fprintf(stderr, "%s: the reader and the plain reading differ: %s\n",
                 std::string(csv::format_name(f)).c_str(),
                 read ? "bars" : read.error().message.c_str());
    std::abort();
  }
  return p;
}

void BM_ImportCsv(benchmark::State& state) {
  const auto f = static_cast<csv::CsvFormat>(state.range(0));
  // On first use this writes and checks the file, which is why it stands before the timed loop.
  const auto& path = file_of(f);
  const auto given =
      f == csv::CsvFormat::LegacyAllMin1 ? std::optional<csv::CsvFormat>(f) : std::nullopt;
  size_t bars = 0;
  for (auto _ : state) {
    auto r = csv::import_csv(path, given);
    bars = r ? r->bars.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(csv::format_name(f)));
  // Bytes of the file over all iterations, from which the library works out the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["bar_bytes"] = static_cast<double>(bars * sizeof(csv::OhlcBar));
}
// One run per layout, both ends included. Real time is used because waiting for the disk does not
// show up in CPU time.
BENCHMARK(BM_ImportCsv)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnly(benchmark::State& state) {
  const auto& path = file_of(csv::CsvFormat::Standard);
  // One buffer of 1 MiB for all iterations, left uninitialised because fread fills it before
  // anything is read.
  std::unique_ptr<char[]> buffer(new char[size_t{1} << 20]);
  size_t lines = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    lines = 0;
    for (;;) {
      const size_t n = std::fread(buffer.get(), 1, size_t{1} << 20, f);
      if (n == 0) break;
      // Each search covers only the bytes still left in this block. If the line feed is the last
      // of 10 bytes, p moves to the end, the remaining length is 0 and memchr returns null, which
      // ends the loop.
      for (const char* p = buffer.get();
           (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - buffer.get())))) != nullptr;
           ++p) {
        ++lines;
      }
    }
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillBars(benchmark::State& state) {
  const size_t n = five_years().size();
  for (auto _ : state) {
    std::vector<csv::OhlcBar> bars;
    bars.reserve(n);
    // Thanks to the reserve no bar is moved, so the time is that of allocating the list, creating
    // each bar and writing to it. The list is new in each pass.
    for (size_t i = 0; i < n; ++i) bars.emplace_back().volume = static_cast<int32_t>(i);
    benchmark::DoNotOptimize(bars.data());
  }
  state.counters["bar_bytes"] = static_cast<double>(n * sizeof(csv::OhlcBar));
}
BENCHMARK(BM_FillBars)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the same file as BM_ReadOnly and the Standard run of BM_ImportCsv, so the three can be set
// side by side. The returned list is released within the timed pass.
void BM_LineByLine(benchmark::State& state) {
  const auto& path = file_of(csv::CsvFormat::Standard);
  for (auto _ : state) benchmark::DoNotOptimize(line_by_line(path, csv::CsvFormat::Standard));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_LineByLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
