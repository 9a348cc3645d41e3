#pragma once
// The user's own 1-minute bar files: CSV in four layouts, read into sorted,
// de-duplicated bars in UTC with numbered line errors. Writes nothing and
// touches no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::csv_import {

using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::platform::decimal::Decimal;
using zu225_vavivavu::platform::result::Result;

/// The separate script that turns tick data into 1-second bars; files of
/// shorter intervals than a minute are sent there.
inline constexpr std::string_view kTickConversionScript = "tick_to_1s_bars.py";

/// Standard: Japan date-time, open, high, low, close[, volume], header
/// optional. LegacyAllMin1: date, time, open, high, low, close, volume.
/// TradingView: UTC seconds, prices, volume in the column headed "volume";
/// always a header. ExcelExport: Standard with every double quote removed;
/// always a header.
enum class CsvFormat { Standard, LegacyAllMin1, TradingView, ExcelExport };

/// "Standard", "LegacyAllMin1", "TradingView", "ExcelExport": the names shown
/// to the user and in the log.
std::string_view format_name(CsvFormat f);

struct CsvImportResult {
  /// Ascending time, no two with the same time.
  std::vector<OhlcBar> bars;
  /// In the order they arose; the first ten line errors among them.
  std::vector<std::string> warnings;
  /// Non-empty lines read as data (a skipped header not counted).
  uint64_t total_rows = 0;
  /// Those of them that failed.
  uint64_t skipped_rows = 0;
  CsvFormat detected_format = CsvFormat::Standard;
};

/// The longest line a file may hold, its line feed not counted (a carriage
/// return before it is). A bar line is tens of bytes; a longer line is not
/// read into memory but refuses the file.
inline constexpr size_t kMaxLineBytes = size_t{4} << 20;

/// Reads the file at `path` in `format`, or in the layout detect_format()
/// picks when none is given. Whole-file refusals (not a regular file,
/// unreadable or not UTF-8, a line over kMaxLineBytes, empty, no valid line,
/// not 1-minute bars) are the error. Never waits on a FIFO.
Result<CsvImportResult> import_csv(const std::filesystem::path& path,
                                   std::optional<CsvFormat> format);

/// The layout guessed from the first line (and the second when the first is a
/// header). Requires `lines` not empty.
CsvFormat detect_format(const std::vector<std::string_view>& lines);

/// Whether the line names a column ("datetime", "time", "date", "open" in any
/// ASCII case, or "日時").
bool is_header_line(std::string_view line);

/// One trimmed data line. `has_volume_column` and `volume_index` matter only
/// for TradingView, whose volume column the header names.
Result<OhlcBar> parse_line_with_opts(std::string_view line, CsvFormat format,
                                     bool has_volume_column, size_t volume_index);
/// parse_line_with_opts() without a volume column.
Result<OhlcBar> parse_line_pub(std::string_view line, CsvFormat format);

/// A floating-point number clamped to 32 bits and cut toward zero; 0 for
/// anything that is not a number. Never fails.
int32_t parse_volume(std::string_view text);

}  // namespace kovalin::csv_import
