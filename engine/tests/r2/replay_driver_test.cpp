/*
 * Replays forty synthetic one-minute bars and checks the events, the open position and the cursor
 * that come back. Helpers parse a JSON request, build runtime data from one shared fixture and,
 * for most of the drive tests, swap in a hand-made signal list, so that the test decides at which
 * parent a signal appears. Range calls take the data as const and return a result that already
 * includes the effects of earlier bars. The incremental tests instead build a drive state once and
 * step it bar by bar from 0. The remaining tests cover the build's refusals and settings, the
 * lookup between bars and five-minute parents, and the order of collected events.
 */
#include "zu225_vavivavu/r2/replay_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace sj = zu225_vavivavu::models::strategy_json;
using namespace zu225_vavivavu::r2::replay_driver;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::backtest::EntryFill;
using zu225_vavivavu::models::backtest::EntryKind;
using zu225_vavivavu::platform::decimal::Decimal;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::testing::synthetic_bars::make_bar;

using Bars = std::shared_ptr<const std::vector<OhlcBar>>;
using Rows = std::shared_ptr<const std::vector<SessionBoundaryRow>>;

// `extra` is spliced in as raw JSON members without the outer braces, e.g. "start_date":"..."; the
// comma before it is added here, so it must not begin with one.
BacktestRequest request(const std::string& extra = "") {
  const std::string text = R"({"hl_band_length":3,"target_profit":5000,"mintick":5,"timeframe_minutes":5)" +
                           (extra.empty() ? "" : "," + extra) + "}";
  // A text that does not parse is reported as a test failure, but a default request is still
  // returned, so the calling test runs on and may fail a second time further down.
  auto read = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(read.has_value()) << text << " " << (read ? "" : read.error().path + ": " + read.error().text());
  return read ? *read : BacktestRequest{};
}

sj::ConversionMeta meta() {
  sj::ConversionMeta m;
  m.strategy_id = "drv";
  m.name = "driver";
  m.created_at = "2024-11-01T00:00:00Z";
  m.engine_version = "test";
  return m;
}

// Two days of 5-minute parents: a day session 08:45-09:04 (parents 0-3), a
// night session 17:00-17:09 (parents 4-5) and the next day session
// 08:45-08:54 (parents 6-7). Prices climb 5 yen a minute from 38,000.
struct Fixture {
  std::vector<OhlcBar> bars;
  std::vector<SessionBoundaryRow> rows;
};

// `first` and `last` are both inclusive indexes into `bars`, and neither is checked against its
// size. The row ends one minute after the start of its last bar: bar 19 starts at 09:04, so the
// first day row ends at 09:05.
SessionBoundaryRow row_of(const std::string& type, const std::vector<OhlcBar>& bars, size_t first,
                          size_t last) {
  SessionBoundaryRow r;
  r.symbol = "NK225M";
  r.session_type = type;
  r.start_datetime = bars[first].datetime;
  r.end_datetime = ct::from_unix_seconds(ct::to_unix_seconds(bars[last].datetime) + 60);
  r.open_price = bars[first].open;
  r.close_price = bars[last].close;
  return r;
}

const Fixture& fixture() {
  // Built once on first use and then shared by the tests as a const object; a test that needs
  // other bars has to copy them first, as the falling-price test does.
  static const Fixture f = [] {
    Fixture out;
    // Captured by reference, so the climb runs on across the session gaps. Bar i opens at 38,000 +
    // 5i and closes 5 higher: bar 20, the first of the night, opens at 38,100 and bar 39 closes at
    // 38,200. Several expected prices below are worked out from this formula.
    int64_t price = 38'000;
    const auto session = [&](ct::Date date, uint32_t hour, uint32_t minute, int count) {
      for (int k = 0; k < count; ++k) {
        // Minutes may run past 59 and are carried into the hour below: in the session from 08:45,
        // k = 15 gives m = 60, which becomes 09:00. The hour itself is not carried into the next
        // day, so a session must end before midnight.
        const uint32_t m = minute + static_cast<uint32_t>(k);
        out.bars.push_back(make_bar(ct::DateTime{date, hour + m / 60, m % 60, 0}, price, price + 10,
                                    price - 5, price + 5));
        price += 5;
      }
    };
    session({2024, 11, 6}, 8, 45, 20);
    session({2024, 11, 6}, 17, 0, 10);
    session({2024, 11, 7}, 8, 45, 10);
    // The index pairs repeat the counts 20, 10 and 10 passed to `session` above; changing a count
    // means changing these pairs and the bar numbers used throughout the tests.
    out.rows = {row_of("day", out.bars, 0, 19), row_of("night", out.bars, 20, 29),
                row_of("DAY", out.bars, 30, 39)};
    return out;
  }();
  return f;
}

Bars bars() { return std::make_shared<const std::vector<OhlcBar>>(fixture().bars); }
Rows rows() { return std::make_shared<const std::vector<SessionBoundaryRow>>(fixture().rows); }

ReplayRuntimeData runtime_data(const std::string& extra = "") {
  // Building in the runtime-detected mode leaves a detector configuration as the signal source;
  // `prebuilt` below replaces it.
  auto d = build_replay_runtime_data_with_mode(request(extra), bars(), rows(), meta(),
                                               ReplayModeKind::RuntimeDetected);
  EXPECT_TRUE(d) << (d ? "" : display_text(d.error()));
  return d ? std::move(*d) : ReplayRuntimeData{};
}

// The three prices are kept apart so that a test can tell which one was read: a price of 300 gives
// a bar low of 270 and a break level of 295. `parent` counts five-minute parents, not minutes.
EntrySignal signal_at(uint64_t parent, double price, SignalDirection direction) {
  EntrySignal s;
  s.signal_bar_index = parent;
  s.trigger_price = price;
  s.signal_bar_high = price;
  s.signal_bar_low = price - 30;
  s.break_level = price - 5;
  s.direction = direction;
  return s;
}

/// The runtime data with a hand-made prebuilt list in place of the detectors.
ReplayRuntimeData prebuilt(std::vector<EntrySignal> signals, const std::string& extra = "") {
  ReplayRuntimeData d = runtime_data(extra);
  // Mode and source are changed together, because the mode says which alternative the source
  // holds. The rest of the data, such as the parent lookup and the filters from `extra`, stays as
  // the build made it.
  d.mode = ReplayModeKind::Prebuilt;
  d.signal_source = std::make_shared<const SignalSourceMode>(SignalSourceMode{std::move(signals)});
  return d;
}

// A missing key and a value that is not a string both give an empty text, so an absent field shows
// up as a failed comparison and not as a null dereference.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
}

// One entry per event, in the same order, so an index into this list is also an index into
// `events`.
std::vector<std::string> types_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text_of(e, "event_type"));
  return out;
}

// Drops the other event types, so the result tells which session events happened and in what
// order, but not where they stood among the rest.
std::vector<std::string> session_kinds(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (text_of(e, "event_type") == "session_event") out.push_back(text_of(e, "session_kind"));
  }
  return out;
}

// A long signal at the close of parent 0 (bar 4).
std::vector<EntrySignal> one_long() { return {signal_at(0, 38'035, SignalDirection::Long)}; }

// ---------------------------------------------------------------------------

TEST(ReplayRuntimeData, RefusesInTheOrderOfItsChecks) {
  const std::string holiday = R"("us_holiday_filter":{"mode":"exclude","parts":["night"]})";
  // No bars come first, even before a request that would not convert.
  auto empty = build_replay_runtime_data(request(holiday), std::make_shared<std::vector<OhlcBar>>(),
                                         rows(), meta());
  ASSERT_FALSE(empty);
  EXPECT_EQ(display_text(empty.error()), "bars_1m is empty");

  // The same request as above, now with bars, gets as far as the strategy conversion. Both modes
  // must refuse it there, so choosing runtime detection is no way round the unsupported filter.
  for (const ReplayModeKind mode : {ReplayModeKind::Prebuilt, ReplayModeKind::RuntimeDetected}) {
    auto refused = build_replay_runtime_data_with_mode(request(holiday), bars(), rows(), meta(), mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, R2ReplayDriverError::Kind::StrategyConversion);
    const std::string text = display_text(refused.error());
    EXPECT_TRUE(text.starts_with("strategy spec conversion: StructuralMismatch { field: "
                                 "\"filters.us_holiday\", message: "))
        << text;
    EXPECT_NE(text.find("米国休場フィルターは再生では使えません。"), std::string::npos) << text;
  }

  auto bad_date = build_replay_runtime_data(request(R"("start_date":"2024-13-01")"), bars(), rows(),
                                            meta());
  ASSERT_FALSE(bad_date);
  // Only the beginning is compared: it must name the field and quote the rejected text, while the
  // parser's own reason after the colon is left open.
  EXPECT_TRUE(display_text(bad_date.error())
                  .starts_with("invalid date range: start_date='2024-13-01': "))
      << display_text(bad_date.error());
}

TEST(ReplayRuntimeData, GathersTheRequestsSettings) {
  const ReplayRuntimeData d = runtime_data(
      R"("start_date":"2024-11-06","entry_signal":13,"use_reverse_signal":true,)"
      R"("ir_start":"08:45","ir_end":"09:00","intrabar_precision":true,"pullback_confirm_bars":2,)"
      R"("candle_break_mode":2,"candle_break_include_doji":true,"candle_break_reverse":false)");
  EXPECT_EQ(d.start_date, (ct::Date{2024, 11, 6}));
  EXPECT_EQ(d.bar_count, 40u);
  // Forty minutes at a timeframe of five: four parents in the first day session, two in the night
  // and two in the next day session.
  EXPECT_EQ(d.parent_lookup->parents.size(), 8u);
  EXPECT_EQ(d.entry_kind, EntryKind::IrPullback);
  EXPECT_EQ(d.entry_fill, EntryFill::Intrabar);
  EXPECT_TRUE(d.reverse_signals_on);
  EXPECT_EQ(d.filter_logic, "and");
  EXPECT_FALSE(d.filter_conditions);
  EXPECT_FALSE(d.session_exit);
  EXPECT_EQ(d.ir_end, "09:00");
  ASSERT_TRUE(d.candle_break);
  EXPECT_EQ(d.candle_break->mode, 2);
  // std::get throws when the variant holds the other alternative, so this line also proves that
  // the runtime-detected mode stored a configuration and not a list of signals.
  const auto& config = std::get<DetectorConfig>(d.signal_source->source);
  EXPECT_EQ(config.band_length, 3u);
  EXPECT_EQ(config.timeframe, 5u);
  EXPECT_EQ(config.pullback_confirm_bars, 2u);
  EXPECT_TRUE(config.intrabar_precision);
  EXPECT_EQ(config.entry_signal, EntryKind::IrPullback);

  // A next-open entry switches the reverse signals off; two of the three
  // candle settings give none.
  const ReplayRuntimeData off = runtime_data(
      R"("use_reverse_signal":true,"entry_execution":6,"candle_break_mode":2,)"
      R"("candle_break_reverse":false)");
  EXPECT_FALSE(off.reverse_signals_on);
  EXPECT_FALSE(off.candle_break);
  EXPECT_EQ(off.entry_fill, EntryFill::SignalBarBreakOpposite);

  // An entry code without a name is refused by its number before the replay
  // holds the entry's kind.
  const auto unnamed = build_replay_runtime_data_with_mode(
      request(R"("entry_signal":9)"), bars(), rows(), meta(), ReplayModeKind::RuntimeDetected);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(display_text(unnamed.error()),
            R"(strategy spec conversion: UnsupportedValue { field: "entry_signal", value: "9" })");

  // Without a start date: the UTC date of the first bar, here the day before
  // the bar's Japan date.
  auto early = std::make_shared<std::vector<OhlcBar>>(
      std::vector<OhlcBar>{make_bar(ct::DateTime{{2024, 11, 7}, 0, 30, 0}, 1, 1, 1, 1)});
  // 00:30 in Japan is 15:30 UTC of the day before, which is where the expected start date comes
  // from. The session rows are passed as null here, and the build must accept that.
  auto d2 = build_replay_runtime_data_with_mode(request(), early, nullptr, meta(),
                                                ReplayModeKind::RuntimeDetected);
  ASSERT_TRUE(d2) << display_text(d2.error());
  EXPECT_EQ(d2->start_date, (ct::Date{2024, 11, 6}));

  // The prebuilt mode keeps the batch pipeline's signals.
  auto p = build_replay_runtime_data(request(), bars(), rows(), meta());
  ASSERT_TRUE(p) << display_text(p.error());
  EXPECT_EQ(p->mode, ReplayModeKind::Prebuilt);
  EXPECT_TRUE(std::holds_alternative<std::vector<EntrySignal>>(p->signal_source->source));
}

TEST(ReplayModeKind, ReadsOnlyTheTwoLowerCaseNames) {
  // Comparing the whole expected with a mode is true only when it holds a value, so these lines
  // check success and result together. No text at all selects Prebuilt, the same mode the build
  // without a mode argument ends up in.
  EXPECT_EQ(from_str_opt(std::nullopt), ReplayModeKind::Prebuilt);
  EXPECT_EQ(from_str_opt("prebuilt"), ReplayModeKind::Prebuilt);
  EXPECT_EQ(from_str_opt("runtime_detected"), ReplayModeKind::RuntimeDetected);
  const auto bad = from_str_opt("Prebuilt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid replay_mode='Prebuilt', expected 'prebuilt' or 'runtime_detected'");
}

TEST(ParentLookup, MapsBarsToParentsAndBack) {
  const auto& f = fixture();
  const ParentLookupTables t = build_parent_lookup(f.bars, 5);
  ASSERT_EQ(t.parents.size(), 8u);
  EXPECT_EQ(t.parent_of_bar[0], 0u);
  EXPECT_EQ(t.parent_of_bar[4], 0u);
  EXPECT_EQ(t.parent_of_bar[5], 1u);
  EXPECT_EQ(t.parent_of_bar[20], 4u);
  EXPECT_EQ(t.parent_of_bar[39], 7u);
  EXPECT_EQ(t.first_bar_of_parent, (std::vector<uint64_t>{0, 5, 10, 15, 20, 25, 30, 35}));
  // The second argument is the number of bars. Bar 3 is followed by bar 4 of the same parent, so
  // it closes nothing; bar 4 is followed by parent 1; bar 39 has no successor and closes its
  // parent because the data ends there.
  EXPECT_FALSE(t.is_parent_close_at(3, 40));
  EXPECT_TRUE(t.is_parent_close_at(4, 40));
  EXPECT_TRUE(t.is_parent_close_at(39, 40));
  // Parent 1 starts at bar 5, which opens at 38,000 + 5 * 5 = 38,025. An index past the last
  // parent gives 0.0 and no error, so a caller has to know that its index is in range before using
  // the price.
  EXPECT_EQ(t.parent_open_f64(1), 38'025.0);
  EXPECT_EQ(t.parent_open_f64(8), 0.0);
  EXPECT_EQ(t.parent_open_f64(100), 0.0);

  // A bar outside every session after the day's bars: no box holds it, it
  // belongs to the last parent.
  std::vector<OhlcBar> extended(f.bars.begin(), f.bars.begin() + 20);
  extended.push_back(make_bar(ct::DateTime{{2024, 11, 6}, 16, 0, 0}, 1, 1, 1, 1));
  const ParentLookupTables walk = build_parent_lookup(extended, 5);
  EXPECT_EQ(walk.parent_of_bar.back(), walk.parents.size() - 1);

  EXPECT_TRUE(build_parent_lookup({}, 5).parents.empty());
}

TEST(MarketTime, FindsTheFirstBarAtOrAfter) {
  const auto& bars = fixture().bars;
  EXPECT_EQ(ohlc_to_dt_i14(bars[0]), 20241106084500);
  // The search compares bar start times only. One second past 08:45:00 already skips bar 0, and
  // one second past the start of bar 39 gives 40 although that minute is still running.
  const struct {
    int64_t time;
    size_t index;
  } cases[] = {{0, 0},
               {20241106084500, 0},
               {20241106084501, 1},
               {20241106170000, 20},
               {20241107085400, 39},
               {20241107085401, 40},
               {20991231000000, 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(find_bar_index_for_market_time(bars, c.time), c.index) << c.time;
  }
  // A result equal to the number of bars means that none was found; for an empty list that is 0,
  // so 0 alone does not prove that a bar exists.
  EXPECT_EQ(find_bar_index_for_market_time({}, 20241106084500), 0u);
}

TEST(PrebuiltSignals, AreCollectedAtTheirParentInListOrder) {
  const std::vector<EntrySignal> list = {signal_at(2, 100, SignalDirection::Long),
                                         signal_at(1, 200, SignalDirection::Short),
                                         signal_at(2, 300, SignalDirection::Short)};
  const auto at2 =
      collect_observed_signals_at_parent(list, 2, 20241106085900, EntryKind::SignalBarPullback);
  ASSERT_EQ(at2.size(), 2u);
  // The source index is the position in the whole list, so the second match is numbered 2 and not
  // 1; the short signal of parent 1 in between is skipped but still counted.
  EXPECT_EQ(at2[0].source_signal_index, 0u);
  EXPECT_EQ(at2[1].source_signal_index, 2u);
  EXPECT_EQ(at2[1].signal.break_price, 300.0);
  EXPECT_EQ(at2[1].signal.aux_price, 295.0);
  EXPECT_EQ(at2[1].signal.direction, R2Direction::Short);
  EXPECT_EQ(at2[1].signal_parent_index, 2u);
  EXPECT_EQ(at2[1].observed_datetime_i14, 20241106085900);
  EXPECT_EQ(at2[1].signal_kind, zu225_vavivavu::r2::types::SignalSource::PbPullback);
  // Parent 2 has two signals, yet without an entry kind there is no source to label them with and
  // nothing is collected.
  EXPECT_TRUE(collect_observed_signals_at_parent(list, 2, 0, std::nullopt).empty());
  EXPECT_TRUE(collect_observed_signals_at_parent(list, 3, 0, EntryKind::HlbandBreakout).empty());
}

// ---------------------------------------------------------------------------

TEST(DriveRange, RefusesBadRangesAndReturnsAtOncePastTheEnd) {
  const ReplayRuntimeData d = prebuilt(one_long());
  auto backward = drive_range(d, "run", 5, 3);
  ASSERT_FALSE(backward);
  EXPECT_EQ(display_text(backward.error()),
            "invalid date range: target_inclusive=3 < advance_from=5 (backward seek)");
  // The last argument is a number of bars here, not a target index, and zero is refused instead of
  // being taken as an empty step.
  auto zero = step_n_bars(d, "run", 0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(display_text(zero.error()), "invalid date range: step_n_bars: n must be >= 1");

  // 40 is the first index after the data. Nothing is driven from there on: the cursor is held at
  // the last bar, 39, and the time is that bar's start, 08:54. This differs from a target past the
  // end, which still drives the bars that are left.
  for (const size_t from : {size_t{40}, size_t{41}}) {
    auto past = drive_range(d, "run", from, from);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->finished);
    EXPECT_TRUE(past->events.empty());
    EXPECT_FALSE(past->position);
    EXPECT_EQ(past->bars_advanced, 0u);
    EXPECT_EQ(past->cursor, 39u);
    EXPECT_EQ(past->market_time_i14, 20241107085400);
  }
}

TEST(DriveRange, ReturnsTheRangesEventsWithTheEffectsOfEarlierBars) {
  const ReplayRuntimeData d = prebuilt(one_long());
  // Parent 0 closes at bar 4, so a drive that stops at bar 3 must not have seen its signal yet.
  auto before = drive_range(d, "run", 0, 3);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->position);
  EXPECT_TRUE(before->events.empty());

  // Observed and entered at bar 4, the close of parent 0; from bar 6 on its
  // events are not returned but the position is.
  auto entered = step_one_bar(d, "run", 4);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(entered->position);
  EXPECT_EQ(entered->position->direction, R2Direction::Long);
  EXPECT_EQ(entered->position->entry_bar_index, 0u);
  EXPECT_EQ(types_of(entered->events).front(), "signal_observed");
  auto later = step_n_bars(d, "run", 6, 3);
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->position);
  EXPECT_EQ(later->position->entry_bar_index, 0u);
  // The count goes by minutes, not parents: the first result stands at bar 4 and this one at bar
  // 8, which makes four more. The cursor is the last bar driven, 6 + 3 - 1 = 8.
  EXPECT_EQ(later->position->bars_since_entry, entered->position->bars_since_entry + 4);
  EXPECT_EQ(later->cursor, 8u);
  EXPECT_EQ(later->bars_advanced, 3u);
  EXPECT_FALSE(later->finished);
  for (const auto& e : later->events) {
    EXPECT_EQ(text_of(e, "run_id"), "run");
    EXPECT_EQ(text_of(e, "replay_source"), "prebuilt");
  }

  // A target past the end is cut to the last bar and the data end flushed.
  auto to_end = seek_to_bar_inclusive(d, "run", 30, 1'000);
  ASSERT_TRUE(to_end);
  EXPECT_TRUE(to_end->finished);
  EXPECT_EQ(to_end->cursor, 39u);
  // Bars 30 to 39 inclusive are ten, although the requested target was 1,000. The open long is
  // closed by the end of the data, so the only session event is data_end and no position is left.
  EXPECT_EQ(to_end->bars_advanced, 10u);
  EXPECT_EQ(session_kinds(to_end->events), (std::vector<std::string>{"data_end"}));
  EXPECT_FALSE(to_end->position);
  EXPECT_EQ(to_end->event_count, to_end->events.size());
  auto whole = run_session_to_end(d, "run", 0);
  ASSERT_TRUE(whole);
  // The whole run contains the entry at bar 4 and the close at the data end, but the returned list
  // must not carry them under these two fill types.
  for (const auto& t : types_of(whole->events)) {
    EXPECT_NE(t, "entry_filled");
    EXPECT_NE(t, "exit_filled");
  }
  for (size_t k = 1; k < whole->events.size(); ++k) {
    // The ids are compared as text, which follows their numeric order only while they have equal
    // width. The strict comparison also rules out two events with the same id.
    EXPECT_LT(text_of(whole->events[k - 1], "event_id"), text_of(whole->events[k], "event_id"));
  }
}

TEST(DriveOneBar, RunsOneMinuteStepPerAcceptedSignal) {
  // Two signals at parent 0: the first one's entry events come before the
  // second is observed.
  const ReplayRuntimeData d = prebuilt({signal_at(0, 38'035, SignalDirection::Long),
                                        signal_at(0, 37'900, SignalDirection::Short)});
  auto out = drive_range(d, "run", 0, 4);
  ASSERT_TRUE(out);
  const auto types = types_of(out->events);
  // With fewer than three events there could be nothing between the two observations; the check
  // also keeps begin() + 1 valid for the search below.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "signal_observed");
  const auto second = std::find(types.begin() + 1, types.end(), "signal_observed");
  ASSERT_NE(second, types.end());
  // A distance of 1 would mean that both signals were observed back to back; anything larger means
  // that events of the first signal came in between.
  EXPECT_GT(second - types.begin(), 1) << "one step held both signals";
}

TEST(DriveOneBar, AFilterRejectionIsObservedAndRejected) {
  // RSI(2) is never above 200: once two parents gave it a value the long
  // signal at parent 3 is rejected.
  const ReplayRuntimeData d = prebuilt(
      {signal_at(3, 38'200, SignalDirection::Long)},
      R"("indicator_filters":{"logic":"and","conditions":[)"
      R"({"indicator":"rsi","params":{"period1":2},"condition":"above_value","threshold":200}]})");
  // Parent 3 covers bars 15 to 19 and closes at bar 19, so its observation and its rejection both
  // fall inside the returned range.
  auto out = drive_range(d, "run", 15, 19);
  ASSERT_TRUE(out) << display_text(out.error());
  // The exact list matters: after the rejection no entry event may follow. The assertion also
  // guards the index 1 used next.
  ASSERT_EQ(types_of(out->events), (std::vector<std::string>{"signal_observed", "entry_rejected"}));
  const json::Value& rejected = out->events[1];
  EXPECT_EQ(text_of(rejected, "drop_reason"), "IndicatorFilter");
  EXPECT_TRUE(text_of(rejected, "drop_reason_detail").starts_with("filter:rsi:above_value:")) << json::to_text(rejected);
}

// ---------------------------------------------------------------------------
// Session exits, set on the runtime data directly.

SessionExitSettings day_exit() {
  // Only the day flag is set; the tests below turn on the night flag, the deferral to the next
  // open and the profit conditions themselves.
  SessionExitSettings s;
  s.day = true;
  return s;
}

TEST(SessionExit, ExitsAtTheSessionEndOrDefersToTheNextOpen) {
  ReplayRuntimeData d = prebuilt(one_long());
  d.session_exit = day_exit();
  // Bar 19 is 09:04, the last minute of the day session. The long entered at bar 4 is open when
  // this range begins, and the exit removes it in the same bar.
  auto at_end = drive_range(d, "run", 19, 19);
  ASSERT_TRUE(at_end);
  EXPECT_FALSE(at_end->position);
  EXPECT_EQ(session_kinds(at_end->events), (std::vector<std::string>{"day_end"}));

  // The night session is not enabled: its end passes.
  auto night = drive_range(d, "run", 0, 29);
  ASSERT_TRUE(night);
  EXPECT_EQ(session_kinds(night->events), (std::vector<std::string>{"day_end"}));

  // With the deferral on, the session end leaves the position open and emits no session event. The
  // event at the next open is named after the session that ended, so the night open at bar 20
  // reports next_open_day.
  d.session_exit->next_session_open = true;
  d.session_exit->night = true;
  auto deferred = drive_range(d, "run", 19, 19);
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(deferred->position);
  EXPECT_TRUE(session_kinds(deferred->events).empty());
  // The night session opens at bar 20: the exit fills at its open.
  auto next = drive_range(d, "run", 20, 20);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->position);
  EXPECT_EQ(session_kinds(next->events), (std::vector<std::string>{"next_open_day"}));
}

TEST(SessionExit, ConditionalExitsJudgeTheProfit) {
  // The entry price, read from a plain run.
  const ReplayRuntimeData plain = prebuilt(one_long());
  // Reading the entry price from a run without a session exit keeps the cases below independent of
  // the price at which the long is filled.
  auto open = drive_range(plain, "run", 19, 19);
  ASSERT_TRUE(open && open->position);
  // Bar 19 closes at 38,100 and bar 14, the last of parent 2, at 38,075. The two reference profits
  // therefore differ by 25, enough for the cases to show which close was used.
  const double session_close = 38'000 + 19 * 5 + 5;
  const double profit = session_close - open->position->entry_price;
  const double parent2_close = 38'000 + 14 * 5 + 5;
  const double profit_before = parent2_close - open->position->entry_price;

  const struct {
    sj::ConditionType type;
    sj::JudgeTiming timing;
    double value1, value2;
    // The limits are inclusive: a profit equal to either end of a range, or equal to the single
    // value of Above or Below, exits, while a limit 5 to the wrong side does not. The first
    // OneBarBefore case would hold the position if the session close were used, because that
    // profit is 25 above its limit.
    bool exits;
  } cases[] = {
      {sj::ConditionType::Range, sj::JudgeTiming::SessionEnd, profit - 100, profit, true},
      {sj::ConditionType::Range, sj::JudgeTiming::SessionEnd, profit, profit + 100, true},
      {sj::ConditionType::Range, sj::JudgeTiming::SessionEnd, profit - 100, profit - 5, false},
      {sj::ConditionType::Above, sj::JudgeTiming::SessionEnd, profit, 0, true},
      {sj::ConditionType::Above, sj::JudgeTiming::SessionEnd, profit + 5, 0, false},
      {sj::ConditionType::Below, sj::JudgeTiming::SessionEnd, profit, 0, true},
      {sj::ConditionType::Below, sj::JudgeTiming::SessionEnd, profit - 5, 0, false},
      // One bar before: the close of parent 2 is the reference.
      {sj::ConditionType::Below, sj::JudgeTiming::OneBarBefore, profit_before, 0, true},
      {sj::ConditionType::Below, sj::JudgeTiming::OneBarBefore, profit_before - 5, 0, false},
  };
  for (const auto& c : cases) {
    // The data is rebuilt for each case, so no setting of one case is left over in the next.
    ReplayRuntimeData d = prebuilt(one_long());
    d.session_exit = day_exit();
    d.session_exit->conditional = true;
    d.session_exit->condition_type = c.type;
    d.session_exit->judge_timing = c.timing;
    d.session_exit->value1 = c.value1;
    d.session_exit->value2 = c.value2;
    auto out = drive_range(d, "run", 19, 19);
    ASSERT_TRUE(out);
    EXPECT_EQ(!out->position, c.exits) << static_cast<int>(c.type) << " " << c.value1 << " " << c.value2;
  }
}

TEST(SessionExit, OneBarBeforeSkipsAPositionOfTheCurrentParent) {
  // Entered in the last parent of the day session (signal at parent 3,
  // entered at bar 19): no exit at that session end.
  ReplayRuntimeData d = prebuilt({signal_at(3, 38'100, SignalDirection::Long)});
  d.session_exit = day_exit();
  d.session_exit->conditional = true;
  d.session_exit->condition_type = sj::ConditionType::Above;
  // A limit far below any possible profit makes the condition true in both runs, so the judge
  // timing alone decides the result.
  d.session_exit->value1 = -1e9;
  d.session_exit->judge_timing = sj::JudgeTiming::OneBarBefore;
  auto out = drive_range(d, "run", 19, 19);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->position);
  // The entry index counts parents: 3 is the parent that closes at bar 19, the same bar as the
  // session end. One bar before, the position did not exist and there is no earlier close to judge
  // it by.
  EXPECT_EQ(out->position->entry_bar_index, 3u);
  d.session_exit->judge_timing = sj::JudgeTiming::SessionEnd;
  auto judged = drive_range(d, "run", 19, 19);
  ASSERT_TRUE(judged);
  EXPECT_FALSE(judged->position);
}

// ---------------------------------------------------------------------------

TEST(IncrementalDrive, CollectsTheSameEventsAsARangeDrive) {
  const ReplayRuntimeData d = prebuilt(one_long());
  auto state = build_drive_state(d, "inc");
  ASSERT_TRUE(state);
  zu225_vavivavu::r2::event_sink::SharedVecEventSink sink;
  // The runner owns a copy of the sink, and the test reads the events through its own one, because
  // copies share their storage. It has to be set before the first bar, or that bar's events would
  // not be collected.
  state->runner.set_event_sink(std::make_unique<zu225_vavivavu::r2::event_sink::SharedVecEventSink>(sink));
  std::vector<json::Value> stepped;
  for (size_t i = 0; i < 12; ++i) {
    // Taken anew before each bar, so that the collection after it returns only what this bar
    // added. Taken once before the loop, it would return the earlier events again with every step.
    const SinkCursor cursor = SinkCursor::capture(sink);
    ASSERT_TRUE(drive_one_bar(d, *state, i));
    for (auto& e : collect_events_from_sink_since(sink, cursor)) stepped.push_back(std::move(e));
  }
  auto range = drive_range(d, "inc", 0, 11);
  ASSERT_TRUE(range);
  // The collector sorts the events within one bar only, so equal lists also show that the ids keep
  // rising from bar to bar. The size is asserted first because the loop indexes both lists.
  ASSERT_EQ(stepped.size(), range->events.size());
  for (size_t k = 0; k < stepped.size(); ++k) {
    EXPECT_EQ(text_of(stepped[k], "event_id"), text_of(range->events[k], "event_id"));
    EXPECT_EQ(text_of(stepped[k], "event_type"), text_of(range->events[k], "event_type"));
  }
  EXPECT_EQ(active_position_view(state->runner), range->position);
}

TEST(IncrementalDrive, RuntimeDetectedModeFeedsItsDetectorSet) {
  // The fixture mirrored: falling prices break the 3-parent band downwards,
  // first at the close of parent 3.
  auto falling = std::make_shared<std::vector<OhlcBar>>(fixture().bars);
  // Reflects a price at 38,000: 38,010 becomes 37,990. The prices are whole numbers, so the cast
  // to an integer loses nothing.
  const auto mirror = [](const Decimal& d) {
    return zu225_vavivavu::platform::decimal::from_int64(76'000 - static_cast<int64_t>(zu225_vavivavu::platform::decimal::to_f64_or_zero(d)));
  };
  for (OhlcBar& b : *falling) {
    // The reflection turns the high into the low, so the old high is saved before it is
    // overwritten; without the exchange each bar's high would lie below its low. Bar 14 then has a
    // low of 37,920, the lowest of parents 0 to 2, and bar 19 reaches 37,895, below that band.
    const Decimal high = b.high;
    b.open = mirror(b.open);
    b.close = mirror(b.close);
    b.high = mirror(b.low);
    b.low = mirror(high);
  }
  auto d = build_replay_runtime_data_with_mode(request(), falling, rows(), meta(),
                                               ReplayModeKind::RuntimeDetected);
  ASSERT_TRUE(d) << display_text(d.error());
  auto state = build_drive_state(*d, "rt");
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->detectors);
  EXPECT_TRUE(state->detectors->hl_band);
  EXPECT_EQ(state->runner.replay_source(), "runtime_detected");
  // These are the bars of parent 3; starting at 15 makes the first returned event the observation
  // of the break and not something earlier.
  auto out = drive_range(*d, "rt", 15, 19);
  ASSERT_TRUE(out) << display_text(out.error());
  ASSERT_FALSE(out->events.empty());
  EXPECT_EQ(text_of(out->events[0], "event_type"), "signal_observed");
  EXPECT_EQ(text_of(out->events[0], "direction"), "short");
  EXPECT_EQ(text_of(out->events[0], "signal_kind"), "HlBandBreakout");
}

}  // namespace

namespace {

TEST(ReverseTracking, AnOppositeSignalAfterTheEntryGivesTheReverseLevel) {
  // Long at parent 0, short at parent 2: with reverse signals the short one's
  // price reaches the runner as the reverse level; without them the short
  // signal meets an open position.
  const std::vector<EntrySignal> signals = {signal_at(0, 38'035, SignalDirection::Long),
                                            signal_at(2, 38'075, SignalDirection::Short)};
  for (const bool reverse : {true, false}) {
    const ReplayRuntimeData d =
        prebuilt(signals, reverse ? R"("use_reverse_signal":true)" : "");
    // Makes sure that the request's flag arrived in the data; otherwise both passes could run the
    // same configuration.
    ASSERT_EQ(d.reverse_signals_on, reverse);
    auto state = build_drive_state(d, "rev");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->reverse.has_value(), reverse);
    // Fifteen bars end at bar 14, the close of parent 2, so the short signal is the last thing the
    // runner has handled.
    for (size_t i = 0; i < 15; ++i) ASSERT_TRUE(drive_one_bar(d, *state, i));
    if (reverse) {
      const ReverseSignalState& r = *state->reverse;
      ASSERT_EQ(r.history.size(), 2u);
      EXPECT_EQ(r.history[1].parent_index, 2u);
    }
    // With the reverse level the long is turned into the short at parent 2,
    // and the tracker follows the new position from the short signal.
    const auto& pos = state->runner.state().active_position;
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->direction, reverse ? R2Direction::Short : R2Direction::Long);
    EXPECT_EQ(pos->entry_bar_index, reverse ? 2 : 0);
    if (reverse) {
      const ReverseSignalState& r = *state->reverse;
      EXPECT_TRUE(r.anchor_known);
      // The anchor is a position in the history, not a parent: the short signal is entry 1 there,
      // while its parent index, and with it the entry index of the new position, is 2.
      EXPECT_EQ(r.anchor, 1u);
      EXPECT_EQ(r.entry_bar_index, 2u);
      EXPECT_EQ(r.direction, R2Direction::Short);
    }
  }
}

}  // namespace

namespace {

TEST(EventCollection, SortsByEventIdKeepingEqualIdsInOrder) {
  using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
  using zu225_vavivavu::r2::event_stream::SessionEvent;
  using zu225_vavivavu::r2::event_stream::SignalObservedEvent;
  SharedVecEventSink sink;
  const auto observed = [&](const char* id, const char* direction) {
    SignalObservedEvent e;
    e.event_type = "signal_observed";
    e.event_id = id;
    e.direction = direction;
    sink.emit_signal_observed(e);
  };
  const auto session = [&](const char* id) {
    SessionEvent e;
    e.event_type = "session_event";
    e.event_id = id;
    sink.emit_session_event(e);
  };
  observed("0000000001", "old");
  // The cursor remembers how many events of each kind the sink held, so the one emitted before it
  // must not come back.
  const SinkCursor cursor = SinkCursor::capture(sink);
  EXPECT_EQ(cursor.signal_observed, 1u);
  observed("0000000005", "first");
  observed("0000000005", "second");
  session("0000000003");
  session("");
  // The sink keeps the two kinds apart and the collector merges them by id: the session event 3,
  // emitted last but one, moves ahead of both events 5. Those two share an id and must stay in the
  // order of emission, which needs a stable sort.
  const auto events = collect_events_from_sink_since(sink, cursor);
  std::vector<std::string> order;
  // Session events have no direction, so their entry ends right after the slash.
  for (const auto& e : events) order.push_back(text_of(e, "event_id") + "/" + text_of(e, "direction"));
  EXPECT_EQ(order, (std::vector<std::string>{"/", "0000000003/", "0000000005/first",
                                             "0000000005/second"}));
}

}  // namespace
