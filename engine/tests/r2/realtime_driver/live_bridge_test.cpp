#include "zu225_vavivavu/r2/realtime_driver/live_bridge.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/live/paper.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace b1s = zu225_vavivavu::engine::bars_1s;
using namespace zu225_vavivavu::r2::realtime_driver;
using live_bridge::LiveRealtimeDriver;
using live_bridge::R3RuntimeState;
using zu225_vavivavu::models::backtest::EntryKind;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::live::engine::R2LiveEngine;
using zu225_vavivavu::r2::live::paper::PaperBroker;
using zu225_vavivavu::r2::runner::R2Runner;
using zu225_vavivavu::r2::runtime_detector::state::DetectorConfig;
using zu225_vavivavu::r2::types::R2Direction;

/// One minute, Japan time YYYYMMDDhhmm.
struct Minute {
  int64_t key;
  double open, high, low, close;
};

int64_t add_minutes(int64_t key, int n) {
  const auto utc = b1s::datetime_i14_to_utc_ts(key * 100);
  EXPECT_TRUE(utc);
  return b1s::utc_ts_to_datetime_i14(*utc + int64_t{n} * 60) / 100;
}

/// `count` minutes from `first` at 38,000 ± 10.
std::vector<Minute> quiet(int64_t first, int count, double mid = 38000) {
  std::vector<Minute> out;
  for (int i = 0; i < count; ++i) out.push_back({add_minutes(first, i), mid, mid + 10, mid - 10, mid});
  return out;
}

std::vector<Minute> flat(int64_t first, int count, double price) {
  std::vector<Minute> out;
  for (int i = 0; i < count; ++i) out.push_back({add_minutes(first, i), price, price, price, price});
  return out;
}

std::vector<Minute> operator+(std::vector<Minute> a, const std::vector<Minute>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<b1s::Bar1s> seconds_of(const std::vector<Minute>& minutes) {
  std::vector<b1s::Bar1s> out;
  for (const Minute& m : minutes) {
    synthetic::append_minute_seconds(out, m.key, m.open, m.high, m.low, m.close);
  }
  return out;
}

b1s::Bar1s second_at(int64_t datetime_i14, double price) {
  b1s::Bar1s b;
  b.datetime_i = datetime_i14;
  b.open = b.high = b.low = b.close = price;
  return b;
}

/// 2024-01-05 from 14:40: three quiet parents build a band of 3 (37,990 to
/// 38,010), the parent 14:55 falls through it to 37,900 (a short, break
/// 37,985) and the price stays at 37,950 from 14:58 on: the entry triggers
/// at 15:01:00, the first second after the parent is handed out.
std::vector<Minute> falls_through_the_band(int flat_minutes_after = 15) {
  return quiet(202401051440, 17) + std::vector<Minute>{{202401051457, 38000, 38000, 37900, 37950}} +
         flat(202401051458, 2 + flat_minutes_after, 37950);
}

sj::StrategySpec strategy() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 3;
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  s.exit.stop_loss = {true, 100};
  return s;
}

/// A driver over a paper broker that the engine itself places with, so that
/// a test can fill its intents without the replay's drain.
struct Rig {
  SharedVecEventSink sink;
  LiveRealtimeDriver driver;

  PaperBroker& broker() { return static_cast<PaperBroker&>(driver.live_engine.emitter()); }
  void fill() {
    driver.live_engine.apply_filled_orders(broker());
    driver.live_engine.apply_filled_exits(broker());
  }
  /// Every second through the driver, fills applied after each.
  void feed(const std::vector<b1s::Bar1s>& seconds) {
    for (const b1s::Bar1s& s : seconds) {
      ASSERT_TRUE(driver.on_second_close(s)) << s.datetime_i;
      fill();
    }
  }
};

Rig rig(sj::StrategySpec spec = strategy(), EntryKind kind = EntryKind::HlbandBreakout,
        std::optional<std::string> range_start = std::nullopt,
        std::optional<std::string> range_end = std::nullopt, double tick = 5) {
  auto runner = R2Runner::from_strategy(spec, ct::Date{2024, 1, 5});
  EXPECT_TRUE(runner);
  SharedVecEventSink sink;
  R2LiveEngine engine =
      R2LiveEngine::new_with_strategy_and_emitter(spec, std::make_unique<PaperBroker>());
  engine.set_run_id("run");
  engine.set_event_sink(std::make_unique<SharedVecEventSink>(sink));
  LiveRealtimeDriver driver(RealtimeDriver(spec.timeframe_minutes, std::move(*runner)),
                            std::move(engine));
  DetectorConfig config;
  config.band_length = kind == EntryKind::HlbandCloseBreak ? 2 : 3;
  config.timeframe = spec.timeframe_minutes;
  config.entry_signal = kind;
  driver.detector_set =
      R3RuntimeState::from_config_full(config, tick, range_start, range_end, std::nullopt);
  driver.strategy_id = "strat";
  driver.run_id = "run";
  driver.strategy_revision = 3;
  driver.entry_kind = kind;
  return Rig{sink, std::move(driver)};
}

TEST(LiveRealtimeDriver, TheParentHandedOutAtAMinuteCloseBecomesTheCandidate) {
  // Timeframe 5: the second 09:06:00 closes the minute 09:05, which hands
  // out the parent 09:00-09:04. It broke the band (37,990) at 37,900 and the
  // price is back at 38,000, above the break: the candidate waits.
  Rig r = rig();
  const std::vector<Minute> minutes = quiet(202401050845, 17) +
                                      std::vector<Minute>{{202401050902, 38000, 38000, 37900, 38000}} +
                                      quiet(202401050903, 3);
  r.feed(seconds_of(minutes));
  EXPECT_FALSE(r.driver.live_engine.pending_candidate);

  auto step = r.driver.on_second_close(second_at(20240105090600, 38000));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, DriverStep(step::ParentClosed{3, 20240105090000}));
  const auto& c = r.driver.live_engine.pending_candidate;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->expires_at, 20240105091100);
  EXPECT_EQ(c->signal_id, "run-sig-0");
  EXPECT_EQ(c->signal_kind, "intrabar_break");
  EXPECT_EQ(c->strategy_id, "strat");
  EXPECT_EQ(c->strategy_revision, 3u);
  EXPECT_EQ(c->trigger_price, 37985.0);
  EXPECT_EQ(c->trigger_price, c->signal.signal.break_price);
  EXPECT_EQ(c->direction, R2Direction::Short);
  EXPECT_EQ(c->parent_index, 3u);
  EXPECT_EQ(c->parent_time, 20240105090000);
  EXPECT_EQ(c->quantity, 1u);
  EXPECT_TRUE(c->fill_enabled);
  // The newest minute's close at that parent close.
  EXPECT_EQ(r.driver.last_parent_close_price, 38000.0);
}

TEST(LiveRealtimeDriver, AParentWithTwoSignalsGivesACandidateForTheFirstOnly) {
  // Peak/bottom breakouts of length 2 (tick 5): parents 0 to 5 confirm a
  // peak of 525 and a bottom of 425, parent 6 breaks both; its signals are
  // the long (530) and the short (420), numbered 0 and 1.
  Rig r = rig(strategy(), EntryKind::HlbandCloseBreak, std::nullopt, std::nullopt, 5);
  const std::vector<std::array<double, 4>> parents = {
      {475, 500, 450, 475}, {500, 525, 475, 500}, {500, 515, 480, 500}, {490, 495, 440, 450},
      {450, 490, 425, 475}, {490, 540, 485, 525}, {500, 650, 350, 500}};
  std::vector<Minute> minutes;
  int64_t key = 202401050845;
  for (const auto& p : parents) {
    minutes.push_back({key, p[0], p[1], p[2], p[3]});
    for (const Minute& m : flat(add_minutes(key, 1), 4, p[3])) minutes.push_back(m);
    key = add_minutes(key, 5);
  }
  minutes.push_back({key, 500, 500, 500, 500});
  r.feed(seconds_of(minutes));
  ASSERT_TRUE(r.driver.on_second_close(second_at(add_minutes(key, 1) * 100, 500)));
  const auto& c = r.driver.live_engine.pending_candidate;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->direction, R2Direction::Long);
  EXPECT_EQ(c->trigger_price, 530.0);
  EXPECT_EQ(c->signal_id, "run-sig-0");
  EXPECT_EQ(r.driver.detector_set->signal_seq, 2u);
}

TEST(LiveRealtimeDriver, OnlyTheOpeningRangeCodesFeedTheDetectorSetsOwnStreamer) {
  struct Case {
    const char* name;
    uint8_t code;
    uint64_t fed;
  };
  const std::vector<Case> cases = {
      {"code 3 with range texts: every closed minute", 3, 20},
      {"code 13 with range texts: every closed minute", 13, 20},
      {"code 1: none", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r =
        rig(strategy(), zu225_vavivavu::models::backtest::entry_kind_of(c.code), "09:00", "09:15");
    std::vector<b1s::Bar1s> seconds = seconds_of(quiet(202401050900, 20));
    seconds.push_back(second_at(20240105092000, 38000));
    r.feed(seconds);
    EXPECT_EQ(r.driver.detector_set->streamer.fed_count(), c.fed);
    if (c.code == 3) {
      // The range runs over the window's minutes.
      ASSERT_TRUE(r.driver.detector_set->ir);
      ASSERT_TRUE(r.driver.detector_set->ir->running());
      EXPECT_EQ(r.driver.detector_set->ir->running()->high, 38010.0);
    }
  }
}

TEST(LiveRealtimeDriver, WarmUpIsSilentAndRestartsTheSignalSequence) {
  // Eight minutes from 08:45 end in the middle of the parent 08:50: it is
  // still confirmed and dispatched. The HL band of 1 breaks on 08:50 (its
  // low 37,900 is below 08:45's 37,990), so the signal is counted before
  // the sequence is set back.
  Rig r = rig(strategy(), EntryKind::HlbandBreakout);
  DetectorConfig config;
  config.band_length = 1;
  config.timeframe = 5;
  config.entry_signal = EntryKind::HlbandBreakout;
  r.driver.detector_set = R3RuntimeState::from_config_with_mintick(config, 5);
  std::vector<Minute> warm = quiet(202401050845, 5) +
                             std::vector<Minute>{{202401050850, 38000, 38000, 37900, 37950}} +
                             quiet(202401050851, 2);
  std::vector<zu225_vavivavu::models::market_data::OhlcBar> bars;
  for (const Minute& m : warm) {
    const auto utc = b1s::datetime_i14_to_utc_ts(m.key * 100);
    bars.push_back(synthetic::make_bar(ct::jst_from_unix_seconds(*utc), int64_t(m.open),
                                       int64_t(m.high), int64_t(m.low), int64_t(m.close)));
  }
  r.driver.prefeed_detector_with_1m(bars);
  EXPECT_EQ(r.driver.detector_set->signal_seq, 0u);
  EXPECT_EQ(r.driver.detector_set->streamer.emitted_count(), 2u);
  // Band of one: 08:50's (37,900 to 38,010) is now the band.
  ASSERT_TRUE(r.driver.detector_set->hl_band->current_band());
  EXPECT_EQ(r.driver.detector_set->hl_band->current_band()->second, 37900.0);
  // The minute driver and the engine saw nothing.
  EXPECT_TRUE(r.driver.minute_driver.bars_1m().empty());
  EXPECT_FALSE(r.driver.live_engine.pending_candidate);
  EXPECT_TRUE(r.sink.events()->entry_filled.empty());

  // Warm-up with parents: the same dispatch, the sequence set back to 0
  // even when the list is empty.
  r.driver.detector_set->signal_seq = 5;
  r.driver.prefeed_detector({});
  EXPECT_EQ(r.driver.detector_set->signal_seq, 0u);
}

TEST(LiveRealtimeDriver, AnExitAtTheParentCloseEndsTheSecond) {
  // A time expiry of one parent: the position entered at 15:01:00 expires
  // at the close of the parent 15:00, reported at 15:06:00. The exit intent
  // stays the one of the parent close although the second (38,100) is past
  // the stop of 38,085.
  sj::StrategySpec spec = strategy();
  spec.exit.time_expire_bars = 1;
  Rig r = rig(spec);
  r.feed(seconds_of(falls_through_the_band(6)));
  ASSERT_TRUE(r.driver.live_engine.active_position);
  ASSERT_TRUE(r.driver.on_second_close(second_at(20240105150600, 38100)));
  ASSERT_TRUE(r.driver.live_engine.last_exit_intent);
  EXPECT_EQ(r.driver.live_engine.last_exit_intent->exit_reason, "time_expire");
  EXPECT_EQ(r.driver.live_engine.last_exit_intent->exit_datetime_i14, 20240105150000);
  EXPECT_EQ(r.driver.last_parent_close_price, 37950.0);
}

TEST(LiveRealtimeDriver, SessionEndsAndOpensFollowTheStoredRows) {
  // A short entered at 15:01:00 (37,985) is held to the day session's end;
  // the day row ends 15:15 (its last minute) and the seconds stop at
  // 15:14:59, so the minute 15:14 closes at the first second of the night.
  const auto utc = [](int64_t i14) { return ct::from_unix_seconds(*b1s::datetime_i14_to_utc_ts(i14)); };
  const SessionBoundaryRow day{"NK225M", "Day", utc(20240105084500), utc(20240105151500),
                               dec::from_int64(38000), dec::from_int64(37960)};
  const SessionBoundaryRow night{"NK225M", "night", utc(20240105170000), utc(20240106055500),
                                 dec::from_int64(37970), dec::from_int64(37900)};
  const std::vector<b1s::Bar1s> day_seconds = seconds_of(falls_through_the_band());
  const std::vector<b1s::Bar1s> night_seconds = seconds_of(flat(202401051700, 1, 37970));

  struct Case {
    const char* name;
    bool with_rows;
    bool judge;  // a conditional exit deferred to the next open
    const char* reason_at_night_first_second;
    const char* reason_at_1701;
  };
  const std::vector<Case> cases = {
      {"no rows: no session calls", false, false, nullptr, nullptr},
      {"day end at the first night second", true, false, "session_end_day", "session_end_day"},
      {"deferred to the open of 17:00, reported when 17:00 closes", true, true, nullptr,
       "next_open_day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sj::StrategySpec spec = strategy();
    spec.exit.session_exit.day = true;
    if (c.judge) {
      spec.exit.session_exit.conditional = true;
      spec.exit.session_exit.condition_type = sj::ConditionType::Above;
      spec.exit.session_exit.condition_value1 = -1000;
      spec.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
    }
    Rig r = rig(spec);
    r.driver.use_session_end_judge = c.judge;
    if (c.with_rows) {
      r.driver.session_rows = std::make_shared<const std::vector<SessionBoundaryRow>>(
          std::vector<SessionBoundaryRow>{day, night});
    }
    r.feed(day_seconds);
    ASSERT_TRUE(r.driver.live_engine.active_position);
    EXPECT_FALSE(r.driver.live_engine.last_exit_intent);

    r.feed({night_seconds.front()});
    const auto& intent = r.driver.live_engine.last_exit_intent;
    if (c.reason_at_night_first_second) {
      ASSERT_TRUE(intent);
      EXPECT_EQ(intent->exit_reason, c.reason_at_night_first_second);
      EXPECT_EQ(intent->exit_datetime_i14, 20240105151500);
      EXPECT_EQ(intent->price, 37960.0);
      EXPECT_FALSE(r.driver.live_engine.active_position);
    } else {
      EXPECT_FALSE(intent);
    }
    EXPECT_EQ(r.driver.live_engine.deferred_open_exit.has_value(), c.judge);
    // The open cursor only moves while an exit waits for an open.
    EXPECT_EQ(r.driver.session_open_cursor, 0u);
    EXPECT_EQ(r.driver.session_close_cursor, c.with_rows ? 1u : 0u);

    r.feed(std::vector<b1s::Bar1s>(night_seconds.begin() + 1, night_seconds.end()));
    if (c.judge) {
      EXPECT_FALSE(intent) << "not before the minute 17:00 closes";
    }
    r.feed({second_at(20240105170100, 37970)});
    if (c.reason_at_1701) {
      ASSERT_TRUE(intent);
      EXPECT_EQ(intent->exit_reason, c.reason_at_1701);
      EXPECT_FALSE(r.driver.live_engine.active_position);
    } else {
      EXPECT_FALSE(intent);
      EXPECT_TRUE(r.driver.live_engine.active_position);
    }
    if (c.judge) {
      EXPECT_EQ(intent->exit_datetime_i14, 20240105170000);
      EXPECT_EQ(intent->price, 37970.0);
      EXPECT_EQ(r.driver.session_open_cursor, 2u);
    }
  }
}

TEST(LiveRealtimeDriver, FlushClosesTheLastParentWithoutASecond) {
  // The data ends inside the parent 09:00: flush closes the minute 09:02
  // and confirms the partial parent, whose candidate expires one timeframe
  // after the parent's start; no second is judged, so it waits.
  Rig r = rig();
  r.feed(seconds_of(quiet(202401050845, 15) +
                    std::vector<Minute>{{202401050900, 38000, 38000, 37900, 38000}} +
                    quiet(202401050901, 2)));
  const uint64_t minutes_before = r.driver.minute_driver.bars_1m().size();
  ASSERT_TRUE(r.driver.flush());
  EXPECT_EQ(r.driver.minute_driver.bars_1m().size(), minutes_before + 1);
  const auto& c = r.driver.live_engine.pending_candidate;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->parent_index, 3u);
  EXPECT_EQ(c->expires_at, 20240105090500);
  // An empty driver flushes to nothing.
  Rig empty = rig();
  EXPECT_TRUE(empty.driver.flush());
  EXPECT_FALSE(empty.driver.live_engine.pending_candidate);
}

TEST(LiveRealtimeDriver, BuilderErrorsEndTheSecond) {
  Rig r = rig();
  auto bad = r.driver.on_second_close(second_at(20240230090000, 38000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(display_text(bad.error()),
            "realtime_driver bar build error: invalid datetime_i (not YYYYMMDDHHmmss 14-digit): "
            "20240230090000");
  EXPECT_TRUE(r.driver.on_second_close(second_at(20240105090000, 38000)));
}

TEST(LiveRealtimeDriver, ParentToBarKeepsTheShortestDecimals) {
  ConfirmedParentOutput p;
  p.open = 38000.1;
  p.high = 38010.25;
  p.low = std::numeric_limits<double>::quiet_NaN();
  p.close = 0.1;
  p.start_time = ct::DateTime{{2024, 1, 5}, 0, 0, 0};
  const auto bar = live_bridge::confirmed_parent_to_ohlc(p, 20240105090000);
  EXPECT_EQ(dec::to_string(bar.open), "38000.1");
  EXPECT_EQ(dec::to_string(bar.high), "38010.25");
  EXPECT_EQ(dec::to_string(bar.low), "0");
  EXPECT_EQ(dec::to_string(bar.close), "0.1");
  EXPECT_EQ(bar.volume, 0);
  EXPECT_EQ(bar.datetime, (ct::DateTime{{2024, 1, 5}, 0, 0, 0}));
  // A time that names no real second falls back to the record's start.
  p.start_time = ct::DateTime{{2024, 1, 4}, 23, 55, 0};
  EXPECT_EQ(live_bridge::confirmed_parent_to_ohlc(p, 20240230090000).datetime, p.start_time);
}

}  // namespace
