#include "zu225_vavivavu/r2/runner.hpp"

#include <gtest/gtest.h>

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::runner;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::event_stream::SessionEvent;
using zu225_vavivavu::runtime::position::ActivePosition;
using zu225_vavivavu::runtime::position::UnitExit;
using zu225_vavivavu::runtime::position::UnitState;

sj::StrategySpec spec() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 4;
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  s.intrabar_precision = true;
  return s;
}

R2Runner runner(sj::StrategySpec s = spec()) {
  auto r = R2Runner::from_strategy(std::move(s), Date{2026, 9, 1});
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(R2Runner, BuildsFromTheDocument) {
  R2Runner r = runner();
  EXPECT_EQ(r.timeframe_minutes(), 5u);
  EXPECT_EQ(r.ring_limit(), 6u);
  EXPECT_EQ(r.tick_size(), 5.0);
  EXPECT_TRUE(r.intrabar_precision());
  EXPECT_FALSE(r.has_ir());
  EXPECT_EQ(r.ir_end_hhmm(), std::nullopt);
  EXPECT_EQ(r.units_per_position(), 1u);
  EXPECT_EQ(r.allowed_direction(), std::nullopt);
  EXPECT_EQ(r.entry_execution(), 1);
  EXPECT_EQ(r.replay_source(), std::nullopt);
  EXPECT_FALSE(r.state().active_position);
  EXPECT_EQ(r.state().strategy.strategy_id, "strat");
  EXPECT_EQ(r.start_date(), (Date{2026, 9, 1}));

  sj::StrategySpec s = spec();
  s.entry.ir = sj::IrParams{"08:45", "09:30"};
  s.entry.trade_direction = sj::TradeDirection::Long;
  s.entry.execution = sj::ExecutionKind::CurrentOpen;
  s.split = sj::Split{};
  s.split->num_units = 3;
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(20)}});
  R2Runner with = runner(s);
  EXPECT_TRUE(with.has_ir());
  EXPECT_EQ(with.ir_end_hhmm(), 930u);
  EXPECT_EQ(with.allowed_direction(), R2Direction::Long);
  EXPECT_EQ(with.entry_execution(), 5);
  EXPECT_EQ(entry_execution_text(with.entry_execution()), "current_open");
  EXPECT_EQ(with.units_per_position(), 3u);
  EXPECT_EQ(with.state().hl_band_length, 20u);

  s.entry.trade_direction = sj::TradeDirection::Short;
  s.entry.ir->end = "9:3";  // too short to read: no end time
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(-3)}});
  R2Runner odd = runner(s);
  EXPECT_TRUE(odd.has_ir());
  EXPECT_EQ(odd.ir_end_hhmm(), std::nullopt);
  EXPECT_EQ(odd.allowed_direction(), R2Direction::Short);
  EXPECT_EQ(odd.state().hl_band_length, 0u);
}

TEST(R2Runner, EntryExecutionCodes) {
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::Intrabar), 1);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::Close), 2);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::NextOpen), 3);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::CurrentOpen), 5);
  EXPECT_EQ(entry_execution_text(1), "intrabar");
  EXPECT_EQ(entry_execution_text(2), "close");
  EXPECT_EQ(entry_execution_text(3), "next_open");
}

TEST(R2Runner, EnvelopesNumberEveryEvent) {
  R2Runner r = runner();
  const auto first = r.next_event_meta(20260901090500, "c", 2, 1, "t");
  EXPECT_EQ(first.event_id, "0000000000");
  EXPECT_EQ(first.run_id, r.run_id());
  EXPECT_EQ(first.correlation_id, "c");
  EXPECT_EQ(first.source_signal_index, 2u);
  EXPECT_EQ(first.unit_index, 1u);
  EXPECT_EQ(first.trade_id, "t");
  EXPECT_EQ(first.strategy_id, "strat");
  EXPECT_EQ(first.strategy_revision, 4u);
  EXPECT_EQ(first.mode, "replay");
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.event_time_i14, 20260901090500);
  EXPECT_EQ(first.market_time_i14, std::nullopt);
  EXPECT_EQ(first.replay_source, std::nullopt);
  EXPECT_EQ(r.next_event_meta(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt).event_id,
            "0000000001");

  r.set_event_counter(10'000'000'000ULL);
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "10000000000");
  r.set_event_counter(UINT64_MAX);
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "18446744073709551615");
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "18446744073709551615");

  const std::string old_run = r.run_id();
  EXPECT_EQ(old_run.size(), 32u);
  EXPECT_NE(runner().run_id(), old_run);
  r.set_run_id("run-b");
  r.set_replay_source("feed");
  const auto later = r.next_event_meta(0, {}, {}, {}, {});
  EXPECT_EQ(later.run_id, "run-b");
  EXPECT_EQ(later.replay_source, "feed");
  EXPECT_EQ(first.run_id, old_run);
}

TEST(R2Runner, SinkIsNullUntilSetAndFlushes) {
  R2Runner r = runner();
  r.sink().emit_session_event(SessionEvent{});  // discarded
  EXPECT_TRUE(r.flush_event_sink());
  SharedVecEventSink mine;
  r.set_event_sink(std::make_unique<SharedVecEventSink>(mine));
  r.sink().emit_session_event(SessionEvent{});
  EXPECT_EQ(mine.events()->session_event.size(), 1u);
  EXPECT_TRUE(r.flush_event_sink());
}

TEST(R2Runner, PositionSnapshotForEmit) {
  R2Runner r = runner();
  EXPECT_EQ(r.snapshot_position_for_emit(), PositionSnapshotForEmit{});
  ActivePosition p;
  p.trade_id = "r2-trade-1-0";
  p.direction = R2Direction::Short;
  p.units.resize(3);
  p.units[1].exit = UnitExit{"target", 30100, 20260901100500};
  r.state().active_position = p;
  const PositionSnapshotForEmit s = r.snapshot_position_for_emit();
  EXPECT_EQ(s.open_unit_positions, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.trade_id, "r2-trade-1-0");
  EXPECT_EQ(s.direction_text, "short");
  EXPECT_EQ(s.unit_count, 3u);
  EXPECT_TRUE(s.present);
}

}  // namespace
