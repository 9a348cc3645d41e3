/*
 * Checks how entry signals on a small hand-made chart become candidate entries, and how such
 * entries become independent trades. Each test takes a fixture, changes a few bars or 1-minute
 * bars, and hands a list of signals to a build method that bundles the columns and calls the
 * function under test. The 1-minute bars reach that function only through intrabar(), so they must
 * be set before it is called. A null intrabar pointer means a run without 1-minute data, and
 * several tests make both runs to show where prices and times differ. TradeRun wraps the same
 * fixture and adds the exit inputs.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/candidates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;

constexpr auto kLong = SignalDirection::Long;
constexpr auto kShort = SignalDirection::Short;

// The tests fill this by position, so the order open, high, low, close matters: swapping two
// doubles would still compile and quietly change what a minute trades through.
struct Minute {
  std::string datetime;
  double open, high, low, close;
};

// Six 30-minute bars from 09:00 around 30000 (open 30000, high 30010, low
// 29990, close 30001); `minutes[i]` are bar i's 1-minute bars, empty by
// default.
struct Fixture {
  // Labels and price columns must keep the same length, since the builder stops the process when
  // they differ. A bar added here needs a value in each column below.
  std::vector<std::string> datetimes = {"2024-11-06 09:00", "2024-11-06 09:30", "2024-11-06 10:00",
                                        "2024-11-06 10:30", "2024-11-06 11:00", "2024-11-06 11:30"};
  std::vector<double> highs = std::vector<double>(6, 30010);
  std::vector<double> lows = std::vector<double>(6, 29990);
  std::vector<double> opens = std::vector<double>(6, 30000);
  std::vector<double> closes = std::vector<double>(6, 30001);
  std::vector<std::vector<Minute>> minutes = std::vector<std::vector<Minute>>(6);
  TradeExitParams params;
  // With a tick of 5, one tick beyond the default range of 29990 to 30010 is 30015 above and 29985
  // below. Those are the prices most expectations rest on.
  Fixture() { params.mintick = 5; }

  // Flattens the minutes of all bars into shared columns, in bar order, and records which slice
  // belongs to which bar. The result is a snapshot: later changes to minutes do not show up in it.
  IntrabarData intrabar() const {
    IntrabarData d;
    for (const auto& bar : minutes) {
      // Taken before the bar's minutes are appended, so it is the index of the bar's first minute
      // in the flat columns.
      const size_t start = d.opens.size();
      for (const Minute& m : bar) {
        d.opens.push_back(m.open);
        d.highs.push_back(m.high);
        d.lows.push_back(m.low);
        d.closes.push_back(m.close);
        d.datetime_i.push_back(zu225_vavivavu::engine::intrabar::datetime_to_i64(m.datetime));
      }
      // The range is half-open. A bar with no minutes still gets one, with start equal to end, so
      // that position i in bar_ranges stays bar i. With two minutes on bar 2 only, the ranges are
      // 0-0, 0-0, 0-2, 2-2, 2-2, 2-2.
      d.bar_ranges.emplace_back(start, d.opens.size());
    }
    return d;
  }

  // The default expiry of 5 reaches the last bar from any signal bar of the chart, so a search is
  // cut short only where a test passes a smaller value.
  std::vector<CandidateEntry> build(const std::vector<EntrySignal>& signals, EntryKind entry_signal,
                                    EntryFill execution, const IntrabarData* intrabar,
                                    std::optional<std::string_view> ir_end = std::nullopt,
                                    uint64_t expiry = 5) const {
    return build_candidate_entries_from_signals(signals,
                                                CandidateInputs{{highs, lows, opens, closes},
                                                                datetimes,
                                                                &params,
                                                                intrabar,
                                                                entry_signal,
                                                                execution,
                                                                expiry,
                                                                ir_end});
  }
};

// The defaults repeat the fixture's usual bar, with the trigger one tick above its high. The
// trigger does not follow the direction: a short made without an explicit trigger also carries
// 30015.
EntrySignal signal(uint64_t bar, SignalDirection direction, double trigger = 30015,
                   bool simultaneous = false) {
  EntrySignal s;
  s.signal_bar_index = bar;
  s.direction = direction;
  s.trigger_price = trigger;
  s.signal_bar_high = 30010;
  s.signal_bar_low = 29990;
  s.simultaneous_break = simultaneous;
  return s;
}

// An id reads sig, the entry signal's number, exec, the execution's number, then the signal's
// position in the input list. Comparing ids therefore shows which signals were dropped as well as
// how many remain.
std::vector<std::string> ids(const std::vector<CandidateEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(CandidateEntries, CloseEntryFillsEveryRecordField) {
  Fixture run;
  // The last minute closes at 30001, the same as the bar, so the expected price agrees with both
  // sources. What the minutes change is the entry time, 10:29 instead of 10:00.
  run.minutes[2] = {{"2024-11-06 10:00", 30000, 30004, 29995, 30002},
                    {"2024-11-06 10:29", 30002, 30006, 29999, 30001}};
  const IntrabarData intrabar = run.intrabar();
  std::vector<EntrySignal> signals;
  for (uint64_t bar = 0; bar < 6; ++bar) {
    signals.push_back(signal(bar, bar % 2 == 0 ? kLong : kShort));
  }
  // The sixth signal moves to bar 2 and gets a high and low that differ from that bar's own 30010
  // and 29990. This separates list position 5 from bar index 2 in the result, and shows that the
  // recorded range comes from the signal and not from the price columns. It also leaves the
  // signals out of bar order.
  signals[5].signal_bar_index = 2;
  signals[5].signal_bar_high = 30030;
  signals[5].signal_bar_low = 29970;
  const auto entries = run.build(signals, EntryKind::HlbandBreakout, EntryFill::Close, &intrabar);
  ASSERT_EQ(entries.size(), 6u);
  // A close fills in the bar's last minute, on the signal bar itself.
  CandidateEntry expected;
  expected.id = "sig1-exec2-5";
  expected.entry_signal = 1;
  expected.entry_execution = 2;
  expected.direction = "short";
  expected.entry_datetime = "2024-11-06 10:29";
  expected.entry_bar_datetime = "2024-11-06 10:00";
  expected.entry_price = 30001;
  expected.trigger_price = 30015;
  expected.entry_on_open = false;
  expected.entry_fill_kind = "bar_close";
  expected.signal_bar_index = 2;
  expected.entry_bar_index = 2;
  expected.signal_bar_high = 30030;
  expected.signal_bar_low = 29970;
  // Comparing the serialized text checks the whole record at once, so a field the builder fills
  // but expected leaves at its default shows up as a difference.
  EXPECT_EQ(json::to_text(entries[5]), json::to_text(expected));
  // Without minutes the bar's own label stands.
  EXPECT_EQ(entries[1].entry_datetime, "2024-11-06 09:30");
  EXPECT_EQ(entries[1].direction, "short");
  EXPECT_EQ(entries[0].direction, "long");
}

TEST(CandidateEntries, CurrentOpenSkipsABarBrokenBothWaysAndKeepsThePositions) {
  Fixture run;
  run.minutes[3] = {{"2024-11-06 10:30", 30000, 30004, 29995, 30002}};
  const IntrabarData intrabar = run.intrabar();
  const std::vector<EntrySignal> signals = {signal(1, kLong), signal(2, kShort, 29985, true),
                                            signal(3, kLong)};
  const auto entries =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::CurrentOpen, &intrabar);
  // The skipped signal leaves a gap in the ids: the third signal keeps position 2 and is not
  // renumbered to 1.
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"sig1-exec5-0", "sig1-exec5-2"}));
  EXPECT_EQ(entries[1].entry_price, 30000);
  EXPECT_EQ(entries[1].entry_datetime, "2024-11-06 10:30");
  EXPECT_EQ(entries[1].entry_fill_kind, "bar_open");
  EXPECT_TRUE(entries[1].entry_on_open);
  // Other executions keep a signal broken both ways.
  EXPECT_EQ(run.build(signals, EntryKind::HlbandBreakout, EntryFill::Close, nullptr).size(), 3u);
}

TEST(CandidateEntries, NextOpenStaysInsideTheBoundOfTheNextOppositeSignal) {
  Fixture run;
  run.opens[3] = 30020;
  run.minutes[3] = {{"2024-11-06 10:30", 30020, 30025, 30015, 30020}};
  const IntrabarData intrabar = run.intrabar();
  // Bar 2 enters at bar 3's open; bar 4 has an opposite signal on its own
  // bar; bar 5 is the last bar.
  const std::vector<EntrySignal> signals = {signal(2, kLong), signal(4, kLong), signal(4, kShort),
                                            signal(5, kLong)};
  const auto entries =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::NextOpen, &intrabar);
  // The bound is inclusive. Signal 0 enters on bar 3, before the opposite signal on bar 4. Signal
  // 1 would enter on bar 5, past the opposite signal on its own bar 4, and is dropped. Signal 2
  // enters on bar 5, exactly where the next opposite signal stands, and is kept. Signal 3 has no
  // bar 6 to enter on.
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"sig1-exec3-0", "sig1-exec3-2"}));
  EXPECT_EQ(entries[0].entry_bar_index, 3u);
  EXPECT_EQ(entries[0].entry_price, 30020);
  EXPECT_EQ(entries[0].entry_datetime, "2024-11-06 10:30");
  EXPECT_EQ(entries[0].entry_bar_datetime, "2024-11-06 10:30");
  EXPECT_EQ(entries[0].entry_fill_kind, "next_bar_open");
  EXPECT_EQ(entries[1].entry_bar_index, 5u);
  // Bar 5 has no minutes, so its own label serves as the entry time.
  EXPECT_EQ(entries[1].entry_datetime, "2024-11-06 11:30");
}

TEST(CandidateEntries, OppositeSideBreakTurnsALongIntoAShort) {
  Fixture run;
  run.lows[2] = 29980;  // one tick below the signal bar's 29990 is 29985
  // The search starts on the bar after the signal, so bar 2 is the first candidate. Its low of
  // 29980 passes 29985, while the default highs of 30010 stay short of 30015.
  const std::vector<EntrySignal> signals = {signal(1, kLong, 30015)};
  const auto exec6 =
      run.build(signals, EntryKind::SignalBarBreak, EntryFill::SignalBarBreakOpposite, nullptr);
  ASSERT_EQ(exec6.size(), 1u);
  EXPECT_EQ(exec6[0].direction, "short");
  // The trigger is carried over from the signal unchanged, even though the fill happened at the
  // other end of the signal bar.
  EXPECT_EQ(exec6[0].trigger_price, 30015);
  EXPECT_EQ(exec6[0].entry_price, 29985);
  EXPECT_EQ(exec6[0].entry_bar_index, 2u);
  EXPECT_EQ(exec6[0].entry_datetime, "2024-11-06 10:00");
  EXPECT_EQ(exec6[0].entry_fill_kind, "sigbar_intrabar");
  // The same side never trades through 30015: no entry within the expiry.
  EXPECT_TRUE(
      run.build(signals, EntryKind::SignalBarBreak, EntryFill::SignalBarBreak, nullptr).empty());
  // Only bar 3 now reaches 30015, which is two bars after the signal. That lets the same data give
  // an entry under the default expiry and none under an expiry of one.
  run.highs[3] = 30020;
  const auto exec4 =
      run.build(signals, EntryKind::SignalBarBreak, EntryFill::SignalBarBreak, nullptr);
  ASSERT_EQ(exec4.size(), 1u);
  EXPECT_EQ(exec4[0].direction, "long");
  EXPECT_EQ(exec4[0].entry_bar_index, 3u);
  EXPECT_EQ(exec4[0].entry_price, 30015);
  // An expiry of one bar ends the search at bar 2.
  EXPECT_TRUE(run.build(signals, EntryKind::SignalBarBreak, EntryFill::SignalBarBreak, nullptr,
                        std::nullopt, 1)
                  .empty());
}

TEST(CandidateEntries, IntrabarEntryTakesTheFirstMinuteThroughTheTrigger) {
  Fixture run;
  run.minutes[1] = {{"2024-11-06 09:30", 29990, 30004, 29985, 30000},
                    {"2024-11-06 09:31", 30000, 30010, 29995, 30008}};
  run.minutes[2] = {{"2024-11-06 10:00", 30000, 30001, 29995, 30000},
                    {"2024-11-06 10:01", 30010, 30012, 30000, 30005}};
  // The minute is labelled 10:31 on purpose: when the trigger is not reached, the entry time must
  // be the bar's 10:30 and not the first minute's label.
  run.minutes[3] = {{"2024-11-06 10:31", 30000, 30001, 29990, 30000}};
  run.minutes[4] = {{"2024-11-06 11:00", 30000, 30005, 29996, 30002}};
  const IntrabarData intrabar = run.intrabar();
  const std::vector<EntrySignal> signals = {
      signal(1, kLong, 30002),    // through 30002 above the open: one tick up
      signal(2, kLong, 30002),    // the second minute opens beyond it
      signal(3, kLong, 30002),    // never reached
      signal(4, kShort, 29997)};  // below the open: one tick down
  const auto entries =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::Intrabar, &intrabar);
  ASSERT_EQ(entries.size(), 4u);
  // The trigger 30002 is off the tick grid. One tick up gives 30007, and 30007 / 5 = 6001.4 rounds
  // to 6001, hence 30005.
  EXPECT_EQ(entries[0].entry_price, 30005);
  EXPECT_EQ(entries[0].entry_datetime, "2024-11-06 09:30");
  EXPECT_EQ(entries[0].entry_fill_kind, "intrabar_break");
  // The first minute's high of 30001 misses 30002 and the second opens at 30010, already beyond
  // it. The fill is that open, with no tick added.
  EXPECT_EQ(entries[1].entry_price, 30010);
  EXPECT_EQ(entries[1].entry_datetime, "2024-11-06 10:01");
  EXPECT_EQ(entries[1].entry_fill_kind, "gap_open");
  EXPECT_TRUE(entries[1].entry_on_open);
  // The bar's own high of 30010 is above the trigger, yet the minutes stop at 30001, so the
  // minutes decide. The signal is still kept, at its raw trigger and without rounding to the grid.
  EXPECT_EQ(entries[2].entry_price, 30002);
  EXPECT_EQ(entries[2].entry_datetime, "2024-11-06 10:30");
  EXPECT_EQ(entries[3].entry_price, 29990);  // round(29992 / 5) * 5
  EXPECT_EQ(entries[3].entry_datetime, "2024-11-06 11:00");
  // Without 1-minute data every entry is at its trigger on its own bar.
  const auto plain = run.build(signals, EntryKind::HlbandBreakout, EntryFill::Intrabar, nullptr);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].entry_price, 30002);
  EXPECT_EQ(plain[0].entry_datetime, "2024-11-06 09:30");
}

TEST(CandidateEntries, OpeningRangeEntryBreaksTheRangeAfterItsEnd) {
  Fixture run;
  // The signal bar's range is 29990 - 30010; the 09:20 minute breaks it
  // inside the range's own window, the 09:31 minute after it.
  run.minutes[0] = {{"2024-11-06 09:20", 30000, 30020, 29995, 30015},
                    {"2024-11-06 09:31", 30005, 30030, 30000, 30025}};
  // This minute's high of 30008 stays inside the range, so the second signal yields nothing. An
  // opening-range entry that finds no break in its minutes is dropped, unlike the band breakout
  // above, which falls back to the trigger.
  run.minutes[1] = {{"2024-11-06 09:40", 30000, 30008, 29995, 30005}};
  const IntrabarData intrabar = run.intrabar();
  const std::vector<EntrySignal> signals = {signal(0, kLong, 30015), signal(1, kLong, 30015)};
  // A missing end and the text 9, which has no colon, give the same entry as 09:30 instead of an
  // error. The optionals are spelled out because a braced list in a range-for needs a single
  // element type.
  for (const std::optional<std::string_view> end :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"09:30"},
        std::optional<std::string_view>{"9"}, std::optional<std::string_view>{""}}) {
    const auto entries =
        run.build(signals, EntryKind::IrBreakout, EntryFill::Intrabar, &intrabar, end);
    ASSERT_EQ(entries.size(), 1u) << (end ? *end : "none");
    EXPECT_EQ(entries[0].id, "sig3-exec1-0");
    EXPECT_EQ(entries[0].entry_price, 30015);
    EXPECT_EQ(entries[0].entry_datetime, "2024-11-06 09:31");
  }
  // With the end moved to 09:15, the 09:20 minute lies after the range and its high of 30020
  // becomes the first break.
  const auto early =
      run.build(signals, EntryKind::IrBreakout, EntryFill::Intrabar, &intrabar, "09:15");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].entry_datetime, "2024-11-06 09:20");
  // Without 1-minute data the entry is at the trigger.
  const auto plain = run.build(signals, EntryKind::IrBreakout, EntryFill::Intrabar, nullptr);
  // The second signal, dropped when minutes were present, now gives an entry too, because there is
  // nothing to test the break against.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].entry_price, 30015);
  EXPECT_EQ(plain[1].entry_datetime, "2024-11-06 09:30");
}

TEST(CandidateEntries, NoSignalsNoEntries) {
  const Fixture run;
  EXPECT_TRUE(run.build({}, EntryKind::HlbandBreakout, EntryFill::Intrabar, nullptr).empty());
  // Columns and labels of length zero agree with each other, so an empty chart passes the length
  // check and simply gives no entries.
  const std::vector<double> none;
  const std::vector<std::string> no_labels;
  EXPECT_TRUE(build_candidate_entries_from_signals({}, CandidateInputs{{none, none, none, none},
                                                                       no_labels,
                                                                       &run.params,
                                                                       nullptr,
                                                                       EntryKind::HlbandBreakout,
                                                                       EntryFill::NextOpen,
                                                                       5,
                                                                       std::nullopt})
                  .empty());
}

TEST(CandidateEntriesDeathTest, SignalsOutsideTheBarsStopTheProcess) {
  const Fixture run;
  // The bars are numbered 0 to 5, so 6 is the first index past the end.
  EXPECT_DEATH(run.build({signal(6, kLong)}, EntryKind::HlbandBreakout, EntryFill::Close, nullptr),
               "outside the bars");
  std::vector<std::string> short_labels = run.datetimes;
  short_labels.pop_back();
  // The signal list is empty here, which shows that the lengths are checked even when there is
  // nothing to build.
  EXPECT_DEATH(build_candidate_entries_from_signals(
                   {}, CandidateInputs{{run.highs, run.lows, run.opens, run.closes},
                                       short_labels,
                                       &run.params,
                                       nullptr,
                                       EntryKind::HlbandBreakout,
                                       EntryFill::Close,
                                       5,
                                       std::nullopt}),
               "differ in length");
}

// ---------------------------------------------------------------------------
// Unprojected independent trades

struct TradeRun {
  Fixture f;
  // Both pointers stay null in these tests, so neither session limits nor band values take part in
  // the exits.
  const SessionBoundaries* sessions = nullptr;
  const HlBandValues* band = nullptr;

  // Uses a fixed expiry of 5 and no opening-range end; what the tests vary is the signals, the
  // entry mode, the minutes and whether an opposite signal closes a trade.
  std::vector<TradeDetail> build(const std::vector<EntrySignal>& signals, EntryKind entry_signal,
                                 EntryFill execution, const IntrabarData* intrabar,
                                 bool use_reverse_signal) const {
    return build_independent_trades_from_signals(
        signals,
        CandidateInputs{{f.highs, f.lows, f.opens, f.closes},
                        f.datetimes,
                        &f.params,
                        intrabar,
                        entry_signal,
                        execution,
                        5,
                        std::nullopt},
        CandidateExits{sessions, band, false, use_reverse_signal});
  }
};

TEST(IndependentTrades, CloseEntryExitsFromTheNextBarOn) {
  TradeRun run;
  // The entry at 30001 puts the stop at 29991. The default low of 29990 would already hit it,
  // which is why bar 2's low has to be raised to 29995.
  run.f.params.stop_loss = 10;
  // Bar 1 itself trades through the stop below its close of 30001 before
  // closing, bar 2 stays above it, bar 3 trades through it again.
  run.f.lows[1] = 29980;
  run.f.lows[2] = 29995;
  run.f.lows[3] = 29985;
  run.f.highs[3] = 30012;
  run.f.minutes[1] = {{"2024-11-06 09:30", 30000, 30002, 29980, 29990},
                      {"2024-11-06 09:59", 29990, 30003, 29995, 30001}};
  run.f.minutes[2] = {{"2024-11-06 10:00", 30001, 30005, 29995, 30000}};
  run.f.minutes[3] = {{"2024-11-06 10:30", 30000, 30012, 29985, 29990}};
  const IntrabarData intrabar = run.f.intrabar();
  const std::vector<EntrySignal> signals = {signal(1, kLong)};
  // Both runs must give the same trade apart from the entry time. The cast is needed because a
  // bare nullptr has a different type from &intrabar, and the list would then have no common
  // element type.
  for (const IntrabarData* minutes : {&intrabar, static_cast<const IntrabarData*>(nullptr)}) {
    const auto trades =
        run.build(signals, EntryKind::HlbandBreakout, EntryFill::Close, minutes, true);
    ASSERT_EQ(trades.size(), 1u);
    const TradeDetail& t = trades[0];
    EXPECT_EQ(t.entry_datetime, minutes ? "2024-11-06 09:59" : "2024-11-06 09:30");
    EXPECT_EQ(t.entry_bar_datetime, "2024-11-06 09:30");
    EXPECT_EQ(t.entry_price, 30001);
    EXPECT_EQ(t.exit_bar_datetime, "2024-11-06 10:30");
    EXPECT_EQ(t.exit_price, 29991);
    EXPECT_EQ(t.exit_reason, "stop_loss");
    // Counted from bar to bar: entry on bar 1 and exit on bar 3 make 2.
    EXPECT_EQ(t.bars_held, 2);
    EXPECT_EQ(t.profit, -10);
    // The exit bar counts with its full high here, 30012 - 30001 = 11, whether or not minutes are
    // given.
    EXPECT_EQ(t.range, 11);  // bar 3's high of 30012
    EXPECT_EQ(t.entry_fill_kind, "bar_close");
    EXPECT_EQ(t.source_signal_index, 0u);
  }
  const TradeDetail with_minutes =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::Close, &intrabar, true)[0];
  EXPECT_EQ(with_minutes.exit_datetime, "2024-11-06 10:30");
  EXPECT_EQ(with_minutes.exit_fill_kind, "stop_intrabar");
  // From the entry minute on, the exit minute only at the exit price.
  EXPECT_EQ(with_minutes.mfe, 4);
  EXPECT_EQ(with_minutes.mae, 10);
  EXPECT_FALSE(with_minutes.debug);
  EXPECT_FALSE(with_minutes.unit_results);
  EXPECT_FALSE(with_minutes.entry_datetime_1s);
  EXPECT_FALSE(with_minutes.entry_datetime_i14);
}

TEST(IndependentTrades, EverySignalTradesAloneAndOnlyTheReverseFlagBoundsThem) {
  TradeRun run;
  // The last two signals are identical. Both must come back as separate trades, so nothing merges
  // duplicates or waits for an open position to close.
  const std::vector<EntrySignal> signals = {signal(1, kLong, 30002), signal(2, kShort, 29998),
                                            signal(3, kLong, 30002), signal(3, kLong, 30002)};
  const auto held =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::Intrabar, nullptr, false);
  ASSERT_EQ(held.size(), 4u);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].source_signal_index, i);
    EXPECT_EQ(held[i].exit_reason, "data_end") << i;
    EXPECT_EQ(held[i].exit_bar_datetime, "2024-11-06 11:30") << i;
    EXPECT_EQ(held[i].exit_price, 30001) << i;
  }
  EXPECT_EQ(held[1].direction, "short");
  // A short earns entry minus exit, which makes this a loss of 3.
  EXPECT_EQ(held[1].profit, 29998 - 30001);
  // With the flag the next opposite signal closes a trade at its trigger.
  const auto bounded =
      run.build(signals, EntryKind::HlbandBreakout, EntryFill::Intrabar, nullptr, true);
  ASSERT_EQ(bounded.size(), 4u);
  // The long from bar 1 closes on bar 2 at the short's trigger of 29998, and that short closes on
  // bar 3 at 30002. The two longs on bar 3 share a direction, so they do not close each other, and
  // with no short after them they run to the last bar.
  EXPECT_EQ(bounded[0].exit_reason, "reverse_signal");
  EXPECT_EQ(bounded[0].exit_bar_datetime, "2024-11-06 10:00");
  EXPECT_EQ(bounded[0].exit_price, 29998);
  EXPECT_EQ(bounded[1].exit_reason, "reverse_signal");
  EXPECT_EQ(bounded[1].exit_price, 30002);
  EXPECT_EQ(bounded[2].exit_reason, "data_end");
  EXPECT_EQ(bounded[3].exit_reason, "data_end");
}

TEST(IndependentTrades, OppositeSideEntryWatchesTheSignalBarsOtherEnd) {
  TradeRun run;
  // The bar columns keep their defaults of 29990 and 30010, which reach neither 29985 nor 30015.
  // Both the entry and the exit below can therefore come only from the minutes.
  run.f.minutes[2] = {{"2024-11-06 10:00", 29990, 29995, 29980, 29985}};
  run.f.minutes[3] = {{"2024-11-06 10:30", 29990, 30020, 29985, 30010}};
  const IntrabarData intrabar = run.f.intrabar();
  // A later short signal would bound a plain trade; this one holds.
  const std::vector<EntrySignal> signals = {signal(1, kLong), signal(4, kShort)};
  const auto trades = run.build(signals, EntryKind::SignalBarBreak,
                                EntryFill::SignalBarBreakOpposite, &intrabar, true);
  // The second signal gives no trade: its opposite side is a long at 30015, and bar 5, the only
  // bar left, has a high of 30010.
  ASSERT_EQ(trades.size(), 1u);
  const TradeDetail& t = trades[0];
  EXPECT_EQ(t.direction, "short");
  EXPECT_EQ(t.entry_price, 29985);
  EXPECT_EQ(t.entry_datetime, "2024-11-06 10:00");
  // One tick above the signal bar's high of 30010.
  EXPECT_EQ(t.exit_price, 30015);
  EXPECT_EQ(t.exit_fill_kind, "exec6_reverse_intrabar");
  EXPECT_EQ(t.exit_datetime, "2024-11-06 10:30");
  // The short loses the whole signal bar range plus a tick at each end: 20 + 5 + 5 = 30.
  EXPECT_EQ(t.profit, -30);
}

}  // namespace
