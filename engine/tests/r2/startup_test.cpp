/*
 * Checks how a strategy spec becomes a ready driver and how a replay run reports its outcome. The
 * entry parameters decide which detector the driver's set holds, and warm-up data then fills it:
 * finished parents for the HL band, raw minutes for the opening range. A run either returns a
 * summary with its counts or an error text, and both are compared exactly. The sinks are null
 * objects, so results are read from the driver and the returned values.
 */
#include "zu225_vavivavu/r2/startup.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::startup;
using zu225_vavivavu::r2::event_sink::NullEventSink;
using zu225_vavivavu::r2::live::paper::PaperBroker;

// Builds the smallest spec these tests need, with five-minute parents and a tick of 5. The
// parameters are taken by value and moved in, so a caller can pass a temporary or keep its own
// copy.
sj::StrategySpec spec_with(json::Value params, sj::SignalKind signal = sj::SignalKind::HlbandBreakout) {
  sj::StrategySpec s;
  s.strategy_id = "s";
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  s.entry.signal = signal;
  s.entry.params = std::move(params);
  return s;
}

TEST(ReplayStartup, TheBandLengthIsAWholeNumberOfTheEntryParameters) {
  struct Case {
    const char* name;
    json::Value params;
    bool band;
  };
  // An unusable length does not make the build fail; the driver comes back without an HL band
  // detector. 1.5 must not be cut to 1, the text "3" is not read as a number, and 2^32 is one past
  // the largest 32-bit value, so cutting it to 32 bits would give 0.
  const std::vector<Case> cases = {
      {"3", json::Value(json::Object{{"hl_band_length", json::Value(3)}}), true},
      {"0", json::Value(json::Object{{"hl_band_length", json::Value(0)}}), false},
      {"-1", json::Value(json::Object{{"hl_band_length", json::Value(-1)}}), false},
      {"1.5", json::Value(json::Object{{"hl_band_length", json::Value(1.5)}}), false},
      {"text", json::Value(json::Object{{"hl_band_length", json::Value("3")}}), false},
      {"2^32", json::Value(json::Object{{"hl_band_length", json::Value(uint64_t{1} << 32)}}), false},
      {"no object", json::Value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = build_live_realtime_driver(spec_with(c.params),
                                             {.start_date = ct::Date{2024, 1, 5}, .run_id = "run"},
                                             nullptr, std::make_unique<NullEventSink>());
    ASSERT_TRUE(driver) << driver.error();
    ASSERT_TRUE(driver->detector_set);
    EXPECT_EQ(driver->detector_set->hl_band.has_value(), c.band);
    // Without rows the driver still has a list, an empty one.
    ASSERT_TRUE(driver->session_rows);
    EXPECT_TRUE(driver->session_rows->empty());
  }
}

TEST(ReplayStartup, WarmUpParentsEndWithThePartialOne) {
  std::vector<synthetic::OhlcBar> minutes;
  for (uint32_t m = 0; m < 7; ++m) {
    // Minutes 0 to 4 fill the parent 09:00; minutes 5 and 6 leave the parent 09:05 partial. Its
    // close is that of minute 6: 38000 + 5 * 6 = 38030.
    minutes.push_back(synthetic::flat_bar(ct::DateTime{{2024, 1, 5}, 9, m, 0}, 38000 + 5 * m));
  }
  const auto parents = build_warmup_parents(minutes, 5);
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[0].start_datetime_i14, 20240105090000);
  EXPECT_EQ(parents[1].start_datetime_i14, 20240105090500);
  EXPECT_EQ(parents[1].close, 38030.0);
  EXPECT_TRUE(build_warmup_parents({}, 5).empty());

  // A parent prefeed for the HL band, the minutes themselves for the
  // opening range: its running range is stored as confirmed.
  auto hl = build_live_realtime_driver(
      spec_with(json::Value(json::Object{{"hl_band_length", json::Value(1)}})),
      {.start_date = ct::Date{2024, 1, 5},
       .run_id = "run",
       .warmup_1m = std::span<const synthetic::OhlcBar>(minutes)},
      &parents, std::make_unique<NullEventSink>());
  ASSERT_TRUE(hl);
  ASSERT_TRUE(hl->detector_set->hl_band->current_band());
  // The minutes were supplied too, yet the streamer has taken none of them: this detector is
  // warmed from the parents alone.
  EXPECT_EQ(hl->detector_set->streamer.fed_count(), 0u);

  sj::StrategySpec ir = spec_with(json::Value(json::Object{}), sj::SignalKind::IrBreakout);
  // The range texts sit in their own field of the entry, apart from the JSON parameters, which
  // stay an empty object here.
  ir.entry.ir = sj::IrParams{"09:00", "09:30"};
  auto ir_driver =
      build_live_realtime_driver(ir,
                                 {.start_date = ct::Date{2024, 1, 5},
                                  .run_id = "run",
                                  .warmup_1m = std::span<const synthetic::OhlcBar>(minutes)},
                                 &parents, std::make_unique<NullEventSink>());
  ASSERT_TRUE(ir_driver);
  EXPECT_EQ(ir_driver->detector_set->streamer.fed_count(), 7u);
  ASSERT_TRUE(ir_driver->detector_set->ir);
  // The seven minutes end at 09:06, well before the range end 09:30, and the day still has a
  // confirmed range after the warm-up.
  EXPECT_TRUE(ir_driver->detector_set->ir->confirmed_ir_for(ct::Date{2024, 1, 5}));
}

TEST(ReplayStartup, RefusalsAndAnEmptyRun) {
  // One broker serves all three runs by reference, while each run takes ownership of a fresh sink.
  PaperBroker broker;
  auto timed = run_replay_session(spec_with(json::Value(), sj::SignalKind::TimedEntry),
                                  {.start_date = ct::Date{2024, 1, 5}, .run_id = "run"},
                                  std::make_unique<NullEventSink>(), broker);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "R2 runtime does not support TimedEntry (entry_signal=7); use engine=r4");

  // A run without bars is a success, with the run id handed back and zero counts.
  auto empty =
      run_replay_session(spec_with(json::Value(json::Object{{"hl_band_length", json::Value(3)}})),
                         {.start_date = ct::Date{2024, 1, 5}, .run_id = "run"},
                         std::make_unique<NullEventSink>(), broker);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->run_id, "run");
  EXPECT_EQ(empty->bars_processed, 0u);
  EXPECT_EQ(empty->entry_fills, 0u);
  EXPECT_EQ(empty->exit_fills, 0u);

  zu225_vavivavu::engine::bars_1s::Bar1s bad;
  // 30 February does not exist, so building a bar from this timestamp fails, and the run must
  // return that failure with the offending number in its text.
  bad.datetime_i = 20240230090000;
  auto failed = run_replay_session(
      spec_with(json::Value(json::Object{{"hl_band_length", json::Value(3)}})),
      {.start_date = ct::Date{2024, 1, 5}, .run_id = "run", .bars_1s = std::vector{bad}},
      std::make_unique<NullEventSink>(), broker);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "ReplayPlayer.run failed: BarBuild(InvalidDatetime { datetime_i: 20240230090000 })");
}

}  // namespace
