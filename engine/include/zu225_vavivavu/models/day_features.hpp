#pragma once
// One record of features per trading-day row, derived from the 1-minute bars
// and the trading-day rows: session summaries, whole-day (night plus day)
// extremes and their timing, shape, volumes and the day VWAP, relations to
// the previous trading day, trailing 20- and 25-day measures, calendar facts
// and data-quality flags; the flat row the screens, the day search and the
// tagging rules read; and stepping to a neighbouring judgeable day.
//
// Bar times are UTC; times of day shown to the user are Japan time (UTC +
// 9 h). Prices become doubles; a price with no double is NaN, and a session
// with a price that is not finite counts as absent. Absent values are empty
// optionals, null in the row's JSON.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::models::day_features {

using market_data::OhlcBar;
using platform::civil_time::Date;
using platform::civil_time::DateTime;
using platform::decimal::Decimal;
using trading_days::TradingDay;
using trading_days::TradingDayCalendar;
using trading_days::TradingDayStatus;

/// Summary of one session's bars. Minutes count from the first bar, whole
/// minutes truncated; of equal extremes the earlier bar counts.
struct SessionOhlc {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int64_t t_high = 0;
  int64_t t_low = 0;
  uint64_t bars = 0;
  DateTime start;  // UTC time of the first bar
  friend bool operator==(const SessionOhlc&, const SessionOhlc&) = default;
};

enum class Candle { Bullish, Bearish, Doji };
enum class HighLowOrder { HighFirst, LowFirst, SameBar };
enum class NightVsDay { Continue, Reverse, Flat };
enum class PrevRangeRel { Inside, Outside, BreakUp, BreakDown };
enum class SqKind { None, Minor, Major };

/// Why shift_trading_day() found no day.
enum class ShiftError {
  NoPrev,       // nothing earlier
  NoNext,       // nothing later
  NotFinished,  // the day reached has not finished its day session
  DataGap,      // the day reached has status data_gap or unknown
  BadOffset,    // an offset other than -1, 0 and +1
};

/// The flat row of one trading day under the keys the column catalogue, the
/// day queries and the day series use. Members in ascending key order, which
/// is also the order of the JSON object's members.
struct DayFeatureRow {
  std::optional<double> all_body;
  std::optional<Candle> all_candle;
  std::optional<double> all_close_pos;
  std::optional<double> all_efficiency;
  std::optional<double> all_high;
  std::optional<int64_t> all_hl_minutes;
  std::optional<HighLowOrder> all_hl_order;
  std::optional<double> all_low;
  std::optional<double> all_open_pos;
  std::optional<double> all_open_to_high;
  std::optional<double> all_open_to_low;
  std::optional<double> all_range;
  std::optional<int64_t> all_t_high;
  std::optional<int64_t> all_t_low;
  std::optional<double> all_vol_rel_20;
  std::optional<double> avg_day_range20;
  std::optional<double> body;
  std::optional<double> close_pos;
  std::string date;
  std::optional<bool> day_back_to_night_close;
  std::optional<int64_t> day_back_to_night_close_min;
  std::optional<uint64_t> day_bars;
  std::optional<Candle> day_candle;
  std::optional<double> day_close;
  std::optional<std::string> day_end_hm;
  bool day_finished = false;
  std::optional<double> day_high;
  std::optional<double> day_low;
  std::optional<double> day_open;
  bool day_open_delayed = false;
  std::optional<double> day_range;
  std::optional<std::string> day_start_hm;
  std::optional<int32_t> down_streak;
  std::optional<double> efficiency;
  std::optional<double> gap_day;
  std::optional<double> gap_night;
  std::optional<int64_t> hl_minutes;
  std::optional<HighLowOrder> hl_order;
  bool is_holiday_trading = false;
  bool is_month_end = false;
  bool is_month_start = false;
  std::optional<bool> is_us_holiday;
  std::optional<bool> is_us_holiday_after;
  std::optional<bool> night_back_to_day_close;
  std::optional<int64_t> night_back_to_day_close_min;
  std::optional<double> night_body;
  std::optional<Candle> night_candle;
  std::optional<double> night_close;
  std::optional<double> night_close_pos;
  std::optional<double> night_efficiency;
  std::optional<std::string> night_end_hm;
  std::optional<double> night_high;
  std::optional<int64_t> night_hl_minutes;
  std::optional<HighLowOrder> night_hl_order;
  bool night_link_uncertain = false;
  std::optional<double> night_low;
  std::optional<double> night_open;
  bool night_open_delayed = false;
  std::optional<double> night_open_pos;
  std::optional<double> night_open_to_high;
  std::optional<double> night_open_to_low;
  std::optional<double> night_range;
  std::optional<std::string> night_start_hm;
  std::optional<double> night_vol_rel_20;
  std::optional<NightVsDay> night_vs_day;
  std::optional<double> open_pos;
  std::optional<double> open_to_high;
  std::optional<double> open_to_low;
  std::optional<double> pos_in_20d;
  std::optional<double> prev_change;
  std::optional<double> prev_day_close;
  std::optional<PrevRangeRel> prev_range_rel;
  std::optional<double> range_ratio;
  std::optional<double> session_open;
  std::optional<double> sma25_slope5;
  std::string sq_kind;
  std::string status;
  std::optional<int64_t> t_day_high;
  std::optional<int64_t> t_day_low;
  std::optional<int64_t> t_night_high;
  std::optional<int64_t> t_night_low;
  std::optional<int32_t> up_streak;
  std::optional<double> vol_all;
  std::optional<double> vol_day;
  std::optional<double> vol_night;
  std::optional<double> vol_open_share;
  std::optional<double> vol_rel_20;
  std::optional<double> vwap_day;
  std::string weekday;

  friend bool operator==(const DayFeatureRow&, const DayFeatureRow&) = default;
};

/// The features of one trading-day row.
struct DayFeatures {
  Date date;
  TradingDayStatus status = TradingDayStatus::Unknown;
  uint32_t weekday = 0;  // Monday 0 .. Sunday 6

  std::optional<SessionOhlc> night;
  std::optional<SessionOhlc> day;

  // Night and day together; present only with both sessions.
  std::optional<double> all_high;
  std::optional<double> all_low;
  std::optional<double> session_open;  // night.open, the trading day's first price
  std::optional<int64_t> all_t_high;   // minutes from night.start
  std::optional<int64_t> all_t_low;
  std::optional<HighLowOrder> all_hl_order;

  std::optional<HighLowOrder> hl_order;
  std::optional<HighLowOrder> night_hl_order;
  std::optional<int64_t> hl_minutes;
  /// Percent of the day range; absent when the range is zero.
  std::optional<double> open_pos;
  std::optional<double> close_pos;
  std::optional<double> efficiency;
  std::optional<double> open_to_high;
  std::optional<double> open_to_low;

  /// Some day bar traded at the night close; minutes only when it did.
  std::optional<bool> day_back_to_night_close;
  std::optional<int64_t> day_back_to_night_close_min;
  /// Some night bar traded at the previous day close.
  std::optional<bool> night_back_to_day_close;
  std::optional<int64_t> night_back_to_day_close_min;

  std::optional<double> vol_day;
  std::optional<double> vol_night;
  std::optional<double> vol_all;
  std::optional<double> vol_open_share;  // percent in the first 30 minutes
  std::optional<double> vwap_day;
  std::optional<double> vol_rel_20;
  std::optional<double> night_vol_rel_20;
  std::optional<double> all_vol_rel_20;

  std::optional<NightVsDay> night_vs_day;
  std::optional<double> range_ratio;

  std::optional<double> prev_day_close;
  std::optional<double> gap_day;
  std::optional<double> gap_night;
  std::optional<double> prev_change;
  std::optional<PrevRangeRel> prev_range_rel;
  std::optional<int32_t> streak;
  std::optional<double> avg_day_range20;
  std::optional<double> pos_in_20d;
  std::optional<double> sma25;
  std::optional<double> sma25_slope5;

  bool is_sq = false;
  bool is_major_sq = false;
  SqKind sq_kind = SqKind::None;
  bool is_month_start = false;
  bool is_month_end = false;
  bool is_holiday_trading = false;
  /// Absent outside the years the US holiday list covers.
  std::optional<bool> is_us_holiday;
  /// The Japan date the night session opened on.
  std::optional<bool> is_us_holiday_after;

  // Japan-time "%H:%M" of the row's session bounds.
  std::optional<std::string> day_start_hm;
  std::optional<std::string> day_end_hm;
  std::optional<std::string> night_start_hm;
  std::optional<std::string> night_end_hm;
  std::optional<DateTime> session_start;  // night_start, else day_start
  std::optional<DateTime> session_end;    // day_end, else night_end
  std::optional<DateTime> day_end;
  std::optional<int64_t> day_open_delay_min;
  std::optional<int64_t> night_open_delay_min;

  bool day_finished = false;  // the day session reached its official close
  bool day_open_delayed = false;
  bool night_open_delayed = false;
  bool night_link_uncertain = false;

  /// The flat row; adds the values that follow from the stored ones.
  DayFeatureRow to_row() const;

  friend bool operator==(const DayFeatures&, const DayFeatures&) = default;
};

/// Bars `begin` up to, not including, `end`.
struct BarRange {
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
  friend bool operator==(const BarRange&, const BarRange&) = default;
};

/// The bars whose time lies between `start` and `end`, both included, by
/// binary search over time-ordered `bars`. (0, 0) when a bound is missing,
/// `end` is before `start` or no bar lies between.
BarRange span_range(std::span<const OhlcBar> bars, const std::optional<DateTime>& start,
                    const std::optional<DateTime>& end);

/// The summary of `bars` (in time order), or nothing when there are none or
/// a summary price is not finite.
std::optional<SessionOhlc> session_ohlc(std::span<const OhlcBar> bars);

/// The decimal's nearest double, NaN when it has none.
double to_f64(const Decimal& d);

/// Japan-time "%H:%M" of a UTC time.
std::string hm_jst(const DateTime& utc);

/// One record per row of `rows`, in their order. `bars` in ascending time
/// order without repeats; `rows` in ascending date order; `holiday_trading`
/// the Japanese holidays on which the exchange trades. Never fails.
std::vector<DayFeatures> derive_day_features(std::span<const OhlcBar> bars,
                                             std::span<const TradingDay> rows,
                                             const std::set<Date>& holiday_trading);
/// The same with the calendar's holiday-trading dates.
std::vector<DayFeatures> derive_day_features(std::span<const OhlcBar> bars,
                                             std::span<const TradingDay> rows,
                                             const TradingDayCalendar& calendar);

/// Per day, what stepping needs: (`day_finished`, `status`).
using ShiftKey = std::pair<bool, TradingDayStatus>;

/// The day `offset` (-1, 0 or +1) trading days from `index`, passing over
/// holidays. 0 gives `index` back unchecked. From an index outside `days`
/// nothing is reached in either direction.
std::expected<size_t, ShiftError> shift_trading_day(std::span<const ShiftKey> days, size_t index,
                                                    int32_t offset);

/// The positions from `from` down to 0 whose flag is set, most recent first,
/// until `count` are collected; nothing when fewer are found or `from` is
/// negative. Unflagged positions are passed over however many there are;
/// positions past the end of `flags` count as unflagged.
std::optional<std::vector<size_t>> back_valid(std::span<const uint8_t> flags, int64_t from,
                                              size_t count);

/// The mean of `values` over back_valid(flags, from, count), given only when
/// it is above zero or not a number. A flagged position without a value
/// counts as not a number.
std::optional<double> trailing_mean(std::span<const std::optional<double>> values,
                                    std::span<const uint8_t> flags, int64_t from, size_t count);

}  // namespace zu225_vavivavu::models::day_features

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::day_features::Candle> {
  using E = models::day_features::Candle;
  static constexpr std::string_view name = "Candle";
  static constexpr std::array values = {
      variant(E::Bullish, "bullish"),
      variant(E::Bearish, "bearish"),
      variant(E::Doji, "doji"),
  };
};

template <>
struct Enum<models::day_features::HighLowOrder> {
  using E = models::day_features::HighLowOrder;
  static constexpr std::string_view name = "HighLowOrder";
  static constexpr std::array values = {
      variant(E::HighFirst, "high_first"),
      variant(E::LowFirst, "low_first"),
      variant(E::SameBar, "same_bar"),
  };
};

template <>
struct Enum<models::day_features::NightVsDay> {
  using E = models::day_features::NightVsDay;
  static constexpr std::string_view name = "NightVsDay";
  static constexpr std::array values = {
      variant(E::Continue, "continue"),
      variant(E::Reverse, "reverse"),
      variant(E::Flat, "flat"),
  };
};

template <>
struct Enum<models::day_features::PrevRangeRel> {
  using E = models::day_features::PrevRangeRel;
  static constexpr std::string_view name = "PrevRangeRel";
  static constexpr std::array values = {
      variant(E::Inside, "inside"),
      variant(E::Outside, "outside"),
      variant(E::BreakUp, "break_up"),
      variant(E::BreakDown, "break_down"),
  };
};

template <>
struct Enum<models::day_features::SqKind> {
  using E = models::day_features::SqKind;
  static constexpr std::string_view name = "SqKind";
  static constexpr std::array values = {
      variant(E::None, "none"),
      variant(E::Minor, "minor"),
      variant(E::Major, "major"),
  };
};

template <>
struct Enum<models::day_features::ShiftError> {
  using E = models::day_features::ShiftError;
  static constexpr std::string_view name = "ShiftError";
  static constexpr std::array values = {
      variant(E::NoPrev, "no_prev"),
      variant(E::NoNext, "no_next"),
      variant(E::NotFinished, "not_finished"),
      variant(E::DataGap, "data_gap"),
      variant(E::BadOffset, "bad_offset"),
  };
};

/// 89 members, absent values as null, a float that is not finite as null.
template <>
struct Record<models::day_features::DayFeatureRow> {
  using T = models::day_features::DayFeatureRow;
  static constexpr std::string_view name = "DayFeatureRow";
  static constexpr auto fields = json::fields(
      optional("all_body", &T::all_body),
      optional("all_candle", &T::all_candle),
      optional("all_close_pos", &T::all_close_pos),
      optional("all_efficiency", &T::all_efficiency),
      optional("all_high", &T::all_high),
      optional("all_hl_minutes", &T::all_hl_minutes),
      optional("all_hl_order", &T::all_hl_order),
      optional("all_low", &T::all_low),
      optional("all_open_pos", &T::all_open_pos),
      optional("all_open_to_high", &T::all_open_to_high),
      optional("all_open_to_low", &T::all_open_to_low),
      optional("all_range", &T::all_range),
      optional("all_t_high", &T::all_t_high),
      optional("all_t_low", &T::all_t_low),
      optional("all_vol_rel_20", &T::all_vol_rel_20),
      optional("avg_day_range20", &T::avg_day_range20),
      optional("body", &T::body),
      optional("close_pos", &T::close_pos),
      required("date", &T::date),
      optional("day_back_to_night_close", &T::day_back_to_night_close),
      optional("day_back_to_night_close_min", &T::day_back_to_night_close_min),
      optional("day_bars", &T::day_bars),
      optional("day_candle", &T::day_candle),
      optional("day_close", &T::day_close),
      optional("day_end_hm", &T::day_end_hm),
      required("day_finished", &T::day_finished),
      optional("day_high", &T::day_high),
      optional("day_low", &T::day_low),
      optional("day_open", &T::day_open),
      required("day_open_delayed", &T::day_open_delayed),
      optional("day_range", &T::day_range),
      optional("day_start_hm", &T::day_start_hm),
      optional("down_streak", &T::down_streak),
      optional("efficiency", &T::efficiency),
      optional("gap_day", &T::gap_day),
      optional("gap_night", &T::gap_night),
      optional("hl_minutes", &T::hl_minutes),
      optional("hl_order", &T::hl_order),
      required("is_holiday_trading", &T::is_holiday_trading),
      required("is_month_end", &T::is_month_end),
      required("is_month_start", &T::is_month_start),
      optional("is_us_holiday", &T::is_us_holiday),
      optional("is_us_holiday_after", &T::is_us_holiday_after),
      optional("night_back_to_day_close", &T::night_back_to_day_close),
      optional("night_back_to_day_close_min", &T::night_back_to_day_close_min),
      optional("night_body", &T::night_body),
      optional("night_candle", &T::night_candle),
      optional("night_close", &T::night_close),
      optional("night_close_pos", &T::night_close_pos),
      optional("night_efficiency", &T::night_efficiency),
      optional("night_end_hm", &T::night_end_hm),
      optional("night_high", &T::night_high),
      optional("night_hl_minutes", &T::night_hl_minutes),
      optional("night_hl_order", &T::night_hl_order),
      required("night_link_uncertain", &T::night_link_uncertain),
      optional("night_low", &T::night_low),
      optional("night_open", &T::night_open),
      required("night_open_delayed", &T::night_open_delayed),
      optional("night_open_pos", &T::night_open_pos),
      optional("night_open_to_high", &T::night_open_to_high),
      optional("night_open_to_low", &T::night_open_to_low),
      optional("night_range", &T::night_range),
      optional("night_start_hm", &T::night_start_hm),
      optional("night_vol_rel_20", &T::night_vol_rel_20),
      optional("night_vs_day", &T::night_vs_day),
      optional("open_pos", &T::open_pos),
      optional("open_to_high", &T::open_to_high),
      optional("open_to_low", &T::open_to_low),
      optional("pos_in_20d", &T::pos_in_20d),
      optional("prev_change", &T::prev_change),
      optional("prev_day_close", &T::prev_day_close),
      optional("prev_range_rel", &T::prev_range_rel),
      optional("range_ratio", &T::range_ratio),
      optional("session_open", &T::session_open),
      optional("sma25_slope5", &T::sma25_slope5),
      required("sq_kind", &T::sq_kind),
      required("status", &T::status),
      optional("t_day_high", &T::t_day_high),
      optional("t_day_low", &T::t_day_low),
      optional("t_night_high", &T::t_night_high),
      optional("t_night_low", &T::t_night_low),
      optional("up_streak", &T::up_streak),
      optional("vol_all", &T::vol_all),
      optional("vol_day", &T::vol_day),
      optional("vol_night", &T::vol_night),
      optional("vol_open_share", &T::vol_open_share),
      optional("vol_rel_20", &T::vol_rel_20),
      optional("vwap_day", &T::vwap_day),
      required("weekday", &T::weekday));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::day_features::DayFeatureRow>;

}  // namespace zu225_vavivavu::platform::json
