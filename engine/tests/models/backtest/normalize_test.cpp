/*
 * Tests how a backtest request becomes one set of normalized rules, and how two optional flags get
 * their effective values. Requests are parsed from JSON through read and flat, so the parser is
 * part of each path. Presence of signal_groups picks the form: without it the rules are built from
 * the flat numbers, with it the structured records are carried over. The last two tests set the
 * entry code and the flags directly on a request, without normalizing it.
 */
#include "zu225_vavivavu/models/backtest/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace bt = zu225_vavivavu::models::backtest;
namespace tr = zu225_vavivavu::models::trading_rules;
namespace json = zu225_vavivavu::platform::json;

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one. After a parse failure the default request lets the test run on
// without dereferencing an empty result.
bt::BacktestRequest read(const std::string& text) {
  auto request = json::from_text<bt::BacktestRequest>(text);
  EXPECT_TRUE(request.has_value()) << text;
  return request ? *request : bt::BacktestRequest{};
}

// The required keys, with more keys appended as JSON members.
bt::BacktestRequest flat(const std::string& extra = "") {
  // The extra text must be bare members without a leading comma or braces: "stop_loss":150 ends
  // the object as "timeframe_minutes":5,"stop_loss":150}.
  return read(R"({"hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5)" +
              (extra.empty() ? "" : "," + extra) + "}");
}

TEST(Normalize, FlatRequestGivesTheSingleHlBandGroupA) {
  const bt::NormalizedRules rules = flat(R"("stop_loss":150)").normalize();

  // These are ASSERTs because the at and index calls below would throw or read out of bounds on a
  // wrong shape.
  ASSERT_EQ(rules.signal_groups.size(), 1u);
  ASSERT_TRUE(rules.signal_groups.contains("A"));
  const tr::SignalGroupDef& group = rules.signal_groups.at("A");
  EXPECT_EQ(group.name, "HLバンド");
  EXPECT_EQ(group.logic, tr::GroupLogic::And);
  ASSERT_EQ(group.conditions.size(), 1u);
  const tr::SignalConditionDef& condition = group.conditions[0];
  EXPECT_EQ(condition.indicator, "hlband");
  EXPECT_EQ(condition.condition, "breakout");
  EXPECT_EQ(condition.threshold, std::nullopt);
  // A non-negative JSON integer, not 20.0.
  EXPECT_EQ(json::to_text(condition.params), R"({"length":20})");

  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // more macro arguments.
  EXPECT_EQ(rules.entry_config, (tr::EntryConfig{"A", 1, std::nullopt}));
  ASSERT_TRUE(rules.exit_config.reverse_signal.has_value());
  // The reverse exit watches the same group that gives the entry.
  EXPECT_EQ(rules.exit_config.reverse_signal->signal_groups, std::vector<std::string>{"A"});
  EXPECT_EQ(rules.exit_config.time_expire, std::nullopt);
  EXPECT_EQ(rules.exit_config.time_of_day, std::nullopt);
  EXPECT_EQ(rules.exit_config.doten, std::nullopt);

  ASSERT_TRUE(rules.profit_take_config.has_value());
  EXPECT_EQ(rules.profit_take_config->timing, tr::FillTiming::Intrabar);
  EXPECT_EQ(rules.profit_take_config->fill_method, tr::FillMethod::Intrabar);
  ASSERT_EQ(rules.profit_take_config->conditions.size(), 1u);
  // std::get throws if the variant holds another kind of rule, so this line checks the kind as
  // well as the 300 from flat().
  EXPECT_EQ(std::get<tr::ProfitTakeFixed>(rules.profit_take_config->conditions[0]).value, 300.0);

  ASSERT_TRUE(rules.stop_loss_config.has_value());
  EXPECT_EQ(rules.stop_loss_config->timing, tr::StopFillTiming::Intrabar);
  EXPECT_EQ(rules.stop_loss_config->fill_method, tr::StopFillMethod::Intrabar);
  ASSERT_EQ(rules.stop_loss_config->conditions.size(), 1u);
  EXPECT_EQ(std::get<tr::StopLossFixed>(rules.stop_loss_config->conditions[0]).value, 150.0);
  EXPECT_EQ(rules.unit, tr::ValueUnit::Yen);
}

TEST(Normalize, FlatFormKeepsTheEntryMethodAndIgnoresUseReverseSignal) {
  const bt::NormalizedRules rules =
      flat(R"("entry_method":3,"use_reverse_signal":false,"trailing_start":50)").normalize();
  EXPECT_EQ(rules.entry_config.method, 3);
  EXPECT_EQ(rules.entry_config.signal_group, "A");
  // The reverse rule stays even though the request says false; the flag shows up in
  // effective_use_reverse_signal instead.
  ASSERT_TRUE(rules.exit_config.reverse_signal.has_value());
  EXPECT_EQ(rules.exit_config.reverse_signal->signal_groups, std::vector<std::string>{"A"});
}

TEST(Normalize, FlatProfitRuleOnlyAboveZeroStopRuleWheneverGiven) {
  bt::BacktestRequest request = flat();
  // NaN compares false with everything, so a guard of the form "skip if target <= 0" would wrongly
  // let it create a rule.
  for (double target : {0.0, -10.0, std::numeric_limits<double>::quiet_NaN()}) {
    request.target_profit = target;
    EXPECT_EQ(request.normalize().profit_take_config, std::nullopt) << target;
  }
  request.target_profit = 0.5;
  EXPECT_TRUE(request.normalize().profit_take_config.has_value());

  EXPECT_EQ(request.normalize().stop_loss_config, std::nullopt);
  // For the stop, presence decides and not the sign: 0 and -20 are both passed through as given,
  // while an absent stop_loss gives no rule.
  for (double stop : {0.0, -20.0}) {
    request.stop_loss = stop;
    const auto stop_rule = request.normalize().stop_loss_config;
    ASSERT_TRUE(stop_rule.has_value()) << stop;
    EXPECT_EQ(std::get<tr::StopLossFixed>(stop_rule->conditions.at(0)).value, stop);
  }
}

TEST(Normalize, StructuredRecordsWithoutGroupsAreIgnored) {
  const bt::NormalizedRules rules =
      flat(R"("entry_config":{"signal_group":"B","method":2},)"
           R"("exit_config":{"doten":{"signal_groups":["B"]}},)"
           R"("stop_loss_config":{"conditions":[{"type":"fixed","value":9}]},)"
           R"("profit_take_config":{"conditions":[{"type":"fixed","value":9}]},)"
           R"("unit":"percent")")
          .normalize();
  // Without signal_groups the result equals that of a request with none of these keys, so the
  // percent unit is dropped too.
  EXPECT_EQ(rules, flat().normalize());
  EXPECT_EQ(rules.unit, tr::ValueUnit::Yen);
}

TEST(Normalize, StructuredFormIsTakenOverUnchanged) {
  const bt::BacktestRequest request = flat(
      R"("signal_groups":{"B":{"name":"RSI","conditions":[{"indicator":"rsi","params":{"period1":14},"condition":"above","threshold":70}]},)"
      R"("C":{"conditions":[]}},)"
      R"("entry_config":{"signal_group":"B","method":2,"time_filter":{"ranges":[{"start":"09:00","end":"10:00"}]}},)"
      R"("exit_config":{"time_expire":{"bars":5,"fill_method":"close"},"doten":{"signal_groups":["C"]}},)"
      R"("stop_loss_config":{"timing":"close","fill_method":"next_bar_open","conditions":[{"type":"signal_bar","mintick_multiplier":2}]},)"
      R"("unit":"percent","stop_loss":100)");
  const bt::NormalizedRules rules = request.normalize();
  EXPECT_EQ(rules.signal_groups, *request.signal_groups);
  EXPECT_EQ(rules.entry_config, *request.entry_config);
  EXPECT_EQ(rules.exit_config, *request.exit_config);
  // The flat target and stop play no part in this form.
  EXPECT_EQ(rules.profit_take_config, std::nullopt);
  // Compared without dereferencing because this rule stays optional after normalizing, unlike the
  // entry and exit rules above.
  EXPECT_EQ(rules.stop_loss_config, request.stop_loss_config);
  EXPECT_EQ(rules.unit, tr::ValueUnit::Percent);
}

TEST(Normalize, EmptyGroupMapIsStructuredWithDefaults) {
  // An empty map still counts as given. Otherwise the flat form would apply and produce group "A"
  // and a profit rule from the target of 300.
  const bt::NormalizedRules rules = flat(R"("signal_groups":{})").normalize();
  EXPECT_TRUE(rules.signal_groups.empty());
  EXPECT_EQ(rules.entry_config, tr::EntryConfig{});
  EXPECT_EQ(rules.entry_config.signal_group, "A");
  EXPECT_EQ(rules.entry_config.method, 1);
  EXPECT_EQ(rules.exit_config, tr::ExitConfig{});
  // The entry rule still names group "A" by default although the map holds no such group.
  EXPECT_EQ(rules.profit_take_config, std::nullopt);
  EXPECT_EQ(rules.stop_loss_config, std::nullopt);
  EXPECT_EQ(rules.unit, tr::ValueUnit::Yen);
}

TEST(Normalize, ResultIsACopy) {
  bt::BacktestRequest request = flat(
      R"("signal_groups":{"B":{"conditions":[{"indicator":"sma","params":{"period1":5},"condition":"above"}]}})");
  const bt::BacktestRequest before = request;
  bt::NormalizedRules rules = request.normalize();
  EXPECT_EQ(request, before);
  // Changes a nested JSON value, the place where shared storage between the request and its rules
  // would show.
  rules.signal_groups.at("B").conditions[0].params = json::Value(1);
  EXPECT_EQ(request, before);
  // Normalizing again starts from the untouched request, so it still yields period1 5 and differs
  // from the edited rules.
  EXPECT_NE(request.normalize(), rules);
}

TEST(Normalize, EffectiveExitOnEntryBar) {
  bt::BacktestRequest request = flat();
  EXPECT_TRUE(request.effective_exit_on_entry_bar());
  // With no explicit exit_on_entry_bar the entry code decides: 1 and 5 give true, as does a
  // missing code, and the other named codes give false.
  for (int code : {1, 5}) {
    request.entry_signal = static_cast<uint8_t>(code);
    EXPECT_TRUE(request.effective_exit_on_entry_bar()) << code;
  }
  for (int code : {2, 3, 4, 6, 7, 11, 13, 15, 16, 17}) {
    request.entry_signal = static_cast<uint8_t>(code);
    EXPECT_FALSE(request.effective_exit_on_entry_bar()) << code;
  }
  // An explicit false overrides the default of codes 1 and 5, and also that of a request without a
  // code.
  request.exit_on_entry_bar = false;
  for (int code : {1, 5}) {
    request.entry_signal = static_cast<uint8_t>(code);
    EXPECT_FALSE(request.effective_exit_on_entry_bar()) << code;
  }
  request.entry_signal.reset();
  EXPECT_FALSE(request.effective_exit_on_entry_bar());
  request.exit_on_entry_bar = true;
  // Code 6 defaults to false, so a true result here can come only from the explicit flag.
  request.entry_signal = 6;
  EXPECT_TRUE(request.effective_exit_on_entry_bar());
}

TEST(Normalize, EffectiveUseReverseSignal) {
  bt::BacktestRequest request = flat();
  EXPECT_TRUE(request.effective_use_reverse_signal());
  // The default is true unless the code is 6, 7 or 17. Codes 0 and 255 have no named kind and
  // still get true.
  for (int code : {1, 2, 3, 4, 5, 11, 13, 15, 16, 0, 255}) {
    request.entry_signal = static_cast<uint8_t>(code);
    EXPECT_TRUE(request.effective_use_reverse_signal()) << code;
  }
  for (int code : {6, 7, 17}) {
    request.entry_signal = static_cast<uint8_t>(code);
    EXPECT_FALSE(request.effective_use_reverse_signal()) << code;
  }
  // Each explicit value is paired with a code whose default is the opposite, so the flag must win
  // both ways.
  request.use_reverse_signal = true;
  request.entry_signal = 6;
  EXPECT_TRUE(request.effective_use_reverse_signal());
  request.use_reverse_signal = false;
  request.entry_signal = 1;
  EXPECT_FALSE(request.effective_use_reverse_signal());
}

}  // namespace
