/*
 * Checks how 1-minute bars are grouped into larger parent boxes and how boxes get their session
 * marks. The helper minutes makes bars whose prices encode the minute of day, so an expected box
 * price can be worked out from the clock. Most tests pass a whole list to build_all; one pushes
 * bars singly to see the box still forming and the effect of finalize. The last test covers
 * session_meta directly: session hours on two dates, malformed times and the conversion to Japan
 * time.
 */
#include "zu225_vavivavu/r2/aggregator/builder.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/r2/aggregator/session_meta.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::r2::aggregator;
using builder::ParentBoxBuilder;
using parent_box::BoxSession;
using parent_box::OhlcBar;
using parent_box::ParentBox;

// The 1-minute bars from `from` to `to` (Japan time, both inclusive) of one
// date, each minute's price its minute of day.
std::vector<OhlcBar> minutes(ct::Date date, uint32_t from, uint32_t to) {
  std::vector<OhlcBar> out;
  for (uint32_t m = from; m <= to; ++m) {
    out.push_back(synthetic::make_bar(ct::DateTime{date, m / 60, m % 60, 0}, 30000 + m,
                                      30005 + m, 29995 + m, 30001 + m, 2));
  }
  return out;
}

// Packs a time into the digits YYYYMMDDhhmmss with seconds 00: 8:45 on 6 November 2024 gives
// 20241106084500.
int64_t i14(ct::Date d, uint32_t h, uint32_t m) {
  return int64_t{d.year} * 10'000'000'000 + int64_t{d.month} * 100'000'000 +
         int64_t{d.day} * 1'000'000 + int64_t{h} * 10'000 + int64_t{m} * 100;
}

constexpr ct::Date kNov6{2024, 11, 6};

TEST(ParentBoxBuilder, OneDaySessionInFiveMinuteBoxes) {
  // 8:45 to 15:44 inclusive is 420 minutes, hence 84 boxes of five, with 83 as the last index.
  const std::vector<OhlcBar> bars = minutes(kNov6, 8 * 60 + 45, 15 * 60 + 44);
  const std::vector<ParentBox> boxes = ParentBoxBuilder::build_all(bars, 5);
  ASSERT_EQ(boxes.size(), 84u);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const ParentBox& b = boxes[i];
    EXPECT_EQ(b.session, BoxSession::Day) << i;
    EXPECT_EQ(b.index, i);
    EXPECT_EQ(b.timeframe_minutes, 5u);
    EXPECT_EQ(b.is_session_start, i == 0) << i;
    EXPECT_EQ(b.is_session_end, i == 83) << i;
    EXPECT_EQ(b.is_data_end, i == 83) << i;
    // Empty even on the last box, since no later session follows in these bars.
    EXPECT_EQ(b.next_session_start_i14, std::nullopt);
  }
  const ParentBox& first = boxes.front();
  ASSERT_EQ(first.children.size(), 5u);
  EXPECT_EQ(first.children.front(), bars[0]);
  EXPECT_EQ(first.children.back(), bars[4]);
  EXPECT_EQ(first.start_i14, i14(kNov6, 8, 45));
  // The end is the time of the last child bar, 8:49, not the 8:50 at which the next box starts.
  EXPECT_EQ(first.end_i14, i14(kNov6, 8, 49));
  // 8:45 is minute 525 and 8:49 is minute 529. So open is 30000 + 525, high 30005 + 529, low 29995
  // + 525 and close 30001 + 529; the volume is five bars of 2.
  EXPECT_EQ(first.open, dec::from_int64(30525));
  EXPECT_EQ(first.high, dec::from_int64(30534));
  EXPECT_EQ(first.low, dec::from_int64(30520));
  EXPECT_EQ(first.close, dec::from_int64(30530));
  EXPECT_EQ(first.volume, 10);
  EXPECT_EQ(boxes.back().end_i14, i14(kNov6, 15, 44));
}

TEST(ParentBoxBuilder, DayToNightMarksTheEndAndTheStart) {
  // Fifteen minutes on each side of the break make three boxes each, so box 2 ends the day session
  // and box 3 opens the night. Box 2 ends a session but not the data, and it carries the 17:00
  // start of the next one.
  std::vector<OhlcBar> bars = minutes(kNov6, 15 * 60 + 30, 15 * 60 + 44);
  const std::vector<OhlcBar> night = minutes(kNov6, 17 * 60, 17 * 60 + 14);
  bars.insert(bars.end(), night.begin(), night.end());
  const std::vector<ParentBox> boxes = ParentBoxBuilder::build_all(bars, 5);
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[2].session, BoxSession::Day);
  EXPECT_TRUE(boxes[2].is_session_end);
  EXPECT_FALSE(boxes[2].is_data_end);
  EXPECT_EQ(boxes[2].next_session_start_i14, i14(kNov6, 17, 0));
  EXPECT_EQ(boxes[3].session, BoxSession::Night);
  EXPECT_TRUE(boxes[3].is_session_start);
  EXPECT_FALSE(boxes[3].is_session_end);
  EXPECT_TRUE(boxes[5].is_data_end);
}

TEST(ParentBoxBuilder, OneMinuteAndWholeDayTimeframes) {
  const std::vector<OhlcBar> bars = minutes(kNov6, 9 * 60, 9 * 60 + 9);
  const std::vector<ParentBox> ones = ParentBoxBuilder::build_all(bars, 1);
  ASSERT_EQ(ones.size(), bars.size());
  for (size_t i = 0; i < ones.size(); ++i) {
    EXPECT_EQ(ones[i].start_i14, ones[i].end_i14);
    EXPECT_EQ(ones[i].children, std::vector<OhlcBar>{bars[i]});
    EXPECT_EQ(ones[i].open, bars[i].open);
    EXPECT_EQ(ones[i].volume, 2);
  }
  // A timeframe of 0 gives one box per bar, just as 1 does, while 1440 gives no box for these ten
  // bars.
  EXPECT_EQ(ParentBoxBuilder::build_all(bars, 0).size(), bars.size());
  EXPECT_TRUE(ParentBoxBuilder::build_all(bars, 1440).empty());
  EXPECT_TRUE(ParentBoxBuilder::build_all({}, 5).empty());
}

TEST(ParentBoxBuilder, FormingBoxAndFinalize) {
  const std::vector<OhlcBar> bars = minutes(kNov6, 9 * 60, 9 * 60 + 6);
  ParentBoxBuilder b(5);
  // The index passed with each bar is its place in the list, and the same list is handed in again
  // when boxes are read.
  for (size_t i = 0; i < bars.size(); ++i) b.push_1m(bars[i], i);
  ASSERT_EQ(b.confirmed_boxes(bars).size(), 1u);
  const auto forming = b.current_forming_box(bars);
  ASSERT_TRUE(forming);
  EXPECT_EQ(forming->index, 1u);
  EXPECT_EQ(forming->start_i14, i14(kNov6, 9, 5));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(forming->children, (std::vector<OhlcBar>{bars[5], bars[6]}));
  EXPECT_EQ(forming->open, dec::from_int64(30545));
  // The forming box reports volume 0 although its two children have 2 each.
  EXPECT_EQ(forming->volume, 0);
  EXPECT_EQ(forming->session, BoxSession::Day);
  b.finalize();
  EXPECT_FALSE(b.current_forming_box(bars));
  // finalize closes the two-bar remainder as a second box. It needs bars 5 and 6, so the six-bar
  // prefix below still yields only the first box.
  EXPECT_EQ(b.confirmed_boxes(bars).size(), 2u);
  // A list shorter than what was pushed: only the boxes it holds whole.
  EXPECT_EQ(b.confirmed_boxes(std::span(bars).first(6)).size(), 1u);
}

TEST(SessionMeta, SessionHoursBeforeAndAfterTheChange) {
  const ct::Date nov1{2024, 11, 1};
  // The first three rows change between 1 and 6 November 2024; the others hold on both dates.
  const struct {
    uint32_t h, m;
    BoxSession before, after;
  } cases[] = {
      {15, 15, BoxSession::Closed, BoxSession::Day},
      {16, 45, BoxSession::Night, BoxSession::Closed},
      {5, 45, BoxSession::Closed, BoxSession::Night},
      {8, 45, BoxSession::Day, BoxSession::Day},
      {8, 44, BoxSession::Closed, BoxSession::Closed},
      {2, 0, BoxSession::Night, BoxSession::Night},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_meta::classify_session(i14(nov1, c.h, c.m)), c.before) << c.h << c.m;
    EXPECT_EQ(session_meta::classify_session(i14(kNov6, c.h, c.m)), c.after) << c.h << c.m;
  }
  // A day, hour, minute and second out of range in turn (31 November, 24, 60, 60), then a negative
  // number. These are Invalid, which is kept apart from Closed.
  for (int64_t bad : {int64_t{20241131090000}, int64_t{20241106240000}, int64_t{20241106096000},
                      int64_t{20241106090060}, int64_t{-1}}) {
    EXPECT_EQ(session_meta::classify_session(bad), BoxSession::Invalid) << bad;
  }
  std::vector<ParentBox> one(1);
  // Given just a start time, a lone box is the start and end of its session and the end of the
  // data at once.
  one[0].start_i14 = i14(kNov6, 9, 0);
  session_meta::derive_session_metadata(one);
  EXPECT_TRUE(one[0].is_session_start && one[0].is_session_end && one[0].is_data_end);
  // Japan is nine hours ahead, so 23:59:59 on the 5th becomes 08:59:59 on the 6th.
  EXPECT_EQ(session_meta::datetime_to_i14_jst(ct::DateTime{{2024, 1, 5}, 23, 59, 59}),
            20240106085959);
}

}  // namespace
