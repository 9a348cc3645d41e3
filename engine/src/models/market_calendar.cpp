/*
 * Maps instants and entry times to Japanese trading sessions, then decides how those sessions
 * relate to US closures, SQ dates and trading on Japanese holidays. The rules constructor
 * precomputes date sets, so that tagging an instant is a Japan-time conversion followed by set
 * lookups. Two filters turn the results into skip decisions: the US one goes through the tag bits,
 * while the holiday one tests its own date set and also supplies one of those tags. The two
 * disagree on purpose about which date 06:00 belongs to, so their boundaries cannot be merged.
 */
#include "zu225_vavivavu/models/market_calendar.hpp"

#include <climits>

#include "zu225_vavivavu/models/session.hpp"
#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::models::market_calendar {

namespace ct = platform::civil_time;
namespace pt = platform::packed_time;
namespace tv = tv_rules;
using platform::result::fail;

namespace {

// NYSE full-day closures as published for each year.
constexpr Date kUsHolidays[] = {
    // 2023
    {2023, 1, 2},
    {2023, 1, 16},
    {2023, 2, 20},
    {2023, 4, 7},
    {2023, 5, 29},
    {2023, 6, 19},
    {2023, 7, 4},
    {2023, 9, 4},
    {2023, 11, 23},
    {2023, 12, 25},
    // 2024
    {2024, 1, 1},
    {2024, 1, 15},
    {2024, 2, 19},
    {2024, 3, 29},
    {2024, 5, 27},
    {2024, 6, 19},
    {2024, 7, 4},
    {2024, 9, 2},
    {2024, 11, 28},
    {2024, 12, 25},
    // 2025 (9 January: national day of mourning)
    {2025, 1, 1},
    {2025, 1, 9},
    {2025, 1, 20},
    {2025, 2, 17},
    {2025, 4, 18},
    {2025, 5, 26},
    {2025, 6, 19},
    {2025, 7, 4},
    {2025, 9, 1},
    {2025, 11, 27},
    {2025, 12, 25},
    // 2026
    {2026, 1, 1},
    {2026, 1, 19},
    {2026, 2, 16},
    {2026, 4, 3},
    {2026, 5, 25},
    {2026, 6, 19},
    {2026, 7, 3},
    {2026, 9, 7},
    {2026, 11, 26},
    {2026, 12, 25},
};

constexpr int64_t kSecondsPerDay = ct::kSecondsPerDay;
constexpr int64_t kDayFirstMinute = 361;    // 06:01
constexpr int64_t kNightFirstMinute = 960;  // 16:00
constexpr int64_t kNightLastMinute = 360;   // 06:00, counted to the night before
// The same boundaries as the minute constants, in seconds. The tagger's time classes rest on these
// and tag_at on the minutes, so both sets must move together.
constexpr int64_t kSecond0600 = 21'600;
constexpr int64_t kSecond0601 = 21'660;
constexpr int64_t kSecond1600 = 57'600;
// How far the SQ and trading-day searches look.
constexpr int64_t kSearchDays = 14;

// Weekdays count from Monday as 0, so a value of 5 or more is a weekend.
constexpr uint32_t kSaturday = 5;

/// A UTC instant as a Japan day number (days since 1970-01-01, floored) and
/// second of that day; no intermediate can overflow, whatever the instant.
struct JstClock {
  int64_t day;
  int64_t second;
};

// Splits into day and second before adding the Japan offset, because adding it to an instant near
// the int64 limit would overflow. Division truncates toward zero, so -1 first gives day 0, second
// -1, and is corrected to day -1, second 86399.
JstClock jst_clock(int64_t utc_seconds) {
  int64_t day = utc_seconds / kSecondsPerDay;
  int64_t second = utc_seconds % kSecondsPerDay;
  if (second < 0) {
    second += kSecondsPerDay;
    --day;
  }
  // The offset is under a day, so at most one carry is needed.
  second += ct::kJstOffsetSeconds;
  if (second >= kSecondsPerDay) {
    second -= kSecondsPerDay;
    ++day;
  }
  return {day, second};
}

/// Day numbers whose dates the civil-time Date (a 32-bit year) can hold.
bool representable_day(int64_t day) {
  static const int64_t first = ct::days_since_epoch(Date{INT32_MIN, 1, 1});
  static const int64_t last = ct::days_since_epoch(Date{INT32_MAX, 12, 31});
  return day >= first && day <= last;
}

// A day also counts as trading when it is listed for holiday trading, even if the business-day
// rule rejects it.
bool is_trading_day(Date date, const std::set<Date>& holiday_on) {
  return tv::is_business_day(date) || holiday_on.contains(date);
}

// Finds the Japanese day that follows a US closure. For a Friday closure, Saturday and Sunday are
// passed over and an open Monday is returned. An empty result means the closure has no day after.
std::optional<Date> first_trading_day_after(Date us_holiday, const std::set<Date>& us_dates,
                                            const std::set<Date>& holiday_on) {
  for (int64_t k = 1; k <= kSearchDays; ++k) {
    const Date d = ct::add_days(us_holiday, k);
    if (is_trading_day(d, holiday_on)) return d;
    if (ct::weekday(d) >= kSaturday) continue;
    // A closed Japanese weekday is passed over only while the US is closed
    // too: after a normal US session the Japanese day no longer follows the
    // US holiday.
    if (us_dates.contains(d)) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

// Accepts holiday-trading days too, unlike sq_date, which steps back over business days only.
std::optional<Date> last_trading_day_before(Date date, const std::set<Date>& holiday_on) {
  for (int64_t k = 1; k <= kSearchDays; ++k) {
    const Date d = ct::add_days(date, -k);
    if (is_trading_day(d, holiday_on)) return d;
  }
  return std::nullopt;
}

std::string year_text(int32_t year) {
  return std::to_string(year);
}

}  // namespace

// ---------------------------------------------------------------------------
// US holidays

std::set<Date> us_holidays() {
  return {std::begin(kUsHolidays), std::end(kUsHolidays)};
}

bool UsHolidays::contains(Date date) const {
  return dates.contains(date);
}

uint8_t UsHolidays::mark(Date date) const {
  // Returns 2 for years without data, so that an unknown date is not mistaken for an ordinary one
  // (0); a holiday gives 1.
  if (date.year < first_year || date.year > last_year) return 2;
  return contains(date) ? 1 : 0;
}

std::string UsHolidays::digest() const {
  std::string out = "us" + year_text(first_year) + "-" + year_text(last_year);
  // Room for a plus sign and a ten-character date each. The set iterates in date order, so equal
  // contents give equal text.
  out.reserve(out.size() + dates.size() * 11);
  for (const Date& d : dates) {
    out += '+';
    out += ct::format_date(d);
  }
  return out;
}

// ---------------------------------------------------------------------------
// SQ dates

std::optional<Date> second_friday(int32_t year, uint32_t month) {
  if (month < 1 || month > 12) return std::nullopt;
  const Date first{year, month, 1};
  // Days from the 1st to the second Friday, by the weekday of the 1st.
  constexpr uint32_t kToSecondFriday[7] = {11, 10, 9, 8, 7, 13, 12};
  return Date{year, month, 1 + kToSecondFriday[ct::weekday(first)]};
}

std::optional<Date> sq_date(int32_t year, uint32_t month) {
  const auto friday = second_friday(year, month);
  if (!friday) return std::nullopt;
  // Starts at k = 0, so the second Friday itself is used when it is a business day; otherwise the
  // nearest earlier one is.
  for (int64_t k = 0; k < kSearchDays; ++k) {
    const Date d = ct::add_days(*friday, -k);
    if (tv::is_business_day(d)) return d;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Calendar rules and tags

// The exchange calendar is built for the construction only; the filter keeps
// its own copy of the holiday-trading days.
CalendarRules::CalendarRules() : holiday_filter("only", tv::HolidayCalendar{}) {
  const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
  // Replaces the empty filter from the initializer list. "only" mode matters: tag_at reads "not
  // skipped" as "is a holiday-trading day".
  holiday_filter = HolidayEntryFilter("only", calendar);
  const std::set<Date>& holiday_on = calendar.holiday_on;
  for (const Date& h : us_holidays.dates) {
    if (auto d = first_trading_day_after(h, us_holidays.dates, holiday_on)) {
      us_next_trading_days.insert(*d);
    }
  }
  for (int32_t year = covered_years.first; year <= covered_years.second; ++year) {
    for (uint32_t month = 1; month <= 12; ++month) {
      if (auto sq = sq_date(year, month)) sq_dates.insert(*sq);
    }
  }
  // Runs after sq_dates is complete, since each eve is derived from an SQ date.
  for (const Date& sq : sq_dates) {
    if (auto eve = last_trading_day_before(sq, holiday_on)) sq_eves.insert(*eve);
  }
}

uint8_t CalendarRules::tag_at(int64_t utc_seconds) const {
  const auto [day, second] = jst_clock(utc_seconds);
  const int64_t minute = second / 60;
  const bool day_session = minute >= kDayFirstMinute && minute < kNightFirstMinute;
  // Minutes up to and including 06:00 go to the previous day: 06:00 on 2 January is the night of 1
  // January, while 06:01 is the day session of 2 January.
  const int64_t session_day = minute <= kNightLastMinute ? day - 1 : day;

  const int64_t first_day = ct::days_since_epoch(Date{covered_years.first, 1, 1});
  const int64_t last_day = ct::days_since_epoch(Date{covered_years.second, 12, 31});
  // Tested on the session day, so 03:00 on 1 January after the last covered year is still covered.
  // The outside tag is returned alone, before any date conversion, which also keeps extreme
  // instants away from date_from_days.
  if (session_day < first_day || session_day > last_day) return kTagOutsideCoverage;

  uint8_t tag = 0;
  // The holiday-trading test reads the Japan time as an entry would carry it,
  // so 06:00 counts for its own date here while the US and SQ tests below
  // still see the night before.
  const ct::DateTime jst{ct::date_from_days(day), static_cast<uint32_t>(second / 3600),
                         static_cast<uint32_t>(second % 3600 / 60),
                         static_cast<uint32_t>(second % 60)};
  // The filter skips whatever is not holiday trading, so an entry it keeps earns the tag.
  if (!holiday_filter.should_skip_minute(pt::i12_of_jst(jst))) tag |= kTagHolidayTrading;

  const Date session_date = ct::date_from_days(session_day);
  if (day_session) {
    if (us_holidays.contains(session_date)) tag |= kTagUsDayBefore;
    if (us_next_trading_days.contains(session_date)) tag |= kTagUsDayAfter;
    if (sq_dates.contains(session_date)) tag |= kTagSqDay;
  } else {
    if (us_holidays.contains(session_date)) tag |= kTagUsNight;
    if (sq_eves.contains(session_date)) tag |= kTagSqEveNight;
  }
  return tag;
}

uint8_t CalendarTagger::tag(int64_t utc_seconds) {
  const auto [day, second] = jst_clock(utc_seconds);
  // Within one Japan day the tag can change only at 06:00, 06:01 and 16:00. Class 1 is the single
  // minute 06:00, where the holiday test already uses the current date but the session is still
  // last night's.
  const uint8_t time_class = second < kSecond0600   ? 0
                             : second < kSecond0601 ? 1
                             : second < kSecond1600 ? 2
                                                    : 3;
  // One remembered result is enough for input in time order. It holds only while the rules stay
  // unchanged, and a call may write it, so sharing a tagger between threads needs locking.
  if (memo && memo->jst_day == day && memo->time_class == time_class) return memo->tag;
  const uint8_t tag = rules.tag_at(utc_seconds);
  memo = Memo{day, time_class, tag};
  return tag;
}

// Bit 1 marks a start in the night hours, 16:00 through 06:00. Bit 2 marks a start in the last
// five minutes up to a session's close, for a span of the given minutes that ends by the next
// open. A start at 06:00 gives 3 for 165 minutes (end 525) but 1 for 166.
uint8_t session_bits(int64_t utc_seconds, uint32_t minutes) {
  const auto [day, second] = jst_clock(utc_seconds);
  const uint64_t m = static_cast<uint64_t>(second) / 60;
  const uint64_t end = m + minutes;
  if (second >= kSecond1600) return 1;
  if (second < kSecond0601) {
    // 05:56 to 06:00, ending by the day open at 08:45.
    return (m > 355 && m <= 360 && end <= 525) ? 3 : 1;
  }
  // Only this branch needs a calendar date, because the close time depends on it. Days that a Date
  // cannot hold give 0.
  if (!representable_day(day)) return 0;
  const bool new_hours = session::session_version(ct::date_from_days(day));
  const uint64_t close = new_hours ? 945 : 915;
  const uint64_t next_open = new_hours ? tv::kNightOpenFromCutoff : tv::kNightOpenBeforeCutoff;
  // With a close of 945 the accepted starts are 941 to 945, which is 15:41 to 15:45; with 915 they
  // are 15:11 to 15:15.
  return (m + 5 > close && m <= close && end <= next_open) ? 2 : 0;
}

// ---------------------------------------------------------------------------
// The US-holiday entry filter

namespace {

struct UsPart {
  std::string_view name;
  uint8_t bit;
};
// The order here is the canonical order that canonical_us_parts emits.
constexpr UsPart kUsParts[] = {
    {"day_before", kTagUsDayBefore},
    {"night", kTagUsNight},
    {"day_after", kTagUsDayAfter},
};

}  // namespace

// Looping over the table first fixes the order and drops duplicates and unknown names: night,
// day_before, night becomes day_before, night. Unknown names are reported only by us_parts_mask.
std::vector<std::string> canonical_us_parts(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& part : kUsParts) {
    for (const auto& p : parts) {
      if (p == part.name) {
        out.emplace_back(part.name);
        break;
      }
    }
  }
  return out;
}

// Duplicates are harmless because bits are combined with OR; an empty list or one unknown name
// fails the whole call.
Result<uint8_t> us_parts_mask(const std::vector<std::string>& parts) {
  if (parts.empty()) return fail("米国休場の時間帯を 1 つ以上選んでください");
  uint8_t mask = 0;
  for (const auto& p : parts) {
    bool known = false;
    for (const auto& part : kUsParts) {
      if (p == part.name) {
        mask |= part.bit;
        known = true;
      }
    }
    if (!known) return fail("米国休場の時間帯が読み取れません: " + p);
  }
  return mask;
}

Result<UsHolidayEntryFilter> UsHolidayEntryFilter::create(std::string_view mode,
                                                          const std::vector<std::string>& parts) {
  bool only = false;
  if (mode == "exclude") {
    only = false;
  } else if (mode == "only") {
    only = true;
  } else {
    return fail("米国休場のモードが読み取れません: " + std::string(mode));
  }
  auto mask = us_parts_mask(parts);
  if (!mask) return fail(mask.error());
  UsHolidayEntryFilter filter;
  filter.only = only;
  filter.parts_mask = *mask;
  return filter;
}

bool UsHolidayEntryFilter::should_skip(std::string_view entry) const {
  // Short or unreadable entries are skipped in both modes, as are dates outside coverage below.
  // HolidayEntryFilter does the opposite and keeps what it cannot read.
  if (entry.size() < 16) return true;
  const auto jst = ct::parse_date_time_minute(entry.substr(0, 16));
  if (!jst) return true;
  const uint8_t tag = rules.tag_at(ct::unix_seconds_from_jst(*jst));
  if (tag & kTagOutsideCoverage) return true;
  const bool hit = (tag & parts_mask) != 0;
  // One matching part is enough for a hit, even when several are selected.
  return only ? !hit : hit;
}

std::optional<std::string> us_holiday_coverage_error(Date start, Date end) {
  // The end is tested first, so a period that overruns both sides reports only the late end. Only
  // years are compared.
  if (end.year > kLastCoveredYear) {
    return year_text(kLastCoveredYear + 1) +
           " 年の米国休場日はまだ入っていません。米国休場を使うときは、期間を " +
           year_text(kLastCoveredYear) + " 年 12 月 31 日までにしてください。";
  }
  if (start.year < kFirstCoveredYear) {
    return year_text(start.year) +
           " 年の米国休場日は入っていません。米国休場を使うときは、期間を " +
           year_text(kFirstCoveredYear) + " 年 1 月 1 日からにしてください。";
  }
  return std::nullopt;
}

namespace {
// The early morning up to 06:00 belongs to the night opened the day before.
constexpr uint32_t kNightEndMinute = 360;
}  // namespace

HolidayEntryFilter::HolidayEntryFilter(std::string_view mode,
                                       const tv_rules::HolidayCalendar& calendar)
    : mode(mode), holiday_trading_dates(calendar.holiday_on) {}

bool HolidayEntryFilter::should_skip(std::string_view entry) const {
  if (entry.size() < 16) return false;
  const auto date = ct::parse_date(entry.substr(0, 10));
  if (!date) return false;
  Date day = *date;
  // An unreadable time leaves the date as written.
  if (const auto minute = ct::parse_hhmm(entry.substr(11, 5));
      minute && *minute < kNightEndMinute) {
    // An entry at 05:59 on the 2nd is looked up under the 1st, one at 06:00 under the 2nd.
    day = ct::add_days(day, -1);
  }
  const bool hit = holiday_trading_dates.contains(day);
  return mode.keeps_only ? !hit : hit;
}

// The packed-time twin of should_skip. Both must keep the same cutoff and the same treatment of
// invalid input, or the same entry would be filtered differently depending on its form.
bool HolidayEntryFilter::should_skip_minute(int64_t i12) const {
  if (!pt::is_valid_i12(i12)) return false;
  const pt::Fields f = pt::split_i12(i12);
  Date day{static_cast<int32_t>(f.year), static_cast<uint32_t>(f.month),
           static_cast<uint32_t>(f.day)};
  if (f.hour * 60 + f.minute < kNightEndMinute) day = ct::add_days(day, -1);
  const bool hit = holiday_trading_dates.contains(day);
  return mode.keeps_only ? !hit : hit;
}

}  // namespace zu225_vavivavu::models::market_calendar
