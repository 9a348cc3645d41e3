/*
 * Checks how per-day features are derived from minute bars and trading-day rows, mostly on small
 * hand-made days whose results can be worked out on paper. Fixture builds bars and rows together,
 * so that the session bounds in a row match the bars added with it, and derive() passes a sorted
 * copy of the bars on with the rows. Results are read either as DayFeatures or as the flat row
 * from to_row(), which is also what goes to JSON. Further tests call the shifting, range and
 * trailing-window helpers directly, and the last one runs generated bars through sessions, trading
 * days and features and compares the outcome with a plain scan.
 */
#include "zu225_vavivavu/models/day_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace td = zu225_vavivavu::models::trading_days;
namespace sb = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::models::day_features;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The set is taken by value out of the temporary calendar and kept in a static, so it is built
// once and the returned reference stays valid for all tests.
const std::set<Date>& holiday_trading() {
  static const std::set<Date> dates = tv::build_holiday_calendar().holiday_on;
  return dates;
}

// A bar at a Japan time.
OhlcBar bar(Date d, uint32_t h, uint32_t m, int64_t open, int64_t high, int64_t low,
            int64_t close, int32_t volume = 1) {
  return sb::make_bar(DateTime{d, h, m, 0}, open, high, low, close, volume);
}
// All four prices are equal, so a session made of such bars at one price has a range of zero,
// which several tests below rely on.
OhlcBar flat(Date d, uint32_t h, uint32_t m, int64_t price, int32_t volume = 1) {
  return sb::flat_bar(DateTime{d, h, m, 0}, price, volume);
}

// Bars and trading-day rows built day by day, in date order.
struct Fixture {
  // Bars are kept in the order they were added; derive() does the sorting.
  std::vector<OhlcBar> bars;
  std::vector<TradingDay> rows;

  // A trading row whose sessions are exactly the given bars; the previous
  // trading row's day close becomes its prev_day_close.
  TradingDay& trading(Date date, const std::vector<OhlcBar>& night,
                      const std::vector<OhlcBar>& day) {
    TradingDay row;
    row.date = date;
    row.status = TradingDayStatus::Trading;
    // Walks back to the nearest trading row, passing over holidays and gaps. If that row had no
    // day session, its empty close is taken over as it is and the search does not go further back.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->status != TradingDayStatus::Trading) continue;
      row.prev_date = it->date;
      row.prev_day_close = it->day_close;
      break;
    }
    // An empty session leaves its times and prices unset, which is how a row says that the session
    // did not take place. A non-empty one must be given in time order, since its first and last
    // bars supply the bounds.
    if (!night.empty()) {
      row.night_start = night.front().datetime;
      row.night_end = night.back().datetime;
      row.night_open = night.front().open;
      row.night_close = night.back().close;
    }
    if (!day.empty()) {
      row.day_start = day.front().datetime;
      row.day_end = day.back().datetime;
      row.day_open = day.front().open;
      row.day_close = day.back().close;
    }
    bars.insert(bars.end(), night.begin(), night.end());
    bars.insert(bars.end(), day.begin(), day.end());
    rows.push_back(row);
    // The reference points into `rows`, so a test that edits the row must do so before it adds
    // another day, which may move the storage.
    return rows.back();
  }
  // A trading day with one day bar at 08:45 and another at 15:15 closing at
  // `close`, high and low 5 yen around it.
  TradingDay& simple(Date date, int64_t close, int32_t volume = 1) {
    // Both bars carry `volume`, so the day's volume is twice the argument; ratios between such
    // days are unaffected. The range of the day is 10 whatever the close.
    return trading(date, {},
                   {bar(date, 8, 45, close, close + 5, close - 5, close, volume),
                    bar(date, 15, 15, close, close, close, close, volume)});
  }
  // Adds a row without bars, prices or session times, for days that did not trade.
  TradingDay& other(Date date, TradingDayStatus status) {
    TradingDay row;
    row.date = date;
    row.status = status;
    rows.push_back(row);
    return rows.back();
  }

  std::vector<DayFeatures> derive() const {
    // Works on a copy, so one fixture can be derived from repeatedly. The sort is stable, which
    // leaves bars of the same minute in the order they were added.
    std::vector<OhlcBar> sorted = bars;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const OhlcBar& a, const OhlcBar& b) { return a.datetime < b.datetime; });
    return derive_day_features(sorted, rows, holiday_trading());
  }
};

// Every weekday from `first` on, `n` of them.
std::vector<Date> weekdays(Date first, size_t n) {
  std::vector<Date> out;
  // Weekdays count from Monday as 0, so 4 is Friday. Public holidays are not left out, and the
  // tests still enter such dates as trading rows.
  for (Date d = first; out.size() < n; d = ct::add_days(d, 1))
    if (ct::weekday(d) <= 4) out.push_back(d);
  return out;
}

json::Object object_of(const DayFeatureRow& row) {
  const json::Value v = json::to_value(row);
  EXPECT_TRUE(v.is_object());
  // A value that is not an object fails the check above and then yields an empty object, so the
  // caller's own checks fail too instead of dereferencing null.
  return v.is_object() ? *v.as_object() : json::Object{};
}

TEST(DayFeatures, DayFinishedNeedsTheOfficialCloseOfItsDate) {
  Fixture f;
  // Before the cut-over the day closes at 15:15, from it at 15:45.
  f.trading({2024, 11, 1}, {},
            {bar({2024, 11, 1}, 15, 14, 100, 100, 100, 100, 10),
             bar({2024, 11, 1}, 15, 15, 200, 200, 200, 200, 10)});
  f.trading({2024, 11, 5}, {}, {flat({2024, 11, 5}, 8, 45, 100), flat({2024, 11, 5}, 15, 15, 100)});
  f.trading({2024, 11, 6}, {}, {flat({2024, 11, 6}, 8, 45, 100), flat({2024, 11, 6}, 15, 45, 100)});
  f.trading({2024, 11, 7}, {}, {flat({2024, 11, 7}, 8, 45, 100), flat({2024, 11, 7}, 15, 44, 100)});
  const auto out = f.derive();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].day_finished);
  // 5 November already has the later close, so a last bar at 15:15 is half an hour short. 7
  // November misses its close by a single minute.
  EXPECT_FALSE(out[1].day_finished);
  EXPECT_TRUE(out[2].day_finished);
  EXPECT_FALSE(out[3].day_finished);
  // The closing bar counts for day_finished but not for the VWAP.
  EXPECT_EQ(out[0].vwap_day, 100.0);
}

TEST(DayFeatures, VwapTakesSessionMinutesWithVolumeOnly) {
  Fixture f;
  const Date d{2024, 10, 1};
  f.trading(d, {},
            {bar(d, 8, 45, 100, 130, 90, 110, 2),  // typical 110
             bar(d, 9, 0, 200, 200, 200, 200, 0),  // no volume
             bar(d, 9, 1, 300, 300, 300, 300, -5), // negative volume
             bar(d, 15, 14, 140, 140, 140, 140, 2), bar(d, 15, 15, 900, 900, 900, 900, 50)});
  const Date late{2024, 11, 6};
  f.trading(late, {}, {flat(late, 8, 45, 100, 1), flat(late, 15, 15, 200, 1),
                       flat(late, 15, 45, 900, 9)});
  const auto out = f.derive();
  // Each bar counts with the mean of its high, low and close: (110 * 2 + 140 * 2) / 4 = 125. The
  // bars without positive volume and the closing bar at 900 drop out.
  EXPECT_EQ(out[0].vwap_day, 125.0);
  EXPECT_EQ(out[1].vwap_day, 150.0) << "15:15 is a session minute from the cut-over on";
  // 2 + 0 - 5 + 2 + 50 = 49: zero and negative volumes and the closing bar are skipped for the
  // VWAP but not here.
  EXPECT_EQ(out[0].vol_day, 49.0) << "the day volume still sums every bar";
}

// A Monday day session, then Tuesday's night (opened Monday evening) and day:
//   night 16:30 38010/38050/38005/38040 v5, 16:31 high 38100, 16:32 high
//   38100 again and low 37950, 05:30 close 37970;
//   day 08:45 37990/38000/37980/37985 v10, 08:46 low 37900 v20, 09:15 high
//   38100 v30, 15:15 close 38070 v40.
Fixture one_full_day() {
  Fixture f;
  const Date mon{2024, 10, 28};
  const Date tue{2024, 10, 29};
  // Monday is there to give Tuesday a previous close of 38000, which the change and the night's
  // return to that close are measured against.
  f.trading(mon, {}, {flat(mon, 8, 45, 37990), flat(mon, 15, 15, 38000)});
  f.trading(tue,
            {bar(mon, 16, 30, 38010, 38050, 38005, 38040, 5),
             bar(mon, 16, 31, 38040, 38100, 38030, 38090, 5),
             bar(mon, 16, 32, 38090, 38100, 37950, 37960, 5),
             bar(tue, 5, 30, 37960, 37970, 37960, 37970, 5)},
            {bar(tue, 8, 45, 37990, 38000, 37980, 37985, 10),
             bar(tue, 8, 46, 37985, 38020, 37900, 38010, 20),
             bar(tue, 9, 15, 38010, 38100, 38000, 38060, 30),
             bar(tue, 15, 15, 38060, 38070, 38050, 38070, 40)});
  return f;
}

TEST(DayFeatures, OneDayWithBothSessions) {
  const Fixture fx = one_full_day();
  const auto out = fx.derive();
  ASSERT_EQ(out.size(), 2u);
  const DayFeatures& f = out[1];
  const Date mon{2024, 10, 28};
  const Date tue{2024, 10, 29};

  ASSERT_TRUE(f.night);
  // After the four prices come the minutes from the session's start to its high and to its low,
  // the number of bars and the start time. The high is reached at 16:31 and again at 16:32, so the
  // 1 shows which of them counts.
  EXPECT_EQ(*f.night, (SessionOhlc{38010, 38100, 37950, 37970, 1, 2, 4,
                                   td::jst_at(mon, 16, 30)}))
      << "the later equal high keeps the earlier bar";
  ASSERT_TRUE(f.day);
  EXPECT_EQ(*f.day, (SessionOhlc{37990, 38100, 37900, 38070, 30, 1, 4, td::jst_at(tue, 8, 45)}));
  EXPECT_EQ(f.weekday, 1u);
  EXPECT_TRUE(f.day_finished);

  // The day high only equals the night high, so the whole-day high stays in
  // the night; the day low is lower and moves there.
  EXPECT_EQ(f.all_high, 38100.0);
  EXPECT_EQ(f.all_low, 37900.0);
  EXPECT_EQ(f.session_open, 38010.0);
  EXPECT_EQ(f.all_t_high, 1);
  // Whole-day minutes run from the night's opening: 16:30 on Monday to the low at 08:46 on Tuesday
  // is 16 hours and 16 minutes, with the break between the sessions counted in.
  EXPECT_EQ(f.all_t_low, 16 * 60 + 16);
  EXPECT_EQ(f.all_hl_order, HighLowOrder::HighFirst);

  // The day runs from 37900 to 38100. The open is 90 of 200 above the low, the close 170 of 200,
  // and efficiency is the body of 80 over the same 200.
  EXPECT_DOUBLE_EQ(*f.open_pos, 45.0);
  EXPECT_DOUBLE_EQ(*f.close_pos, 85.0);
  EXPECT_DOUBLE_EQ(*f.efficiency, 40.0);
  EXPECT_EQ(f.hl_order, HighLowOrder::LowFirst);
  EXPECT_EQ(f.night_hl_order, HighLowOrder::HighFirst);
  // The low comes at minute 1 and the high at minute 30, so the distance is 29.
  EXPECT_EQ(f.hl_minutes, 29);
  EXPECT_EQ(f.open_to_high, 110.0);
  EXPECT_EQ(f.open_to_low, 90.0);

  EXPECT_EQ(f.day_back_to_night_close, true);
  // The night closed at 37970. The 08:45 bar stays above it with a low of 37980; the 08:46 bar,
  // from 37900 to 38020, is the first to span it.
  EXPECT_EQ(f.day_back_to_night_close_min, 1);
  EXPECT_EQ(f.night_back_to_day_close, true);
  // Measured against Monday's close of 38000, not Tuesday's: the first two night bars stay above
  // it, and the 16:32 bar falls to 37950.
  EXPECT_EQ(f.night_back_to_day_close_min, 2);

  EXPECT_EQ(f.vol_day, 100.0);
  EXPECT_EQ(f.vol_night, 20.0);
  EXPECT_EQ(f.vol_all, 120.0);
  // The 08:45 and 08:46 bars hold 10 + 20 of the day's 100; the half hour excludes its own end.
  EXPECT_EQ(f.vol_open_share, 30.0) << "09:15 is 1,800 s after the open, past the first half hour";
  // The divisor is 10 + 20 + 30: the 40 traded at the 15:15 close are in the day volume but not in
  // this average.
  const double vwap = ((38000 + 37980 + 37985) / 3.0 * 10 + (38020 + 37900 + 38010) / 3.0 * 20 +
                       (38100 + 38000 + 38060) / 3.0 * 30) /
                      60;
  ASSERT_TRUE(f.vwap_day);
  EXPECT_DOUBLE_EQ(*f.vwap_day, vwap);

  // The night fell by 40 from open to close and the day rose by 80. The ratio below is night range
  // over day range, 150 / 200.
  EXPECT_EQ(f.night_vs_day, NightVsDay::Reverse);
  EXPECT_EQ(f.range_ratio, 0.75);
  EXPECT_EQ(f.prev_day_close, 38000.0);
  EXPECT_EQ(f.prev_change, 70.0);

  EXPECT_EQ(f.day_start_hm, "08:45");
  EXPECT_EQ(f.day_end_hm, "15:15");
  EXPECT_EQ(f.night_start_hm, "16:30");
  EXPECT_EQ(f.night_end_hm, "05:30");
  EXPECT_EQ(f.session_start, td::jst_at(mon, 16, 30));
  EXPECT_EQ(f.session_end, td::jst_at(tue, 15, 15));
  EXPECT_EQ(f.day_end, td::jst_at(tue, 15, 15));
  EXPECT_EQ(f.day_open_delay_min, 0);
  EXPECT_EQ(f.night_open_delay_min, 0);
  EXPECT_EQ(f.is_us_holiday, false);
  EXPECT_EQ(f.is_us_holiday_after, false);

  // The first day has no night and so no whole-day members.
  const DayFeatures& first = out[0];
  // Whole-day members need both sessions. They stay empty here instead of repeating the day
  // session's values.
  EXPECT_FALSE(first.night);
  EXPECT_FALSE(first.all_high || first.all_low || first.session_open || first.all_t_high ||
               first.all_t_low || first.all_hl_order || first.night_vs_day ||
               first.range_ratio || first.vol_all);
  EXPECT_EQ(first.night_start_hm, std::nullopt);
  // Without a night the delay is empty, not 0, which would mean that a night opened on time.
  EXPECT_EQ(first.night_open_delay_min, std::nullopt);
  // With no night the whole session starts at the day's opening.
  EXPECT_EQ(first.session_start, td::jst_at(mon, 8, 45));
}

TEST(DayFeatures, RowOfADayWithBothSessions) {
  const auto out = one_full_day().derive();
  const DayFeatureRow r = out[1].to_row();
  EXPECT_EQ(r.date, "2024-10-29");
  EXPECT_EQ(r.status, "trading");
  EXPECT_EQ(r.weekday, "Tue");
  EXPECT_EQ(r.sq_kind, "none");
  EXPECT_EQ(r.night_range, 150.0);
  EXPECT_EQ(r.night_body, -40.0);
  EXPECT_EQ(r.night_candle, Candle::Bearish);
  // The night spans 37950 to 38100, so its open of 38010 lies 60 of 150 above the low, and its
  // body of -40 counts without its sign in the efficiency below.
  EXPECT_DOUBLE_EQ(*r.night_open_pos, 40.0);
  EXPECT_DOUBLE_EQ(*r.night_close_pos, 20.0 / 150.0 * 100.0);
  EXPECT_DOUBLE_EQ(*r.night_efficiency, 40.0 / 150.0 * 100.0);
  EXPECT_EQ(r.night_open_to_high, 90.0);
  EXPECT_EQ(r.night_open_to_low, 60.0);
  EXPECT_EQ(r.night_hl_minutes, 1);
  EXPECT_EQ(r.t_night_high, 1);
  EXPECT_EQ(r.t_night_low, 2);
  EXPECT_EQ(r.day_range, 200.0);
  EXPECT_EQ(r.body, 80.0);
  EXPECT_EQ(r.day_candle, Candle::Bullish);
  EXPECT_EQ(r.t_day_high, 30);
  EXPECT_EQ(r.t_day_low, 1);
  EXPECT_EQ(r.all_range, 200.0);
  // From the night's open to the day's close, 38070 - 38010. The positions below use the joint
  // range of 37900 to 38100, so the open lies at 110 / 200.
  EXPECT_EQ(r.all_body, 60.0);
  EXPECT_EQ(r.all_candle, Candle::Bullish);
  EXPECT_DOUBLE_EQ(*r.all_open_pos, 55.0);
  EXPECT_DOUBLE_EQ(*r.all_close_pos, 85.0);
  EXPECT_DOUBLE_EQ(*r.all_efficiency, 30.0);
  EXPECT_EQ(r.all_open_to_high, 90.0);
  EXPECT_EQ(r.all_open_to_low, 110.0);
  // The whole-day low at minute 976 less the high at minute 1.
  EXPECT_EQ(r.all_hl_minutes, 975);
  EXPECT_EQ(r.day_bars, 4u);
  // The row splits the signed streak into two counts, so a rise of one day gives 1 and 0.
  EXPECT_EQ(r.up_streak, 1);
  EXPECT_EQ(r.down_streak, 0);

  const std::string text = json::to_text(r);
  EXPECT_NE(text.find(R"("all_hl_order":"high_first")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("night_vs_day":"reverse")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("day_start_hm":"08:45")"), std::string::npos) << text;
}

TEST(DayFeatures, OneBarDaySessionRowHasExactlyTheDayKeys) {
  Fixture f;
  const Date d{2024, 10, 1};
  f.trading(d, {}, {flat(d, 8, 45, 38000, 7)});
  const DayFeatures day = f.derive().at(0);
  // With one flat bar the range is zero and there is nothing to divide by, so positions and
  // efficiency are empty. High and low fall in the same bar, which is an order of its own.
  EXPECT_EQ(day.open_pos, std::nullopt);
  EXPECT_EQ(day.close_pos, std::nullopt);
  EXPECT_EQ(day.efficiency, std::nullopt);
  EXPECT_EQ(day.hl_order, HighLowOrder::SameBar);
  EXPECT_EQ(day.hl_minutes, 0);

  const DayFeatureRow row = day.to_row();
  EXPECT_EQ(row.day_candle, Candle::Doji);
  EXPECT_EQ(row.body, 0.0);
  const json::Object o = object_of(row);
  // Absent values are written as null, so the number of keys is the same for every row, whatever
  // sessions it has. A field added to the row changes this number here and in the tests below.
  ASSERT_EQ(o.size(), 89u);
  const std::vector<std::string> null_keys = {
      // night
      "night_open", "night_high", "night_low", "night_close", "night_range", "night_body",
      "night_candle", "night_open_pos", "night_close_pos", "t_night_high", "t_night_low",
      "night_hl_order", "night_hl_minutes", "night_efficiency", "night_open_to_high",
      "night_open_to_low",
      // whole day
      "all_high", "all_low", "all_range", "all_body", "all_candle", "session_open",
      "all_open_pos", "all_close_pos", "all_hl_order", "all_hl_minutes", "all_t_high",
      "all_t_low", "all_efficiency", "all_open_to_high", "all_open_to_low", "vol_all",
      "night_vs_day", "range_ratio",
      // a zero range
      "open_pos", "close_pos", "efficiency"};
  for (const std::string& k : null_keys) {
    // Looks for the key first, so that a member left out of the object is told apart from one that
    // is null.
    ASSERT_TRUE(o.contains(k)) << k;
    EXPECT_TRUE(o.at(k).is_null()) << k;
  }
  EXPECT_EQ(o.at("day_bars"), json::Value(uint64_t{1}));
  EXPECT_EQ(o.at("day_candle"), json::Value("doji"));
  EXPECT_EQ(o.at("hl_order"), json::Value("same_bar"));
  EXPECT_EQ(o.at("day_start_hm"), json::Value("08:45"));
  EXPECT_EQ(o.at("efficiency"), json::Value(nullptr));

  // Written directly or through the generic value, the members come in key
  // order and the texts agree.
  EXPECT_EQ(json::to_text(row), json::to_text(json::to_value(row)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The trip back must turn nulls into empty members and texts into enum values again for the rows
  // to be equal.
  const auto back = json::from_text<DayFeatureRow>(json::to_text(row));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, row);
}

TEST(DayFeatures, ZeroRangesAndNonFiniteValuesBecomeNull) {
  Fixture f;
  const Date mon{2024, 10, 28};
  const Date tue{2024, 10, 29};
  f.trading(tue, {flat(mon, 16, 30, 100), flat(tue, 5, 30, 100)},
            {bar(tue, 8, 45, 100, 120, 100, 100), flat(tue, 15, 15, 100)});
  DayFeatures day = f.derive().at(0);
  // The zero is in the numerator, 0 / 20, so the ratio exists. The night's own positions below
  // divide by its zero range and are empty.
  EXPECT_EQ(day.range_ratio, 0.0) << "a flat night against a moving day";
  DayFeatureRow row = day.to_row();
  EXPECT_EQ(row.night_range, 0.0);
  EXPECT_EQ(row.night_open_pos, std::nullopt);
  EXPECT_EQ(row.night_close_pos, std::nullopt);
  EXPECT_EQ(row.night_efficiency, std::nullopt);
  EXPECT_EQ(row.efficiency, 0.0) << "open equal to close over a real range";
  EXPECT_EQ(row.day_candle, Candle::Doji);
  EXPECT_EQ(row.night_vs_day, NightVsDay::Flat);

  // Set by hand on the finished features, because these bars do not produce such values. JSON has
  // no number for NaN or infinity, so they have to come out as null with their keys still present.
  day.vol_rel_20 = kNaN;
  day.prev_day_close = std::numeric_limits<double>::infinity();
  const json::Object o = object_of(day.to_row());
  EXPECT_TRUE(o.at("vol_rel_20").is_null());
  EXPECT_TRUE(o.at("prev_day_close").is_null());
  EXPECT_EQ(o.size(), 89u);
}

TEST(DayFeatures, StreakAcrossAHolidayRow) {
  Fixture f;
  f.simple({2024, 9, 11}, 100, 10);
  f.simple({2024, 9, 12}, 101, 20);
  f.simple({2024, 9, 13}, 102, 10);
  f.other({2024, 9, 16}, TradingDayStatus::Holiday);
  f.simple({2024, 9, 17}, 102, 10);
  f.simple({2024, 9, 18}, 101, 10);
  const auto out = f.derive();
  ASSERT_EQ(out.size(), 6u);
  // The closes are 100, 101, 102, holiday, 102, 101. The holiday has no streak but does not break
  // the comparison; an equal close resets the count to 0, and the fall after it starts at -1.
  const std::vector<std::optional<int32_t>> streaks = {std::nullopt, 1, 2, std::nullopt, 0, -1};
  // The positive part of the streak, with the size of the negative part below; where the streak is
  // empty, both counts are empty and not 0.
  const std::vector<std::optional<int32_t>> up = {std::nullopt, 1, 2, std::nullopt, 0, 0};
  const std::vector<std::optional<int32_t>> down = {std::nullopt, 0, 0, std::nullopt, 0, 1};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].streak, streaks[i]) << i;
    const DayFeatureRow r = out[i].to_row();
    EXPECT_EQ(r.up_streak, up[i]) << i;
    EXPECT_EQ(r.down_streak, down[i]) << i;
  }

  // The first trading day has nothing to compare with.
  const DayFeatures& first = out[0];
  EXPECT_FALSE(first.prev_range_rel || first.vol_rel_20 || first.night_vol_rel_20 ||
               first.all_vol_rel_20 || first.avg_day_range20 || first.pos_in_20d ||
               first.prev_change);
  EXPECT_EQ(out[1].prev_change, 1.0);
  EXPECT_EQ(out[4].prev_change, 0.0) << "the previous close skips the holiday";
  // The first day spans 95 to 105 and the second 96 to 106: a higher high with a higher low.
  EXPECT_EQ(out[1].prev_range_rel, PrevRangeRel::BreakUp);

  // 2024-09-13 is the second Friday of a quarter month; 09-16 a holiday.
  EXPECT_EQ(out[2].sq_kind, SqKind::Major);
  EXPECT_TRUE(out[2].is_sq && out[2].is_major_sq);
  EXPECT_EQ(out[3].to_row().status, "holiday");
  // The month flags follow the rows supplied, not the calendar: 11 September is simply the first
  // trading row of its month here.
  EXPECT_TRUE(out[0].is_month_start);
  EXPECT_FALSE(out[0].is_month_end);
  EXPECT_TRUE(out[5].is_month_end) << "the end of the data counts as a month end";
  EXPECT_FALSE(out[3].is_month_start || out[3].is_month_end);
}

TEST(DayFeatures, HolidayRowWithoutSessions) {
  Fixture f;
  f.simple({2024, 10, 11}, 100);
  f.other({2024, 10, 14}, TradingDayStatus::Holiday);
  f.simple({2024, 10, 15}, 100);
  const DayFeatures h = f.derive().at(1);
  EXPECT_EQ(h.weekday, 0u);
  const DayFeatureRow r = h.to_row();
  EXPECT_EQ(r.status, "holiday");
  EXPECT_EQ(r.weekday, "Mon");
  EXPECT_FALSE(r.is_holiday_trading);
  // A row that did not trade gets no answer on US holidays, whereas is_holiday_trading above is a
  // plain false.
  EXPECT_EQ(r.is_us_holiday, std::nullopt);
  EXPECT_EQ(r.is_us_holiday_after, std::nullopt);
  EXPECT_EQ(r.sq_kind, "none");
  EXPECT_FALSE(r.day_finished);
  EXPECT_FALSE(r.day_open || r.night_open || r.day_bars || r.day_start_hm || r.night_start_hm);
  // 2024-10-11 is October's second Friday.
  EXPECT_EQ(f.derive().at(0).to_row().sq_kind, "minor");
}

TEST(DayFeatures, TrailingWindowsOverThirtyDays) {
  Fixture f;
  // One of the 34 dates stays without a session, which leaves 33 closes.
  const std::vector<Date> dates = weekdays({2024, 4, 1}, 34);
  std::vector<double> closes;
  for (size_t i = 0; i < dates.size(); ++i) {
    if (i == 3) {
      // A trading row without a day session: no cross-day members, and the
      // streak starts again after it.
      f.trading(dates[i], {}, {});
      continue;
    }
    // The closes climb from 1000 to 1060 and drop back every seven dates, so windows of 20 and 25
    // do not average out to one constant that a shifted window would also give.
    const auto close = static_cast<int64_t>(1000 + 10 * (i % 7));
    f.simple(dates[i], close, static_cast<int32_t>(10 + i));
    closes.push_back(static_cast<double>(close));
  }
  const auto out = f.derive();
  ASSERT_EQ(out.size(), dates.size());

  const DayFeatures& empty = out[3];
  EXPECT_FALSE(empty.day);
  EXPECT_FALSE(empty.streak || empty.prev_change || empty.sma25 || empty.avg_day_range20);
  EXPECT_EQ(out[4].streak, std::nullopt) << "the day before has no close";
  EXPECT_EQ(out[5].streak, 1);

  // out[k] for k > 3 holds close number k - 1 (counted from 0).
  const auto close_index = [](size_t k) { return k < 3 ? k : k - 1; };
  for (size_t k = 0; k < out.size(); ++k) {
    if (k == 3) continue;
    const size_t c = close_index(k);
    SCOPED_TRACE(k);
    // The average includes the day's own close, so it first exists at close number 24. The empty
    // row takes up no place in the window.
    if (c + 1 < 25) {
      EXPECT_EQ(out[k].sma25, std::nullopt);
    } else {
      double sum = 0;
      for (size_t j = c + 1 - 25; j <= c; ++j) sum += closes[j];
      ASSERT_TRUE(out[k].sma25);
      EXPECT_DOUBLE_EQ(*out[k].sma25, sum / 25.0);
    }
    // The slope compares with the average five closes earlier, which itself needs 25: hence 30
    // closes in all.
    EXPECT_EQ(out[k].sma25_slope5.has_value(), c + 1 >= 30);
    // Twenty earlier closes are needed: the 21st day on.
    EXPECT_EQ(out[k].avg_day_range20.has_value(), c >= 20);
    EXPECT_EQ(out[k].pos_in_20d.has_value(), c >= 20);
    EXPECT_EQ(out[k].vol_rel_20.has_value(), c >= 20);
    EXPECT_EQ(out[k].night_vol_rel_20, std::nullopt) << "no night sessions";
  }
  const size_t last = out.size() - 1;
  const size_t lc = close_index(last);
  ASSERT_TRUE(out[last].sma25_slope5);
  // Going back five rows equals going back five closes here, because the empty row lies much
  // earlier.
  EXPECT_DOUBLE_EQ(*out[last].sma25_slope5, *out[last].sma25 - *out[last - 5].sma25);
  EXPECT_EQ(out[last].avg_day_range20, 10.0);
  // Volumes 10 + i: the previous twenty trading days' mean.
  double vol_sum = 0;
  // Rows 13 to 32 all come after the empty one, so their volumes follow 10 + k. Their mean is 650
  // / 20 = 32.5, and the last day has 43. The doubled day volume cancels out of the ratio.
  for (size_t k = last - 20; k < last; ++k) vol_sum += 10.0 + static_cast<double>(k);
  EXPECT_DOUBLE_EQ(*out[last].vol_rel_20, (10.0 + last) / (vol_sum / 20.0));
  // Highest high and lowest low of the twenty closes before.
  const double hi = *std::max_element(closes.begin() + (lc - 20), closes.begin() + lc) + 5;
  const double lo = *std::min_element(closes.begin() + (lc - 20), closes.begin() + lc) - 5;
  EXPECT_DOUBLE_EQ(*out[last].pos_in_20d, (closes[lc] - lo) / (hi - lo) * 100.0);
}

TEST(DayFeatures, PosIn20dAboveTheRangeAndPrevRangeRelations) {
  Fixture f;
  const std::vector<Date> dates = weekdays({2024, 5, 1}, 22);
  for (size_t i = 0; i < 21; ++i) f.simple(dates[i], 1000 + static_cast<int64_t>(i % 2) * 10);
  f.simple(dates[21], 1100);
  const auto out = f.derive();
  ASSERT_TRUE(out[21].pos_in_20d);
  // Lows 995, highs 1015 over the twenty days before.
  EXPECT_DOUBLE_EQ(*out[21].pos_in_20d, (1100.0 - 995.0) / 20.0 * 100.0);
  // The position is not held within 0 to 100: a close of 1100 over a range of 995 to 1015 gives
  // 525.
  EXPECT_GT(*out[21].pos_in_20d, 100.0);
  EXPECT_EQ(out[21].streak, 1);
  // The close falls back from 1010 to 1000, so a streak of 1 turns straight into -1 without
  // passing 0.
  EXPECT_EQ(out[2].streak, -1);

  struct Case {
    int64_t high, low;
    PrevRangeRel rel;
  };
  // Against a day of high 110 and low 90.
  const std::vector<Case> cases = {{110, 90, PrevRangeRel::Inside},
                                   {111, 90, PrevRangeRel::BreakUp},
                                   {110, 89, PrevRangeRel::BreakDown},
                                   {111, 89, PrevRangeRel::Outside},
                                   {100, 100, PrevRangeRel::Inside}};
  // Touching the earlier high or low still counts as inside; leaving the range takes at least one
  // yen more. Each case has its own fixture, so that the second day is compared with this one day.
  for (const Case& c : cases) {
    Fixture g;
    g.trading({2024, 5, 1}, {}, {bar({2024, 5, 1}, 8, 45, 100, 110, 90, 100)});
    g.trading({2024, 5, 2}, {}, {bar({2024, 5, 2}, 8, 45, 100, c.high, c.low, 100)});
    EXPECT_EQ(g.derive().at(1).prev_range_rel, c.rel) << c.high << " " << c.low;
  }
}

TEST(DayFeatures, VolumeRatiosLeaveOutUncertainNights) {
  Fixture f;
  const std::vector<Date> dates = weekdays({2024, 6, 3}, 22);
  for (size_t i = 0; i < dates.size(); ++i) {
    const Date d = dates[i];
    // The calendar day before, so a Monday's night is dated on Sunday here. Times still rise from
    // one day to the next.
    const Date before = ct::add_days(d, -1);
    TradingDay& row = f.trading(d, {flat(before, 16, 30, 100, 10), flat(d, 5, 30, 100, 10)},
                                {flat(d, 8, 45, 100, 50), flat(d, 15, 15, 100, 50)});
    // A doubtful night counts nowhere in the night and whole-day means, but
    // its own ratio is still given.
    if (i == 5) {
      row.night_link_uncertain = true;
      // trading() has just added two night bars and two day bars, so the fourth from the end is
      // the first bar of this night. At 1000, that night's volume is 1010 against 20 elsewhere and
      // would pull any mean that included it well off.
      f.bars[f.bars.size() - 4].volume = 1000;
    }
  }
  const auto out = f.derive();
  // Twenty nights lie before this row, and without number 5 just nineteen remain. The day sessions
  // lose none, so their ratio below exists.
  EXPECT_EQ(out[20].night_vol_rel_20, std::nullopt) << "one of the twenty nights is doubtful";
  EXPECT_EQ(out[20].all_vol_rel_20, std::nullopt);
  EXPECT_EQ(out[20].vol_rel_20, 1.0);
  EXPECT_EQ(out[21].vol_rel_20, 1.0);
  // One row later there are 21 earlier nights, so the window can skip number 5 and reach back to
  // the first row: 20 / 20 = 1.
  EXPECT_EQ(out[21].night_vol_rel_20, 1.0) << "twenty certain nights, one skipped";
  EXPECT_EQ(out[21].all_vol_rel_20, 1.0);
}

TEST(DayFeatures, CalendarFacts) {
  Fixture f;
  // A holiday-trading date of the exchange calendar, whichever comes first.
  const Date holiday_on = *holiday_trading().lower_bound(Date{2024, 1, 1});
  // Rows must be added in date order, and the fixed dates from 4 July on follow this one.
  ASSERT_LT(holiday_on, (Date{2024, 7, 4}));
  f.simple({2022, 6, 1}, 100);
  f.simple(holiday_on, 100);
  f.simple({2024, 7, 4}, 100);
  f.trading({2024, 7, 5}, {flat({2024, 7, 4}, 16, 30, 100), flat({2024, 7, 5}, 5, 30, 100)},
            {flat({2024, 7, 5}, 8, 45, 100)});
  f.simple({2027, 6, 1}, 100);
  const auto out = f.derive();
  // The answer can also be missing: these 2022 and 2027 dates give neither true nor false.
  EXPECT_EQ(out[0].is_us_holiday, std::nullopt);
  EXPECT_FALSE(out[0].is_holiday_trading);
  EXPECT_TRUE(out[1].is_holiday_trading) << ct::format_date(holiday_on);
  EXPECT_EQ(out[2].is_us_holiday, true);
  EXPECT_EQ(out[2].is_us_holiday_after, std::nullopt) << "no night session";
  // The date itself is 5 July and no holiday; the second answer looks at the date on which the
  // night opened.
  EXPECT_EQ(out[3].is_us_holiday, false);
  EXPECT_EQ(out[3].is_us_holiday_after, true) << "the night opened on 4 July";
  EXPECT_EQ(out[4].is_us_holiday, std::nullopt);

  // The same dates under the calendar form of the call.
  const auto calendar = TradingDayCalendar::from(tv::build_holiday_calendar());
  std::vector<OhlcBar> bars = f.bars;
  std::stable_sort(bars.begin(), bars.end(),
                   [](const OhlcBar& a, const OhlcBar& b) { return a.datetime < b.datetime; });
  // Both forms of the call must give equal features for each row, whether they receive the set of
  // dates or the calendar it came from.
  EXPECT_EQ(derive_day_features(bars, f.rows, calendar), out);
}

TEST(DayFeatures, OpeningDelaysAndGapsComeFromTheRow) {
  Fixture f;
  const Date d{2024, 10, 1};
  TradingDay& row = f.trading(d, {}, {flat(d, 9, 0, 100), flat(d, 15, 15, 100)});
  // The delay is taken from the row, not worked out from the first bar.
  row.day_open_delayed = true;
  row.day_open_delay_min = 15;
  row.night_open_delay_min = 7;  // no night: not shown
  // The gap comes from the row too: with no earlier day in this fixture, there is no previous
  // price from which -25 could be calculated.
  row.gap_day = dec::from_int64(-25);
  const DayFeatures day = f.derive().at(0);
  EXPECT_EQ(day.day_open_delay_min, 15);
  EXPECT_EQ(day.night_open_delay_min, std::nullopt);
  EXPECT_TRUE(day.day_open_delayed);
  EXPECT_EQ(day.gap_day, -25.0);
  EXPECT_EQ(day.gap_night, std::nullopt);
  EXPECT_EQ(day.day_start_hm, "09:00");
}

TEST(ShiftTradingDay, StepsOverHolidaysOnly) {
  using S = TradingDayStatus;
  // Each key pairs whether the day is finished with its status; the last one is a trading day
  // still in progress.
  const std::vector<ShiftKey> days = {{true, S::Trading},  {false, S::Holiday},
                                      {true, S::Trading},  {false, S::Holiday},
                                      {false, S::DataGap}, {false, S::Unknown},
                                      {true, S::Trading},  {false, S::Trading}};
  struct Case {
    size_t index;
    int32_t offset;
    std::expected<size_t, ShiftError> want;
  };
  const auto err = [](ShiftError e) { return std::unexpected(e); };
  // Offsets beyond one step are refused. From 2 a step forward passes the holiday at 3 and stops
  // at the gap at 4, and an unknown day stops it in the same way. An offset of 0 returns the index
  // itself, even on a holiday. Indexes past the end find no neighbour on either side: 8 is one
  // past the last key, yet -1 does not lead to 7.
  const std::vector<Case> cases = {
      {2, 2, err(ShiftError::BadOffset)},  {2, -2, err(ShiftError::BadOffset)},
      {0, -1, err(ShiftError::NoPrev)},    {7, 1, err(ShiftError::NoNext)},
      {2, 1, err(ShiftError::DataGap)},    {4, 1, err(ShiftError::DataGap)},
      {6, 1, err(ShiftError::NotFinished)}, {1, 0, 1},
      {3, 0, 3},                            {2, -1, 0},
      {0, 1, 2},                            {7, -1, 6},
      {8, -1, err(ShiftError::NoPrev)},     {99, 1, err(ShiftError::NoNext)},
  };
  for (const Case& c : cases) {
    const auto got = shift_trading_day(days, c.index, c.offset);
    EXPECT_EQ(got, c.want) << c.index << " " << c.offset;
  }
  EXPECT_EQ(json::enum_text(ShiftError::NotFinished), "not_finished");
  EXPECT_EQ(shift_trading_day({}, 0, -1), err(ShiftError::NoPrev));
}

TEST(SpanRange, BothBoundsIncluded) {
  const Date d{2024, 10, 1};
  const std::vector<OhlcBar> bars = {flat(d, 9, 0, 1), flat(d, 9, 1, 1), flat(d, 9, 5, 1),
                                     flat(d, 9, 6, 1)};
  const auto at = [&](uint32_t h, uint32_t m) { return td::jst_at(d, h, m); };
  struct Case {
    std::optional<DateTime> start, end;
    BarRange want;
  };
  // A range names its first bar and one past its last, so 09:01 to 09:05 gives {1, 3}. Whatever
  // selects nothing gives {0, 0}: reversed or missing bounds, times outside the bars, and 09:02 to
  // 09:04, which falls between two bars.
  const std::vector<Case> cases = {
      {at(9, 1), at(9, 5), {1, 3}},     {at(8, 0), at(10, 0), {0, 4}},
      {at(9, 2), at(9, 4), {0, 0}},     {at(9, 5), at(9, 1), {0, 0}},
      {std::nullopt, at(9, 5), {0, 0}}, {at(9, 0), std::nullopt, {0, 0}},
      {at(9, 6), at(9, 6), {3, 4}},     {at(10, 0), at(11, 0), {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(span_range(bars, c.start, c.end), c.want);
  EXPECT_EQ(span_range({}, at(9, 0), at(9, 1)), (BarRange{0, 0}));
}

TEST(TrailingWindows, BackValidAndTrailingMean) {
  const std::vector<uint8_t> flags = {1, 0, 1, 1, 0, 0, 1};
  // Flags are set at 0, 2, 3 and 6. The search starts at the given index, includes it, and lists
  // what it finds from newest to oldest.
  EXPECT_EQ(back_valid(flags, 6, 3), (std::vector<size_t>{6, 3, 2}));
  EXPECT_EQ(back_valid(flags, 5, 3), (std::vector<size_t>{3, 2, 0}));
  // Just three flagged places lie at or before index 5, and a short list is not returned.
  EXPECT_EQ(back_valid(flags, 5, 4), std::nullopt);
  EXPECT_EQ(back_valid(flags, -1, 1), std::nullopt);
  // Asking for none succeeds with an empty list, unlike the failed searches above.
  EXPECT_EQ(back_valid(flags, 2, 0), std::vector<size_t>{});
  EXPECT_EQ(back_valid(flags, 40, 1), std::vector<size_t>{6}) << "past the end is unflagged";

  const std::vector<std::optional<double>> values = {2.0, std::nullopt, 4.0, 6.0,
                                                     std::nullopt, std::nullopt, -30.0};
  // From index 5 the two nearest flagged places are 3 and 2: (6 + 4) / 2 = 5.
  EXPECT_EQ(trailing_mean(values, flags, 5, 2), 5.0);
  EXPECT_EQ(trailing_mean(values, flags, 6, 3), std::nullopt) << "a mean below zero";
  EXPECT_EQ(trailing_mean(values, flags, 6, 4), std::nullopt) << "too few";
  const std::vector<std::optional<double>> zeros = {0.0, 0.0};
  // A mean of exactly zero is refused like a negative one, so a caller that divides by the result
  // does not meet zero.
  EXPECT_EQ(trailing_mean(zeros, std::vector<uint8_t>{1, 1}, 1, 2), std::nullopt);
  const std::vector<std::optional<double>> unreadable = {kNaN, 1.0};
  const auto nan = trailing_mean(unreadable, std::vector<uint8_t>{1, 1}, 1, 2);
  ASSERT_TRUE(nan);
  // NaN does not compare equal even to itself, so equality could not check this.
  EXPECT_TRUE(std::isnan(*nan)) << "a price with no double stays not a number";
}

TEST(SessionOhlc, SummaryAndConversions) {
  EXPECT_EQ(session_ohlc({}), std::nullopt);
  const Date d{2024, 10, 1};
  const std::vector<OhlcBar> bars = {bar(d, 9, 0, 10, 12, 9, 11), bar(d, 9, 3, 11, 12, 8, 9),
                                     bar(d, 10, 0, 9, 12, 8, 10)};
  // The high of 12 occurs in all three bars and keeps minute 0; the low of 8 is first reached at
  // 09:03. The second 3 is the number of bars.
  EXPECT_EQ(session_ohlc(bars), (SessionOhlc{10, 12, 8, 10, 0, 3, 3, td::jst_at(d, 9, 0)}));
  EXPECT_EQ(to_f64(*dec::parse("38125.5")), 38125.5);
  EXPECT_EQ(hm_jst(td::jst_at(d, 0, 5)), "00:05");
  EXPECT_EQ(hm_jst(td::jst_at(d, 23, 59)), "23:59");
}

// Synthetic weeks through the whole chain: sessions, trading days, features.
TEST(DayFeatures, SyntheticMonthAgreesWithAPlainScan) {
  // The seed is fixed, so every run sees the same bars.
  const std::vector<OhlcBar> bars =
      sb::minute_bars({.first = {2024, 10, 21}, .last = {2024, 11, 22}, .seed = 7});
  const auto sessions = zu225_vavivavu::testing::session_rows::sessions_of(bars);
  const auto calendar = TradingDayCalendar::from(tv::build_holiday_calendar());
  const auto days = td::derive_trading_days(sessions, calendar).rows;
  const auto out = derive_day_features(bars, days, calendar);
  ASSERT_EQ(out.size(), days.size());
  size_t trading = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const DayFeatures& f = out[i];
    const TradingDay& row = days[i];
    SCOPED_TRACE(ct::format_date(row.date));
    // Holds for rows that did not trade as well, so it is checked before they are skipped.
    EXPECT_EQ(object_of(f.to_row()).size(), 89u);
    if (row.status != TradingDayStatus::Trading) {
      EXPECT_FALSE(f.day);
      continue;
    }
    ++trading;
    // The day session by a plain scan over every bar.
    double high = -1e300, low = 1e300, volume = 0;
    uint64_t count = 0;
    for (const OhlcBar& b : bars) {
      // Both bounds belong to the session, so the closing bar is counted.
      if (b.datetime < *row.day_start || *row.day_end < b.datetime) continue;
      high = std::max(high, to_f64(b.high));
      low = std::min(low, to_f64(b.low));
      volume += b.volume;
      ++count;
    }
    ASSERT_TRUE(f.day);
    EXPECT_EQ(f.day->bars, count);
    EXPECT_EQ(f.day->high, high);
    EXPECT_EQ(f.day->low, low);
    EXPECT_EQ(f.vol_day, volume);
    EXPECT_TRUE(f.day_finished);
    EXPECT_EQ(f.day->open, to_f64(*row.day_open));
    EXPECT_EQ(f.day->close, to_f64(*row.day_close));
    // The whole-day members are checked just where a night exists, since they are empty without
    // one.
    if (f.night) {
      EXPECT_EQ(f.vol_all, *f.vol_day + *f.vol_night);
      EXPECT_EQ(f.all_high, std::max(f.night->high, f.day->high));
      EXPECT_EQ(f.session_open, to_f64(*row.night_open));
    }
  }
  // Also guards the loop itself: if too many rows were skipped as not trading, the checks inside
  // would pass without having run.
  EXPECT_EQ(trading, 24u) << "25 weekdays, Monday 2024-11-04 closed";
  EXPECT_TRUE(out.front().is_month_start);
}

}  // namespace
