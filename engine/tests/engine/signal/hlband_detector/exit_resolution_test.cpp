/*
 * Pins how resolve_trade_exit and its helpers choose an exit, using small hand-made price series
 * with round numbers that can be checked by eye. Series builds the parent bars and the minutes
 * under them, long_at and reversed turn a series into inputs, and a test then changes the one or
 * two fields it is about. The inputs hold pointers to the series' minutes and to the parameters,
 * so both must outlive them, and a parameter edited later counts at the next call. Many cases run
 * with and without minutes, because the two walks name their fills differently and the bar walk
 * often has no exit time to give. The later tests cover the block summary that lets a walk skip
 * bars, the single-bar level check and the debug rows.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::intrabar::datetime_to_i64;
using zu225_vavivavu::engine::intrabar::SessionEnd;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
namespace ct = zu225_vavivavu::platform::civil_time;

// The parse result is dereferenced unchecked, so the text must be a valid date and minute.
MinuteLabel label(const std::string& text) {
  return ct::format_minute_label(*ct::parse_date_time_minute(text));
}

struct Minute {
  std::string t;
  double o, h, l, c;
};

// A parent bar series with the 1-minute bars under it.
struct Series {
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  std::vector<int64_t> datetime_i;
  // Minutes of all parents lie end to end in ib; bar_ranges has one pair per parent, first minute
  // and one past the last. It must stay as long as the parent vectors, which is why both overloads
  // of bar add to it.
  IntrabarData ib;

  // A parent bar without 1-minute bars.
  void bar(const std::string& t, double o, double h, double l, double c) {
    opens.push_back(o);
    highs.push_back(h);
    lows.push_back(l);
    closes.push_back(c);
    datetimes.push_back(t);
    datetime_i.push_back(datetime_to_i64(t));
    // Start equal to end marks a parent that has no minutes, while still keeping its place in
    // bar_ranges.
    ib.bar_ranges.emplace_back(ib.opens.size(), ib.opens.size());
  }

  // A parent bar made of its minutes, labelled with the first one.
  void bar(const std::vector<Minute>& minutes) {
    // Taken before the minutes are appended, as it is the index of this parent's first one. The
    // list must not be empty: front() and back() are read without a check.
    const size_t start = ib.opens.size();
    double h = minutes.front().h, l = minutes.front().l;
    for (const Minute& m : minutes) {
      ib.opens.push_back(m.o);
      ib.highs.push_back(m.h);
      ib.lows.push_back(m.l);
      ib.closes.push_back(m.c);
      ib.datetime_i.push_back(datetime_to_i64(m.t));
      h = std::max(h, m.h);
      l = std::min(l, m.l);
    }
    // The other overload appends an empty range, because by now all the minutes are already in ib.
    // The next line replaces it with the true one, so a parent of two minutes added after three
    // others ends up with {3, 5}.
    bar(minutes.front().t, minutes.front().o, h, l, minutes.back().c);
    ib.bar_ranges.back() = {start, ib.opens.size()};
  }

  // The values are matched by position, highs and lows before opens and closes. The four columns
  // have one type, so a swap here would still compile.
  TradeBars view() const { return {highs, lows, opens, closes, datetimes, datetime_i}; }
};

EntrySignal signal_at(uint64_t bar, SignalDirection d, double trigger = 0, double level = 0) {
  EntrySignal s;
  s.signal_bar_index = bar;
  s.direction = d;
  s.trigger_price = trigger;
  s.break_level = level;
  return s;
}

// A long entered on bar 0 at `entry`, held to the end of the data.
TradeExitInputs long_at(const Series& s, const TradeExitParams& p, double entry,
                        bool with_minutes = true) {
  // Only the entry on bar 0 is described here. A test that enters later has to set
  // entry_bar_index, scan_start_index, entry_text and entry_minute_i together, or they would
  // describe different bars. The reverse signal sits on the last bar, and hold_to_data_end makes
  // the trade end there as "data_end" and not as a reversal.
  TradeExitInputs in;
  in.signal = signal_at(0, SignalDirection::Long);
  in.reverse_signal = signal_at(s.closes.size() - 1, SignalDirection::Short);
  in.entry_price = entry;
  in.bars = s.view();
  in.params = &p;
  in.intrabar = with_minutes ? &s.ib : nullptr;
  in.entry_text = s.datetimes[0];
  in.entry_minute_known = true;
  in.entry_minute_i = s.datetime_i[0];
  in.hold_to_data_end = true;
  return in;
}

// The tick shows in each fill that is "one tick beyond" a level: a band at 29970 fills a long at
// 29965, a break level of 29900 fills at 29895.
TradeExitParams tick5() {
  TradeExitParams p;
  p.mintick = 5;
  return p;
}

// Checks all seven fields so that a right price with a wrong reason or time still fails. An empty
// `at` demands that the exit has no time, it does not skip the check.
void expect_exit(const ResolvedTradeExit& got, std::string_view reason, std::string_view fill,
                 double price, uint64_t bar, std::optional<std::string> at, bool on_open,
                 bool target_reached) {
  EXPECT_EQ(got.exit_reason, reason);
  EXPECT_EQ(got.exit_fill_kind, fill);
  EXPECT_DOUBLE_EQ(got.exit_price, price);
  EXPECT_EQ(got.exit_bar_index, bar);
  EXPECT_EQ(got.exit_datetime, at);
  EXPECT_EQ(got.exit_on_open, on_open);
  EXPECT_EQ(got.target_reached, target_reached);
}

TEST(ResolveTradeExit, StopAtOrThroughTheEntryStopsAtOnce) {
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30500, 29000, 30000}});
  s.bar({{"2025-01-06 09:05", 30000, 30500, 29000, 30000}});
  // A distance of 0 puts the stop at the entry, 30000, and -20 puts it at 30020, already above a
  // long's entry. Either way the trade ends on bar 0 at the entry price. The bar's high of 30500
  // would also reach the 30100 target, so target_reached being false shows that the stop is
  // settled before any price is looked at.
  for (const double distance : {0.0, -20.0}) {
    TradeExitParams p = tick5();
    p.stop_loss = distance;
    p.target_profit = 100;
    auto in = long_at(s, p, 30000);
    expect_exit(resolve_trade_exit(in), "stop_loss", "immediate_stop", 30000, 0,
                "2025-01-06 09:00", false, false);
    // The exit time of an immediate stop is the entry text itself. With that gone the time stays
    // empty, although entry_minute_i is still set.
    in.entry_text.reset();
    EXPECT_EQ(resolve_trade_exit(in).exit_datetime, std::nullopt);
  }
  TradeExitParams p = tick5();
  // Offset 0 leaves the stop at the signal bar's high, 29990. A short entered at 30000 is already
  // above it, so the fill kind is the same as before and only the reason tells which stop it was.
  p.signal_bar_stop_offset = 0;
  auto in = long_at(s, p, 30000);
  in.signal.direction = SignalDirection::Short;
  in.signal.signal_bar_high = 29990;  // a short's signal-bar stop below its entry
  EXPECT_EQ(resolve_trade_exit(in).exit_fill_kind, "immediate_stop");
  EXPECT_EQ(resolve_trade_exit(in).exit_reason, "signal_bar_stop");
}

TEST(ResolveTradeExit, TargetGapAtAMinutesOpenOrAtTheBarsOpenWithoutMinutes) {
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30010, 29990, 30000}});
  s.bar({{"2025-01-06 09:05", 30130, 30140, 30120, 30125}});
  s.bar({{"2025-01-06 09:10", 30125, 30125, 30120, 30120}});
  TradeExitParams p = tick5();
  p.target_profit = 100;
  p.stop_loss = 50;
  // The target is 30100 and bar 1 opens at 30130, so the fill is the better open and not the
  // target. The bar walk finds the same price but reports "bar_level_exit", no time, and
  // exit_on_open false even though the price is the open.
  expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "target", "target_gap_open", 30130, 1,
              "2025-01-06 09:05", true, true);
  expect_exit(resolve_trade_exit(long_at(s, p, 30000, false)), "target", "bar_level_exit", 30130,
              1, std::nullopt, false, true);
}

TEST(ResolveTradeExit, MinuteTestsRunGapsFirstThenInsideTheMinute) {
  struct Case {
    Minute m;
    std::string reason, fill;
    double price;
    bool on_open, target;
  };
  // Long at 30000, target 30100, stop 29950, exit band (lower) 29970.
  const std::vector<Case> cases = {
      {{"2025-01-06 09:05", 29960, 29990, 29940, 29950}, "hlband_reverse", "hlband_gap_open",
       29960, true, false},
      {{"2025-01-06 09:05", 29940, 29990, 29930, 29950}, "hlband_reverse", "hlband_gap_open",
       29940, true, false},
      {{"2025-01-06 09:05", 30000, 30100, 29940, 29950}, "target", "target_intrabar", 30100, false,
       true},
      {{"2025-01-06 09:05", 30000, 30050, 29960, 29990}, "hlband_reverse", "hlband_intrabar",
       29965, false, false},
  };
  for (const Case& c : cases) {
    Series s;
    s.bar({{"2025-01-06 09:00", 30000, 30010, 29990, 30000}});
    s.bar({c.m});
    HlBandValues band;
    // One value per parent bar. Both are equal, so the cases do not depend on which bar's band is
    // read, and the upper one is far out of reach of the prices used.
    band.lower = {29970, 29970};
    band.upper = {31000, 31000};
    TradeExitParams p = tick5();
    p.target_profit = 100;
    p.stop_loss = 50;
    auto in = long_at(s, p, 30000);
    in.exit_band = &band;
    expect_exit(resolve_trade_exit(in), c.reason, c.fill, c.price, 1, "2025-01-06 09:05",
                c.on_open, c.target);
  }
  // Without the band: an open through the stop, then the stop inside.
  for (const auto& [m, fill, price] :
       std::vector<std::tuple<Minute, std::string, double>>{
           {{"2025-01-06 09:05", 29940, 29990, 29930, 29950}, "stop_gap_open", 29940},
           {{"2025-01-06 09:05", 30000, 30050, 29950, 29990}, "stop_intrabar", 29950}}) {
    // The second case has a low of exactly 29950, so touching the stop is enough. It fills at the
    // stop itself, without the extra tick that a band fill takes.
    Series s;
    s.bar({{"2025-01-06 09:00", 30000, 30010, 29990, 30000}});
    s.bar({m});
    TradeExitParams p = tick5();
    p.stop_loss = 50;
    const auto got = resolve_trade_exit(long_at(s, p, 30000));
    EXPECT_EQ(got.exit_fill_kind, fill);
    EXPECT_DOUBLE_EQ(got.exit_price, price);
    EXPECT_EQ(got.exit_reason, "stop_loss");
  }
}

TEST(ResolveTradeExit, TrailingActivatesFromTheNextMinute) {
  TradeExitParams p = tick5();
  p.trailing_start = 100;
  p.trailing_offset = 50;
  // The 30120 high is 120 in profit, past the start of 100, and sets the trailing stop 50 below it
  // at 30070. The next minute falls to 30065: from an open of 30100 it passes through 30070 and
  // fills there, while an open of 30065 is already beyond and fills at the open.
  for (const auto& [open, fill, price] : std::vector<std::tuple<double, std::string, double>>{
           {30100, "trailing_intrabar", 30070}, {30065, "trailing_gap_open", 30065}}) {
    Series s;
    s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
    // Reaches 30120 and falls back 60 in the same minute: not yet active.
    s.bar({{"2025-01-06 09:05", 30000, 30120, 30060, 30080},
           {"2025-01-06 09:06", open, std::max(open, 30100.0), 30065, 30065}});
    // target_reached is expected true with no target set: for a trailing exit it says that the
    // trailing start was reached.
    expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "trailing", fill, price, 1,
                "2025-01-06 09:06", fill == "trailing_gap_open", true);
  }
  // On bars without minutes the same retreat exits on the next bar.
  Series s;
  // The rule is the same with the bar as the unit: bar 1 both reaches 30120 and falls to 30060,
  // but its stop of 30070 only counts from bar 2.
  s.bar("2025-01-06 09:00", 30000, 30000, 30000, 30000);
  s.bar("2025-01-06 09:05", 30000, 30120, 30060, 30080);
  s.bar("2025-01-06 09:10", 30080, 30100, 30065, 30065);
  expect_exit(resolve_trade_exit(long_at(s, p, 30000, false)), "trailing", "trailing_bar_level",
              30070, 2, std::nullopt, false, true);
}

TEST(ResolveTradeExit, WatchedReverseLevelAgainstTheStop) {
  TradeExitParams p = tick5();
  p.stop_loss = 50;  // 29950
  // Whichever level lies nearer the entry is met first on the way down, and a tie at 29950 goes to
  // the reverse level. At 29945 the stop is nearer and wins. The watched level fills at its own
  // price, with no tick added.
  for (const auto& [level, reason, fill, price] :
       std::vector<std::tuple<double, std::string, std::string, double>>{
           {29950, "reverse_signal", "exec6_reverse_intrabar", 29950},
           {29945, "stop_loss", "stop_intrabar", 29950},
           {29960, "reverse_signal", "exec6_reverse_intrabar", 29960}}) {
    Series s;
    s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
    s.bar({{"2025-01-06 09:05", 30000, 30010, 29940, 29990}});
    auto in = long_at(s, p, 30000);
    // The signal says short, yet the exits expected are those of a long, so the override decides
    // the side. A short's stop would be at 30050, which the 30010 high never reaches.
    in.signal.direction = SignalDirection::Short;
    in.direction_override = true;
    in.watch_reverse_level = true;
    in.reverse_level = level;
    expect_exit(resolve_trade_exit(in), reason, fill, price, 1, "2025-01-06 09:05", false, false);
  }
  // An open at the level is a gap.
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
  s.bar({{"2025-01-06 09:05", 29980, 30010, 29970, 29990}});
  auto in = long_at(s, p, 30000);
  in.watch_reverse_level = true;
  // Level and open are both 29980: equality counts as a gap, so exit_on_open is true although the
  // price is the same as an inside fill would give.
  in.reverse_level = 29980;
  expect_exit(resolve_trade_exit(in), "reverse_signal", "exec6_reverse_gap_open", 29980, 1,
              "2025-01-06 09:05", true, false);
}

TEST(ResolveTradeExit, TimeOfDayWaitsForTheClockToCrossIt) {
  // Minutes 22:10 .. next day 15:00, then the clock wraps again.
  const std::vector<std::string> times = {"2025-01-06 22:10", "2025-01-06 23:50",
                                          "2025-01-07 00:10", "2025-01-07 08:45",
                                          "2025-01-07 14:59", "2025-01-07 15:00",
                                          "2025-01-07 15:30", "2025-01-07 17:00",
                                          "2025-01-08 09:00", "2025-01-08 15:01"};
  // The entry at 22:10 is already later in the day than 15:00, so a plain "at or after" test would
  // exit at once. The exit has to wait until the clock goes from before 15:00 to 15:00 or later,
  // here from 14:59 to 15:00 at index 5.
  Series s;
  for (const auto& t : times) s.bar({{t, 30000, 30000, 30000, 30000}});
  TradeExitParams p = tick5();
  p.time_of_day_exit = "15:00";
  expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "time_of_day", "time_of_day_open", 30000,
              5, "2025-01-07 15:00", true, false);
  auto later = long_at(s, p, 30000);
  // Entered at 15:30, the trade passes 17:00 without an exit, since the clock has not been before
  // 15:00 since the entry. It drops to 09:00 the next day and crosses at 15:01, index 9, so no
  // minute labelled exactly 15:00 is needed.
  later.entry_bar_index = later.scan_start_index = 6;  // 15:30
  later.entry_text = s.datetimes[6];
  later.entry_minute_i = s.datetime_i[6];
  expect_exit(resolve_trade_exit(later), "time_of_day", "time_of_day_open", 30000, 9,
              "2025-01-08 15:01", true, false);
  // A text too short to hold a time sets no time of day.
  p.time_of_day_exit = "9";
  EXPECT_EQ(resolve_trade_exit(long_at(s, p, 30000)).exit_reason, "data_end");
}

TEST(ResolveTradeExit, BarLevelTimeOfDayTakesTheFirstMinuteAtOrAfterIt) {
  TradeExitParams p = tick5();
  p.time_of_day_exit = "15:00";
  Series s;
  s.bar("2025-01-06 14:00", 30000, 30000, 30000, 30000);
  s.bar("2025-01-06 14:50", 30010, 30020, 30000, 30010);
  s.bar("2025-01-06 15:10", 30020, 30030, 30010, 30020);
  // 15:00 falls between the labels 14:50 and 15:10. The bar labelled before it is passed over, and
  // the exit is at the 15:10 bar's open, 30020. The fill kind is the same as with minutes, only
  // the time is empty.
  expect_exit(resolve_trade_exit(long_at(s, p, 30000, false)), "time_of_day", "time_of_day_open",
              30020, 2, std::nullopt, true, false);
}

// One session end at 15:40 and two starts, 08:45 before it and 17:00 after it, so that a search
// for the next open has an earlier start to pass over. The number beside each label is the same
// minute as year, month, day, hour and minute digits. The last flag separates the day session
// (true) from the other.
SessionBoundaries one_session(double close_price) {
  SessionBoundaries sb;
  sb.ends.push_back(SessionEnd{label("2025-01-06 15:40"), 202501061540, close_price, true});
  sb.starts.push_back(SessionEnd{label("2025-01-06 08:45"), 202501060845, 29900, true});
  sb.starts.push_back(SessionEnd{label("2025-01-06 17:00"), 202501061700, 30070, false});
  return sb;
}

TEST(ResolveTradeExit, ConditionalSessionExitByRange) {
  Series s;
  s.bar("2025-01-06 15:00", 30000, 30000, 30000, 30000);
  s.bar("2025-01-06 15:35", 30000, 30200, 30000, 30150);  // holds the 15:40 end
  s.bar("2025-01-06 17:00", 30070, 30080, 30060, 30070);
  s.bar("2025-01-06 17:05", 30070, 30080, 30060, 30070);
  TradeExitParams p = tick5();
  p.session_exit_day = true;
  p.session_exit_conditional = true;
  p.session_exit_condition_type = "range";
  p.session_exit_condition_value1 = -100;
  p.session_exit_condition_value2 = 100;

  // The condition is on profit in price units, from -100 to 100. A session close of 30150 is 150
  // up and outside, so the trade runs on to the data end. The close of 30050 below is 50 up and
  // inside, so it exits at that price, not at the bar's own close of 30150.
  const SessionBoundaries far = one_session(30150);
  auto in = long_at(s, p, 30000, false);
  in.sessions = &far;
  EXPECT_EQ(resolve_trade_exit(in).exit_reason, "data_end");

  const SessionBoundaries near = one_session(30050);
  in.sessions = &near;
  expect_exit(resolve_trade_exit(in), "session_end_day", "session_close", 30050, 1,
              "2025-01-06 15:40", false, false);

  // `in` holds a pointer to p, so this edit reaches it without building the inputs again. The
  // condition is still judged on the 15:40 close, but the fill moves to the first start after it,
  // 17:00 at 30070 on bar 2.
  p.session_exit_execution = "next_session_open";
  expect_exit(resolve_trade_exit(in), "next_open_day", "session_next_open", 30070, 2,
              "2025-01-06 17:00", true, false);
  // Without the minute column the bars' minutes are read from their labels.
  auto unnumbered = in;
  unnumbered.bars.datetime_i = {};
  EXPECT_EQ(resolve_trade_exit(unnumbered), resolve_trade_exit(in));

  // Judged a bar early, on that bar's close, exiting on the next bar.
  p.session_exit_execution.clear();
  // The bar before the one holding 15:40 closes at 30000, a profit of 0, which is within the
  // range. The price is still the session close, 30050 on bar 1.
  p.session_exit_judge_timing = "1bar_before";
  expect_exit(resolve_trade_exit(in), "session_end_day", "session_close", 30050, 1,
              "2025-01-06 15:40", false, false);
  // The session close itself is 50 up and would pass "above 10". That no exit follows shows that
  // the earlier bar's close is what is judged.
  p.session_exit_condition_type = "above";
  p.session_exit_condition_value1 = 10;  // the 15:00 close is 0 in profit
  EXPECT_EQ(resolve_trade_exit(in).exit_reason, "data_end");

  // Unconditional, and only for the allowed kind.
  TradeExitParams plain = tick5();
  // The only session end is flagged as day, so allowing the night exit alone leaves the trade open
  // to the data end. Allowing the day exit as well brings the exit back, since `night` points to
  // these parameters.
  plain.session_exit_night = true;
  auto night = long_at(s, plain, 30000, false);
  night.sessions = &far;
  EXPECT_EQ(resolve_trade_exit(night).exit_reason, "data_end");
  plain.session_exit_day = true;
  expect_exit(resolve_trade_exit(night), "session_end_day", "session_close", 30150, 1,
              "2025-01-06 15:40", false, false);
  // Timing and execution belong to the condition: an unconditional exit
  // still leaves at the session's close, on the bar that holds the end.
  plain.session_exit_execution = "next_session_open";
  plain.session_exit_judge_timing = "1bar_before";
  expect_exit(resolve_trade_exit(night), "session_end_day", "session_close", 30150, 1,
              "2025-01-06 15:40", false, false);
}

TEST(ResolveTradeExit, ExpiryCountsBarsAfterTheEntry) {
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30010}});
  s.bar({{"2025-01-06 09:05", 30010, 30020, 30000, 30015},
         {"2025-01-06 09:06", 30015, 30020, 30000, 30020}});
  s.bar({{"2025-01-06 09:10", 30020, 30020, 30000, 30005}});
  TradeExitParams p = tick5();
  // An expiry of 0 bars does not end the trade on the entry bar but at the close of the next one,
  // 30020. With minutes the time is that bar's last minute, 09:06. An expiry of 2 ends on bar 2.
  p.time_expire_bars = 0;
  expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "time_expire", "bar_close", 30020, 1,
              "2025-01-06 09:06", false, false);
  p.time_expire_bars = 2;
  expect_exit(resolve_trade_exit(long_at(s, p, 30000, false)), "time_expire", "bar_close", 30005,
              2, std::nullopt, false, false);
  // Bar 3 does not exist, so the data ends first. Price and bar match those of the 2-bar expiry,
  // and only the reason tells the two apart.
  p.time_expire_bars = 3;
  expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "data_end", "bar_close", 30005, 2,
              "2025-01-06 09:10", false, false);
}

// Bars without minutes that reach neither level are passed over without
// the per-bar tests; an expiry too far to matter keeps the walk on every
// bar, so both walks must give one answer.
TEST(ResolveTradeExit, QuietBarsWithoutMinutesChangeNoExit) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Bar {
    double o, h, l;
  };
  struct Case {
    const char* name;
    std::vector<Bar> bars;  // bar 0 is the entry bar, entered at 30000
    bool is_long;
    std::optional<double> target, stop;
    bool hold;  // else bounded by a reverse signal on the last bar
    std::string_view reason;
    uint64_t bar;
    double price;
  };
  // Levels are distances from 30000: 100 and 50 mean 30100 and 29950 for a long, 29900 and 30050
  // for a short. In the cases with a missing level, bar 1 goes far to that side (29000 or 31000)
  // and must not end the trade. The bar of NaN prices reaches nothing, and the walk has to carry
  // on to bar 2. The entry bar does count when there are no minutes, as "target on the entry bar"
  // shows.
  const std::vector<Case> cases = {
      {"target inside",
       {{30000, 30010, 29990}, {30000, 30050, 29990}, {30050, 30110, 30040}},
       true,
       100,
       50,
       true,
       "target",
       2,
       30100},
      {"stop gap at an open",
       {{30000, 30010, 29990}, {30000, 30050, 29990}, {29900, 29950, 29850}},
       true,
       100,
       50,
       true,
       "stop_loss",
       2,
       29900},
      {"target on the entry bar",
       {{30000, 30100, 29990}, {30000, 30010, 29990}},
       true,
       100,
       50,
       true,
       "target",
       0,
       30100},
      {"short target",
       {{30000, 30010, 29990}, {30000, 30040, 29960}, {29960, 29970, 29895}},
       false,
       100,
       50,
       true,
       "target",
       2,
       29900},
      {"short stop gap",
       {{30000, 30010, 29990}, {30000, 30040, 29960}, {30060, 30070, 30055}},
       false,
       100,
       50,
       true,
       "stop_loss",
       2,
       30060},
      {"no stop: the target only",
       {{30000, 30010, 29990}, {30000, 30010, 29000}, {30090, 30100, 30080}},
       true,
       100,
       std::nullopt,
       true,
       "target",
       2,
       30100},
      {"no target: the stop only",
       {{30000, 30010, 29990}, {30000, 31000, 29990}, {29980, 29990, 29940}},
       true,
       std::nullopt,
       50,
       true,
       "stop_loss",
       2,
       29950},
      {"no prices",
       {{30000, 30010, 29990}, {kNaN, kNaN, kNaN}, {30000, 30200, 29990}},
       true,
       100,
       50,
       true,
       "target",
       2,
       30100},
      {"nothing reached: data end",
       {{30000, 30010, 29990}, {30000, 30010, 29990}, {30000, 30010, 29990}},
       true,
       100,
       50,
       true,
       "data_end",
       2,
       30000},
      {"nothing reached: the reverse bar",
       {{30000, 30010, 29990}, {30000, 30010, 29990}, {30000, 30010, 29990}},
       true,
       100,
       50,
       false,
       "reverse_signal",
       2,
       29995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series s;
    for (size_t i = 0; i < c.bars.size(); ++i) {
      const Bar& b = c.bars[i];
      // The label has room for one digit, so a case can hold at most ten bars. The close is 30000
      // on each bar, which is the price of the data-end case; the 29995 of the reverse case can
      // only come from the signal's trigger below.
      s.bar("2025-01-06 09:0" + std::to_string(i), b.o, b.h, b.l, 30000);
    }
    TradeExitParams quick = tick5();
    quick.target_profit = c.target;
    quick.stop_loss = c.stop;
    TradeExitParams every_bar = quick;
    every_bar.time_expire_bars = 1'000'000;
    auto in = long_at(s, quick, 30000, false);
    in.signal.direction = c.is_long ? SignalDirection::Long : SignalDirection::Short;
    in.reverse_signal = signal_at(
        c.bars.size() - 1, c.is_long ? SignalDirection::Short : SignalDirection::Long, 29995);
    in.hold_to_data_end = c.hold;
    const ResolvedTradeExit got = resolve_trade_exit(in);
    EXPECT_EQ(got.exit_reason, c.reason);
    EXPECT_EQ(got.exit_bar_index, c.bar);
    EXPECT_DOUBLE_EQ(got.exit_price, c.price);
    // Only the parameters change between the two runs. The prices are compared exactly, not as
    // nearly equal doubles, since skipping quiet bars must not alter the result at all.
    in.params = &every_bar;
    const ResolvedTradeExit slow = resolve_trade_exit(in);
    EXPECT_EQ(got.exit_reason, slow.exit_reason);
    EXPECT_EQ(got.exit_fill_kind, slow.exit_fill_kind);
    EXPECT_EQ(got.exit_bar_index, slow.exit_bar_index);
    EXPECT_EQ(got.exit_price, slow.exit_price);
    EXPECT_EQ(got.exit_datetime, slow.exit_datetime);
    EXPECT_EQ(got.exit_on_open, slow.exit_on_open);
    EXPECT_EQ(got.target_reached, slow.target_reached);
  }
}

namespace {

// The label of the i-th minute from 09:00.
std::string minute_label(size_t i) {
  // Sixteen characters and the closing zero. Index 69 gives 10:09; the hour stays a real one up to
  // index 899, which is 23:59.
  char text[17];
  std::snprintf(text, sizeof text, "2025-01-06 %02zu:%02zu", 9 + i / 60, i % 60);
  return text;
}

}  // namespace

TEST(BarLevelBlocks, HighestAndLowestOfEachBlockPassOverMissingPrices) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr size_t kBars = BarLevelBlocks::kBars;
  // Three blocks, the last one short: prices in the first, the second with
  // its opens missing and one bar without any price, the third none at all.
  std::vector<double> opens(2 * kBars + 3, 100), highs(opens.size(), 110), lows(opens.size(), 90);
  // Above this bar's high of 110 on purpose: the block's highest must be 130, which shows that
  // opens are counted along with highs and lows. A gap at an open would otherwise be skipped.
  opens[3] = 130;
  lows[7] = 80;
  for (size_t i = kBars; i < 2 * kBars; ++i) opens[i] = kNaN;
  highs[kBars + 2] = 120;
  opens[kBars + 5] = highs[kBars + 5] = lows[kBars + 5] = kNaN;
  for (size_t i = 2 * kBars; i < opens.size(); ++i) opens[i] = highs[i] = lows[i] = kNaN;
  const BarLevelBlocks blocks = bar_level_blocks(highs, lows, opens);
  // Asserted, not expected, because the lines below index three blocks and must not run on a
  // shorter result.
  ASSERT_EQ(blocks.highest.size(), 3u);
  ASSERT_EQ(blocks.lowest.size(), 3u);
  EXPECT_EQ(blocks.highest[0], 130);
  EXPECT_EQ(blocks.lowest[0], 80);
  EXPECT_EQ(blocks.highest[1], 120);
  EXPECT_EQ(blocks.lowest[1], 90);
  // A block without prices keeps the infinities a search for the extremes starts from. No target
  // or stop can be reached by them, so such a block is passed over for longs and shorts alike.
  EXPECT_EQ(blocks.highest[2], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(blocks.lowest[2], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(bar_level_blocks({}, {}, {}).highest.empty());
}

// A walk that skips the bars by their blocks must find the exit a walk over
// every bar finds, wherever the bar that reaches a level lies against the
// blocks' edges and whatever prices it lacks.
TEST(BarLevelBlocks, AWalkByBlocksFindsTheExitOfAWalkOverEveryBar) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Bar {
    double o, h, l;
  };
  // Entered at 30000: a long's target is 30100 and its stop 29950, a
  // short's 29900 and 30050; every one of these bars reaches a level of
  // either side.
  const std::vector<std::pair<const char*, Bar>> events = {
      {"the high", {30000, 30100, 29990}},
      {"the low", {30000, 30010, 29890}},
      {"a gap up", {30150, 30160, 30140}},
      {"a gap down", {29890, 29900, 29880}},
      {"the high, no open", {kNaN, 30100, 29990}},
      {"the open, no high or low", {29890, kNaN, kNaN}},
  };
  constexpr size_t kCount = 70;
  // The events at 47 and 69 lie beyond this bar, so they are met only by trades held to the data
  // end. The others end here.
  constexpr uint64_t kReverseBar = 40;
  for (const auto& [event_name, event] : events) {
    for (const size_t at : {1, 15, 16, 31, 47, 69}) {
      Series s;
      for (size_t i = 0; i < kCount; ++i) {
        // A block and a bit with no prices at all, and quiet bars elsewhere.
        const Bar b = i == at                ? event
                      : (i >= 18 && i <= 35) ? Bar{kNaN, kNaN, kNaN}
                                             : Bar{30000, 30010, 29990};
        s.bar(minute_label(i), b.o, b.h, b.l, 30000);
      }
      // Depends only on the series, so one result serves all the entries, sides and endings below.
      const BarLevelBlocks blocks = bar_level_blocks(s.highs, s.lows, s.opens);
      TradeExitParams p = tick5();
      p.target_profit = 100;
      p.stop_loss = 50;
      for (const uint64_t entry : {0, 5, 17}) {
        for (const bool is_long : {true, false}) {
          for (const bool hold : {true, false}) {
            SCOPED_TRACE(std::string(event_name) + " at " + std::to_string(at) + ", entry " +
                         std::to_string(entry) + (is_long ? " long" : " short") +
                         (hold ? " held" : " to the reverse bar"));
            TradeExitInputs in = long_at(s, p, 30000, false);
            in.signal = signal_at(entry, is_long ? SignalDirection::Long : SignalDirection::Short);
            in.reverse_signal = signal_at(
                kReverseBar, is_long ? SignalDirection::Short : SignalDirection::Long, 30005);
            in.entry_bar_index = entry;
            in.scan_start_index = entry;
            in.entry_text = s.datetimes[entry];
            in.entry_minute_i = s.datetime_i[entry];
            in.hold_to_data_end = hold;
            const ResolvedTradeExit every_bar = resolve_trade_exit(in);
            const uint64_t end = hold ? kCount - 1 : kReverseBar;
            // An event before the entry must have no effect; for those only the agreement of the
            // two walks is checked. Otherwise the exit is on the event's bar, or on the last bar
            // of the walk if that comes first: an event at 47 with the reverse bar at 40 gives 40.
            if (at > entry) {
              EXPECT_EQ(every_bar.exit_bar_index, at <= end ? at : end);
            }
            // The one difference between the two runs.
            in.level_blocks = &blocks;
            const ResolvedTradeExit by_blocks = resolve_trade_exit(in);
            EXPECT_EQ(by_blocks.exit_reason, every_bar.exit_reason);
            EXPECT_EQ(by_blocks.exit_fill_kind, every_bar.exit_fill_kind);
            EXPECT_EQ(by_blocks.exit_bar_index, every_bar.exit_bar_index);
            EXPECT_EQ(by_blocks.exit_price, every_bar.exit_price);
            EXPECT_EQ(by_blocks.exit_datetime, every_bar.exit_datetime);
            EXPECT_EQ(by_blocks.exit_on_open, every_bar.exit_on_open);
            EXPECT_EQ(by_blocks.target_reached, every_bar.target_reached);
          }
        }
      }
    }
  }
}

TEST(ResolveTradeExit, OneMinuteParentsPassOverTheEntryMinute) {
  TradeExitParams p = tick5();
  p.stop_loss = 50;
  Series s;
  // Each parent here is a single minute, so the entry bar has no minute but the entry's own. Its
  // low of 29900 is far under the 29950 stop, yet the exit comes a bar later, when 09:01 falls to
  // 29940.
  s.bar({{"2025-01-06 09:00", 30000, 30000, 29900, 29950}});  // through the stop
  s.bar({{"2025-01-06 09:01", 29960, 29970, 29940, 29950}});
  expect_exit(resolve_trade_exit(long_at(s, p, 30000)), "stop_loss", "stop_intrabar", 29950, 1,
              "2025-01-06 09:01", false, false);
}

// A long on bar 0 bounded by a short reverse signal on bar 2.
TradeExitInputs reversed(const Series& s, const TradeExitParams& p, bool with_minutes) {
  auto in = long_at(s, p, 30000, with_minutes);
  in.hold_to_data_end = false;
  // Trigger 29895 is the break level 29900 less one tick, so a fill by level and a fill by trigger
  // agree unless a test moves one of them.
  in.reverse_signal = signal_at(2, SignalDirection::Short, 29895, 29900);
  return in;
}

TEST(ResolveTradeExit, ReverseSignalOnItsOwnBar) {
  const TradeExitParams p = tick5();
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
  s.bar({{"2025-01-06 09:05", 29950, 29960, 29910, 29920}});
  s.bar({{"2025-01-06 09:10", 29920, 29930, 29905, 29910},
         {"2025-01-06 09:11", 29910, 29910, 29880, 29885}});
  s.bar({{"2025-01-06 09:15", 29880, 29890, 29870, 29880}});

  // The level rule on the break minute: one tick beyond, not past its low.
  expect_exit(resolve_trade_exit(reversed(s, p, true)), "reverse_signal",
              "reverse_intrabar_break", 29895, 2, "2025-01-06 09:11", false, false);
  // Without minutes the walk ends on the reverse bar at the trigger.
  expect_exit(resolve_trade_exit(reversed(s, p, false)), "reverse_signal",
              "reverse_intrabar_break", 29895, 2, std::nullopt, false, false);

  // A minute opening beyond the level fills at that open.
  Series gap = s;
  // Index 3 in the flat list is 09:11, after one minute each for bars 0 and 1 and the 09:10 of bar
  // 2. As it is not its parent's first minute, the parent's open stays right. A copy is changed
  // because `s` is used again below.
  gap.ib.opens[3] = 29890;
  expect_exit(resolve_trade_exit(reversed(gap, p, true)), "reverse_signal", "reverse_open_cross",
              29890, 2, "2025-01-06 09:11", true, false);

  // At the next bar's open, or at the data end when there is none.
  auto next = reversed(s, p, true);
  next.reverse_at_next_open = true;
  expect_exit(resolve_trade_exit(next), "reverse_signal", "reverse_next_bar_open", 29880, 3,
              "2025-01-06 09:15", true, false);
  // Bar 3 is the last, so there is no next open to fill at, and the trade closes with the data at
  // 29880.
  next.reverse_signal.signal_bar_index = 3;
  expect_exit(resolve_trade_exit(next), "data_end", "bar_close", 29880, 3, "2025-01-06 09:15",
              false, false);

  // On the entry bar itself.
  auto same = reversed(s, p, true);
  // A reversal on the entry bar ends the trade there at 30000 with a reason of its own; the 29895
  // trigger plays no part.
  same.reverse_signal.signal_bar_index = 0;
  expect_exit(resolve_trade_exit(same), "q4_3_skip", "q4_3_entry_bar_reverse", 30000, 0,
              "2025-01-06 09:00", false, false);
}

TEST(ResolveTradeExit, ReverseFillAtTheEndOfTheWalk) {
  // Entry kind 4: the reverse bar trades through the trigger; the walk's
  // minute test fills it at the trigger or at an open beyond it.
  const TradeExitParams p = tick5();
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
  s.bar({{"2025-01-06 09:05", 29950, 29960, 29910, 29920}});
  s.bar({{"2025-01-06 09:10", 29920, 29930, 29905, 29910},
         {"2025-01-06 09:11", 29890, 29910, 29880, 29885}});
  auto in = reversed(s, p, true);
  in.entry_signal_code = EntryKind::IndicatorSignal;
  expect_exit(resolve_trade_exit(in), "reverse_signal", "reverse_open_cross", 29890, 2,
              "2025-01-06 09:11", true, false);

  // The end rule (a scan starting past the reverse bar goes straight to
  // it): an open beyond the trigger on the break minute fills at the bar's
  // own open.
  auto end = reversed(s, p, true);
  end.scan_start_index = 3;
  // The time is that of the break minute, 09:11, which opened at 29890, while the price is the
  // 29920 open of the whole bar.
  expect_exit(resolve_trade_exit(end), "reverse_signal", "reverse_open_cross", 29920, 2,
              "2025-01-06 09:11", true, false);
  // No minute breaks: the last minute stands in as the break minute.
  end.reverse_signal.trigger_price = 29800;
  expect_exit(resolve_trade_exit(end), "reverse_signal", "reverse_intrabar_break", 29800, 2,
              "2025-01-06 09:11", false, false);
  // ... unless the entry signal is on that bar.
  end.signal.signal_bar_index = 2;
  expect_exit(resolve_trade_exit(end), "reverse_signal", "reverse_intrabar_break", 29800, 2,
              std::nullopt, false, false);
}

TEST(ResolveTradeExit, CandleBreakReverseLevelFromTheBarBefore) {
  const TradeExitParams p = tick5();
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
  s.bar({{"2025-01-06 09:05", 29950, 29960, 29910, 29920}});
  s.bar({{"2025-01-06 09:10", 29920, 29930, 29905, 29910},
         {"2025-01-06 09:11", 29910, 29910, 29880, 29885}});
  auto in = reversed(s, p, true);
  in.entry_signal_code = EntryKind::CandleBreak;
  expect_exit(resolve_trade_exit(in), "reverse_signal", "reverse_intrabar_break", 29895, 2,
              "2025-01-06 09:11", false, false);
  // The level moves from 29900 to 29910, so one tick beyond it is 29905. The 09:10 minute falls to
  // exactly that, and the exit comes a minute earlier and ten higher than with the signal's own
  // level.
  in.reverse_level_from_prev_bar = true;  // the 29910 low of bar 1
  expect_exit(resolve_trade_exit(in), "reverse_signal", "reverse_intrabar_break", 29905, 2,
              "2025-01-06 09:10", false, false);
}

TEST(ResolveTradeExit, OpeningRangeMinutesAreNoReverseBreak) {
  const TradeExitParams p = tick5();
  Series s;
  s.bar({{"2025-01-06 09:00", 30000, 30000, 30000, 30000}});
  s.bar({{"2025-01-06 09:05", 29950, 29960, 29910, 29920}});
  s.bar({{"2025-01-06 09:30", 29920, 29930, 29880, 29910},
         {"2025-01-06 09:31", 29910, 29910, 29880, 29885}});
  auto in = reversed(s, p, true);
  in.entry_signal_code = EntryKind::IrBreakout;
  // The 09:30 low of 29880 is already through the 29900 level, but the window's end minute still
  // belongs to the range. The first minute that may break is 09:31, which opens above the level
  // and so fills at 29895.
  in.ir_window_guard = true;
  in.ir_end_hhmm = 930;
  expect_exit(resolve_trade_exit(in), "reverse_signal", "reverse_intrabar_break", 29895, 2,
              "2025-01-06 09:31", false, false);
}

TEST(CheckStopTarget4h, GapsBeforeMovesAndTargetFirstOnTheEntryBar) {
  struct Case {
    bool entry, is_long;
    double h, l, o;
    // These say whether a level exists at all; its price comes from the side, through `level`
    // below. An empty `want` means that the bar does not end the trade.
    bool stop, target, band;
    std::optional<BarLevelExit> want;
  };
  // Long: stop 29950, target 30100, band 29970; short: stop 30050, target
  // 29900, band 30030.
  const std::vector<Case> cases = {
      {true, true, 30150, 29900, 30000, true, true, true, BarLevelExit{30100, true, "target"}},
      {true, true, 30050, 29900, 30000, true, true, true, BarLevelExit{29950, false, "stop_loss"}},
      {true, true, 30050, 29960, 30000, false, true, true, std::nullopt},  // no band on entry
      {false, true, 30150, 29900, 29940, true, true, false, BarLevelExit{29940, false, "stop_loss"}},
      {false, true, 30150, 29900, 30110, true, true, true, BarLevelExit{30110, true, "target"}},
      {false, true, 30150, 29900, 29960, true, true, true,
       BarLevelExit{29960, false, "hlband_reverse"}},
      {false, true, 30150, 29900, 30000, true, true, true, BarLevelExit{30100, true, "target"}},
      {false, true, 30050, 29900, 30000, true, true, true,
       BarLevelExit{29965, false, "hlband_reverse"}},
      {false, true, 30050, 29900, 30000, true, true, false,
       BarLevelExit{29950, false, "stop_loss"}},
      {false, true, 30050, 29960, 30000, false, true, true,
       BarLevelExit{29965, false, "hlband_reverse"}},
      {false, true, 30050, 29980, 30000, true, true, true, std::nullopt},
      {false, false, 30100, 29850, 30000, true, true, true, BarLevelExit{29900, true, "target"}},
      {false, false, 30100, 29950, 30000, true, true, true,
       BarLevelExit{30035, false, "hlband_reverse"}},
      {false, false, 30100, 29950, 30060, true, true, false,
       BarLevelExit{30060, false, "stop_loss"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto level = [&c](bool present, double long_level, double short_level) {
      return present ? std::optional<double>(c.is_long ? long_level : short_level) : std::nullopt;
    };
    const auto got = check_stop_target_4h(BarLevelCheck{
        .is_entry_bar = c.entry,
        .is_long = c.is_long,
        .high = c.h,
        .low = c.l,
        .open = c.o,
        .stop = level(c.stop, 29950, 30050),
        .target = level(c.target, 30100, 29900),
        .band = level(c.band, 29970, 30030),
        .tick = 5,
        .stop_reason = "stop_loss",
    });
    EXPECT_EQ(got, c.want) << "case " << i;
  }
}

TEST(BuildDebug1mBars, MarksTheMinuteOnItsBarOrTheBarBefore) {
  Series s;
  s.bar({{"2025-01-06 09:00", 1, 2, 0.5, 1.5}, {"2025-01-06 09:01", 1.5, 3, 1, 2}});
  s.bar({{"2025-01-06 09:05", 2, 4, 2, 3}});
  s.bar("2025-01-06 09:10", 3, 3, 3, 3);

  // Bar 1 is asked for, but 09:01 belongs to bar 0, so the two rows returned are bar 0's. The
  // seconds in the text do not hinder the match.
  auto rows = build_debug_1m_bars(&s.ib, 1, "2025-01-06 09:01:30", "ENTRY", std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].datetime, "2025-01-06 09:00");
  EXPECT_EQ(rows[0].note, "");
  EXPECT_EQ(rows[1].note, "← ENTRY");
  EXPECT_DOUBLE_EQ(rows[1].high, 3);
  EXPECT_EQ(rows[1].sub_1s, std::nullopt);

  // The minute is on the bar asked for, so the bar before is left out. The fill note goes only
  // into the marked row, and its price of 30012.5 is printed as 30012 by the rounding tested
  // below.
  rows = build_debug_1m_bars(&s.ib, 1, "2025-01-06 09:05", "EXIT(target)",
                             DebugFillNote{"EXIT", 30012.5, "09:05:07"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].note, "← EXIT(target)");
  EXPECT_EQ(rows[0].sub_1s, "EXIT price=30012 [1s:09:05:07]");

  // Not found on either: the bar itself, unmarked.
  rows = build_debug_1m_bars(&s.ib, 1, "2025-01-06 11:00", "ENTRY", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].note, "");
  // Bar 2 exists without minutes, bar 3 is past the end, and the last call has no minute data at
  // all. Each gives an empty list, so a caller need not check for these first.
  EXPECT_TRUE(build_debug_1m_bars(&s.ib, 2, "2025-01-06 09:10", "ENTRY", std::nullopt).empty());
  EXPECT_TRUE(build_debug_1m_bars(&s.ib, 3, "2025-01-06 09:10", "ENTRY", std::nullopt).empty());
  EXPECT_TRUE(build_debug_1m_bars(nullptr, 0, "2025-01-06 09:00", "ENTRY", std::nullopt).empty());
}

TEST(DebugNumber, NoDecimalsTiesToEven) {
  // Halves are exact in binary, so these are true ties: 30012.5 goes down to the even 30012,
  // 30013.5 up to 30014, and -49.5 away from zero to -50. Just past the half, 30012.51 rounds up
  // as usual.
  EXPECT_EQ(debug_number(30012.5), "30012");
  EXPECT_EQ(debug_number(30013.5), "30014");
  EXPECT_EQ(debug_number(30012.51), "30013");
  EXPECT_EQ(debug_number(29950), "29950");
  EXPECT_EQ(debug_number(-49.5), "-50");
  EXPECT_EQ(debug_number(0), "0");
}

}  // namespace
