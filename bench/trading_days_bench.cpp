// Trading-day derivation over the calendar's whole span: what the market data
// store does at start-up and after every change of sessions or calendar.

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace td = zu225_vavivavu::models::trading_days;

// A day and a night session for every date 2022 to 2026 on which the exchange
// trades them, with the session hours in force on the date.
const std::vector<td::SessionBoundaryRow>& sessions() {
  static const std::vector<td::SessionBoundaryRow> rows = [] {
    const tv::HolidayCalendar calendar = tv::build_holiday_calendar();
    std::vector<td::SessionBoundaryRow> out;
    int64_t price = 26'000;
    for (ct::Date d{2022, 1, 1}; d <= ct::Date{2026, 12, 31}; d = ct::add_days(d, 1)) {
      const bool late_hours = d >= ct::Date{2024, 11, 5};
      if (tv::is_trading_minute(d, 540, calendar)) {
        out.push_back({"NK225M", "day", td::jst_at(d, 8, 45),
                       td::jst_at(d, 15, late_hours ? 45 : 15), dec::from_int64(price),
                       dec::from_int64(price + 35)});
        price += 5;
      }
      const uint32_t night_open = tv::night_open_for_date(d);
      if (tv::is_trading_minute(d, night_open, calendar)) {
        const ct::Date next = ct::add_days(d, 1);
        out.push_back({"NK225M", "night", td::jst_at(d, night_open / 60, night_open % 60),
                       td::jst_at(next, late_hours ? 6 : 5, late_hours ? 0 : 30),
                       dec::from_int64(price + 10), dec::from_int64(price - 20)});
      }
    }
    return out;
  }();
  return rows;
}

void BM_DeriveTradingDays_2022To2026(benchmark::State& state) {
  const auto calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
  const auto& rows = sessions();
  size_t days = 0;
  for (auto _ : state) {
    const td::TradingDaysOutcome out = td::derive_trading_days(rows, calendar);
    days = out.rows.size();
    benchmark::DoNotOptimize(out.rows.data());
  }
  state.counters["sessions"] = static_cast<double>(rows.size());
  state.counters["rows"] = static_cast<double>(days);
}
BENCHMARK(BM_DeriveTradingDays_2022To2026)->Unit(benchmark::kMillisecond);

void BM_CalendarDigest(benchmark::State& state) {
  const auto calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
  for (auto _ : state) benchmark::DoNotOptimize(calendar.digest());
}
BENCHMARK(BM_CalendarDigest);

}  // namespace
