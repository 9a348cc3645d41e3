/*
 * Decides where the bars shown to a user begin, and derives from that the cut points, the date
 * checks and the trade dates that lie before it. compute() chooses between the first bar itself
 * and a fixed warm-up boundary, and records the choice in the warmup flag. The other functions
 * that take this result return nothing unless the flag is set, so a caller without warm-up bars
 * gets no cut, no date check and no range.
 */
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/platform/text.hpp"

#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::models::visible_range {

namespace ct = platform::civil_time;
namespace tv = models::tv_rules;

namespace {

constexpr ct::Date kWarmupVisibleDay{2024, 1, 3};
constexpr uint32_t kNineOClock = 540;
constexpr uint32_t kEveningMinute = 960;  // 16:00: from here a bar belongs to the next day

// Full-width spaces count as white space: they are easy to type next to
// Japanese text.
std::string_view trim(std::string_view s) {
  return platform::text::trim_white_space(s);
}

// The date part of a requested date: the first ten bytes when they end on a
// character boundary ("2024-01-03 09:00" compares as "2024-01-03").
std::string_view date_part(std::string_view trimmed) {
  if (trimmed.size() >= 10) {
    // A UTF-8 continuation byte has 10 as its top bits, so finding one at index 10 means the cut
    // would split a character. The size test comes first because a text of exactly ten bytes has
    // no index 10.
    const bool boundary =
        trimmed.size() == 10 || (static_cast<unsigned char>(trimmed[10]) & 0xc0) != 0x80;
    if (boundary) return trimmed.substr(0, 10);
  }
  return trimmed;
}

// Compares bytes, which matches date order only for zero-padded YYYY-MM-DD text. An empty request
// sorts before every date, so callers deal with blanks first.
bool before_visible(std::string_view requested, std::string_view visible_date) {
  return date_part(trim(requested)) < visible_date;
}

}  // namespace

std::optional<VisibleStart> VisibleStart::compute(bool has_first_bar, int64_t first_bar_ts,
                                                  bool user_bars_before_boundary) {
  if (!has_first_bar) return std::nullopt;
  // A first bar exactly on the boundary needs no warm-up.
  if (user_bars_before_boundary || first_bar_ts >= kWarmupBoundaryTs) {
    return VisibleStart{
        .ts = first_bar_ts,
        .date = ct::format_date(ct::jst_from_unix_seconds(first_bar_ts).date),
        .warmup = false,
    };
  }
  return VisibleStart{
      .ts = kWarmupBoundaryTs, .date = std::string(kWarmupVisibleDate), .warmup = true};
}

std::optional<int64_t> VisibleStart::cut_ts(const std::optional<VisibleStart>& visible) {
  if (!visible || !visible->warmup) return std::nullopt;
  return visible->ts;
}

std::optional<int64_t> VisibleStart::cut_i12(const std::optional<VisibleStart>& visible) {
  if (!visible || !visible->warmup) return std::nullopt;
  return platform::packed_time::i12_of_jst(ct::jst_from_unix_seconds(visible->ts));
}

std::optional<std::string> VisibleStart::check_dates(const std::optional<VisibleStart>& visible,
                                                     std::optional<std::string>& start_date,
                                                     const std::optional<std::string>& end_date) {
  if (!visible || !visible->warmup) return std::nullopt;
  // Fills the caller's start date in place. This must precede the comparison below, where a blank
  // start would be rejected as too early.
  if (!start_date || trim(*start_date).empty()) start_date = visible->date;
  if (before_visible(*start_date, visible->date)) return reject_message(visible->date);
  if (end_date && !trim(*end_date).empty() && before_visible(*end_date, visible->date))
    return reject_message(visible->date);
  return std::nullopt;
}

std::string VisibleStart::reject_message(std::string_view date) {
  std::string out(date);
  out += " より前は検証できません";
  return out;
}

std::optional<std::pair<std::string, std::string>> warmup_trade_range(
    const std::optional<VisibleStart>& visible, std::optional<int64_t> first_bar_ts) {
  if (!visible || !visible->warmup || !first_bar_ts) return std::nullopt;
  const ct::DateTime jst = ct::jst_from_unix_seconds(*first_bar_ts);
  // A bar at 15:59 (minute 959) keeps its own date, while one at 16:00 (minute 960) moves to the
  // next.
  ct::Date day = jst.date;
  // An evening bar opens the night session of the next trade date.
  if (jst.hour * 60 + jst.minute >= kEveningMinute) day = ct::add_days(day, 1);

  const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
  const auto trades = [&](ct::Date d) { return tv::is_trading_minute(d, kNineOClock, calendar); };

  while (day < kWarmupVisibleDay && !trades(day)) day = ct::add_days(day, 1);
  // No trading day lies between the first bar and the visible day.
  if (day >= kWarmupVisibleDay) return std::nullopt;
  const ct::Date first = day;
  // Stops at `first` at the latest, which trades.
  ct::Date last = ct::add_days(kWarmupVisibleDay, -1);
  while (!trades(last)) last = ct::add_days(last, -1);
  return std::pair{ct::format_date(first), ct::format_date(last)};
}

}  // namespace zu225_vavivavu::models::visible_range
