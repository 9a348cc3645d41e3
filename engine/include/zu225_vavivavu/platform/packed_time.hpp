#pragma once
// Japan times packed into one decimal integer, the key that replay events,
// journals and 1-second bars are ordered and matched by: `i14` is
// YYYYMMDDhhmmss, `i12` is YYYYMMDDhhmm (an i14 / 100). Every conversion of
// the packed forms lives here; the floors above only forward to it.
//
// Within one form a packed time compares as an integer compares, and an i12
// compares with an i14 as i12 * 100 does.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::platform::packed_time {

/// The years a packed time may name: those its four-digit year field holds.
/// Bar labels, the chart's minute texts and trade-journal dates are all
/// written in four digits, and civil_time::Date holds every one of them.
inline constexpr int64_t kFirstYear = 0;
inline constexpr int64_t kLastYear = 9999;
/// A 1-second bar's second is not before this year: the bar builders refuse
/// earlier ones, a stored bar second being a Unix second.
inline constexpr int64_t kFirstBarYear = 1970;

/// The digits of a packed time, as division gives them: every int64 splits,
/// and nothing is checked (a negative value gives negative fields).
struct Fields {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  friend constexpr bool operator==(const Fields&, const Fields&) = default;
};

constexpr Fields split_i14(int64_t i14) {
  return {i14 / 10'000'000'000, i14 / 100'000'000 % 100, i14 / 1'000'000 % 100,
          i14 / 10'000 % 100,   i14 / 100 % 100,         i14 % 100};
}
/// The second is 0.
constexpr Fields split_i12(int64_t i12) {
  return {
      i12 / 100'000'000, i12 / 1'000'000 % 100, i12 / 10'000 % 100, i12 / 100 % 100, i12 % 100, 0};
}

constexpr Fields fields_of(const civil_time::DateTime& t) {
  return {t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second};
}

/// Requires fields whose packed form fits int64 (every valid one does).
constexpr int64_t pack_i14(const Fields& f) {
  return f.year * 10'000'000'000 + f.month * 100'000'000 + f.day * 1'000'000 + f.hour * 10'000 +
         f.minute * 100 + f.second;
}
/// The second is dropped.
constexpr int64_t pack_i12(const Fields& f) {
  return f.year * 100'000'000 + f.month * 1'000'000 + f.day * 10'000 + f.hour * 100 + f.minute;
}

/// The minute an i14 falls in, as an i12.
constexpr int64_t minute_of_i14(int64_t i14) {
  return i14 / 100;
}
/// The first second of an i12 minute.
constexpr int64_t i14_of_minute(int64_t i12) {
  return i12 * 100;
}
/// The second of the minute of an i14.
constexpr int64_t second_of_i14(int64_t i14) {
  return i14 % 100;
}
/// The Japan date YYYYMMDD of an i14.
constexpr int64_t date_of_i14(int64_t i14) {
  return i14 / 1'000'000;
}
/// The time of day hhmm of an i14.
constexpr int64_t hhmm_of_i14(int64_t i14) {
  return i14 / 100 % 10'000;
}
/// The Japan date YYYYMMDD of an i12.
constexpr int64_t date_of_i12(int64_t i12) {
  return i12 / 10'000;
}
/// The i12 of a date YYYYMMDD at a time of day hhmm.
constexpr int64_t i12_of_date(int64_t yyyymmdd, int64_t hhmm) {
  return yyyymmdd * 10'000 + hhmm;
}

/// A real proleptic Gregorian date with hour 0..23, minute and second 0..59,
/// of any year an int64 holds.
bool is_real(const Fields& f);
/// is_real() with a year from kFirstYear to kLastYear.
bool is_valid(const Fields& f);
bool is_valid_i14(int64_t i14);
bool is_valid_i12(int64_t i12);
/// A valid i14 from kFirstBarYear on: the second a 1-second bar may carry.
bool is_bar_time_i14(int64_t i14);

/// The Japan date-time a valid packed time names, else nothing.
std::optional<civil_time::DateTime> jst_of_i14(int64_t i14);
std::optional<civil_time::DateTime> jst_of_i12(int64_t i12);
/// The UTC date-time of a valid packed Japan time, else nothing.
std::optional<civil_time::DateTime> utc_of_i14(int64_t i14);
std::optional<civil_time::DateTime> utc_of_i12(int64_t i12);

/// A Japan date-time packed. Unsigned arithmetic: a year beyond the packed
/// form's range wraps instead of overflowing.
constexpr int64_t i14_of_jst(const civil_time::DateTime& jst) {
  return static_cast<int64_t>(
      static_cast<uint64_t>(static_cast<int64_t>(jst.date.year)) * 10'000'000'000ULL +
      uint64_t{jst.date.month} * 100'000'000ULL + uint64_t{jst.date.day} * 1'000'000ULL +
      uint64_t{jst.hour} * 10'000ULL + uint64_t{jst.minute} * 100ULL + jst.second);
}
constexpr int64_t i12_of_jst(const civil_time::DateTime& jst) {
  return static_cast<int64_t>(
      static_cast<uint64_t>(static_cast<int64_t>(jst.date.year)) * 100'000'000ULL +
      uint64_t{jst.date.month} * 1'000'000ULL + uint64_t{jst.date.day} * 10'000ULL +
      uint64_t{jst.hour} * 100ULL + jst.minute);
}
/// The Japan time of a UTC time packed as YYYYMMDDhhmmss
/// (year * 10^10 + month * 10^8 + day * 10^6 + hour * 10^4 + minute * 100 +
/// second).
int64_t utc_to_jst_datetime_i14(const civil_time::DateTime& utc);
/// The same as YYYYMMDDhhmm (the second dropped).
int64_t utc_to_jst_datetime_i12(const civil_time::DateTime& utc);

/// The Japan fields of a UTC second, for any int64 (the year as wide as it
/// comes: a stored 1-second record may hold any second).
Fields jst_fields_of_utc_seconds(int64_t utc_seconds);
/// pack_i14() for any fields: a packed form beyond int64 gives the int64
/// limit of its sign, so the result never decreases as the time grows.
int64_t pack_i14_saturated(const Fields& f);
/// The i14 of a UTC second, defined for every int64 (saturated as above).
int64_t utc_seconds_to_i14(int64_t utc_seconds);
/// The UTC second of a packed Japan time whose fields are real (is_real(),
/// any year whose second fits int64), else nothing.
std::optional<int64_t> i14_to_utc_seconds(int64_t i14);
std::optional<int64_t> i12_to_utc_seconds(int64_t i12);

/// Minutes from 1970-01-01 00:00 UTC to the start of a valid i12 minute
/// (negative before it), else nothing; the minute count is what adding
/// minutes to a packed time steps through.
std::optional<int64_t> minute_count_of_i12(int64_t i12);
/// The Japan minute `count` minutes after 1970-01-01 00:00 UTC, as an i12.
/// Requires a count whose year fits int32.
int64_t i12_of_minute_count(int64_t count);
/// The valid i12 `minutes` later (earlier when negative), else nothing.
std::optional<int64_t> add_minutes_i12(int64_t i12, int64_t minutes);

/// A label in a fixed buffer: no heap allocation.
struct Label {
  // Room for any fields: a 20-character year and five 20-character fields.
  std::array<char, 128> chars{};
  uint8_t size = 0;
  std::string_view view() const { return {chars.data(), size}; }
};
/// "YYYY-MM-DD hh:mm" of the fields (the second ignored) and
/// "YYYY-MM-DD hh:mm:ss". Each field is written as it splits: two digits for
/// 0..99, more or a '-' otherwise; the year with at least four digits, after
/// a '-' when negative (as civil_time::format_date writes years). A valid
/// time gives 16 or 19 characters.
Label minute_label(const Fields& f);
Label second_label(const Fields& f);
/// second_label() written at `out`; gives the end. Requires room for it: 19
/// characters for a valid time, and 1 more per digit of a year beyond four
/// (a decoded second of any int64 needs at most 28).
char* write_second_label(const Fields& f, char* out);
std::string minute_text_i12(int64_t i12);
std::string minute_text_i14(int64_t i14);
std::string second_text_i14(int64_t i14);

namespace detail {
// "00" to "99": a field of two digits is one look-up instead of a division
// by ten and its remainder.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace detail

/// Writes "YYYY-MM-DD hh:mm" of `i12` into out[0..15], in constant
/// expressions too; requires a valid i12 (its fields two digits each, the
/// year four).
constexpr void write_minute_label(int64_t i12, char* out /* 16 bytes */) {
  // Outside twelve digits a field may be negative or wider than two: those
  // are written digit by digit, as they always were.
  if (i12 < 0 || i12 >= 1'000'000'000'000) {
    const auto digits = [out](int at, int64_t v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    const Fields f = split_i12(i12);
    digits(0, f.year / 100);
    digits(2, f.year % 100);
    out[4] = '-';
    digits(5, f.month);
    out[7] = '-';
    digits(8, f.day);
    out[10] = ' ';
    digits(11, f.hour);
    out[13] = ':';
    digits(14, f.minute);
    return;
  }
  const auto two = [out](int at, int64_t v) {
    out[at] = detail::kDigitPairs[2 * v];
    out[at + 1] = detail::kDigitPairs[2 * v + 1];
  };
  // Two halves of six digits, split apart: the labels of a run's trades are
  // written by the tens of thousands, and each division waits on the last.
  const int64_t year_month = i12 / 1'000'000;
  const int64_t day_clock = i12 - year_month * 1'000'000;
  const int64_t year = year_month / 100;
  const int64_t century = year / 100;
  const int64_t day = day_clock / 10'000;
  const int64_t clock = day_clock - day * 10'000;
  const int64_t hour = clock / 100;
  two(0, century);
  two(2, year - century * 100);
  out[4] = '-';
  two(5, year_month - year * 100);
  out[7] = '-';
  two(8, day);
  out[10] = ' ';
  two(11, hour);
  out[13] = ':';
  two(14, clock - hour * 100);
}

}  // namespace zu225_vavivavu::platform::packed_time
