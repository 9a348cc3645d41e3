/*
 * Checks that the generated sample folder can be used as real data: the loader accepts it, its
 * second bars start where a trading day opens, and each minute bar from there on agrees with its
 * seconds. The folder is written once for the whole suite and shared, so tests must not change
 * what others read. Bar times are stored in UTC and turned into Japanese time wherever a calendar
 * date or a session hour is compared.
 */
#include "sample_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "data_loader/availability.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::sample_data {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dl = kovalin::data_loader;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::OhlcBar;

// The folder takes a few seconds to write: every test reads the same one.
struct SampleData : ::testing::Test {
  // The members are initialised in this order, so the data is written as soon as the temporary
  // folder exists. A failure is kept in the result for SetUp to report.
  struct Folder {
    zu225_vavivavu::testing::TempDir dir;
    Result<Written> written = write(dir.path());
    fs::path instrument = dir.path() / std::string(dl::kSupportedInstrument);
  };
  // Static because the test framework makes a new fixture object for each test. It is built before
  // the first test and released after the last.
  static inline std::unique_ptr<Folder> folder;

  static void SetUpTestSuite() { folder = std::make_unique<Folder>(); }
  static void TearDownTestSuite() { folder.reset(); }

  // Stops each test here when the writing failed, since the accessors below read the result
  // without checking it.
  void SetUp() override { ASSERT_TRUE(folder->written.has_value()) << folder->written.error(); }
  const Written& written() const { return *folder->written; }
  const fs::path& instrument() const { return folder->instrument; }
};

// Shifts by nine hours through Unix seconds, so the date can change too: 20:00 UTC becomes 05:00
// of the next day.
ct::DateTime jst_of(const ct::DateTime& utc) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
}

TEST_F(SampleData, TheFolderIsCompleteForTheLoader) {
  EXPECT_TRUE(dl::check_data_availability(instrument(), dl::kSupportedInstrument).ready);
  auto meta = dl::load_or_create_meta(instrument());
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->data_version, "synthetic-2025.11");
  EXPECT_TRUE(fs::exists(folder->dir.path() / dl::kManifestFileName));

  auto minutes = dl::load_bars_tf(instrument() / "de225d_1m.bin");
  ASSERT_TRUE(minutes.has_value()) << minutes.error();
  ASSERT_EQ(minutes->size(), written().minute_bars);
  EXPECT_EQ(jst_of(minutes->front().datetime).date, kFirstDate);
  EXPECT_EQ(jst_of(minutes->back().datetime).date, kLastDate);
  auto sessions = dl::load_sessions(instrument() / "session_boundaries.json");
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  // Compares the stored sessions, by number only, with those computed afresh from the minute bars.
  EXPECT_EQ(sessions->size(), dl::compute_session_boundaries(*minutes).size());

  // The loader opens the seconds with the engine's strict reader.
  auto source = Bars1sSource::load((instrument() / std::string(kSecondBarFile)).string());
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_EQ(source->count, written().second_bars);
  EXPECT_EQ(source->version, 2u);
}

TEST_F(SampleData, SecondsStartWithTheTradingDayOfTheirFirstDate) {
  // 2025-11-03 is a holiday with a day session of its own: the trading day
  // of 2025-11-04 opens with the night session of that evening.
  EXPECT_EQ(jst_of(written().seconds_from), (ct::DateTime{{2025, 11, 3}, 17, 0, 0}));
  auto sessions = dl::load_sessions(instrument() / "session_boundaries.json");
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  // Looks for an exact start time: seconds beginning in the middle of a session would match no
  // row.
  const auto opens = std::find_if(sessions->begin(), sessions->end(), [&](const auto& row) {
    return row.start_datetime == written().seconds_from;
  });
  ASSERT_NE(opens, sessions->end());
  EXPECT_NE(opens->session_type, "day");
  // Needed before std::prev, which has no valid result at the first row.
  ASSERT_NE(opens, sessions->begin());
  EXPECT_EQ(std::prev(opens)->session_type, "day");
  EXPECT_LT(jst_of(std::prev(opens)->start_datetime).date, kFirstSecondsDay);
}

TEST_F(SampleData, EveryMinuteFromTheFirstSecondOnIsTheSummaryOfItsSeconds) {
  auto minutes = dl::load_bars_tf(instrument() / "de225d_1m.bin");
  ASSERT_TRUE(minutes.has_value()) << minutes.error();
  auto seconds = dl::load_bars_tf(instrument() / std::string(kSecondBarFile));
  ASSERT_TRUE(seconds.has_value()) << seconds.error();
  ASSERT_FALSE(seconds->empty());
  EXPECT_EQ(seconds->front().datetime, written().seconds_from);

  // Finds the first minute not before the first second; minutes older than that have no seconds to
  // compare. The search relies on the bars being in time order.
  const auto first = std::lower_bound(
      minutes->begin(), minutes->end(), written().seconds_from,
      [](const OhlcBar& bar, const ct::DateTime& t) { return bar.datetime < t; });
  ASSERT_NE(first, minutes->end());
  // Runs on through all minutes without a reset, so each second bar is used once and one that
  // falls between two minutes fails the start check of the next.
  size_t s = 0;
  size_t checked = 0;
  for (auto m = first; m != minutes->end(); ++m) {
    const int64_t begin = ct::to_unix_seconds(m->datetime);
    const std::string label = ct::format_date_time_minute(jst_of(m->datetime));
    ASSERT_LT(s, seconds->size()) << "no seconds from " << label;
    ASSERT_EQ(ct::to_unix_seconds((*seconds)[s].datetime), begin)
        << label << " does not start with its second 00";
    // The first second supplies the time, the open and the starting high and low. Its volume is
    // cleared because the loop begins with the same bar: volumes 3 and 4 give 7, not 10.
    OhlcBar sum = (*seconds)[s];
    sum.volume = 0;
    // Takes the seconds from begin up to, but not including, begin + 60, which belongs to the next
    // minute.
    for (; s < seconds->size() && ct::to_unix_seconds((*seconds)[s].datetime) < begin + 60; ++s) {
      const OhlcBar& second = (*seconds)[s];
      sum.high = std::max(sum.high, second.high);
      sum.low = std::min(sum.low, second.low);
      sum.close = second.close;
      sum.volume += second.volume;
    }
    ASSERT_EQ(sum, *m) << label;
    ++checked;
  }
  EXPECT_EQ(s, seconds->size()) << "seconds after the last minute";
  // The range's trading days, 2025-11-04 to 11-28, each of 1,200 minutes:
  // a holiday less would be a day without seconds.
  EXPECT_GE(checked, size_t{18} * 1'200);
}

}  // namespace
}  // namespace kovalin::sample_data
