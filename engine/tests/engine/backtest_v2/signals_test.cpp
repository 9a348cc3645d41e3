/*
 * Checks how a backtest request becomes a list of entry signals: the entry mode it resolves to,
 * the level series built for that mode, and the detectors or journal records that yield the
 * signals. A test writes extra request fields as JSON text, turns the request into a plan with
 * plan_of(), and runs the plan over columns built from the shared minute fixture. Bar and minute
 * indexes can be checked against each other because the 5-minute columns and the intrabar data
 * come from the same minutes. detect() chains plan, series and inputs for the later tests, so a
 * change in any of these steps can show up there.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/backtest_v2/signals.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/signal/ir_detector.hpp"
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"
#include "zu225_vavivavu/journal.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

using fixtures::minutes;
using fixtures::request;
using signal::SignalDirection;

// Stands for "no index" where a journal candidate has no 1-minute bar. As the largest uint64_t it
// cannot pass a check such as index < bars.size().
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Each row gives request fields and the kind, fill and expiry they must resolve to. An explicit
// zero expiry stays 0 instead of falling back to 5, and kind 4 turns fill 1 into 2 but leaves 3
// alone.
TEST(EntryMode, KindExecutionAndExpiryFromTheRequest) {
  struct Case {
    // Bare JSON members without the outer braces; also printed on failure to identify the row.
    std::string extra;
    uint8_t kind, fill;
    uint64_t expiry;
  };
  const std::vector<Case> cases = {
      // Without an entry signal the older fill code decides; the newer expiry is not read.
      {R"("entry_expiry":9,"entry_method":2)", 1, 2, 5},
      {R"("entry_method":1)", 1, 1, 5},
      // The indicator entry never fills inside its bar.
      {R"("entry_signal":4,"entry_execution":1)", 4, 2, 5},
      {R"("entry_signal":4)", 4, 2, 5},
      {R"("entry_signal":4,"entry_execution":3)", 4, 3, 5},
      {R"("entry_signal":3)", 3, 1, 5},
      {R"("entry_signal":6,"entry_execution":2,"entry_expiry":7)", 6, 2, 7},
      {R"("entry_signal":17,"entry_expiry":0)", 17, 1, 0},
      // A code without a name keeps its number.
      {R"("entry_signal":9,"entry_execution":7)", 9, 7, 5},
  };
  for (const Case& c : cases) {
    // The raw codes go through the same enum conversions for every row, so unnamed codes such as 9
    // and 7 are still compared by number.
    const EntryMode expected{models::backtest::entry_kind_of(c.kind),
                             models::backtest::entry_fill_of(c.fill), c.expiry};
    EXPECT_EQ(entry_mode(request(c.extra)), expected) << c.extra;
  }
}

// The columns stay the same for all rows, so only the plan decides which optionals are filled.
// Enabling pb adds peaks and bottoms to the band of the default kind rather than replacing it.
TEST(SignalSeries, EachKindGetsOnlyTheSeriesItReads) {
  struct Case {
    std::string extra;
    bool band, peaks, ir;
  };
  const std::vector<Case> cases = {
      {"", true, false, false},
      {R"("pb_enabled":true)", true, true, false},
      {R"("entry_signal":2)", true, false, false},
      {R"("entry_signal":3)", false, false, true},
      {R"("entry_signal":4)", false, false, false},
      {R"("entry_signal":5)", false, true, false},
      {R"("entry_signal":6)", false, false, false},
      {R"("entry_signal":7)", true, false, false},
      {R"("entry_signal":11)", true, false, false},
      {R"("entry_signal":13)", false, false, true},
      {R"("entry_signal":15)", false, true, false},
      {R"("entry_signal":16)", true, true, false},
      {R"("entry_signal":18,"pb_enabled":true)", true, true, false},
  };
  const RunColumns columns = make_run_columns(minutes(), 5, false, nullptr);
  for (const Case& c : cases) {
    const BacktestRequest req = request(c.extra);
    const SignalSeries s = signal_series(plan_of(req), columns.highs, columns.lows, minutes());
    EXPECT_EQ(s.hl_band.has_value(), c.band) << c.extra;
    EXPECT_EQ(s.peaks_bottoms.has_value(), c.peaks) << c.extra;
    EXPECT_EQ(s.ir_levels.has_value(), c.ir) << c.extra;
  }
  // No 1-minute source, no IR levels.
  const BacktestRequest ir = request(R"("entry_signal":13)");
  // Kind 13 did get levels in the table above with the same columns, so the absent minutes alone
  // make the difference here.
  EXPECT_FALSE(signal_series(plan_of(ir), columns.highs, columns.lows, std::nullopt).ir_levels);
}

TEST(IrLevelArrays, EachBarGetsTheRangeTheDetectorJudgesItBy) {
  IrLevelsByDate levels;
  // The high comes first, then the low.
  levels["2024-11-05"] = {38'100, 37'900};
  levels["2024-11-06"] = {38'500, 38'200};
  const std::vector<std::string> labels = {
      "2024-11-06 09:00",  // inside the window: no range yet
      "2024-11-06 09:30",  // ends after the window: its own date's
      "2024-11-06 03:00",  // night session: the day before's
      "2024-11-06",        // no time
      "2024-11-07 10:00",  // its date has no range
  };
  // With 5-minute bars the 09:30 label runs to 09:35, past the window end, and so gets 38'500 and
  // 38'200. The 03:00 bar carries the date 11-06 but takes 38'100 and 37'900 from 11-05.
  const auto [highs, lows] = build_ir_level_arrays(labels, levels, 5, "09:30");
  // A bar without a range keeps an empty slot, so position i in both arrays still belongs to label
  // i.
  ASSERT_EQ(highs.size(), labels.size());
  ASSERT_EQ(lows.size(), labels.size());
  EXPECT_FALSE(highs[0]);
  EXPECT_EQ(highs[1], 38'500);
  EXPECT_EQ(lows[1], 38'200);
  EXPECT_EQ(highs[2], 38'100);
  EXPECT_EQ(lows[2], 37'900);
  EXPECT_FALSE(highs[3]);
  EXPECT_FALSE(lows[3]);
  EXPECT_FALSE(highs[4]);
  // Every bar as resolve_ir_for_bar() resolves it, an unreadable end as 09:30.
  const auto [same_highs, same_lows] = build_ir_level_arrays(labels, levels, 5, "x");
  EXPECT_EQ(same_highs, highs);
  EXPECT_EQ(same_lows, lows);
}

// The fixture's 5-minute parents with their minutes.
struct Parents {
  // Must stay declared before intrabar: members are initialised in declaration order, and the next
  // initialiser reads columns.bars.
  RunColumns columns = make_run_columns(minutes(), 5, false, nullptr);
  IntrabarData intrabar = IntrabarData::build(columns.bars, minutes());
};

TEST(TradeJournalCandidates, PlacesEachCandidateOnItsMinuteAndParent) {
  const Parents p;
  const size_t minute = 100;
  // datetime_i holds date, hour and minute as 12 digits; multiplying by 100 appends zero seconds,
  // so 202411051600 becomes 20241105160000. Adding 12 then means 12 seconds into that minute.
  const int64_t at = p.intrabar.datetime_i[minute] * 100;
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  // The record the journal service hands over is the request's own.
  journal::JournalCandidate on_minute{7, 38'005, at + 12, true, true};
  // The fourth value picks the side, true for Long. The last one comes out inverted: true here
  // gives minute_only false below, and false in the next record gives true.
  entries->push_back(on_minute);
  // 16:00 lies between the sessions: no 1-minute bar.
  entries->push_back({8, 38'000, 20241105160000, false, false});

  const std::vector<JournalEntrySignal> located =
      trade_journal_candidates(entries.get(), &p.intrabar);
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].minute_index, minute);
  EXPECT_EQ(located[0].entry_time_i14, at + 12);
  EXPECT_FALSE(located[0].minute_only);
  const EntrySignal& s = located[0].signal;
  // The range is half-open: first belongs to the parent bar and second is one past its last
  // minute, hence LE on one side and LT on the other.
  const auto& range = p.intrabar.bar_ranges[s.signal_bar_index];
  EXPECT_LE(range.first, minute);
  EXPECT_LT(minute, range.second);
  EXPECT_EQ(s.direction, SignalDirection::Long);
  // A candidate has one price and no bar of its own, so trigger, high, low and break level all
  // take that price.
  EXPECT_EQ(s.trigger_price, 38'005);
  EXPECT_EQ(s.signal_bar_high, 38'005);
  EXPECT_EQ(s.signal_bar_low, 38'005);
  EXPECT_EQ(s.break_level, 38'005);
  EXPECT_FALSE(s.simultaneous_break);

  // A candidate without a minute is kept, not dropped, with both indexes set to the marker. Code
  // that reads bars by these indexes has to test for it first.
  EXPECT_EQ(located[1].minute_index, kAllOnes);
  EXPECT_EQ(located[1].signal.signal_bar_index, kAllOnes);
  EXPECT_EQ(located[1].signal.direction, SignalDirection::Short);
  EXPECT_TRUE(located[1].minute_only);

  EXPECT_TRUE(trade_journal_candidates(nullptr, &p.intrabar).empty());
  EXPECT_TRUE(trade_journal_candidates(entries.get(), nullptr).empty());
}

// Three signals meet two times. The third has no partner, and the second falls at 16:00:05 where
// no 1-minute bar exists, so only the first remains. Journal candidates behave differently and
// keep their place.
TEST(LocateSignalsOnMinutes, DropsSignalsWithoutAMinuteAndPairsUpToTheShorterList) {
  const Parents p;
  EntrySignal a;
  a.signal_bar_index = 3;
  EntrySignal b = a;
  b.signal_bar_index = 4;
  const std::vector<EntrySignal> signals = {a, b, a};
  // The 30 seconds are ignored when looking up minute 10 but are kept in entry_time_i14.
  const std::vector<int64_t> times = {p.intrabar.datetime_i[10] * 100 + 30, 20241105160005};
  const std::vector<JournalEntrySignal> located =
      locate_signals_on_minutes(signals, times, p.intrabar);
  ASSERT_EQ(located.size(), 1u);
  EXPECT_EQ(located[0].minute_index, 10u);
  EXPECT_EQ(located[0].entry_time_i14, times[0]);
  EXPECT_EQ(located[0].signal, a);
  EXPECT_FALSE(located[0].minute_only);
  EXPECT_TRUE(locate_signals_on_minutes(signals, {}, p.intrabar).empty());
}

// Runs the whole chain for one request. DetectInputs holds plain pointers, so series, p and req
// must outlive the detect_entry_signals() call. Passing with_intrabar as false hands over a null
// intrabar pointer, and a request without journal records gives a null candidate pointer.
EntrySignals detect(const BacktestRequest& req, const Parents& p, bool with_intrabar = true,
                    std::optional<std::string_view> start = std::nullopt) {
  const RunPlan plan = plan_of(req);
  const SignalSeries series = signal_series(plan, p.columns.highs, p.columns.lows, minutes());
  DetectInputs in;
  in.series = &series;
  in.intrabar = with_intrabar ? &p.intrabar : nullptr;
  in.trade_start = start;
  in.journal_candidates = req.journal_candidates.get();
  return detect_entry_signals(plan, p.columns, in);
}

TEST(DetectEntrySignals, KindsWithoutTheirInputsDetectNothing) {
  const Parents p;
  // 1440 minutes make one bar per day.
  const RunColumns day = make_run_columns(minutes(), 1440, false, nullptr);
  const IntrabarData day_intrabar = IntrabarData::build(day.bars, minutes());
  {
    // A day bar has no time of day to enter at, even with intrabar data.
    const BacktestRequest req = request(R"("entry_signal":7,"timed_entry_time":"10:00")", 1440);
    DetectInputs in;
    in.intrabar = &day_intrabar;
    EXPECT_TRUE(detect_entry_signals(plan_of(req), day, in).signals.empty());
  }
  // The time is valid this time; the missing intrabar data alone empties the result.
  EXPECT_TRUE(
      detect(request(R"("entry_signal":7,"timed_entry_time":"10:00")"), p, false).signals.empty());
  EXPECT_TRUE(detect(request(R"("entry_signal":7)"), p).signals.empty());
  EXPECT_TRUE(detect(request(R"("entry_signal":17)"), p).signals.empty());
  EXPECT_TRUE(detect(request(R"("entry_signal":4)"), p).signals.empty());
  {
    const BacktestRequest req = request(R"("entry_signal":3)");
    DetectInputs in;  // no IR levels
    EXPECT_TRUE(detect_entry_signals(plan_of(req), p.columns, in).signals.empty());
  }
}

TEST(DetectEntrySignals, EachKindRunsItsDetector) {
  const Parents p;
  // The HL band moves with every new extreme, so its pullbacks are rare
  // (kind 11); the other detectors fire within four days.
  for (const std::string kind : {"1", "3", "5", "6", "13", "15"}) {
    const EntrySignals s = detect(request(R"("entry_signal":)" + kind), p);
    EXPECT_FALSE(s.signals.empty()) << kind;
    // These two optionals are filled for the timed and journal kinds tested further down; the
    // price detectors leave them empty.
    EXPECT_FALSE(s.timed);
    EXPECT_FALSE(s.located);
    for (const EntrySignal& e : s.signals) ASSERT_LT(e.signal_bar_index, p.columns.bars.size());
  }
  // Only the exact text turns the structure-preserving anchor on.
  const auto candle = [&](const std::string& anchor) {
    return detect(request(R"("entry_signal":6,"candle_break_valid_bars":3,)"
                          R"("candle_break_anchor_update":")" +
                          anchor + R"(")"),
                  p)
        .signals;
  };
  // The match is case-sensitive: a capital P gives the same signals as an unknown word. The next
  // check shows that the exact text does change them, so the equality is not trivially true.
  EXPECT_EQ(candle("Preserve_structure"), candle("other"));
  EXPECT_NE(candle("preserve_structure"), candle("other"));
}

TEST(DetectEntrySignals, TimedEntriesAreLongUnlessExactlyShort) {
  const Parents p;
  // The direction text is appended after the entry time, so it has to begin with a comma.
  const auto sides = [&](const std::string& direction) {
    const EntrySignals s =
        detect(request(R"("entry_signal":7,"timed_entry_time":"10:00")" + direction), p);
    EXPECT_TRUE(s.timed);
    // timed runs parallel to signals, one element for each; the fallback to 0 avoids reading an
    // empty optional if the check above failed.
    EXPECT_EQ(s.signals.size(), s.timed ? s.timed->size() : 0);
    std::vector<SignalDirection> out;
    for (const EntrySignal& e : s.signals) out.push_back(e.direction);
    return out;
  };
  const std::vector<SignalDirection> upper = sides(R"(,"timed_entry_direction":"Short")");
  // Stops the test on an empty list, which would let the loop below pass without checking
  // anything.
  ASSERT_EQ(upper.size(), 4u);  // one a day
  for (SignalDirection d : upper) EXPECT_EQ(d, SignalDirection::Long);
  for (SignalDirection d : sides(R"(,"timed_entry_direction":"short")")) {
    EXPECT_EQ(d, SignalDirection::Short);
  }
}

TEST(DetectEntrySignals, JournalCandidatesAreTheSignals) {
  const Parents p;
  BacktestRequest req = request(R"("entry_signal":17)");
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  entries->push_back({1, 38'000, p.intrabar.datetime_i[50] * 100, true, false});
  entries->push_back({2, 38'000, 20241105160000, false, false});
  // The records are attached to the request object directly, not through its JSON text, which is
  // why req is not const.
  req.journal_candidates = entries;
  const EntrySignals s = detect(req, p);
  ASSERT_TRUE(s.located);
  ASSERT_EQ(s.located->size(), 2u);
  ASSERT_EQ(s.signals.size(), 2u);
  // signals repeats the signal part of located in the same order, so one index serves both lists.
  EXPECT_EQ(s.signals[0], (*s.located)[0].signal);
  EXPECT_EQ(s.signals[1].signal_bar_index, kAllOnes);
}

// Compares the full chain with a direct detector call on the same series, where the reset bar is
// the only thing that varies.
TEST(DetectEntrySignals, PullbackStartsAtTheTradingStart) {
  const Parents p;
  const BacktestRequest req = request(R"("entry_signal":15)");
  const SignalSeries series =
      signal_series(plan_of(req), p.columns.highs, p.columns.lows, minutes());
  // Reads peaks_bottoms without a check, which relies on kind 15 having that series built.
  const auto direct = [&](uint64_t reset) {
    return signal::pullback_detector::detect_pullback_signals(
        {p.columns.highs, p.columns.lows, p.columns.opens, p.columns.closes},
        {series.peaks_bottoms->last_peak, series.peaks_bottoms->last_bottom, 3, 0.0, 5.0,
         signal::pullback_detector::InnerCloses{p.intrabar.closes, p.intrabar.bar_ranges}, reset,
         signal::pullback_detector::MovedLevel::Resets});
  };
  // Compares text, which sorts by time for this date format. The bare date sorts before
  // "2024-11-07 10:00", so the loop stops at the first bar on or after that day; the fixture must
  // contain one.
  uint64_t first_of_day = 0;
  while (p.columns.datetimes[first_of_day] < "2024-11-07") ++first_of_day;
  EXPECT_TRUE(detect(req, p, true, "2024-11-07").signals == direct(first_of_day));
  EXPECT_TRUE(detect(req, p).signals == direct(0));
  // A start after the last bar counts as no start.
  EXPECT_TRUE(detect(req, p, true, "2030-01-01").signals == direct(0));
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
