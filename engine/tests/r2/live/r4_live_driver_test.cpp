/*
 * Tests the live driver from its input to its trades. One-second bars are first aggregated to
 * minutes; then the strategy document is read into family, parameters, filters and session exits,
 * and minute bars are grouped into parents. The run tests feed second ticks to a driver: a new
 * parent triggers the family's boundary step, ticks may yield signals, filters and an optional
 * gate accept or reject them, and the engine turns them into trades. Scripted families isolate
 * that loop, and the last tests run the real ones through new_with_1s.
 */
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::r2::live::r4_live_driver;
using zu225_vavivavu::platform::civil_time::DateTime;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the number of the time and the prices but not the time's text, so the code under test has
// to read datetime_i.
Bar1s sec(int64_t t, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = t;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

Bar1s flat(int64_t t, double price) { return sec(t, price, price, price, price); }

// Bar prices are decimals. Comparing their text makes the check exact and also shows that no
// trailing zeros are kept.
std::vector<std::string> prices(const OhlcBar& b) {
  return {dec::to_string(b.open), dec::to_string(b.high), dec::to_string(b.low),
          dec::to_string(b.close)};
}

using P = std::vector<std::string>;

// Minutes start at Japan time in the input and at UTC in the result, hence 09:00 becoming 0:00.
TEST(Aggregate1sTo1m, AFullMinuteAndTheNextSecond) {
  std::vector<Bar1s> seconds;
  for (int s = 0; s < 60; ++s) {
    // Prices cycle through 38000 to 38030, so with 5 added and taken away the minute must span
    // 37995 to 38035.
    const double p = 38000 + 5 * (s % 7);
    seconds.push_back(sec(20240105090000 + s, p, p + 5, p - 5, p));
  }
  // One second is enough for a bar of its own: the last minute is given out even when it is
  // incomplete.
  seconds.push_back(flat(20240105090100, 38100));
  const std::vector<OhlcBar> bars = aggregate_1s_to_1m(seconds);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(bars[1].datetime, (DateTime{{2024, 1, 5}, 0, 1, 0}));
  // Second 59 is 38,015 (59 mod 7 = 3).
  EXPECT_EQ(prices(bars[0]), (P{"38000", "38035", "37995", "38015"}));
  EXPECT_EQ(prices(bars[1]), (P{"38100", "38100", "38100", "38100"}));
  EXPECT_EQ(bars[0].volume, 0);
  EXPECT_EQ(bars[1].volume, 0);
}

// A new bar starts whenever the minute differs from that of the second before. The return to 09:00
// therefore gives a third bar and is not merged into the first, so callers must pass seconds in
// time order to get one bar per minute.
TEST(Aggregate1sTo1m, RunsOfMinutesAreNeverSorted) {
  const std::vector<Bar1s> seconds = {flat(20240105090010, 1), flat(20240105090105, 2),
                                      flat(20240105090020, 3)};
  const std::vector<OhlcBar> bars = aggregate_1s_to_1m(seconds);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(bars[1].datetime, (DateTime{{2024, 1, 5}, 0, 1, 0}));
  EXPECT_EQ(bars[2].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(dec::to_string(bars[2].close), "3");
}

TEST(Aggregate1sTo1m, PricesAndTheirExtremes) {
  struct Case {
    const char* name;
    std::vector<Bar1s> seconds;
    P expected;
  };
  // Open comes from the first second, close from the last, and an extreme is replaced only by a
  // strictly greater or smaller price. Comparisons with NaN are false, which explains both NaN
  // cases: a later one changes nothing, and one in first place is never replaced. Prices that are
  // not finite end up as 0.
  const std::vector<Case> cases = {
      {"shortest decimals",
       {sec(20240105090000, 38250.0, 38250.5, 38240.25, 38250.0)},
       {"38250", "38250.5", "38240.25", "38250"}},
      {"extremes are strict",
       {sec(20240105090000, 100, 110, 90, 100), sec(20240105090001, 100, 110, 90, 105),
        sec(20240105090002, 105, 120, 95, 100), sec(20240105090003, 100, 115, 80, 101)},
       {"100", "120", "80", "101"}},
      {"a later NaN never replaces an extreme",
       {sec(20240105090000, 100, 110, 90, 100), sec(20240105090001, 100, kNaN, kNaN, 104)},
       {"100", "110", "90", "104"}},
      {"a NaN open of the first second",
       {sec(20240105090000, kNaN, 110, 90, 100), sec(20240105090001, 120, 130, 80, 104)},
       {"0", "130", "80", "104"}},
      {"a NaN first high stays and reads 0",
       {sec(20240105090000, 100, kNaN, 90, 100), sec(20240105090001, 100, 130, 80, 104)},
       {"100", "0", "80", "104"}},
      {"infinities read 0",
       {sec(20240105090000, 100, std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 100)},
       {"100", "0", "0", "100"}},
  };
  for (const Case& c : cases) {
    const std::vector<OhlcBar> bars = aggregate_1s_to_1m(c.seconds);
    ASSERT_EQ(bars.size(), 1u) << c.name;
    EXPECT_EQ(prices(bars[0]), c.expected) << c.name;
  }
}

// Times whose date, hour or minute does not exist still give a bar, stamped with the epoch. The
// list holds 30 February, 29 February of a common year, hour 24, minute 60, months 13 and 0, day 0
// and a negative number.
TEST(Aggregate1sTo1m, MinutesThatNameNoTimeGoTo1970) {
  const DateTime epoch{{1970, 1, 1}, 0, 0, 0};
  for (int64_t t : {20240230090000LL, 20230229090000LL, 20240105240000LL, 20240105096000LL,
                    20241305090000LL, 20240005090000LL, 20240100090000LL, -20240105090000LL}) {
    const std::vector<OhlcBar> bars = aggregate_1s_to_1m(std::vector<Bar1s>{flat(t, 5)});
    ASSERT_EQ(bars.size(), 1u) << t;
    EXPECT_EQ(bars[0].datetime, epoch) << t;
  }
  // Seconds over 59 still share their minute: only the minute is read.
  const std::vector<OhlcBar> odd = aggregate_1s_to_1m(std::vector<Bar1s>{flat(20240229090075, 5)});
  // Second 75 is not carried into the next minute, and 29 February is valid here because 2024 is a
  // leap year.
  EXPECT_EQ(odd[0].datetime, (DateTime{{2024, 2, 29}, 0, 0, 0}));
  // Japan midnight is the previous UTC day.
  const std::vector<OhlcBar> midnight =
      aggregate_1s_to_1m(std::vector<Bar1s>{flat(20240101000030, 5)});
  EXPECT_EQ(midnight[0].datetime, (DateTime{{2023, 12, 31}, 15, 0, 0}));
}

TEST(Aggregate1sTo1m, NoSecondsNoBars) {
  EXPECT_TRUE(aggregate_1s_to_1m({}).empty());
}

// Adds Japan's nine hours and cuts the seconds instead of rounding: 23:59:30 UTC becomes 08:59:00
// on the next day. The last case crosses into a new year.
TEST(MinuteI14, JapanMinuteWithSecondsZero) {
  EXPECT_EQ(minute_i14(DateTime{{2024, 1, 4}, 23, 59, 30}), 20240105085900);
  EXPECT_EQ(minute_i14(DateTime{{2024, 6, 2}, 23, 59, 0}), 20240603085900);
  EXPECT_EQ(minute_i14(DateTime{{2023, 12, 31}, 15, 0, 59}), 20240101000000);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction: families, parameters, filters, session exits, parent table

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace json = zu225_vavivavu::platform::json;
namespace hd = zu225_vavivavu::engine::signal::hlband_detector;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// The common starting document, which tests change one point at a time. Its params are an empty
// object, so readers fall back to their defaults. The lot size of 1 matters: a later test sets 2
// to make the conversion to a backtest request fail.
sj::StrategySpec document(sj::SignalKind signal = sj::SignalKind::HlbandBreakout) {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 1;
  s.timeframe_minutes = 5;
  s.instrument.symbol = "DE225D_MINI";
  s.instrument.tick_size = 5;
  s.instrument.lot_size = 1;
  s.session.timezone = "Asia/Tokyo";
  s.session.calendar = "tv_rules_de225d";
  s.entry.signal = signal;
  s.entry.params = json::Value(json::Object{});
  return s;
}

json::Value params_of(json::Object members) { return json::Value(std::move(members)); }

// Seven signals map to a family and the rest are refused with a message naming the enumerator. The
// names do not always match: HlbandCloseBreak runs as "pb_break" and SignalBarPullback as
// "pb_return".
TEST(R4DriverConstruction, FamiliesAndRefusals) {
  struct Case {
    sj::SignalKind signal;
    const char* family_or_error;
  };
  const std::vector<Case> cases = {
      {sj::SignalKind::HlbandBreakout, "hl_band"},
      {sj::SignalKind::IrBreakout, "ir_break"},
      {sj::SignalKind::HlbandCloseBreak, "pb_break"},
      {sj::SignalKind::CandleBreak, "candle_break"},
      {sj::SignalKind::IrPullback, "ir_return"},
      {sj::SignalKind::SignalBarPullback, "pb_return"},
      {sj::SignalKind::TimedEntry, "timed_entry"},
      {sj::SignalKind::SignalBarBreak,
       "R4LiveDriver: unsupported entry signal SignalBarBreak(G2 対象外: HL return 等は V2 保留)"},
      {sj::SignalKind::IndicatorSignal,
       "R4LiveDriver: unsupported entry signal IndicatorSignal(G2 対象外: HL return 等は V2 保留)"},
      {sj::SignalKind::HlbandPullback,
       "R4LiveDriver: unsupported entry signal HlbandPullback(G2 対象外: HL return 等は V2 保留)"},
      {sj::SignalKind::PbTrendTurn,
       "R4LiveDriver: unsupported entry signal PbTrendTurn(G2 対象外: HL return 等は V2 保留)"},
  };
  for (const Case& c : cases) {
    const auto family = entry_family_of(document(c.signal));
    // Folds both outcomes into one string, so that a single table can hold family names and error
    // messages.
    EXPECT_EQ(family ? std::string(family_name(*family)) : family.error().message, c.family_or_error);
  }
}

// This document has two reasons to be refused, since its signal is unsupported as well. Getting
// the holiday message proves that the filter is looked at first.
TEST(R4DriverConstruction, AUsHolidayFilterIsRefusedFirst) {
  sj::StrategySpec s = document(sj::SignalKind::SignalBarBreak);
  s.filters.emplace();
  s.filters->us_holiday = zu225_vavivavu::models::backtest::UsHolidayFilterReq{"exclude", {}};
  const auto family = entry_family_of(s);
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error(),
            "米国休場フィルターは自動売買では使えません。米国休場を外してから実行してください。");
}

// A length counts only if it is a JSON integer from 1 to 2^63 - 1; a float is refused even when
// whole, like 12.0. pb_length takes over the band's length when its own is unusable, so 12 and -3
// give 12 for both.
TEST(R4DriverConstruction, LengthsFallBackToSeven) {
  struct Case {
    const char* name;
    json::Object params;
    uint64_t hl_band_length;
    uint64_t pb_length;
  };
  const std::vector<Case> cases = {
      {"missing", {}, 7, 7},
      {"zero", {{"hl_band_length", json::Value(0)}}, 7, 7},
      {"float", {{"hl_band_length", json::Value(7.5)}}, 7, 7},
      {"whole float", {{"hl_band_length", json::Value(12.0)}}, 7, 7},
      {"text", {{"hl_band_length", json::Value("12")}}, 7, 7},
      {"negative", {{"hl_band_length", json::Value(-3)}}, 7, 7},
      {"above 2^63 - 1", {{"hl_band_length", json::Value(uint64_t{1} << 63)}}, 7, 7},
      {"largest", {{"hl_band_length", json::Value((uint64_t{1} << 63) - 1)}},
       (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1},
      {"band length", {{"hl_band_length", json::Value(12)}}, 12, 12},
      {"pb length -3 takes the band's",
       {{"hl_band_length", json::Value(12)}, {"pb_length", json::Value(-3)}}, 12, 12},
      {"pb length of its own",
       {{"hl_band_length", json::Value(12)}, {"pb_length", json::Value(4)}}, 12, 4},
  };
  for (const Case& c : cases) {
    sj::StrategySpec s = document();
    s.entry.params = params_of(c.params);
    const R4DriverParams p = read_driver_params(s);
    EXPECT_EQ(p.hl_band_length, c.hl_band_length) << c.name;
    EXPECT_EQ(p.pb_length, c.pb_length) << c.name;
  }
  // Params that are not an object at all count as having no members; they are no error.
  sj::StrategySpec not_object = document();
  not_object.entry.params = json::Value(json::Array{json::Value(12)});
  EXPECT_EQ(read_driver_params(not_object).hl_band_length, 7u);
}

// A time is stored as hhmm, so "09:30" gives 930, and trailing seconds are ignored. Text that does
// not have two digits, a colon and two digits in range gives no time.
TEST(R4DriverConstruction, TimedEntryTimeAndDirection) {
  struct Case {
    json::Value time;
    std::optional<uint16_t> hhmm;
  };
  const std::vector<Case> cases = {
      {json::Value("09:30"), 930},   {json::Value("09:30:00"), 930}, {json::Value("9:30"), {}},
      {json::Value("24:00"), {}},    {json::Value("12:60"), {}},     {json::Value("23:59"), 2359},
      {json::Value("09-30"), {}},    {json::Value(" 9:30"), {}},     {json::Value(930), {}},
      {json::Value("00:00"), 0},
  };
  for (const Case& c : cases) {
    sj::StrategySpec s = document(sj::SignalKind::TimedEntry);
    s.entry.params = params_of({{"timed_entry_time", c.time}});
    const R4DriverParams p = read_driver_params(s);
    EXPECT_EQ(p.timed_entry_hhmm, c.hhmm) << json::to_text(c.time);
    // Having no time is what disables the entry. 00:00 is a real time with value 0, so the check
    // has to be on the optional and not on its number.
    EXPECT_EQ(p.timed_entry_disabled, !c.hhmm) << json::to_text(c.time);
  }
  // Bytes above '9' count by their distance from '0': ':' is 10.
  EXPECT_EQ(read_timed_entry_time("0::00"), 1000);
  // The minutes are 0 * 10 + 10 = 10. The call before it reads the hours in the same way, 0 * 10 +
  // 10, which gives 1000.
  EXPECT_EQ(read_timed_entry_time("00:0:"), 10);
  EXPECT_EQ(read_timed_entry_time("2::00"), std::nullopt);  // hour 20 + 10

  // Only the exact lowercase "short" selects the short side. Other spellings and other JSON types
  // fall back to long without an error.
  for (const auto& [text, direction] :
       std::vector<std::pair<json::Value, R2Direction>>{{json::Value("short"), R2Direction::Short},
                                                        {json::Value("SHORT"), R2Direction::Long},
                                                        {json::Value("long"), R2Direction::Long},
                                                        {json::Value(1), R2Direction::Long}}) {
    sj::StrategySpec s = document(sj::SignalKind::TimedEntry);
    s.entry.params = params_of({{"timed_entry_time", json::Value("09:30")},
                                {"timed_entry_direction", text}});
    EXPECT_EQ(read_driver_params(s).timed_entry_direction, direction) << json::to_text(text);
  }
  // With parents of 1440 minutes, a whole day, even a valid time leaves the timed entry disabled.
  sj::StrategySpec daily = document(sj::SignalKind::TimedEntry);
  daily.timeframe_minutes = 1440;
  daily.entry.params = params_of({{"timed_entry_time", json::Value("09:30")}});
  EXPECT_TRUE(read_driver_params(daily).timed_entry_disabled);
}

// First reads a document without any detector settings, then one with all of them, so that
// defaults and overrides are both fixed.
TEST(R4DriverConstruction, DefaultsOfTheOtherDetectors) {
  sj::StrategySpec s = document();
  // A tick size of 0 would make every price step vanish; it is read as 1 instead.
  s.instrument.tick_size = 0;
  const R4DriverParams defaults = read_driver_params(s);
  EXPECT_EQ(defaults.tick, 1.0);
  // Minutes of the day: 540 is 09:00 and 570 is 09:30.
  EXPECT_EQ(defaults.ir_start_minute, 540);
  EXPECT_EQ(defaults.ir_end_minute, 570);
  EXPECT_EQ(defaults.pullback_offset, 0.0);
  EXPECT_EQ(defaults.pullback_confirm_bars, 3);
  EXPECT_EQ(defaults.candle_mode, 1);
  EXPECT_EQ(defaults.candle_valid_bars, 1u);
  EXPECT_FALSE(defaults.candle_preserve_structure);

  s.instrument.tick_size = 5;
  // Each end of the window is read on its own: "08:45" gives 8 * 60 + 45 = 525, while the
  // unreadable "nine" leaves the end at its default of 570.
  s.entry.ir = sj::IrParams{"08:45", "nine"};
  s.entry.pullback = sj::PullbackParams{2, 10.0};
  s.entry.candle_break = sj::CandleBreakParams{2, true, true, 0, "preserve_structure"};
  const R4DriverParams p = read_driver_params(s);
  EXPECT_EQ(p.tick, 5.0);
  EXPECT_EQ(p.ir_start_minute, 525);
  EXPECT_EQ(p.ir_end_minute, 570);
  EXPECT_EQ(p.pullback_offset, 10.0);
  EXPECT_EQ(p.pullback_confirm_bars, 2);
  EXPECT_EQ(p.candle_mode, 2);
  EXPECT_TRUE(p.candle_include_doji);
  EXPECT_TRUE(p.candle_reverse);
  EXPECT_EQ(p.candle_valid_bars, 1u);  // 0 counts as 1
  EXPECT_TRUE(p.candle_preserve_structure);
  // The comparison is case-sensitive, so a capital letter turns the setting off.
  s.entry.candle_break->anchor_update = "Preserve_structure";
  s.entry.candle_break->valid_bars = 4;
  EXPECT_FALSE(read_driver_params(s).candle_preserve_structure);
  EXPECT_EQ(read_driver_params(s).candle_valid_bars, 4u);
}

TEST(R4DriverConstruction, EntryTimeRanges) {
  // A start of 1380 after an end of 60 means that the range runs over midnight, from 23:00 to
  // 01:00. Both ends belong to it: minute 60 is inside and 61 is not.
  hd::EntryTimeFilter over_midnight{"only", {{23 * 60, 60}}};
  struct Case {
    uint32_t minute;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{
           {30, true}, {23 * 60 + 30, true}, {12 * 60, false}, {23 * 60, true}, {60, true}, {61, false}}) {
    EXPECT_EQ(entry_time_passes(over_midnight, c.minute), c.inside) << c.minute;
    // Mode "exclude" has to be the exact opposite of "only" for the same range, so each minute is
    // checked in both modes.
    hd::EntryTimeFilter exclude = over_midnight;
    exclude.mode = "exclude";
    EXPECT_EQ(entry_time_passes(exclude, c.minute), !c.inside) << c.minute;
  }
  // Without ranges, "only" lets nothing through and "exclude" lets everything through.
  const hd::EntryTimeFilter only_nothing{"only", {}};
  const hd::EntryTimeFilter exclude_nothing{"exclude", {}};
  for (uint32_t m : {0u, 540u, 1439u}) {
    EXPECT_FALSE(entry_time_passes(only_nothing, m));
    EXPECT_TRUE(entry_time_passes(exclude_nothing, m));
  }
}

// Filters are built by way of the backtest request, so they depend on the whole document being
// convertible and not only on its filters section.
TEST(R4DriverConstruction, EntryFiltersFromTheDocument) {
  sj::StrategySpec s = document();
  s.entry.params = params_of({{"hl_band_length", json::Value(7)}});
  s.filters.emplace();
  s.filters->entry_time = sj::EntryTimeFilter{sj::EntryTimeMode::Only, {{"09:00", "10:00"}}};
  s.filters->holiday = sj::HolidayFilter{sj::HolidayMode::Exclude};
  s.filters->weekday = std::vector<uint8_t>{0, 1, 2, 3};  // Monday to Thursday
  // Checked up front, because a document that fails to convert yields empty filters, and the
  // expectations below would then fail without showing why.
  ASSERT_TRUE(s.to_backtest_request()) << sj::display_text(s.to_backtest_request().error());
  const R4EntryFilters f = build_entry_filters(s);
  ASSERT_TRUE(f.entry_time);
  EXPECT_TRUE(f.holiday);
  EXPECT_TRUE(f.weekday);
  // No reason means that the signal passes. When several filters refuse, only the first reason is
  // given, with the time range ahead of the weekday.
  EXPECT_EQ(entry_filter_reason(f, 20240104093000), std::nullopt);     // Thursday 09:30
  EXPECT_EQ(entry_filter_reason(f, 20240104103000), "entry_time");     // Thursday 10:30
  EXPECT_EQ(entry_filter_reason(f, 20240105093000), "weekday");        // Friday 09:30
  EXPECT_EQ(entry_filter_reason(f, 20240105103000), "entry_time");     // both: time first

  // On a timeframe of a whole day the holiday and weekday filters are dropped, while the time
  // range stays.
  s.timeframe_minutes = 1440;
  const R4EntryFilters daily = build_entry_filters(s);
  EXPECT_TRUE(daily.entry_time);
  EXPECT_FALSE(daily.holiday);
  EXPECT_FALSE(daily.weekday);

  sj::StrategySpec plain = document();
  plain.entry.params = params_of({{"hl_band_length", json::Value(7)}});
  const R4EntryFilters none = build_entry_filters(plain);
  EXPECT_FALSE(none.entry_time);
  EXPECT_FALSE(none.holiday);
  EXPECT_FALSE(none.weekday);
  // A document that does not convert has no filters either.
  s.timeframe_minutes = 5;
  // The filters are still in the document, but the lot size of 2 stops the conversion, so none of
  // them takes effect.
  s.instrument.lot_size = 2;
  const R4EntryFilters unconverted = build_entry_filters(s);
  EXPECT_FALSE(unconverted.entry_time);
  EXPECT_FALSE(unconverted.weekday);
}

// A session exit counts as enabled once day or night is chosen. The remaining settings only shape
// when it is judged, on what profit, and how it is carried out.
TEST(R4DriverConstruction, SessionExitConditions) {
  sj::StrategySpec s = document();
  EXPECT_FALSE(read_session_exit(s).enabled);
  s.exit.session_exit.night = true;
  s.exit.session_exit.conditional = true;
  s.exit.session_exit.judge_timing = sj::JudgeTiming::OneBarBefore;
  s.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
  s.exit.session_exit.condition_type = sj::ConditionType::Range;
  s.exit.session_exit.condition_value1 = -10;
  s.exit.session_exit.condition_value2 = 20;
  const R4SessionExit e = read_session_exit(s);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.day);
  EXPECT_TRUE(e.night);
  EXPECT_TRUE(e.judge_one_bar_before);
  EXPECT_TRUE(e.next_session_open);
  struct Case {
    sj::ConditionType type;
    double profit;
    bool holds;
  };
  // Above and Below compare with the first value and include it: -10 holds for both. Range
  // includes both of its ends, -10 and 20.
  for (const Case& c : std::vector<Case>{{sj::ConditionType::Above, -10, true},
                                         {sj::ConditionType::Above, -11, false},
                                         {sj::ConditionType::Below, -10, true},
                                         {sj::ConditionType::Below, -9, false},
                                         {sj::ConditionType::Range, -10, true},
                                         {sj::ConditionType::Range, 20, true},
                                         {sj::ConditionType::Range, 21, false},
                                         {sj::ConditionType::Range, -11, false}}) {
    // Works on a copy, so that changing the condition type does not leak into the next case.
    R4SessionExit x = e;
    x.condition_type = c.type;
    EXPECT_EQ(session_exit_condition_holds(x, c.profit), c.holds)
        << static_cast<int>(c.type) << " " << c.profit;
  }
}

// Groups minute bars into parents and keeps a lookup from each minute to its parent, which is what
// the run loop uses to place a tick.
TEST(R4DriverConstruction, ParentTableOfFiveMinuteParents) {
  // 2024-01-05 (a Friday) from 08:45, the day session's open: 08:45-08:49 is
  // one parent, 08:50-08:51 the last, partial one. 08:30 is no trading
  // minute and belongs to no parent.
  std::vector<OhlcBar> bars;
  bars.push_back(synthetic::flat_bar(DateTime{{2024, 1, 5}, 8, 30, 0}, 100));
  // Each minute lies 1 above the one before. The first five give the parent a high of 110 + 4 =
  // 114, a low of 90 and a close of 101 + 4 = 105.
  for (int m = 0; m < 7; ++m) {
    bars.push_back(synthetic::make_bar(DateTime{{2024, 1, 5}, 8, static_cast<uint32_t>(45 + m), 0},
                                       100 + m, 110 + m, 90 + m, 101 + m));
  }
  const ParentTable t = build_parent_table(bars, 5);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.datetime_i14[0], 20240105084500);
  EXPECT_EQ(t.datetime_i14[1], 20240105085000);
  // The same start is held twice: as digits in Japan time above and as a UTC time here, which
  // falls on the previous evening.
  EXPECT_EQ(t.time[0], (DateTime{{2024, 1, 4}, 23, 45, 0}));
  EXPECT_EQ(t.open[0], 100);
  EXPECT_EQ(t.high[0], 114);
  EXPECT_EQ(t.low[0], 90);
  EXPECT_EQ(t.close[0], 105);
  EXPECT_EQ(t.close[1], 107);
  // The key of the last minute that has a bar. For the partial parent that is 08:51, not the 08:54
  // at which a full one would end.
  EXPECT_EQ(t.last_minute_key[0], 20240105084900);
  EXPECT_EQ(t.last_minute_key[1], 20240105085100);
  // closes_1m gives a view into the table, which is copied into a vector to be compared. The views
  // of the two parents must not overlap.
  EXPECT_EQ(std::vector<double>(t.closes_1m(0).begin(), t.closes_1m(0).end()),
            (std::vector<double>{101, 102, 103, 104, 105}));
  EXPECT_EQ(std::vector<double>(t.closes_1m(1).begin(), t.closes_1m(1).end()),
            (std::vector<double>{106, 107}));
  EXPECT_EQ(t.parent_of(20240105084700), 0u);
  EXPECT_EQ(t.parent_of(20240105085100), 1u);
  // A minute outside the table gives no parent rather than the nearest one. Eight bars went in and
  // seven minutes are indexed, since 08:30 was left out.
  EXPECT_EQ(t.parent_of(20240105083000), std::nullopt);
  EXPECT_EQ(t.minute_index.size(), 7u);

  const ParentTable empty = build_parent_table({}, 5);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.minute_index.empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// The run loop, with a scripted detector family

namespace {

using zu225_vavivavu::models::market_data::SessionBoundaryRow;

/// Emits the scripted signals at their ticks and counts its boundaries.
class ScriptedFamily final : public R4FormingFamily {
 public:
  struct Planned {
    int64_t at;  // tick datetime_i
    R2Direction direction;
    double price;
  };
  // The log is borrowed, not owned: it has to outlive the driver that takes over this family. The
  // test keeps it so that it can read the calls after the run.
  explicit ScriptedFamily(std::vector<Planned> plan, std::vector<std::string>* log)
      : plan_(std::move(plan)), log_(log) {}
  // closed is empty for the first parent of a run, because nothing has closed yet; the log then
  // reads "after none".
  void on_parent_boundary(const ParentTable&, uint64_t p, std::optional<uint64_t> closed) override {
    log_->push_back("boundary " + std::to_string(p) + " after " +
                    (closed ? std::to_string(*closed) : std::string("none")));
  }
  void on_tick(const Bar1s& tick, double minute_open, uint64_t p,
               std::vector<R4EntrySig>& out) override {
    // Signals are matched by exact time, so a plan must use times that occur among the ticks.
    // Several entries for one tick are given out in plan order.
    for (const Planned& s : plan_) {
      if (s.at == tick.datetime_i) {
        out.push_back(R4EntrySig{s.price, tick.datetime_i, p, s.direction, 0});
        log_->push_back("open " + std::to_string(static_cast<int64_t>(minute_open)));
      }
    }
  }

 private:
  std::vector<Planned> plan_;
  std::vector<std::string>* log_;
};

// Refuses every signal with a fixed reason and counts the parents it is told about. The count
// shows that the gate is fed on each close, whether or not there is a signal.
class RefusingGate final : public R4EntryGate {
 public:
  void on_parent_close(double, double, double, double, const DateTime&) override { ++closes; }
  std::pair<bool, std::optional<std::string>> evaluate(R2Direction, int64_t, double) override {
    return {false, std::string("filter:rsi")};
  }
  int closes = 0;
};

/// 2024-01-05 09:00 to 09:05, one-minute parents, every price 38,000.
std::vector<OhlcBar> minutes() {
  std::vector<OhlcBar> bars;
  for (uint32_t m = 0; m < 6; ++m) {
    bars.push_back(synthetic::flat_bar(DateTime{{2024, 1, 5}, 9, m, 0}, 38000));
  }
  return bars;
}

/// Two ticks a minute, at :00 and :30, at 38,000.
std::vector<Bar1s> ticks_of_minutes() {
  std::vector<Bar1s> ticks;
  for (int64_t m = 0; m < 6; ++m) {
    // Adding m * 100 moves the minute digits of the time, which works only while m stays below 60.
    ticks.push_back(flat(202401050900'00 + m * 100, 38000));
    ticks.push_back(flat(202401050900'30 + m * 100, 38000));
  }
  return ticks;
}

// The target of 500 and the stop of 300 lie beyond the price moves in these tests, so the exits
// seen come from the data end, a session end or a reverse signal.
sj::StrategySpec run_document() {
  sj::StrategySpec s = document();
  s.timeframe_minutes = 1;
  s.entry.params = params_of({{"hl_band_length", json::Value(7)}});
  s.exit.target_profit = {true, 500};
  s.exit.stop_loss = {true, 300};
  return s;
}

// Builds a driver around a scripted family. The bars and rows here are gone once the function
// returns, so the driver must have taken what it needs from them during construction.
R4LiveDriver driver_of(const sj::StrategySpec& s, std::vector<ScriptedFamily::Planned> plan,
                       std::vector<std::string>* log, std::vector<SessionBoundaryRow> rows = {},
                       std::unique_ptr<R4EntryGate> gate = nullptr) {
  const std::vector<OhlcBar> bars = minutes();
  auto d = R4LiveDriver::new_with_parts(s, bars, rows, "L",
                                        std::make_unique<ScriptedFamily>(std::move(plan), log),
                                        std::move(gate));
  // An ASSERT cannot be used in a function that returns a value, so a failed build is only
  // recorded here, with its message.
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return std::move(*d);
}

// Returns a reference into the event, so it is valid only as long as the driver holding that event
// is alive.
const json::Value& member(const json::Value& event, const char* key) {
  return event.as_object()->at(key);
}

// Follows one signal through the whole loop: boundary, signal event, position, and the close that
// happens when the ticks run out.
TEST(R4DriverRun, ASignalOpensAndTheEndOfTheDataCloses) {
  std::vector<std::string> log;
  R4LiveDriver d = driver_of(run_document(), {{20240105090130, R2Direction::Long, 38000}}, &log);
  d.run(ticks_of_minutes());
  EXPECT_EQ(log[0], "boundary 0 after none");
  // The boundary of parent 1 comes before any tick of that parent reaches the family, so a signal
  // in the minute already sees the closed parent.
  EXPECT_EQ(log[1], "boundary 1 after 0");
  EXPECT_EQ(log[2], "open 38000");  // the minute's open
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(json::to_text(d.events[0]),
            R"({"datetime_i14":20240105090130,"direction":"long","entry_price":38000.0,)"
            R"("event":"signal","family":"hl_band","filter_ok":true,"reject_reason":null,"seq":1})");
  // The id joins the run label, the family, a counter and the entry time. A trade gets its event
  // when it closes, which is why it comes after the signal's.
  EXPECT_EQ(member(d.events[1], "trade_id"), json::Value("r4-L-hl_band-0000-20240105090130"));
  EXPECT_EQ(member(d.events[1], "exit_reason"), json::Value("data_end"));
  // The forced close takes the time of the last tick, 09:05:30, not the end of its minute.
  EXPECT_EQ(member(d.events[1], "exit_datetime_i14"), json::Value(int64_t{20240105090530}));
  EXPECT_EQ(d.accepted_signals.size(), 1u);
  EXPECT_TRUE(d.rejected_signals.empty());
  // Six one-minute parents are counted from 0, so the run ends in parent 5.
  EXPECT_EQ(d.current_parent, 5u);
}

// With no ticks at all, no parent ever becomes current, and the finishing step must cope with
// that.
TEST(R4DriverRun, NoTicksOrNoneInTheTableStillFinish) {
  std::vector<std::string> log;
  R4LiveDriver empty = driver_of(run_document(), {}, &log);
  empty.run({});
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.current_parent);

  // The signal is planned for exactly this tick, but 10:00 belongs to no parent. The tick never
  // reaches the family, which the empty log confirms.
  R4LiveDriver outside = driver_of(run_document(), {{20240105100000, R2Direction::Long, 1}}, &log);
  const std::vector<Bar1s> later = {flat(20240105100000, 38000)};
  outside.run(later);
  EXPECT_TRUE(outside.events.empty());
  EXPECT_TRUE(log.empty());
}

// Ticks before the replay start still warm up the family, but signals from that part are dropped
// before they are counted, so the first one kept has sequence number 1.
TEST(R4DriverRun, SignalsBeforeTheReplayStartLeaveNoTrace) {
  std::vector<std::string> log;
  R4LiveDriver d = driver_of(run_document(),
                             {{20240105090130, R2Direction::Long, 38000},
                              {20240105090230, R2Direction::Short, 38000}},
                             &log);
  d.replay_start = 20240105090200;
  d.run(ticks_of_minutes());
  // The boundaries still ran on the earlier ticks.
  EXPECT_EQ(log[0], "boundary 0 after none");
  ASSERT_EQ(d.accepted_signals.size(), 1u);
  EXPECT_EQ(d.accepted_signals[0].datetime_i14, 20240105090230);
  EXPECT_EQ(member(d.events[0], "seq"), json::Value(uint64_t{1}));
  EXPECT_EQ(member(d.events[0], "direction"), json::Value("short"));
}

TEST(R4DriverRun, RejectReasons) {
  sj::StrategySpec s = run_document();
  s.filters.emplace();
  // The signal comes at 09:01 and only 10:00 to 11:00 is allowed, so the time filter has to refuse
  // it.
  s.filters->entry_time = sj::EntryTimeFilter{sj::EntryTimeMode::Only, {{"10:00", "11:00"}}};
  std::vector<std::string> log;
  R4LiveDriver by_time = driver_of(s, {{20240105090130, R2Direction::Long, 38000}}, &log);
  by_time.run(ticks_of_minutes());
  ASSERT_EQ(by_time.rejected_signals.size(), 1u);
  EXPECT_EQ(by_time.rejected_signals[0].second, "entry_time");
  EXPECT_TRUE(by_time.engine.trades.empty());  // a rejected signal opens nothing

  auto gate = std::make_unique<RefusingGate>();
  // The pointer is taken before ownership moves into the driver. It stays good because the gate
  // object itself is not moved, only its owner, and by_gate lives to the end of the test.
  RefusingGate* seen = gate.get();
  R4LiveDriver by_gate =
      driver_of(s, {{20240105090130, R2Direction::Long, 38000}}, &log, {}, std::move(gate));
  by_gate.run(ticks_of_minutes());
  ASSERT_EQ(by_gate.rejected_signals.size(), 1u);
  // The document still has the time filter that refused the same signal above. With a gate
  // present, the reason reported is the gate's.
  EXPECT_EQ(by_gate.rejected_signals[0].second, "filter:rsi");
  EXPECT_EQ(member(by_gate.events[0], "reject_reason"), json::Value("filter:rsi"));
  // Six parents were entered, but the last one is still open when the ticks end, so only five were
  // reported as closed.
  EXPECT_EQ(seen->closes, 5);  // every parent closed during the run
}

// Builds a session row from minutes after 09:00 Japan time. The open price serves exits at a
// session's start, the close price exits at its end.
SessionBoundaryRow row(const char* type, uint32_t start_minute, uint32_t end_minute, int64_t open,
                       int64_t close) {
  SessionBoundaryRow r;
  r.symbol = "NK225M";
  r.session_type = type;
  // Japan 09:mm is UTC 00:mm.
  r.start_datetime = DateTime{{2024, 1, 5}, 0, start_minute, 0};
  r.end_datetime = DateTime{{2024, 1, 5}, 0, end_minute, 0};
  r.open_price = dec::from_int64(open);
  r.close_price = dec::from_int64(close);
  return r;
}

// The first end, at 09:02, finds a profit of 0, below the 100 asked for, and the position stays
// open. The second, at 09:04, closes at 38200 for a profit of 200 and triggers the exit.
// Remembering the first result must not block the second.
TEST(R4DriverRun, AFailedConditionalEndIsJudgedOnceAndTheNextAnew) {
  sj::StrategySpec s = run_document();
  s.exit.session_exit.day = true;
  s.exit.session_exit.conditional = true;
  s.exit.session_exit.condition_type = sj::ConditionType::Above;
  s.exit.session_exit.condition_value1 = 100;
  std::vector<std::string> log;
  R4LiveDriver d = driver_of(s, {{20240105090030, R2Direction::Long, 38000}}, &log,
                             {row("day", 0, 2, 38000, 38000), row("day", 3, 4, 38100, 38200)});
  d.run(ticks_of_minutes());
  ASSERT_EQ(d.engine.trades.size(), 1u);
  EXPECT_EQ(d.engine.trades[0].exit_reason, "session_end_day");
  EXPECT_EQ(d.engine.trades[0].exit_price, 38200);
  // The exit carries the time and close price of the session row, although the ticks themselves
  // stay at 38000.
  EXPECT_EQ(d.engine.trades[0].exit_datetime_i14, 20240105090400);
}

// The condition is judged when the night session ends at 09:02 and holds, but the exit waits for
// the next session. It takes that session's start, 09:04, and its open price of 38100.
TEST(R4DriverRun, ANextSessionOpenExitClosesAtTheNextStart) {
  sj::StrategySpec s = run_document();
  s.exit.session_exit.night = true;
  s.exit.session_exit.conditional = true;
  s.exit.session_exit.condition_value1 = -1000;
  s.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
  std::vector<std::string> log;
  R4LiveDriver d = driver_of(s, {{20240105090030, R2Direction::Long, 38000}}, &log,
                             {row("night", 0, 2, 38000, 38000), row("day", 4, 5, 38100, 38200)});
  d.run(ticks_of_minutes());
  ASSERT_EQ(d.engine.trades.size(), 1u);
  // The reason names the session whose end was judged, not the day session at whose open the trade
  // closes.
  EXPECT_EQ(d.engine.trades[0].exit_reason, "next_open_night");
  EXPECT_EQ(d.engine.trades[0].exit_price, 38100);
  EXPECT_EQ(d.engine.trades[0].exit_datetime_i14, 20240105090400);
}

// The counter is padded to four digits and simply grows beyond that, so 12345 is not cut.
TEST(R4DriverRun, TradeIds) {
  EXPECT_EQ(trade_id("L", "hl_band", 0, 20240105090130), "r4-L-hl_band-0000-20240105090130");
  EXPECT_EQ(trade_id("run", "ir_break", 12345, 1), "r4-run-ir_break-12345-1");
}

}  // namespace

namespace {

// Tests the band step without a driver. It keeps one piece of state, the parent it last signalled
// in, and a caller has to pass the same step object from tick to tick for that to work.
TEST(HlBandTickStep, OneSignalPerParentAtTheFirstCrossingTick) {
  HlBandTickStep step;
  HlBandArmed armed;
  armed.side = R2Direction::Long;
  armed.band_high = 38100;
  armed.band_low = 37900;
  // Touching the band is no break.
  EXPECT_FALSE(step.on_tick(armed, sec(20240105090010, 38050, 38100, 38040, 38090), 38050, 5, 3));
  // The tick's high of 38120 is above the band, so the entry is one price step over it: 38100 + 5
  // = 38105.
  const auto first = step.on_tick(armed, sec(20240105090011, 38090, 38120, 38090, 38110), 38050, 5, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (R4EntrySig{38105, 20240105090011, 3, R2Direction::Long, 0}));
  EXPECT_TRUE(step.signalled_in(3));
  // Higher still, but parent 3 has had its signal.
  EXPECT_FALSE(step.on_tick(armed, sec(20240105090012, 38110, 38150, 38110, 38140), 38050, 5, 3));
  // The next parent may signal again.
  EXPECT_TRUE(step.on_tick(armed, sec(20240105090500, 38140, 38150, 38130, 38140), 38140, 5, 4));
}

// A long fills at the smaller of band high plus one step and the tick's high, a short at the
// larger of band low minus one step and the tick's low. If the minute already opened beyond the
// band, the open is used. With a high of 38102 the long gets 38102, not 38105.
TEST(HlBandTickStep, FillPrices) {
  struct Case {
    const char* name;
    R2Direction side;
    double minute_open;
    Bar1s tick;
    std::optional<double> price;
  };
  const std::vector<Case> cases = {
      {"long opened above the band fills at the open", R2Direction::Long, 38130,
       sec(20240105090000, 38130, 38140, 38120, 38130), 38130},
      {"long capped by the tick's high", R2Direction::Long, 38050,
       sec(20240105090001, 38090, 38102, 38090, 38101), 38102},
      {"short opened below the band fills at the open", R2Direction::Short, 37880,
       sec(20240105090000, 37880, 37890, 37870, 37880), 37880},
      {"short floored by the tick's low", R2Direction::Short, 37950,
       sec(20240105090001, 37910, 37910, 37898, 37899), 37898},
      {"short one tick under the band", R2Direction::Short, 37950,
       sec(20240105090001, 37910, 37910, 37850, 37860), 37895},
      {"a long side ignores a fall", R2Direction::Long, 37950,
       sec(20240105090001, 37910, 37910, 37850, 37860), std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh step for each case is needed because all of them use parent 0, and a used step would
    // stay silent.
    HlBandTickStep step;
    HlBandArmed armed{c.side, 38100, 37900};
    const auto sig = step.on_tick(armed, c.tick, c.minute_open, 5, 0);
    ASSERT_EQ(sig.has_value(), c.price.has_value()) << c.name;
    if (sig) {
      EXPECT_EQ(sig->price, *c.price) << c.name;
      EXPECT_EQ(sig->direction, c.side) << c.name;
    }
  }
  HlBandTickStep step;
  // Comparisons with NaN are false, so a band that is not known yet cannot be broken, even by a
  // high of 99999. A default HlBandArmed is just as silent.
  EXPECT_FALSE(step.on_tick(HlBandArmed{R2Direction::Long, kNaN, kNaN},
                            sec(20240105090000, 1, 99999, 0, 1), 1, 5, 0));
  EXPECT_FALSE(step.on_tick(HlBandArmed{}, sec(20240105090000, 1, 99999, 0, 1), 1, 5, 0));
}

}  // namespace

namespace {

/// Opens long at 09:00:30 and reports a short band break at the close of
/// every parent after the first.
class BreakingBand final : public R4FormingFamily {
 public:
  // Remembers only the latest closed parent; break_at_close answers from it between boundaries.
  void on_parent_boundary(const ParentTable&, uint64_t, std::optional<uint64_t> closed) override {
    closed_ = closed;
  }
  void on_tick(const Bar1s& tick, double, uint64_t p, std::vector<R4EntrySig>& out) override {
    if (tick.datetime_i == 20240105090030) {
      out.push_back(R4EntrySig{38000, tick.datetime_i, p, R2Direction::Long, 0});
    }
  }
  // after is exclusive: a break counts only if its parent closed later than that one. The result
  // pairs the price level with the parent that broke.
  std::optional<std::pair<double, uint64_t>> break_at_close(R2Direction d,
                                                            uint64_t after) const override {
    if (d != R2Direction::Short || !closed_ || *closed_ <= after) return std::nullopt;
    return std::pair{37990.0, *closed_};
  }

 private:
  std::optional<uint64_t> closed_;
};

// The long opens in parent 0, so the first break that counts is at the close of parent 1, seen on
// entering parent 2. The level 37990 then waits for a tick that reaches it; the one at 09:02:40
// with a low of 37985 does, and the trade closes at the level and not at the low.
TEST(R4DriverRun, AnHlBandReverseCandidateClosesAtItsLevel) {
  sj::StrategySpec s = run_document();
  s.entry.use_reverse_signal = true;
  const std::vector<OhlcBar> bars = minutes();
  auto d = R4LiveDriver::new_with_parts(s, bars, {}, "L", std::make_unique<BreakingBand>(), nullptr);
  ASSERT_TRUE(d);
  std::vector<Bar1s> ticks = ticks_of_minutes();
  ticks.insert(ticks.begin() + 5, sec(20240105090240, 38000, 38000, 37985, 37995));
  d->run(ticks);
  ASSERT_EQ(d->engine.trades.size(), 1u);
  EXPECT_EQ(d->engine.trades[0].exit_reason, "reverse_signal");
  EXPECT_EQ(d->engine.trades[0].exit_price, 37990);
  EXPECT_EQ(d->engine.trades[0].exit_datetime_i14, 20240105090240);
  // Position, waiting candidate and shadow must all be cleared with the exit. Anything left over
  // could close the next position.
  EXPECT_FALSE(d->engine.position);
  EXPECT_FALSE(d->reverse_candidate);
  EXPECT_FALSE(d->position_shadow.opposite);
}

// With rows, the sessions come from them; without rows, they are derived from the minute bars,
// where the last minute, 09:05, becomes the only end.
TEST(R4DriverRun, SessionsAreBuiltOnlyForAnEnabledSessionExit) {
  std::vector<std::string> log;
  const std::vector<SessionBoundaryRow> rows = {row("day", 0, 2, 38000, 38000)};
  sj::StrategySpec s = run_document();
  // The conditional flag alone does not enable the exit, so the rows are ignored.
  s.exit.session_exit.conditional = true;  // neither day nor night
  EXPECT_FALSE(driver_of(s, {}, &log, rows).sessions);
  s.exit.session_exit.day = true;
  const R4LiveDriver from_rows = driver_of(s, {}, &log, rows);
  ASSERT_TRUE(from_rows.sessions);
  EXPECT_EQ(from_rows.sessions->ends.size(), 1u);
  const R4LiveDriver from_bars = driver_of(s, {}, &log);
  ASSERT_TRUE(from_bars.sessions);
  EXPECT_EQ(from_bars.sessions->ends.size(), 1u);
  EXPECT_EQ(from_bars.sessions->ends[0].datetime_i, 202401050905);
}

// One document and one set of ticks are run with both judge timings, and only the price that is
// judged differs.
TEST(R4DriverRun, JudgedOneBarBeforeOnThePreviousParentsClose) {
  // The end closes at 37,990 (profit -10), the parent before the judging
  // tick's at 38,000 (profit 0); the condition is a loss of 5 or more.
  sj::StrategySpec s = run_document();
  s.exit.session_exit.day = true;
  s.exit.session_exit.conditional = true;
  s.exit.session_exit.condition_type = sj::ConditionType::Below;
  s.exit.session_exit.condition_value1 = -5;
  const std::vector<SessionBoundaryRow> rows = {row("day", 0, 1, 38000, 37990)};
  std::vector<std::string> log;

  R4LiveDriver at_end = driver_of(s, {{20240105090030, R2Direction::Long, 38000}}, &log, rows);
  // Judged at the end itself, -10 meets the limit of -5 and the trade closes at the row's price.
  at_end.run(ticks_of_minutes());
  ASSERT_EQ(at_end.engine.trades.size(), 1u);
  EXPECT_EQ(at_end.engine.trades[0].exit_reason, "session_end_day");
  EXPECT_EQ(at_end.engine.trades[0].exit_price, 37990);
  EXPECT_EQ(at_end.engine.trades[0].exit_datetime_i14, 20240105090100);

  s.exit.session_exit.judge_timing = sj::JudgeTiming::OneBarBefore;
  R4LiveDriver before = driver_of(s, {{20240105090030, R2Direction::Long, 38000}}, &log, rows);
  before.run(ticks_of_minutes());
  ASSERT_EQ(before.engine.trades.size(), 1u);
  EXPECT_EQ(before.engine.trades[0].exit_reason, "data_end");
  // The condition failed, so the trade ran on to the data end. The key of the judged end, 09:01,
  // is kept so that later ticks do not judge it again.
  EXPECT_EQ(before.judged_session_end, 202401050901);
}

}  // namespace

namespace {

// Uses the real band family, with a band over two parents, so that the first signals can come in
// parent 2.
TEST(R4DriverNewWith1s, AnHlBandRunSignalsOncePerParent) {
  sj::StrategySpec s = run_document();
  s.entry.params = params_of({{"hl_band_length", json::Value(2)}});
  const std::vector<OhlcBar> bars = minutes();
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->family_name, "hl_band");
  const std::vector<Bar1s> ticks = {
      flat(20240105090000, 38000), flat(20240105090100, 38000),
      sec(20240105090200, 38000, 38000, 38000, 38000),  // the band is full from parent 2
      sec(20240105090210, 38000, 38000, 37990, 37990), sec(20240105090220, 37990, 37990, 37980, 37980),
      flat(20240105090300, 37980)};
  d->run(ticks);
  // Two ticks of parent 2 cross the band: one signal, on the first. The
  // band is built from the parents' minutes (all 38,000), so no parent
  // breaks it at its close and parent 3's first tick signals again, at the
  // minute's open below the band.
  ASSERT_EQ(d->accepted_signals.size(), 2u);
  // One step under the band low of 38000 is 37995, still above the tick's low of 37990, so the
  // short fills there.
  EXPECT_EQ(d->accepted_signals[0],
            (R4EntrySig{37995, 20240105090210, 2, R2Direction::Short, 0}));
  EXPECT_EQ(d->accepted_signals[1],
            (R4EntrySig{37980, 20240105090300, 3, R2Direction::Short, 0}));
  EXPECT_EQ(member(d->events[0], "seq"), json::Value(uint64_t{1}));
  // The second signal is accepted but opens nothing, since the first position is still open. The
  // events are therefore two signals followed by one trade.
  ASSERT_EQ(d->engine.trades.size(), 1u);
  ASSERT_EQ(d->events.size(), 3u);
  EXPECT_EQ(member(d->events[2], "trade_id"), json::Value("r4-L-hl_band-0000-20240105090210"));
}

// The tick prices cross both sides of the band in parents 2 and 3, so each parent offers a wrong
// side first and the right side after it.
TEST(R4DriverNewWith1s, AnHlBandRunEntersOnlyTheSideTheBandSeeks) {
  // One-minute parents, band of 2. Parent 2 dips to 37,980 and so breaks
  // the band low at its close; parent 3 is then armed for an upside break
  // only.
  const auto bar = [](uint32_t m, int64_t high, int64_t low) {
    return synthetic::make_bar(DateTime{{2024, 1, 5}, 9, m, 0}, 38000, high, low, 38000);
  };
  // For parent 3 the band spans parents 1 and 2, that is 37980 to 38010, which puts the long entry
  // at 38010 + 5 = 38015.
  const std::vector<OhlcBar> bars = {bar(0, 38000, 38000), bar(1, 38000, 38000),
                                     bar(2, 38010, 37980), bar(3, 38020, 37970),
                                     bar(4, 38000, 38000)};
  sj::StrategySpec s = run_document();
  s.entry.params = params_of({{"hl_band_length", json::Value(2)}});
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  const std::vector<Bar1s> ticks = {
      flat(20240105090000, 38000), flat(20240105090100, 38000),
      // Parent 2 seeks a short: the rise above the band high gives nothing.
      sec(20240105090210, 38000, 38010, 38000, 38010), sec(20240105090220, 38000, 38000, 37980, 37980),
      // Parent 3 seeks a long: the fall below the band low gives nothing.
      sec(20240105090310, 38000, 38000, 37970, 37970), sec(20240105090320, 38000, 38020, 38000, 38020),
      flat(20240105090400, 38000)};
  d->run(ticks);
  const std::vector<R4EntrySig> expected = {
      R4EntrySig{37995, 20240105090220, 2, R2Direction::Short, 0},
      R4EntrySig{38015, 20240105090320, 3, R2Direction::Long, 0}};
  EXPECT_EQ(d->accepted_signals, expected);
}

// The first call shows that having no bars is not an error for a supported signal. The second then
// fails because of its signal alone.
TEST(R4DriverNewWith1s, RefusalsComeFirst) {
  auto refused = R4LiveDriver::new_with_1s(run_document(), {}, std::nullopt, {}, "L");
  ASSERT_TRUE(refused);
  sj::StrategySpec s = run_document();
  s.entry.signal = sj::SignalKind::PbTrendTurn;
  auto d = R4LiveDriver::new_with_1s(s, {}, std::nullopt, {}, "L");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(),
            "R4LiveDriver: unsupported entry signal PbTrendTurn(G2 対象外: HL return 等は V2 保留)");
}

}  // namespace

namespace {

// Each supported signal must build through the public constructor and run without trading. The
// timed entry stays quiet for its own reason: the document gives it no time, so it is disabled.
TEST(R4DriverNewWith1s, EveryFamilyBuilds) {
  const std::vector<OhlcBar> bars = minutes();
  for (const auto& [signal, name] : std::vector<std::pair<sj::SignalKind, const char*>>{
           {sj::SignalKind::HlbandBreakout, "hl_band"},
           {sj::SignalKind::IrBreakout, "ir_break"},
           {sj::SignalKind::HlbandCloseBreak, "pb_break"},
           {sj::SignalKind::CandleBreak, "candle_break"},
           {sj::SignalKind::IrPullback, "ir_return"},
           {sj::SignalKind::SignalBarPullback, "pb_return"},
           {sj::SignalKind::TimedEntry, "timed_entry"}}) {
    sj::StrategySpec s = run_document();
    s.entry.signal = signal;
    auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
    ASSERT_TRUE(d) << name << ": " << d.error();
    EXPECT_EQ(d->family_name, name);
    d->run(ticks_of_minutes());  // flat prices: nothing to enter on
    EXPECT_TRUE(d->engine.trades.empty()) << name;
  }
}

/// One-minute parents from 2024-01-05 09:00 with (high, low) above 38,000.
std::vector<OhlcBar> parents_of(const std::vector<std::pair<int64_t, int64_t>>& high_low) {
  // Each pair becomes a minute that opens at its low and closes at its high, given as distances
  // from 38000. The position in the list is the minute after 09:00, so at most 60 pairs fit.
  std::vector<OhlcBar> bars;
  for (size_t m = 0; m < high_low.size(); ++m) {
    const auto [h, l] = high_low[m];
    bars.push_back(synthetic::make_bar(DateTime{{2024, 1, 5}, 9, static_cast<uint32_t>(m), 0},
                                       38000 + l, 38000 + h, 38000 + l, 38000 + h));
  }
  return bars;
}

Bar1s above(int64_t t, double open, double high, double low, double close) {
  return sec(t, 38000 + open, 38000 + high, 38000 + low, 38000 + close);
}

// Walks the family through arming, breaking and re-arming. Parents supply the highs and lows to
// look back on, ticks confirm and break them, and a side that has fired stays silent until a new
// confirmation arms it.
TEST(R4DriverNewWith1s, PbBreakArmsAtTheConfirmingTickAndBreaksFromTheNextParent) {
  sj::StrategySpec s = run_document();
  s.entry.signal = sj::SignalKind::HlbandCloseBreak;
  // Only pb_length is given; the band's length is missing and plays no part here.
  s.entry.params = params_of({{"pb_length", json::Value(2)}});
  const std::vector<OhlcBar> bars =
      parents_of({{100, 90}, {110, 95}, {100, 80}, {115, 85}, {120, 100}, {125, 84}, {130, 118},
                  {85, 75}});
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  const std::vector<Bar1s> ticks = {
      above(20240105090000, 95, 95, 95, 95), above(20240105090100, 100, 100, 100, 100),
      // Below the two parents' lowest low (90): the peak 110 arms the long side.
      above(20240105090200, 100, 100, 80, 85),
      // Above their highest high (110): the bottom 80 arms the short side;
      // this tick's high is over the peak, but levels count from the next parent.
      above(20240105090300, 90, 115, 88, 110),
      // The peak breaks: min(110 + tick, high); the second tick is the same side.
      above(20240105090400, 105, 112, 104, 110), above(20240105090430, 110, 120, 108, 118),
      // Another parent does not free the long side again.
      above(20240105090500, 118, 125, 118, 124),
      // Below 85: the peak 120 arms the long side anew.
      above(20240105090530, 100, 100, 84, 90),
      // The peak 120 breaks; above 125, the bottom 84 arms the short side.
      above(20240105090600, 119, 130, 119, 128),
      // The bottom breaks: max(84 - tick, low).
      above(20240105090700, 85, 85, 75, 76)};
  d->run(ticks);
  // Fills in order: min(115, 112) = 112, min(125, 130) = 125 and max(79, 75) = 79, each added to
  // 38000.
  EXPECT_EQ(d->accepted_signals,
            (std::vector<R4EntrySig>{{38112, 20240105090400, 4, R2Direction::Long, 0},
                                     {38125, 20240105090600, 6, R2Direction::Long, 0},
                                     {38079, 20240105090700, 7, R2Direction::Short, 0}}));
  ASSERT_FALSE(d->engine.trades.empty());
  EXPECT_EQ(d->engine.trades[0].direction, R2Direction::Long);
  EXPECT_EQ(d->engine.trades[0].entry_price, 38112);
  // The three signals take the first places among the events, so the first trade stands at index
  // 3.
  EXPECT_EQ(member(d->events[3], "trade_id"), json::Value("r4-L-pb_break-0000-20240105090400"));
}

// A falling candle arms a long above its high and a rising one a short below its low. By default
// the level lasts for a single parent.
TEST(R4DriverNewWith1s, ACandleBreakFadesTheLastCandleForOneParent) {
  sj::StrategySpec s = run_document();
  s.entry.signal = sj::SignalKind::CandleBreak;
  const auto bar = [](uint32_t m, int64_t o, int64_t h, int64_t l, int64_t c) {
    return synthetic::make_bar(DateTime{{2024, 1, 5}, 9, m, 0}, 38000 + o, 38000 + h, 38000 + l,
                               38000 + c);
  };
  // A falling candle, then a rising one, then one more parent.
  const std::vector<OhlcBar> bars = {bar(0, 100, 105, 85, 90), bar(1, 95, 112, 94, 110),
                                     bar(2, 96, 120, 80, 100)};
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  d->run(std::vector<Bar1s>{
      above(20240105090000, 100, 105, 85, 90),
      // Over the falling candle's high 105: min(105 + tick, high); once.
      above(20240105090100, 95, 100, 94, 100), above(20240105090120, 100, 108, 99, 107),
      above(20240105090140, 107, 112, 106, 110),
      // The long side was armed for one parent only; below the rising
      // candle's low 94: max(94 - tick, low).
      above(20240105090200, 96, 120, 96, 110), above(20240105090230, 95, 95, 80, 85)});
  EXPECT_EQ(d->family_name, "candle_break");
  EXPECT_EQ(d->accepted_signals,
            (std::vector<R4EntrySig>{{38108, 20240105090120, 1, R2Direction::Long, 0},
                                     {38089, 20240105090230, 2, R2Direction::Short, 0}}));
  ASSERT_FALSE(d->engine.trades.empty());
  EXPECT_EQ(d->engine.trades[0].direction, R2Direction::Long);
  EXPECT_EQ(d->engine.trades[0].entry_price, 38108);
}

TEST(R4DriverNewWith1s, AnOpeningRangeBreaksAfterItsWindow) {
  sj::StrategySpec s = run_document();
  s.entry.signal = sj::SignalKind::IrBreakout;
  s.timeframe_minutes = 5;
  // 09:00 to 09:34 at 38,000, the 09:10 minute from 37,950 to 38,050.
  std::vector<OhlcBar> bars;
  for (uint32_t m = 0; m < 35; ++m) {
    bars.push_back(m == 10 ? synthetic::make_bar(DateTime{{2024, 1, 5}, 9, m, 0}, 38000, 38050,
                                                 37950, 38000)
                           : synthetic::flat_bar(DateTime{{2024, 1, 5}, 9, m, 0}, 38000));
  }
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  d->run(std::vector<Bar1s>{
      flat(20240105090000, 38000),
      // Inside the window, and its last minute: nothing.
      sec(20240105091500, 38000, 38100, 37900, 38000), sec(20240105093010, 38000, 38100, 38000, 38100),
      // Over the range high: min(38,050 + tick, high); once a parent.
      sec(20240105093110, 38000, 38060, 38000, 38060), sec(20240105093120, 38060, 38070, 38060, 38070),
      sec(20240105093200, 38000, 38000, 37900, 37950)});
  EXPECT_EQ(d->family_name, "ir_break");
  EXPECT_EQ(d->accepted_signals,
            (std::vector<R4EntrySig>{{38055, 20240105093110, 6, R2Direction::Long, 0},
                                     {37945, 20240105093200, 6, R2Direction::Short, 0}}));
}

TEST(R4DriverNewWith1s, PbBreakBreaksBothSidesOfOneTickTogether) {
  sj::StrategySpec s = run_document();
  s.entry.signal = sj::SignalKind::HlbandCloseBreak;
  s.entry.params = params_of({{"pb_length", json::Value(2)}});
  const std::vector<OhlcBar> bars = parents_of({{100, 90}, {110, 95}, {100, 80}, {115, 85}, {130, 70}});
  auto d = R4LiveDriver::new_with_1s(s, bars, std::nullopt, {}, "L");
  ASSERT_TRUE(d) << d.error();
  d->run(std::vector<Bar1s>{above(20240105090000, 95, 95, 95, 95),
                            above(20240105090100, 100, 100, 100, 100),
                            above(20240105090200, 100, 100, 80, 85),
                            above(20240105090300, 90, 115, 88, 110),
                            above(20240105090400, 100, 130, 70, 100)});
  EXPECT_EQ(d->accepted_signals,
            (std::vector<R4EntrySig>{{38115, 20240105090400, 4, R2Direction::Long, 1},
                                     {38075, 20240105090400, 4, R2Direction::Short, 1}}));
}

}  // namespace
