/*
 * Checks the CSV import from the inside out: single lines and volume texts first, then the guess
 * at the layout, then whole files written to a temporary directory and read back. Four layouts are
 * covered: Standard, LegacyAllMin1 and ExcelExport carry Japan time, which becomes UTC, while
 * TradingView carries Unix seconds. A whole file goes from lines to bars that are sorted, freed of
 * duplicate times and checked for a one-minute interval. Bad lines are skipped with a warning,
 * whereas an unreadable file, one without valid bars or one with another interval is refused.
 */
#include "csv_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fifo_partner.hpp"
#include "local_db/fixture.hpp"

namespace kovalin::csv_import {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
using local_db::testing::TempDir;

// Dereferences the parse result unchecked, so pass only text that is a valid decimal.
Decimal dec(std::string_view s) {
  return *decimal::parse(s);
}

// Only fills in the fields and converts nothing: the caller gives UTC, nine hours behind the Japan
// time in the CSV text.
DateTime utc(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s = 0) {
  return {{y, mo, d}, h, mi, s};
}

class CsvImportTest : public ::testing::Test {
 protected:
  // Binary mode keeps CRLF and byte order marks as typed. The stream is a temporary that closes at
  // the end of its statement, so the file is complete when the path is returned. With the default
  // name each call replaces the file before it.
  std::filesystem::path write(const std::string& content, const std::string& name = "bars.csv") {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Without a format the layout is detected from the content; with one, the given layout is used.
  Result<CsvImportResult> import(const std::string& content,
                                 std::optional<CsvFormat> format = std::nullopt) {
    return import_csv(write(content), format);
  }
  TempDir dir_;
};

/// Standard lines `step` seconds apart from 2024-01-05 09:00 Japan time.
std::string spaced_lines(size_t count, int64_t step) {
  std::string out = "datetime_jst,open,high,low,close,volume\n";
  // Steps are added in Unix seconds and turned back into Japan time, so dates roll over correctly:
  // with a step of 86400, the third line is 2024-01-07 09:00.
  const int64_t start = ct::unix_seconds_from_jst({{2024, 1, 5}, 9, 0, 0});
  for (size_t i = 0; i < count; ++i) {
    const ct::DateTime jst = ct::jst_from_unix_seconds(start + static_cast<int64_t>(i) * step);
    // A line takes at most 19 characters of time, 25 of prices and commas, 20 of volume and a line
    // feed, 65 in all, which fits. The volume starts at 1, so no line counts as volume=0.
    char line[96];
    std::snprintf(line, sizeof line, "%04d-%02u-%02u %02u:%02u:%02u,38000,38010,37990,38005,%zu\n",
                  jst.date.year, jst.date.month, jst.date.day, jst.hour, jst.minute, jst.second,
                  i + 1);
    out += line;
  }
  return out;
}

TEST(CsvLine, StandardLineInJapanTimeBecomesAUtcBar) {
  auto bar = parse_line_pub("2024-01-05 09:00,38000,38010,37990,38005,120", CsvFormat::Standard);
  ASSERT_TRUE(bar) << bar.error();
  // 09:00 in Japan is 00:00 UTC on the same day.
  EXPECT_EQ(bar->datetime, utc(2024, 1, 5, 0, 0));
  EXPECT_EQ(bar->open, dec("38000"));
  EXPECT_EQ(bar->high, dec("38010"));
  EXPECT_EQ(bar->low, dec("37990"));
  EXPECT_EQ(bar->close, dec("38005"));
  EXPECT_EQ(bar->volume, 120);
  // Slashes and single digits for month, day and hour give the very same bar.
  auto slashed = parse_line_pub("2024/1/5 9:00,38000,38010,37990,38005,120", CsvFormat::Standard);
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_EQ(*slashed, *bar);

  // The volume column may be missing and then counts as 0, but the four prices may not. The error
  // names the number of columns found.
  auto five = parse_line_pub("2024-01-05 09:00,38000,38010,37990,38005", CsvFormat::Standard);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->volume, 0);
  auto four = parse_line_pub("2024-01-05 09:00,38000,38010,37990", CsvFormat::Standard);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), "列数不足: 4列");
  // Quotes, seconds and surplus columns are accepted. 08:59:30 in Japan falls on the day before in
  // UTC, at 23:59:30.
  auto extra = parse_line_pub("\"2024-01-05 08:59:30\",1.5,2,1,1.5,7,x,y", CsvFormat::Standard);
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->datetime, utc(2024, 1, 4, 23, 59, 30));
  EXPECT_EQ(extra->volume, 7);
}

// Several lines break more than one rule, so the message shows which check comes first. In the
// first case the open of 38000 is also below the low of 38010, yet high below low is what gets
// reported.
TEST(CsvLine, LineErrorsInTheOrderOfTheChecks) {
  struct Case {
    const char* line;
    CsvFormat format;
    const char* error;
  };
  // Quotes do not protect a comma: "38,000",1,1,1 reads as open 38, high 0, low 1, and so fails as
  // high below low. The two timestamps out of range lie just past the end of year 9999 and one
  // second before year 0. 08:59 on the first day of year 0 parses as Japan time but has no UTC
  // time in range. LegacyAllMin1 joins its date and time columns before parsing, with dashes for
  // slashes, and its message quotes the joined text.
  const std::vector<Case> cases = {
      {"2024-01-05 09:00,38000,38000,38010,38005", CsvFormat::Standard, "high(38000) < low(38010)"},
      {"2024-01-05 09:00,0,0.0,0,0", CsvFormat::Standard, "OHLC全て0"},
      // Open and close must lie within low and high; open is judged first.
      {"2024-01-05 09:00,36,220,36,230", CsvFormat::Standard,
       "close(230) が low(36)〜high(220) の範囲外"},
      {"2024-01-05 09:00,50,10,0,60", CsvFormat::Standard, "open(50) が low(0)〜high(10) の範囲外"},
      {"2024-01-05 09:00,5,0,0,0", CsvFormat::Standard, "open(5) が low(0)〜high(0) の範囲外"},
      {"2024-01-05 09:00, 37989.5 ,38010,37990,38005", CsvFormat::Standard,
       "open(37989.5) が low(37990)〜high(38010) の範囲外"},
      {"2024-01-05 09:00,-1,10,-5,-6", CsvFormat::Standard,
       "close(-6) が low(-5)〜high(10) の範囲外"},
      {"2024/01/05,09:00,38000,38010,37990,38020,1", CsvFormat::LegacyAllMin1,
       "close(38020) が low(37990)〜high(38010) の範囲外"},
      {"1704412800,37980,38010,37990,38000", CsvFormat::TradingView,
       "open(37980) が low(37990)〜high(38010) の範囲外"},
      {"\"2024-01-05 09:00\",\"36,220\",\"36,230\",\"36,210\",\"36,225\",100",
       CsvFormat::ExcelExport, "close(230) が low(36)〜high(220) の範囲外"},
      {"2024-01-05 09:00,x,1,1,1", CsvFormat::Standard, "価格不正: 'x'"},
      {"2024-01-05 09:00,1,,1,1", CsvFormat::Standard, "価格不正: ''"},
      {"2024-01-05 09:00, \"1e3\" ,1,1,1", CsvFormat::Standard, "価格不正: '1e3'"},
      {"2024-13-05 09:00,1,1,1,1", CsvFormat::Standard, "日時パース失敗: '2024-13-05 09:00'"},
      {"2024-02-30 09:00,1,1,1,1", CsvFormat::Standard, "日時パース失敗: '2024-02-30 09:00'"},
      {"2024-01-05T09:00,1,1,1,1", CsvFormat::Standard, "日時パース失敗: '2024-01-05T09:00'"},
      {"2024-01/05 09:00,1,1,1,1", CsvFormat::Standard, "日時パース失敗: '2024-01/05 09:00'"},
      {"2024-01-05 09:00:00:00,1,1,1,1", CsvFormat::Standard,
       "日時パース失敗: '2024-01-05 09:00:00:00'"},
      {"0000-01-01 08:59,1,1,1,1", CsvFormat::Standard, "JST→UTC変換失敗: '0000-01-01 08:59'"},
      {"2024/01/05,09:00,1,1,1,1", CsvFormat::LegacyAllMin1, "列数不足: 6列"},
      {"2024/01/05,9:0x,1,1,1,1,1", CsvFormat::LegacyAllMin1, "日時パース失敗: '2024-01-05 9:0x'"},
      {"1704412800,1,1,1", CsvFormat::TradingView, "列数不足: 4列"},
      {" 17044x ,1,1,1,1", CsvFormat::TradingView, "タイムスタンプ不正: '17044x'"},
      {"+-5,1,1,1,1", CsvFormat::TradingView, "タイムスタンプ不正: '+-5'"},
      {"99999999999999999999,1,1,1,1", CsvFormat::TradingView,
       "タイムスタンプ不正: '99999999999999999999'"},
      {"253402300800,1,1,1,1", CsvFormat::TradingView, "タイムスタンプ範囲外: 253402300800"},
      {"-62167219201,1,1,1,1", CsvFormat::TradingView, "タイムスタンプ範囲外: -62167219201"},
      {"\"2024-01-05 09:00\",\"38,000\",1,1,1", CsvFormat::ExcelExport, "high(0) < low(1)"},
  };
  for (const auto& c : cases) {
    auto bar = parse_line_pub(c.line, c.format);
    ASSERT_FALSE(bar) << c.line;
    // Messages are compared in full, including the value as the reader prints it after removing
    // blanks and quotes.
    EXPECT_EQ(bar.error(), c.error) << c.line;
  }
}

TEST(CsvLine, OtherLayouts) {
  // Date and time sit in two columns here, and the blanks around the time are dropped.
  auto legacy =
      parse_line_pub("2024/01/05, 9:01 ,38000,38010,37990,38005,5", CsvFormat::LegacyAllMin1);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->datetime, utc(2024, 1, 5, 0, 1));
  EXPECT_EQ(legacy->volume, 5);

  // The volume index counts from 0: field 0 is the time, 1 to 4 are the prices, 5 is a column
  // nobody reads, and 6 holds 77.
  auto tv = parse_line_with_opts("1704412800,38000.5,38010,37990,38005,x,77",
                                 CsvFormat::TradingView, true, 6);
  ASSERT_TRUE(tv) << tv.error();
  EXPECT_EQ(tv->datetime, utc(2024, 1, 5, 0, 0));
  EXPECT_EQ(tv->open, dec("38000.5"));
  EXPECT_EQ(tv->volume, 77);
  // A leading plus is allowed in the timestamp. The line ends at field 4, so field 6 does not
  // exist and the volume is 0.
  auto short_line = parse_line_with_opts("+1704412800,1,1,1,1", CsvFormat::TradingView, true, 6);
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->volume, 0);
  // The lowest timestamp accepted, the first second of year 0. One second less is among the errors
  // above.
  auto edge = parse_line_pub("-62167219200,-1,1,-2,0", CsvFormat::TradingView);
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->datetime, utc(0, 1, 1, 0, 0));

  auto excel = parse_line_pub("\"2024/01/05 09:00\",\"38000\",\"38010\",\"37990\",\"38005\",\"3\"",
                              CsvFormat::ExcelExport);
  ASSERT_TRUE(excel) << excel.error();
  EXPECT_EQ(excel->datetime, utc(2024, 1, 5, 0, 0));
  EXPECT_EQ(excel->volume, 3);
  // Negative prices pass, and open and close may sit on low and high.
  EXPECT_TRUE(parse_line_pub("2024-01-05 09:00,-1,10,-5,-2", CsvFormat::Standard));
  EXPECT_TRUE(parse_line_pub("2024-01-05 09:00,-5,10,-5,10", CsvFormat::Standard));
}

TEST(CsvLine, PlainAndUnusualSpellingsOfOneBarAgree) {
  // The same bar (2024-01-04 23:59 UTC, prices 38000.5/38010/37990/38005,
  // volume 12) spelt in ways that take different routes through the reader.
  struct Case {
    const char* line;
    CsvFormat format;
    // These two tell the reader where TradingView keeps its volume. The other layouts pass false
    // and 0 and still find 12 in their own fixed column.
    bool has_volume;
    size_t volume_index;
  };
  // 1704412740 is 60 seconds before 1704412800, hence 23:59 UTC on the day before. Volume 12.9 is
  // cut to 12 and 1.2e1 is read as 12, so all the spellings must agree on every field.
  const std::vector<Case> cases = {
      {"2024-01-05 08:59,38000.5,38010,37990,38005,12", CsvFormat::Standard, false, 0},
      {"2024-1-5 8:59:00, 38000.5 ,38010.0,37990.00,\"38005\",12.9", CsvFormat::Standard, false, 0},
      {"2024/01/05 08:59,+38000.5,38010,37990,38005,1.2e1,extra", CsvFormat::Standard, false, 0},
      {"\"2024-01-05 08:59\",\"38000.5\",\"38010\",\"37990\",\"38005\",\"12\"",
       CsvFormat::ExcelExport, false, 0},
      {"2024/01/05,08:59,38000.5,38010,37990,38005,12", CsvFormat::LegacyAllMin1, false, 0},
      {"2024-01/05,8:59,38000.5,38010,37990,38005,12,x", CsvFormat::LegacyAllMin1, false, 0},
      {"1704412740,38000.5,38010,37990,38005,12", CsvFormat::TradingView, true, 5},
      {"1704412740,38000.5,38010,37990,38005,a,b,12", CsvFormat::TradingView, true, 7},
      {"+1704412740, 38000.5,38010,37990,38005,12", CsvFormat::TradingView, true, 5},
  };
  for (const auto& c : cases) {
    auto bar = parse_line_with_opts(c.line, c.format, c.has_volume, c.volume_index);
    ASSERT_TRUE(bar) << c.line << ": " << bar.error();
    EXPECT_EQ(bar->datetime, utc(2024, 1, 4, 23, 59)) << c.line;
    EXPECT_EQ(bar->open, dec("38000.5")) << c.line;
    EXPECT_EQ(bar->high, dec("38010")) << c.line;
    EXPECT_EQ(bar->low, dec("37990")) << c.line;
    EXPECT_EQ(bar->close, dec("38005")) << c.line;
    EXPECT_EQ(bar->volume, 12) << c.line;
  }
  // Fewer fields than the volume column: volume 0.
  auto short_line = parse_line_with_opts("1704412740,1,1,1,1,5", CsvFormat::TradingView, true, 6);
  // Six fields end at index 5, one short of the volume index 6.
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->volume, 0);
  // Mixed scales, zero prices beside others, year 0 morning.
  EXPECT_TRUE(parse_line_pub("2024-01-05 09:00,1.25,1.5,1,1.5", CsvFormat::Standard));
  // Only a line with all four prices at zero is refused. Here the high is 5, so the bar stands.
  EXPECT_TRUE(parse_line_pub("2024-01-05 09:00,0,5,0,0", CsvFormat::Standard));
  // Nine hours back from 08:00 on January 2 is 23:00 on January 1, still inside year 0, so the
  // conversion succeeds.
  auto year0 = parse_line_pub("0000-01-02 08:00,1,1,1,1", CsvFormat::Standard);
  ASSERT_TRUE(year0) << year0.error();
  EXPECT_EQ(year0->datetime, utc(0, 1, 1, 23, 0));
}

TEST(CsvLine, VolumeTexts) {
  struct Case {
    const char* text;
    int32_t volume;
  };
  // Fractions are cut toward zero, so -12.9 gives -12 and .5 gives 0. Values beyond 32 bits stop
  // at the nearest limit, including those too large for a double such as 1e400. What is not a
  // number as a whole gives 0: 12abc is not read as 12. A bad volume therefore never costs the
  // bar.
  const std::vector<Case> cases = {
      {"12.7", 12},
      {"-5", -5},
      {"1e3", 1000},
      {"word", 0},
      {"", 0},
      {"9999999999", 2147483647},
      {"-9999999999", -2147483648},
      {" \"15\" ", 15},
      {"+7", 7},
      {"-12.9", -12},
      {"nan", 0},
      {"inf", 2147483647},
      {"-inf", -2147483648},
      {"1e400", 2147483647},
      {"-1e400", -2147483648},
      {"1e-400", 0},
      {"0.000000001e99999", 2147483647},
      {"12abc", 0},
      {"++1", 0},
      {"000000000000042", 42},
      {".5", 0},
      {"5.", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_volume(c.text), c.volume) << c.text;
}

TEST(CsvDetect, LayoutFromTheFirstLines) {
  struct Case {
    std::vector<std::string_view> lines;
    CsvFormat format;
  };
  // TradingView needs a lower-case "time" in the first column, after blanks or a quote at most;
  // "Time" falls through to Standard. LegacyAllMin1 is recognised by a slashed date alone in the
  // first column and at least eight columns: the same row with seven is taken as Standard, so such
  // a file needs its layout given. Nine columns with a dashed date and time in one field stay
  // Standard.
  const std::vector<Case> cases = {
      {{"time,open,high,low,close"}, CsvFormat::TradingView},
      {{"\"time\",\"open\""}, CsvFormat::TradingView},
      {{"  time,open"}, CsvFormat::TradingView},
      {{"Time,open,high,low,close", "1704412800,1,1,1,1"}, CsvFormat::Standard},
      {{"\xEF\xBB\xBF"
        "datetime_jst,open"},
       CsvFormat::Standard},
      {{"日時,始値"}, CsvFormat::ExcelExport},
      {{"Date,Time,Open,High"}, CsvFormat::ExcelExport},
      {{"date,time,open,high,low,close,volume", "2024/01/05,09:00,1,1,1,1,1,x"},
       CsvFormat::LegacyAllMin1},
      {{"date,time,open,high,low,close,volume", "2024/01/05,09:00,1,1,1,1,1"}, CsvFormat::Standard},
      {{"2024/01/05,09:00,1,1,1,1,1,1"}, CsvFormat::LegacyAllMin1},
      {{"2024/01/05 09:00,1,1,1,1,1"}, CsvFormat::Standard},
      {{"2024-01-05 09:00,1,1,1,1,1,1,1,1"}, CsvFormat::Standard},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.lines), c.format) << c.lines.front();
  // The header test ignores case and finds the Japanese word in a later column too.
  EXPECT_TRUE(is_header_line("DATETIME"));
  EXPECT_TRUE(is_header_line("x,日時"));
  EXPECT_FALSE(is_header_line("2024-01-05 09:00,1,1,1,1"));
}

TEST_F(CsvImportTest, WholeFileRefusals) {
  // Blank lines do not count as content, and the ideographic space is blank as well.
  EXPECT_EQ(import("").error(), "ファイルが空です");
  EXPECT_EQ(import(" \r\n\t\n\u3000\n").error(), "ファイルが空です");
  // A header is not a row, so the message speaks of 0 rows and 0 skipped.
  EXPECT_EQ(import("datetime_jst,open,high,low,close\n").error(),
            "有効なデータが0件です。形式: Standard, 全0行中0行スキップ");
  EXPECT_EQ(import("time,open,high,low,close").error(),
            "有効なデータが0件です。形式: TradingView, 全0行中0行スキップ");
  // ExcelExport drops the first line whatever it holds, so the only data line is gone and no rows
  // remain.
  EXPECT_EQ(import("2024-01-05 09:00,1,1,1,1\n", CsvFormat::ExcelExport).error(),
            "有効なデータが0件です。形式: ExcelExport, 全0行中0行スキップ");
  // The blank line in the middle is not counted: two rows, both skipped.
  EXPECT_EQ(import("a,b\n\nc\n").error(),
            "有効なデータが0件です。形式: Standard, 全2行中2行スキップ");

  auto missing = import_csv(dir_.path() / "none.csv", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("ファイル読み込みエラー: ")) << missing.error();
  // A folder gets the same message prefix as a missing file.
  auto folder = import_csv(dir_.path(), std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("ファイル読み込みエラー: ")) << folder.error();
  // One line that is not valid UTF-8 refuses the whole file, although the line before it would
  // give a bar. It is not treated as a bad row to skip.
  auto latin1 = import("2024-01-05 09:00,1,1,1,1\n2024-01-05 09:01,1,1,1,1 \xE9t\xE9\n");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().message.starts_with("ファイル読み込みエラー: ")) << latin1.error();
}

TEST_F(CsvImportTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // A FIFO would hold the reader until somebody writes; /dev/zero would
  // feed it until memory runs out.
  kovalin::testing::FifoPartner fifo(dir_.path() / "pipe.csv");
  ASSERT_TRUE(fifo.made());
  // Calls import_csv directly because the helper would write a regular file first. Both paths must
  // give the same refusal.
  for (const std::filesystem::path& p : {fifo.path(), std::filesystem::path("/dev/zero")}) {
    auto r = import_csv(p, std::nullopt);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "ファイル読み込みエラー: 通常のファイルではありません") << p;
  }
}

TEST_F(CsvImportTest, ALineOverTheLimitRefusesTheFile) {
  const std::string head = "datetime_jst,open,high,low,close\n";
  const std::string bars = "2024-01-05 09:00,1,2,1,2\n2024-01-05 09:01,1,2,1,2\n";
  // The limit is on bytes and is itself allowed; the first byte beyond it refuses the file.
  const std::string at_limit(kMaxLineBytes, 'x');
  const std::string over(kMaxLineBytes + 1, 'x');
  const std::string refused_2 = "ファイル読み込みエラー: 2行目が長すぎます（1行 4 MiB まで）";
  struct Case {
    std::string name;
    std::string content;
    // Decides which branch of the loop below judges the case.
    std::string error;  // empty: read, the long line as a bad row
  };
  const Case cases[] = {
      {"at the limit", head + at_limit + "\n" + bars, ""},
      {"a carriage return counts", head + at_limit.substr(1) + "\r\n" + bars, ""},
      {"over by its carriage return", head + at_limit + "\r\n" + bars, refused_2},
      {"one byte over", head + over + "\n" + bars, refused_2},
      {"over at the end", head + bars + over, "ファイル読み込みエラー: 4行目が長すぎます（1行 4 MiB まで）"},
      {"one endless first line", over + over, "ファイル読み込みエラー: 1行目が長すぎます（1行 4 MiB まで）"},
  };
  for (const Case& c : cases) {
    auto r = import(c.content);
    if (c.error.empty()) {
      // A long line within the limit costs only itself: it is counted as skipped and both bars
      // after it are read.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->bars.size(), 2u) << c.name;
      EXPECT_EQ(r->skipped_rows, 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST_F(CsvImportTest, ReadsSortsAndDeduplicates) {
  // The rows are out of order, one time appears twice, and the last line has neither a volume nor
  // a line end.
  auto r = import(
      "datetime_jst,open,high,low,close,volume\r\n"
      "2024-01-05 09:02,3,3,3,3,30\r\n"
      "\r\n"
      "2024-01-05 09:00,1,1,1,1,10\r\n"
      "2024-01-05 09:01,2,2,2,2,0\r\n"
      "2024-01-05 09:00,9,9,9,9,90\r\n"
      "2024-01-05 09:03,4,4,4,4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->detected_format, CsvFormat::Standard);
  ASSERT_EQ(r->bars.size(), 4u);
  EXPECT_EQ(r->bars[0].datetime, utc(2024, 1, 5, 0, 0));
  EXPECT_EQ(r->bars[0].open, dec("1"));  // the first of the two in file order
  EXPECT_EQ(r->bars[3].datetime, utc(2024, 1, 5, 0, 3));
  // The duplicate counts as a row but not as skipped, and the blank line counts as neither. Five
  // rows thus leave four bars.
  EXPECT_EQ(r->total_rows, 5u);
  EXPECT_EQ(r->skipped_rows, 0u);
  // The two bars with volume 0 are 09:01, where it is written, and 09:03, where the column is
  // missing. The count is taken after the duplicate has gone.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"重複タイムスタンプ1件を除去しました",
                                                   "volume=0のバーが2件あります"}));
}

TEST_F(CsvImportTest, BarsWithOpenOrCloseOutsideTheirRangeAreSkippedWithTheirLine) {
  // Prices written with a thousands separator shift the columns: each layout
  // reads its bad line below as a bar whose close lies above its high.
  struct Case {
    CsvFormat format;
    std::string content;
    const char* warning;
  };
  // Commas split even inside quotes, so "36,220","36,230" becomes open 36, high 220, low 36, close
  // 230. The close then lies above the high, and this check is what keeps the shifted prices out
  // of the data. The numbers in the warnings are lines of the file, header included: the
  // LegacyAllMin1 content has no header, so its bad line is 2 instead of 3.
  const std::vector<Case> cases = {
      {CsvFormat::Standard,
       "datetime_jst,open,high,low,close,volume\n"
       "2024-01-05 09:00,36220,36230,36210,36225,100\n"
       "2024-01-05 09:01,\"36,220\",\"36,230\",\"36,210\",\"36,225\",100\n",
       "行3: close(230) が low(36)〜high(220) の範囲外"},
      {CsvFormat::ExcelExport,
       "\"日時\",\"始値\",\"高値\",\"安値\",\"終値\",\"出来高\"\n"
       "\"2024-01-05 09:00\",\"36220\",\"36230\",\"36210\",\"36225\",\"100\"\n"
       "\"2024-01-05 09:01\",\"36,220\",\"36,230\",\"36,210\",\"36,225\",\"100\"\n",
       "行3: close(230) が low(36)〜high(220) の範囲外"},
      {CsvFormat::LegacyAllMin1,
       "2024/01/05,09:00,36220,36230,36210,36225,100,,\n"
       "2024/01/05,09:01,36,220,36,230,36,210,36,225,100\n",
       "行2: close(230) が low(36)〜high(220) の範囲外"},
      {CsvFormat::TradingView,
       "time,open,high,low,close,Volume\n"
       "1704412800,36220,36230,36210,36225,100\n"
       "1704412860,36,220,36,230,36,210,36,225,100\n",
       "行3: close(230) が low(36)〜high(220) の範囲外"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_name(c.format));
    auto r = import(c.content, c.format);
    ASSERT_TRUE(r) << r.error();
    // The good line beside the bad one must survive unchanged.
    ASSERT_EQ(r->bars.size(), 1u);
    EXPECT_EQ(r->bars[0].close, dec("36225"));
    EXPECT_EQ(r->total_rows, 2u);
    EXPECT_EQ(r->skipped_rows, 1u);
    ASSERT_FALSE(r->warnings.empty());
    // Only the first warning is compared, since others may follow it.
    EXPECT_EQ(r->warnings.front(), c.warning);
  }
}

TEST_F(CsvImportTest, GivenLayoutWinsAndHeadersAreSkippedByLayout) {
  // A Standard file without a header: its first line is data.
  auto plain =
      import("2024-01-05 09:00,1,1,1,1,1\n2024-01-05 09:01,1,1,1,1,1\n", CsvFormat::Standard);
  // With the layout given, a first line that is data is kept and not mistaken for a header.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->bars.size(), 2u);
  // ExcelExport always drops its first line, data or not.
  auto excel = import(
      "2024-01-05 09:00,1,1,1,1,1\n2024-01-05 09:01,1,1,1,1,1\n"
      "\"2024-01-05 09:02\",\"1\",\"1\",\"1\",\"1\",\"1\"\n",
      CsvFormat::ExcelExport);
  // Three lines give two bars, and the dropped first line is not counted among the rows.
  ASSERT_TRUE(excel) << excel.error();
  EXPECT_EQ(excel->bars.size(), 2u);
  EXPECT_EQ(excel->total_rows, 2u);
  // The two trailing commas bring the rows to nine columns. With only the seven that carry values,
  // detection would choose Standard.
  auto legacy = import(
      "date,time,open,high,low,close,volume\n2024/01/05,09:00,1,1,1,1,4,,\n"
      "2024/01/05,09:01,1,1,1,1,5,,\n");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->detected_format, CsvFormat::LegacyAllMin1);
  EXPECT_EQ(legacy->bars[1].volume, 5);
}

TEST_F(CsvImportTest, TradingViewVolumeColumnFromTheHeader) {
  // In the header a quoted comma does not split, so "Plot, x" is one column and Volume has index
  // 6, where the rows hold 11 and 12. Splitting it would move the index to 7, past the end of the
  // rows, and the volumes would be 0.
  auto with = import(
      "time,open,high,low,close,\"Plot, x\",Volume\n"
      "1704412800,1,1,1,1,0,11\n1704412860,1,1,1,1,0,12\n");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->detected_format, CsvFormat::TradingView);
  EXPECT_EQ(with->bars[1].volume, 12);
  EXPECT_TRUE(with->warnings.empty());

  // "Volume MA" is not the volume column: the name has to match as a whole. The values 11 and 12
  // must not be taken as volumes, although they stand where a volume would.
  auto without = import(
      "time,open,high,low,close,Volume MA\n"
      "1704412800,1,1,1,1,11\n1704412860,1,1,1,1,12\nbad\n");
  ASSERT_TRUE(without) << without.error();
  // Warnings come in a fixed order: the one about the whole file, those about lines, then the
  // count of bars without volume.
  ASSERT_EQ(without->warnings.size(), 3u);
  EXPECT_EQ(without->warnings[0], "Volume列がないため volume=0 で取り込みます");
  EXPECT_EQ(without->warnings[1], "行4: 列数不足: 1列");
  EXPECT_EQ(without->warnings[2], "volume=0のバーが2件あります");
  for (const auto& b : without->bars) EXPECT_EQ(b.volume, 0);
}

TEST_F(CsvImportTest, AByteOrderMarkAtTheStartIsSkippedInEveryLayout) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string content;
    CsvFormat format;
  };
  // Two bars each, 2024-01-05 09:00 and 09:01 Japan time.
  const std::vector<Case> cases = {
      {"Standard with a header",
       "datetime_jst,open,high,low,close,volume\n"
       "2024-01-05 09:00,38000,38010,37990,38005,120\n"
       "2024-01-05 09:01,38005,38015,38000,38010,130\n",
       CsvFormat::Standard},
      {"Standard without a header",
       "2024-01-05 09:00,38000,38010,37990,38005,120\n"
       "2024-01-05 09:01,38005,38015,38000,38010,130\n",
       CsvFormat::Standard},
      {"LegacyAllMin1 with a header",
       "date,time,open,high,low,close,volume,oi\n"
       "2024/01/05,09:00,38000,38010,37990,38005,120,0\n"
       "2024/01/05,09:01,38005,38015,38000,38010,130,0\n",
       CsvFormat::LegacyAllMin1},
      {"LegacyAllMin1 without a header",
       "2024/01/05,09:00,38000,38010,37990,38005,120,0\n"
       "2024/01/05,09:01,38005,38015,38000,38010,130,0\n",
       CsvFormat::LegacyAllMin1},
      {"TradingView",
       "time,open,high,low,close,Volume\n"
       "1704412800,38000,38010,37990,38005,120\n"
       "1704412860,38005,38015,38000,38010,130\n",
       CsvFormat::TradingView},
      {"TradingView, quoted",
       "\"time\",\"open\",\"high\",\"low\",\"close\",\"Volume\"\n"
       "1704412800,38000,38010,37990,38005,120\n"
       "1704412860,38005,38015,38000,38010,130\n",
       CsvFormat::TradingView},
      {"ExcelExport",
       "\"日時\",\"始値\",\"高値\",\"安値\",\"終値\",\"出来高\"\n"
       "\"2024/01/05 09:00\",\"38000\",\"38010\",\"37990\",\"38005\",\"120\"\n"
       "\"2024/01/05 09:01\",\"38005\",\"38015\",\"38000\",\"38010\",\"130\"\n",
       CsvFormat::ExcelExport},
  };
  for (const Case& c : cases) {
    // Each content is read four times, with the layout detected or given and with or without the
    // mark, and has to give the same two bars. A mark left in place would become part of the first
    // field and could spoil both the detection and a first line that is data.
    for (const std::optional<CsvFormat> given : {std::optional<CsvFormat>(), std::optional(c.format)}) {
      for (const bool marked : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (given ? ", layout given" : ", detected") +
                     (marked ? ", with the mark" : ", without the mark"));
        auto r = import((marked ? std::string(kMark) : std::string()) + c.content, given);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->detected_format, c.format);
        EXPECT_EQ(r->total_rows, 2u);
        EXPECT_EQ(r->skipped_rows, 0u);
        // The message after << is built only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
        ASSERT_EQ(r->bars.size(), 2u);
        EXPECT_EQ(r->bars[0].datetime, utc(2024, 1, 5, 0, 0));
        EXPECT_EQ(r->bars[0].open, dec("38000"));
        EXPECT_EQ(r->bars[0].volume, 120);
        EXPECT_EQ(r->bars[1].datetime, utc(2024, 1, 5, 0, 1));
        EXPECT_EQ(r->bars[1].close, dec("38010"));
      }
    }
  }
  // Only the start: a mark before a later line is part of that line.
  auto later = import(std::string("2024-01-05 09:00,1,1,1,1\n") + std::string(kMark) +
                      "2024-01-05 09:01,1,1,1,1\n");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->skipped_rows, 1u);
  EXPECT_EQ(later->warnings.front(),
            "行2: 日時パース失敗: '" + std::string(kMark) + "2024-01-05 09:01'");
  // A mark alone is an empty file.
  EXPECT_EQ(import(std::string(kMark) + "\r\n").error(), "ファイルが空です");
}

TEST_F(CsvImportTest, TwelveBadLinesListTenAndCountTheRest) {
  std::string content = "datetime_jst,open,high,low,close,volume\n2024-01-05 09:00,1,1,1,1,1\n";
  for (int i = 0; i < 12; ++i) content += "broken\n";
  // Volume 0 on purpose: it adds a warning that has to come between the listed errors and the
  // closing count.
  content += "2024-01-05 09:01,1,1,1,1,0\n";
  auto r = import(content);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->skipped_rows, 12u);
  EXPECT_EQ(r->total_rows, 14u);
  // Ten listed errors, the volume warning and the count of the two left out make twelve. That this
  // equals the number of broken lines is chance.
  ASSERT_EQ(r->warnings.size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r->warnings[static_cast<size_t>(i)],
              "行" + std::to_string(i + 3) + ": 列数不足: 1列");
  }
  EXPECT_EQ(r->warnings[10], "volume=0のバーが1件あります");
  EXPECT_EQ(r->warnings[11], "...他2件のエラーを省略");
}

TEST_F(CsvImportTest, OnlyOneMinuteBarsAreTaken) {
  const std::string prefix = "1分足CSVのみ取込可能です。データの間隔が約";
  const std::string suffix =
      "相当のため取込できません。1秒足データの追加はティックデータ変換パイプライン（" +
      std::string(kTickConversionScript) + "）をご利用ください。";
  struct Case {
    int64_t step;
    const char* name;
  };
  // The name in the message is a rounded interval: 90 seconds is 1.5 minutes and becomes 2分足, and
  // 31 seconds rounds up to 1分足 and is refused all the same. So the decision rests on the seconds
  // and not on the name. 5 seconds and less are called 1秒足, from 6 on the seconds are named.
  for (const Case& c : std::vector<Case>{{300, "5分足"},
                                         {90, "2分足"},
                                         {30, "30秒足"},
                                         {6, "6秒足"},
                                         {5, "1秒足"},
                                         {1, "1秒足"},
                                         {31, "1分足"}}) {
    auto r = import(spaced_lines(20, c.step));
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error(), prefix + c.name + suffix) << c.step;
  }
  // The same lines at 60 seconds pass, so the refusals above come from the spacing alone.
  EXPECT_TRUE(import(spaced_lines(20, 60)));
  // Out of order, the interval is judged on the sorted bars.
  std::string shuffled = spaced_lines(20, 300);
  std::vector<std::string> rows;
  // Starts after the header and cuts out each row with its line feed. The loop ends because the
  // text closes with a line feed, which brings "at" to the size.
  for (size_t at = shuffled.find('\n') + 1; at < shuffled.size();) {
    const size_t nl = shuffled.find('\n', at);
    rows.push_back(shuffled.substr(at, nl - at + 1));
    at = nl + 1;
  }
  std::reverse(rows.begin(), rows.end());
  std::string reversed;
  // The header is not put back, so the file starts with its latest bar and is still detected as
  // Standard.
  for (const auto& r : rows) reversed += r;
  auto refused = import(reversed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), prefix + "5分足" + suffix);
  // A single bar has no interval to judge and is accepted.
  EXPECT_TRUE(import(spaced_lines(1, 60)));

  const std::string daily =
      "1分足CSVのみ取込可能です。バー間隔が大きすぎるため、日足など別の足種と判定されました。";
  // Two daily bars still pass; from three on the file is refused, with a message of its own that
  // does not name an interval.
  EXPECT_TRUE(import(spaced_lines(2, 86400)));
  auto three = import(spaced_lines(3, 86400));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), daily);
}

TEST_F(CsvImportTest, SessionsWithLunchBreakAndOvernightGapPass) {
  std::string content = "datetime_jst,open,high,low,close,volume\n";
  for (int day = 5; day <= 6; ++day) {
    // Start and end in minutes of the day, the end not included: 150, 150 and 449 bars for each
    // day. The gaps of 60 and 90 minutes and the one overnight must not be taken for the interval
    // of the data.
    for (auto [from, to] : {std::pair{9 * 60, 11 * 60 + 30}, std::pair{12 * 60 + 30, 15 * 60},
                            std::pair{16 * 60 + 30, 23 * 60 + 59}}) {
      for (int m = from; m < to; ++m) {
        // Hours and minutes are written without leading zeros, such as 9:0, which the reader
        // accepts.
        content += "2024-01-0" + std::to_string(day) + " " + std::to_string(m / 60) + ":" +
                   std::to_string(m % 60) + ",1,1,1,1,1\n";
      }
    }
  }
  auto r = import(content);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bars.size(), 2u * (150 + 150 + 449));
  EXPECT_TRUE(r->warnings.empty());
}

TEST_F(CsvImportTest, LinesAcrossReadBuffersGiveTheBarsOfTheirLines) {
  // Well over one read buffer, lines of uneven length, no final line feed.
  std::string content = "datetime_jst,open,high,low,close,volume\r\n";
  std::vector<std::string> lines;
  const int64_t start = ct::unix_seconds_from_jst({{2024, 1, 5}, 9, 0, 0});
  // One bar a minute in rising order, so the interval check passes and sorting leaves bar i at
  // line i. The open is at most 38096.5 and the high at least 38100, so no line is refused. The 0
  // to 12 blanks before the close vary the line length, so that buffer ends fall at different
  // places in a line.
  for (int i = 0; i < 40000; ++i) {
    const ct::DateTime jst = ct::jst_from_unix_seconds(start + i * 60);
    std::string line = ct::format_date_time_minute(jst) + "," + std::to_string(38000 + i % 97) +
                       ".5," + std::to_string(38100 + i % 89) + ",37000," +
                       std::string(static_cast<size_t>(i % 13), ' ') + "38000," + std::to_string(i);
    lines.push_back(line);
    content += line + (i + 1 < 40000 ? "\r\n" : "");
  }
  // Guards the test itself: if the lines became shorter, the content might no longer span several
  // buffers and the test would prove little.
  ASSERT_GT(content.size(), size_t{2} << 20);
  auto r = import(content);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->bars.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Parses the same line on its own for comparison. A line cut, joined or lost at a buffer edge
    // shows up at its index.
    auto expected = parse_line_pub(lines[i], CsvFormat::Standard);
    ASSERT_TRUE(expected);
    ASSERT_EQ(r->bars[i], *expected) << i;
  }
}

}  // namespace
}  // namespace kovalin::csv_import
