/*
 * Checks how entry and exit fills are read from JSON, written back, and built from decision logs,
 * and how the wall clock becomes a Japan time stamp. Two helpers supply text holding all required
 * keys, and each test drops, adds, repeats or spoils a key to pin down one reading rule. Building
 * from a log goes through the same required keys, but first demands the right stage and an object
 * as extra, and takes the time from the log itself.
 */
#include "zu225_vavivavu/replay/jsonl_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::replay::jsonl_events::EntryFilledEvent;
using zu225_vavivavu::replay::jsonl_events::ExitFilledEvent;

// Has no braces, so a test can wrap it or put more keys beside it. The price is written as an
// integer on purpose and must still read as a double.
const std::string kEntryRequired =
    "\"event_type\":\"entry_filled\",\"trade_id\":\"t\",\"datetime_i\":20260901093100,"
    "\"strategy_id\":\"s\",\"strategy_revision\":2,\"direction\":\"long\","
    "\"entry_price\":30000,\"entry_signal_type\":\"no_such_signal\","
    "\"entry_execution_method\":\"intrabar\",\"entry_on_open\":false,"
    "\"entry_fill_kind\":\"intrabar_break\",\"entry_bar_index\":5,\"num_units\":2";

// Every required key but the two named, then `tail`.
std::string exit_object(std::string_view tail, std::initializer_list<std::string_view> without = {}) {
  // The values are raw JSON text, so strings carry their own quotes.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"event_type", "\"exit_filled\""}, {"trade_id", "\"t\""}, {"datetime_i", "20260901100500"},
      {"strategy_id", "\"s\""}, {"strategy_revision", "2"}, {"unit_index", "1"},
      {"direction", "\"long\""}, {"exit_price", "30100.0"}, {"exit_reason", "\"target\""},
      {"profit", "100"}, {"mfe", "120"}, {"mae", "-10"}, {"bars_held", "3"},
      {"entry_datetime_i", "20260901093100"}, {"entry_price", "30000"}, {"range", "50"},
      {"target_reached", "true"}, {"from_1s", "false"}};
  std::string out = "{";
  for (const auto& [k, v] : keys) {
    if (std::find(without.begin(), without.end(), k) != without.end()) continue;
    // Tests what has been written and not the loop position, so leaving out the first key does not
    // produce a leading comma.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(k) + "\":" + std::string(v);
  }
  // A key repeated in tail is not merged with the one above, which is how the duplicate cases are
  // made.
  if (!tail.empty()) out += "," + std::string(tail);
  return out + "}";
}

TEST(EntryFilledEvent, RequiredKeysAloneRead) {
  const auto e = json::from_text<EntryFilledEvent>("{" + kEntryRequired + "}");
  ASSERT_TRUE(e) << e.error().message;
  // The signal type is kept as plain text: a name that matches no known signal is still accepted.
  EXPECT_EQ(e->entry_signal_type, "no_such_signal");
  EXPECT_EQ(e->entry_price, 30000.0);
  EXPECT_EQ(e->num_units, 2u);
  EXPECT_FALSE(e->source_signal_index || e->entry_datetime_i14_1s || e->entry_fill_parent_index ||
               e->event_id || e->run_id || e->correlation_id || e->schema_version || e->mode ||
               e->market_time_i14);

  std::string bad = "{" + kEntryRequired + "}";
  // 21 is the length of the text being replaced and must change with it. The quoted "true" has to
  // be refused, as text is not turned into a boolean.
  bad.replace(bad.find("\"entry_on_open\":false"), 21, "\"entry_on_open\":\"true\"");
  EXPECT_FALSE(json::from_text<EntryFilledEvent>(bad));
}

// Absent and null are different things here. A missing exit_bar_index reads as 0 but a null one is
// an error, while schema_version may be null and then reads as empty.
TEST(ExitFilledEvent, ReadingRules) {
  const auto plain = json::from_text<ExitFilledEvent>(exit_object(""));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->exit_bar_index, 0u);
  EXPECT_EQ(plain->exit_on_open, std::nullopt);

  EXPECT_FALSE(json::from_text<ExitFilledEvent>(exit_object("\"exit_bar_index\":null")));
  const auto idx = json::from_text<ExitFilledEvent>(exit_object("\"exit_bar_index\":7"));
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->exit_bar_index, 7u);

  const auto no_from_1s = json::from_text<ExitFilledEvent>(exit_object("", {"from_1s"}));
  ASSERT_FALSE(no_from_1s);
  EXPECT_EQ(no_from_1s.error().message, "missing field `from_1s`");
  const auto two_missing = json::from_text<ExitFilledEvent>(exit_object("", {"profit", "trade_id"}));
  ASSERT_FALSE(two_missing);
  // With two keys missing, the one declared first is named, whatever order the caller listed them
  // in.
  EXPECT_EQ(two_missing.error().message, "missing field `trade_id`");
  // A repeated key is refused even though both values are equal.
  const auto twice = json::from_text<ExitFilledEvent>(exit_object("\"trade_id\":\"t\""));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("trade_id"), std::string::npos);

  EXPECT_FALSE(json::from_text<ExitFilledEvent>(exit_object("\"schema_version\":-1")));
  const auto null_schema = json::from_text<ExitFilledEvent>(exit_object("\"schema_version\":null"));
  ASSERT_TRUE(null_schema);
  EXPECT_EQ(null_schema->schema_version, std::nullopt);
  // Unknown keys are skipped, along with whatever is nested in them.
  const auto nested = json::from_text<ExitFilledEvent>(exit_object("\"extra\":{\"a\":[1,{}]}"));
  EXPECT_TRUE(nested);
}

// Field order is part of the format, since an array has no keys and is matched by position alone.
// Moving a field would change the meaning of stored arrays.
TEST(ExitFilledEvent, ArrayFormReadsByPositionAndWritesEveryKey) {
  ExitFilledEvent e = *json::from_text<ExitFilledEvent>(exit_object("\"exit_bar_index\":4"));
  e.exit_fill_kind = "bar_level_exit";
  e.run_id = "r";
  const std::string text = json::to_text(e);
  EXPECT_NE(text.find("\"from_1s\":false,\"exit_bar_index\":4,\"exit_on_open\":null,"
                      "\"exit_fill_kind\":\"bar_level_exit\""),
            std::string::npos)
      << text;
  // Empty optionals are written as null, not left out. The lookup below depends on this, as it
  // dereferences each key it finds.
  EXPECT_TRUE(text.ends_with("\"market_time_i14\":null}")) << text;

  // The same values as a 27-element array, in declaration order.
  const json::Value value = json::to_value(e);
  json::Array arr;
  for (std::string_view key :
       {"event_type", "trade_id", "datetime_i", "strategy_id", "strategy_revision", "unit_index",
        "direction", "exit_price", "exit_reason", "profit", "mfe", "mae", "bars_held",
        "entry_datetime_i", "entry_price", "range", "target_reached", "from_1s",
        "exit_bar_index", "exit_on_open", "exit_fill_kind", "event_id", "run_id",
        "correlation_id", "schema_version", "mode", "market_time_i14"}) {
    // Follows the list above, which must stay in declaration order for the array to read back as
    // the same event.
    arr.push_back(*value.find(key));
  }
  ASSERT_EQ(arr.size(), 27u);
  const auto back = json::from_value<ExitFilledEvent>(json::Value(arr));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(json::from_text<ExitFilledEvent>("\"exit_filled\""));
}

}  // namespace

namespace {

using zu225_vavivavu::replay::jsonl_events::wall_clock_datetime_i14_jst;
using zu225_vavivavu::runtime::event::DecisionLog;

DecisionLog exit_log(json::Value extra) {
  return DecisionLog{"s", "exit_filled", "r2 exit", std::move(extra), 20260901100500};
}

TEST(ExitFilledEvent, FromDecisionLog) {
  // The repeated event_type gets through here because a general parse accepts it, unlike a direct
  // read into the event. Whichever value is kept, the event must end up as exit_filled.
  const json::Value extra = *json::parse(exit_object("\"event_type\":\"x\""));
  json::Object obj = *extra.as_object();
  // A false time in extra shows that the log's own time wins.
  obj.insert_or_assign("datetime_i", json::Value(1));
  const auto e = ExitFilledEvent::from_decision_log(exit_log(json::Value(obj)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_type, "exit_filled");
  EXPECT_EQ(e->datetime_i, 20260901100500);
  EXPECT_EQ(e->exit_bar_index, 0u);
  EXPECT_EQ(e->run_id, std::nullopt);

  // Only the stage is wrong; the extra would be accepted, so the failure can come from nothing
  // else.
  DecisionLog wrong = exit_log(extra);
  wrong.stage = "entry_filled";
  const auto stage = ExitFilledEvent::from_decision_log(wrong);
  ASSERT_FALSE(stage);
  EXPECT_EQ(display_text(stage.error()),
            "JSONL schema error (stage=entry_filled): expected stage='exit_filled', got "
            "'entry_filled'");

  // An array is refused here, although the event type itself can be read from one.
  for (const json::Value& bad : {json::Value(json::Array{json::Value(1)}), json::Value()}) {
    const auto r = ExitFilledEvent::from_decision_log(exit_log(bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_text(r.error()).starts_with(
        "JSONL schema error (stage=exit_filled): extra must be JSON object, got "))
        << display_text(r.error());
  }

  // A missing required key keeps its own message, wrapped in a prefix that names the stage.
  const auto no_range =
      ExitFilledEvent::from_decision_log(exit_log(*json::parse(exit_object("", {"range"}))));
  ASSERT_FALSE(no_range);
  const std::string text = display_text(no_range.error());
  EXPECT_TRUE(text.starts_with("JSONL schema error (stage=exit_filled): deserialize failed: "))
      << text;
  EXPECT_NE(text.find("range"), std::string::npos);
}

// Entries follow the same rules: time from the log, and refusal of the other stage.
TEST(EntryFilledEvent, FromDecisionLog) {
  DecisionLog log{"s", "entry_filled", "r2 entry", *json::parse("{" + kEntryRequired + "}"),
                  20260901093100};
  const auto e = EntryFilledEvent::from_decision_log(log);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->datetime_i, 20260901093100);
  log.stage = "exit_filled";
  EXPECT_FALSE(EntryFilledEvent::from_decision_log(log));
}

TEST(WallClock, JapanTimeOfTheInjectedClock) {
  // 2024-01-05 23:59:59 UTC.
  const std::chrono::system_clock::time_point t{std::chrono::seconds{1704499199}};
  // Nine hours ahead of UTC, 23:59:59 on the 5th becomes 08:59:59 on the 6th, so the date has to
  // roll over too.
  EXPECT_EQ(wall_clock_datetime_i14_jst(t), 20240106085959);
  // Without an argument the real clock is read, so only a lower bound can be tested. Comparing as
  // numbers works because the digits run from year down to second.
  EXPECT_GT(wall_clock_datetime_i14_jst(), 20240101000000);
}

}  // namespace
