#pragma once
// One row per trading date, derived from the stored day and night sessions
// and the exchange calendar: whether the market traded, was closed or has
// data missing, the sessions that belong to the date with their prices, the
// gaps between sessions and flags for late opens and doubtful night links.
// Irregular sessions become warnings beside the rows, never errors.
//
// A night session belongs to the next trading date: the night that opens on
// the evening of one business day runs into the next morning and is followed
// by the day session of the next trading date.
//
// All times of day are Japan time (UTC + 9 h); stored times are UTC.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::models::trading_days {

using market_data::OhlcBar;
using market_data::SessionBoundaryRow;
using platform::civil_time::Date;
using platform::civil_time::DateTime;
using platform::decimal::Decimal;

/// The exchange calendar as the derivation sees it: copies of the
/// holiday-trading dates and the closed weekdays.
struct TradingDayCalendar {
  std::set<Date> holiday_on;
  std::set<Date> holiday_off;

  static TradingDayCalendar from(const models::tv_rules::HolidayCalendar& calendar);

  /// False on 1 January and closed dates; otherwise Monday to Friday, and a
  /// weekend day only when it is a holiday-trading date.
  bool expects_day_session(Date date) const;
  /// 1 January or a closed date.
  bool is_closed(Date date) const;
  /// The date's year lies between the earliest and latest year of either
  /// set; never with both sets empty.
  bool covers(Date date) const;
  /// "+YYYY-MM-DD" per holiday-trading date, then "-YYYY-MM-DD" per closed
  /// date, ascending, run together; hashed by the callers to notice change.
  std::string digest() const;

  friend bool operator==(const TradingDayCalendar&, const TradingDayCalendar&) = default;
};

enum class TradingDayStatus {
  Trading,  // the date has a day session
  Holiday,  // no day session; 1 January or a closed date
  DataGap,  // no day session although the calendar covers and opens the date
  Unknown,  // no day session, not closed, outside the calendar's years
};

/// "trading", "holiday", "data_gap", "unknown": the stored form.
std::string_view status_text(TradingDayStatus status);
std::optional<TradingDayStatus> status_from_text(std::string_view text);

/// One trading date. The members keep the order of the stored table's
/// columns; new columns go at the end.
struct TradingDay {
  Date date;
  TradingDayStatus status = TradingDayStatus::Unknown;
  /// 1 before 2024-11-05, 2 from then on (the session hours changed).
  uint8_t session_version = 1;
  /// First and last bar times (UTC) of the night linked to the date.
  std::optional<DateTime> night_start;
  std::optional<DateTime> night_end;
  /// First and last bar times (UTC) of the date's day session.
  std::optional<DateTime> day_start;
  std::optional<DateTime> day_end;
  /// The nearest earlier and later rows with status Trading.
  std::optional<Date> prev_date;
  std::optional<Date> next_date;
  std::optional<Decimal> night_open;
  std::optional<Decimal> night_close;
  std::optional<Decimal> day_open;
  std::optional<Decimal> day_close;
  /// `day_close` of the row at `prev_date`.
  std::optional<Decimal> prev_day_close;
  /// `day_open` - `night_close`.
  std::optional<Decimal> gap_day;
  /// `night_open` - `prev_day_close`, only for a night that opened on
  /// `prev_date`.
  std::optional<Decimal> gap_night;
  bool day_open_delayed = false;
  bool night_open_delayed = false;
  /// The night was linked across a weekday outside the calendar's years that
  /// has no data; it may belong to that day instead.
  bool night_link_uncertain = false;
  /// Minutes from the official open to the first bar, Japan time: the day
  /// session against 08:45, the night against its open for the date it
  /// opened on; negative when early, 0 without the session. Not stored.
  int64_t day_open_delay_min = 0;
  int64_t night_open_delay_min = 0;

  friend bool operator==(const TradingDay&, const TradingDay&) = default;
};

inline constexpr std::string_view kCalendarConflictText =
    "休場と判定される日に日中セッションの実データがある";

/// A closed date (or 1 January) has a day session.
struct CalendarConflict {
  Date date;
  std::string message{kCalendarConflictText};
  friend bool operator==(const CalendarConflict&, const CalendarConflict&) = default;
};
/// A second day session on one date; the first one stays.
struct DuplicateDaySession {
  Date date;
  DateTime kept_start;
  DateTime dropped_start;
  friend bool operator==(const DuplicateDaySession&, const DuplicateDaySession&) = default;
};
/// A night session left without a row; `date` is the trading date it competed
/// for, nothing when it lies after every trading date.
struct OrphanNight {
  DateTime start;
  DateTime end;
  std::optional<Date> date;
  friend bool operator==(const OrphanNight&, const OrphanNight&) = default;
};
/// A day session that did not open at 08:45.
struct DelayedDayOpen {
  Date date;
  DateTime start;
  friend bool operator==(const DelayedDayOpen&, const DelayedDayOpen&) = default;
};
/// A session starting between 07:00 and 08:00, next to the hour that tells
/// day from night sessions.
struct AmbiguousSessionStartHour {
  std::string session_type;
  DateTime start;
  friend bool operator==(const AmbiguousSessionStartHour&,
                         const AmbiguousSessionStartHour&) = default;
};

using TradingDayWarning = std::variant<CalendarConflict, DuplicateDaySession, OrphanNight,
                                       DelayedDayOpen, AmbiguousSessionStartHour>;

struct TradingDaysOutcome {
  /// In date order.
  std::vector<TradingDay> rows;
  /// In the order they were raised.
  std::vector<TradingDayWarning> warnings;
};

/// A bar opening a session between 07:00 and 08:00.
struct AmbiguousStartHour {
  DateTime time;
  friend bool operator==(const AmbiguousStartHour&, const AmbiguousStartHour&) = default;
};
/// Exactly 30 minutes between two bars: the threshold that splits sessions.
struct ExactThirtyMinuteGap {
  DateTime before;
  DateTime after;
  friend bool operator==(const ExactThirtyMinuteGap&, const ExactThirtyMinuteGap&) = default;
};

using SessionDivergence = std::variant<AmbiguousStartHour, ExactThirtyMinuteGap>;

/// The UTC time of a Japan wall-clock time on `date`.
DateTime jst_at(Date date, uint32_t hour, uint32_t minute);

/// The rows and warnings of `sessions` (any order) under `calendar`.
TradingDaysOutcome derive_trading_days(std::span<const SessionBoundaryRow> sessions,
                                       const TradingDayCalendar& calendar);

/// Places in a time-ordered 1-minute series where session detection sits on
/// one of its thresholds.
std::vector<SessionDivergence> scan_session_divergence(std::span<const OhlcBar> bars);

}  // namespace zu225_vavivavu::models::trading_days
