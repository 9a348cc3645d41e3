#pragma once
// Proleptic Gregorian dates and times of day, UTC seconds and the fixed Japan
// offset. Nothing here reads the process's time zone: Japan has no daylight
// saving, so Japan time is always UTC + 32,400 s.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::platform::civil_time {

using result::Result;

inline constexpr int64_t kJstOffsetSeconds = 32'400;
inline constexpr int64_t kSecondsPerDay = 86'400;

/// A calendar date. `month` is 1..12, `day` 1..31; use make_date() or
/// is_valid() for dates that come from outside.
struct Date {
  int32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

/// A date with a time of day (hour 0..23, minute 0..59, second 0..59).
struct DateTime {
  Date date;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
};

bool is_leap_year(int32_t year);
uint32_t days_in_month(int32_t year, uint32_t month);
bool is_valid(const Date& d);
/// The date, or nothing when the fields do not name a real day.
std::optional<Date> make_date(int32_t year, uint32_t month, uint32_t day);

/// Days since 1970-01-01 (negative before it).
int64_t days_since_epoch(const Date& d);
/// The inverse of days_since_epoch(). Requires the result's year to fit int32
/// (a day count beyond that gives a wrapped year, never undefined behaviour).
Date date_from_days(int64_t days);
/// Monday 0 .. Sunday 6.
uint32_t weekday(const Date& d);
/// 1 for 1 January.
uint32_t day_of_year(const Date& d);
/// Any n: a step past the int32 years gives a wrapped year, as
/// date_from_days() does.
Date add_days(const Date& d, int64_t n);
/// Days from `from` to `to` (positive when `to` is later).
int64_t days_between(const Date& from, const Date& to);

/// The UTC date-time of `unix_seconds` (seconds since 1970-01-01 00:00 UTC).
DateTime from_unix_seconds(int64_t unix_seconds);
int64_t to_unix_seconds(const DateTime& t);
/// Japan date-time of a UTC instant.
DateTime jst_from_unix_seconds(int64_t unix_seconds);
/// UTC instant of a Japan date-time.
int64_t unix_seconds_from_jst(const DateTime& jst);

/// A bar label "%Y-%m-%d %H:%M" in a fixed buffer: no heap allocation.
/// Years 0..9999 (every bar time) give 16 characters; the buffer also holds
/// any other 32-bit year, so a corrupt time still gives a readable label.
struct MinuteLabel {
  std::array<char, 24> chars{};
  uint8_t size = 0;
  std::string_view view() const { return {chars.data(), size}; }
};
/// Never allocates and never reads the process's time zone.
MinuteLabel format_minute_label(const DateTime& t);

// Years outside 0..9999 are written with at least four digits and a leading
// '-' when negative ("-0044-03-15", "12345-01-01").
std::string format_date(const Date& d);                  // "%Y-%m-%d"
std::string format_date_time_minute(const DateTime& t);  // "%Y-%m-%d %H:%M"
/// "%H:%M"; requires minute_of_day 0..1439 (larger values show hours past 23).
std::string format_hhmm(uint32_t minute_of_day);
/// RFC 3339 with seconds and a numeric offset, e.g. "2024-11-05T08:45:00+09:00".
/// The offset is cut to whole minutes (RFC 3339 has no offset seconds); the
/// local time shown uses that same offset, so the text names the instant.
/// Requires |offset_seconds| < 86,400.
std::string format_rfc3339(int64_t unix_seconds, int32_t offset_seconds);

/// "%Y-%m-%d": four-digit year, two-digit month and day, a real date.
Result<Date> parse_date(std::string_view text);
/// "%Y-%m-%d %H:%M".
Result<DateTime> parse_date_time_minute(std::string_view text);
/// "%H:%M" as minute of day 0..1439.
Result<uint32_t> parse_hhmm(std::string_view text);
/// An RFC 3339 date-time "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)" ('t' and 'z'
/// also accepted); the UTC instant in seconds (fractions of a second dropped).
/// A leap second :60 reads as the second after :59.
Result<int64_t> parse_rfc3339(std::string_view text);

}  // namespace zu225_vavivavu::platform::civil_time
