#include "csv_import.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "app_logging.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::csv_import {

using zu225_vavivavu::platform::result::fail;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace text = zu225_vavivavu::platform::text;

namespace {

std::shared_ptr<spdlog::logger> logger() { return kovalin::app_logging::logger("kovalin::csv_import"); }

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

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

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
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* start = p;
  size_t count = 0;
  for (; p != end; ++p) {
    if (*p != ',') continue;
    if (count == N) return N + 1;
    out[count++] = std::string_view(start, static_cast<size_t>(p - start));
    start = p + 1;
  }
  if (count == N) return N + 1;
  out[count++] = std::string_view(start, static_cast<size_t>(end - start));
  return count;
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

std::string columns_missing(size_t count) {
  return "列数不足: " + std::to_string(count) + "列";
}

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
    if ((b0 & 0xE0) == 0xC0)
      len = 2, code = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
      len = 3, code = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
      len = 4, code = b0 & 0x07, min = 0x10000;
    else
      return false;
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
[[gnu::always_inline]] inline std::optional<uint32_t> digits(std::string_view s, size_t& pos,
                                                             size_t max_digits) {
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
  if (*month < 1 || *month > 12 || *day < 1 || *day > ct::days_in_month(y, *month) || *hour > 23 ||
      *minute > 59 || second > 59) {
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
    case CsvFormat::Standard:
      return "Standard";
    case CsvFormat::LegacyAllMin1:
      return "LegacyAllMin1";
    case CsvFormat::TradingView:
      return "TradingView";
    case CsvFormat::ExcelExport:
      return "ExcelExport";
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

namespace {

// The line parsers write into the caller's bar and set `error` only on
// failure, so that a good line costs no copy of a result.

bool jst_into(std::string_view text, DateTime& out, std::string& error) {
  const std::string_view t = trim(text);
  const auto jst = read_jst(t);
  if (!jst) {
    error = "日時パース失敗: '" + std::string(t) + "'";
    return false;
  }
  if (jst->hour >= 9) {
    out = DateTime{jst->date, jst->hour - 9, jst->minute, jst->second};
    return true;
  }
  ct::Date before = jst->date;
  if (before.day > 1) {
    --before.day;
  } else if (before.month > 1) {
    --before.month;
    before.day = ct::days_in_month(before.year, before.month);
  } else if (before.year > kMinYear) {
    before = {before.year - 1, 12, 31};
  } else {
    error = "JST→UTC変換失敗: '" + std::string(t) + "'";
    return false;
  }
  out = DateTime{before, jst->hour + 15, jst->minute, jst->second};
  return true;
}

bool price_into(std::string_view text, Decimal& out, std::string& error) {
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
      if (auto d = Decimal::from_parts(mantissa, scale, false)) {
        out = *d;
        return true;
      }
    }
  }
  auto parsed = decimal::parse(t);
  if (!parsed) {
    error = "価格不正: '" + std::string(t) + "'";
    return false;
  }
  out = *parsed;
  return true;
}

}  // namespace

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

namespace {

bool ohlc_ok(const Decimal& open, const Decimal& high, const Decimal& low, const Decimal& close,
             std::string& error) {
  if (high < low) {
    error = "high(" + decimal::to_string(high) + ") < low(" + decimal::to_string(low) + ")";
    return false;
  }
  if (open.is_zero() && high.is_zero() && low.is_zero() && close.is_zero()) {
    error = "OHLC全て0";
    return false;
  }
  // A price outside its bar's range is what columns shifted by a thousands
  // separator give; stored, it would draw a bar that never traded.
  for (const auto& [name, price] : {std::pair<std::string_view, const Decimal&>{"open", open},
                                    std::pair<std::string_view, const Decimal&>{"close", close}}) {
    if (price < low || high < price) {
      error = std::string(name) + "(" + decimal::to_string(price) + ") が low(" +
              decimal::to_string(low) + ")〜high(" + decimal::to_string(high) + ") の範囲外";
      return false;
    }
  }
  return true;
}

/// Prices from four fields, then the bar's checks; the time is already set.
bool prices_into(std::string_view o, std::string_view h, std::string_view l, std::string_view c,
                 OhlcBar& bar, std::string& error) {
  return price_into(o, bar.open, error) && price_into(h, bar.high, error) &&
         price_into(l, bar.low, error) && price_into(c, bar.close, error) &&
         ohlc_ok(bar.open, bar.high, bar.low, bar.close, error);
}

bool standard_into(std::string_view line, OhlcBar& bar, std::string& error) {
  std::array<std::string_view, 6> f;
  const size_t n = split(line, f);
  if (n < 5) {
    error = columns_missing(n);
    return false;
  }
  if (!jst_into(strip_quotes(trim(f[0])), bar.datetime, error)) return false;
  bar.volume = n >= 6 ? parse_volume(f[5]) : 0;
  return prices_into(f[1], f[2], f[3], f[4], bar, error);
}

bool legacy_into(std::string_view line, OhlcBar& bar, std::string& error) {
  std::array<std::string_view, 7> f;
  const size_t n = split(line, f);
  if (n < 7) {
    error = columns_missing(n);
    return false;
  }
  const std::string_view date = trim(f[0]);
  const std::string_view clock = trim(f[1]);
  // Date and time joined in a stack buffer when they fit, as they always do
  // in a well-formed line.
  std::array<char, 64> small;
  std::string large;
  const size_t length = date.size() + 1 + clock.size();
  char* out = small.data();
  if (length > small.size()) {
    large.resize(length);
    out = large.data();
  }
  std::replace_copy(date.begin(), date.end(), out, '/', '-');
  out[date.size()] = ' ';
  std::copy(clock.begin(), clock.end(), out + date.size() + 1);
  if (!jst_into(std::string_view(out, length), bar.datetime, error)) return false;
  bar.volume = parse_volume(f[6]);
  return prices_into(f[2], f[3], f[4], f[5], bar, error);
}

bool tradingview_into(std::string_view line, bool has_volume_column, size_t volume_index,
                      OhlcBar& bar, std::string& error) {
  std::array<std::string_view, 5> f;
  const size_t n = split(line, f);
  if (n < 5) {
    error = columns_missing(n);
    return false;
  }
  const std::string_view stamp = trim(f[0]);
  const auto seconds = read_i64(stamp);
  if (!seconds) {
    error = "タイムスタンプ不正: '" + std::string(stamp) + "'";
    return false;
  }
  if (*seconds < kMinUnixSeconds || *seconds > kMaxUnixSeconds) {
    error = "タイムスタンプ範囲外: " + std::to_string(*seconds);
    return false;
  }
  bar.datetime = ct::from_unix_seconds(*seconds);
  bar.volume = 0;
  if (!prices_into(f[1], f[2], f[3], f[4], bar, error)) return false;
  if (has_volume_column) {
    if (auto v = field_at(line, volume_index)) bar.volume = parse_volume(*v);
  }
  return true;
}

// Fast paths for the lines nearly every file consists of: no blanks, no
// quotes, plain prices. They give up (false) on anything else, and the
// general parsers above then read the line and give its bar or error; for the
// lines they take, they give exactly the bar the general parsers give.

/// "d+(.d+)?" of at most 18 digits, ending at a comma or the end of the line.
[[gnu::always_inline]] inline bool fast_price(const char*& p, const char* end, Decimal& out) {
  uint64_t m = 0;
  const char* start = p;
  while (p != end && static_cast<unsigned>(*p - '0') < 10)
    m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  size_t n = static_cast<size_t>(p - start);
  if (n == 0) return false;
  uint32_t scale = 0;
  if (p != end && *p == '.') {
    const char* fraction = ++p;
    while (p != end && static_cast<unsigned>(*p - '0') < 10)
      m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    scale = static_cast<uint32_t>(p - fraction);
    if (scale == 0) return false;
    n += scale;
  }
  if (n > 18 || (p != end && *p != ',')) return false;
  out = *Decimal::from_parts(m, scale, false);
  return true;
}

/// Four prices from `p` (the start of the open field), the volume left to
/// the caller; `p` ends on the comma after the close or the end.
[[gnu::always_inline]] inline bool fast_prices(const char*& p, const char* end, OhlcBar& bar) {
  if (!fast_price(p, end, bar.open) || p == end) return false;
  ++p;
  if (!fast_price(p, end, bar.high) || p == end) return false;
  ++p;
  if (!fast_price(p, end, bar.low) || p == end) return false;
  ++p;
  if (!fast_price(p, end, bar.close)) return false;
  // Of one scale the mantissas compare as the values do; the rest (and every
  // refusal, for its message) goes the general way.
  const uint32_t sc = bar.open.scale();
  if (bar.high.scale() != sc || bar.low.scale() != sc || bar.close.scale() != sc) return false;
  const auto within = [&](const Decimal& p) {
    return bar.low.mantissa() <= p.mantissa() && p.mantissa() <= bar.high.mantissa();
  };
  if (bar.high.mantissa() < bar.low.mantissa() || !within(bar.open) || !within(bar.close)) {
    return false;
  }
  return !bar.high.is_zero();  // high >= low >= 0: all zero exactly when high is
}

[[gnu::always_inline]] inline int32_t fast_volume(const char* p, const char* end) {
  const char* field_end = p;
  while (field_end != end && *field_end != ',') ++field_end;
  const auto n = static_cast<size_t>(field_end - p);
  if (n > 0 && n <= 9) {
    int32_t v = 0;
    const char* q = p;
    while (q != field_end && static_cast<unsigned>(*q - '0') < 10) v = v * 10 + (*q++ - '0');
    if (q == field_end) return v;
  }
  return parse_volume(std::string_view(p, n));
}

/// The UTC time of a Japan date-time spelt in `text`; false also for the
/// first hours of year 0, whose refusal the general path words.
[[gnu::always_inline]] inline bool fast_utc(std::string_view text, DateTime& out) {
  const auto jst = read_jst(text);
  if (!jst) return false;
  if (jst->hour >= 9) {
    out = DateTime{jst->date, jst->hour - 9, jst->minute, jst->second};
    return true;
  }
  ct::Date before = jst->date;
  if (before.day > 1) {
    --before.day;
  } else if (before.month > 1) {
    --before.month;
    before.day = ct::days_in_month(before.year, before.month);
  } else {
    return false;
  }
  out = DateTime{before, jst->hour + 15, jst->minute, jst->second};
  return true;
}

bool fast_standard(std::string_view line, OhlcBar& bar) {
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* comma = p;
  while (comma != end && *comma != ',') ++comma;
  if (comma == end) return false;
  if (!fast_utc(std::string_view(p, static_cast<size_t>(comma - p)), bar.datetime)) return false;
  p = comma + 1;
  if (!fast_prices(p, end, bar)) return false;
  bar.volume = p == end ? 0 : fast_volume(p + 1, end);
  return true;
}

bool fast_legacy(std::string_view line, OhlcBar& bar) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::array<char, 32> stamp;
  size_t n = 0;
  // Date (its "/" read as "-"), one blank, time.
  for (; p != end && *p != ','; ++p) {
    if (n == 31) return false;
    stamp[n++] = *p == '/' ? '-' : *p;
  }
  if (p == end) return false;
  stamp[n++] = ' ';
  for (++p; p != end && *p != ','; ++p) {
    if (n == 32) return false;
    stamp[n++] = *p;
  }
  if (p == end || !fast_utc(std::string_view(stamp.data(), n), bar.datetime)) return false;
  ++p;
  if (!fast_prices(p, end, bar) || p == end) return false;  // the volume column is required
  bar.volume = fast_volume(p + 1, end);
  return true;
}

/// from_unix_seconds() for times mostly of the day of the one before.
DateTime utc_of(int64_t seconds) {
  thread_local int64_t cached_day = std::numeric_limits<int64_t>::min();
  thread_local ct::Date cached_date;
  const int64_t day = seconds >= 0 ? seconds / ct::kSecondsPerDay
                                   : -((-seconds + ct::kSecondsPerDay - 1) / ct::kSecondsPerDay);
  if (day != cached_day) {
    cached_day = day;
    cached_date = ct::date_from_days(day);
  }
  const auto sod = static_cast<uint32_t>(seconds - day * ct::kSecondsPerDay);
  return DateTime{cached_date, sod / 3600, sod / 60 % 60, sod % 60};
}

bool fast_tradingview(std::string_view line, bool has_volume_column, size_t volume_index,
                      OhlcBar& bar) {
  const char* p = line.data();
  const char* const end = p + line.size();
  int64_t seconds = 0;
  const char* start = p;
  while (p != end && static_cast<unsigned>(*p - '0') < 10 && p - start < 15) {
    seconds = seconds * 10 + (*p++ - '0');
  }
  if (p == start || p == end || *p != ',' || seconds > kMaxUnixSeconds) return false;
  bar.datetime = utc_of(seconds);
  ++p;
  if (!fast_prices(p, end, bar)) return false;
  bar.volume = 0;
  if (has_volume_column) {
    // `p` is on the comma before field 5; walk on to the volume column.
    for (size_t field = 5; p != end && field < volume_index; ++field) {
      for (++p; p != end && *p != ','; ++p) {
      }
    }
    if (p != end) bar.volume = fast_volume(p + 1, end);
  }
  return true;
}

bool line_into(std::string_view line, CsvFormat format, bool has_volume_column, size_t volume_index,
               OhlcBar& bar, std::string& error) {
  switch (format) {
    case CsvFormat::Standard:
      return fast_standard(line, bar) || standard_into(line, bar, error);
    case CsvFormat::ExcelExport: {
      if (line.find('"') == std::string_view::npos) {
        return fast_standard(line, bar) || standard_into(line, bar, error);
      }
      std::array<char, 256> small;
      if (line.size() <= small.size()) {
        const auto end = std::remove_copy(line.begin(), line.end(), small.begin(), '"');
        const std::string_view plain(small.data(), static_cast<size_t>(end - small.begin()));
        return fast_standard(plain, bar) || standard_into(plain, bar, error);
      }
      std::string plain(line);
      std::erase(plain, '"');
      return standard_into(plain, bar, error);
    }
    case CsvFormat::LegacyAllMin1:
      return fast_legacy(line, bar) || legacy_into(line, bar, error);
    case CsvFormat::TradingView:
      return fast_tradingview(line, has_volume_column, volume_index, bar) ||
             tradingview_into(line, has_volume_column, volume_index, bar, error);
  }
  return standard_into(line, bar, error);
}

}  // namespace

Result<OhlcBar> parse_line_with_opts(std::string_view line, CsvFormat format,
                                     bool has_volume_column, size_t volume_index) {
  OhlcBar bar;
  std::string error;
  if (!line_into(line, format, has_volume_column, volume_index, bar, error)) {
    return fail(std::move(error));
  }
  return bar;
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
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      fields.emplace_back();
    else
      fields.back() += c;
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

/// A number that orders date-times as their fields do.
inline int64_t order_key(const DateTime& t) {
  return ((int64_t{t.date.year} * 16 + t.date.month) * 32 + t.date.day) * ct::kSecondsPerDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

/// Seconds since 1970 of bar times that mostly share their date with the one
/// before.
class UnixSeconds {
 public:
  int64_t operator()(const DateTime& t) {
    if (!known_ || !(t.date == date_)) {
      date_ = t.date;
      known_ = true;
      day_start_ = ct::days_since_epoch(date_) * ct::kSecondsPerDay;
    }
    return day_start_ + t.hour * 3600 + t.minute * 60 + t.second;
  }

 private:
  bool known_ = false;
  ct::Date date_;
  int64_t day_start_ = 0;
};

/// Whether a whole-minute series this is: refuses files whose bars lie
/// seconds, several minutes or days apart.
/// The differences between consecutive bars that say what interval a file
/// holds: those of 1 to 600 seconds, and among them those near a minute.
struct Spacing {
  uint64_t kept = 0;
  uint64_t near_minute = 0;
  void add(int64_t d) {
    if (d < 1 || d > 600) return;
    ++kept;
    if (d >= 50 && d <= 70) ++near_minute;
  }
};

/// `spacing` is that of `bars`.
Result<void> check_one_minute(const std::vector<OhlcBar>& bars, const Spacing& spacing) {
  const uint64_t kept = spacing.kept;
  const uint64_t near_minute = spacing.near_minute;
  UnixSeconds seconds;
  int64_t previous = 0;
  if (kept == 0) {
    if (bars.size() == 2) return {};
    return fail(
        "1分足CSVのみ取込可能です。バー間隔が大きすぎるため、日足など別の足種と判定されました。");
  }
  if (static_cast<double>(near_minute) / static_cast<double>(kept) >= 0.5) return {};
  std::vector<int64_t> diffs;
  diffs.reserve(kept);
  previous = seconds(bars.front().datetime);
  for (size_t i = 1; i < bars.size(); ++i) {
    const int64_t t = seconds(bars[i].datetime);
    const int64_t d = t - previous;
    previous = t;
    if (d >= 1 && d <= 600) diffs.push_back(d);
  }
  const auto mid = diffs.begin() + static_cast<ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end());
  const int64_t median = *mid;
  std::string name;
  if (median >= 31)
    name = std::to_string((median + 30) / 60) + "分足";
  else if (median >= 6)
    name = std::to_string(median) + "秒足";
  else
    name = "1秒足";
  return fail("1分足CSVのみ取込可能です。データの間隔が約" + name +
              "相当のため取込できません。1秒足データの追加はティックデータ変換パイプライン（" +
              std::string(kTickConversionScript) + "）をご利用ください。");
}

std::string read_error(int err) {
  return "ファイル読み込みエラー: " + std::generic_category().message(err);
}

std::string line_too_long(uint64_t number) {
  return "ファイル読み込みエラー: " + std::to_string(number) + "行目が長すぎます（1行 " +
         std::to_string(kMaxLineBytes >> 20) + " MiB まで）";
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
    // Spreadsheet programs put a mark before "CSV UTF-8"; it would hide the
    // first line's layout and its data.
    if (number_ == 1) line = text::skip_byte_order_marks(line);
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
    // Files in time order, the common case, were measured while being read.
    if (!in_order_) {
      const auto by_time = [](const OhlcBar& a, const OhlcBar& b) {
        return order_key(a.datetime) < order_key(b.datetime);
      };
      std::stable_sort(bars.begin(), bars.end(), by_time);
      const auto last =
          std::unique(bars.begin(), bars.end(), [](const OhlcBar& a, const OhlcBar& b) {
            return order_key(a.datetime) == order_key(b.datetime);
          });
      const auto removed = static_cast<size_t>(bars.end() - last);
      bars.erase(last, bars.end());
      if (removed > 0) {
        out_.warnings.push_back("重複タイムスタンプ" + std::to_string(removed) +
                                "件を除去しました");
      }
      spacing_ = {};
      zero_volume_ = 0;
      UnixSeconds seconds;
      int64_t previous = seconds(bars.front().datetime);
      for (const auto& b : bars) {
        const int64_t t = seconds(b.datetime);
        spacing_.add(t - previous);
        previous = t;
        if (b.volume == 0) ++zero_volume_;
      }
    }
    if (bars.size() >= 2) {
      if (auto ok = check_one_minute(bars, spacing_); !ok) return fail(std::move(ok.error()));
    }
    const uint64_t zero = zero_volume_;
    if (zero > 0) out_.warnings.push_back("volume=0のバーが" + std::to_string(zero) + "件あります");
    if (out_.skipped_rows > kListedLineErrors) {
      out_.warnings.push_back("...他" + std::to_string(out_.skipped_rows - kListedLineErrors) +
                              "件のエラーを省略");
    }
    return std::move(out_);
  }

  /// The number the next line will have.
  uint64_t next_number() const { return number_ + 1; }

  void reserve(uintmax_t file_size) {
    // About one bar per 40 bytes; a file of shorter lines grows the list.
    out_.bars.reserve(static_cast<size_t>(std::min<uintmax_t>(file_size / 40 + 16, 1u << 22)));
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
    OhlcBar& bar = out_.bars.emplace_back();
    if (line_into(line, out_.detected_format, has_volume_, volume_index_, bar, error_text_)) {
      const int64_t t = seconds_(bar.datetime);
      if (out_.bars.size() > 1) {
        if (t <= previous_) in_order_ = false;
        spacing_.add(t - previous_);
      }
      previous_ = t;
      if (bar.volume == 0) ++zero_volume_;
      return;
    }
    out_.bars.pop_back();
    ++out_.skipped_rows;
    if (out_.skipped_rows <= kListedLineErrors) {
      out_.warnings.push_back("行" + std::to_string(number) + ": " + error_text_);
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
  std::string error_text_;  // of the last bad line
  // Measured while reading: valid for the bars as read while in_order_ holds.
  UnixSeconds seconds_;
  int64_t previous_ = 0;
  bool in_order_ = true;
  Spacing spacing_;
  uint64_t zero_volume_ = 0;
};

}  // namespace

Result<CsvImportResult> import_csv(const std::filesystem::path& path,
                                   std::optional<CsvFormat> format) {
  auto file = platform::regular_file::open_for_reading(path);
  if (!file) return fail("ファイル読み込みエラー: " + platform::regular_file::text_of(file.error()));
  Reader reader(format);
  struct stat st {};
  if (::fstat(file->get(), &st) == 0) reader.reserve(static_cast<uintmax_t>(st.st_size));

  // A line within one buffer is shorter than the limit; only a line carried
  // across buffers can grow past it.
  static_assert(kReadChunk <= kMaxLineBytes);
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  std::string carry;  // a line cut by the end of the buffer
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.get(), kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    if (got == 0) break;
    const auto n = static_cast<size_t>(got);
    std::string_view chunk(buffer.get(), n);
    size_t pos = 0;
    if (!carry.empty()) {
      const size_t nl = chunk.find('\n');
      const size_t more = nl == std::string_view::npos ? n : nl;
      if (carry.size() + more > kMaxLineBytes) return fail(line_too_long(reader.next_number()));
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
