/*
 * Checks how bars before a fixed boundary time are hidden, and which start and end dates are
 * accepted as a result. VisibleStart::compute turns the time of the first bar into an optional
 * value, and cut_ts, cut_i12, check_dates and warmup_trade_range take that optional as their first
 * argument. Their answers hang on its warmup flag: while it is clear, nothing is cut, refused or
 * filled in. The cases share no state, and those about a hidden block build it afresh with
 * hidden().
 */
#include "zu225_vavivavu/models/visible_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::models::visible_range::kWarmupBoundaryTs;
using zu225_vavivavu::models::visible_range::VisibleStart;
using zu225_vavivavu::models::visible_range::warmup_trade_range;

int64_t jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return ct::unix_seconds_from_jst(ct::DateTime{{y, mo, d}, h, mi, 0});
}

// The first bar is seven months before the boundary and the last argument, which marks the user's
// own data, is false, so the warmup block applies.
std::optional<VisibleStart> hidden() {
  return VisibleStart::compute(true, jst(2023, 6, 1, 8, 45), false);
}

TEST(VisibleStart, WarmupBlockHidesEverythingBeforeTheLastNightOf2023) {
  const auto v = hidden();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ts, 1'703'835'000);
  // The date is not the calendar day of ts: the boundary falls on 2023-12-29, while the first
  // accepted date is five days later.
  EXPECT_EQ(v->date, "2024-01-03");
  EXPECT_TRUE(v->warmup);
  // The boundary is 16:30 Japan time on 2023-12-29.
  EXPECT_EQ(ct::jst_from_unix_seconds(kWarmupBoundaryTs),
            (ct::DateTime{{2023, 12, 29}, 16, 30, 0}));
  EXPECT_EQ(VisibleStart::cut_ts(v), 1'703'835'000);
  // The same boundary as a twelve-digit number, from year to minute: 2023, 12, 29, 16, 30.
  EXPECT_EQ(VisibleStart::cut_i12(v), 202'312'291'630);
}

TEST(VisibleStart, NothingHiddenWhenTheDataIsTheUsersOwnOrStartsLate) {
  // User-imported bars before the boundary: the first bar is visible.
  const auto own = VisibleStart::compute(true, jst(2023, 11, 1, 8, 45), true);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->warmup);
  EXPECT_EQ(own->ts, jst(2023, 11, 1, 8, 45));
  EXPECT_EQ(own->date, "2023-11-01");
  EXPECT_EQ(VisibleStart::cut_ts(own), std::nullopt);
  EXPECT_EQ(VisibleStart::cut_i12(own), std::nullopt);
  std::optional<std::string> start = "2020-01-01";
  // The start is more than three years before the first bar and still passes: without a hidden
  // block, dates are not compared with the data.
  EXPECT_EQ(VisibleStart::check_dates(own, start, std::string("2020-02-01")), std::nullopt);
  std::optional<std::string> none;
  EXPECT_EQ(VisibleStart::check_dates(own, none, std::nullopt), std::nullopt);
  EXPECT_EQ(none, std::nullopt) << "nothing is filled in when nothing is hidden";

  const auto late = VisibleStart::compute(true, jst(2024, 1, 4, 8, 45), false);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->warmup);
  EXPECT_EQ(late->date, "2024-01-04");

  // A first bar exactly at the boundary hides nothing; its Japan date shows.
  const auto at = VisibleStart::compute(true, kWarmupBoundaryTs, false);
  ASSERT_TRUE(at);
  EXPECT_FALSE(at->warmup);
  // The boundary is the first visible moment, so the comparison is strict, and the date comes from
  // the bar itself instead of the fixed 2024-01-03.
  EXPECT_EQ(at->date, "2023-12-29");

  // With a false first argument there is no value at all, whatever the time says, and cut_ts
  // accepts that empty value.
  EXPECT_EQ(VisibleStart::compute(false, 0, false), std::nullopt);
  EXPECT_EQ(VisibleStart::cut_ts(std::nullopt), std::nullopt);
}

TEST(VisibleStart, CheckDatesRefusesDatesBeforeTheVisibleDate) {
  const auto v = hidden();
  const std::string refused = "2024-01-03 より前は検証できません";
  EXPECT_EQ(VisibleStart::reject_message("2024-01-03"), refused);

  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> error;
  };
  // Dates compare as text, so "2024-01-03 09:00" passes because it is longer than "2024-01-03",
  // and "2024" fails because it is shorter. The full-width space needs trimming: its first byte
  // sorts above any digit, so untrimmed the old date behind it would pass. A plain space sorts
  // below the digits and would be refused either way.
  const Case cases[] = {
      {"2023-12-29", std::nullopt, refused},
      {"2024-01-03", std::nullopt, std::nullopt},
      {"2024-01-03 09:00", std::nullopt, std::nullopt},
      {"2024-01-02 23:59", std::nullopt, refused},
      {" 2023-12-29\t", std::nullopt, refused},
      {"\u30002023-12-29", std::nullopt, refused},  // a full-width space is white space too
      {"2024", std::nullopt, refused},              // a prefix is smaller
      {"2024-02-01", "2023-12-01", refused},
      {"2024-02-01", "2024-03-01", std::nullopt},
      {"2024-02-01", "  ", std::nullopt},  // a blank end date is skipped
      {"2024-02-01", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // check_dates can write to its start argument, so each case passes a copy and compares it with
    // the original afterwards.
    std::optional<std::string> start = c.start;
    EXPECT_EQ(VisibleStart::check_dates(v, start, c.end), c.error)
        << c.start.value_or("-") << " / " << c.end.value_or("-");
    EXPECT_EQ(start, c.start) << "a given start date is never rewritten";
  }
}

TEST(VisibleStart, MissingOrBlankStartBecomesTheVisibleDate) {
  const auto v = hidden();
  for (const std::optional<std::string>& given :
       {std::optional<std::string>{}, std::optional<std::string>{"   "},
        std::optional<std::string>{""}}) {
    std::optional<std::string> start = given;
    EXPECT_EQ(VisibleStart::check_dates(v, start, std::nullopt), std::nullopt);
    EXPECT_EQ(start, "2024-01-03");
  }
  // The filled-in start is still checked against the end date.
  std::optional<std::string> start;
  // 2023-12-31 is after the boundary but before the visible date, and it is the visible date that
  // decides.
  EXPECT_EQ(VisibleStart::check_dates(v, start, std::string("2023-12-31")),
            "2024-01-03 より前は検証できません");
}

// The range runs from the trade date of the first bar to 2023-12-29, whose day ends at the 16:30
// boundary. Bars from the evening on count towards the next trade date: 16:30 on Thursday
// 2023-06-01 gives 2023-06-02, while 08:45 gives the same day.
TEST(WarmupTradeRange, TradeDatesOfTheHiddenBlock) {
  const auto v = hidden();
  // An evening first bar opens the night of the next trade date.
  EXPECT_EQ(warmup_trade_range(v, jst(2023, 6, 1, 16, 30)),
            (std::pair<std::string, std::string>{"2023-06-02", "2023-12-29"}));
  EXPECT_EQ(warmup_trade_range(v, jst(2023, 6, 1, 8, 45)),
            (std::pair<std::string, std::string>{"2023-06-01", "2023-12-29"}));
  // Friday evening: the weekend does not trade, Monday is the first date.
  EXPECT_EQ(warmup_trade_range(v, jst(2023, 6, 2, 17, 0)),
            (std::pair<std::string, std::string>{"2023-06-05", "2023-12-29"}));
  // Nothing to report after the block, without a first bar or without one hidden.
  EXPECT_EQ(warmup_trade_range(v, jst(2023, 12, 29, 16, 30)), std::nullopt);
  EXPECT_EQ(warmup_trade_range(v, std::nullopt), std::nullopt);
  EXPECT_EQ(warmup_trade_range(std::nullopt, jst(2023, 6, 1, 8, 45)), std::nullopt);
  // The first bar is early enough, but the data is the user's own, so warmup is clear and no block
  // is reported.
  EXPECT_EQ(warmup_trade_range(VisibleStart::compute(true, jst(2023, 6, 1, 8, 45), true),
                               jst(2023, 6, 1, 8, 45)),
            std::nullopt);
}

}  // namespace
