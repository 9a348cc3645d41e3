/*
 * Builds small series of one-minute bars and checks which minutes detect_timed_entry_signals picks
 * for a time of day, a direction and an optional start date. The helper prices each bar from its
 * position, so an expected signal can be worked out from its index alone. The same eight labels
 * serve the tests, cut into parents of two minutes or given hand-written ranges. Malformed times,
 * empty data and minutes in no parent must end in fewer signals or none.
 */
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::timed_entry_detector;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
namespace ct = zu225_vavivavu::platform::civil_time;

// 1-minute bars with the given labels, priced by position (open 30000 + 10 i),
// under parents of `per_parent` minutes each.
IntrabarData minutes(const std::vector<std::string>& labels, size_t per_parent) {
  IntrabarData d;
  for (size_t i = 0; i < labels.size(); ++i) {
    const double open = 30000 + 10.0 * static_cast<double>(i);
    d.opens.push_back(open);
    d.highs.push_back(open + 5);
    d.lows.push_back(open - 5);
    d.closes.push_back(open);
    d.datetime_i.push_back(zu225_vavivavu::engine::intrabar::datetime_to_i64(labels[i]));
  }
  // Parents are half-open index ranges, and std::min cuts the last one short when the labels do
  // not divide evenly. Eight labels by two give {0, 2}, {2, 4}, {4, 6} and {6, 8}.
  for (size_t s = 0; s < labels.size(); s += per_parent) {
    d.bar_ranges.emplace_back(s, std::min(s + per_parent, labels.size()));
  }
  return d;
}

// Index 1 is the first minute from 09:00 on 1 March and index 7 that of 4 March; index 4 follows
// the gap after 15:45.
const std::vector<std::string> kTwoDays = {
    "2024-03-01 08:45", "2024-03-01 09:02", "2024-03-01 09:03", "2024-03-01 15:45",
    "2024-03-01 17:00", "2024-03-01 17:01", "2024-03-04 08:45", "2024-03-04 09:00",
};

std::vector<uint64_t> minute_indexes(const std::vector<TimedEntrySignal>& signals) {
  std::vector<uint64_t> out;
  for (const auto& s : signals) out.push_back(s.minute_index);
  return out;
}

TEST(DetectTimedEntrySignals, FirstMinuteAtOrAfterTheTimeOfEachDate) {
  const IntrabarData d = minutes(kTwoDays, 2);
  const auto signals = detect_timed_entry_signals(d, "09:00", true, std::nullopt);
  ASSERT_EQ(signals.size(), 2u);
  // No trades at 09:00 and 09:01 on the first date: the 09:02 bar, at its open.
  EXPECT_EQ(signals[0], (TimedEntrySignal{1, EntrySignal{0, 30010, 30015, 30005, 30010,
                                                         SignalDirection::Long, false}}));
  // Index 7 falls in {6, 8}, the fourth parent, hence bar index 3.
  EXPECT_EQ(signals[1].minute_index, 7u);
  EXPECT_EQ(signals[1].signal.signal_bar_index, 3u);
  EXPECT_EQ(signals[1].signal.direction, SignalDirection::Long);
  EXPECT_EQ(detect_timed_entry_signals(d, "09:00", false, std::nullopt)[0].signal.direction,
            SignalDirection::Short);
}

TEST(DetectTimedEntrySignals, OnlyTheCalendarDateMustMatch) {
  const IntrabarData d = minutes(kTwoDays, 2);
  // After the 15:45 close the date's night session opens at 17:00; the last
  // date has nothing later.
  EXPECT_EQ(minute_indexes(detect_timed_entry_signals(d, "16:00", true, std::nullopt)),
            (std::vector<uint64_t>{4}));
  EXPECT_TRUE(detect_timed_entry_signals(d, "23:59", true, std::nullopt).empty());
}

TEST(DetectTimedEntrySignals, EntryTimeAndStartDateReading) {
  const IntrabarData d = minutes(kTwoDays, 2);
  // The character '/' comes just before '0' in ASCII, so "09:/0" catches a digit check that tests
  // only the upper bound.
  for (const char* bad : {"9:00", "24:00", "09:60", "09-00", "", "0900", "09:/0"}) {
    EXPECT_TRUE(detect_timed_entry_signals(d, bad, true, std::nullopt).empty()) << bad;
  }
  // Characters after the fifth are ignored.
  EXPECT_EQ(detect_timed_entry_signals(d, "09:00:30", true, std::nullopt).size(), 2u);
  // The start date is inclusive: 2 March leaves only 4 March, while 1 March in the next check
  // keeps both dates.
  EXPECT_EQ(minute_indexes(detect_timed_entry_signals(d, "09:00", true, "2024-03-02")),
            (std::vector<uint64_t>{7}));
  EXPECT_EQ(detect_timed_entry_signals(d, "09:00", true, "2024-03-01").size(), 2u);
  // Fewer than eight digits: no start date.
  EXPECT_EQ(detect_timed_entry_signals(d, "09:00", true, "2024-03").size(), 2u);
}

TEST(DetectTimedEntrySignals, AMinuteOutsideEveryParentGivesNothing) {
  IntrabarData d = minutes(kTwoDays, 2);
  d.bar_ranges = {{0, 1}, {1, 1}, {2, 8}};  // 09:02 lies in no range
  // The first date gets no replacement. 09:03 at index 2 does lie in {2, 8}, yet only the first
  // minute from 09:00 on is tried.
  EXPECT_EQ(minute_indexes(detect_timed_entry_signals(d, "09:00", true, std::nullopt)),
            (std::vector<uint64_t>{7}));
  EXPECT_EQ(detect_timed_entry_signals(d, "09:00", true, std::nullopt)[0].signal.signal_bar_index,
            2u);
  d.bar_ranges.clear();
  EXPECT_TRUE(detect_timed_entry_signals(d, "09:00", true, std::nullopt).empty());
  EXPECT_TRUE(detect_timed_entry_signals(IntrabarData{}, "09:00", true, std::nullopt).empty());
}

}  // namespace
