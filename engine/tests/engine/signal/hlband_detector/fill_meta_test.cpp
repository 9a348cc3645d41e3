/*
 * Checks how a filled backtest entry is labelled afterwards and which bar's close a filter judges
 * on. The fill code, the bar opens and the optional minute columns go into infer_entry_fill_meta,
 * which returns a flag, true for fills at an open, with a reason text. The signal bar's closing
 * minute from signal_bar_close_datetime_i is also the time that filter_judge_point reports when it
 * moves the judgement back to the signal bar. The tests share one small set of minutes, so
 * expected values can be traced by hand to two_parents.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::models::backtest::entry_fill_of;
using zu225_vavivavu::models::backtest::EntryFill;
namespace ct = zu225_vavivavu::platform::civil_time;

// The text must be a readable minute, because the parse result is dereferenced directly.
MinuteLabel label(const char* text) {
  return ct::format_minute_label(*ct::parse_date_time_minute(text));
}

// Two 5-minute parents: bar 0 without minutes, bar 1 with three, the first
// two stamped 10:05 (a minute may appear twice in the columns).
IntrabarData two_parents() {
  IntrabarData d;
  d.opens = {30010, 30030, 30000};
  d.highs = {30040, 30040, 30010};
  d.lows = {30000, 30020, 29990};
  d.closes = {30030, 30020, 30000};
  d.datetime_i = {202411051005, 202411051005, 202411051006};
  // Start and end indexes into the minute columns, end excluded: {0, 3} covers minutes 0 to 2, {0,
  // 0} covers none.
  d.bar_ranges = {{0, 0}, {0, 3}};
  return d;
}

TEST(InferEntryFillMeta, FixedCodesIgnoreThePrices) {
  const std::vector<double> opens = {30000, 30010};
  const IntrabarData d = two_parents();
  // 30010 equals the entry bar's open, so a price match must not turn a close fill into an open
  // fill.
  for (const double price : {0.0, 30010.0, 1e9}) {
    EXPECT_EQ(infer_entry_fill_meta(
                  &d, FilledEntry{EntryFill::Close, 0, 1, "2024-11-05 10:05", 30020, price}, opens),
              (EntryFillMeta{false, "bar_close"}));
    EXPECT_EQ(
        infer_entry_fill_meta(
            &d, FilledEntry{EntryFill::NextOpen, 0, 1, "2024-11-05 10:05", 30020, price}, opens),
        (EntryFillMeta{true, "next_bar_open"}));
    // Null minutes and an empty time are enough here, since this code is settled without them.
    EXPECT_EQ(infer_entry_fill_meta(
                  nullptr, FilledEntry{EntryFill::CurrentOpen, 0, 1, "", 30020, price}, opens),
              (EntryFillMeta{true, "bar_open"}));
  }
}

// The last field, the fill price, is compared with the open of the entry bar, here opens[1] =
// 30010; 30015 misses it and counts as intrabar.
TEST(InferEntryFillMeta, SignalBarBreakAtTheEntryBarsOpen) {
  const std::vector<double> opens = {30000, 30010};
  const double eps = std::numeric_limits<double>::epsilon();
  for (const EntryFill code : {EntryFill::SignalBarBreak, EntryFill::SignalBarBreakOpposite}) {
    EXPECT_EQ(infer_entry_fill_meta(nullptr, FilledEntry{code, 0, 1, "", 0, 30010}, opens),
              (EntryFillMeta{true, "sigbar_open"}));
    EXPECT_EQ(infer_entry_fill_meta(nullptr, FilledEntry{code, 0, 1, "", 0, 30015}, opens),
              (EntryFillMeta{false, "sigbar_intrabar"}));
    EXPECT_EQ(infer_entry_fill_meta(nullptr, FilledEntry{code, 0, 2, "", 0, 30010},
                                    opens),  // past the opens
              (EntryFillMeta{false, "sigbar_intrabar"}));
    // The match is strict: a difference of eps / 2 still counts as the open, a difference of
    // exactly eps does not.
    const std::vector<double> tiny = {0.0, eps / 2};
    EXPECT_EQ(infer_entry_fill_meta(nullptr, FilledEntry{code, 0, 1, "", 0, 0.0}, tiny),
              (EntryFillMeta{true, "sigbar_open"}));
    const std::vector<double> just = {0.0, eps};
    EXPECT_EQ(infer_entry_fill_meta(nullptr, FilledEntry{code, 0, 1, "", 0, 0.0}, just),
              (EntryFillMeta{false, "sigbar_intrabar"}));
  }
}

TEST(InferEntryFillMeta, IntrabarGapOnlyInTheEntryMinuteAndTheBreaksDirection) {
  const IntrabarData d = two_parents();
  const std::vector<double> opens = {30000, 30010};  // the signal bar opened at 30000
  const EntryFillMeta gap{true, "gap_open"};
  const EntryFillMeta brk{false, "intrabar_break"};
  // Upwards (trigger >= the signal bar's open): a 10:05 minute opening at or
  // above the trigger.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:05", 30030, 30030}, opens),
      gap);
  // The 10:05 minutes open at 30010 and 30030, both below 30035, so the price was reached inside a
  // minute.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:05", 30035, 30035}, opens),
      brk);
  // Only 10:06 opens at 30000; the entry minute decides which minutes count.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:06", 30000, 30000}, opens),
      gap);
  // No minute is stamped 10:07, so nothing can show a gap and the plain break is the answer.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:07", 30000, 30000}, opens),
      brk);
  // Downwards: a minute opening at or below the trigger.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:05", 29995, 29995}, opens),
      brk);
  // The 10:06 minute trades down to 29990, through the trigger, but it opens at 30000; the open
  // decides, not the low.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:06", 29995, 29995}, opens),
      brk);
  // With the signal bar opening at 30050, a trigger of 30010 is a downward break, and the first
  // 10:05 minute opens exactly on it.
  const std::vector<double> high_open = {30050, 30010};
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{entry_fill_of(9), 0, 1, "2024-11-05 10:05", 30010, 30010}, high_open),
      gap);
  // No data, no range, an empty range.
  EXPECT_EQ(
      infer_entry_fill_meta(
          nullptr, FilledEntry{EntryFill::Intrabar, 0, 1, "2024-11-05 10:05", 30030, 30030}, opens),
      brk);
  // Entry bar 5 lies beyond the two ranges.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 5, "2024-11-05 10:05", 30030, 30030}, opens),
      brk);
  // Bar 0 has an empty range, so the 10:05 minutes of bar 1 are not borrowed although their stamp
  // matches.
  EXPECT_EQ(
      infer_entry_fill_meta(
          &d, FilledEntry{EntryFill::Intrabar, 0, 0, "2024-11-05 10:05", 30030, 30030}, opens),
      brk);
}

TEST(SignalBarClose, LastMinuteOfTheBarElseItsOwnLabel) {
  const IntrabarData d = two_parents();
  const std::vector<std::string> texts = {"2024-11-05 10:00", "2024-11-05 10:05"};
  const std::vector<MinuteLabel> labels = {label("2024-11-05 10:00"), label("2024-11-05 10:05")};
  EXPECT_EQ(signal_bar_close_datetime_i(1, texts, &d), 202411051006);
  // Text labels and MinuteLabel columns must give the same packed time.
  EXPECT_EQ(signal_bar_close_datetime_i(1, labels, &d), 202411051006);
  EXPECT_EQ(signal_bar_close_datetime_i(0, texts, &d), 202411051000);  // empty range
  EXPECT_EQ(signal_bar_close_datetime_i(1, texts, nullptr), 202411051005);
  IntrabarData short_ranges = d;
  // Bar 1 loses its range while the minute columns stay, so its own label 10:05 is used again.
  short_ranges.bar_ranges.resize(1);
  EXPECT_EQ(signal_bar_close_datetime_i(1, labels, &short_ranges), 202411051005);
}

TEST(FilterJudgePoint, TheEarlierBarWinsAndEqualBarsKeepTheCurrent) {
  const IntrabarData d = two_parents();
  const std::vector<std::string> texts = {"2024-11-05 10:00", "2024-11-05 10:05",
                                          "2024-11-05 10:10"};
  const std::vector<double> closes = {30005, 30020, 30040};
  const JudgePoint current{JudgePointKind::EntryBar, 2, 202411051012, 30045};
  EXPECT_EQ(filter_judge_point(1, current, closes, texts, &d),
            (JudgePoint{JudgePointKind::SignalBar, 1, 202411051006, 30020}));
  // Without minutes the time falls back to the bar's label, 10:00.
  EXPECT_EQ(filter_judge_point(0, current, closes, texts, nullptr),
            (JudgePoint{JudgePointKind::SignalBar, 0, 202411051000, 30005}));
  EXPECT_EQ(filter_judge_point(2, current, closes, texts, &d), current);
  // Bar 5 is outside the three columns, yet nothing stops: it is later than the current bar 2, so
  // the current point is returned as it is.
  EXPECT_EQ(filter_judge_point(5, current, closes, texts, &d), current);
}

TEST(FilterJudgePointDeathTest, IndexOutsideTheColumnsStops) {
  const std::vector<std::string> texts = {"2024-11-05 10:00"};
  const std::vector<double> closes = {30005};
  // Bar 9 is later than the bar 3 asked for below, so the signal bar wins and its columns must be
  // read, which triggers the stop.
  const JudgePoint current{JudgePointKind::EntryBar, 9, 0, 0};
  EXPECT_DEATH(filter_judge_point(3, current, closes, texts, nullptr), "bar index 3 outside");
  EXPECT_DEATH(signal_bar_close_datetime_i(1, texts, nullptr), "bar index 1 outside");
}

}  // namespace
