/*
 * Pins how one-minute price bars are read inside larger bars, called parents, and how trading
 * sessions are cut out of them. Label text is first packed into a sortable integer such as
 * 202411051700. IntrabarData then groups minutes under parents by those times, and its half-open
 * index ranges drive the exit search and the excursion measurement. When minutes are their own
 * parents, a second path skips the grouping and must give the same answers as the build.
 * SessionBoundaries is tested from raw bars and from stored rows. The small bar helpers take Japan
 * time, so that expected labels can be written as they appear.
 */
#include "zu225_vavivavu/engine/intrabar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::intrabar {
namespace {

// The result is the decimal digits YYYYMMDDHHMM taken as one number, so comparing two packed
// values compares their times. A leading zero in the year simply vanishes: year 0001 gives
// 101010000.
TEST(DatetimeToI64Test, ReadsTheFixedPositionsOfALabel) {
  struct Case {
    std::string_view text;
    int64_t packed;
  };
  const Case cases[] = {
      {"2024-11-05 17:00", 202411051700},
      {"2024-11-05 17:00:00", 202411051700},   // seconds never reach the result
      {"2025-01-06T14:55:59", 202501061455},   // nor does the separator
      {"2025-01-06 14:55:59.250+09:00", 202501061455},
      {"0001-01-01 00:00", 101010000},
      {"9999-12-31 23:59", 999912312359},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(datetime_to_i64(c.text), c.packed);
  }
  // Compiles only while the function stays usable in constant expressions.
  static_assert(datetime_to_i64("2024-11-05 17:00") == 202411051700);
}

TEST(DatetimeToI64Test, TakesEachCharacterAsItsCodeMinusZeroWithoutChecking) {
  // ':' is '0' + 10 and '/' is '0' - 1, which wraps to 255.
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:0:"), 202411051700 + 10 - 0);
  // The wrapped 255 lands in the tens of the minute, so it adds 2550 to the packed value instead
  // of taking 10 away.
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:/0"), 202411051700 + 255 * 10);
}

// With "17:0" the last minute digit is missing and counts as 0, so the result equals that of
// "17:00". An empty text is the extreme case, where every position is missing.
TEST(DatetimeToI64Test, ShortTextReadsMissingPositionsAsZeroInsteadOfOverrunning) {
  EXPECT_EQ(datetime_to_i64("2024-11-05"), 202411050000);
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:0"), 202411051700);
  EXPECT_EQ(datetime_to_i64(""), 0);
}

// Unlike the packing of a full label, this reader can say that there is no value. Five characters
// are the least it takes: "9:30" has four and gives nothing, while anything after the fifth, such
// as seconds, is ignored.
TEST(TimeTextToHhmmTest, ReadsHourAndMinuteOnlyFromAFullText) {
  struct Case {
    std::string_view text;
    std::optional<int32_t> hhmm;
  };
  const Case cases[] = {
      {"09:30", 930},
      {"23:59", 2359},
      {"00:00", 0},
      {"15:45:30", 1545},
      // Shorter texts are absent rather than read past their end.
      {"9", std::nullopt},
      {"9:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(time_text_to_hhmm(c.text), c.hhmm);
  }
}

// Two scales are in play and must not be mixed: hhmm puts the hour in the hundreds, so 14:55 is
// 1455, while the minute of the day counts from midnight, so 14:55 is 14 * 60 + 55 = 895. Only the
// second can be subtracted to get a duration.
TEST(DatetimeToHhmmTest, ReadsTheClockOfALabel) {
  EXPECT_EQ(datetime_to_hhmm("2024-11-05 17:00"), 1700);
  EXPECT_EQ(datetime_to_hhmm("2025-01-06 14:55:59"), 1455);
  EXPECT_EQ(datetime_to_minute_of_day("2025-01-06 14:55"), 895);
  EXPECT_EQ(datetime_to_minute_of_day("2025-01-06 00:00"), 0);
  EXPECT_EQ(datetime_to_minute_of_day("2025-01-06 23:59"), 1439);
  // A short text reads the missing positions as 0 instead of overrunning.
  EXPECT_EQ(datetime_to_hhmm("2025-01-06 14"), 1400);
  // A bare date has neither hour nor minute, so it reads as midnight.
  EXPECT_EQ(datetime_to_minute_of_day("2025-01-06"), 0);
}

namespace synthetic = testing::synthetic_bars;
using platform::civil_time::DateTime;

// Gives a time in January 2025, on the 6th unless a test needs a neighbouring day. The hour is
// meant as Japan time, the clock the labels show.
DateTime jst(uint32_t hour, uint32_t minute, uint32_t day = 6) {
  return DateTime{{2025, 1, day}, hour, minute, 0};
}

// Prices come in the order open, high, low, close. The day is last and optional, so a fifth
// price-like number at the end of a call is a day of the month.
OhlcBar bar(uint32_t hour, uint32_t minute, int64_t open, int64_t high, int64_t low, int64_t close,
            uint32_t day = 6) {
  return synthetic::make_bar(jst(hour, minute, day), open, high, low, close);
}

// Each bar's price is the start price plus its index, so a wrong index shows up as a wrong price.
// The day never advances, so a run has to end before midnight.
std::vector<OhlcBar> minutes_from(uint32_t hour, uint32_t minute, int count, int64_t price = 100) {
  std::vector<OhlcBar> out;
  for (int i = 0; i < count; ++i) {
    // Counting in minutes of the day lets a run cross an hour: 08:58 plus 2 is 540, which splits
    // back into 9 and 0.
    const uint32_t m = hour * 60 + minute + static_cast<uint32_t>(i);
    out.push_back(synthetic::flat_bar(jst(m / 60, m % 60), price + i));
  }
  return out;
}

using Range = std::pair<size_t, size_t>;

TEST(IntrabarDataTest, IndexesTheMinutesOfEachParent) {
  // 08:58 .. 09:16, parents every five minutes from 09:00.
  const std::vector<OhlcBar> minutes = minutes_from(8, 58, 19);
  const std::vector<OhlcBar> parents = {synthetic::flat_bar(jst(9, 0), 0),
                                        synthetic::flat_bar(jst(9, 5), 0),
                                        synthetic::flat_bar(jst(9, 10), 0)};
  // Index 2 is 09:00, as the run starts two minutes earlier. The last parent, 09:10, takes the
  // indexes 12 to 16, up to 09:14, so 09:15 and 09:16 at 17 and 18 belong to no parent either.
  const IntrabarData data = IntrabarData::build(parents, minutes);
  ASSERT_EQ(data.datetime_i.size(), 19U);
  EXPECT_EQ(data.label(2).view(), "2025-01-06 09:00");
  EXPECT_EQ(data.datetime_i[2], 202501060900);
  EXPECT_EQ(data.opens[2], 102.0);
  // Minutes before the first parent belong to none; the last parent lasts
  // the five minutes between the last two.
  EXPECT_EQ(data.bar_ranges, (std::vector<Range>{{2, 7}, {7, 12}, {12, 17}}));
  EXPECT_TRUE(data.has_data());
  EXPECT_TRUE(data.bar_has_data(2));
  // An index past the last parent is answered with false rather than being a precondition of the
  // call.
  EXPECT_FALSE(data.bar_has_data(3));
}

TEST(IntrabarDataTest, TheLastParentLastsFourHoursAfterAnOddGap) {
  // The previous parent is ten hours earlier: 36,000 s is no timeframe.
  const std::vector<OhlcBar> parents = {synthetic::flat_bar(jst(0, 0), 0),
                                        synthetic::flat_bar(jst(10, 0), 0)};
  // Four hours from 10:00 end at 14:00, and the end is exclusive: 13:59 is taken, 14:00 is not.
  // The first parent lasts until the second starts and finds no minute in those ten hours, hence
  // its empty range {0, 0}.
  std::vector<OhlcBar> minutes = {synthetic::flat_bar(jst(10, 0), 1),
                                  synthetic::flat_bar(jst(13, 59), 2),
                                  synthetic::flat_bar(jst(14, 0), 3)};
  EXPECT_EQ(IntrabarData::build(parents, minutes).bar_ranges, (std::vector<Range>{{0, 0}, {0, 2}}));
  // A single parent lasts four hours too.
  EXPECT_EQ(IntrabarData::build(std::span(parents).subspan(1), minutes).bar_ranges,
            (std::vector<Range>{{0, 2}}));

  // Without minutes there is still one range for each parent, only empty, so an index into the
  // parents stays a valid index into the ranges.
  const IntrabarData none = IntrabarData::build(parents, {});
  EXPECT_EQ(none.bar_ranges, (std::vector<Range>{{0, 0}, {0, 0}}));
  EXPECT_FALSE(none.has_data());
  EXPECT_TRUE(IntrabarData::build({}, minutes).bar_ranges.empty());
}

// For each minute the open is tested first: an open already beyond a level fills at the open, not
// at the level. Otherwise the high and low are compared with the levels and the fill is the level
// itself. With a target of 100 and an open of 101 the long exit is at 101, but at 100 once the
// open test is skipped. Touching a level exactly is enough, as the low of 90 against the stop of
// 90 shows.
TEST(IntrabarDataTest, FindsTheFirstLevelTheMinutesReach) {
  struct Case {
    const char* name;
    std::vector<OhlcBar> minutes;
    bool skip_open_test;
    bool is_short;
    std::optional<double> stop;
    std::optional<double> target;
    std::optional<HitKind> kind;
    double price;
    std::string_view minute;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"long gaps over the target", {bar(9, 0, 101, 102, 95, 100)}, false, false, 90, 100, HitKind::Target, 101,
       "2025-01-06 09:00"},
      {"long, the same minute without the open test", {bar(9, 0, 101, 102, 95, 100)}, true, false, 90, 100,
       HitKind::Target, 100, "2025-01-06 09:00"},
      {"long gaps under the stop", {bar(9, 0, 88, 95, 85, 92)}, false, false, 90, 100, HitKind::Stop, 88,
       "2025-01-06 09:00"},
      {"both levels in one minute: the target wins", {bar(9, 0, 95, 100, 90, 95)}, false, false, 90, 100,
       HitKind::Target, 100, "2025-01-06 09:00"},
      {"long stop in the second minute",
       {bar(9, 0, 95, 99, 91, 95), bar(9, 1, 95, 96, 90, 92)},
       false, false, 90, 100, HitKind::Stop, 90, "2025-01-06 09:01"},
      {"short gaps under the target", {bar(9, 0, 89, 92, 85, 90)}, false, true, 100, 90, HitKind::Target, 89,
       "2025-01-06 09:00"},
      {"short gaps over the stop", {bar(9, 0, 101, 105, 99, 100)}, false, true, 100, 90, HitKind::Stop, 101,
       "2025-01-06 09:00"},
      {"short reaches the stop with its high",
       {bar(9, 0, 95, 96, 91, 95), bar(9, 1, 95, 100, 94, 99)},
       false, true, 100, 90, HitKind::Stop, 100, "2025-01-06 09:01"},
      {"an absent target never hits", {bar(9, 0, 95, 120, 91, 95)}, false, false, 90, std::nullopt, std::nullopt,
       0, ""},
      {"an absent stop never hits", {bar(9, 0, 95, 99, 50, 95)}, false, false, std::nullopt, 100, std::nullopt, 0,
       ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<OhlcBar> parents = {synthetic::flat_bar(jst(9, 0), 0),
                                          synthetic::flat_bar(jst(9, 5), 0)};
    const IntrabarData data = IntrabarData::build(parents, c.minutes);
    const auto hit = data.check_exit_within_bar(0, c.skip_open_test, c.is_short, c.stop, c.target);
    // Stopping here on a mismatch is what allows c.kind to be dereferenced below. In the cases
    // without a hit, the price 0 and the empty minute are fillers that are not compared.
    ASSERT_EQ(hit.has_value(), c.kind.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->kind, *c.kind);
    EXPECT_EQ(hit->price, c.price);
    EXPECT_EQ(hit->datetime.view(), c.minute);
  }
  // The only minute is one minute too early, yet it opens at 200, beyond the target of 100, and
  // falls to 0, below the stop of 90. Reading it by mistake would therefore show up as a hit.
  const IntrabarData data =
      IntrabarData::build(std::vector<OhlcBar>{synthetic::flat_bar(jst(9, 0), 0)},
                          std::vector<OhlcBar>{bar(8, 59, 200, 200, 0, 100)});
  EXPECT_FALSE(
      data.check_exit_within_bar(0, false, false, 90, 100));  // no minutes under the parent
  EXPECT_FALSE(data.check_exit_within_bar(1, false, false, 90, 100));  // no such parent
}

// The favourable and adverse excursions are distances from the entry price, given as positive
// numbers in that order. Minutes are picked by packed time inside the range of parents, and the
// exit minute adds only the exit price, since the rest of its range may have come after the exit.
TEST(IntrabarDataTest, MeasuresExcursionsFromTheEntryMinuteToTheExitPrice) {
  const std::vector<OhlcBar> parents = {
      synthetic::flat_bar(jst(9, 0), 0), synthetic::flat_bar(jst(9, 5), 0),
      synthetic::flat_bar(jst(9, 10), 0), synthetic::flat_bar(jst(17, 0), 0)};
  const std::vector<OhlcBar> minutes = {
      bar(9, 0, 100, 130, 70, 100),  // before the entry: never counts
      bar(9, 1, 100, 105, 98, 101),  // the entry minute counts whole
      bar(9, 6, 101, 108, 97, 104),
      bar(9, 7, 104, 150, 50, 104),  // the exit minute counts only as the exit price
  };
  const IntrabarData data = IntrabarData::build(parents, minutes);
  // Long and short over two parents, entered at 100 in 09:01, out at 104 in 09:07.
  EXPECT_EQ(data.calc_mfe_mae(0, 1, 202501060901, 202501060907, 100, 104, true), (MfeMae{8, 3}));
  // A short over the same minutes swaps the two numbers.
  EXPECT_EQ(data.calc_mfe_mae(0, 1, 202501060901, 202501060907, 100, 104, false), (MfeMae{3, 8}));
  // In and out within one minute: only the exit price, whatever the minute's range.
  EXPECT_EQ(data.calc_mfe_mae(0, 0, 202501060900, 202501060900, 100, 103, true), (MfeMae{3, 0}));
  // Excursions never go below zero.
  EXPECT_EQ(data.calc_mfe_mae(0, 0, 202501060900, 202501060900, 100, 97, true), (MfeMae{0, 3}));
  // Parents without minutes, parents out of range, no minute in the window.
  EXPECT_EQ(data.calc_mfe_mae(2, 3, 202501060900, 202501062359, 100, 104, true), (MfeMae{0, 0}));
  // Parent 4 is one past the end, and the result is zero even though parents 0 and 1 hold minutes
  // in the window.
  EXPECT_EQ(data.calc_mfe_mae(0, 4, 202501060900, 202501060907, 100, 104, true), (MfeMae{0, 0}));
  // No minute lies between 08:00 and 08:05, and then the exit price does not count either: 104
  // against 100 would otherwise give 4.
  EXPECT_EQ(data.calc_mfe_mae(1, 1, 202501060800, 202501060805, 100, 104, true), (MfeMae{0, 0}));
}

// The labels, packed minutes and clock times of every minute, as the
// readers of the data see them.
struct MinuteView {
  std::vector<std::string> labels;
  std::vector<int64_t> packed;
  std::vector<int32_t> hhmm;
  friend bool operator==(const MinuteView&, const MinuteView&) = default;
};

// Goes through the accessors, so two objects can be compared even when they hold their labels in
// different ways. The label text is copied into strings, which leaves the result independent of d.
MinuteView view_of(const IntrabarData& d) {
  MinuteView v;
  for (size_t i = 0; i < d.datetime_i.size(); ++i) {
    v.labels.emplace_back(d.label(i).view());
    v.packed.push_back(d.datetime_i[i]);
    v.hhmm.push_back(d.hhmm(i));
  }
  return v;
}

// The shortcut must not be distinguishable from the build by any reader. The cases cover what
// could break that: a single minute, a run across an hour, holes in the day, a change of date in
// Japan time or in UTC, and no minutes at all.
TEST(IntrabarDataTest, MinutesThatAreTheirOwnParentsGiveWhatTheBuildGives) {
  struct Case {
    const char* name;
    std::vector<OhlcBar> minutes;
  };
  const std::vector<Case> cases = {
      {"one minute", {bar(9, 0, 101, 102, 95, 100)}},
      {"a run of minutes", minutes_from(8, 58, 7)},
      {"a hole of an hour and a Japan midnight",
       {bar(22, 59, 1, 4, 0, 2), bar(23, 59, 2, 5, 1, 3), bar(0, 0, 3, 6, 2, 4, 7),
        bar(9, 0, 4, 7, 3, 5, 7)}},
      {"a UTC midnight (09:00 Japan time)", {bar(8, 59, 1, 2, 0, 1), bar(9, 0, 2, 3, 1, 2)}},
      {"no minutes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntrabarData built = IntrabarData::build(c.minutes, c.minutes);
    // The columns go in as highs, lows, opens, closes, so two of them passed in the wrong order
    // would still compile. The object is tied to the minutes it was given, and built, declared
    // before it, outlives it here.
    const auto own = IntrabarData::of_own_minutes(built.highs, built.lows, built.opens,
                                                  built.closes, built.datetime_i);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->bar_ranges.each_its_own_minute());
    EXPECT_EQ(own->bar_ranges, built.bar_ranges);
    EXPECT_EQ(own->has_data(), built.has_data());
    // Runs one index past the last minute on purpose, so that the answer for a missing parent is
    // compared too.
    for (size_t i = 0; i <= c.minutes.size(); ++i) {
      EXPECT_EQ(own->bar_has_data(i), built.bar_has_data(i)) << i;
    }
    EXPECT_EQ(own->highs, built.highs);
    EXPECT_EQ(own->lows, built.lows);
    EXPECT_EQ(own->opens, built.opens);
    EXPECT_EQ(own->closes, built.closes);
    EXPECT_TRUE(own->odd_labels.empty());
    EXPECT_EQ(view_of(*own), view_of(built));
    for (size_t i = 0; i < c.minutes.size(); ++i) {
      // Works the label out again from the bar's own time, by way of Unix seconds and Japan time,
      // so an error shared by both objects would still be noticed.
      EXPECT_EQ(built.label(i).view(),
                platform::civil_time::format_minute_label(platform::civil_time::jst_from_unix_seconds(
                                                              platform::civil_time::to_unix_seconds(
                                                                  c.minutes[i].datetime)))
                    .view());
    }
  }
}

// Ranges kept as a count read as the stored ones do, through the list and
// through a view, by index and by the iterators the readers search with;
// a write stores them first.
TEST(ParentRangesTest, CountedRangesReadAndWriteLikeStoredOnes) {
  using zu225_vavivavu::engine::intrabar::ParentRanges;
  using zu225_vavivavu::engine::intrabar::ParentRangesView;
  const std::vector<Range> table = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  // The name stands for two things: with a count it makes the ranges {0, 1}, {1, 2} and so on, and
  // without arguments it asks whether an object is still kept in that form.
  const ParentRanges counted = ParentRanges::each_its_own_minute(4);
  const ParentRanges stored = table;
  EXPECT_TRUE(counted.each_its_own_minute());
  EXPECT_FALSE(stored.each_its_own_minute());
  // Equality is about the ranges and not about how they are kept, so a counted list equals a
  // stored one with the same content.
  EXPECT_EQ(counted, stored);
  EXPECT_EQ(counted, table);
  EXPECT_FALSE(counted == ParentRanges::each_its_own_minute(3));
  EXPECT_TRUE(ParentRanges::each_its_own_minute(0).empty());

  const ParentRangesView views[] = {counted, stored, ParentRangesView(table)};
  for (const ParentRangesView& v : views) {
    SCOPED_TRACE(v.each_its_own_minute() ? "counted" : "stored");
    ASSERT_EQ(v.size(), table.size());
    EXPECT_EQ(std::vector<Range>(v.begin(), v.end()), table);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(v[i], table[i]);
    // The ranges ending at or before 2 are {0, 1} and {1, 2}, so the search stops at index 2, the
    // range {2, 3}. The lines after it use the difference, arrow, step back and subscript of the
    // iterator, which must work although a counted range has no stored pair to point to.
    const auto ending_after_2 =
        std::partition_point(v.begin(), v.end(), [](const Range& r) { return r.second <= 2; });
    EXPECT_EQ(ending_after_2 - v.begin(), 2);
    EXPECT_EQ(ending_after_2->first, 2u);
    EXPECT_EQ((ending_after_2 - 1)->second, 2u);
    EXPECT_EQ(ending_after_2[1], (Range{3, 4}));
    // The last range starts at 3, and 3 < 3 is false, so no range starts after 3 and the search
    // runs to the end.
    const auto after = std::upper_bound(v.begin(), v.end(), size_t{3},
                                        [](size_t k, const Range& r) { return k < r.first; });
    EXPECT_EQ(after, v.end());
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end(),
                                 [](const Range& a, const Range& b) { return b.first < a.first; }),
              v.end());
    // A reverse iterator dereferences a temporary copy that has been stepped back. An iterator
    // handing out a reference to a pair held inside itself would leave that reference dangling
    // here.
    EXPECT_EQ(std::vector<Range>(std::make_reverse_iterator(v.end()),
                                 std::make_reverse_iterator(v.begin())),
              (std::vector<Range>{{3, 4}, {2, 3}, {1, 2}, {0, 1}}));
  }

  ParentRanges written = counted;
  // The range {4, 6} spans two minutes, which a bare count cannot express, so the list has to
  // leave the counted form and keep the four earlier ranges.
  written.emplace_back(4, 6);
  EXPECT_FALSE(written.each_its_own_minute());
  EXPECT_EQ(written, (std::vector<Range>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}}));
  // back() gives a reference that can be written through, which needs a real stored pair.
  written.back() = {4, 5};
  EXPECT_EQ(written[4], (Range{4, 5}));
  ParentRanges resized = counted;
  resized.resize(2);
  EXPECT_EQ(resized, (std::vector<Range>{{0, 1}, {1, 2}}));
  ParentRanges cleared = counted;
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  // Emptied by a write, the list is in the stored form, although it holds nothing.
  EXPECT_FALSE(cleared.each_its_own_minute());
}

// Every pair of neighbours is looked at, wherever it falls among the
// stretches the check reads side by side, for lengths around their bounds.
TEST(IntrabarDataTest, OwnMinutesRefuseAStepBackAnywhere) {
  // The minutes run from 09:00 to 09:13 at most, so the packed numbers ascend one by one without
  // crossing an hour. A length of 1 has no neighbours and is accepted.
  for (size_t n = 1; n <= 14; ++n) {
    std::vector<int64_t> minutes;
    for (size_t i = 0; i < n; ++i) minutes.push_back(202501060900 + static_cast<int64_t>(i));
    const std::vector<double> prices(n, 1.0);
    EXPECT_TRUE(IntrabarData::of_own_minutes(prices, prices, prices, prices, minutes)) << n;
    for (size_t j = 1; j < n; ++j) {
      std::vector<int64_t> back = minutes;
      // Repeating the previous minute breaks exactly one pair, since the minute after it is still
      // later. A check that skipped that one pair would accept the list. It also shows that the
      // order has to be strictly ascending.
      back[j] = back[j - 1];
      EXPECT_FALSE(IntrabarData::of_own_minutes(prices, prices, prices, prices, back))
          << n << " bars, minute " << j << " repeats the one before";
    }
  }
}

// The shortcut gives minute i the range {i, i + 1}, which is right only for strictly ascending
// times and columns of equal length. Anything else gives no object, and the caller has to use the
// build.
TEST(IntrabarDataTest, OwnMinutesAreRefusedWhereTheBuildCouldGroupThem) {
  const std::vector<double> prices = {1, 2, 3};
  struct Case {
    const char* name;
    std::vector<int64_t> minutes;
    size_t price_count;
  };
  const std::vector<Case> cases = {
      {"a minute given twice", {202501060900, 202501060900, 202501060901}, 3},
      {"minutes out of order", {202501060901, 202501060900, 202501060902}, 3},
      {"columns of other lengths", {202501060900, 202501060901}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three prices are passed in each case, so the last one, with its two minutes, is the one
    // where the lengths differ.
    const std::span<const double> p = std::span(prices).first(c.price_count);
    EXPECT_FALSE(IntrabarData::of_own_minutes(p, p, p, p, c.minutes).has_value());
  }
  // Twice the same minute, built: the first parent ends where it starts,
  // and the last one takes both.
  const std::vector<OhlcBar> twice = {bar(9, 0, 1, 1, 1, 1), bar(9, 0, 2, 2, 2, 2)};
  // The shortcut would have said {0, 1} and {1, 2}, which is why a repeated minute has to be
  // refused there.
  EXPECT_EQ(IntrabarData::build(twice, twice).bar_ranges, (std::vector<Range>{{0, 0}, {0, 2}}));
}

// A run skips its own order check only for the very minutes the view was
// checked over: equal minutes elsewhere, or built data, prove nothing.
TEST(IntrabarDataTest, VouchesForTheOrderOnlyOfTheMinutesItViews) {
  const std::vector<int64_t> minutes = {202501060900, 202501060901, 202501060902};
  // Holds equal values in storage of its own, which is what the identity check below has to tell
  // apart.
  const std::vector<int64_t> same_values = minutes;
  const std::vector<double> prices = {1, 2, 3};
  const auto own = IntrabarData::of_own_minutes(prices, prices, prices, prices, minutes);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->views_own_minutes(minutes));
  // A copy still refers to the same minutes, so it can vouch for them as well.
  const IntrabarData copied = *own;
  EXPECT_TRUE(copied.views_own_minutes(minutes));
  EXPECT_FALSE(own->views_own_minutes(same_values));
  // Starts at the same address but is shorter, so the length is part of the identity too.
  EXPECT_FALSE(own->views_own_minutes(std::span(minutes).first(2)));
  const std::vector<OhlcBar> bars = {bar(9, 0, 1, 1, 1, 1), bar(9, 1, 2, 2, 2, 2)};
  const IntrabarData built = IntrabarData::build(bars, bars);
  // Built data does not vouch even for its own column, since no strict order was checked there.
  EXPECT_FALSE(built.views_own_minutes(built.datetime_i));
}

TEST(IntrabarDataTest, KeepsTheLabelsOfAYearBeyondFourDigits) {
  using platform::civil_time::Date;
  OhlcBar late = synthetic::flat_bar(jst(9, 0), 7);
  // Bars hold UTC and labels show Japan time, nine hours later, so 05:06 here becomes 14:06 below.
  late.datetime = DateTime{Date{12345, 3, 4}, 5, 6, 0};
  const std::vector<OhlcBar> minutes = {synthetic::flat_bar(jst(9, 0), 1), late};
  const IntrabarData d = IntrabarData::build(minutes, minutes);
  // One odd year is enough for the labels of both minutes to be kept as text, so the list can be
  // indexed like the other columns.
  ASSERT_EQ(d.odd_labels.size(), 2U);
  EXPECT_EQ(d.label(0).view(), "2025-01-06 09:00");
  EXPECT_EQ(d.label(1).view(), "12345-03-04 14:06");
  EXPECT_EQ(d.hhmm(0), 900);
  EXPECT_EQ(d.datetime_i[0], 202501060900);
  // The packed value is whatever the fixed positions give for the longer text. With a five-digit
  // year they are shifted by one character, so the number is no calendar time; only the kept label
  // shows the real one.
  EXPECT_EQ(d.datetime_i[1], datetime_to_i64("12345-03-04 14:06"));
}

// An end is written when the next bar comes 30 minutes or more later, and once more for the last
// bar, so these seven bars give six ends. Each takes the time and close of the last bar before the
// pause. Whether it is a day session is judged by the hour of that bar.
TEST(SessionBoundariesTest, EndsASessionAtAPauseOfThirtyMinutes) {
  const std::vector<OhlcBar> bars = {
      bar(9, 0, 1, 1, 1, 10),     bar(9, 29, 1, 1, 1, 11),     // 29 minutes later: the same session
      bar(9, 59, 1, 1, 1, 12),                                 // 30 minutes later: a new session
      bar(15, 44, 1, 1, 1, 13),                                // a day end
      bar(17, 0, 1, 1, 1, 14),    bar(5, 59, 1, 1, 1, 15, 7),  // a night end
      bar(6, 30, 1, 1, 1, 16, 7),                              // hour 6 is no day hour
  };
  const SessionBoundaries sessions = SessionBoundaries::from_1m_bars(bars);
  ASSERT_EQ(sessions.ends.size(), 6U);
  struct Expected {
    std::string_view datetime;
    int64_t datetime_i;
    double price;
    bool is_day;
  };
  const Expected expected[] = {
      {"2025-01-06 09:29", 202501060929, 11, true},  {"2025-01-06 09:59", 202501060959, 12, true},
      {"2025-01-06 15:44", 202501061544, 13, true},  {"2025-01-06 17:00", 202501061700, 14, false},
      {"2025-01-07 05:59", 202501070559, 15, false}, {"2025-01-07 06:30", 202501070630, 16, false}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].datetime);
    EXPECT_EQ(sessions.ends[i].datetime.view(), expected[i].datetime);
    EXPECT_EQ(sessions.ends[i].datetime_i, expected[i].datetime_i);
    EXPECT_EQ(sessions.ends[i].price, expected[i].price);
    EXPECT_EQ(sessions.ends[i].is_day, expected[i].is_day);
  }
  // Bars give ends only, so both searches for a start find nothing, however wide the window.
  EXPECT_TRUE(sessions.starts.empty());
  EXPECT_FALSE(sessions.find_start_in_range(0, 999912312359, true, true));
  EXPECT_FALSE(sessions.find_next_start_after(0, true, true));
  EXPECT_TRUE(SessionBoundaries::from_1m_bars({}).ends.empty());
}

TEST(SessionBoundariesTest, ReadsStoredRowsAndFindsBoundariesByKind) {
  namespace md = models::market_data;
  // The first bar supplies the start time and opening price, the last one the end time and closing
  // price. The other prices are not read, so the rows below leave them at 0.
  const auto row = [](const char* type, const OhlcBar& first, const OhlcBar& last) {
    return md::SessionBoundaryRow{"NK225M",      type,       first.datetime,
                                  last.datetime, first.open, last.close};
  };
  const std::vector<md::SessionBoundaryRow> rows = {
      row("night", bar(17, 0, 200, 0, 0, 0, 5), bar(5, 59, 0, 0, 0, 201, 6)),
      row("day", bar(8, 45, 300, 0, 0, 0), bar(15, 44, 0, 0, 0, 301)),
      row("Day", bar(17, 0, 400, 0, 0, 0), bar(5, 59, 0, 0, 0, 401, 7)),
  };
  const SessionBoundaries sessions = SessionBoundaries::from_db(rows);
  // Each row gives one start and one end at the same index, in the order of the rows.
  ASSERT_EQ(sessions.ends.size(), 3U);
  ASSERT_EQ(sessions.starts.size(), 3U);
  EXPECT_EQ(sessions.ends[1].datetime.view(), "2025-01-06 15:44");
  EXPECT_EQ(sessions.ends[1].price, 301);
  EXPECT_EQ(sessions.starts[1].datetime_i, 202501060845);
  EXPECT_EQ(sessions.starts[1].price, 300);
  EXPECT_FALSE(sessions.ends[0].is_day);
  EXPECT_TRUE(sessions.ends[1].is_day);
  EXPECT_FALSE(sessions.ends[2].is_day);  // only exactly "day" is a day session
  EXPECT_FALSE(sessions.starts[2].is_day);

  // Bounds are inclusive, kinds filter, and the first match in order wins.
  EXPECT_EQ(sessions.find_in_range(202501061544, 202501061544, true, true), &sessions.ends[1]);
  EXPECT_EQ(sessions.find_in_range(202501060000, 202501072359, true, true), &sessions.ends[0]);
  EXPECT_EQ(sessions.find_in_range(202501060000, 202501072359, true, false), &sessions.ends[1]);
  // Starting at 06:00 leaves out the night that ended at 05:59 on the 6th, so the next night,
  // ending on the 7th, is found.
  EXPECT_EQ(sessions.find_in_range(202501060600, 202501072359, false, true), &sessions.ends[2]);
  EXPECT_EQ(sessions.find_in_range(202501060000, 202501072359, false, false), nullptr);
  EXPECT_EQ(sessions.find_start_in_range(202501060845, 202501061700, true, true),
            &sessions.starts[1]);
  EXPECT_EQ(sessions.find_start_in_range(202501060845, 202501061700, false, true),
            &sessions.starts[2]);
  // Strictly after: a start at exactly `after` is not found.
  EXPECT_EQ(sessions.find_next_start_after(202501060845, true, true), &sessions.starts[2]);
  EXPECT_EQ(sessions.find_next_start_after(202501060844, true, true), &sessions.starts[1]);
  EXPECT_EQ(sessions.find_next_start_after(202501060844, false, false), nullptr);
  // The last start is at exactly 17:00, and nothing follows it.
  EXPECT_EQ(sessions.find_next_start_after(202501061700, true, true), nullptr);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::intrabar
