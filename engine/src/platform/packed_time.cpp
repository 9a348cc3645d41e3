/*
 * Converts between JST times packed as decimal digits, UTC times and text labels. The conversions
 * that go through civil_time first split the number and require is_valid, which bounds the year.
 * The wide ones between seconds and packed values ask at most for is_real and use the 64-bit day
 * arithmetic below, so they also cover years civil_time cannot hold. The label writers check
 * nothing and print whatever the fields contain.
 */
#include "zu225_vavivavu/platform/packed_time.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace zu225_vavivavu::platform::packed_time {

namespace ct = civil_time;

namespace {

// ---- proleptic Gregorian arithmetic on 64-bit years ----
// A stored 1-second record may hold any int64 second, whose year is far
// outside what civil_time's 32-bit dates hold, so the wide forms below do
// their day arithmetic here.

constexpr int64_t kDaysPerEra = 146'097;
constexpr int64_t kEpochShift = 719'468;  // days from 0000-03-01 to 1970-01-01

// Rounds toward minus infinity, where plain division rounds toward zero: -1 over 400 gives -1, not
// 0. Dates before year 0 need this to land in the right era.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

// Counts years from 1 March so that the leap day comes last and month lengths follow one formula.
// Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January; the
// year is 369 + 1600 + 1 = 1970.
Civil civil_from_days(int64_t days) {
  const int64_t z = days + kEpochShift;
  const int64_t era = floor_div(z, kDaysPerEra);
  const int64_t doe = z - era * kDaysPerEra;  // 0..146096
  // Takes the leap days out of doe before dividing by 365; otherwise the last days of a long run
  // of years would spill into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;  // March = 0
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Inverse of civil_from_days. January and February belong to the year that began the previous
// March, hence the year step.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;  // 0..399
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kEpochShift;
}

// The month is checked before it indexes the table.
bool is_real_date(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Only for real fields (is_real()): the year then keeps the day count far
// inside int64.
int64_t utc_seconds_of_real(const Fields& f) {
  // The fields are JST, so the offset comes off at the end: 1970-01-01 09:00:00 gives 0.
  return days_from_civil(f.year, f.month, f.day) * ct::kSecondsPerDay + f.hour * 3600 +
         f.minute * 60 + f.second - ct::kJstOffsetSeconds;
}

// The caller must have passed is_valid first, because the narrowing casts would silently wrap a
// negative or huge field.
ct::DateTime date_time_of_valid(const Fields& f) {
  return {
      {static_cast<int32_t>(f.year), static_cast<uint32_t>(f.month), static_cast<uint32_t>(f.day)},
      static_cast<uint32_t>(f.hour),
      static_cast<uint32_t>(f.minute),
      static_cast<uint32_t>(f.second)};
}

// Writes two digits for 0 to 99. Other values are written in full, up to 20 characters with the
// sign, so that bad fields stay visible; the buffer must have room for them.
char* put_field(char* out, int64_t v) {
  if (v >= 0 && v <= 99) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
  }
  return std::to_chars(out, out + 20, v).ptr;
}

// Pads to at least four digits after the sign: 7 becomes 0007 and -5 becomes -0005.
char* put_year(char* out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    out = put_field(out, year / 100);
    return put_field(out, year % 100);
  }
  if (year < 0) *out++ = '-';
  // Negated as unsigned, since the smallest int64 has no positive counterpart.
  const uint64_t magnitude =
      year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  for (auto n = end - digits; n < 4; ++n) *out++ = '0';
  return std::copy(static_cast<const char*>(digits), end, out);
}

char* put_minute_label(char* out, const Fields& f) {
  out = put_year(out, f.year);
  *out++ = '-';
  out = put_field(out, f.month);
  *out++ = '-';
  out = put_field(out, f.day);
  *out++ = ' ';
  out = put_field(out, f.hour);
  *out++ = ':';
  return put_field(out, f.minute);
}

}  // namespace

// Leaves the year unbounded, which is the difference from is_valid. A second of 60 is refused.
bool is_real(const Fields& f) {
  return is_real_date(f.year, f.month, f.day) && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 &&
         f.minute <= 59 && f.second >= 0 && f.second <= 59;
}

bool is_valid(const Fields& f) {
  return f.year >= kFirstYear && f.year <= kLastYear && is_real(f);
}

bool is_valid_i14(int64_t i14) {
  return is_valid(split_i14(i14));
}

bool is_valid_i12(int64_t i12) {
  return is_valid(split_i12(i12));
}

// Bar times have their own lower bound on the year, on top of the general check.
bool is_bar_time_i14(int64_t i14) {
  const Fields f = split_i14(i14);
  return f.year >= kFirstBarYear && is_valid(f);
}

std::optional<ct::DateTime> jst_of_i14(int64_t i14) {
  const Fields f = split_i14(i14);
  if (!is_valid(f)) return std::nullopt;
  return date_time_of_valid(f);
}

std::optional<ct::DateTime> jst_of_i12(int64_t i12) {
  const Fields f = split_i12(i12);
  if (!is_valid(f)) return std::nullopt;
  return date_time_of_valid(f);
}

std::optional<ct::DateTime> utc_of_i14(int64_t i14) {
  const auto jst = jst_of_i14(i14);
  if (!jst) return std::nullopt;
  // from_unix_seconds gives UTC because unix_seconds_from_jst has already removed the offset.
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(*jst));
}

std::optional<ct::DateTime> utc_of_i12(int64_t i12) {
  const auto jst = jst_of_i12(i12);
  if (!jst) return std::nullopt;
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(*jst));
}

int64_t utc_to_jst_datetime_i14(const ct::DateTime& utc) {
  return i14_of_jst(ct::jst_from_unix_seconds(ct::to_unix_seconds(utc)));
}

int64_t utc_to_jst_datetime_i12(const ct::DateTime& utc) {
  return i12_of_jst(ct::jst_from_unix_seconds(ct::to_unix_seconds(utc)));
}

Fields jst_fields_of_utc_seconds(int64_t utc_seconds) {
  // The shift is done in 128 bits: a record may hold a second near the
  // int64 limit.
  const __int128 j = static_cast<__int128>(utc_seconds) + ct::kJstOffsetSeconds;
  __int128 d = j / ct::kSecondsPerDay;
  __int128 r = j % ct::kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 needs one day borrowed. For -32401 the
  // shifted value is -1; r becomes 86399 and d becomes -1, giving 1969-12-31 23:59:59.
  if (r < 0) {
    r += ct::kSecondsPerDay;
    d -= 1;
  }
  const auto sod = static_cast<int64_t>(r);
  const Civil c = civil_from_days(static_cast<int64_t>(d));
  return {c.year, c.month, c.day, sod / 3600, sod % 3600 / 60, sod % 60};
}

// Places the fields side by side as digits: 2024-01-02 03:04:05 becomes 20240102030405. The sum is
// made in 128 bits because a year above about 922 million no longer fits int64. Such a result is
// clamped and does not split back into the same fields.
int64_t pack_i14_saturated(const Fields& f) {
  const __int128 packed =
      static_cast<__int128>(f.year) * 10'000'000'000LL +
      static_cast<__int128>(f.month) * 100'000'000 + static_cast<__int128>(f.day) * 1'000'000 +
      static_cast<__int128>(f.hour) * 10'000 + static_cast<__int128>(f.minute) * 100 + f.second;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(packed, kMin, kMax));
}

int64_t utc_seconds_to_i14(int64_t utc_seconds) {
  return pack_i14_saturated(jst_fields_of_utc_seconds(utc_seconds));
}

std::optional<int64_t> i14_to_utc_seconds(int64_t i14) {
  const Fields f = split_i14(i14);
  // Uses is_real rather than is_valid, so years outside the civil_time range still convert. An i14
  // has at most about 922 million as its year, which keeps the seconds inside int64.
  if (!is_real(f)) return std::nullopt;
  return utc_seconds_of_real(f);
}

std::optional<int64_t> i12_to_utc_seconds(int64_t i12) {
  // An i12's year stays below 10^11, so its second still fits int64.
  const Fields f = split_i12(i12);
  if (!is_real(f)) return std::nullopt;
  return utc_seconds_of_real(f);
}

std::optional<int64_t> minute_count_of_i12(int64_t i12) {
  const auto jst = jst_of_i12(i12);
  if (!jst) return std::nullopt;
  // An i12 carries no seconds and the JST offset is whole hours, so the division is exact, also
  // before 1970.
  return ct::unix_seconds_from_jst(*jst) / 60;
}

// Does no range check: `count` must lie within the years civil_time can represent, as
// add_minutes_i12 ensures.
int64_t i12_of_minute_count(int64_t count) {
  return i12_of_jst(ct::jst_from_unix_seconds(count * 60));
}

std::optional<int64_t> add_minutes_i12(int64_t i12, int64_t minutes) {
  const auto count = minute_count_of_i12(i12);
  if (!count) return std::nullopt;
  // The bounds keep every step inside the packed years, so that no large
  // `minutes` reaches the conversion back.
  const int64_t first =
      (ct::days_since_epoch({0, 1, 1}) * ct::kSecondsPerDay - ct::kJstOffsetSeconds) / 60;
  const int64_t end =
      (ct::days_since_epoch({10'000, 1, 1}) * ct::kSecondsPerDay - ct::kJstOffsetSeconds) / 60;
  int64_t moved = 0;
  // The overflow test stands first, so the bounds are compared only with a sum that did not wrap.
  if (__builtin_add_overflow(*count, minutes, &moved) || moved < first || moved >= end) {
    return std::nullopt;
  }
  return i12_of_minute_count(moved);
}

Label minute_label(const Fields& f) {
  Label label;
  const char* end = put_minute_label(label.chars.data(), f);
  label.size = static_cast<uint8_t>(end - label.chars.data());
  return label;
}

// Returns the position after the last character and writes no terminator. Ordinary fields take 19
// characters.
char* write_second_label(const Fields& f, char* out) {
  out = put_minute_label(out, f);
  *out++ = ':';
  return put_field(out, f.second);
}

Label second_label(const Fields& f) {
  Label label;
  const char* end = write_second_label(f, label.chars.data());
  label.size = static_cast<uint8_t>(end - label.chars.data());
  return label;
}

// The value is not validated, so a malformed i12 yields odd text rather than an error.
std::string minute_text_i12(int64_t i12) {
  return std::string(minute_label(split_i12(i12)).view());
}

std::string minute_text_i14(int64_t i14) {
  return std::string(minute_label(split_i14(i14)).view());
}

std::string second_text_i14(int64_t i14) {
  return std::string(second_label(split_i14(i14)).view());
}

}  // namespace zu225_vavivavu::platform::packed_time
