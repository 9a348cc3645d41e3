/*
 * Pairs recorded day and night sessions with a holiday calendar to build rows per date, holding
 * status, opening delays, neighbouring trading dates and price gaps. derive_trading_days sorts the
 * sessions, keys day sessions by JST date, links nights to dates, fills the rows, then passes over
 * them for neighbours and gaps; each step reads what earlier ones built. Irregular input becomes
 * warnings beside the rows instead of stopping the work. scan_session_divergence stands apart: it
 * reads raw bars and reports starts in the ambiguous hour and breaks of exactly 30 minutes.
 */
#include "zu225_vavivavu/models/trading_days.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "zu225_vavivavu/models/session.hpp"

namespace zu225_vavivavu::models::trading_days {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace tv = models::tv_rules;

namespace {

constexpr uint32_t kAmbiguousHour = 7;       // 07:00:00 to 07:59:59
constexpr int64_t kSessionSplitGap = 1'800;  // over 30 minutes starts a new session

// Read in both directions by status_text and status_from_text. The size must match the entries: a
// missing one would leave an empty text that status_from_text matches.
constexpr std::array<std::pair<TradingDayStatus, std::string_view>, 4> kStatusTexts = {{
    {TradingDayStatus::Trading, "trading"},
    {TradingDayStatus::Holiday, "holiday"},
    {TradingDayStatus::DataGap, "data_gap"},
    {TradingDayStatus::Unknown, "unknown"},
}};

bool is_weekday(Date date) {
  return ct::weekday(date) <= 4;
}
bool is_new_year(Date date) {
  return date.month == 1 && date.day == 1;
}

uint32_t minute_of_day(const models::session::TimeOfDay& t) {
  return t.hour * 60 + t.minute;
}

std::optional<Decimal> difference(const std::optional<Decimal>& a,
                                  const std::optional<Decimal>& b) {
  if (!a || !b) return std::nullopt;
  auto d = dec::sub(*a, *b);
  if (!d) return std::nullopt;  // beyond 96 bits: no real price gets here
  return *d;
}

// The calendar's year span, worked out once per derivation.
struct Coverage {
  bool any = false;
  int32_t first_year = 0;
  int32_t last_year = 0;

  explicit Coverage(const TradingDayCalendar& c) {
    for (const std::set<Date>* s : {&c.holiday_on, &c.holiday_off}) {
      if (s->empty()) continue;
      // The sets are ordered, so their ends give the years. Whole years count: a single entry on
      // 2024-05-03 covers all of 2024, and years between the first and last are covered too.
      const int32_t lo = s->begin()->year;
      const int32_t hi = s->rbegin()->year;
      first_year = any ? std::min(first_year, lo) : lo;
      last_year = any ? std::max(last_year, hi) : hi;
      any = true;
    }
  }
  bool covers(Date d) const { return any && d.year >= first_year && d.year <= last_year; }
};

}  // namespace

TradingDayCalendar TradingDayCalendar::from(const tv::HolidayCalendar& calendar) {
  return TradingDayCalendar{.holiday_on = calendar.holiday_on, .holiday_off = calendar.holiday_off};
}

bool TradingDayCalendar::expects_day_session(Date date) const {
  // Closure wins: a date in both sets, or 1 January on a weekday, expects no session.
  if (is_closed(date)) return false;
  return is_weekday(date) || holiday_on.contains(date);
}

bool TradingDayCalendar::is_closed(Date date) const {
  return is_new_year(date) || holiday_off.contains(date);
}

bool TradingDayCalendar::covers(Date date) const {
  return Coverage(*this).covers(date);
}

std::string TradingDayCalendar::digest() const {
  std::string out;
  out.reserve(11 * (holiday_on.size() + holiday_off.size()));
  for (const Date& d : holiday_on) {
    out += '+';
    out += ct::format_date(d);
  }
  for (const Date& d : holiday_off) {
    out += '-';
    out += ct::format_date(d);
  }
  return out;
}

std::string_view status_text(TradingDayStatus status) {
  for (const auto& [s, text] : kStatusTexts)
    if (s == status) return text;
  return "unknown";
}

std::optional<TradingDayStatus> status_from_text(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts)
    if (t == text) return s;
  return std::nullopt;
}

// Takes JST wall time and returns UTC: 08:45 on 2024-01-04 becomes 23:45 on 2024-01-03.
DateTime jst_at(Date date, uint32_t hour, uint32_t minute) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(DateTime{date, hour, minute, 0}));
}

TradingDaysOutcome derive_trading_days(std::span<const SessionBoundaryRow> sessions,
                                       const TradingDayCalendar& calendar) {
  TradingDaysOutcome out;
  if (sessions.empty()) return out;

  const Coverage coverage(calendar);
  const auto opens = [&](Date d) { return calendar.expects_day_session(d) && coverage.covers(d); };

  std::vector<const SessionBoundaryRow*> sorted;
  sorted.reserve(sessions.size());
  for (const SessionBoundaryRow& s : sessions) sorted.push_back(&s);
  // Sessions may arrive in any order. Stability matters when start and end both tie: the earlier
  // input row stays first, and for day sessions it is the one kept for that date.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->start_datetime != b->start_datetime) return a->start_datetime < b->start_datetime;
    return a->end_datetime < b->end_datetime;
  });
  const auto jst_start = [](const SessionBoundaryRow* s) {
    return models::session::to_jst_parts(s->start_datetime);
  };

  for (const SessionBoundaryRow* s : sorted)
    if (jst_start(s).time.hour == kAmbiguousHour)
      out.warnings.push_back(AmbiguousSessionStartHour{s->session_type, s->start_datetime});

  std::map<Date, const SessionBoundaryRow*> day_sessions;
  for (const SessionBoundaryRow* s : sorted) {
    if (s->session_type != "day") continue;
    const Date date = jst_start(s).date;
    const auto [it, fresh] = day_sessions.try_emplace(date, s);
    if (!fresh)
      out.warnings.push_back(
          DuplicateDaySession{date, it->second->start_datetime, s->start_datetime});
  }
  // With no day session there is no date range: the warnings so far are returned, without rows or
  // orphan nights.
  if (day_sessions.empty()) return out;

  const Date first = day_sessions.begin()->first;
  const Date last = day_sessions.rbegin()->first;
  const auto day_of = [&](Date d) -> const SessionBoundaryRow* {
    const auto it = day_sessions.find(d);
    return it == day_sessions.end() ? nullptr : it->second;
  };

  // Each night goes to the first trading date whose link point (day open, or
  // 08:45 without data) follows its start; of several, the last one wins.
  std::map<Date, const SessionBoundaryRow*> linked_nights;
  {
    std::vector<const SessionBoundaryRow*> nights;
    for (const SessionBoundaryRow* s : sorted)
      if (s->session_type == "night") nights.push_back(s);
    size_t next = 0;
    // Starting before the first day session lets older nights stop at their own dates; otherwise
    // all of them would compete for the first row.
    const Date walk_from = std::min(first, jst_start(sorted.front()).date);
    for (Date d = walk_from; d <= last && next < nights.size(); d = ct::add_days(d, 1)) {
      const SessionBoundaryRow* day = day_of(d);
      // Weekends and closures are passed over, so a Friday night reaches an open Monday when
      // Saturday and Sunday have neither data nor holiday trading.
      if (day == nullptr && !opens(d)) continue;
      const DateTime link = day != nullptr ? day->start_datetime : jst_at(d, 8, 45);
      size_t end = next;
      while (end < nights.size() && nights[end]->start_datetime < link) ++end;
      if (end == next) continue;
      // With nights 2, 3 and 4 before the link, next is 2 and end is 5: 2 and 3 become orphans and
      // 4 is linked.
      for (size_t i = next; i + 1 < end; ++i)
        out.warnings.push_back(OrphanNight{nights[i]->start_datetime, nights[i]->end_datetime, d});
      const SessionBoundaryRow* linked = nights[end - 1];
      // No row exists before the first day session, so even the winning night is an orphan there.
      if (d < first)
        out.warnings.push_back(OrphanNight{linked->start_datetime, linked->end_datetime, d});
      else
        linked_nights.emplace(d, linked);
      next = end;
    }
    for (size_t i = next; i < nights.size(); ++i)
      out.warnings.push_back(
          OrphanNight{nights[i]->start_datetime, nights[i]->end_datetime, std::nullopt});
  }

  const Date cutoff = models::session::cutoff_date();
  for (Date d = first; d <= last; d = ct::add_days(d, 1)) {
    const SessionBoundaryRow* day = day_of(d);
    // Weekdays get a row even when closed; weekend dates need data or a holiday_on entry.
    if (day == nullptr && !is_weekday(d) && !calendar.holiday_on.contains(d)) continue;

    TradingDay row;
    row.date = d;
    row.session_version = d < cutoff ? 1 : 2;
    // Data outranks the calendar: a recorded session on a closed date is Trading, with a conflict
    // warning added below.
    if (day != nullptr) {
      row.status = TradingDayStatus::Trading;
    } else if (calendar.is_closed(d)) {
      row.status = TradingDayStatus::Holiday;
    } else {
      row.status = coverage.covers(d) ? TradingDayStatus::DataGap : TradingDayStatus::Unknown;
    }
    if (day != nullptr) {
      if (calendar.is_closed(d)) out.warnings.push_back(CalendarConflict{d});
      const auto start = models::session::to_jst_parts(day->start_datetime);
      // Signed, so an opening before the expected minute gives a negative delay instead of
      // wrapping. Seconds are dropped by minute_of_day.
      row.day_open_delay_min = static_cast<int64_t>(minute_of_day(start.time)) -
                               static_cast<int64_t>(tv::kDaySessionFirstMinute);
      if (row.day_open_delay_min != 0) {
        row.day_open_delayed = true;
        out.warnings.push_back(DelayedDayOpen{d, day->start_datetime});
      }
      row.day_start = day->start_datetime;
      row.day_end = day->end_datetime;
      row.day_open = day->open_price;
      row.day_close = day->close_price;
    }
    if (const auto it = linked_nights.find(d); it != linked_nights.end()) {
      const SessionBoundaryRow* night = it->second;
      const auto start = models::session::to_jst_parts(night->start_datetime);
      // The expected opening follows the date the night began, not the row's date, which matters
      // when the two lie on either side of the cutoff.
      row.night_open_delay_min = static_cast<int64_t>(minute_of_day(start.time)) -
                                 static_cast<int64_t>(tv::night_open_for_date(start.date));
      row.night_open_delayed = row.night_open_delay_min != 0;
      row.night_start = night->start_datetime;
      row.night_end = night->end_datetime;
      row.night_open = night->open_price;
      row.night_close = night->close_price;
    }
    out.rows.push_back(std::move(row));
  }

  std::vector<TradingDay>& rows = out.rows;
  {
    std::optional<size_t> prev;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Neighbours are read before prev moves, so a row never points to itself. For Trading
      // Monday, Holiday Tuesday and Trading Wednesday, both Tuesday and Wednesday get Monday as
      // prev_date.
      if (prev) {
        rows[i].prev_date = rows[*prev].date;
        rows[i].prev_day_close = rows[*prev].day_close;
      }
      if (rows[i].status == TradingDayStatus::Trading) prev = i;
    }
    std::optional<Date> next;
    for (size_t i = rows.size(); i-- > 0;) {
      rows[i].next_date = next;
      if (rows[i].status == TradingDayStatus::Trading) next = rows[i].date;
    }
  }

  for (TradingDay& row : rows) {
    row.gap_day = difference(row.day_open, row.night_close);
    if (!row.night_start) continue;
    const Date night_date = models::session::to_jst_parts(*row.night_start).date;
    // Only a night begun on the previous trading date is compared with that date's close; for
    // others gap_night is not set.
    if (row.prev_date && night_date == *row.prev_date)
      row.gap_night = difference(row.night_open, row.prev_day_close);
    // Looks strictly between the night and its row: with a Tuesday night and a Thursday row, an
    // uncovered Wednesday without data may have been a trading day, so the link is flagged.
    for (Date d = ct::add_days(night_date, 1); d < row.date; d = ct::add_days(d, 1)) {
      if (day_of(d) == nullptr && calendar.expects_day_session(d) && !coverage.covers(d)) {
        row.night_link_uncertain = true;
        break;
      }
    }
  }
  return out;
}

std::vector<SessionDivergence> scan_session_divergence(std::span<const OhlcBar> bars) {
  std::vector<SessionDivergence> out;
  if (bars.empty()) return out;
  const auto ambiguous = [](const DateTime& utc) {
    return models::session::to_jst_parts(utc).time.hour == kAmbiguousHour;
  };
  // The first bar has no gap before it but still begins a session, so it is tested by hour alone.
  if (ambiguous(bars.front().datetime)) out.push_back(AmbiguousStartHour{bars.front().datetime});
  int64_t prev_ts = ct::to_unix_seconds(bars.front().datetime);
  for (size_t i = 1; i < bars.size(); ++i) {
    const int64_t ts = ct::to_unix_seconds(bars[i].datetime);
    // Measured between neighbours as given, so bars must come in time order; a negative gap
    // reports nothing.
    const int64_t gap = ts - prev_ts;
    if (gap == kSessionSplitGap)
      out.push_back(ExactThirtyMinuteGap{bars[i - 1].datetime, bars[i].datetime});
    // Inclusive, so bars at 06:30 and 07:00 JST produce both entries: the exact gap and the
    // ambiguous hour.
    if (gap >= kSessionSplitGap && ambiguous(bars[i].datetime))
      out.push_back(AmbiguousStartHour{bars[i].datetime});
    prev_ts = ts;
  }
  return out;
}

}  // namespace zu225_vavivavu::models::trading_days
