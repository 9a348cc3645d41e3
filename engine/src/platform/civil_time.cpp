#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::platform::civil_time {

namespace {

using result::fail;

// Days from 0000-03-01 to 1970-01-01: the day-count arithmetic below starts
// its years on 1 March so that the leap day is the last day of a year.
constexpr int64_t kEpochShift = 719'468;
constexpr int64_t kDaysPerEra = 146'097;  // 400 Gregorian years

constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For b > 0; never forms floor_div(a, b) * b, which overflows near INT64_MIN.
constexpr int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// "00".."99" so that two digits are written with one copy.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* put2(char* out, uint32_t v) {
  out[0] = kDigitPairs[2 * v];
  out[1] = kDigitPairs[2 * v + 1];
  return out + 2;
}

// The year with at least four digits and '-' when negative. Needs 11 chars.
char* put_year(char* out, int32_t year) {
  uint32_t mag = year < 0 ? 0u - static_cast<uint32_t>(year) : static_cast<uint32_t>(year);
  if (year < 0) *out++ = '-';
  if (mag < 10'000) {
    out = put2(out, mag / 100);
    return put2(out, mag % 100);
  }
  char digits[10];
  int n = 0;
  while (mag != 0) {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  }
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_date(char* out, const Date& d) {
  out = put_year(out, d.year);
  *out++ = '-';
  out = put2(out, d.month % 100);
  *out++ = '-';
  return put2(out, d.day % 100);
}

char* put_hhmm(char* out, uint32_t hour, uint32_t minute) {
  out = put2(out, hour % 100);
  *out++ = ':';
  return put2(out, minute % 100);
}

// A UTC instant moved by `offset_seconds`, split into days and seconds of the
// day without forming unix_seconds + offset (which could overflow).
DateTime shifted(int64_t unix_seconds, int64_t offset_seconds) {
  int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  int64_t secs = floor_mod(unix_seconds, kSecondsPerDay) + offset_seconds;
  days += floor_div(secs, kSecondsPerDay);
  secs = floor_mod(secs, kSecondsPerDay);
  DateTime t;
  t.date = date_from_days(days);
  t.hour = static_cast<uint32_t>(secs / 3600);
  t.minute = static_cast<uint32_t>(secs % 3600 / 60);
  t.second = static_cast<uint32_t>(secs % 60);
  return t;
}

// Exactly `width` ASCII digits starting at `pos`, or nothing.
std::optional<uint32_t> digits_at(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// "YYYY-MM-DD" at the start of `text`, a real date.
std::optional<Date> date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = digits_at(text, 0, 4);
  const auto m = digits_at(text, 5, 2);
  const auto d = digits_at(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  return make_date(static_cast<int32_t>(*y), *m, *d);
}

// "HH:MM" at `pos`, hour 0..23 and minute 0..59; minute of day.
std::optional<uint32_t> hhmm_at(std::string_view text, size_t pos) {
  if (pos + 5 > text.size() || text[pos + 2] != ':') return std::nullopt;
  const auto h = digits_at(text, pos, 2);
  const auto m = digits_at(text, pos + 3, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

std::string quoted_error(std::string_view what, std::string_view text) {
  std::string message(what);
  message += ": ";
  message += text;
  return message;
}

constexpr std::string_view kBadDate = "日付の形式が正しくありません";
constexpr std::string_view kBadDateTime = "日時の形式が正しくありません";
constexpr std::string_view kBadTime = "時刻の形式が正しくありません";

}  // namespace

bool is_leap_year(int32_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

uint32_t days_in_month(int32_t year, uint32_t month) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid(const Date& d) {
  return d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

std::optional<Date> make_date(int32_t year, uint32_t month, uint32_t day) {
  const Date d{year, month, day};
  if (!is_valid(d)) return std::nullopt;
  return d;
}

int64_t days_since_epoch(const Date& d) {
  const int64_t m = d.month;
  const int64_t y = static_cast<int64_t>(d.year) - (m <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t year_of_era = y - era * 400;                                        // 0..399
  const int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d.day - 1;  // from 1 March
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era - kEpochShift;
}

namespace {

// A day count may come from a downloaded file or a large step, so the shift
// to the March-based count is done in 128 bits: every int64 count, and every
// int64 step from an int32-year date, gives its true date with the year cut
// to int32.
Date date_from_wide_days(__int128 days) {
  const __int128 z = days + kEpochShift;
  const __int128 q = z / kDaysPerEra;
  const auto era = static_cast<int64_t>(z % kDaysPerEra < 0 ? q - 1 : q);
  const auto day_of_era = static_cast<int64_t>(z - static_cast<__int128>(era) * kDaysPerEra);
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;  // March = 0
  const auto day = static_cast<uint32_t>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // era * 400 stays within about 2.6e16 for any 128-bit sum of two int64.
  const uint64_t year =
      static_cast<uint64_t>(year_of_era) + static_cast<uint64_t>(era) * 400 + (month <= 2 ? 1 : 0);
  return Date{static_cast<int32_t>(static_cast<uint32_t>(year)), month, day};
}

}  // namespace

Date date_from_days(int64_t days) {
  return date_from_wide_days(days);
}

uint32_t weekday(const Date& d) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  return static_cast<uint32_t>(floor_mod(days_since_epoch(d) + 3, 7));
}

uint32_t day_of_year(const Date& d) {
  return static_cast<uint32_t>(days_since_epoch(d) - days_since_epoch(Date{d.year, 1, 1}) + 1);
}

Date add_days(const Date& d, int64_t n) {
  return date_from_wide_days(static_cast<__int128>(days_since_epoch(d)) + n);
}

int64_t days_between(const Date& from, const Date& to) {
  return days_since_epoch(to) - days_since_epoch(from);
}

DateTime from_unix_seconds(int64_t unix_seconds) {
  return shifted(unix_seconds, 0);
}

int64_t to_unix_seconds(const DateTime& t) {
  return days_since_epoch(t.date) * kSecondsPerDay + static_cast<int64_t>(t.hour) * 3600 +
         static_cast<int64_t>(t.minute) * 60 + t.second;
}

DateTime jst_from_unix_seconds(int64_t unix_seconds) {
  return shifted(unix_seconds, kJstOffsetSeconds);
}

int64_t unix_seconds_from_jst(const DateTime& jst) {
  return to_unix_seconds(jst) - kJstOffsetSeconds;
}

MinuteLabel format_minute_label(const DateTime& t) {
  MinuteLabel label;
  char* out = put_date(label.chars.data(), t.date);
  *out++ = ' ';
  out = put_hhmm(out, t.hour, t.minute);
  label.size = static_cast<uint8_t>(out - label.chars.data());
  return label;
}

std::string format_date(const Date& d) {
  char buf[24];
  return std::string(buf, put_date(buf, d));
}

std::string format_date_time_minute(const DateTime& t) {
  return std::string(format_minute_label(t).view());
}

std::string format_hhmm(uint32_t minute_of_day) {
  const uint32_t hour = minute_of_day / 60;
  std::string text = hour < 100 ? std::string(2, '0') : std::to_string(hour);
  if (hour < 100) put2(text.data(), hour);
  text += ':';
  char mm[2];
  put2(mm, minute_of_day % 60);
  text.append(mm, 2);
  return text;
}

std::string format_rfc3339(int64_t unix_seconds, int32_t offset_seconds) {
  const int32_t offset_minutes = offset_seconds / 60;  // toward zero
  const DateTime local = shifted(unix_seconds, static_cast<int64_t>(offset_minutes) * 60);
  char buf[40];
  char* out = put_date(buf, local.date);
  *out++ = 'T';
  out = put_hhmm(out, local.hour, local.minute);
  *out++ = ':';
  out = put2(out, local.second);
  *out++ = offset_minutes < 0 ? '-' : '+';
  const uint32_t mag = static_cast<uint32_t>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
  out = put_hhmm(out, mag / 60, mag % 60);
  return std::string(buf, out);
}

Result<Date> parse_date(std::string_view text) {
  if (text.size() != 10) return fail(quoted_error(kBadDate, text));
  const auto d = date_prefix(text);
  if (!d) return fail(quoted_error(kBadDate, text));
  return *d;
}

Result<DateTime> parse_date_time_minute(std::string_view text) {
  if (text.size() != 16 || text[10] != ' ') return fail(quoted_error(kBadDateTime, text));
  const auto d = date_prefix(text);
  const auto minute_of_day = hhmm_at(text, 11);
  if (!d || !minute_of_day) return fail(quoted_error(kBadDateTime, text));
  return DateTime{*d, *minute_of_day / 60, *minute_of_day % 60, 0};
}

Result<uint32_t> parse_hhmm(std::string_view text) {
  if (text.size() != 5) return fail(quoted_error(kBadTime, text));
  const auto minute_of_day = hhmm_at(text, 0);
  if (!minute_of_day) return fail(quoted_error(kBadTime, text));
  return *minute_of_day;
}

Result<int64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest whole text adds "Z".
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't') || text[16] != ':') {
    return fail(quoted_error(kBadDateTime, text));
  }
  const auto d = date_prefix(text);
  const auto minute_of_day = hhmm_at(text, 11);
  const auto second = digits_at(text, 17, 2);
  // Second 60 is a leap second; it reads as the second after :59, which the
  // arithmetic below gives.
  if (!d || !minute_of_day || !second || *second > 60) {
    return fail(quoted_error(kBadDateTime, text));
  }
  size_t pos = 19;
  if (text[pos] == '.') {
    const size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first) return fail(quoted_error(kBadDateTime, text));
  }
  int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset_seconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-')) {
    const auto offset_minutes = hhmm_at(zone, 1);
    if (!offset_minutes) return fail(quoted_error(kBadDateTime, text));
    offset_seconds = static_cast<int64_t>(*offset_minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail(quoted_error(kBadDateTime, text));
  }
  const DateTime local{*d, *minute_of_day / 60, *minute_of_day % 60, *second};
  return to_unix_seconds(local) - offset_seconds;
}

}  // namespace zu225_vavivavu::platform::civil_time
