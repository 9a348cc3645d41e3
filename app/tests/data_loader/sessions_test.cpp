/*
 * Checks how one-minute bars are cut into trading sessions and how the resulting rows are stored
 * as JSON. A gap of more than 30 minutes starts a new session, and the Japan time of its first bar
 * makes it day or night. Saving goes through a temporary file that is then renamed over the
 * target, and loading takes either the whole list or nothing. Times are compared as instants and
 * prices as text, since offsets may differ while the digits of a price must not change.
 */
#include "data_loader/sessions.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
using kovalin::data_loader::classify_session;
using kovalin::data_loader::compute_session_boundaries;
using kovalin::data_loader::load_sessions;
using kovalin::data_loader::OhlcBar;
using kovalin::data_loader::save_sessions;
using kovalin::data_loader::SessionBoundaryRow;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;

// The parse result is used without a check, so the text has to be a valid decimal number. Its
// trailing zeros are kept, which the round-trip tests rely on.
decimal::Decimal price(const char* text) {
  return *decimal::parse(text);
}

// Reads the text as Japan time, nine hours ahead of UTC: "2024-01-05 08:45" becomes the instant
// 23:45 UTC on 2024-01-04. The text has to be valid, as the parse result is not checked.
int64_t jst(const char* minute_text) {
  return civil_time::unix_seconds_from_jst(*civil_time::parse_date_time_minute(minute_text));
}

// Session rows take over only the time, the open and the close of a bar, so high and low just
// repeat the other two prices.
OhlcBar bar(int64_t t, const char* open = "38000", const char* close = "38005") {
  OhlcBar b;
  b.datetime = civil_time::from_unix_seconds(t);
  b.open = price(open);
  b.high = price(open);
  b.low = price(close);
  b.close = price(close);
  return b;
}

int64_t seconds(const civil_time::DateTime& t) {
  return civil_time::to_unix_seconds(t);
}

// Equal members, prices by their text as well as by value.
void expect_same_rows(const std::vector<SessionBoundaryRow>& a,
                      const std::vector<SessionBoundaryRow>& b) {
  // Stops this helper before the loop could index past the shorter list. The calling test goes on
  // after it, as an ASSERT leaves only the function it stands in.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].symbol, b[i].symbol);
    EXPECT_EQ(a[i].session_type, b[i].session_type);
    EXPECT_EQ(a[i].start_datetime, b[i].start_datetime);
    EXPECT_EQ(a[i].end_datetime, b[i].end_datetime);
    // Compared as text because 38000 and 38000.0 are equal as values, and a lost zero would go
    // unnoticed.
    EXPECT_EQ(decimal::to_string(a[i].open_price), decimal::to_string(b[i].open_price));
    EXPECT_EQ(decimal::to_string(a[i].close_price), decimal::to_string(b[i].close_price));
  }
}

SessionBoundaryRow day_row() {
  return SessionBoundaryRow{"DE225D",
                            "day",
                            civil_time::from_unix_seconds(jst("2024-01-05 08:45")),
                            civil_time::from_unix_seconds(jst("2024-01-05 15:15")),
                            price("38000"),
                            price("38005")};
}

// The exact file for day_row(): keys in alphabetical order, prices as strings and times written
// with the Japan offset, whatever the offset they were read with.
constexpr const char* kDayRowText =
    "[\n"
    "  {\n"
    "    \"close_price\": \"38005\",\n"
    "    \"end_datetime\": \"2024-01-05T15:15:00+09:00\",\n"
    "    \"open_price\": \"38000\",\n"
    "    \"session_type\": \"day\",\n"
    "    \"start_datetime\": \"2024-01-05T08:45:00+09:00\",\n"
    "    \"symbol\": \"DE225D\"\n"
    "  }\n"
    "]";

TEST(ClassifySession, JapanTimeOfDayFromEightUpToSixteenIsDay) {
  struct Case {
    uint32_t utc_second_of_day;
    const char* expected;
  };
  // The argument is in UTC, so nine hours are added and the sum wraps at midnight: 23 * 3600 +
  // 32400 = 115200, less 86400 gives 28800, which is 08:00 and the first second of the day
  // session. 16:00 itself is already night.
  const Case cases[] = {
      {22 * 3600 + 59 * 60, "night"},    // 07:59 Japan time
      {23 * 3600, "day"},                // 08:00, the next day in Japan
      {6 * 3600 + 59 * 60 + 59, "day"},  // 15:59:59
      {7 * 3600, "night"},               // 16:00
      {0, "day"},                        // 09:00
      {15 * 3600, "night"},              // 00:00
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_session(c.utc_second_of_day), c.expected) << c.utc_second_of_day;
  }
}

TEST(ComputeSessionBoundaries, TypeComesFromTheFirstBarInJapanTime) {
  struct Case {
    int64_t first_bar;
    const char* expected;
  };
  // The same instant as 08:00 Japan time on 2024-01-05, built from UTC fields without the jst
  // helper, so a mistake in that helper could not hide one in the classification.
  const int64_t utc_23_00 =
      civil_time::to_unix_seconds(civil_time::DateTime{civil_time::Date{2024, 1, 4}, 23, 0, 0});
  const Case cases[] = {{jst("2024-01-05 07:59"), "night"},
                        {jst("2024-01-05 08:00"), "day"},
                        {jst("2024-01-05 15:59"), "day"},
                        {jst("2024-01-05 16:00"), "night"},
                        {utc_23_00, "day"}};
  for (const auto& c : cases) {
    // a later bar in the other half of the day does not change the type
    auto rows = compute_session_boundaries({bar(c.first_bar), bar(c.first_bar + 1800)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_type, c.expected) << c.first_bar;
  }
}

TEST(ComputeSessionBoundaries, GapsOfMoreThanHalfAnHourSplit) {
  const int64_t t = jst("2024-01-05 08:45");
  EXPECT_TRUE(compute_session_boundaries({}).empty());
  // The limit belongs to the session: 1800 seconds keep two bars together and 1801 part them.
  EXPECT_EQ(compute_session_boundaries({bar(t), bar(t + 1800)}).size(), 1u);
  EXPECT_EQ(compute_session_boundaries({bar(t), bar(t + 1801)}).size(), 2u);
  // out of order: the difference is negative and never splits
  EXPECT_EQ(compute_session_boundaries({bar(t + 7200), bar(t)}).size(), 1u);

  // A session of one bar starts and ends at the same time, and takes both its open and its close
  // from that bar.
  auto one = compute_session_boundaries({bar(t, "38010.5", "38020")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].symbol, "DE225D");
  EXPECT_EQ(seconds(one[0].start_datetime), t);
  EXPECT_EQ(seconds(one[0].end_datetime), t);
  EXPECT_EQ(decimal::to_string(one[0].open_price), "38010.5");
  EXPECT_EQ(decimal::to_string(one[0].close_price), "38020");
}

TEST(ComputeSessionBoundaries, RowsSpanFirstToLastBarOfEachSession) {
  std::vector<OhlcBar> bars;
  // a day session, then a night session running past midnight Japan time
  // in steps of at most 30 minutes
  bars.push_back(bar(jst("2024-01-05 08:45"), "100", "101"));
  bars.push_back(bar(jst("2024-01-05 15:15"), "102", "103"));
  // Steps of 30 minutes from 17:00 never reach 05:59 exactly. The last bar is at 05:30, so the
  // expected end is read from the bars and not from this limit.
  for (int64_t t = jst("2024-01-05 17:00"); t <= jst("2024-01-06 05:59"); t += 1800) {
    bars.push_back(bar(t, "200", "201"));
  }
  // Gives the last bar a close of its own. The others close at 201, so 299 in the row proves that
  // the close comes from the last bar.
  bars.back().close = price("299");
  const auto rows = compute_session_boundaries(bars);
  // The gaps are 6.5 hours and then 1 hour 45 minutes, so each of the first two bars stands alone
  // and the night bars form the third row.
  ASSERT_EQ(rows.size(), 3u);  // 08:45 and 15:15 are hours apart
  EXPECT_EQ(rows[0].session_type, "day");
  EXPECT_EQ(seconds(rows[1].start_datetime), seconds(rows[1].end_datetime));
  EXPECT_EQ(decimal::to_string(rows[1].close_price), "103");
  EXPECT_EQ(rows[2].session_type, "night");
  EXPECT_EQ(seconds(rows[2].start_datetime), jst("2024-01-05 17:00"));
  EXPECT_EQ(seconds(rows[2].end_datetime), seconds(bars.back().datetime));
  EXPECT_EQ(decimal::to_string(rows[2].open_price), "200");
  EXPECT_EQ(decimal::to_string(rows[2].close_price), "299");
}

class SessionFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.path() / "session_boundaries.json";
};

TEST_F(SessionFile, OneDayRowIsWrittenExactlyAndReadsBack) {
  ASSERT_TRUE(save_sessions(path, {day_row()}).has_value());
  EXPECT_EQ(read_file(path), kDayRowText);
  // The rename has used up the temporary file, so none may be left after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session_boundaries.json.tmp"));
  auto loaded = load_sessions(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  expect_same_rows(*loaded, {day_row()});
}

TEST_F(SessionFile, OtherOffsetsAndTheArrayFormReadAsTheSameInstants) {
  std::string text = kDayRowText;
  // Replaces the 25 characters of the start time with the same instant in UTC, a day earlier by
  // the calendar.
  text.replace(text.find("2024-01-05T08:45:00+09:00"), 25, "2024-01-04T23:45:00Z");
  write_file(path, text);
  auto z = load_sessions(path);
  ASSERT_TRUE(z.has_value()) << z.error();
  expect_same_rows(*z, {day_row()});

  // 00:45 at +01:00 is 23:45 UTC on the day before, so the first row equals day_row(). The quarter
  // second in its end time is dropped and the unknown key is ignored. The second row has no keys,
  // so its values are taken by position: symbol, type, start, end, open, close.
  write_file(
      path,
      R"([{"symbol":"DE225D","session_type":"day","start_datetime":"2024-01-05T00:45:00+01:00",)"
      R"("end_datetime":"2024-01-05T06:15:00.250Z","open_price":"38000","close_price":"38005",)"
      R"("note":1},)"
      R"(["DE225D","night","2024-01-05T16:30:00+09:00","2024-01-06T06:00:00+09:00","38000.0","-5"]])");
  auto mixed = load_sessions(path);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  ASSERT_EQ(mixed->size(), 2u);
  expect_same_rows({(*mixed)[0]}, {day_row()});
  EXPECT_EQ((*mixed)[1].session_type, "night");
  EXPECT_EQ(seconds((*mixed)[1].start_datetime), jst("2024-01-05 16:30"));
  // The zero after the point survives the reading, although it does not change the value.
  EXPECT_EQ(decimal::to_string((*mixed)[1].open_price), "38000.0");
  EXPECT_EQ(decimal::to_string((*mixed)[1].close_price), "-5");
}

TEST_F(SessionFile, RowsRoundTripThroughJapanTimeAndExactPrices) {
  // Symbol and session type are free text, as the third row shows. Its close has 29 digits, more
  // than a double can hold exactly, so prices must never pass through floating point. The second
  // row starts at 16:30:59 to show that seconds are kept.
  std::vector<SessionBoundaryRow> rows = {
      day_row(),
      {"DE225D", "night", civil_time::from_unix_seconds(jst("2024-01-05 16:30") + 59),
       civil_time::from_unix_seconds(jst("2024-01-06 05:59")), price("38000.50"), price("-0.005")},
      {"OTHER", "midday", civil_time::from_unix_seconds(0), civil_time::from_unix_seconds(1),
       price("1.0"), price("79228162514264337593543950335")},
  };
  ASSERT_TRUE(save_sessions(path, rows).has_value());
  EXPECT_NE(read_file(path).find("\"start_datetime\": \"2024-01-05T16:30:59+09:00\""),
            std::string::npos);
  EXPECT_NE(read_file(path).find("\"close_price\": \"-0.005\""), std::string::npos);
  auto loaded = load_sessions(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  expect_same_rows(*loaded, rows);
}

TEST_F(SessionFile, EmptyListIsTwoBrackets) {
  // An empty list still writes a file, so "no sessions" can be told from "never saved".
  ASSERT_TRUE(save_sessions(path, {}).has_value());
  EXPECT_EQ(read_file(path), "[]");
  auto loaded = load_sessions(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->empty());
}

TEST_F(SessionFile, BadFilesFailAsAWholeWithTheFailingPartsText) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::string good =
      R"({"symbol":"DE225D","session_type":"day","start_datetime":"2024-01-05T08:45:00+09:00",)"
      R"("end_datetime":"2024-01-05T15:15:00+09:00","open_price":"38000","close_price":"38005"})";
  // Puts an intact row before the altered one, so a load that kept the good rows would not fail as
  // these cases demand. The text to replace has to occur in good, or replace throws; the first
  // occurrence is the one changed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return "[" + good + "," + t + "]";
  };
  // Prices must be strings: the bare number 38000 is refused even though it is a valid number. A
  // lone object is not taken as a list of one, and a time needs its T and its offset. Where a
  // value cannot be parsed, the error quotes it so that the bad row can be found.
  const Case cases[] = {
      {with("\"38000\"", "38000"), "invalid type: integer `38000`, expected a string"},
      {with(R"("symbol":"DE225D",)", ""), "missing field `symbol`"},
      {with(R"("symbol":"DE225D")", R"("symbol":"DE225D","symbol":"X")"),
       "duplicate field `symbol`"},
      {good, "expected a sequence"},
      {"[" + good + "] x", "trailing characters"},
      {"[" + good + "", "EOF"},
      {with("2024-01-05T15:15:00+09:00", "2024-01-05 15:15:00"), "2024-01-05 15:15:00"},
      {with("\"38005\"", "\"38,005\""), "38,005"},
      {with("\"38000\"", "\"\""), "数値"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = load_sessions(path);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos) << loaded.error();
  }
  // The byte 0xff cannot occur in UTF-8, so the file is refused for its encoding.
  write_file(path, "[\"\xff\"]");
  auto not_utf8 = load_sessions(path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_NE(not_utf8.error().message.find("UTF-8"), std::string::npos) << not_utf8.error();

  // An absent file is an error that names the path. Unlike the meta record and the manifest, the
  // session list has no default to fall back on.
  auto absent = load_sessions(dir.path() / "none.json");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message.find("none.json"), std::string::npos) << absent.error();
}

TEST_F(SessionFile, FailedSaveLeavesTheOldFileAndAStaleTempIsOverwritten) {
  ASSERT_TRUE(save_sessions(path, {day_row()}).has_value());
  // a save interrupted before its rename: the target is untouched
  const auto temp = dir.path() / "session_boundaries.json.tmp";
  // A folder in the place of the temporary file makes opening it for writing fail, so the save
  // stops before it gets to the rename.
  std::filesystem::create_directory(temp);
  auto failed = save_sessions(path, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("session_boundaries.json.tmp"), std::string::npos)
      << failed.error();
  EXPECT_EQ(read_file(path), kDayRowText);

  std::filesystem::remove(temp);
  // The leftover is longer than the two brackets written next. If it were not cut to length first,
  // its tail would end up in the target.
  write_file(temp, "half a file that is longer than the next one");
  ASSERT_TRUE(save_sessions(path, {}).has_value());
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The save does not create the parent folder; it reports a failure instead.
  auto no_folder = save_sessions(dir.path() / "missing" / "session_boundaries.json", {});
  EXPECT_FALSE(no_folder.has_value());
}

}  // namespace
