#pragma once
// Calendar facts strategies and statistics look at, beside the exchange
// calendar: US market holidays, SQ (special quotation) days and their eves,
// a tag byte for any instant, and the holiday-trading and US-holiday entry
// filters.
//
// The built-in tables cover 2023 to 2026 only. Outside them a tag says no more
// than "not covered" and the entry filter skips every entry, so a request that
// uses the filter must pass us_holiday_coverage_error() first; otherwise
// entries would vanish without a word.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::market_calendar {

using platform::civil_time::Date;
using platform::result::Result;

inline constexpr int32_t kFirstCoveredYear = 2023;
inline constexpr int32_t kLastCoveredYear = 2026;

// Bits of the calendar tag.
inline constexpr uint8_t kTagHolidayTrading = 0x01;   // session of a holiday-trading day
inline constexpr uint8_t kTagUsDayBefore = 0x02;      // day session on a US holiday
inline constexpr uint8_t kTagUsNight = 0x04;          // night session opening on a US holiday
inline constexpr uint8_t kTagUsDayAfter = 0x08;       // day session of the first trading day after
inline constexpr uint8_t kTagSqEveNight = 0x10;       // night session running into an SQ morning
inline constexpr uint8_t kTagSqDay = 0x20;            // day session of an SQ date
inline constexpr uint8_t kTagOutsideCoverage = 0x80;  // no other bit is then set

/// The built-in US market holidays, 2023 to 2026 (41 dates).
std::set<Date> us_holidays();

struct UsHolidays {
  std::set<Date> dates = us_holidays();
  int32_t first_year = kFirstCoveredYear;
  int32_t last_year = kLastCoveredYear;

  bool contains(Date date) const;
  /// 2 outside the covered years, else 1 for a US holiday and 0 otherwise.
  uint8_t mark(Date date) const;
  /// Canonical text of the list for cache keys: "us2023-2026" followed by
  /// "+YYYY-MM-DD" for every date in ascending order. Text, not a hash.
  std::string digest() const;
};

/// The second Friday of a month; nothing only for a month outside 1 to 12.
std::optional<Date> second_friday(int32_t year, uint32_t month);
/// The second Friday when it is a business day, else the nearest business day
/// before it within 13 days. Holiday trading does not count here: an SQ on a
/// national holiday moves earlier even when the exchange trades that day.
std::optional<Date> sq_date(int32_t year, uint32_t month);

/// Which entries a holiday filter keeps, read once from its text: "only"
/// (exactly) keeps those in a holiday-trading session, any other text throws
/// them away. Made from the text wherever the filter is, so no entry compares
/// the mode's text.
struct HolidayEntryFilterMode {
  bool keeps_only = false;

  constexpr HolidayEntryFilterMode() = default;
  constexpr HolidayEntryFilterMode(std::string_view text) : keeps_only(text == "only") {}
  constexpr HolidayEntryFilterMode(const char* text)
      : HolidayEntryFilterMode(std::string_view(text)) {}
  HolidayEntryFilterMode(const std::string& text)
      : HolidayEntryFilterMode(std::string_view(text)) {}

  /// The same meaning: "exclude" equals every text but "only".
  friend constexpr bool operator==(HolidayEntryFilterMode, HolidayEntryFilterMode) = default;
};

/// Whether an entry falls in a session of one of the exchange's
/// holiday-trading days. Mode "only" (exactly) keeps just those entries; any
/// other mode throws them away. Input that cannot be read never causes a skip.
struct HolidayEntryFilter {
  HolidayEntryFilterMode mode;
  /// A copy of the calendar's holiday-trading days; its closed days play no part.
  std::set<Date> holiday_trading_dates;

  HolidayEntryFilter(std::string_view mode, const tv_rules::HolidayCalendar& calendar);

  /// `entry` is a Japan time "%Y-%m-%d %H:%M", possibly with more behind. A
  /// time before 06:00 belongs to the night session opened the day before, so
  /// it counts for that day. A text too short or without a readable date
  /// gives false in every mode.
  bool should_skip(std::string_view entry) const;
  /// The same judgement of an entry at a packed Japan minute YYYYMMDDhhmm,
  /// read from its digits: a valid minute gives what its label gives to
  /// should_skip(). A minute that is not valid gives false in every mode.
  bool should_skip_minute(int64_t i12) const;
};

/// The tables behind the tag. Built whole on construction from the built-in
/// lists and the exchange calendar; immutable afterwards.
struct CalendarRules {
  /// Mode "only", so that not skipping means a holiday-trading session.
  HolidayEntryFilter holiday_filter;
  UsHolidays us_holidays;
  /// For each US holiday, the first Japanese trading day after it, where it
  /// follows with no normal US session in between.
  std::set<Date> us_next_trading_days;
  std::set<Date> sq_dates;
  /// The last trading day before each SQ date.
  std::set<Date> sq_eves;
  std::pair<int32_t, int32_t> covered_years{kFirstCoveredYear, kLastCoveredYear};

  CalendarRules();

  std::pair<int32_t, int32_t> years() const { return covered_years; }
  /// The tag byte of an instant (UTC seconds since 1970). Never fails: an
  /// instant whose session date lies outside the covered years gives 0x80.
  uint8_t tag_at(int64_t utc_seconds) const;
};

/// Tags a long run of instants: the tag depends only on the Japan day and on
/// which of four parts of the day an instant falls in, so it remembers the
/// last answer.
struct CalendarTagger {
  struct Memo {
    int64_t jst_day = 0;
    uint8_t time_class = 0;
    uint8_t tag = 0;
  };

  CalendarRules rules;
  std::optional<Memo> memo;

  uint8_t tag(int64_t utc_seconds);
};

/// Bits of a bar starting at `utc_seconds` and lasting `minutes`: 1 for a bar
/// of the night session, 2 for one that starts in the last five minutes of a
/// session up to its closing minute and does not reach past the next open.
uint8_t session_bits(int64_t utc_seconds, uint32_t minutes);

/// The canonical parts "day_before", "night", "day_after", in that order,
/// that the list names exactly; anything else and repeats are dropped.
std::vector<std::string> canonical_us_parts(const std::vector<std::string>& parts);

/// The tag bits of the named parts; refuses an empty list and the first text
/// that is not exactly a part's name.
Result<uint8_t> us_parts_mask(const std::vector<std::string>& parts);

/// Skips entries in the chosen parts of US holidays (mode "exclude") or keeps
/// only those (mode "only").
struct UsHolidayEntryFilter {
  CalendarRules rules;
  bool only = false;
  uint8_t parts_mask = 0;

  /// Refuses a mode other than exactly "exclude" or "only", then an empty or
  /// unreadable list of parts, with the user's message.
  static Result<UsHolidayEntryFilter> create(std::string_view mode,
                                             const std::vector<std::string>& parts);

  /// `entry` is a Japan time "%Y-%m-%d %H:%M" (more may follow). An entry that
  /// does not read, or that lies outside the covered years, is skipped in
  /// both modes.
  bool should_skip(std::string_view entry) const;
};

/// The message refusing a US-holiday filter over a period the tables do not
/// cover, or nothing. The end is judged first.
std::optional<std::string> us_holiday_coverage_error(Date start, Date end);

}  // namespace zu225_vavivavu::models::market_calendar
