/*
 * Checks how fills become output: emit_entry_filled_log and emit_exit_filled_logs append to a
 * StateTransition, for each fill, one command and one decision log. The log's extra object carries
 * the details as JSON, and the typed JSONL events are then rebuilt from it with from_decision_log.
 * Key names and value types in extra are therefore a contract between the two sides.
 */
#include "zu225_vavivavu/replay/runtime_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"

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
  // The execution kind ends up in extra as "current_open", and the 3 as strategy_revision.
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
  // The whole text is compared, so a key that is added, renamed or moved fails here. Keys come in
  // alphabetical order, and the price is written as a double, 37980.0.
  EXPECT_EQ(json::to_text(log.extra),
            R"({"direction":"short","entry_bar_index":7,"entry_execution_method":"current_open",)"
            R"("entry_fill_kind":"gap_open","entry_on_open":true,"entry_price":37980.0,)"
            R"("entry_signal_type":"hlband_breakout","num_units":2,"strategy_id":"s1",)"
            R"("strategy_revision":3,"trade_id":"0123456789abcdef0123456789abcdef"})");
  // The round trip works only if extra holds what the entry event needs.
  const auto event = EntryFilledEvent::from_decision_log(log);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "entry_filled");
  EXPECT_EQ(event->entry_price, 37980);
}

// The time may have 12 digits, to the minute, or 14, to the second; the tests below use both
// forms.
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
  // 202401051030 has no seconds and becomes 20240105103000, the same as multiplying by 100.
  // 20240105103015 already has them and must stay as it is.
  const std::vector<ExitEvent> exits = {exit_of(0, 202401051030, std::nullopt),
                                        exit_of(1, 20240105103015, "bar_level_exit")};
  StateTransition t;
  emit_exit_filled_logs(exits, 3, t);
  ASSERT_EQ(t.commands.size(), 2u);
  ASSERT_EQ(t.decision_logs.size(), 2u);
  // The command and the log must carry the same completed time, so both are checked.
  EXPECT_EQ(t.commands[0], order::RuntimeCommand(order::LogExit{0, 20240105103000, 38100, 100,
                                                                "s1", "target"}));
  EXPECT_EQ(std::get<order::LogExit>(t.commands[1]).exit_datetime_i14, 20240105103015);
  EXPECT_EQ(t.decision_logs[0].datetime_i, 20240105103000);
  EXPECT_EQ(t.decision_logs[1].datetime_i, 20240105103015);
  EXPECT_EQ(t.decision_logs[0].message, "exit filled (unit=0, reason=target)");
  EXPECT_EQ(t.decision_logs[1].message, "exit filled (unit=1, reason=target)");
  const json::Value* kind = t.decision_logs[0].extra.find("exit_fill_kind");
  // An exit without a fill kind still has the key, with null as its value; leaving the key out
  // would fail here.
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
  // An empty list of exits must leave the transition untouched.
  emit_exit_filled_logs({}, 3, none);
  EXPECT_TRUE(none.commands.empty());
  EXPECT_TRUE(none.decision_logs.empty());
}

TEST(EmitExitFilledLogs, NonFinitePricesAreNull) {
  ExitEvent e = exit_of(0, 202401051030, std::nullopt);
  // JSON can express neither NaN nor infinity, so both must turn into null in extra, while the
  // keys stay present.
  e.exit_price = std::nan("");
  e.profit = INFINITY;
  StateTransition t;
  emit_exit_filled_logs(std::vector<ExitEvent>{e}, 1, t);
  EXPECT_TRUE(t.decision_logs[0].extra.find("exit_price")->is_null());
  EXPECT_TRUE(t.decision_logs[0].extra.find("profit")->is_null());
}

}  // namespace
