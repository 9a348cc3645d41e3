/*
 * Exercises a bar filter from its JSON form to the pages a client scrolls through. Text is read
 * into FilterWire, validate() turns that into a ValidatedFilter or a Japanese message,
 * kept_minutes() flags one-minute bars, matched_bars() lifts those flags to displayed bars, and
 * page() cuts the resulting hits into cursor pages. Bars are stored in UTC while windows and days
 * are given in Japan time, so the helpers below build UTC instants from Japanese wall-clock times.
 * The reader checks only shape and types; ranges and clock forms are left to validate().
 */
#include "zu225_vavivavu/models/bar_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::bar_filter;

// Takes a Japan wall-clock time and gives the UTC instant the bars carry, going through Unix
// seconds so that the date rolls over correctly: 08:45 on 2 October becomes 23:45 on 1 October.
DateTime jst(ct::Date d, uint32_t h, uint32_t m) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(DateTime{d, h, m, 0}));
}

// High comes before low in the parameters. The bar opens at its low and closes at its high, so the
// four prices are always consistent as long as high is not below low.
OhlcBar bar(const DateTime& utc, int64_t high, int64_t low) {
  return OhlcBar{
      utc, dec::from_int64(low), dec::from_int64(high), dec::from_int64(low), dec::from_int64(high),
      1};
}

// Turns the one-flag-per-bar vector into the indices of its non-zero entries, so that expectations
// can be written as short index lists.
std::vector<size_t> marked(const std::vector<uint8_t>& flags) {
  std::vector<size_t> out;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(i);
  return out;
}

// For wires that must validate. On a refusal the test is marked failed and a default filter is
// returned so that it can go on; the streamed f.error() is evaluated only in that failing case,
// because an expected value that holds a result has no error to read.
ValidatedFilter valid(const FilterWire& wire) {
  auto f = validate(wire);
  EXPECT_TRUE(f.has_value()) << f.error();
  return f.value_or(ValidatedFilter{});
}

// The result is minutes since midnight: 09:05 is 9 * 60 + 5 = 545, and 23:59 gives the largest
// value, 1439.
TEST(BarFilter, MinutesOfHhmm) {
  EXPECT_EQ(minutes_of_hhmm("00:00"), 0u);
  EXPECT_EQ(minutes_of_hhmm("09:05"), 545u);
  EXPECT_EQ(minutes_of_hhmm("23:59"), 1439u);
  // The form is strict: two ASCII digits, a colon, two ASCII digits, and nothing around them.
  // Full-width digits, a sign, a missing leading zero and stray spaces are refused, as are hours
  // above 23 and minutes above 59.
  for (const char* bad :
       {"9:00", "24:00", "12:60", "12-30", "12:3a", " 12:30", "12:30 ", "", "１２:30", "+1:30"})
    EXPECT_EQ(minutes_of_hhmm(bad), std::nullopt) << bad;
  // Nine hours are added and the day wraps: 23:45 + 9:00 = 32:45, less 24:00 is 08:45, or 8 * 60 +
  // 45 = 525. The 30 seconds are dropped.
  EXPECT_EQ(jst_minute_of_day(DateTime{{2024, 1, 4}, 23, 45, 30}), 525u);  // 08:45 Japan time
  // 15:00 UTC is exactly midnight in Japan, so the wrap must give 0 and not 1440.
  EXPECT_EQ(jst_minute_of_day(DateTime{{2024, 1, 4}, 15, 0, 0}), 0u);
}

// A wire with several faults reports just one, so the order of the checks is part of what the user
// sees. The table mixes faults to pin that order.
TEST(BarFilter, ValidateMessagesInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FilterWire wire;
    const char* error;
  };
  // A missing end wins over a malformed start ("9:00" with ""), and a malformed time wins over
  // reversed prices (2 above 1). Infinity and NaN are refused as not being numbers. A price object
  // with neither bound counts as no condition, and a unit alone is no condition either.
  const Case cases[] = {
      {{TimeWire{"", "10:00"}, std::nullopt}, "時間帯は 開始と終了の両方を入れる"},
      {{TimeWire{"9:00", ""}, std::nullopt}, "時間帯は 開始と終了の両方を入れる"},
      {{TimeWire{"9:00", "10:00"}, std::nullopt}, "時刻は 00:00〜23:59 の形で入れる"},
      {{TimeWire{"21:00", "24:00"}, std::nullopt}, "時刻は 00:00〜23:59 の形で入れる"},
      {{TimeWire{"10:00", "10:00"}, PriceWire{1, 2}}, "開始と終了が同じ"},
      {{TimeWire{"9:00", "10:00"}, PriceWire{2, 1}}, "時刻は 00:00〜23:59 の形で入れる"},
      {{std::nullopt, PriceWire{inf, std::nullopt}}, "価格は 数で入れる"},
      {{std::nullopt, PriceWire{1, nan}}, "価格は 数で入れる"},
      {{std::nullopt, PriceWire{2, 1}}, "下限が 上限より大きい"},
      {{std::nullopt, PriceWire{}}, "条件が空です（時間帯か価格帯を入れてください）"},
      {{std::nullopt, std::nullopt, FilterUnit::DayAll},
       "条件が空です（時間帯か価格帯を入れてください）"},
  };
  for (const Case& c : cases) {
    const auto f = validate(c.wire);
    // Stops the test here on an unexpected success, since error() on the next line may only be
    // read from a refusal.
    ASSERT_FALSE(f.has_value()) << c.error;
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(BarFilter, ValidatedShapes) {
  // A window across midnight; without a band a day cannot be judged.
  EXPECT_EQ(
      valid({TimeWire{"21:00", "02:00"}, std::nullopt, FilterUnit::DayAll}),
      (ValidatedFilter{
          .has_window = true, .window_start = 1260, .window_end = 120, .unit = FilterUnit::Bar}));
  // A price object without bounds is treated like no price at all, so the requested DayAny also
  // falls back to Bar.
  EXPECT_EQ(valid({TimeWire{"21:00", "02:00"}, PriceWire{}, FilterUnit::DayAny}).unit,
            FilterUnit::Bar);
  // A lower bound alone sets the band to WithLow and leaves has_high at its default, which is what
  // tells it apart from a two-sided band.
  EXPECT_EQ(
      valid({std::nullopt, PriceWire{38'000, std::nullopt}, FilterUnit::DayAny}),
      (ValidatedFilter{.band = PriceBand::WithLow, .low = 38'000, .unit = FilterUnit::DayAny}));
  // An upper bound alone has its own band value, HighOnly; low keeps its default and must not be
  // taken as a bound.
  EXPECT_EQ(valid({std::nullopt, PriceWire{std::nullopt, 38'100}}),
            (ValidatedFilter{.band = PriceBand::HighOnly, .has_high = true, .high = 38'100}));
  // With both bounds the band is still WithLow, and has_high adds the upper side. Equal bounds are
  // accepted, unlike equal times. 08:45 becomes 525 and 15:45 becomes 945, and since there is a
  // band the day unit survives.
  EXPECT_EQ(valid({TimeWire{"08:45", "15:45"}, PriceWire{38'000, 38'000}, FilterUnit::DayAll}),
            (ValidatedFilter{.band = PriceBand::WithLow,
                             .low = 38'000,
                             .has_high = true,
                             .high = 38'000,
                             .has_window = true,
                             .window_start = 525,
                             .window_end = 945,
                             .unit = FilterUnit::DayAll}));
}

// Reading is strict about names: unknown keys, duplicates and missing required members are errors,
// so a misspelt condition cannot be silently ignored and widen the filter.
TEST(BarFilter, ReadingRefusesWhatItDoesNotName) {
  const auto ok = json::from_text<FilterWire>(
      R"({"time":{"start":"21:00","end":"02:00"},"price":{"low":38000,"high":null},"unit":"day_any"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (FilterWire{TimeWire{"21:00", "02:00"}, PriceWire{38'000, std::nullopt},
                             FilterUnit::DayAny}));
  // A null member and an absent one both read as the default, so this equals an empty FilterWire.
  const auto bare = json::from_text<FilterWire>(R"({"time":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, FilterWire{});
  // A record may also be written as an array in field order: time, price, unit. The last is left
  // out here and takes its default. "9:00" passes because the reader does not check clock forms.
  const auto array = json::from_text<FilterWire>(R"([["9:00","10:00"],[1.5,null]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, (FilterWire{TimeWire{"9:00", "10:00"}, PriceWire{1.5, std::nullopt}}));

  struct Bad {
    const char* text;
    const char* path;
  };
  // The path names where the fault was found. A fault of the object itself (unknown, duplicate or
  // missing key) is reported at that object, the empty path being the root; a value of the wrong
  // type is reported at the value, as in "price.low".
  const Bad bad[] = {
      {R"({"price":{"low":1,"limit":2}})", "price"},
      {R"({"price":{"low":1},"size":100})", ""},
      {R"({"time":{"start":"09:00","end":"10:00","tz":"jst"}})", "time"},
      {R"({"time":{"start":"09:00"}})", "time"},
      {R"({"unit":"week","price":{"low":1}})", "unit"},
      {R"({"unit":null,"price":{"low":1}})", "unit"},
      {R"({"price":{"low":"1"}})", "price.low"},
      {R"({"price":{"low":1,"low":2}})", "price"},
      {R"({"time":{"start":9,"end":"10:00"}})", "time.start"},
  };
  for (const Bad& b : bad) {
    const auto r = json::from_text<FilterWire>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().path, b.path) << b.text << ": " << r.error().text();
  }
  // An unknown key is reported at the object that holds it, by name.
  const auto unknown = json::from_text<FilterWire>(R"({"price":{"limit":2}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown field `limit`, expected `low` or `high`");
}

// The filter as the member "filter" of a request body, for the paths the
// endpoint answers with.
struct Body {
  FilterWire filter;
};

}  // namespace

template <>
struct zu225_vavivavu::platform::json::Record<Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields = json::fields(json::required("filter", &Body::filter));
};

namespace {

// The three members of a filter may each be absent, so both {} and [] read, and a short array
// fills the remaining members with defaults. Key order in an object does not matter.
TEST(BarFilter, ReadingDefaultsAndArrayForms) {
  struct Good {
    const char* text;
    FilterWire wire;
  };
  const Good good[] = {
      {"{}", FilterWire{}},
      {"[]", FilterWire{}},
      {R"({"time":null,"price":{"low":38000}})",
       FilterWire{std::nullopt, PriceWire{38'000, std::nullopt}}},
      {R"({"unit":"day_all","price":{"high":38100,"low":null},"time":{"end":"10:30","start":"09:00"}})",
       FilterWire{TimeWire{"09:00", "10:30"}, PriceWire{std::nullopt, 38'100}, FilterUnit::DayAll}},
      {R"([null,[38000]])", FilterWire{std::nullopt, PriceWire{38'000, std::nullopt}}},
      {R"([["09:00","10:30"],[],"day_any"])",
       FilterWire{TimeWire{"09:00", "10:30"}, PriceWire{}, FilterUnit::DayAny}},
      {R"({"price":[null,38100]})", FilterWire{std::nullopt, PriceWire{std::nullopt, 38'100}}},
      // Values are judged by validate(), not by the reader.
      {R"({"time":{"start":"25:00","end":"25:00"},"price":{"low":2,"high":1}})",
       FilterWire{TimeWire{"25:00", "25:00"}, PriceWire{2, 1}}},
  };
  for (const Good& g : good) {
    const auto r = json::from_text<FilterWire>(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error().text();
    EXPECT_EQ(*r, g.wire) << g.text;
  }
  // {} reads, and is then refused as an empty condition.
  EXPECT_EQ(validate(*json::from_text<FilterWire>("{}")).error(),
            "条件が空です（時間帯か価格帯を入れてください）");
}

// Pins path and message together, with the filter nested one level deep so that each path must
// start with "filter".
TEST(BarFilter, ReadingRefusalsCarryTheirPath) {
  struct Bad {
    const char* text;
    const char* path;
    const char* message;
  };
  // Arrays fail in two ways: too many elements give "trailing characters", too few give "invalid
  // length", both at the array itself. A wrong type inside an array is reported at its index, as
  // in "filter.time[1]". A repeated key is refused even when both values are the same, as with
  // "unit":"bar" given twice.
  const Bad bad[] = {
      {R"({"filter":{"time":{"start":"09:00"}}})", "filter.time", "missing field `end`"},
      {R"({"filter":{"units":"bar"}})", "filter",
       "unknown field `units`, expected one of `time`, `price`, `unit`"},
      {R"({"filter":{"unit":"day"}})", "filter.unit",
       "unknown variant `day`, expected one of `bar`, `day_any`, `day_all`"},
      {R"({"filter":{"time":["09:00","10:30","11:00"]}})", "filter.time", "trailing characters"},
      {R"({"filter":{"price":[1,2,3]}})", "filter.price", "trailing characters"},
      {R"({"filter":[null,null,"bar",1]})", "filter", "trailing characters"},
      {R"({"filter":{"time":["09:00"]}})", "filter.time",
       "invalid length 1, expected struct TimeWire with 2 elements"},
      {R"({"filter":{"time":{"start":9,"end":"10:00"}}})", "filter.time.start",
       "invalid type: integer `9`, expected a string"},
      {R"({"filter":{"time":["09:00",10]}})", "filter.time[1]",
       "invalid type: integer `10`, expected a string"},
      {R"({"filter":{"price":{"low":"38000"}}})", "filter.price.low",
       "invalid type: string \"38000\", expected f64"},
      {R"({"filter":{"price":{"high":1,"high":2}}})", "filter.price", "duplicate field `high`"},
      {R"({"filter":{"unit":"bar","unit":"bar"}})", "filter", "duplicate field `unit`"},
  };
  for (const Bad& b : bad) {
    const auto r = json::from_text<Body>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().path, b.path) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
    // Every refusal fits the record rather than the JSON syntax: a 422.
    EXPECT_EQ(r.error().error_class, json::ErrorClass::Data) << b.text;
  }
  // A unit that is not a text cannot start any enumeration: the reader's
  // syntax refusal, still at its path.
  const auto null_unit = json::from_text<Body>(R"({"filter":{"unit":null}})");
  ASSERT_FALSE(null_unit);
  EXPECT_EQ(null_unit.error().path, "filter.unit");
  EXPECT_EQ(null_unit.error().message, "expected value");

  const auto short_time = json::from_text<TimeWire>(R"(["09:00"])");
  ASSERT_FALSE(short_time);
  EXPECT_EQ(short_time.error().message,
            "invalid length 1, expected struct TimeWire with 2 elements");
  // Unlike FilterWire, where [] reads as defaults, TimeWire needs both of its elements, so the
  // empty array is refused with length 0.
  EXPECT_EQ(json::from_text<TimeWire>("[]").error().message,
            "invalid length 0, expected struct TimeWire with 2 elements");
}

// The window holds its start and not its end, also when it wraps past midnight: 21:00 (index 2) is
// kept, while 20:59 (index 1) and 02:00 (index 6) are not.
TEST(BarFilter, WindowAcrossMidnightWithoutBand) {
  const ct::Date d{2024, 10, 1};
  const ct::Date next{2024, 10, 2};
  const std::vector<OhlcBar> bars = {
      bar(jst(d, 10, 0), 1, 1),   bar(jst(d, 20, 59), 1, 1),  bar(jst(d, 21, 0), 1, 1),
      bar(jst(d, 23, 59), 1, 1),  bar(jst(next, 0, 0), 1, 1), bar(jst(next, 1, 59), 1, 1),
      bar(jst(next, 2, 0), 1, 1),
  };
  // DayAll is asked for but falls back to Bar without a band, which is why kept_minutes can be
  // given no day ranges below.
  const ValidatedFilter f = valid({TimeWire{"21:00", "02:00"}, std::nullopt, FilterUnit::DayAll});
  EXPECT_EQ(marked(kept_minutes(bars, {}, f)), (std::vector<size_t>{2, 3, 4, 5}));
}

TEST(BarFilter, BandPerMinute) {
  const ct::Date d{2024, 10, 1};
  const std::vector<OhlcBar> bars = {
      bar(jst(d, 9, 0), 37'995, 37'900),
      bar(jst(d, 9, 1), 38'000, 37'950),
      bar(jst(d, 9, 2), 38'100, 38'050),
      bar(jst(d, 9, 3), 38'300, 38'105),
  };
  // With only a lower bound a bar is kept when its high reaches it. Bar 0 stops at 37,995; bar 1
  // touches 38,000 exactly and counts, although its low is below.
  EXPECT_EQ(marked(kept_minutes(bars, {}, valid({std::nullopt, PriceWire{38'000, std::nullopt}}))),
            (std::vector<size_t>{1, 2, 3}));
  // With only an upper bound it is the low that decides: 37,900 and 37,950 are at or under 37,950,
  // while 38,050 and 38,105 are not.
  EXPECT_EQ(marked(kept_minutes(bars, {}, valid({std::nullopt, PriceWire{std::nullopt, 37'950}}))),
            (std::vector<size_t>{0, 1}));
  // With both bounds, a bar counts when its range overlaps the band, edges included; it need not
  // lie inside. Bar 1 runs from 37,950 to 38,000 and is kept. Bar 3 fails twice: 09:03 is the
  // excluded window end, and its low of 38,105 is above 38,100.
  EXPECT_EQ(marked(kept_minutes(bars, {},
                                valid({TimeWire{"09:01", "09:03"}, PriceWire{38'000, 38'100}}))),
            (std::vector<size_t>{1, 2}));
}

TEST(BarFilter, DayUnits) {
  const ct::Date d1{2024, 10, 1};
  const ct::Date d2{2024, 10, 2};
  const std::vector<OhlcBar> bars = {
      bar(jst(d1, 8, 44), 39'000, 39'000),  // outside every day range
      bar(jst(d1, 8, 45), 38'050, 38'000), bar(jst(d1, 9, 0), 38'100, 38'020),
      bar(jst(d1, 15, 0), 38'080, 38'010), bar(jst(d2, 8, 45), 38'050, 38'000),
      bar(jst(d2, 9, 0), 38'150, 38'020),  bar(jst(d2, 15, 0), 38'080, 37'990),
  };
  // Span ends are inclusive, so the 15:00 bar belongs to its day. The third span ends before it
  // starts.
  const std::vector<DaySpan> spans = {{jst(d1, 8, 45), jst(d1, 15, 0)},
                                      {jst(d2, 8, 45), jst(d2, 15, 0)},
                                      {jst(d2, 16, 0), jst(d2, 15, 0)}};
  const std::vector<IndexRange> days = day_ranges(bars, spans);
  // Index ranges are half open: {1, 4} is bars 1 to 3. The reversed span gives the empty range {0,
  // 0}, keeping one range for each span.
  EXPECT_EQ(days, (std::vector<IndexRange>{{1, 4}, {4, 7}, {0, 0}}));

  // Same bars and days for each case, so the outcomes differ only through the unit, the window and
  // the band.
  const auto run = [&](FilterUnit unit, std::optional<TimeWire> time, PriceWire price) {
    return marked(kept_minutes(bars, days, valid({time, price, unit})));
  };
  // Every minute of day 1 stayed within 38,000 to 38,100; day 2 left it.
  EXPECT_EQ(run(FilterUnit::DayAll, std::nullopt, {38'000, 38'100}),
            (std::vector<size_t>{1, 2, 3}));
  // Only the window's bars are judged and marked: day 2 from 09:00 to 15:00
  // (exclusive) stays below 38,200.
  EXPECT_EQ(run(FilterUnit::DayAll, TimeWire{"09:00", "15:00"}, {38'000, 38'200}),
            (std::vector<size_t>{2, 5}));
  // A window without bars in it judges nothing and marks nothing.
  EXPECT_TRUE(run(FilterUnit::DayAll, TimeWire{"12:00", "13:00"}, {38'000, 38'100}).empty());
  // Any minute reaching 38,120 keeps its day; the 08:44 bar belongs to no day.
  EXPECT_EQ(run(FilterUnit::DayAny, std::nullopt, {38'120, std::nullopt}),
            (std::vector<size_t>{4, 5, 6}));
  // Judged bar by bar, day ranges play no part: bar 0, outside both days, counts with its 39,000,
  // and of day 2 only bar 5 reaches 38,120.
  EXPECT_EQ(run(FilterUnit::Bar, std::nullopt, {38'120, std::nullopt}),
            (std::vector<size_t>{0, 5}));
  // Ranges past the end of the bars are cut, not followed.
  const std::vector<IndexRange> wild = {{5, 99}};
  EXPECT_EQ(marked(kept_minutes(
                bars, wild, valid({std::nullopt, PriceWire{1, std::nullopt}, FilterUnit::DayAny}))),
            (std::vector<size_t>{5, 6}));
}

// A displayed bar is a hit when a kept minute lies from its own start up to, but not including,
// the next start. Minute bars begin at 09:00, so index and minute agree: minute 6 belongs to the
// bar starting at 09:02, minute 7 already to the one starting at 09:07.
TEST(BarFilter, MatchedBarsCoverUpToTheNextStart) {
  const ct::Date d{2024, 10, 1};
  std::vector<OhlcBar> bars;
  for (uint32_t m = 0; m < 20; ++m) bars.push_back(bar(jst(d, 9, m), 1, 1));
  const std::vector<DateTime> starts = {jst(d, 9, 2), jst(d, 9, 7), jst(d, 9, 12), jst(d, 9, 17)};
  const auto hits_for = [&](std::vector<size_t> on) {
    std::vector<uint8_t> kept(bars.size(), 0);
    for (size_t i : on) kept[i] = 1;
    return matched_bars(starts, bars, kept);
  };
  EXPECT_EQ(hits_for({0, 1}), std::vector<size_t>{}) << "before the first displayed bar";
  EXPECT_EQ(hits_for({2}), (std::vector<size_t>{0}));
  EXPECT_EQ(hits_for({6, 7}), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(hits_for({19}), (std::vector<size_t>{3})) << "the last bar holds the rest";
  // A start out of order shrinks its predecessor to nothing rather than
  // running a range backwards.
  const std::vector<DateTime> shuffled = {jst(d, 9, 7), jst(d, 9, 2)};
  std::vector<uint8_t> all(bars.size(), 1);
  // The first bar would run from minute 7 back to minute 2 and is empty; the second runs from
  // minute 2 to the end and is the only hit.
  EXPECT_EQ(matched_bars(shuffled, bars, all), (std::vector<size_t>{1}));
  EXPECT_TRUE(matched_bars({}, bars, all).empty());
  // An empty flag vector beside twenty bars must give no hits and must not be indexed.
  EXPECT_TRUE(matched_bars(starts, bars, {}).empty());
}

// 600 displayed bars five minutes apart, of which 250 are hits at the even indices 10, 12, up to
// 508. An unmatched bar lies between neighbouring hits, so hits are ten minutes apart and a cursor
// can fall strictly between two of them.
class Paging : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < 600; ++i)
      starts.push_back(ct::from_unix_seconds(1'727'740'800 + 300 * static_cast<int64_t>(i)));
    for (size_t i = 0; i < 250; ++i) hits.push_back(2 * i + 10);
  }
  // Counts positions in hits, not displayed bars, with the end excluded: slice(0, 2) is {10, 12}.
  std::vector<size_t> slice(size_t from, size_t to) const {
    return {hits.begin() + from, hits.begin() + to};
  }
  DateTime start_of_hit(size_t i) const { return starts[hits[i]]; }
  static DateTime plus(const DateTime& t, int64_t s) {
    return ct::from_unix_seconds(ct::to_unix_seconds(t) + s);
  }
  std::vector<DateTime> starts;
  std::vector<size_t> hits;
};

// Walks from the newest page to the oldest and back. Each step passes on a cursor from the page
// before, and since cursors are exclusive, neighbouring pages share no hit and skip none.
TEST_F(Paging, NewestPageThenLeftThenRight) {
  const Page newest = page(starts, hits, std::monostate{}, 100);
  EXPECT_EQ(newest.hits, slice(150, 250));
  EXPECT_TRUE(newest.has_more_left);
  EXPECT_FALSE(newest.has_more_right);
  EXPECT_EQ(newest.cursor_left, start_of_hit(150));
  EXPECT_EQ(newest.cursor_right, start_of_hit(249));

  // The left cursor is the start of the page's own first hit, number 150, so the next page ends
  // with hit 149.
  const Page left = page(starts, hits, CursorBefore{*newest.cursor_left}, 100);
  EXPECT_EQ(left.hits, slice(50, 150));
  EXPECT_TRUE(left.has_more_left);
  EXPECT_TRUE(left.has_more_right);

  // Only 50 hits remain to the left, so the page is short and has_more_left turns false.
  const Page first = page(starts, hits, CursorBefore{*left.cursor_left}, 100);
  EXPECT_EQ(first.hits, slice(0, 50));
  EXPECT_FALSE(first.has_more_left);
  EXPECT_TRUE(first.has_more_right);

  // Going right takes the hits nearest the cursor, 50 to 149, and not the newest ones.
  const Page right = page(starts, hits, CursorAfter{*first.cursor_right}, 100);
  EXPECT_EQ(right.hits, slice(50, 150));
  // A cursor between two hit bars: before takes hits strictly before it,
  // after takes hits strictly after it.
  const DateTime between = plus(start_of_hit(100), 60);
  EXPECT_EQ(page(starts, hits, CursorBefore{between}, 3).hits, slice(98, 101));
  EXPECT_EQ(page(starts, hits, CursorAfter{between}, 3).hits, slice(101, 104));
  EXPECT_EQ(page(starts, hits, CursorAfter{start_of_hit(100)}, 3).hits, slice(101, 104));
  EXPECT_EQ(page(starts, hits, std::monostate{}, 1000).hits, hits);
}

// A page without hits still returns cursors from which the client can turn back.
TEST_F(Paging, EmptyPagesKeepTheirCursors) {
  const DateTime early = start_of_hit(0);
  const Page before = page(starts, hits, CursorBefore{early}, 100);
  EXPECT_TRUE(before.hits.empty());
  EXPECT_FALSE(before.has_more_left);
  EXPECT_TRUE(before.has_more_right);
  EXPECT_EQ(before.cursor_left, early);
  // One minute before the given cursor: since "after" is strict, asking from the unchanged cursor
  // would skip the hit that starts exactly there.
  EXPECT_EQ(before.cursor_right, plus(early, -60));

  const DateTime late = start_of_hit(249);
  const Page after = page(starts, hits, CursorAfter{late}, 100);
  EXPECT_TRUE(after.hits.empty());
  EXPECT_TRUE(after.has_more_left);
  EXPECT_FALSE(after.has_more_right);
  // The mirror case: one minute past the last hit, so that a strict "before" finds that hit again.
  EXPECT_EQ(after.cursor_left, plus(late, 60));
  EXPECT_EQ(after.cursor_right, late);

  const Page none = page(starts, {}, std::monostate{}, 100);
  // Without hits the cursors are placed around the last displayed bar. Without displayed bars
  // there is nothing to place them on, and the page equals a default one.
  EXPECT_EQ(none, (Page{{}, false, false, plus(starts.back(), 60), starts.back()}));
  EXPECT_EQ(page({}, {}, std::monostate{}, 100), Page{});
  // Hits that name no displayed bar are left out rather than read.
  const std::vector<size_t> stray = {1, 5, 9'999};
  EXPECT_EQ(page(starts, stray, std::monostate{}, 10).hits, (std::vector<size_t>{1, 5}));
}

TEST(BarFilter, DataEnd) {
  const ct::Date d{2024, 10, 1};
  const std::vector<DateTime> minutes = {jst(d, 9, 0), jst(d, 9, 1), jst(d, 9, 7)};
  // The end is one minute after the start of the last minute bar, 09:07 + 1, because a bar is
  // stamped with its start.
  EXPECT_EQ(data_end(minutes), jst(d, 9, 8));
  EXPECT_EQ(data_end({}), std::nullopt);
  const std::vector<OhlcBar> displayed = {bar(jst(d, 9, 0), 1, 1), bar(jst(d, 9, 5), 1, 1)};
  // A displayed bar ends where the next one starts, even though its last minute here is 09:01. The
  // last displayed bar has no successor and ends with the data, at 09:08.
  EXPECT_EQ(bar_content_end(displayed, minutes, 0), jst(d, 9, 5));
  EXPECT_EQ(bar_content_end(displayed, minutes, 1), jst(d, 9, 8));
  EXPECT_EQ(bar_content_end(displayed, {}, 1), std::nullopt);
}

}  // namespace
