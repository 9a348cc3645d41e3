/*
 * Checks the market data the parity audit works on: turning one bar into its seconds form, cutting
 * a data set to a range of dates, generating one from a seed and reading one from a folder. Bars
 * are held in UTC while the seconds form, the range's dates and the synthetic helpers' arguments
 * are Japan time, so many expectations sit on either side of a nine-hour shift. The first tests
 * build their data in memory. The folder tests share a fixture that writes the three files first
 * and then reads them back through the same entry point.
 */
#include "parity_audit/market.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "data_loader/sessions.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace market = parity_audit::market;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace data_loader = kovalin::data_loader;
using market::Bar1s;
using market::OhlcBar;
using market::SessionBoundaryRow;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;

// Both times are UTC. Symbol and session type are fixed, as the cut is checked by times alone.
SessionBoundaryRow row(const DateTime& start_utc, const DateTime& end_utc) {
  SessionBoundaryRow r;
  r.symbol = "DE225D";
  r.session_type = "night";
  r.start_datetime = start_utc;
  r.end_datetime = end_utc;
  return r;
}

TEST(ParityAuditMarketTest, SecondsKeepTheirJapanTimeAndPrices) {
  const Bar1s b = market::to_bar_1s(synthetic::make_bar({{2024, 11, 5}, 23, 59, 59}, 38000, 38010,
                                                        37995, 38005));
  // The integer is the Japan time's digits in a row, year first, so integers compare in time
  // order. The last second of a day is used because a shift by the zone's nine hours would change
  // the date as well.
  EXPECT_EQ(b.datetime_i, 20241105235959);
  EXPECT_EQ(b.datetime.view(), "2024-11-05 23:59:59");
  EXPECT_EQ(b.open, 38000.0);
  EXPECT_EQ(b.high, 38010.0);
  EXPECT_EQ(b.low, 37995.0);
  EXPECT_EQ(b.close, 38005.0);
}

TEST(ParityAuditMarketTest, CutKeepsTheJapanDatesOfTheRangeAndOverlappingSessions) {
  market::AuditData data;
  // Japan 2024-11-05 23:59 and 2024-11-06 00:00 (UTC 14:59 and 15:00).
  data.bars_1m = {synthetic::flat_bar({{2024, 11, 4}, 12, 0, 0}, 1),
                  synthetic::flat_bar({{2024, 11, 5}, 23, 59, 0}, 2),
                  synthetic::flat_bar({{2024, 11, 6}, 0, 0, 0}, 3),
                  synthetic::flat_bar({{2024, 11, 6}, 9, 0, 0}, 4)};
  // The seconds are made from the same four minutes, so one cut has to give the same answer for
  // both series.
  for (const OhlcBar& m : data.bars_1m) data.bars_1s.push_back(market::to_bar_1s(m));
  data.sessions = {
      // 11-04 16:30 .. 11-05 05:30 Japan time: ends inside the range.
      row({{2024, 11, 4}, 7, 30, 0}, {{2024, 11, 4}, 20, 30, 0}),
      // Entirely before.
      row({{2024, 11, 3}, 7, 30, 0}, {{2024, 11, 3}, 20, 30, 0}),
      // 11-05 16:30 .. 11-06 05:30: starts inside.
      row({{2024, 11, 5}, 7, 30, 0}, {{2024, 11, 5}, 20, 30, 0}),
      // 11-06 16:30 onwards: after.
      row({{2024, 11, 6}, 7, 30, 0}, {{2024, 11, 6}, 20, 30, 0}),
  };
  // Both ends are inclusive: one date given twice means that whole Japan day, 11-04 15:00 up to
  // but not including 11-05 15:00 in UTC. The third bar, at 15:00 UTC, is dropped although its UTC
  // date is still 11-05.
  const market::AuditData cut = market::cut_to_range(data, {2024, 11, 5}, {2024, 11, 5});
  ASSERT_EQ(cut.bars_1m.size(), 1u);
  EXPECT_EQ(cut.bars_1m[0].datetime, (DateTime{{2024, 11, 5}, 14, 59, 0}));
  ASSERT_EQ(cut.bars_1s.size(), 1u);
  EXPECT_EQ(cut.bars_1s[0].datetime_i, 20241105235900);
  ASSERT_EQ(cut.sessions.size(), 2u);
  // A session that overlaps the range is kept whole: the first still starts at 07:30 UTC on 11-04,
  // before the range. Index 2 of the input becomes index 1, as the row between them was dropped.
  EXPECT_EQ(cut.sessions[0].start_datetime, data.sessions[0].start_datetime);
  EXPECT_EQ(cut.sessions[1].start_datetime, data.sessions[2].start_datetime);
  EXPECT_EQ(cut.from, (Date{2024, 11, 5}));
  EXPECT_EQ(cut.to, (Date{2024, 11, 5}));
}

TEST(ParityAuditMarketTest, SyntheticMinutesAreTheSecondsFolded) {
  const market::AuditData a = market::synthetic(7, {2024, 11, 5}, {2024, 11, 6});
  ASSERT_FALSE(a.bars_1s.empty());
  // The generator's own minutes, volumes included: the backtest's volume
  // indicators read them.
  synthetic::Options o;
  // Range and seed must equal those of the call above, or the two series differ for no fault of
  // the code under test.
  o.first = {2024, 11, 5};
  o.last = {2024, 11, 6};
  o.seed = 7;
  EXPECT_EQ(a.bars_1m, synthetic::minute_bars(o));
  // Their prices are the tick driver's fold of the seconds it replays.
  const std::vector<OhlcBar> driver_minutes =
      zu225_vavivavu::r2::live::r4_live_driver::aggregate_1s_to_1m(a.bars_1s);
  // Stops the test on a length mismatch, since the loop indexes both series by the same position.
  ASSERT_EQ(a.bars_1m.size(), driver_minutes.size());
  for (size_t i = 0; i < a.bars_1m.size(); ++i) {
    OhlcBar priced = a.bars_1m[i];
    // The driver's minutes carry volume 0, so the volume is cleared on a copy and the rest of the
    // bar is compared in one go.
    priced.volume = 0;
    ASSERT_EQ(priced, driver_minutes[i]) << i;
  }
  const auto rows = data_loader::compute_session_boundaries(a.bars_1m);
  ASSERT_EQ(a.sessions.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(a.sessions[i].start_datetime, rows[i].start_datetime);
    EXPECT_EQ(a.sessions[i].end_datetime, rows[i].end_datetime);
    EXPECT_EQ(a.sessions[i].session_type, rows[i].session_type);
  }
  // The upper bound is midnight after the last day, exclusive, so 2024-11-06 23:59:59 still
  // passes.
  EXPECT_GE(a.bars_1s.front().datetime_i, 20241105000000);
  EXPECT_LT(a.bars_1s.back().datetime_i, 20241107000000);
  // A night session and a day session a day, the early morning of the first
  // day included.
  EXPECT_GE(a.sessions.size(), 4u);

  // The seed alone decides the data: the same seed must repeat every second, and a neighbouring
  // one must not.
  const market::AuditData again = market::synthetic(7, {2024, 11, 5}, {2024, 11, 6});
  EXPECT_EQ(again.bars_1s, a.bars_1s);
  const market::AuditData other = market::synthetic(8, {2024, 11, 5}, {2024, 11, 6});
  EXPECT_NE(other.bars_1s, a.bars_1s);
}

// Keeps the generated bars in memory beside the files made from them, so a test can compare what
// was read with what was written.
class ParityAuditFolderTest : public ::testing::Test {
 protected:
  // The asserts end the set-up at the first file that cannot be saved. The seconds file is written
  // raw from the image's bytes, and its stream closes when the function returns, so the data is
  // flushed before the test body reads it.
  void SetUp() override {
    synthetic::Options o;
    o.first = {2024, 11, 5};
    o.last = {2024, 11, 6};
    seconds_ = synthetic::second_bars(o);
    minutes_ = synthetic::minute_bars(o);
    ASSERT_TRUE(data_loader::save_bars_binary(dir_.path() / "de225d_1m.bin", minutes_));
    ASSERT_TRUE(data_loader::save_sessions(dir_.path() / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(minutes_)));
    const auto source = zu225_vavivavu::testing::bars_1s_image::source_of(seconds_, 2);
    const auto bytes = source.data.bytes();
    std::ofstream f(dir_.path() / "de225d_1s.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // GoogleTest builds a new fixture for each test, so files removed by one test are there again
  // for the next.
  zu225_vavivavu::testing::TempDir dir_;
  std::vector<OhlcBar> seconds_;
  std::vector<OhlcBar> minutes_;
};

TEST_F(ParityAuditFolderTest, ReadsTheWholeDataByDefaultAndOneDayWhenAsked) {
  const auto all = market::read_folder(dir_.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->bars_1m, minutes_);
  EXPECT_EQ(all->bars_1s.size(), seconds_.size());
  // The file gives the seconds back in their converted form, so the generated bar goes through the
  // same conversion before the comparison.
  EXPECT_EQ(all->bars_1s.front(), market::to_bar_1s(seconds_.front()));
  EXPECT_EQ(all->from, (Date{2024, 11, 5}));
  EXPECT_EQ(all->to, (Date{2024, 11, 6}));

  const auto day = market::read_folder(dir_.path(), Date{2024, 11, 6}, Date{2024, 11, 6});
  ASSERT_TRUE(day.has_value()) << day.error();
  ASSERT_FALSE(day->bars_1s.empty());
  // Dividing by 1,000,000 drops the time of day: 20241106235959 becomes 20241106.
  EXPECT_EQ(day->bars_1s.front().datetime_i / 1'000'000, 20241106);
  EXPECT_EQ(day->bars_1s.back().datetime_i / 1'000'000, 20241106);
  EXPECT_LT(day->bars_1m.size(), minutes_.size());
}

TEST_F(ParityAuditFolderTest, MissingFilesAndEmptyRangesAreErrors) {
  // All three files are still in place here, so the error can only come from the range holding no
  // bars.
  const auto none = market::read_folder(dir_.path(), Date{2025, 1, 1}, Date{2025, 1, 2});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message.find("2025-01-01..2025-01-02 に 1 分足がありません"),
            std::string::npos)
      << none.error();
  // Files are removed one after another and not put back, yet the error must name the one just
  // removed. A reader that stops at its first missing file passes only if it looks for the minutes
  // first, then the sessions, then the seconds.
  for (const char* name : {"de225d_1s.bin", "session_boundaries.json", "de225d_1m.bin"}) {
    std::filesystem::remove(dir_.path() / name);
    const auto r = market::read_folder(dir_.path(), std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().message.find(name), std::string::npos) << r.error();
  }
}

}  // namespace
