/*
 * Checks how trading days are written to and read from a fresh local.db: a replacement swaps the
 * table's whole content and stamps its rows with a source hash, which the state query then
 * reports. Most tests build days with trading_day(), store them through replace_trading_days and
 * look at the result with raw SQL or the list and span readers. Some then damage stored texts with
 * exec to pin down which bad values become null, which drop a day and which fail the call. The
 * pure helpers for session spans and date numbers are also tested directly, without the database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "local_db/trading_days.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using testing::exec;
using testing::integer;
using testing::texts;
using zu225_vavivavu::models::trading_days::TradingDayStatus;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;
namespace decimal = zu225_vavivavu::platform::decimal;

// A text that does not parse fails the test but still returns a default value, so the caller
// carries on without dereferencing an empty result.
decimal::Decimal dec(std::string_view text) {
  auto d = decimal::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : decimal::Decimal();
}

/// A trading day of the second session rules; times given in UTC.
TradingDay trading_day(Date date) {
  TradingDay t;
  t.date = date;
  t.status = TradingDayStatus::Trading;
  t.session_version = 2;
  // In UTC all but the day's close fall on the previous date: for 2024-11-05 the 08:45 opening in
  // Japan is 23:45 on 2024-11-04. Storing adds the 9 hours back.
  const Date eve = zu225_vavivavu::platform::civil_time::add_days(date, -1);
  t.night_start = DateTime{eve, 8, 0, 0};  // 17:00 Japan time the evening before
  t.night_end = DateTime{eve, 21, 0, 0};   // 06:00
  t.day_start = DateTime{eve, 23, 45, 0};  // 08:45
  t.day_end = DateTime{date, 6, 45, 0};    // 15:45
  t.night_open = dec("38450");
  t.night_close = dec("38500.5");
  t.day_open = dec("38510");
  t.day_close = dec("38600");
  t.gap_day = dec("10");
  // gap_night, prev_day_close and both neighbour dates stay unset, so they read back as null
  // unless a test fills them in.
  return t;
}

class TradingDays : public ::testing::Test {
 protected:
  // Declared before conn_, whose initialiser uses its path; the reverse order would read an
  // unbuilt member.
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(TradingDays, ReplaceStoresTheTextFormsAndReportsState) {
  auto empty = trading_days_state(conn_);
  ASSERT_TRUE(empty) << empty.error();
  // An empty table is a valid state, with a count of 0 and no hash, and not an error.
  EXPECT_EQ(*empty, (TradingDaysState{0, std::nullopt}));

  TradingDay first = trading_day(Date{2024, 11, 5});
  first.next_date = Date{2024, 11, 6};
  // The trailing zero matters: the stored text must come back as "-0.50", not as a number
  // reformatted to -0.5.
  first.prev_day_close = dec("-0.50");
  first.day_open_delayed = true;
  // Times, prices and session_version are left at their defaults; the row is stored with NULLs and
  // version 1.
  TradingDay holiday;
  holiday.date = Date{2024, 11, 6};
  holiday.status = TradingDayStatus::Holiday;
  holiday.prev_date = Date{2024, 11, 5};
  const std::vector<TradingDay> rows{first, holiday};

  auto written = replace_trading_days(conn_, rows, "hash-1");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2);
  // Each column joined here is set in this row, since one NULL would turn the whole || chain into
  // NULL. The "100" near the end is three flags in a row: day_open_delayed 1, night_open_delayed
  // 0, night_link_uncertain 0.
  EXPECT_THAT(texts(conn_,
                    "SELECT date || '|' || status || '|' || session_version || '|' || "
                    "night_start || '|' || night_end || '|' || day_start || '|' || day_end || '|' "
                    "|| night_open || '|' || night_close || '|' || prev_day_close || '|' || "
                    "next_date || '|' || day_open_delayed || night_open_delayed || "
                    "night_link_uncertain || '|' || source_hash FROM trading_days WHERE date = "
                    "'2024-11-05'"),
              ::testing::ElementsAre("2024-11-05|trading|2|2024-11-04T17:00:00+09:00|"
                                     "2024-11-05T06:00:00+09:00|2024-11-05T08:45:00+09:00|"
                                     "2024-11-05T15:45:00+09:00|38450|38500.5|-0.50|2024-11-06|"
                                     "100|hash-1"));
  // The unset columns go through quote() so that their NULLs show up as text.
  EXPECT_THAT(texts(conn_,
                    "SELECT quote(night_start) || quote(night_open) || quote(next_date) || "
                    "prev_date || status || session_version FROM trading_days WHERE date = "
                    "'2024-11-06'"),
              ::testing::ElementsAre("NULLNULLNULL2024-11-05holiday1"));
  // All rows of one replacement carry the same computed_at.
  EXPECT_EQ(integer(conn_, "SELECT COUNT(DISTINCT computed_at) FROM trading_days"), 1);
  EXPECT_THAT(texts(conn_, "SELECT computed_at FROM trading_days LIMIT 1"),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?\\+00:00")));

  auto state = trading_days_state(conn_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (TradingDaysState{2, std::string("hash-1")}));

  // With two different hashes in the table no single source describes it: the count stays 2, but
  // the hash is reported as absent.
  exec(conn_, "UPDATE trading_days SET source_hash = 'other' WHERE date = '2024-11-06'");
  state = trading_days_state(conn_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (TradingDaysState{2, std::nullopt}));

  // Replacing with no rows empties the table and succeeds. "hash-2" is then kept nowhere, because
  // the hash lives in the rows themselves.
  written = replace_trading_days(conn_, {}, "hash-2");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 0);
  state = trading_days_state(conn_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (TradingDaysState{0, std::nullopt}));
}

TEST_F(TradingDays, FailedReplacementKeepsTheOldContent) {
  const std::vector<TradingDay> old{trading_day(Date{2024, 11, 1})};
  ASSERT_TRUE(replace_trading_days(conn_, old, "old"));
  // A full dump, so that the comparisons below catch any changed row and not just a changed count.
  const auto before = testing::dump_rows(conn_);

  // The third day repeats the date of the first, which breaks uniqueness. The earlier content,
  // 2024-11-01, has to survive the failed call.
  const std::vector<TradingDay> twice{trading_day(Date{2024, 11, 5}),
                                      trading_day(Date{2024, 11, 6}),
                                      trading_day(Date{2024, 11, 5})};
  auto r = replace_trading_days(conn_, twice, "new");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("UNIQUE"));
  // A transaction left open would make the BEGIN below fail, as SQLite does not nest them.
  EXPECT_FALSE(sql::in_transaction(conn_));
  EXPECT_EQ(testing::dump_rows(conn_), before);

  // Inside a transaction of the caller's the replacement is part of it and
  // goes with its rollback.
  exec(conn_, "BEGIN");
  EXPECT_TRUE(
      replace_trading_days(conn_, std::vector<TradingDay>{trading_day(Date{2024, 11, 7})}, "x"));
  exec(conn_, "ROLLBACK");
  EXPECT_EQ(testing::dump_rows(conn_), before);
}

TEST_F(TradingDays, ListsRowsAsJson) {
  TradingDay full = trading_day(Date{2024, 11, 5});
  full.night_link_uncertain = true;
  // Only the date and status are set, so this row shows how absent values are listed.
  TradingDay bare;
  bare.date = Date{2024, 11, 1};
  bare.status = TradingDayStatus::DataGap;
  // Deliberately out of date order; the lists below must come back sorted by date.
  const std::vector<TradingDay> rows{full, bare, trading_day(Date{2024, 11, 6}),
                                     trading_day(Date{2024, 10, 31})};
  ASSERT_TRUE(replace_trading_days(conn_, rows, "h"));

  // Both bounds are inclusive, so the same date twice selects exactly that day.
  auto listed =
      list_trading_days(conn_, std::string_view("2024-11-05"), std::string_view("2024-11-05"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const json::Value& row = (*listed)[0];
  // The clock decides this value, so it is taken from the row itself and placed into the expected
  // text.
  const std::string computed_at = *row.find("computed_at")->as_string();
  // Compares the entire text: keys in alphabetical order, prices as JSON numbers (38450 becomes
  // 38450.0), flags as booleans and unset fields as null, not left out.
  EXPECT_EQ(json::to_text(row),
            "{\"computed_at\":\"" + computed_at +
                "\",\"date\":\"2024-11-05\",\"day_close\":38600.0,\"day_end\":\"2024-11-05T15:45:"
                "00+09:00\",\"day_open\":38510.0,\"day_open_delayed\":false,\"day_start\":\"2024-"
                "11-05T08:45:00+09:00\",\"gap_day\":10.0,\"gap_night\":null,\"next_date\":null,"
                "\"night_close\":38500.5,\"night_end\":\"2024-11-05T06:00:00+09:00\",\"night_link_"
                "uncertain\":true,\"night_open\":38450.0,\"night_open_delayed\":false,\"night_"
                "start\":\"2024-11-04T17:00:00+09:00\",\"prev_date\":null,\"prev_day_close\":null,"
                "\"session_version\":2,\"status\":\"trading\"}");

  const auto dates = [](const std::vector<json::Value>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(*r.find("date")->as_string());
    return out;
  };
  listed = list_trading_days(conn_, std::string_view("2024-11-01"), std::string_view("2024-11-05"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(dates(*listed), ::testing::ElementsAre("2024-11-01", "2024-11-05"));
  // An absent bound leaves its side open: everything up to and including 2024-11-01.
  listed = list_trading_days(conn_, std::nullopt, std::string_view("2024-11-01"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(dates(*listed), ::testing::ElementsAre("2024-10-31", "2024-11-01"));
  listed = list_trading_days(conn_, std::string_view("2024-11-05"), std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(dates(*listed), ::testing::ElementsAre("2024-11-05", "2024-11-06"));
  listed = list_trading_days(conn_, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(dates(*listed),
              ::testing::ElementsAre("2024-10-31", "2024-11-01", "2024-11-05", "2024-11-06"));

  // Texts written by someone else: a flag stored as 1 and prices that read
  // as whole numbers, not at all, or not finitely.
  exec(conn_,
       "UPDATE trading_days SET day_open_delayed = 1, night_open = '38450', day_open = 'abc', "
       "day_close = '1e999', gap_day = '' WHERE date = '2024-11-01'");
  listed = list_trading_days(conn_, std::string_view("2024-11-01"), std::string_view("2024-11-01"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const json::Value& bare_row = (*listed)[0];
  EXPECT_EQ(json::to_text(*bare_row.find("night_open")), "38450.0");
  EXPECT_TRUE(bare_row.find("day_open")->is_null());
  // 1e999 is too large for a double and would become infinity, which JSON cannot express, so it is
  // listed as null like the unparsable 'abc' and ''.
  EXPECT_TRUE(bare_row.find("day_close")->is_null());
  EXPECT_TRUE(bare_row.find("gap_day")->is_null());
  EXPECT_TRUE(bare_row.find("night_close")->is_null());
  EXPECT_TRUE(bare_row.find("night_start")->is_null());
  EXPECT_EQ(*bare_row.find("day_open_delayed"), json::Value(true));
  EXPECT_EQ(*bare_row.find("status"), json::Value("data_gap"));

  // One unreadable row fails the whole list.
  exec(conn_, "UPDATE trading_days SET session_version = 'two' WHERE date = '2024-11-06'");
  // Unlike a price, a session_version that is no integer has no null to fall back on, so even the
  // three intact rows are not returned.
  listed = list_trading_days(conn_, std::nullopt, std::nullopt);
  EXPECT_FALSE(listed);
}

TEST_F(TradingDays, SpansOfSessionTimes) {
  // The span runs from the start of the night to the end of the day as YYYYMMDDHHMM numbers: 17:00
  // on 2024-11-04 becomes 202411041700. The seconds are dropped.
  auto span = span_i12_of("2024-11-04T17:00:00+09:00", "2024-11-05T06:00:00+09:00",
                          "2024-11-05T08:45:00+09:00", "2024-11-05T15:45:00+09:00");
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, (std::pair<int64_t, int64_t>{202411041700, 202411051545}));
  // A UTC start moves to Japan time first; unreadable texts are skipped.
  span = span_i12_of("2024-11-04T08:00:00+00:00", "not a time", std::nullopt,
                     "2024-11-05T15:45:00+09:00");
  ASSERT_TRUE(span);
  // 08:00 UTC + 9 hours = 17:00 in Japan, hence the same pair as above despite the unreadable
  // night end.
  EXPECT_EQ(*span, (std::pair<int64_t, int64_t>{202411041700, 202411051545}));
  // A readable night end is not enough for a span: both outer times are missing, and the day start
  // lacks the T and the offset of the stored form.
  span = span_i12_of(std::nullopt, "2024-11-05T06:00:00+09:00", "2024-11-05 08:45", std::nullopt);
  EXPECT_FALSE(span);
  EXPECT_FALSE(span_i12_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt));

  TradingDay holiday;
  holiday.date = Date{2024, 11, 3};
  holiday.status = TradingDayStatus::Holiday;
  // A trading day without a night session; its span has to begin at the day's opening.
  TradingDay day_only = trading_day(Date{2024, 11, 1});
  day_only.night_start.reset();
  day_only.night_end.reset();
  const std::vector<TradingDay> rows{trading_day(Date{2024, 11, 5}), holiday, day_only,
                                     trading_day(Date{2024, 11, 4})};
  ASSERT_TRUE(replace_trading_days(conn_, rows, "h"));
  // Puts a blob where a text is expected. That day is left out of the spans, while the call as a
  // whole still succeeds.
  exec(conn_, "UPDATE trading_days SET day_end = x'00' WHERE date = '2024-11-04'");
  auto spans = trading_day_spans_i12(conn_);
  ASSERT_TRUE(spans) << spans.error();
  // Sorted by date, without the holiday and the damaged day. 2024-11-01 starts at 08:45 for want
  // of a night, and 2024-11-05 starts on the evening before.
  EXPECT_THAT(*spans,
              ::testing::ElementsAre(TradingDaySpan{"2024-11-01", 202411010845, 202411011545},
                                     TradingDaySpan{"2024-11-05", 202411041700, 202411051545}));
}

TEST_F(TradingDays, AFailureWhileReadingSpansFailsTheCall) {
  std::vector<TradingDay> rows;
  Date d{2020, 1, 1};
  // Consecutive dates keep the rows unique, and there are many of them so that the reading can be
  // interrupted before it is done.
  for (int i = 0; i < 300; ++i) {
    rows.push_back(trading_day(d));
    d = zu225_vavivavu::platform::civil_time::add_days(d, 1);
  }
  ASSERT_TRUE(replace_trading_days(conn_, rows, "h"));
  ASSERT_TRUE(trading_day_spans_i12(conn_));
  {
    // The interruption has to surface as an error; a shortened list would look like a complete
    // one. The block ends the guard's life before the next read.
    testing::InterruptAfter stop(conn_, 20);
    EXPECT_FALSE(trading_day_spans_i12(conn_));
  }
  // The same connection works again afterwards and returns all 300 days, so the failure leaves
  // nothing behind.
  auto spans = trading_day_spans_i12(conn_);
  ASSERT_TRUE(spans) << spans.error();
  EXPECT_EQ(spans->size(), 300u);
}

TEST(YmdToI8, OnlyTheHyphenatedFormOfARealDate) {
  // Year * 10000 + month * 100 + day: 20240000 + 1100 + 5 = 20241105.
  EXPECT_EQ(ymd_to_i8("2024-11-05"), std::optional<int64_t>(20241105));
  EXPECT_EQ(ymd_to_i8("2024-02-29"), std::optional<int64_t>(20240229));
  // The result is a plain number, so the leading zeros of year 1 vanish: 10000 + 100 + 1 = 10101.
  EXPECT_EQ(ymd_to_i8("0001-01-01"), std::optional<int64_t>(10101));
  // Covers dates not in the calendar (29 February in a common year, month 13, month 0), a missing
  // leading zero, other separators or none, surrounding spaces, a stray letter, the empty text and
  // full-width digits. Each gives nullopt, never a corrected date.
  for (std::string_view bad :
       {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-1-05", "2024/11/05",
        "20241105", " 2024-11-05", "2024-11-05 ", "2024-11-0x", "", "２０２４-11-05"}) {
    EXPECT_EQ(ymd_to_i8(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kovalin::local_db
