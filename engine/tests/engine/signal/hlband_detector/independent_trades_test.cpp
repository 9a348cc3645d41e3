/*
 * Runs the independent-trade builder on small hand-made markets and compares the trades, reject
 * counts, pass marks and debug texts with values worked out by hand. A test fills a Market with
 * parent bars and their minutes, adds signals and exit settings to a TradeRun, and calls inputs()
 * to wire them into the builder's argument struct. Since that struct holds pointers into the
 * TradeRun, everything it refers to has to stay alive and in place until the last call that uses
 * it. Further tests use larger seeded or patterned markets, where two ways of getting the same
 * trades are compared with each other rather than with fixed numbers.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::engine::intrabar::datetime_to_i64;
using zu225_vavivavu::engine::intrabar::SessionEnd;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
using zu225_vavivavu::models::backtest::entry_fill_of;
using zu225_vavivavu::models::backtest::entry_kind_of;
using zu225_vavivavu::models::backtest::EntryDiagnostics;
using zu225_vavivavu::models::backtest::RejectStage;
using zu225_vavivavu::models::backtest::TradeSide;
namespace stats = zu225_vavivavu::engine::stats;
namespace ct = zu225_vavivavu::platform::civil_time;

struct Ohlc {
  double o, h, l, c;
};

// Splits a minute of the day into hour and minute on one fixed date, so 551 gives "2024-11-06
// 09:11". There is no roll-over to the next day: 1440 would print as 24:00, so callers have to
// stay below it when the label must be a real time.
std::string minute_text(int minute_of_day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-11-06 %02d:%02d", minute_of_day / 60, minute_of_day % 60);
  return buf;
}

// One trading morning of 2024-11-06 from 09:00: parent bars of five
// 1-minute bars each, built minute by minute.
struct Market {
  // The minute series and the parent series describe the same prices twice. A test that edits a
  // low or a high by hand has to change both, as the builder is given both levels.
  IntrabarData ib;
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  // Runs on across parent() calls, so bars follow each other without gaps: with the start of 540,
  // bar n begins at 09:00 plus 5n minutes and its minutes sit at indices 5n to 5n+4. The expected
  // times in the tests rest on this.
  int next_minute = 9 * 60;

  // Appends one parent bar made of `minutes` (padded to five with flat
  // minutes at the last close).
  void parent(std::vector<Ohlc> minutes) {
    // The list is taken by value because it is padded here. An empty list becomes five minutes at
    // 30000. A list longer than five is not cut, which would shift the index arithmetic for the
    // bars after it.
    while (minutes.size() < 5) {
      const double c = minutes.empty() ? 30000 : minutes.back().c;
      minutes.push_back({c, c, c, c});
    }
    // Taken before the minutes are appended, so that it is the index of this bar's first minute.
    // Together with the size after the loop it forms a half-open range, such as {5, 10} for the
    // second bar.
    const size_t start = ib.opens.size();
    // The parent bar carries the label of its first minute, so it has to be written before the
    // loop moves next_minute on.
    datetimes.push_back(minute_text(next_minute));
    double h = minutes.front().h, l = minutes.front().l;
    for (const Ohlc& m : minutes) {
      const std::string text = minute_text(next_minute++);
      ib.opens.push_back(m.o);
      ib.highs.push_back(m.h);
      ib.lows.push_back(m.l);
      ib.closes.push_back(m.c);
      ib.datetime_i.push_back(datetime_to_i64(text));
      h = std::max(h, m.h);
      l = std::min(l, m.l);
    }
    ib.bar_ranges.emplace_back(start, ib.opens.size());
    opens.push_back(minutes.front().o);
    highs.push_back(h);
    lows.push_back(l);
    closes.push_back(minutes.back().c);
  }
  void flat(int count, double price = 30000) {
    // One minute is enough per bar, since parent() repeats its close for the other four. With
    // open, high, low and close equal, such bars touch no stop or target away from their price.
    for (int i = 0; i < count; ++i) parent({{price, price, price, price}});
  }
};

EntrySignal signal_at(uint64_t bar, SignalDirection d, double trigger = 30000,
                      double level = 30000) {
  // The signal bar's high and low are fixed at 30010 and 29990 whatever the market holds. Tests
  // that trade or print these levels rely on the numbers here and not on the bar at
  // signal_bar_index.
  EntrySignal s;
  s.signal_bar_index = bar;
  s.direction = d;
  s.trigger_price = trigger;
  s.break_level = level;
  s.signal_bar_high = 30010;
  s.signal_bar_low = 29990;
  return s;
}

constexpr auto kLong = SignalDirection::Long;
constexpr auto kShort = SignalDirection::Short;

struct TradeRun {
  Market market;
  std::vector<EntrySignal> signals;
  TradeExitParams params;
  // Tests may set fields here before or after inputs(), except the ones that inputs() itself
  // assigns, which the next call overwrites.
  IndependentTradeInputs in;

  // The tick is kept twice, here for the exits and in inputs() for the entries. Both have to stay
  // at 5, because expected prices such as 30015, one tick above 30010, are built on it.
  TradeRun() { params.mintick = 5; }

  // Inputs over the current market and signals, next-open entries unless
  // changed.
  IndependentTradeInputs& inputs() {
    // Has to run again after signals or market vectors are replaced or grown, which is why tests
    // call it after their setup. It only refreshes the wiring, so settings such as the side or the
    // filters survive a second call.
    in.signals = signals;
    in.highs = market.highs;
    in.lows = market.lows;
    in.opens = market.opens;
    in.closes = market.closes;
    in.datetimes = market.datetimes;
    // A pointer to the member, so later changes to params reach the next build without another
    // inputs() call; several tests depend on that. It also means that a TradeRun must not be moved
    // or copied between inputs() and the build, as the pointer would still name the old object.
    in.exit_params = &params;
    in.intrabar = &market.ib;
    // Only the kind that stands for 0 is replaced. A test that chose another kind before calling
    // inputs(), as the indicator and signal-bar-break tests do, keeps it.
    if (in.entry_signal == entry_kind_of(0)) in.entry_signal = EntryKind::HlbandBreakout;
    in.mintick = 5;
    return in;
  }
};

TradeRun next_open_run() {
  TradeRun r;
  // Returned before inputs() has run, so no pointer into the local object exists yet when it is
  // handed to the caller.
  r.in.entry_execution = EntryFill::NextOpen;
  return r;
}

// The time is a number made of its digits, year first: 20241106091101 is 2024-11-06 09:11:01.
// Dropping the last two digits gives the key of the minute the second belongs to.
Bar1s second_at(int64_t i14, double o, double h, double l, double c) {
  Bar1s b;
  b.datetime_i = i14;
  b.open = o;
  b.high = h;
  b.low = l;
  b.close = c;
  return b;
}

Bars1sSource source_of(std::vector<Bar1s> seconds) {
  auto built = Bars1sSource::from_bars(std::move(seconds));
  // A function that returns a value cannot use the ASSERT_ macros, which return nothing, so the
  // check here is an EXPECT_ that marks the test as failed and goes on.
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// ---------------------------------------------------------------------------
// Start of the call and the entry filters

TEST(IndependentTrades, NothingToTradeOnlyCountsTheSignals) {
  TradeRun r = next_open_run();
  r.market.flat(4);
  EntryDiagnostics diag;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.inputs(), &diag).empty());
  EXPECT_EQ(diag.funnel.signals_detected, 0u);

  r.signals = {signal_at(0, kLong), signal_at(1, kShort)};
  // Four bars that hold no minutes, as each range is empty. The signals are still counted, but
  // with nothing to walk there are neither trades nor ledger rows.
  IntrabarData no_minutes;
  no_minutes.bar_ranges.assign(4, {0, 0});
  // inputs() runs again because signals was just replaced, and the minutes are swapped afterwards
  // since it would otherwise set them back to the market's own.
  r.inputs().intrabar = &no_minutes;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &diag).empty());
  EXPECT_EQ(diag.funnel.signals_detected, 2u);
  EXPECT_TRUE(diag.rows.empty());
}

TEST(IndependentTrades, PeriodBoundsCountWithoutLedgerRows) {
  TradeRun r = next_open_run();
  r.market.flat(6);
  r.signals = {signal_at(1, kLong)};  // enters at 09:10
  EntryDiagnostics diag;
  // The bound is a day after the entry, so the signal falls away. Period exclusions show up in the
  // funnel alone and leave no row, unlike the stage rejections tested further down.
  r.inputs().first_minute = datetime_to_i64("2024-11-07 00:00");
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &diag).empty());
  EXPECT_EQ(diag.funnel.excluded_out_of_period, 1u);
  EXPECT_EQ(diag.funnel.excluded_insufficient_data, 0u);
  EXPECT_TRUE(diag.rows.empty());

  // At or after the requested start, the entry only lacked warm-up data.
  EntryDiagnostics warm;
  // Equal to the entry minute on purpose, which pins the boundary: an entry exactly at the
  // requested start already counts as lacking data rather than as out of period. The same
  // first_minute is still in force.
  warm.requested_start_minute = datetime_to_i64("2024-11-06 09:10");
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &warm).empty());
  EXPECT_EQ(warm.funnel.excluded_insufficient_data, 1u);
  EXPECT_EQ(warm.funnel.excluded_out_of_period, 0u);
  EXPECT_TRUE(warm.rows.empty());

  // The end bound covers the whole last day; an earlier one excludes.
  r.in.first_minute = datetime_to_i64("2024-11-06 00:00");
  // Minute keys compare as digit numbers, so 99:99 sorts after 23:59 of the same day and before
  // the next date. It is a bound and never the time of a bar.
  r.in.last_minute = datetime_to_i64("2024-11-06 99:99");
  EXPECT_EQ(build_v2_independent_trades_inner(r.in, nullptr).size(), 1u);
  r.in.last_minute = datetime_to_i64("2024-11-05 99:99");
  EntryDiagnostics late;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &late).empty());
  EXPECT_EQ(late.funnel.excluded_out_of_period, 1u);
  EXPECT_TRUE(late.rows.empty());
}

TEST(IndependentTrades, EntryOnTheEndDateAt2359Passes) {
  TradeRun r;
  // Starts at 23:55 so that the bar's fifth minute is 23:59, the last one that minute_text can
  // label on this date. Only that minute rises above the level of 30000, which forces the entry
  // into it.
  r.market.next_minute = 23 * 60 + 55;
  r.market.parent({{30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30020, 30000, 30010}});
  r.signals = {signal_at(0, kLong, 30005, 30000)};
  r.inputs().last_minute = datetime_to_i64("2024-11-06 99:99");
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_datetime, "2024-11-06 23:59");
}

TEST(IndependentTrades, StageRejectionsAreLedgered) {
  TradeRun r = next_open_run();
  r.market.flat(4);
  // Execution 6 takes the other side: a long signal makes a short trade.
  r.signals = {signal_at(0, kLong)};
  // Replaces the next-open execution that next_open_run() chose. The call to inputs() leaves this
  // field alone, so the order of the two does not matter.
  r.inputs().entry_execution = EntryFill::SignalBarBreakOpposite;
  r.in.side = TradeSide::LongOnly;
  r.in.entry_expiry = 3;
  r.market.highs[1] = 30000;
  r.market.lows[1] = 29900;
  // Bar 0 owns minutes 0 to 4, so index 5 is the first minute of bar 1. The parent low was lowered
  // to the same price just above to keep the two series in step.
  r.market.ib.lows[5] = 29900;  // bar 1 breaks the signal bar's low
  EntryDiagnostics diag;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &diag).empty());
  EXPECT_EQ(diag.funnel.excluded_trade_direction, 1u);
  ASSERT_EQ(diag.rows.size(), 1u);
  // The side filter looks at the trade and not at the signal: the signal is long, yet LongOnly
  // rejects it because the resulting trade is short. ShortOnly then lets the same entry through.
  EXPECT_EQ(diag.rows[0].stage, RejectStage::TradeDirection);
  EXPECT_EQ(diag.rows[0].direction, "short");
  r.in.side = TradeSide::ShortOnly;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].direction, "short");
  EXPECT_EQ(trades[0].entry_price, 29995);

  // A next-open entry after the last bar is out of range.
  TradeRun end = next_open_run();
  end.market.flat(3);
  // Bar 2 is the last of three, so the open it would enter on does not exist. This does leave a
  // ledger row, in contrast to the period bounds.
  end.signals = {signal_at(2, kLong)};
  EntryDiagnostics out;
  EXPECT_TRUE(build_v2_independent_trades_inner(end.inputs(), &out).empty());
  EXPECT_EQ(out.funnel.rejected_out_of_range, 1u);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].stage, RejectStage::OutOfRange);

  // Time of day, weekday (2024-11-06 is a Wednesday).
  TradeRun f = next_open_run();
  f.market.flat(4);
  f.signals = {signal_at(0, kLong), signal_at(1, kLong)};
  // A window of a single minute with both ends included. The signal on bar 0 enters at 09:05 and
  // passes, the one on bar 1 enters at 09:10 and is rejected.
  const EntryTimeFilter only_0905{"only", {{9 * 60 + 5, 9 * 60 + 5}}};
  const std::vector<uint8_t> thursday{3};
  const WeekdayEntryFilter weekdays(thursday);
  f.inputs().time_filter = &only_0905;
  EntryDiagnostics fd;
  EXPECT_EQ(build_v2_independent_trades_inner(f.in, &fd).size(), 1u);
  EXPECT_EQ(fd.funnel.rejected_time_of_day, 1u);
  // Added on top of the time filter. Both entries are now refused but only one is booked under the
  // weekday, which shows that the 09:10 entry already fell to the time of day: one entry is
  // counted under one reason.
  f.in.weekday_filter = &weekdays;
  EntryDiagnostics wd;
  EXPECT_TRUE(build_v2_independent_trades_inner(f.in, &wd).empty());
  EXPECT_EQ(wd.funnel.rejected_weekday, 1u);
}

// ---------------------------------------------------------------------------
// Entries

TEST(IndependentTrades, TwoSignalsOnOneBarAreTwoTrades) {
  TradeRun r = next_open_run();
  r.market.flat(5);
  // Opposite sides on the same bar, so each would get in the other's way if the builder held one
  // position at a time. It does not: they are independent, and come out in signal order with their
  // index into the signals.
  r.signals = {signal_at(1, kLong), signal_at(1, kShort)};
  const auto trades = build_v2_independent_trades_inner(r.inputs(), nullptr);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].direction, "long");
  EXPECT_EQ(trades[1].direction, "short");
  EXPECT_EQ(trades[0].source_signal_index, 0u);
  EXPECT_EQ(trades[1].source_signal_index, 1u);
  EXPECT_EQ(trades[0].entry_datetime, "2024-11-06 09:10");
  EXPECT_EQ(trades[0].exit_reason, "data_end");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:24");
  // Counted as a difference of bar indices: entered on bar 2, ended on bar 4, the last one. The
  // entry bar itself is not counted.
  EXPECT_EQ(trades[0].bars_held, 2);
  EXPECT_FALSE(trades[0].entry_on_open.has_value());
}

TEST(IndependentTrades, IntrabarEntryMovesToTheSecondThatBroke) {
  TradeRun r;
  r.market.flat(2);
  // The bar opens at 09:10 without moving and goes above 30000 only in its second minute, so the
  // entry has to be found inside the bar and cannot be taken from its start.
  r.market.parent({{30000, 30000, 30000, 30000}, {30000, 30020, 30000, 30010}});
  r.market.flat(2);
  r.signals = {signal_at(2, kLong, 30005, 30000)};
  r.inputs();
  // Without seconds: one tick above the level in the minute that broke it.
  auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_datetime, "2024-11-06 09:11");
  EXPECT_EQ(trades[0].entry_price, 30005);
  EXPECT_FALSE(trades[0].entry_datetime_1s);

  // The middle second reaches 30003, above the level of 30000 but short of the trigger at 30005.
  // The fill is expected at 30003 in that second, so with seconds at hand the full tick is no
  // longer needed.
  const Bars1sSource source = source_of({second_at(20241106091100, 30000, 30000, 30000, 30000),
                                         second_at(20241106091101, 30000, 30003, 30000, 30003),
                                         second_at(20241106091102, 30003, 30020, 30003, 30010)});
  r.in.bars_1s = &source;
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_price, 30003);
  EXPECT_EQ(trades[0].entry_datetime_1s, "2024-11-06 09:11:01");
  EXPECT_EQ(trades[0].entry_datetime_i14, 20241106091101);

  // A first second that opens beyond the level fills at its open.
  const Bars1sSource gap = source_of({second_at(20241106091100, 30002, 30004, 30001, 30003)});
  r.in.bars_1s = &gap;
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_price, 30002);
  EXPECT_EQ(trades[0].entry_datetime_1s, "2024-11-06 09:11:00");
}

TEST(IndependentTrades, JournalEntriesKeepTheirSecondAndRunOutOfData) {
  TradeRun r;
  r.market.flat(3);
  EntrySignal s = signal_at(1, kLong, 30000, 30000);
  // Rows past the 1-minute bars or past the bars are out of range.
  std::vector<JournalEntrySignal> journal{{6, 20241106090630, s, false},
                                          {99, 20241106091000, s, false},
                                          {3, 20241106090300, signal_at(50, kLong), false}};
  r.inputs().journal_entries = &journal;
  r.in.entry_signal = EntryKind::JournalEntries;
  r.in.entry_execution = EntryFill::Intrabar;
  EntryDiagnostics diag;
  const auto trades = build_v2_independent_trades_inner(r.in, &diag);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_datetime, "2024-11-06 09:06");
  EXPECT_EQ(trades[0].entry_datetime_1s, "2024-11-06 09:06:30");
  EXPECT_EQ(trades[0].entry_datetime_i14, 20241106090630);
  EXPECT_EQ(diag.funnel.rejected_out_of_range, 2u);
  ASSERT_EQ(diag.rows.size(), 2u);
  // The rejected rows have no usable minute or bar to take a time from, yet their text is known:
  // it matches the second given in the journal row.
  EXPECT_EQ(diag.rows[0].signal_datetime, "2024-11-06 09:10:00");
  EXPECT_EQ(diag.rows[1].signal_datetime, "2024-11-06 09:03:00");

  // A verification entry on the last minute has no data to end on.
  std::vector<JournalEntrySignal> last{{14, 20241106091400, signal_at(2, kLong), true}};
  r.in.journal_entries = &last;
  EntryDiagnostics end;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &end).empty());
  EXPECT_EQ(end.funnel.rejected_data_end, 1u);
}

// ---------------------------------------------------------------------------
// Pass marks and reverse signals

TEST(IndependentTrades, CollectPassMarksOnlySetsMarks) {
  TradeRun r = next_open_run();
  r.market.flat(6);
  r.signals = {signal_at(0, kLong), signal_at(1, kShort), signal_at(5, kLong)};
  // Needs one slot per signal, in the order of the signals. The builder writes into this vector,
  // so it has to outlive the call.
  std::vector<bool> marks(3, false);
  r.inputs().pass_marks = PassMarkMode::collect_pass_marks(marks);
  // The entry filters play no part in a mark; a signal without an entry gets none.
  r.in.side = TradeSide::ShortOnly;
  EntryDiagnostics diag;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &diag).empty());
  // The first long signal is marked although ShortOnly would refuse it. The third sits on the last
  // bar, where a next-open entry has no bar to enter on. In this mode no trades are returned and
  // the funnel stays at zero.
  EXPECT_EQ(marks, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(diag.funnel.signals_detected, 0u);
  EXPECT_TRUE(diag.rows.empty());
}

TEST(IndependentTrades, ScreenReverseSkipsUnmarkedSignals) {
  TradeRun r = next_open_run();
  r.market.flat(3);
  // Bar 3 breaks down through 29990, bar 5 through 29980.
  r.market.parent({{30000, 30000, 29985, 29985}});
  r.market.flat(1, 29985);
  r.market.parent({{29985, 29985, 29970, 29970}});
  r.market.flat(2, 29970);
  // The long trade enters on bar 1 at 30000. Each short signal is a possible reverse for it: the
  // first acts at its trigger of 29985 when bar 3 falls, the second at 29975 when bar 5 does. That
  // gap of prices and times shows which signal ended the trade.
  r.signals = {signal_at(0, kLong), signal_at(2, kShort, 29985, 29990),
               signal_at(4, kShort, 29975, 29980)};
  r.inputs().use_reverse_signal = true;
  auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 3u);
  EXPECT_EQ(trades[0].exit_reason, "reverse_signal");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:15");
  EXPECT_EQ(trades[0].exit_price, 29985);

  // Without a mark the signal on bar 2 no longer ends the long trade, which runs on to the next
  // short one at 09:25. The unmarked signal still makes a trade of its own, so there are three
  // trades as before.
  const std::vector<bool> marks{true, false, true};
  r.in.pass_marks = PassMarkMode::screen_reverse(marks);
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 3u);
  EXPECT_EQ(trades[0].exit_reason, "reverse_signal");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:25");
  EXPECT_EQ(trades[0].exit_price, 29975);

  // The marks are still set on r.in here, so the first signal's target is the short one on bar 4
  // and not the one on bar 2. The two short signals have no later long signal to reverse them, so
  // theirs are absent.
  const auto targets = build_reverse_targets(r.in, 3);
  EXPECT_TRUE(targets[0].present);
  EXPECT_EQ(targets[0].bar_index, 4u);
  EXPECT_FALSE(targets[1].present);
  EXPECT_FALSE(targets[2].present);
}

TEST(IndependentTrades, GateJudgesAtTheSignalBarAndSetsMarks) {
  TradeRun r = next_open_run();
  r.market.flat(1);
  r.market.parent({{30000, 30010, 30000, 30010}});  // bar 1 is the only bullish bar
  r.market.flat(3, 30010);
  // Both signals want the bar before them to be bullish. For the signal on bar 2 that is bar 1,
  // which is; for the one on bar 3 it is bar 2, which is flat and gets rejected.
  r.signals = {signal_at(2, kLong), signal_at(3, kLong)};
  const std::vector<zu225_vavivavu::models::backtest::CandleFilterDef> bullish_before{
      {.bars_ago = 1, .bullish = true}};
  r.inputs().gate.candle_filters = bullish_before;
  EntryDiagnostics diag;
  const auto trades = build_v2_independent_trades_inner(r.in, &diag);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].source_signal_index, 0u);
  EXPECT_EQ(diag.funnel.rejected_candle, 1u);
  ASSERT_EQ(diag.rows.size(), 1u);
  // A next-open entry is judged at the close of its signal bar.
  ASSERT_TRUE(diag.rows[0].judged);
  // Bar 3 covers 09:15 to 09:19, so its close lies in minute 09:19, while the entry follows at
  // 09:20. Judging on the entry bar would use prices that were not known when the order was
  // decided.
  EXPECT_EQ(diag.rows[0].judged->bar_index, 3u);
  EXPECT_EQ(diag.rows[0].judged->time, 202411060919);
  EXPECT_EQ(diag.rows[0].entry_datetime, "2024-11-06 09:20");

  std::vector<bool> marks(2, false);
  // Unlike the side filter, the gate does take part in the marks: the signal that the candle
  // filter rejects gets false.
  r.in.pass_marks = PassMarkMode::collect_pass_marks(marks);
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, nullptr).empty());
  EXPECT_EQ(marks, (std::vector<bool>{true, false}));
}

// The run's US-holiday filter and filter groups reach the builder the
// backtest calls: a form of it that dropped them once let tests pass that the
// run itself would fail.
TEST(IndependentTrades, TheUsHolidayFilterAndTheFilterGroupsAreApplied) {
  TradeRun r = next_open_run();
  r.market.flat(1);
  r.market.parent({{30000, 30010, 30000, 30010}});  // bar 1 is the only bullish bar
  r.market.flat(3, 30010);
  r.signals = {signal_at(2, kLong), signal_at(3, kLong)};
  r.inputs();

  // "only" keeps nothing but US holidays: no entry of 2024-11-06 is kept.
  const auto us_only = zu225_vavivavu::models::market_calendar::UsHolidayEntryFilter::create(
      "only", {"night"});
  ASSERT_TRUE(us_only.has_value());
  // A pointer to the value inside the result object, so us_only has to live as long as the filter
  // is set. It is cleared again further down, since it would reject both entries in the group
  // checks as well.
  r.in.us_holiday_filter = &*us_only;
  EntryDiagnostics us;
  EXPECT_TRUE(build_v2_independent_trades_inner(r.in, &us).empty());
  EXPECT_EQ(us.funnel.rejected_us_holiday, 2u);
  ASSERT_EQ(us.rows.size(), 2u);
  EXPECT_EQ(us.rows[0].stage, RejectStage::UsHoliday);
  r.in.us_holiday_filter = nullptr;

  // The groups replace the plain candle filter: a group without cards passes
  // both entries, one judging the candle filter as its card passes only the
  // entry whose bar before is bullish.
  const std::vector<zu225_vavivavu::models::backtest::CandleFilterDef> bullish_before{
      {.bars_ago = 1, .bullish = true}};
  // Stays set for the rest of the test. On its own it would reject the second signal, so getting
  // two trades with the group without cards proves that the groups take its place rather than add
  // to it.
  r.in.gate.candle_filters = bullish_before;
  const std::vector<zu225_vavivavu::models::backtest::FilterGroupDef> bare = {{"and", {}, {}}};
  const auto no_cards = zu225_vavivavu::engine::filter_groups::FilterGroupsCtx::build(
      bare, {}, bullish_before.size(), 5, nullptr);
  r.in.gate.filter_groups = &no_cards;
  EXPECT_EQ(build_v2_independent_trades_inner(r.in, nullptr).size(), 2u);
  // The 0 is an index into the candle filters. With it the group judges the bullish-before filter
  // and the result is again the one that the plain filter gives.
  const std::vector<zu225_vavivavu::models::backtest::FilterGroupDef> carded = {{"and", {}, {0}}};
  const auto with_card = zu225_vavivavu::engine::filter_groups::FilterGroupsCtx::build(
      carded, {}, bullish_before.size(), 5, nullptr);
  r.in.gate.filter_groups = &with_card;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].source_signal_index, 0u);
}

TEST(IndependentTrades, ReverseSideBreakReversesAtTheSignalBarLevel) {
  // Execution 6: a long signal makes a short trade, reversed one tick above
  // the signal's high (30015).
  TradeRun r;
  r.in.entry_execution = EntryFill::SignalBarBreakOpposite;
  r.in.entry_expiry = 3;
  r.market.flat(1);
  r.market.parent({{30000, 30000, 29990, 29995}});
  r.market.parent({{29995, 30020, 29995, 30000}});
  r.market.flat(1);
  // There is no second signal, although a reverse exit is expected. With this execution the trade
  // is ended by a level of its own signal bar: the high of 30010 plus one tick of 5.
  r.signals = {signal_at(0, kLong)};
  r.inputs().use_reverse_signal = true;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].direction, "short");
  EXPECT_EQ(trades[0].entry_price, 29995);
  EXPECT_EQ(trades[0].exit_reason, "reverse_signal");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:10");
  EXPECT_EQ(trades[0].exit_price, 30015);
  // Short from 29995 to 30015, so the loss is the 20 points the price went up.
  EXPECT_EQ(trades[0].profit, -20);

  // The checker watches the same level: when the 09:10 minute also reaches
  // the target (29985), its seconds tell that the level came first.
  r.params.target_profit = 10;
  // Minute 10 is the first one of bar 2. With the new low it reaches both the exit at 30015 (high
  // 30020) and the target at 29985 (29995 less 10), and the minute alone cannot tell which came
  // first.
  r.market.ib.lows[10] = 29980;
  r.market.lows[2] = 29980;
  std::vector<Bar1s> seconds;
  // Seven quiet seconds between 29995 and 30000 that touch neither level. The eighth second,
  // 09:10:07, goes up to 30020 and the ninth falls to 29980, so the order is settled by their
  // place in the list.
  for (int s = 0; s < 7; ++s) {
    seconds.push_back(second_at(20241106091000 + s, 29995, 30000, 29995, 30000));
  }
  seconds.push_back(second_at(20241106091007, 30000, 30020, 30000, 30010));
  seconds.push_back(second_at(20241106091008, 30010, 30010, 29980, 29990));
  const Bars1sSource source = source_of(seconds);
  r.in.bars_1s = &source;
  const auto on_seconds = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(on_seconds.size(), 1u);
  EXPECT_EQ(on_seconds[0].exit_reason, "reverse_signal");
  EXPECT_EQ(on_seconds[0].exit_datetime, "2024-11-06 09:10:07");
  EXPECT_EQ(on_seconds[0].exit_price, 30015);
}

TEST(IndependentTrades, StopAgainstReverseInOneMinute) {
  // Long at 30000 with a 50 stop (29950); a short reverse signal whose
  // level gives the reverse exit one tick below it. The crash minute
  // touches both.
  struct Case {
    double level;
    std::string reason;
    double price;
  };
  // With a falling price the higher level is met first. A level of 29960 gives a reverse exit at
  // 29955, above the stop at 29950, and 29930 gives 29925, below it. The middle case lands on
  // 29950 exactly, where the tie goes to the reverse signal.
  for (const Case& c : {Case{29960, "reverse_signal", 29955}, Case{29955, "reverse_signal", 29950},
                        Case{29930, "stop_loss", 29950}}) {
    TradeRun r = next_open_run();
    r.market.flat(2);
    r.market.parent({{30000, 30000, 29900, 29900}});
    r.market.flat(2, 29900);
    r.params.stop_loss = 50;
    // The trigger is one tick below the level, and it is the trigger price that the reverse exit
    // is filled at. The short signal also enters a trade of its own on bar 3, hence two trades.
    r.signals = {signal_at(0, kLong), signal_at(2, kShort, c.level - 5, c.level)};
    r.inputs().use_reverse_signal = true;
    const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
    ASSERT_EQ(trades.size(), 2u) << c.level;
    EXPECT_EQ(trades[0].exit_reason, c.reason) << c.level;
    EXPECT_EQ(trades[0].exit_price, c.price) << c.level;
    EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:10") << c.level;
  }
}

TEST(IndependentTrades, TargetBeatsReverseInOneMinute) {
  TradeRun r = next_open_run();
  r.market.flat(2);
  // The minute opens at 30000 and reaches both the target at 30100 and the reverse exit at 29995.
  // The reverse lies much nearer to the open, yet the target is expected, so this pair is not
  // settled by distance.
  r.market.parent({{30000, 30150, 29900, 29900}});
  r.market.flat(2, 29900);
  r.params.target_profit = 100;
  r.signals = {signal_at(0, kLong), signal_at(2, kShort, 29995, 30000)};
  r.inputs().use_reverse_signal = true;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].exit_reason, "target");
  EXPECT_EQ(trades[0].exit_price, 30100);
  EXPECT_TRUE(trades[0].target_reached);
}

// A run over `count` minutes of rough prices fixed by a seed, as their own
// parents or in parents of five, with a signal every few bars alternating
// sides at the band of the bar before.
struct RoughRun {
  std::vector<double> opens, highs, lows, closes;
  std::vector<int64_t> minutes;
  TradeRun run;
};

std::unique_ptr<RoughRun> rough_run(bool own_minutes, int count, uint8_t execution) {
  // Held on the heap so that the TradeRun keeps one address from here to the end of the test,
  // whatever happens to the pointer that owns it.
  auto out = std::make_unique<RoughRun>();
  uint64_t seed = 12345;
  // A linear congruential step in 64-bit arithmetic that wraps by design, giving whole numbers
  // from -spread to spread: next(3) takes a remainder of 7, 0 to 6, and subtracts 3. The draws
  // come from one sequence, so adding, removing or reordering a call changes every price and
  // signal after it.
  const auto next = [&seed](int spread) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((seed >> 33) % static_cast<uint64_t>(2 * spread + 1)) - spread;
  };
  double price = 30000;
  for (int k = 0; k < count; ++k) {
    const double o = price + 5 * next(3);
    const double cl = o + 5 * next(8);
    out->opens.push_back(o);
    // The draw plus 4 lies between 0 and 8, so the high is 0 to 40 points above the higher of open
    // and close and never below it. The low mirrors this. All prices stay multiples of 5, which
    // makes exact ties between levels possible.
    out->highs.push_back(std::max(o, cl) + 5 * (next(4) + 4));
    out->lows.push_back(std::min(o, cl) - 5 * (next(4) + 4));
    out->closes.push_back(cl);
    // Minutes of consecutive days from 2024-11-06 00:00.
    const int day = k / 1440;
    const int of_day = k % 1440;
    // Puts date, hour and minute together as digits: k = 1501 is day 1 and minute 61 of it, which
    // gives 202411070101. Adding the day to the date number works only while the month does not
    // end; the 6000 minutes used at most reach day 4.
    out->minutes.push_back((20241106 + day) * 10000LL + (of_day / 60) * 100 + of_day % 60);
    price = cl;
  }
  TradeRun& r = out->run;
  r.in.entry_execution = entry_fill_of(execution);
  if (own_minutes) {
    // Here a minute is its own parent bar, so the parent vectors are the minute vectors. The times
    // come from the list built above, whereas the other form takes them from the Market's own
    // counter.
    r.market.ib =
        *IntrabarData::of_own_minutes(out->highs, out->lows, out->opens, out->closes, out->minutes);
    r.market.highs = out->highs;
    r.market.lows = out->lows;
    r.market.opens = out->opens;
    r.market.closes = out->closes;
    for (const int64_t m : out->minutes) {
      char buf[32];
      // Takes the digit number apart again: 202411070101 divided by 100000000 is 2024, and the
      // remainders of 100 at the lower places give 11, 07, 01 and 01.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", static_cast<int>(m / 100000000),
                    static_cast<int>(m / 1000000 % 100), static_cast<int>(m / 10000 % 100),
                    static_cast<int>(m / 100 % 100), static_cast<int>(m % 100));
      r.market.datetimes.push_back(buf);
    }
  } else {
    // A rest of fewer than five minutes would be left out; the counts in use are multiples of
    // five, so nothing is lost.
    for (size_t k = 0; k + 5 <= out->opens.size(); k += 5) {
      std::vector<Ohlc> five;
      for (size_t j = k; j < k + 5; ++j) {
        five.push_back({out->opens[j], out->highs[j], out->lows[j], out->closes[j]});
      }
      r.market.parent(five);
    }
  }
  const size_t bars = r.market.opens.size();
  // Starts at 2 and stops one bar early, so the signal bar has a bar before it for the level and
  // one after it for a next-open entry. The step is 3 plus a draw of 0 to 2, hence 3 to 5 bars.
  for (uint64_t b = 2; b + 1 < bars; b += 3 + static_cast<uint64_t>(next(1) + 1)) {
    const bool is_long = r.signals.size() % 2 == 0;
    const double level = is_long ? r.market.highs[b - 1] : r.market.lows[b - 1];
    // The trigger lies one tick beyond the level, above it for a long and below it for a short
    // signal. The high and low set next replace the fixed ones of signal_at, so that stops
    // measured from the signal bar follow the rough prices.
    EntrySignal s = signal_at(b, is_long ? kLong : kShort, is_long ? level + 5 : level - 5, level);
    s.signal_bar_high = r.market.highs[b];
    s.signal_bar_low = r.market.lows[b];
    r.signals.push_back(s);
  }
  return out;
}

// Seconds under every seventh minute of `ib`: four seconds spanning the
// minute's range in an order of their own.
Bars1sSource rough_seconds(const IntrabarData& ib) {
  std::vector<Bar1s> seconds;
  for (size_t k = 0; k < ib.opens.size(); k += 7) {
    // Two zeros are appended to the minute key to reach the 14 digits of a second, so adding 10
    // means ten seconds into that minute.
    const int64_t base = ib.datetime_i[k] * 100;
    const double o = ib.opens[k], h = ib.highs[k], l = ib.lows[k], cl = ib.closes[k];
    // k grows in steps of 7 and is therefore even and odd in turn, so the order changes from one
    // covered minute to the next.
    const bool high_first = k % 2 == 0;
    seconds.push_back(second_at(base + 1, o, o, o, o));
    seconds.push_back(
        second_at(base + 10, o, high_first ? h : l, high_first ? o : l, high_first ? h : l));
    seconds.push_back(second_at(base + 30, high_first ? h : l, high_first ? h : o, l,
                                high_first ? l : h));
    seconds.push_back(second_at(base + 50, cl, std::max(cl, o), std::min(cl, o), cl));
  }
  return source_of(std::move(seconds));
}

// A run whose quiet minutes can only move the excursions takes a walk of
// its own; with an exit band that never has a value the same run takes the
// full walk and must make the very same trades. Over rough prices, both
// kinds of parents, stops of both kinds, with and without reverse signals,
// and with seconds under some minutes (entry minutes, minutes touching two
// levels, minutes touching one).
TEST(IndependentTrades, PlainWalkMakesTheTradesOfTheFullWalk) {
  struct Case {
    std::string name;
    bool own_minutes;
    bool reverse;
    bool seconds;
    std::optional<double> target;
    std::optional<double> stop;
    std::optional<double> signal_bar_offset;
    uint8_t execution;
  };
  const std::vector<Case> cases = {
      {"own minutes, reverse", true, true, false, 60, 45, std::nullopt, 2},
      {"own minutes, no reverse", true, false, false, 60, 45, std::nullopt, 2},
      {"own minutes, seconds", true, true, true, 60, 45, std::nullopt, 2},
      {"own minutes, signal-bar stop", true, true, true, 80, std::nullopt, 15, 2},
      {"own minutes, both stops, close", true, true, false, 80, 45, 15, 1},
      {"five minutes, reverse", false, true, false, 60, 45, std::nullopt, 3},
      {"five minutes, seconds, intrabar", false, true, true, 120, 30, std::nullopt, 2},
      {"five minutes, no levels", false, true, true, std::nullopt, std::nullopt, std::nullopt, 3},
  };
  namespace json = zu225_vavivavu::platform::json;
  for (const Case& c : cases) {
    const std::unique_ptr<RoughRun> rough = rough_run(c.own_minutes, 600, c.execution);
    TradeRun& r = rough->run;
    r.params.target_profit = c.target;
    r.params.stop_loss = c.stop;
    r.params.signal_bar_stop_offset = c.signal_bar_offset;
    std::optional<Bars1sSource> source;
    // The source is declared outside the condition because the inputs keep a pointer to it for
    // both builds below.
    if (c.seconds) source = rough_seconds(r.market.ib);
    IndependentTradeInputs& in = r.inputs();
    in.use_reverse_signal = c.reverse;
    in.bars_1s = source ? &*source : nullptr;
    // Together with the length check at the end this keeps the comparison from passing on next to
    // nothing, as two empty results would be equal too.
    ASSERT_GT(r.signals.size(), 25u) << c.name;
    // Comparing the JSON text covers every field that is written out, not only price and reason,
    // so a difference in an excursion shows up as well.
    const std::string plain = json::to_text(build_v2_independent_trades_inner(in, nullptr));
    const zu225_vavivavu::models::hlband::HlBandValues no_band;
    // Setting any band is what selects the full walk, and one without values never causes an exit.
    // The inputs are otherwise the same object, so the walk is the only thing that differs.
    in.exit_band = &no_band;
    const std::string full = json::to_text(build_v2_independent_trades_inner(in, nullptr));
    EXPECT_EQ(plain, full) << c.name;
    EXPECT_GT(plain.size(), 4000u) << c.name;
  }
}

// The profits of the trades the projection takes, on prepared entries whose
// walks are read off their passages, are those of the full build's
// projection: for many exit settings on one preparation, with and without
// reverse signals, and over a stretch of quiet minutes longer than a
// passage reaches, where the walk takes over.
TEST(IndependentTrades, ProfitsOffPassagesAreTheFullProjections) {
  struct Level {
    std::optional<double> target;
    std::optional<double> stop;
    std::optional<double> signal_bar_offset;
  };
  const std::vector<Level> levels = {
      {60, 45, std::nullopt},  {300, 100, std::nullopt}, {40, 20, std::nullopt},
      {80, std::nullopt, 15},  {80, 45, 15},             {std::nullopt, 500, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const bool own_minutes : {true, false}) {
    for (const bool reverse : {true, false}) {
      for (const uint8_t execution : {uint8_t{2}, uint8_t{1}, uint8_t{3}}) {
        const std::string name = std::string(own_minutes ? "own minutes" : "five minutes") +
                                 (reverse ? ", reverse" : ", no reverse") + ", execution " +
                                 std::to_string(execution);
        const std::unique_ptr<RoughRun> rough = rough_run(own_minutes, 6000, execution);
        TradeRun& r = rough->run;
        IndependentTradeInputs& in = r.inputs();
        in.use_reverse_signal = reverse;
        // Prepared once, before the exit settings are known, and reused for all of them. The
        // preparation may therefore not depend on target or stop; if it did, the later levels
        // would disagree with the full build.
        const IndependentEntries entries = prepare_independent_entries(in, false);
        ASSERT_EQ(entries.passages.of_entry.size(), entries.entries.size()) << name;
        ASSERT_GT(entries.entries.size(), 100u) << name;
        // Shared by all levels on purpose: whatever one call leaves in it must not influence the
        // next.
        ProjectionScratch scratch;
        size_t taken = 0;
        for (const Level& level : levels) {
          // Changes the object that in.exit_params points to, so both ways of computing see the
          // new level without another inputs() call.
          r.params.target_profit = level.target;
          r.params.stop_loss = level.stop;
          r.params.signal_bar_stop_offset = level.signal_bar_offset;
          const IntrabarTrades built = build_v2_independent_compact_trades(in, nullptr);
          std::vector<double> expected;
          // The keys and trades run in parallel, so a picked index is valid in both. The picks are
          // the trades left when only one position may be open at a time.
          for (const size_t k : stats::single_position_picks(built.keys, nullptr, std::nullopt)) {
            expected.push_back(built.trades[k].profit);
          }
          std::vector<double> got;
          projected_independent_profits(in, entries, scratch, got);
          // Compares the numbers exactly and in order, with no tolerance, so the fast path has to
          // arrive at the same values and not just at close ones.
          EXPECT_EQ(got, expected) << name;
          EXPECT_FALSE(expected.empty()) << name;
          taken += expected.size();
        }
        EXPECT_GT(taken, 100u) << name;
      }
    }
  }
}

TEST(IndependentTrades, IndicatorReverseFillsNameTheirKind) {
  // An indicator signal's reverse fills at the reverse bar's close, or at
  // the next bar's open; the detail names which. The later short signal is
  // a trade of its own that runs to the data's end with no kind.
  struct Case {
    int execution;
    const char* exit_time;
    double price;
    bool on_open;
    const char* kind;
  };
  // The reverse signal sits on bar 2, which covers 09:10 to 09:14 and closes at 29990. Execution 2
  // leaves there, at 09:14. Execution 3 waits for the open of bar 3, at 09:15 and 30010; the two
  // closes differ so that the prices tell them apart.
  for (const Case& c : {Case{2, "2024-11-06 09:14", 29990, false, "reverse_bar_close"},
                        Case{3, "2024-11-06 09:15", 30010, true, "reverse_next_bar_open"}}) {
    TradeRun r;
    // Set before inputs(), which would fill in the breakout kind only if none had been chosen.
    r.in.entry_signal = EntryKind::IndicatorSignal;
    r.in.entry_execution = entry_fill_of(c.execution);
    r.market.flat(2);
    r.market.parent({{30000, 30000, 29990, 29990}});
    r.market.flat(3, 30010);
    r.signals = {signal_at(0, kLong), signal_at(2, kShort)};
    r.inputs().use_reverse_signal = true;
    const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
    ASSERT_EQ(trades.size(), 2u) << c.kind;
    EXPECT_EQ(trades[0].exit_reason, "reverse_signal") << c.kind;
    EXPECT_EQ(trades[0].exit_datetime, c.exit_time) << c.kind;
    EXPECT_EQ(trades[0].exit_price, c.price) << c.kind;
    EXPECT_EQ(trades[0].exit_on_open, c.on_open) << c.kind;
    ASSERT_TRUE(trades[0].exit_fill_kind.has_value()) << c.kind;
    EXPECT_EQ(*trades[0].exit_fill_kind, c.kind) << c.kind;
    EXPECT_EQ(trades[1].exit_reason, "data_end") << c.kind;
    EXPECT_FALSE(trades[1].exit_fill_kind.has_value()) << c.kind;
  }
}

// ---------------------------------------------------------------------------
// Session exits, expiry

SessionEnd end_at(int minute_of_day, double price) {
  // Label and key are made from the same text, so they cannot name different minutes. The text is
  // parsed and used at once, which needs a minute that exists on the day.
  const std::string text = minute_text(minute_of_day);
  return SessionEnd{ct::format_minute_label(*ct::parse_date_time_minute(text)),
                    datetime_to_i64(text), price, true};
}

TEST(IndependentTrades, ConditionalSessionExitJudgesEachEndOnce) {
  // Long at 30000 from 09:05; conditional "above" 50 on the session's close.
  struct Case {
    std::vector<SessionEnd> ends;
    std::string reason;
    std::string exit_datetime;
    double price;
  };
  const std::vector<Case> cases = {
      // pnl 50 exits at once.
      {{end_at(9 * 60 + 12, 30050)}, "session_end_day", "2024-11-06 09:12", 30050},
      // pnl 49.9 does not, and that end is not judged again.
      {{end_at(9 * 60 + 12, 30049.9)}, "data_end", "2024-11-06 09:29", 30000},
      // Held over three ends: fails at the first, holds at the second.
      {{end_at(9 * 60 + 12, 30049.9), end_at(9 * 60 + 17, 30060), end_at(9 * 60 + 22, 30070)},
       "session_end_day",
       "2024-11-06 09:17",
       30060},
  };
  for (const Case& c : cases) {
    TradeRun r = next_open_run();
    r.market.flat(6);
    r.params.session_exit_day = true;
    r.params.session_exit_conditional = true;
    r.params.session_exit_condition_type = "above";
    r.params.session_exit_condition_value1 = 50;
    SessionBoundaries sessions;
    // Declared inside the loop together with the run, since the inputs only point to it.
    sessions.ends = c.ends;
    r.signals = {signal_at(0, kLong)};
    r.inputs().sessions = &sessions;
    const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].exit_reason, c.reason) << c.exit_datetime;
    EXPECT_EQ(trades[0].exit_datetime, c.exit_datetime);
    EXPECT_EQ(trades[0].exit_price, c.price);
  }
}

TEST(IndependentTrades, SessionExitAtTheNextOpen) {
  TradeRun r = next_open_run();
  r.market.flat(6);
  r.params.session_exit_day = true;
  r.params.session_exit_conditional = true;
  r.params.session_exit_condition_type = "above";
  // The trade stands at 0 when the session ends, well above -1000, so the condition holds and the
  // test is about the execution alone.
  r.params.session_exit_condition_value1 = -1000;
  r.params.session_exit_execution = "next_session_open";
  SessionBoundaries sessions;
  sessions.ends = {end_at(9 * 60 + 12, 30000)};
  r.signals = {signal_at(0, kLong)};
  r.inputs().sessions = &sessions;
  // Without session starts the pending exit never fills.
  auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].exit_reason, "data_end");

  // Changing sessions in place is enough, as r.in points to it. The exit decided at 09:12 now
  // waits for this start and takes its time and its price of 30100.
  sessions.starts = {end_at(9 * 60 + 20, 30100)};
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].exit_reason, "next_open_day");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:20");
  EXPECT_EQ(trades[0].exit_price, 30100);
  EXPECT_EQ(trades[0].exit_on_open, true);

  // An unconditional exit ignores the execution and leaves at the close.
  r.params.session_exit_conditional = false;
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].exit_reason, "session_end_day");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:12");
}

TEST(IndependentTrades, TimeExpiryAndCloseEntries) {
  TradeRun r = next_open_run();
  r.market.flat(6);
  // Zero means that the trade may not outlast its entry bar: entered at 09:05 on bar 1, it leaves
  // in that bar's last minute, 09:09, with no bars held.
  r.params.time_expire_bars = 0;
  r.signals = {signal_at(0, kLong), signal_at(4, kLong)};
  auto trades = build_v2_independent_trades_inner(r.inputs(), nullptr);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].exit_reason, "time_expire");
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:09");
  EXPECT_EQ(trades[0].bars_held, 0);
  // The entry bar holds the data's last minute.
  EXPECT_EQ(trades[1].exit_reason, "data_end");
  EXPECT_EQ(trades[1].exit_datetime, "2024-11-06 09:29");

  // A close entry never examines its entry minute: a stop touched only
  // there does not end the trade.
  TradeRun c;
  c.in.entry_execution = EntryFill::Close;
  // Only the fifth minute, 09:04, falls to 29900, below the stop at 29950. That is the minute
  // whose close the trade enters on, so the fall came before the position existed.
  c.market.parent({{30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30000, 30000, 30000},
                   {30000, 30000, 29900, 30000}});
  c.market.flat(2);
  c.params.stop_loss = 50;
  c.signals = {signal_at(0, kLong)};
  trades = build_v2_independent_trades_inner(c.inputs(), nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_datetime, "2024-11-06 09:04");
  EXPECT_EQ(trades[0].exit_reason, "data_end");
}

TEST(IndependentTrades, EntryMinuteExitsOnlyOnItsSeconds) {
  TradeRun r = next_open_run();
  r.market.flat(1);
  r.market.parent({{30000, 30000, 29900, 30000}});  // 09:05 dips through the stop
  r.market.flat(1);
  r.params.stop_loss = 50;
  r.signals = {signal_at(0, kLong)};
  auto trades = build_v2_independent_trades_inner(r.inputs(), nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].exit_reason, "data_end");
  // With minutes alone, the low of 29900 in 09:05 does not trigger the stop at 29950, even though
  // the trade entered in that minute. Later minutes are flat at 30000, so the trade lasts to the
  // end of the data.
  EXPECT_FALSE(trades[0].entry_datetime_1s);

  // On its seconds: the entry lies in the first second that reached the
  // entry price, and the dip after it stops the trade.
  const Bars1sSource source = source_of({second_at(20241106090500, 30000, 30000, 30000, 30000),
                                         second_at(20241106090501, 30000, 30000, 29900, 29950)});
  r.in.bars_1s = &source;
  trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_datetime_1s, "2024-11-06 09:05:00");
  EXPECT_EQ(trades[0].entry_datetime_i14, 20241106090500);
  EXPECT_EQ(trades[0].exit_reason, "stop_loss");
  EXPECT_EQ(trades[0].exit_price, 29950);
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:05:01");
  EXPECT_EQ(trades[0].bars_held, 0);
}

// ---------------------------------------------------------------------------
// Debug records

TEST(IndependentTrades, DebugRecordOfAStoppedTrade) {
  TradeRun r = next_open_run();
  r.market.flat(2);
  // The two moving minutes are 09:10, which rises to 30030, and 09:11, which falls to 29940 and so
  // through the stop at 29950. The remaining three are filled in flat at 29940.
  r.market.parent({{30000, 30030, 30000, 30020}, {30020, 30020, 29940, 29940}});
  r.market.flat(1, 29940);
  r.params.target_profit = 100;
  r.params.stop_loss = 50;
  r.signals = {signal_at(0, kLong)};
  r.inputs().debug = true;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].exit_reason, "stop_loss");
  EXPECT_EQ(trades[0].mfe, 30);
  ASSERT_TRUE(trades[0].debug);
  const auto& d = *trades[0].debug;
  // High and low are those stored in the signal by signal_at. The bar itself is flat at 30000, so
  // the text is not taken from the market.
  EXPECT_EQ(d.signal_bar, "SigBar #0 2024-11-06 09:00 H30010 L29990 BP30000");
  EXPECT_EQ(d.entry_detail, "HLBand 翌足始値 → 2024-11-06 09:05 price=30000");
  EXPECT_EQ(d.exit_levels, "target=30100 | stop=29950");
  EXPECT_EQ(d.exit_detail, "stop_loss → 2024-11-06 09:11 price=29950");
  // Best move in favour of the trade, then the target and what was missing to it, then the stop.
  // The high of 30030 is 30 above the entry and 70 short of 30100.
  EXPECT_EQ(d.exit_trace, "最大順行幅(MFE)=30 | 利食い=30100 未到達(あと70) | 損切り=29950 → 到達");
  // The rows are the minutes of the parent bar in which the trade entered or left. The entry is on
  // the first row of bar 1, the exit at 09:11 on the second row of bar 2.
  ASSERT_EQ(d.entry_1m_bars.size(), 5u);
  EXPECT_EQ(d.entry_1m_bars[0].note, "← ENTRY");
  EXPECT_EQ(d.entry_1m_bars[1].note, "");
  ASSERT_EQ(d.exit_1m_bars.size(), 5u);
  EXPECT_EQ(d.exit_1m_bars[1].note, "← EXIT(stop_loss)");
  EXPECT_FALSE(d.exit_1m_bars[1].sub_1s);
  EXPECT_FALSE(d.hlband_values);
}

TEST(IndependentTrades, DebugTextsRoundTiesToEven) {
  TradeRun r;
  r.in.entry_execution = EntryFill::CurrentOpen;
  r.in.entry_signal = EntryKind::SignalBarBreak;
  // Prices ending in .5 are exact in binary, so only the rounding rule decides the printed number.
  // 30012.5 becomes 30012 and the target of 30112.5 becomes 30112; rounding halves up would print
  // 30013 and 30113.
  r.market.parent({{30012.5, 30012.5, 30012.5, 30012.5}});
  r.market.flat(2, 30012.5);
  r.params.target_profit = 100;
  r.signals = {signal_at(0, kShort), signal_at(0, kLong)};
  r.inputs().debug = true;
  // Limits the record to the trade with index 1, so the first trade comes without one although
  // debug is on.
  r.in.debug_trade_index = 1;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_FALSE(trades[0].debug);
  ASSERT_TRUE(trades[1].debug);
  const auto& d = *trades[1].debug;
  // The trigger shown is 30010, the signal bar's high that signal_at sets, and not the signal's
  // trigger_price of 30000.
  EXPECT_EQ(d.entry_detail, "高安値突破 trigger=30010 → 2024-11-06 09:00 price=30012");
  EXPECT_EQ(d.exit_levels, "target=30112");
  EXPECT_EQ(d.exit_detail, "data_end → 2024-11-06 09:14 price=30012");

  // With nothing to exit on.
  r.params.target_profit.reset();
  r.in.debug_trade_index.reset();
  const auto bare = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].debug->exit_levels, "決済条件なし");
  EXPECT_EQ(bare[0].debug->exit_trace, "最大順行幅(MFE)=0");
  // The text for the levels depends on whether reverse signals are in use: first "no exit
  // condition", now "reverse signal only".
  r.in.use_reverse_signal = true;
  EXPECT_EQ(build_v2_independent_trades_inner(r.in, nullptr)[1].debug->exit_levels,
            "逆シグナルのみ");
}

TEST(IndependentTrades, OneSecondStopMarksTheExitRow) {
  TradeRun r = next_open_run();
  r.market.flat(5);
  r.market.parent({{30055, 30055, 30055, 30055}});
  // The second minute, 09:31, spans 29990 to 30200 and so touches both the target at 30155 and the
  // stop at 30005, counted from the entry at 30055. Its seconds have to decide between them.
  r.market.parent({{30055, 30055, 30055, 30055}, {30055, 30200, 29990, 30100}});
  r.market.flat(1, 30100);
  r.params.target_profit = 100;
  r.params.stop_loss = 50;
  std::vector<Bar1s> seconds;
  // Twelve seconds within 30050 to 30060 reach neither level. The stop is met at 09:31:12 with a
  // low of 30000, one second before the high of 30200 would have reached the target.
  for (int s = 0; s < 12; ++s)
    seconds.push_back(second_at(20241106093100 + s, 30055, 30060, 30050, 30055));
  seconds.push_back(second_at(20241106093112, 30055, 30055, 30000, 30000));
  seconds.push_back(second_at(20241106093113, 30000, 30200, 29990, 30100));
  const Bars1sSource source = source_of(seconds);
  r.signals = {signal_at(4, kLong)};
  r.inputs().debug = true;
  r.in.bars_1s = &source;
  const auto trades = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].entry_price, 30055);
  EXPECT_EQ(trades[0].exit_reason, "stop_loss");
  EXPECT_EQ(trades[0].exit_price, 30005);
  EXPECT_EQ(trades[0].exit_datetime, "2024-11-06 09:31:12");
  const auto& rows = trades[0].debug->exit_1m_bars;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].note, "← EXIT(stop_loss)");
  // The extra text for the second appears only on the row of the exit and only when seconds
  // settled it; the row before it has none, nor does the exit row in the test without seconds.
  EXPECT_EQ(rows[1].sub_1s, "2024-11-06 09:31:12 price=30005 [1s:stop_loss]");
  EXPECT_FALSE(rows[0].sub_1s);
}

// ---------------------------------------------------------------------------
// Shared inputs

TEST(IndependentTrades, ConcurrentCallsOnSharedInputsAgree) {
  TradeRun r = next_open_run();
  for (int i = 0; i < 40; ++i) {
    // Repeats every 21 bars and stays between 29930 and 30120, with jumps between bars large
    // enough for the target of 60 and the stop of 45 to come into play.
    const double p = 30000 + (i % 7) * 20 - (i % 3) * 35;
    r.market.parent({{p, p + 40, p - 40, p + 10}, {p + 10, p + 30, p - 20, p}});
  }
  r.params.target_profit = 60;
  r.params.stop_loss = 45;
  // Stops before bar 39, which has no next open to enter on. The step of 3 makes b even and odd in
  // turn, so the sides alternate.
  for (uint64_t b = 0; b + 1 < 40; b += 3)
    r.signals.push_back(signal_at(b, b % 2 ? kShort : kLong));
  r.inputs().use_reverse_signal = true;
  const auto expected = build_v2_independent_trades_inner(r.in, nullptr);
  ASSERT_FALSE(expected.empty());
  // Sized before the threads start, since each of them writes into its own element through a
  // reference that growth would break.
  std::vector<std::vector<TradeDetail>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Capturing g by reference names the vector element and not the loop variable, so it stays
    // valid when the loop moves on. The inputs are shared by all threads and only read here.
    threads.emplace_back([&] { g = build_v2_independent_trades_inner(r.in, nullptr); });
  }
  // All threads are joined before the first comparison, so no result is read while it is still
  // being written.
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), expected.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].exit_datetime, expected[i].exit_datetime);
      EXPECT_EQ(g[i].exit_price, expected[i].exit_price);
    }
  }
}

// The projection reads the compact trades' keys instead of their details'
// texts: both must take the same trades and leave out the same ones, for
// the same reasons, by minute and by journal second.
TEST(IndependentTrades, CompactTradesProjectAsTheirDetails) {
  struct Case {
    std::string name;
    uint64_t every;      // a signal on every `every`-th bar from bar 0
    bool twins;          // a second signal of the other side on each signal bar
    bool reverse;        // reverse-signal exits
    bool journal_order;  // the projection by second and journal id
    bool drops;          // some trades are left out
  };
  const std::vector<Case> cases = {
      {"sparse", 4, false, false, false, false},
      {"overlapping", 1, false, false, false, true},
      {"twins_on_each_bar", 2, true, false, false, true},
      {"reversing", 3, true, true, false, true},
      {"journal_order", 1, true, false, true, true},
  };
  for (const Case& c : cases) {
    TradeRun r = next_open_run();
    for (int i = 0; i < 40; ++i) {
      const double p = 30000 + (i % 7) * 20 - (i % 3) * 35;
      r.market.parent({{p, p + 40, p - 40, p + 10}, {p + 10, p + 30, p - 20, p}});
    }
    r.params.target_profit = 60;
    r.params.stop_loss = 45;
    for (uint64_t b = 0; b + 1 < 40; b += c.every) {
      r.signals.push_back(signal_at(b, b % 2 ? kShort : kLong));
      if (c.twins) r.signals.push_back(signal_at(b, b % 2 ? kLong : kShort));
    }
    r.inputs().use_reverse_signal = c.reverse;
    std::vector<int64_t> ids;
    // The ids fall while the signal index rises, 1000, 999 and so on, so an order by id is the
    // reverse of the input order. Twins enter at the same time, where this difference can show.
    for (size_t i = 0; i < r.signals.size(); ++i) ids.push_back(static_cast<int64_t>(1000 - i));
    // The type is spelled out because the vector and nullopt share no common type. The span only
    // views ids, which therefore lives until the end of the loop body.
    const std::optional<std::span<const int64_t>> journal =
        c.journal_order ? std::optional<std::span<const int64_t>>{ids} : std::nullopt;

    const IntrabarTrades compact = build_v2_independent_compact_trades(r.in, nullptr);
    const std::vector<TradeDetail> details = build_v2_independent_trades_inner(r.in, nullptr);
    ASSERT_EQ(compact.trades.size(), details.size()) << c.name;
    std::vector<stats::KeyDrop> compact_drops;
    std::vector<stats::KeyDrop> detail_drops;
    const std::vector<size_t> from_compact =
        stats::single_position_picks(compact.keys, &compact_drops, journal);
    const std::vector<size_t> from_details =
        stats::single_position_picks(stats::projection_keys_of(details), &detail_drops, journal);
    EXPECT_EQ(from_compact, from_details) << c.name;
    EXPECT_EQ(compact_drops, detail_drops) << c.name;
    // Checks both directions: the cases meant to leave out trades must do so, and the sparse one
    // must keep them all. Otherwise equal picks could mean that nothing was ever dropped.
    EXPECT_EQ(from_compact.size() < details.size(), c.drops) << c.name;
    for (size_t i = 0; i < details.size(); ++i) {
      // Builds the detail from the compact form on demand. This goes over all trades and not just
      // the picked ones, as the index is that of the full list.
      const TradeDetail d = trade_detail_of(compact, i);
      EXPECT_EQ(d.entry_bar_datetime, details[i].entry_bar_datetime) << c.name;
      EXPECT_EQ(d.exit_datetime, details[i].exit_datetime) << c.name;
      EXPECT_EQ(d.profit, details[i].profit) << c.name;
    }
  }
}

}  // namespace
