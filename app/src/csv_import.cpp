#include "csv_import.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "text.hpp"

namespace kovalin::csv_import {

using zu225_vavivavu::platform::result::fail;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  if (auto named = spdlog::get("kovalin::csv_import")) return named;
  return spdlog::default_logger();
}

/// Bar times are kept within the years every part of the program writes with
/// four digits.
constexpr int32_t kMinYear = 0;
constexpr int32_t kMaxYear = 9999;
const int64_t kMinUnixSeconds = ct::days_since_epoch({kMinYear, 1, 1}) * ct::kSecondsPerDay;
const int64_t kMaxUnixSeconds =
    ct::days_since_epoch({kMaxYear, 12, 31}) * ct::kSecondsPerDay + ct::kSecondsPerDay - 1;

/// More line errors than this are counted, not listed.
constexpr uint64_t kListedLineErrors = 10;

constexpr size_t kReadChunk = size_t{1} << 20;

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

/// Unicode trim with the common case (ASCII at both ends, nothing to cut)
/// decided inline.
std::string_view trim(std::string_view s) {
  if (s.empty()) return s;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  if (first < 0x80 && last < 0x80 && !is_ascii_space(first) && !is_ascii_space(last)) return s;
  return text::trim_white_space(s);
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

/// The first `max` fields of a comma-separated line into `out`; returns the
/// number of fields the line has, or max + 1 when it has more.
template <size_t N>
size_t split(std::string_view line, std::array<std::string_view, N>& out) {
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    if (count == N) return N + 1;
    out[count++] = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (comma == std::string_view::npos) return count;
    start = comma + 1;
  }
}

/// Field `index` of a comma-separated line, or nothing when there are fewer.
std::optional<std::string_view> field_at(std::string_view line, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
  const size_t comma = line.find(',', start);
  return line.substr(start, comma == std::string_view::npos ? comma : comma - start);
}

std::string columns_missing(size_t count) { return "列数不足: " + std::to_string(count) + "列"; }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case of a CSV line.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    size_t len = 0;
    uint32_t code = 0;
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, code = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, code = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, code = b0 & 0x07, min = 0x10000;
    else return false;
    if (end - p < static_cast<ptrdiff_t>(len)) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[k] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

/// One to `max_digits` decimal digits at `s[pos]`, advancing `pos`.
std::optional<uint32_t> digits(std::string_view s, size_t& pos, size_t max_digits) {
  uint32_t v = 0;
  size_t n = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++pos, ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

/// The Japan date-time the text spells, or nothing.
std::optional<ct::DateTime> read_jst(std::string_view s) {
  size_t pos = 0;
  const auto year = digits(s, pos, 4);
  if (!year || pos >= s.size() || (s[pos] != '-' && s[pos] != '/')) return std::nullopt;
  const char sep = s[pos++];
  const auto month = digits(s, pos, 2);
  if (!month || pos >= s.size() || s[pos++] != sep) return std::nullopt;
  const auto day = digits(s, pos, 2);
  if (!day || pos >= s.size() || s[pos++] != ' ') return std::nullopt;
  const auto hour = digits(s, pos, 2);
  if (!hour || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  const auto minute = digits(s, pos, 2);
  if (!minute) return std::nullopt;
  uint32_t second = 0;
  if (pos < s.size()) {
    if (s[pos++] != ':') return std::nullopt;
    const auto sec = digits(s, pos, 2);
    if (!sec || pos != s.size()) return std::nullopt;
    second = *sec;
  }
  const int32_t y = static_cast<int32_t>(*year);
  if (*month < 1 || *month > 12 || *day < 1 || *day > ct::days_in_month(y, *month) ||
      *hour > 23 || *minute > 59 || second > 59) {
    return std::nullopt;
  }
  return ct::DateTime{{y, *month, *day}, *hour, *minute, second};
}

/// Seconds from 1970 of a text of an optional sign and digits only.
std::optional<int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

/// Whether a number that std::from_chars found out of range is too large (as
/// opposed to too small): the position of its first non-zero digit plus its
/// exponent.
bool overflows(std::string_view s) {
  size_t pos = (s.front() == '-') ? 1 : 0;
  int64_t magnitude = 0;
  bool seen = false;
  bool after_point = false;
  for (; pos < s.size() && s[pos] != 'e' && s[pos] != 'E'; ++pos) {
    const char c = s[pos];
    if (c == '.') {
      after_point = true;
    } else if (!seen && c == '0') {
      if (after_point) --magnitude;
    } else if (!seen) {
      seen = true;
      if (!after_point) ++magnitude;
    } else if (!after_point) {
      ++magnitude;
    }
  }
  int64_t exponent = 0;
  if (pos < s.size()) {
    ++pos;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    for (; pos < s.size(); ++pos) {
      exponent = std::min<int64_t>(exponent * 10 + (s[pos] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

std::string_view format_name(CsvFormat f) {
  switch (f) {
    case CsvFormat::Standard: return "Standard";
    case CsvFormat::LegacyAllMin1: return "LegacyAllMin1";
    case CsvFormat::TradingView: return "TradingView";
    case CsvFormat::ExcelExport: return "ExcelExport";
  }
  return "Standard";
}

bool is_header_line(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"datetime", "time", "date", "open", "日時"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

CsvFormat detect_format(const std::vector<std::string_view>& lines) {
  const std::string_view first = text::trim_white_space(lines.front());
  if (first.starts_with("time,") || first.starts_with("\"time\"")) return CsvFormat::TradingView;
  if (first.find("datetime_jst") != std::string_view::npos) return CsvFormat::Standard;
  if (first.find("日時") != std::string_view::npos ||
      (first.find("Date") != std::string_view::npos &&
       first.find("Open") != std::string_view::npos)) {
    return CsvFormat::ExcelExport;
  }
  const std::string_view sample =
      lines.size() > 1 && is_header_line(first) ? text::trim_white_space(lines[1]) : first;
  if (sample.find('/') == std::string_view::npos) return CsvFormat::Standard;
  if (std::count(sample.begin(), sample.end(), ',') >= 7) return CsvFormat::LegacyAllMin1;
  return CsvFormat::Standard;
}

CsvFormat detect_format_pub(const std::vector<std::string_view>& lines) {
  return detect_format(lines);
}

Result<DateTime> parse_jst_datetime(std::string_view text) {
  const std::string_view t = trim(text);
  const auto jst = read_jst(t);
  if (!jst) return fail("日時パース失敗: '" + std::string(t) + "'");
  if (jst->hour >= 9) return DateTime{jst->date, jst->hour - 9, jst->minute, jst->second};
  ct::Date before = jst->date;
  if (before.day > 1) {
    --before.day;
  } else if (before.month > 1) {
    --before.month;
    before.day = ct::days_in_month(before.year, before.month);
  } else if (before.year > kMinYear) {
    before = {before.year - 1, 12, 31};
  } else {
    return fail("JST→UTC変換失敗: '" + std::string(t) + "'");
  }
  return DateTime{before, jst->hour + 15, jst->minute, jst->second};
}

Result<Decimal> parse_price(std::string_view text) {
  const std::string_view t = strip_quotes(trim(text));
  // Plain prices ("38000", "38125.5") without the general parser.
  if (!t.empty() && t.size() <= 19) {
    uint64_t mantissa = 0;
    uint32_t scale = 0;
    bool point = false;
    bool plain = true;
    size_t digit_count = 0;
    for (char c : t) {
      if (c >= '0' && c <= '9') {
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        ++digit_count;
        if (point) ++scale;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        plain = false;
        break;
      }
    }
    if (plain && digit_count > 0 && t.front() != '.' && t.back() != '.') {
      if (auto d = Decimal::from_parts(mantissa, scale, false)) return *d;
    }
  }
  auto parsed = decimal::parse(t);
  if (!parsed) return fail("価格不正: '" + std::string(t) + "'");
  return *parsed;
}

int32_t parse_volume(std::string_view text) {
  std::string_view t = strip_quotes(trim(text));
  if (!t.empty() && t.size() <= 9) {
    int32_t v = 0;
    bool plain = true;
    for (char c : t) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (plain) return v;
  }
  // std::from_chars takes no leading "+"; a float parser does.
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (end != t.data() + t.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    if (!overflows(t)) return 0;
    v = t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  } else if (ec != std::errc()) {
    return 0;
  }
  if (std::isnan(v)) return 0;
  v = std::clamp(v, double{std::numeric_limits<int32_t>::min()},
                 double{std::numeric_limits<int32_t>::max()});
  return static_cast<int32_t>(v);
}

Result<void> validate_ohlc(const Decimal& open, const Decimal& high, const Decimal& low,
                           const Decimal& close) {
  if (high < low) {
    return fail("high(" + decimal::to_string(high) + ") < low(" + decimal::to_string(low) + ")");
  }
  if (open.is_zero() && high.is_zero() && low.is_zero() && close.is_zero()) {
    return fail("OHLC全て0");
  }
  return {};
}

namespace {

/// Prices from four fields, then the bar's checks.
Result<OhlcBar> finish_bar(const DateTime& time, std::string_view o, std::string_view h,
                           std::string_view l, std::string_view c, int32_t volume) {
  OhlcBar bar;
  bar.datetime = time;
  auto open = parse_price(o);
  if (!open) return fail(std::move(open.error()));
  auto high = parse_price(h);
  if (!high) return fail(std::move(high.error()));
  auto low = parse_price(l);
  if (!low) return fail(std::move(low.error()));
  auto close = parse_price(c);
  if (!close) return fail(std::move(close.error()));
  bar.open = *open, bar.high = *high, bar.low = *low, bar.close = *close;
  bar.volume = volume;
  if (auto ok = validate_ohlc(bar.open, bar.high, bar.low, bar.close); !ok) {
    return fail(std::move(ok.error()));
  }
  return bar;
}

Result<OhlcBar> parse_legacy(std::string_view line) {
  std::array<std::string_view, 7> f;
  const size_t n = split(line, f);
  if (n < 7) return fail(columns_missing(n));
  const std::string_view date = trim(f[0]);
  const std::string_view clock = trim(f[1]);
  // Date and time joined in a stack buffer when they fit, as they always do
  // in a well-formed line.
  std::array<char, 64> small;
  std::string large;
  std::string_view stamp;
  const size_t length = date.size() + 1 + clock.size();
  char* out = small.data();
  if (length > small.size()) {
    large.resize(length);
    out = large.data();
  }
  std::replace_copy(date.begin(), date.end(), out, '/', '-');
  out[date.size()] = ' ';
  std::copy(clock.begin(), clock.end(), out + date.size() + 1);
  stamp = std::string_view(out, length);
  auto time = parse_jst_datetime(stamp);
  if (!time) return fail(std::move(time.error()));
  return finish_bar(*time, f[2], f[3], f[4], f[5], parse_volume(f[6]));
}

Result<OhlcBar> parse_tradingview(std::string_view line, bool has_volume_column,
                                  size_t volume_index) {
  std::array<std::string_view, 5> f;
  const size_t n = split(line, f);
  if (n < 5) return fail(columns_missing(n));
  const std::string_view stamp = trim(f[0]);
  const auto seconds = read_i64(stamp);
  if (!seconds) return fail("タイムスタンプ不正: '" + std::string(stamp) + "'");
  if (*seconds < kMinUnixSeconds || *seconds > kMaxUnixSeconds) {
    return fail("タイムスタンプ範囲外: " + std::to_string(*seconds));
  }
  int32_t volume = 0;
  if (has_volume_column) {
    if (auto v = field_at(line, volume_index)) volume = parse_volume(*v);
  }
  return finish_bar(ct::from_unix_seconds(*seconds), f[1], f[2], f[3], f[4], volume);
}

}  // namespace

Result<OhlcBar> parse_standard(std::string_view line) {
  std::array<std::string_view, 6> f;
  const size_t n = split(line, f);
  if (n < 5) return fail(columns_missing(n));
  auto time = parse_jst_datetime(strip_quotes(trim(f[0])));
  if (!time) return fail(std::move(time.error()));
  return finish_bar(*time, f[1], f[2], f[3], f[4], n >= 6 ? parse_volume(f[5]) : 0);
}

Result<OhlcBar> parse_line_with_opts(std::string_view line, CsvFormat format,
                                     bool has_volume_column, size_t volume_index) {
  switch (format) {
    case CsvFormat::Standard: return parse_standard(line);
    case CsvFormat::ExcelExport: {
      if (line.find('"') == std::string_view::npos) return parse_standard(line);
      std::string plain(line);
      std::erase(plain, '"');
      return parse_standard(plain);
    }
    case CsvFormat::LegacyAllMin1: return parse_legacy(line);
    case CsvFormat::TradingView: return parse_tradingview(line, has_volume_column, volume_index);
  }
  return parse_standard(line);
}

Result<OhlcBar> parse_line_pub(std::string_view line, CsvFormat format) {
  return parse_line_with_opts(line, format, false, 0);
}

namespace {

/// The TradingView header's volume column: the first field from the sixth on
/// named "volume" in any ASCII case, commas inside double quotes kept.
std::optional<size_t> volume_column(std::string_view header) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : header) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) fields.emplace_back();
    else fields.back() += c;
  }
  if (fields.size() < 6) return std::nullopt;
  for (size_t i = 5; i < fields.size(); ++i) {
    const std::string_view name = text::trim_white_space(fields[i]);
    if (name.size() != 6) continue;
    bool same = true;
    for (size_t k = 0; k < 6; ++k) {
      char c = name[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == "volume"[k];
    }
    if (same) return i;
  }
  return std::nullopt;
}

/// Whether a whole-minute series this is: refuses files whose bars lie
/// seconds, several minutes or days apart.
Result<void> check_one_minute(const std::vector<OhlcBar>& bars) {
  uint64_t kept = 0;
  uint64_t near_minute = 0;
  int64_t previous = ct::to_unix_seconds(bars.front().datetime);
  for (size_t i = 1; i < bars.size(); ++i) {
    const int64_t t = ct::to_unix_seconds(bars[i].datetime);
    const int64_t d = t - previous;
    previous = t;
    if (d < 1 || d > 600) continue;
    ++kept;
    if (d >= 50 && d <= 70) ++near_minute;
  }
  if (kept == 0) {
    if (bars.size() == 2) return {};
    return fail("1分足CSVのみ取込可能です。バー間隔が大きすぎるため、日足など別の足種と判定されました。");
  }
  if (static_cast<double>(near_minute) / static_cast<double>(kept) >= 0.5) return {};
  std::vector<int64_t> diffs;
  diffs.reserve(kept);
  previous = ct::to_unix_seconds(bars.front().datetime);
  for (size_t i = 1; i < bars.size(); ++i) {
    const int64_t t = ct::to_unix_seconds(bars[i].datetime);
    const int64_t d = t - previous;
    previous = t;
    if (d >= 1 && d <= 600) diffs.push_back(d);
  }
  const auto mid = diffs.begin() + static_cast<ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end());
  const int64_t median = *mid;
  std::string name;
  if (median >= 31) name = std::to_string((median + 30) / 60) + "分足";
  else if (median >= 6) name = std::to_string(median) + "秒足";
  else name = "1秒足";
  return fail("1分足CSVのみ取込可能です。データの間隔が約" + name +
              "相当のため取込できません。1秒足データの追加はティックデータ変換パイプライン（" +
              std::string(kTickConversionScript) + "）をご利用ください。");
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string read_error(int err) {
  return "ファイル読み込みエラー: " + std::generic_category().message(err);
}

/// The reader's state over the lines of one file, fed line by line so that a
/// file of any size needs only one read buffer.
class Reader {
 public:
  explicit Reader(std::optional<CsvFormat> format) : given_(format) {}

  /// One line without its line feed; false once the file is known to be
  /// unreadable (the error is then set).
  bool line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    if (!valid_utf8(line)) {
      error_ = "ファイル読み込みエラー: UTF-8として読めないバイトがあります（" +
               std::to_string(number_) + "行目）";
      return false;
    }
    if (!any_text_ && !text::trim_white_space(line).empty()) any_text_ = true;
    if (number_ == 1) {
      first_.assign(line);
      return true;
    }
    if (number_ == 2) start({first_, line});
    data(line);
    return true;
  }

  Result<CsvImportResult> finish() {
    if (error_) return fail(*error_);
    if (!any_text_) return fail("ファイルが空です");
    if (number_ == 1) start({first_});
    logger()->info("CSV format detected: {}", format_name(out_.detected_format));
    if (out_.bars.empty()) {
      return fail("有効なデータが0件です。形式: " + std::string(format_name(out_.detected_format)) +
                  ", 全" + std::to_string(out_.total_rows) + "行中" +
                  std::to_string(out_.skipped_rows) + "行スキップ");
    }
    auto& bars = out_.bars;
    const auto by_time = [](const OhlcBar& a, const OhlcBar& b) { return a.datetime < b.datetime; };
    if (!std::is_sorted(bars.begin(), bars.end(), by_time)) {
      std::stable_sort(bars.begin(), bars.end(), by_time);
    }
    const auto last = std::unique(bars.begin(), bars.end(), [](const OhlcBar& a, const OhlcBar& b) {
      return a.datetime == b.datetime;
    });
    const auto removed = static_cast<size_t>(bars.end() - last);
    bars.erase(last, bars.end());
    if (removed > 0) {
      out_.warnings.push_back("重複タイムスタンプ" + std::to_string(removed) + "件を除去しました");
    }
    if (bars.size() >= 2) {
      if (auto ok = check_one_minute(bars); !ok) return fail(std::move(ok.error()));
    }
    const auto zero = std::count_if(bars.begin(), bars.end(),
                                    [](const OhlcBar& b) { return b.volume == 0; });
    if (zero > 0) out_.warnings.push_back("volume=0のバーが" + std::to_string(zero) + "件あります");
    if (out_.skipped_rows > kListedLineErrors) {
      out_.warnings.push_back("...他" + std::to_string(out_.skipped_rows - kListedLineErrors) +
                              "件のエラーを省略");
    }
    return std::move(out_);
  }

  void reserve(uintmax_t file_size) {
    // About one bar per 40 bytes; a file of shorter lines grows the list.
    out_.bars.reserve(static_cast<size_t>(std::min<uintmax_t>(file_size / 40 + 16, 1u << 24)));
  }

 private:
  /// Settles the layout and the header from the first (and second) line and
  /// reads the first line when it is data.
  void start(const std::vector<std::string_view>& lines) {
    const CsvFormat format = given_ ? *given_ : detect_format(lines);
    out_.detected_format = format;
    bool skip_first = false;
    if (format == CsvFormat::Standard || format == CsvFormat::LegacyAllMin1) {
      skip_first = is_header_line(first_);
    } else {
      skip_first = true;
    }
    if (format == CsvFormat::TradingView) {
      if (auto column = volume_column(first_)) {
        has_volume_ = true;
        volume_index_ = *column;
      } else {
        out_.warnings.push_back("Volume列がないため volume=0 で取り込みます");
      }
    }
    if (!skip_first) data_at(first_, 1);
  }

  void data(std::string_view line) { data_at(line, number_); }

  void data_at(std::string_view raw, uint64_t number) {
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    ++out_.total_rows;
    auto bar = parse_line_with_opts(line, out_.detected_format, has_volume_, volume_index_);
    if (bar) {
      out_.bars.push_back(*bar);
      return;
    }
    ++out_.skipped_rows;
    if (out_.skipped_rows <= kListedLineErrors) {
      out_.warnings.push_back("行" + std::to_string(number) + ": " + bar.error());
    }
  }

  std::optional<CsvFormat> given_;
  CsvImportResult out_;
  std::string first_;
  uint64_t number_ = 0;
  bool any_text_ = false;
  bool has_volume_ = false;
  size_t volume_index_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<CsvImportResult> import_csv(const std::filesystem::path& path,
                                   std::optional<CsvFormat> format) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(read_error(errno != 0 ? errno : ENOENT));
  Reader reader(format);
  std::error_code size_ec;
  const uintmax_t size = std::filesystem::file_size(path, size_ec);
  if (!size_ec) reader.reserve(size);

  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  std::string carry;  // a line cut by the end of the buffer
  for (;;) {
    const size_t n = std::fread(buffer.get(), 1, kReadChunk, file.get());
    if (n == 0) {
      if (std::ferror(file.get())) return fail(read_error(errno != 0 ? errno : EIO));
      break;
    }
    std::string_view chunk(buffer.get(), n);
    size_t pos = 0;
    if (!carry.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        continue;
      }
      carry.append(chunk.substr(0, nl));
      if (!reader.line(carry)) return reader.finish();
      carry.clear();
      pos = nl + 1;
    }
    for (;;) {
      const void* nl = std::memchr(chunk.data() + pos, '\n', n - pos);
      if (nl == nullptr) {
        carry.assign(chunk.substr(pos));
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
      if (!reader.line(chunk.substr(pos, at - pos))) return reader.finish();
      pos = at + 1;
    }
  }
  if (!carry.empty() && !reader.line(carry)) return reader.finish();
  return reader.finish();
}

}  // namespace kovalin::csv_import
