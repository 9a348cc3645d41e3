/*
 * Turns time-ordered price bars and a list of trading-day records into one feature record per day,
 * and flattens such a record into a row of plain fields. Each day is first derived on its own from
 * its night and day bars. A second pass over the finished vector then adds streaks, averages and
 * month edges, which read neighbouring trading days, so it has to run last. A Context carries bar
 * buffers and the month's SQ date from one row to the next. Prices become doubles before any
 * arithmetic, and a value whose inputs are missing is left unset rather than zero.
 */
#include "zu225_vavivavu/models/day_features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/models/session.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::day_features {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace mc = market_calendar;

namespace {

// Marks a decimal that does not convert and a flagged position without a value, so that the result
// turns NaN and does not pass for a real number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Start value of the high and low searches; if no bar replaces it, the isfinite tests in summarise
// reject the session.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bars of the first half hour of the day session: up to 1,799 seconds
// after the first one.
constexpr int64_t kOpeningSeconds = 1'799;
constexpr size_t kVolumeWindow = 20;
constexpr size_t kRangeWindow = 20;
constexpr size_t kSmaWindow = 25;
// The slope walk takes one position more than this, because the day itself is the first one it
// collects.
constexpr size_t kSlopeDays = 5;

// to_row indexes this table with the weekday number, so the order has to agree with the numbering
// of ct::weekday.
constexpr std::array<std::string_view, 7> kWeekdayTexts = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};

int64_t seconds_of(const DateTime& t) {
  return ct::to_unix_seconds(t);
}

// Integer division cuts toward zero, which would put a second before 1970 on the wrong day: -1 /
// 86400 gives 0, while this gives -1. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whole seconds truncated to whole minutes, toward zero.
int64_t minutes_between(int64_t from_seconds, int64_t to_seconds) {
  return (to_seconds - from_seconds) / 60;
}

// Both times must share one origin and unit: derive_one passes absolute seconds for the whole day
// and minutes from the first bar for a single session.
HighLowOrder order_of(int64_t high_time, int64_t low_time) {
  if (high_time < low_time) return HighLowOrder::HighFirst;
  if (high_time > low_time) return HighLowOrder::LowFirst;
  return HighLowOrder::SameBar;
}

std::optional<double> f64_of(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return to_f64(*d);
}

// One bar as the walks over a session read it, converted once.
struct Bar {
  int64_t time = 0;  // UTC seconds
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int32_t volume = 0;
};

// Clearing keeps the capacity, so the buffers in Context are reused from row to row; a span taken
// over the earlier contents must not be used after this call.
void convert(std::span<const OhlcBar> bars, std::vector<Bar>& out) {
  out.clear();
  out.reserve(bars.size());
  for (const OhlcBar& b : bars)
    out.push_back(Bar{seconds_of(b.datetime), to_f64(b.open), to_f64(b.high), to_f64(b.low),
                      to_f64(b.close), b.volume});
}

// The strict comparisons keep the first bar that reaches an extreme: highs of 100, 105 and 105 at
// minutes 0, 5 and 10 give t_high 5. `first_time` has to be the time of bars.front(), since the
// minutes count from there.
std::optional<SessionOhlc> summarise(std::span<const Bar> bars, const DateTime& first_time) {
  if (bars.empty()) return std::nullopt;
  const int64_t first = bars.front().time;
  double high = -kInf;
  double low = kInf;
  int64_t t_high = 0;
  int64_t t_low = 0;
  for (const Bar& b : bars) {
    if (b.high > high) {
      high = b.high;
      t_high = minutes_between(first, b.time);
    }
    if (b.low < low) {
      low = b.low;
      t_low = minutes_between(first, b.time);
    }
  }
  SessionOhlc s{.open = bars.front().open,
                .high = high,
                .low = low,
                .close = bars.back().close,
                .t_high = t_high,
                .t_low = t_low,
                .bars = bars.size(),
                .start = first_time};
  // A NaN high or low loses its comparison and is passed over, so infinity remains only when no
  // bar had a usable one. A NaN in the first open or the last close drops the whole session.
  if (!std::isfinite(s.open) || !std::isfinite(s.high) || !std::isfinite(s.low) ||
      !std::isfinite(s.close))
    return std::nullopt;
  return s;
}

// Whether some bar traded at `price`; the minutes from the first bar to the
// first such bar when one did.
struct Touch {
  bool touched = false;
  int64_t minutes = 0;
};
// Both ends of a bar's range count as traded. A NaN price fails the comparisons and so touches
// nothing, and a touch in the first bar gives 0 minutes.
Touch first_touch(std::span<const Bar> bars, double price) {
  for (const Bar& b : bars)
    if (b.low <= price && price <= b.high)
      return Touch{true, minutes_between(bars.front().time, b.time)};
  return Touch{};
}

// Adds up in double, so that many 32-bit volumes cannot overflow the sum.
double volume_sum(std::span<const Bar> bars) {
  double sum = 0.0;
  for (const Bar& b : bars) sum += static_cast<double>(b.volume);
  return sum;
}

// What every row's derivation reads, built once per call.
struct Context {
  explicit Context(const std::set<Date>& holidays) : holiday_trading(holidays) {}

  // A reference to the caller's set, which has to outlive the Context.
  const std::set<Date>& holiday_trading;
  mc::UsHolidays us;
  // A day number like JstClock::day, so vwap_minute can compare the two directly.
  int64_t cutoff_day = ct::days_since_epoch(models::session::cutoff_date());
  // Scratch space that derive_one overwrites for each row; nothing in it carries over to the next
  // one.
  std::vector<Bar> night_bars;
  std::vector<Bar> day_bars;
  // The SQ date of the month last asked for.
  int32_t sq_year = 0;
  uint32_t sq_month = 0;
  std::optional<Date> sq;

  // Looks the date up again only when the month changes, so rows in date order cost one lookup per
  // month. Rows in another order give the same results with more lookups. The start values 0 and 0
  // match no real month, so the first call looks it up.
  std::optional<Date> sq_of(Date date) {
    if (date.year != sq_year || date.month != sq_month) {
      sq_year = date.year;
      sq_month = date.month;
      sq = mc::sq_date(date.year, date.month);
    }
    return sq;
  }
  // Outside these years the holiday set has no answer, and derive_one then leaves the US holiday
  // fields untouched instead of storing false.
  bool us_covers(int32_t year) const { return year >= us.first_year && year <= us.last_year; }
};

// Japan-time hhmm (hour * 100 + minute) and Japan day number of a UTC second.
struct JstClock {
  int64_t day = 0;
  uint32_t hhmm = 0;
};
// For example, second 82,800 (23:00 UTC on day 0) becomes 115,200 with the nine-hour offset, which
// is day 1 and second 28,800, so hhmm is 800. The floored division keeps the remainder between 0
// and 86,399, which the unsigned cast needs.
JstClock jst_clock(int64_t utc_seconds) {
  const int64_t jst = utc_seconds + ct::kJstOffsetSeconds;
  const int64_t day = floor_div(jst, ct::kSecondsPerDay);
  const auto second = static_cast<uint32_t>(jst - day * ct::kSecondsPerDay);
  return JstClock{day, (second / 3600) * 100 + (second % 3600) / 60};
}

// A minute of either session under the hours in force on its Japan date; the
// official closing minute itself is outside.
bool vwap_minute(const JstClock& c, int64_t cutoff_day) {
  // The night session crosses midnight, so it is the union of a late and an early part and not a
  // single range. Minute 1544 belongs to the day session and 1545 does not.
  if (c.day >= cutoff_day) return (c.hhmm >= 845 && c.hhmm < 1545) || c.hhmm >= 1700 || c.hhmm < 600;
  return (c.hhmm >= 845 && c.hhmm < 1515) || c.hhmm >= 1630 || c.hhmm < 530;
}

// The session summaries come first because ranges, orders and the night-day comparison read them.
// When a summary is rejected for a price that is not finite, those fields stay unset, but the
// touch and volume steps still run, since they read the converted bars.
DayFeatures derive_one(std::span<const OhlcBar> bars, const TradingDay& row, Context& ctx) {
  DayFeatures f;
  f.date = row.date;
  f.status = row.status;
  f.weekday = ct::weekday(row.date);

  // A record without a start or an end for a session gives an empty range here, and so an empty
  // buffer that the later steps skip.
  const BarRange night_range = span_range(bars, row.night_start, row.night_end);
  const BarRange day_range = span_range(bars, row.day_start, row.day_end);
  convert(bars.subspan(night_range.begin, night_range.end - night_range.begin), ctx.night_bars);
  convert(bars.subspan(day_range.begin, day_range.end - day_range.begin), ctx.day_bars);
  // These views are taken after both conversions, because refilling a buffer may move its storage.
  const std::span<const Bar> nb = ctx.night_bars;
  const std::span<const Bar> db = ctx.day_bars;
  if (!nb.empty()) f.night = summarise(nb, bars[night_range.begin].datetime);
  if (!db.empty()) f.day = summarise(db, bars[day_range.begin].datetime);

  if (!db.empty()) {
    const bool late_hours = row.date >= models::session::cutoff_date();
    // The closing stamp is written in Japan time, 15:45 from the cutoff date on and 15:15 before
    // it, and converted to UTC seconds to be comparable with the bar times.
    const int64_t close =
        ct::unix_seconds_from_jst(DateTime{row.date, 15, late_hours ? 45u : 15u, 0});
    // The day counts as finished once its last bar has reached the closing stamp; a last bar
    // before it leaves the day unfinished.
    f.day_finished = db.back().time >= close;
  }

  if (f.night && f.day) {
    const SessionOhlc& n = *f.night;
    const SessionOhlc& d = *f.day;
    f.all_high = std::max(n.high, d.high);
    f.all_low = std::min(n.low, d.low);
    f.session_open = n.open;
    const int64_t night_start = seconds_of(n.start);
    const int64_t day_start = seconds_of(d.start);
    // Each session counts minutes from its own first bar, so both are moved to absolute seconds
    // before they are compared. The day session replaces the night only with a strictly higher
    // high or lower low, so on a tie the earlier time stands.
    int64_t high_time = night_start + n.t_high * 60;
    if (d.high > n.high) high_time = day_start + d.t_high * 60;
    int64_t low_time = night_start + n.t_low * 60;
    if (d.low < n.low) low_time = day_start + d.t_low * 60;
    // Minutes run from the night's first bar through the pause between sessions: with a night from
    // 17:00 and a day from 8:45, a high 15 minutes into the day is 945 + 15 = 960.
    f.all_t_high = minutes_between(night_start, high_time);
    f.all_t_low = minutes_between(night_start, low_time);
    f.all_hl_order = order_of(high_time, low_time);
  }

  if (f.day) {
    const SessionOhlc& d = *f.day;
    const double range = d.high - d.low;
    // A flat session has nothing to divide by, so the three percentages stay unset. With low 100,
    // high 200, open 120 and close 180 they are 20, 80 and 60.
    if (range != 0.0) {
      f.open_pos = (d.open - d.low) / range * 100.0;
      f.close_pos = (d.close - d.low) / range * 100.0;
      f.efficiency = std::abs(d.close - d.open) / range * 100.0;
    }
    f.hl_order = order_of(d.t_high, d.t_low);
    f.hl_minutes = std::abs(d.t_high - d.t_low);
    f.open_to_high = d.high - d.open;
    f.open_to_low = d.open - d.low;
  }
  if (f.night) f.night_hl_order = order_of(f.night->t_high, f.night->t_low);

  // Without a night close or day bars the field stays unset, which keeps "not known" apart from
  // "not touched". The minutes are stored only after a touch.
  if (row.night_close && !db.empty()) {
    const Touch t = first_touch(db, to_f64(*row.night_close));
    f.day_back_to_night_close = t.touched;
    if (t.touched) f.day_back_to_night_close_min = t.minutes;
  }
  if (row.prev_day_close && !nb.empty()) {
    const Touch t = first_touch(nb, to_f64(*row.prev_day_close));
    f.night_back_to_day_close = t.touched;
    if (t.touched) f.night_back_to_day_close_min = t.minutes;
  }

  if (!db.empty()) {
    const double total = volume_sum(db);
    // Guards the division below and keeps a day without volume from storing a zero that would
    // count in later averages.
    if (total > 0.0) {
      f.vol_day = total;
      double opening = 0.0;
      // The window hangs on the first bar and not on the official opening, so a late start moves
      // it: a first bar at 8:45 admits bars up to 9:14:59.
      const int64_t until = db.front().time + kOpeningSeconds;
      for (const Bar& b : db) {
        if (b.time > until) break;
        opening += static_cast<double>(b.volume);
      }
      f.vol_open_share = opening / total * 100.0;
    }
    double weighted = 0.0;
    double volume = 0.0;
    for (const Bar& b : db) {
      // Bars stamped outside the session hours, such as the closing minute, are left out here but
      // still count in vol_day, so the two volumes can differ.
      if (b.volume <= 0 || !vwap_minute(jst_clock(b.time), ctx.cutoff_day)) continue;
      const auto v = static_cast<double>(b.volume);
      // Each bar enters with the mean of high, low and close: 102, 99 and 102 give 101, and a
      // volume of 10 adds 1,010 to the weighted sum.
      weighted += (b.high + b.low + b.close) / 3.0 * v;
      volume += v;
    }
    if (volume > 0.0) f.vwap_day = weighted / volume;
  }
  if (!nb.empty()) {
    const double total = volume_sum(nb);
    if (total > 0.0) f.vol_night = total;
  }
  // Needs both sessions; a missing one is not taken as zero, which would understate the day.
  if (f.vol_day && f.vol_night) f.vol_all = *f.vol_day + *f.vol_night;

  if (f.night && f.day) {
    const SessionOhlc& n = *f.night;
    const SessionOhlc& d = *f.day;
    const double night_body = n.close - n.open;
    const double day_body = d.close - d.open;
    // A zero body has no direction, so it is sorted out before the signs are compared. A night of
    // +10 and a day of -5 give Reverse.
    if (night_body == 0.0 || day_body == 0.0)
      f.night_vs_day = NightVsDay::Flat;
    else
      f.night_vs_day = (night_body > 0.0) == (day_body > 0.0) ? NightVsDay::Continue
                                                                : NightVsDay::Reverse;
    const double day_span = d.high - d.low;
    if (day_span > 0.0) f.range_ratio = (n.high - n.low) / day_span;
  }

  // An empty optional is unequal to any date, so a month without an SQ date gives false here.
  f.is_sq = ctx.sq_of(row.date) == row.date;
  if (f.is_sq) {
    // Months 3, 6, 9 and 12 are the major ones.
    f.is_major_sq = row.date.month % 3 == 0;
    f.sq_kind = f.is_major_sq ? SqKind::Major : SqKind::Minor;
  }

  if (row.day_start) f.day_start_hm = hm_jst(*row.day_start);
  if (row.day_end) f.day_end_hm = hm_jst(*row.day_end);
  if (row.night_start) f.night_start_hm = hm_jst(*row.night_start);
  if (row.night_end) f.night_end_hm = hm_jst(*row.night_end);
  // The night comes before the day within a trading day, so the start prefers the night and the
  // end prefers the day. A record with one session still gets both ends from it.
  f.session_start = row.night_start ? row.night_start : row.day_start;
  f.session_end = row.day_end ? row.day_end : row.night_end;
  f.day_end = row.day_end;

  if (row.status == TradingDayStatus::Trading) {
    f.is_holiday_trading = ctx.holiday_trading.contains(row.date);
    if (ctx.us_covers(row.date.year)) f.is_us_holiday = ctx.us.dates.contains(row.date);
    if (row.night_start) {
      // The night is looked up under the Japan date on which it opened, not under row.date. That
      // date can fall in another year, so the coverage is tested again.
      const Date opened = ct::jst_from_unix_seconds(seconds_of(*row.night_start)).date;
      if (ctx.us_covers(opened.year)) f.is_us_holiday_after = ctx.us.dates.contains(opened);
    }
  }

  f.prev_day_close = f64_of(row.prev_day_close);
  f.gap_day = f64_of(row.gap_day);
  f.gap_night = f64_of(row.gap_night);
  f.day_open_delayed = row.day_open_delayed;
  f.night_open_delayed = row.night_open_delayed;
  f.night_link_uncertain = row.night_link_uncertain;
  // The delays are taken over only for a session that has a start.
  if (row.day_start) f.day_open_delay_min = row.day_open_delay_min;
  if (row.night_start) f.night_open_delay_min = row.night_open_delay_min;
  return f;
}

// The trailing-window walk without a list: calls `visit` with each collected
// position, most recent first; false when fewer than `count` were found.
template <class Visit>
bool walk_back(std::span<const uint8_t> flags, int64_t from, size_t count, Visit&& visit) {
  // A negative start fails even when no position is wanted, which is why this test stands before
  // the one for a zero count.
  if (from < 0) return false;
  if (count == 0) return true;
  size_t found = 0;
  const int64_t last = static_cast<int64_t>(flags.size()) - 1;
  // A start past the end is pulled back to the last position.
  for (int64_t i = std::min(from, last); i >= 0; --i) {
    const auto pos = static_cast<size_t>(i);
    if (flags[pos] == 0) continue;
    // The visitor runs before it is known whether enough positions exist, so callers must discard
    // what they gathered when the result is false. Flags 1, 0, 1, 1 from position 3 with a count
    // of 4 visit 3, 2 and 0 and then fail.
    visit(pos);
    if (++found == count) return true;
  }
  return false;
}

// A mean of zero or below is dropped, so that ratio never divides by zero; NaN is let through to
// show that an input was bad.
std::optional<double> mean_of(double sum, size_t count) {
  const double mean = sum / static_cast<double>(count);
  if (std::isnan(mean) || mean > 0.0) return mean;
  return std::nullopt;
}

std::optional<double> ratio(const std::optional<double>& value,
                            const std::optional<double>& mean) {
  if (!value || !mean) return std::nullopt;
  return *value / *mean;
}

bool different_month(Date a, Date b) {
  return a.year != b.year || a.month != b.month;
}

uint8_t flag(bool b) {
  return b ? 1 : 0;
}

// Relations to earlier trading days, over the trading-status records only.
void derive_cross_day(std::vector<DayFeatures>& all) {
  // These pointers reach into `all`, so the vector must not grow or shrink while they are in use.
  // Positions below count trading records and not calendar days.
  std::vector<DayFeatures*> t;
  for (DayFeatures& f : all)
    if (f.status == TradingDayStatus::Trading) t.push_back(&f);
  const size_t n = t.size();
  if (n == 0) return;

  std::vector<std::optional<double>> close(n), high(n), low(n), range(n);
  std::vector<std::optional<double>> vol_day(n), vol_night(n), vol_all(n);
  // Kept as bytes because walk_back takes a span of uint8_t, which a std::vector<bool> cannot
  // provide.
  std::vector<uint8_t> has_close(n), has_vol_day(n), night_ok(n), all_ok(n);
  for (size_t k = 0; k < n; ++k) {
    const DayFeatures& f = *t[k];
    if (f.day) {
      close[k] = f.day->close;
      high[k] = f.day->high;
      low[k] = f.day->low;
      range[k] = f.day->high - f.day->low;
    }
    vol_day[k] = f.vol_day;
    vol_night[k] = f.vol_night;
    vol_all[k] = f.vol_all;
    has_close[k] = flag(close[k].has_value());
    has_vol_day[k] = flag(vol_day[k].has_value());
    // A night with an uncertain link is kept out of the averages of later days, though its own
    // volume is still compared with the days before it.
    night_ok[k] = flag(vol_night[k].has_value() && !f.night_link_uncertain);
    all_ok[k] = flag(vol_all[k].has_value() && !f.night_link_uncertain);
  }

  // Only positions with a close are ever read back.
  std::vector<std::optional<double>> sma(n);
  // The average includes the day itself. Days without a close are stepped over and not counted, so
  // the window can reach back over more than 25 records, and the first 24 closes have no average.
  for (size_t k = 0; k < n; ++k) {
    if (has_close[k] == 0) continue;
    double sum = 0.0;
    if (walk_back(has_close, static_cast<int64_t>(k), kSmaWindow,
                  [&](size_t p) { sum += *close[p]; }))
      sma[k] = sum / static_cast<double>(kSmaWindow);
  }

  // A signed run length: positive for rising closes, negative for falling ones. Closes of 100,
  // 101, 102 and 101 give streaks of 1, 2 and -1 from the second day on.
  int32_t s = 0;
  for (size_t k = 0; k < n; ++k) {
    DayFeatures& f = *t[k];
    if (!close[k]) {
      s = 0;
      continue;
    }
    // Uses the previous close held by the record and not the neighbour's summary, so even the
    // first trading day can have a change.
    if (f.prev_day_close) f.prev_change = *close[k] - *f.prev_day_close;
    if (k > 0) {
      const size_t j = k - 1;
      const auto before = static_cast<int64_t>(j);
      if (close[j]) {
        if (*close[k] > *close[j]) s = std::max(s, 0) + 1;
        else if (*close[k] < *close[j]) s = std::min(s, 0) - 1;
        else s = 0;
        f.streak = s;
      } else {
        s = 0;
      }
      // Strict comparisons, so an equal high or low is no break. After a day of 100 to 110, a day
      // of 105 to 112 is BreakUp, 98 to 112 is Outside and 100 to 110 is Inside.
      if (high[k] && low[k] && high[j] && low[j]) {
        const bool up = *high[k] > *high[j];
        const bool down = *low[k] < *low[j];
        f.prev_range_rel = up && down ? PrevRangeRel::Outside
                           : up       ? PrevRangeRel::BreakUp
                           : down     ? PrevRangeRel::BreakDown
                                      : PrevRangeRel::Inside;
      }
      // The windows end on the day before, so a day is not measured against itself, and fewer than
      // 20 usable days leave the ratio unset.
      f.vol_rel_20 = ratio(vol_day[k], trailing_mean(vol_day, has_vol_day, before, kVolumeWindow));
      f.night_vol_rel_20 =
          ratio(vol_night[k], trailing_mean(vol_night, night_ok, before, kVolumeWindow));
      f.all_vol_rel_20 = ratio(vol_all[k], trailing_mean(vol_all, all_ok, before, kVolumeWindow));
      f.avg_day_range20 = trailing_mean(range, has_close, before, kRangeWindow);

      double h = -kInf;
      double l = kInf;
      // has_close guarantees high and low too, since the three are filled together. The result is
      // not clamped: with a low of 100 and a high of 200, a close of 210 gives 110.
      if (walk_back(has_close, before, kRangeWindow, [&](size_t p) {
            h = std::max(h, *high[p]);
            l = std::min(l, *low[p]);
          }) &&
          h != l)
        f.pos_in_20d = (*close[k] - l) / (h - l) * 100.0;
    }
    f.sma25 = sma[k];
    std::optional<size_t> older;
    // The walk overwrites `older` each time, so it ends on the sixth position counted from the day
    // itself, which is the close five usable days earlier.
    if (walk_back(has_close, static_cast<int64_t>(k), kSlopeDays + 1,
                  [&](size_t p) { older = p; }) &&
        sma[k] && sma[*older])
      f.sma25_slope5 = *sma[k] - *sma[*older];
  }

  if (n == 1) {
    t[0]->is_month_start = true;
    t[0]->is_month_end = true;
    return;
  }
  // Only the trading records at hand are compared, so the first one counts as a month start and
  // the last one as a month end wherever they fall in the month.
  for (size_t k = 0; k < n; ++k) {
    t[k]->is_month_start = k == 0 || different_month(t[k]->date, t[k - 1]->date);
    t[k]->is_month_end = k + 1 == n || different_month(t[k]->date, t[k + 1]->date);
  }
}

// NaN is tested first, because it fails both comparisons and would otherwise come out as Doji.
std::optional<Candle> candle_of(const std::optional<double>& body) {
  if (!body || std::isnan(*body)) return std::nullopt;
  if (*body > 0.0) return Candle::Bullish;
  if (*body < 0.0) return Candle::Bearish;
  return Candle::Doji;
}

// (value - low) / range * 100, absent over a zero range.
std::optional<double> position(double value, double low, double range) {
  if (range == 0.0) return std::nullopt;
  return (value - low) / range * 100.0;
}
// The share of the range that the move from open to close covers: 100 to 130 over a range of 60
// gives 50.
std::optional<double> efficiency_of(double open, double close, double range) {
  if (range == 0.0) return std::nullopt;
  return std::abs(close - open) / range * 100.0;
}

}  // namespace

// A failed conversion gives NaN instead of an error, which summarise and the comparisons then deal
// with.
double to_f64(const Decimal& d) {
  return dec::to_double(d).value_or(kNaN);
}

std::string hm_jst(const DateTime& utc) {
  const JstClock c = jst_clock(seconds_of(utc));
  // hhmm is not a count of minutes, so it is split again before formatting: 845 becomes 8 * 60 +
  // 45 = 525.
  return ct::format_hhmm((c.hhmm / 100) * 60 + c.hhmm % 100);
}

// The bars must be in ascending time order for the binary searches. Both times are inclusive,
// while the result is half-open: bars at 1, 2, 3, 4 and 5 with start 2 and end 4 give positions 1
// to 4. A missing or reversed span gives the default BarRange, which derive_one relies on being
// empty.
BarRange span_range(std::span<const OhlcBar> bars, const std::optional<DateTime>& start,
                    const std::optional<DateTime>& end) {
  if (!start || !end || *end < *start) return BarRange{};
  const auto first = std::lower_bound(
      bars.begin(), bars.end(), *start,
      [](const OhlcBar& b, const DateTime& t) { return b.datetime < t; });
  const auto last = std::upper_bound(
      first, bars.end(), *end, [](const DateTime& t, const OhlcBar& b) { return t < b.datetime; });
  if (first == last) return BarRange{};
  return BarRange{static_cast<size_t>(first - bars.begin()),
                  static_cast<size_t>(last - bars.begin())};
}

std::optional<SessionOhlc> session_ohlc(std::span<const OhlcBar> bars) {
  if (bars.empty()) return std::nullopt;
  std::vector<Bar> converted;
  convert(bars, converted);
  return summarise(converted, bars.front().datetime);
}

// Gives one record per row in the same order, whatever the row's status; the second pass must wait
// until all of them are in place.
std::vector<DayFeatures> derive_day_features(std::span<const OhlcBar> bars,
                                             std::span<const TradingDay> rows,
                                             const std::set<Date>& holiday_trading) {
  Context ctx(holiday_trading);
  std::vector<DayFeatures> out;
  out.reserve(rows.size());
  for (const TradingDay& row : rows) out.push_back(derive_one(bars, row, ctx));
  derive_cross_day(out);
  return out;
}

std::vector<DayFeatures> derive_day_features(std::span<const OhlcBar> bars,
                                             std::span<const TradingDay> rows,
                                             const TradingDayCalendar& calendar) {
  return derive_day_features(bars, rows, calendar.holiday_on);
}

// Steps to the neighbouring day that is not a holiday. An offset of 0 returns the index as it
// came, without testing its bounds or status, and offsets beyond one step are refused.
std::expected<size_t, ShiftError> shift_trading_day(std::span<const ShiftKey> days, size_t index,
                                                    int32_t offset) {
  if (offset == 0) return index;
  if (offset < -1 || offset > 1) return std::unexpected(ShiftError::BadOffset);
  const ShiftError leaving = offset < 0 ? ShiftError::NoPrev : ShiftError::NoNext;
  if (index >= days.size()) return std::unexpected(leaving);
  size_t i = index;
  do {
    // The edge is tested before each step, so the unsigned index cannot wrap below zero.
    if (offset < 0 ? i == 0 : i + 1 == days.size()) return std::unexpected(leaving);
    i = offset < 0 ? i - 1 : i + 1;
  } while (days[i].second == TradingDayStatus::Holiday);
  const auto [finished, status] = days[i];
  // A gap stops the move and is not skipped like a holiday. It is tested before `finished`, so an
  // unfinished gap day reports DataGap.
  if (status == TradingDayStatus::DataGap || status == TradingDayStatus::Unknown)
    return std::unexpected(ShiftError::DataGap);
  if (!finished) return std::unexpected(ShiftError::NotFinished);
  return i;
}

// All or nothing, most recent first: flags 1, 0, 1, 1 from position 3 give {3, 2} for a count of 2
// and nothing for a count of 4.
std::optional<std::vector<size_t>> back_valid(std::span<const uint8_t> flags, int64_t from,
                                              size_t count) {
  std::vector<size_t> positions;
  positions.reserve(count);
  if (!walk_back(flags, from, count, [&](size_t p) { positions.push_back(p); }))
    return std::nullopt;
  return positions;
}

std::optional<double> trailing_mean(std::span<const std::optional<double>> values,
                                    std::span<const uint8_t> flags, int64_t from, size_t count) {
  double sum = 0.0;
  if (!walk_back(flags, from, count, [&](size_t p) {
        // A flagged position without a value makes the whole mean NaN, as leaving it out would
        // still divide by the full count.
        sum += p < values.size() && values[p] ? *values[p] : kNaN;
      }))
    return std::nullopt;
  return mean_of(sum, count);
}

// Works out the simple differences, candles and percentages of the night and the whole day here,
// while the day session's percentages are copied from what derive_one stored.
DayFeatureRow DayFeatures::to_row() const {
  DayFeatureRow r;
  r.date = ct::format_date(date);
  r.status = std::string(trading_days::status_text(status));
  r.weekday = std::string(kWeekdayTexts[weekday % 7]);
  r.sq_kind = std::string(platform::json::enum_text(sq_kind));
  r.day_start_hm = day_start_hm;
  r.day_end_hm = day_end_hm;
  r.night_start_hm = night_start_hm;
  r.night_end_hm = night_end_hm;

  if (night) {
    const SessionOhlc& n = *night;
    const double nr = n.high - n.low;
    r.night_open = n.open;
    r.night_high = n.high;
    r.night_low = n.low;
    r.night_close = n.close;
    r.night_range = nr;
    r.night_body = n.close - n.open;
    r.night_candle = candle_of(r.night_body);
    r.night_open_pos = position(n.open, n.low, nr);
    r.night_close_pos = position(n.close, n.low, nr);
    r.t_night_high = n.t_high;
    r.t_night_low = n.t_low;
    r.night_hl_minutes = std::abs(n.t_high - n.t_low);
    r.night_efficiency = efficiency_of(n.open, n.close, nr);
    r.night_open_to_high = n.high - n.open;
    r.night_open_to_low = n.open - n.low;
  }
  if (day) {
    const SessionOhlc& d = *day;
    r.day_open = d.open;
    r.day_high = d.high;
    r.day_low = d.low;
    r.day_close = d.close;
    r.day_range = d.high - d.low;
    r.body = d.close - d.open;
    r.day_candle = candle_of(r.body);
    r.t_day_high = d.t_high;
    r.t_day_low = d.t_low;
    r.day_bars = d.bars;
  }
  // The optionals are tested before they are dereferenced. The whole-day body runs from the
  // night's open to the day's close, across the pause between the sessions.
  if (night && day && all_high && all_low && session_open) {
    const SessionOhlc& d = *day;
    const double ar = *all_high - *all_low;
    r.all_high = all_high;
    r.all_low = all_low;
    r.all_range = ar;
    r.all_body = d.close - *session_open;
    r.all_candle = candle_of(r.all_body);
    r.session_open = session_open;
    r.all_open_pos = position(*session_open, *all_low, ar);
    r.all_close_pos = position(d.close, *all_low, ar);
    r.all_efficiency = efficiency_of(*session_open, d.close, ar);
    r.all_open_to_high = *all_high - *session_open;
    r.all_open_to_low = *session_open - *all_low;
    if (all_t_high && all_t_low) r.all_hl_minutes = std::abs(*all_t_high - *all_t_low);
    r.all_t_high = all_t_high;
    r.all_t_low = all_t_low;
  }
  r.open_pos = open_pos;
  r.close_pos = close_pos;
  r.efficiency = efficiency;
  r.open_to_high = open_to_high;
  r.open_to_low = open_to_low;
  r.hl_order = hl_order;
  r.night_hl_order = night_hl_order;
  r.all_hl_order = all_hl_order;
  r.hl_minutes = hl_minutes;

  r.day_back_to_night_close = day_back_to_night_close;
  r.day_back_to_night_close_min = day_back_to_night_close_min;
  r.night_back_to_day_close = night_back_to_day_close;
  r.night_back_to_day_close_min = night_back_to_day_close_min;

  r.vol_day = vol_day;
  r.vol_night = vol_night;
  r.vol_open_share = vol_open_share;
  r.vol_rel_20 = vol_rel_20;
  r.vol_all = vol_all;
  r.night_vol_rel_20 = night_vol_rel_20;
  r.all_vol_rel_20 = all_vol_rel_20;
  r.vwap_day = vwap_day;
  r.night_vs_day = night_vs_day;
  r.range_ratio = range_ratio;

  r.prev_day_close = prev_day_close;
  r.gap_day = gap_day;
  r.gap_night = gap_night;
  r.prev_change = prev_change;
  r.prev_range_rel = prev_range_rel;
  r.avg_day_range20 = avg_day_range20;
  // Splits the signed run into two counts: -3 gives 0 up and 3 down. An unchanged close gives 0
  // for both, and a day without a streak leaves both unset.
  if (streak) {
    r.up_streak = std::max(*streak, 0);
    r.down_streak = std::max(-*streak, 0);
  }
  r.pos_in_20d = pos_in_20d;
  r.sma25_slope5 = sma25_slope5;

  r.is_month_start = is_month_start;
  r.is_month_end = is_month_end;
  r.is_holiday_trading = is_holiday_trading;
  r.is_us_holiday = is_us_holiday;
  r.is_us_holiday_after = is_us_holiday_after;
  r.day_finished = day_finished;
  r.day_open_delayed = day_open_delayed;
  r.night_open_delayed = night_open_delayed;
  r.night_link_uncertain = night_link_uncertain;
  return r;
}

}  // namespace zu225_vavivavu::models::day_features

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::day_features::DayFeatureRow>;

}  // namespace zu225_vavivavu::platform::json
