#include "zu225_vavivavu/replay/runtime_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace order = zu225_vavivavu::runtime::order;
using namespace zu225_vavivavu::replay::runtime_engine;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::replay::jsonl_events::EntryFilledEvent;
using zu225_vavivavu::replay::jsonl_events::ExitFilledEvent;

TEST(EmitEntryFilledLog, CommandAndLogWithSortedExtra) {
  EntryEvent e;
  e.trade_id = "0123456789abcdef0123456789abcdef";
  e.strategy_id = "s1";
  e.fill_kind = "gap_open";
  e.fill_price = 37980;
  e.fill_datetime_i14 = 20241106100100;
  e.entry_bar_index = 7;
  e.num_units = 2;
  e.direction = R2Direction::Short;
  e.entry_on_open = true;
  StateTransition t;
  emit_entry_filled_log(sj::ExecutionKind::CurrentOpen, 3, e, t);
  ASSERT_EQ(t.commands.size(), 1u);
  EXPECT_EQ(t.commands[0],
            order::RuntimeCommand(order::LogEntry{order::RuntimeDirection::Short, 20241106100100,
                                                  37980, "s1"}));
  ASSERT_EQ(t.decision_logs.size(), 1u);
  const auto& log = t.decision_logs[0];
  EXPECT_EQ(log.stage, "entry_filled");
  EXPECT_EQ(log.message, "entry filled (short)");
  EXPECT_EQ(log.strategy_id, "s1");
  EXPECT_EQ(log.datetime_i, 20241106100100);
  EXPECT_EQ(json::to_text(log.extra),
            R"({"direction":"short","entry_bar_index":7,"entry_execution_method":"current_open",)"
            R"("entry_fill_kind":"gap_open","entry_on_open":true,"entry_price":37980.0,)"
            R"("entry_signal_type":"hlband_breakout","num_units":2,"strategy_id":"s1",)"
            R"("strategy_revision":3,"trade_id":"0123456789abcdef0123456789abcdef"})");
  const auto event = EntryFilledEvent::from_decision_log(log);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "entry_filled");
  EXPECT_EQ(event->entry_price, 37980);
}

ExitEvent exit_of(uint64_t unit, int64_t at, std::optional<std::string> kind) {
  ExitEvent e;
  e.exit_reason = "target";
  e.trade_id = "t";
  e.strategy_id = "s1";
  e.exit_fill_kind = std::move(kind);
  e.unit_index = unit;
  e.exit_price = 38100;
  e.exit_datetime = at;
  e.entry_price = 38000;
  e.entry_datetime_i = 20240105100000;
  e.profit = 100;
  e.bars_held = 2;
  return e;
}

TEST(EmitExitFilledLogs, OnePairPerExitWithSecondsAdded) {
  const std::vector<ExitEvent> exits = {exit_of(0, 202401051030, std::nullopt),
                                        exit_of(1, 20240105103015, "bar_level_exit")};
  StateTransition t;
  emit_exit_filled_logs(exits, 3, t);
  ASSERT_EQ(t.commands.size(), 2u);
  ASSERT_EQ(t.decision_logs.size(), 2u);
  EXPECT_EQ(t.commands[0], order::RuntimeCommand(order::LogExit{0, 20240105103000, 38100, 100,
                                                                "s1", "target"}));
  EXPECT_EQ(std::get<order::LogExit>(t.commands[1]).exit_datetime_i14, 20240105103015);
  EXPECT_EQ(t.decision_logs[0].datetime_i, 20240105103000);
  EXPECT_EQ(t.decision_logs[1].datetime_i, 20240105103015);
  EXPECT_EQ(t.decision_logs[0].message, "exit filled (unit=0, reason=target)");
  EXPECT_EQ(t.decision_logs[1].message, "exit filled (unit=1, reason=target)");
  const json::Value* kind = t.decision_logs[0].extra.find("exit_fill_kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->is_null());
  EXPECT_EQ(*t.decision_logs[1].extra.find("exit_fill_kind"), json::Value("bar_level_exit"));
  // Not normalised.
  EXPECT_EQ(*t.decision_logs[0].extra.find("entry_datetime_i"), json::Value(int64_t{20240105100000}));
  const auto event = ExitFilledEvent::from_decision_log(t.decision_logs[1]);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->unit_index, 1u);
  EXPECT_EQ(event->exit_fill_kind, "bar_level_exit");

  StateTransition none;
  emit_exit_filled_logs({}, 3, none);
  EXPECT_TRUE(none.commands.empty());
  EXPECT_TRUE(none.decision_logs.empty());
}

TEST(EmitExitFilledLogs, NonFinitePricesAreNull) {
  ExitEvent e = exit_of(0, 202401051030, std::nullopt);
  e.exit_price = std::nan("");
  e.profit = INFINITY;
  StateTransition t;
  emit_exit_filled_logs(std::vector<ExitEvent>{e}, 1, t);
  EXPECT_TRUE(t.decision_logs[0].extra.find("exit_price")->is_null());
  EXPECT_TRUE(t.decision_logs[0].extra.find("profit")->is_null());
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rt = zu225_vavivavu::runtime;
namespace ev = zu225_vavivavu::runtime::event;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;

Bar1s second(int64_t datetime_i, double price) {
  Bar1s b;
  b.datetime_i = datetime_i;
  b.open = b.high = b.low = b.close = price;
  return b;
}

RuntimeState spec_state(bool intrabar, json::Value params) {
  RuntimeState s = RuntimeState::make({}, 3);
  s.strategy.strategy_id = "s1";
  s.strategy.timeframe_minutes = 5;
  s.strategy.intrabar_precision = intrabar;
  s.strategy.instrument.tick_size = 5;
  s.strategy.entry.params = std::move(params);
  return s;
}

json::Value band(json::Value length) {
  json::Object o;
  o.emplace("hl_band_length", std::move(length));
  return json::Value(std::move(o));
}

std::string text_of(const RuntimeError& e) { return zu225_vavivavu::runtime::error::display_text(e); }

TEST(RuntimeEngine, EventTimesMustNotGoBack) {
  RuntimeEngine engine = RuntimeEngine::make();
  RuntimeState s = spec_state(true, band(3));
  ASSERT_TRUE(engine.on_event(s, ev::SecondClose{second(20241106090010, 1)}));
  EXPECT_TRUE(engine.on_event(s, ev::SecondClose{second(20241106090010, 1)}));  // equal passes
  const auto back = engine.on_event(s, ev::SecondClose{second(20241106090009, 1)});
  ASSERT_FALSE(back);
  EXPECT_EQ(text_of(back.error()),
            "event time 20241106090009 regressed before last_processed_event_ts 20241106090010");
  EXPECT_EQ(s.last_processed_event_ts, 20241106090010);
  // An early tick is refused for its time, a later one for its phase.
  const auto early = engine.on_event(s, ev::Tick{20241106090000});
  ASSERT_FALSE(early);
  EXPECT_EQ(text_of(early.error()),
            "event time 20241106090000 regressed before last_processed_event_ts 20241106090010");
  const auto late = engine.on_event(s, ev::Tick{20241106090011});
  ASSERT_FALSE(late);
  EXPECT_EQ(text_of(late.error()),
            "unexpected Event in Phase 3 (compat replay): Tick (Phase 6+ subbar_breakout)");
  EXPECT_EQ(s.last_processed_event_ts, 20241106090010);
}

TEST(RuntimeEngine, ConfigUpdateDisarmsAndKeepsThePosition) {
  for (const bool open : {false, true}) {
    RuntimeEngine engine = RuntimeEngine::make();
    RuntimeState s = spec_state(true, band(3));
    if (open) s.active_position.emplace();
    s.hl_band_state.parents_closed = 4;
    rt::state::PendingSignal pending;
    s.pending_signal = pending;
    sj::StrategySpec next = s.strategy;
    next.revision = 9;
    const auto t = engine.on_event(s, ev::ConfigUpdate{next});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->commands.size(), 1u);
    EXPECT_EQ(t->commands[0], order::RuntimeCommand(order::SetDisarmed{
                                  open ? "config_update_during_position" : "config_update"}));
    EXPECT_EQ(s.active_position.has_value(), open);
    EXPECT_EQ(s.strategy.revision, 9u);
    EXPECT_FALSE(s.pending_signal);
    EXPECT_EQ(s.hl_band_state.parents_closed, 0u);
  }
}

TEST(RuntimeEngine, TheFirstParentCloseReadsTheBandLength) {
  struct Case {
    json::Value params;
    std::string text;
  };
  const Case cases[] = {
      {band(0), "strategy config invalid at entry.params.hl_band_length: must be > 0, got 0"},
      {band(2.5), "strategy config invalid at entry.params.hl_band_length: not an integer"},
      {band(int64_t{-2}), "strategy config invalid at entry.params.hl_band_length: must be > 0, got -2"},
      {json::Value(json::Object{}), "strategy config invalid at entry.params.hl_band_length: missing key"},
      {json::Value(3), "strategy config invalid at entry.params: expected JSON object"},
  };
  for (const Case& c : cases) {
    RuntimeEngine engine = RuntimeEngine::make();
    RuntimeState s = spec_state(false, c.params);
    const auto r = engine.on_event(
        s, ev::ParentBarClose{synthetic::make_bar(ct::DateTime{{2024, 11, 6}, 9, 0, 0}, 1, 1, 1, 1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
  }
}

TEST(HandleDataEnd, ClosesEveryOpenUnitAtTheLastClose) {
  RuntimeState s = spec_state(false, band(3));
  EXPECT_TRUE(handle_data_end(s)->commands.empty());  // flat
  rt::position::ActivePosition pos;
  pos.direction = R2Direction::Short;
  pos.entry_price = 38000;
  pos.entry_bar_index = 1;
  pos.units.resize(2);
  pos.units[1].unit_index = 1;
  s.active_position = pos;
  const auto none = handle_data_end(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()),
            "bar build failed at handle_data_end: active_position exists but confirmed_parent is "
            "empty");
  s.confirmed_parents.push(synthetic::make_bar(ct::DateTime{{2024, 11, 6}, 9, 5, 0}, 1, 1, 1, 37950));
  s.hl_band_state.parents_closed = 4;
  const auto t = handle_data_end(s);
  ASSERT_TRUE(t);
  EXPECT_FALSE(s.active_position);
  ASSERT_EQ(t->commands.size(), 2u);
  const auto& exit = std::get<order::LogExit>(t->commands[1]);
  EXPECT_EQ(exit.unit_index, 1u);
  EXPECT_EQ(exit.profit, 50);
  EXPECT_EQ(exit.exit_reason, "data_end");
  EXPECT_EQ(exit.exit_datetime_i14, 20241106090500);
  EXPECT_EQ(*t->decision_logs[0].extra.find("exit_fill_kind"), json::Value("bar_close"));
  EXPECT_EQ(*t->decision_logs[0].extra.find("bars_held"), json::Value(int64_t{2}));
}

TEST(RuntimeEngine, HoldsTheSecondsOfTheTimeframePlusOneMinutes) {
  for (const bool intrabar : {true, false}) {
    RuntimeEngine engine = RuntimeEngine::make();
    RuntimeState s = spec_state(intrabar, band(3));
    for (int64_t m = 0; m < 12; ++m) {
      for (int64_t sec = 0; sec < 3; ++sec) {
        ASSERT_TRUE(engine.on_event(s, ev::SecondClose{second(20241106090000 + m * 100 + sec, 38000)}));
      }
    }
    EXPECT_EQ(engine.recent_closed_1m_1s.size(), intrabar ? 6u : 0u);
    EXPECT_EQ(engine.forming_1s_buf.size(), intrabar ? 3u : 0u);
    EXPECT_EQ(engine.minutes_closed, 11u);
    // 09:00 to 09:09: two parents confirmed by 09:05 and 09:10.
    EXPECT_EQ(s.hl_band_state.parents_closed, 2u);
    EXPECT_EQ(debug_text(engine), std::string("RuntimeEngine { parent_aggregator_initialized: true, ") +
                                      "forming_1s_buf_len: " + (intrabar ? "3" : "0") +
                                      ", recent_closed_1m_1s_len: " + (intrabar ? "6" : "0") + " }");
  }
}

}  // namespace
