// The exit section with its switched records and session exit, and the split
// section with its unit rules.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace strategy_json_test {
namespace {

using EC = json::ErrorClass;

// Checks how the exit and split sections are read, in object form and in array form, and what each
// refusal says and where it is reported. The exit tests take the exit member of the fixture
// document, which must therefore have one, edit it and pass it through read_exit; the split tests
// write their JSON out in full. The last test puts broken values back into a whole document, where
// the paths gain the section name and, for a body, a further prefix.
json::Value exit_value() {
  return *document_value().find("exit");
}

// Writes the value to text and reads that, so the number spelling counts: 5.0 has to come through
// as 5.0 for its row in the table to be refused as floating point.
json::Expected<sj::Exit> read_exit(const json::Value& v) {
  return json::from_text<sj::Exit>(json::to_text(v));
}
// Takes text instead of a value, which lets a test write the same key twice in one object.
json::Expected<sj::Split> read_split(std::string_view text) {
  return json::from_text<sj::Split>(text);
}

TEST(ExitSection, ReadsEveryMember) {
  // The fixture exit has no value for either of these two members, so they are added before every
  // member can be checked.
  json::Value v = edited("exit_hl_band_length", json::Value(20), exit_value());
  v = edited("time_expire_bars", json::Value(12), v);
  auto r = read_exit(v);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The figures here and below come from the fixture document; a change to its exit section has to
  // be carried over to them.
  EXPECT_EQ(r->target_profit, (sj::ToggledValue{true, 300.0}));
  EXPECT_EQ(r->stop_loss, (sj::ToggledValue{true, 150.0}));
  EXPECT_EQ(r->signal_bar_stop, (sj::ToggledOffset{false, 0.0}));
  EXPECT_EQ(r->trailing, (sj::TrailingExit{false, 0.0, 0.0}));
  EXPECT_EQ(r->time_expire_bars, 12u);
  EXPECT_EQ(r->time_of_day_exit, "15:10");
  // The values go by position, and swapping two of the booleans or the two condition values would
  // still compile.
  EXPECT_EQ(r->session_exit, (sj::SessionExit{true, false, false, sj::JudgeTiming::SessionEnd,
                                              sj::ConditionType::Above, 0.0, 0.0,
                                              sj::SessionExitExecution::SessionEnd}));
  EXPECT_EQ(r->exit_hl_band_length, 20u);
}

// Removes each required member in turn from an exit whose switches are off, showing that a
// disabled record must still be complete.
TEST(ExitSection, RequiredMembersEvenWithEverySwitchOff) {
  struct Case {
    const char* path;
    // The record that lacks the member, which is where the error is reported; empty when a member
    // of the exit itself is missing.
    const char* where;
  };
  for (const Case& c :
       {Case{"target_profit", ""}, Case{"stop_loss", ""}, Case{"signal_bar_stop", ""},
        Case{"trailing", ""}, Case{"session_exit", ""},
        Case{"target_profit.value", "target_profit"},
        Case{"target_profit.enabled", "target_profit"},
        Case{"signal_bar_stop.offset", "signal_bar_stop"}, Case{"trailing.start", "trailing"},
        Case{"trailing.offset", "trailing"}, Case{"session_exit.day", "session_exit"},
        Case{"session_exit.night", "session_exit"},
        Case{"session_exit.conditional", "session_exit"},
        Case{"session_exit.judge_timing", "session_exit"},
        Case{"session_exit.condition_type", "session_exit"},
        Case{"session_exit.condition_value1", "session_exit"},
        Case{"session_exit.condition_value2", "session_exit"},
        Case{"session_exit.execution", "session_exit"}}) {
    json::Value v = exit_value();
    // Every switch off: the members are still needed.
    v = edited("target_profit.enabled", json::Value(false), v);
    v = edited("stop_loss.enabled", json::Value(false), v);
    v = edited("session_exit.day", json::Value(false), v);
    // The removal has to come after the edits above. For target_profit.enabled, a later edit would
    // put the removed member back and the exit would read.
    auto r = read_exit(without(c.path, v));
    ASSERT_FALSE(r.has_value()) << c.path;
    std::string p(c.path);
    // Takes the name after the last dot: "session_exit.day" has its dot at 12, so the name starts
    // at 13 and is "day". Without a dot rfind gives npos, and npos + 1 wraps to 0, which keeps the
    // whole path.
    EXPECT_EQ(r.error().message, "missing field `" + p.substr(p.rfind('.') + 1) + "`") << c.path;
    EXPECT_EQ(r.error().path, c.where) << c.path;
  }
}

// Compares an exit whose optional members are removed with one where time_of_day_exit is null.
TEST(ExitSection, AbsentOrNullOptionalsMeanNoSuchExit) {
  json::Value v = without("time_of_day_exit", exit_value());
  v = without("time_expire_bars", v);
  auto absent = read_exit(v);
  // Only time_of_day_exit is replaced. The comparison therefore also relies on the fixture leaving
  // time_expire_bars and exit_hl_band_length without a value.
  auto nulls = read_exit(edited("time_of_day_exit", json::Value(nullptr), exit_value()));
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_EQ(*absent, *nulls);
  EXPECT_FALSE(absent->time_of_day_exit || absent->time_expire_bars || absent->exit_hl_band_length);
}

// One row of the exit value table. Unlike the row type of the entry tests it has no separate place
// for the error, so a refusal is expected at the edited path itself. The unnamed namespace keeps
// the two types of the same name apart.
struct Case {
  const char* path;  // inside the exit section
  const char* value;
  bool reads;
  const char* message = "";
  EC error_class = EC::Data;
};

// Empty on purpose as a fixture; it ties the Case rows to the parameterized test by its name.
class ExitValues : public ::testing::TestWithParam<Case> {};

// Changes one member of a valid exit. Rows that read are checked for success only, and refused
// rows must match in message, class and path.
TEST_P(ExitValues, ReadOrAreRefusedByType) {
  const Case& c = GetParam();
  auto r = read_exit(edited(c.path, parsed(c.value), exit_value()));
  if (c.reads) {
    EXPECT_TRUE(r.has_value()) << c.path << " = " << c.value << ": " << r.error().text();
    return;
  }
  ASSERT_FALSE(r.has_value()) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().message, c.message) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().path, c.path) << c.path << " = " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitValues,
    ::testing::Values(
        Case{"target_profit.value", "300", true}, Case{"target_profit.value", "-5.5", true},
        Case{"target_profit.enabled", "1", false, "invalid type: integer `1`, expected a boolean"},
        Case{"target_profit.enabled", "\"true\"", false,
             "invalid type: string \"true\", expected a boolean"},
        Case{"stop_loss.value", "null", false, "invalid type: null, expected f64"},
        Case{"time_expire_bars", "-1", false, "invalid value: integer `-1`, expected u32"},
        Case{"time_expire_bars", "4294967296", false,
             "invalid value: integer `4294967296`, expected u32"},
        Case{"time_expire_bars", "5.0", false, "invalid type: floating point `5.0`, expected u32"},
        Case{"time_of_day_exit", "\"25:99\"", true},
        Case{"time_of_day_exit", "1510", false, "invalid type: integer `1510`, expected a string"},
        Case{"exit_hl_band_length", "2.5", false,
             "invalid type: floating point `2.5`, expected u32"},
        Case{"session_exit.judge_timing", "\"1bar_before\"", true},
        Case{"session_exit.judge_timing", "\"SESSION_END\"", false,
             "unknown variant `SESSION_END`, expected `session_end` or `1bar_before`"},
        Case{"session_exit.judge_timing", "\"1BAR_BEFORE\"", false,
             "unknown variant `1BAR_BEFORE`, expected `session_end` or `1bar_before`"},
        Case{"session_exit.judge_timing", "null", false, "expected value", EC::Syntax},
        Case{"session_exit.condition_type", "\"range\"", true},
        Case{"session_exit.condition_type", "\"between\"", false,
             "unknown variant `between`, expected one of `above`, `below`, `range`"},
        Case{"session_exit.execution", "\"next_session_open\"", true},
        Case{"session_exit.execution", "0", false, "expected value", EC::Syntax},
        Case{"session_exit.condition_value2", "-100", true},
        Case{"session_exit.conditional", "\"no\"", false,
             "invalid type: string \"no\", expected a boolean"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ExitSection, UnknownKeysSkippedAndRepeatedKeysRefused) {
  // The unknown value is nested, so skipping it means passing over the whole array and object to
  // the member that follows, not just one token.
  json::Value odd = parsed(R"({"x": [null, {"y": 1}]})");
  for (const char* at : {"zz", "session_exit.zz", "target_profit.zz", "trailing.zz"}) {
    auto r = read_exit(edited(at, odd, exit_value()));
    ASSERT_TRUE(r.has_value()) << at << ": " << r.error().text();
  }
  // A repeated key cannot be made with edited, which replaces a member, so it is spliced into the
  // text.
  std::string text = json::to_text(exit_value());
  for (const char* extra :
       {R"("stop_loss": {"enabled": true, "value": 150.0},)", R"("time_of_day_exit": null,)"}) {
    // substr(1) drops the opening brace of the valid text, and the new brace and extra member take
    // its place. The trailing comma in each extra joins it to the rest. A null counts as an
    // occurrence too: time_of_day_exit is refused even though the first copy holds no value.
    auto r = json::from_text<sj::Exit>("{" + std::string(extra) + text.substr(1));
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_TRUE(r.error().message.starts_with("duplicate field `")) << r.error().message;
  }
}

// Covers the array form of the exit and of the small records inside it.
TEST(ExitSection, ArrayForm) {
  // The two nulls hold the places of time_expire_bars and time_of_day_exit, so that session_exit
  // is found in seventh place. Only exit_hl_band_length, the last member, may be left off.
  const char* seven =
      R"([[false, 0], [true, 150], [false, 0], [false, 0, 0], null, null,
          [false, false, false, "session_end", "below", 0, 0, "session_end"]])";
  auto r = json::from_text<sj::Exit>(seven);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stop_loss, (sj::ToggledValue{true, 150.0}));
  EXPECT_EQ(r->session_exit.condition_type, sj::ConditionType::Below);
  EXPECT_FALSE(r->exit_hl_band_length.has_value());

  // The session exit is required and would be at position 6, which is the length reported.
  auto six = json::from_text<sj::Exit>(
      R"([[false, 0], [true, 150], [false, 0], [false, 0, 0], null, null])");
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().message, "invalid length 6, expected struct Exit with 8 elements");

  // The optional members in the middle must still be written.
  auto five =
      json::from_text<sj::Exit>(R"([[false, 0], [true, 150], [false, 0], [false, 0, 0], null])");
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().message, "invalid length 5, expected struct Exit with 8 elements");

  // One value too few and one too many. Only the end of the message is compared because the length
  // in it differs, 1 and 3.
  for (const char* bad : {"[true]", "[true, 1, 2]"}) {
    auto t = json::from_text<sj::ToggledValue>(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_TRUE(t.error().message.ends_with("expected struct ToggledValue with 2 elements")) << bad;
  }
  // The start is given but the offset is not, and it is needed even by position.
  auto trailing = json::from_text<sj::TrailingExit>("[true, 50]");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message,
            "invalid length 2, expected struct TrailingExit with 3 elements");
  auto offset = json::from_text<sj::ToggledOffset>("[true]");
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error().message,
            "invalid length 1, expected struct ToggledOffset with 2 elements");
}

// Reads splits from the smallest to one with a shared stop. Each text here has one rule fewer than
// num_units: none for 1, one for 2, two for 3.
TEST(SplitSection, ReadsUnitsAndRules) {
  auto one = read_split(R"({"num_units": 1, "unit_rules": []})");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(*one, (sj::Split{1, std::nullopt, {}}));

  auto r = read_split(R"({"num_units": 3, "shared_stop_loss": 100, "unit_rules": [
      {"target_profit": 200, "session_exit_judge_timing": "1bar_before", "use_reverse_signal": true,
       "unknown": {"x": 1}},
      {}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->num_units, 3);
  EXPECT_EQ(r->shared_stop_loss, 100.0);
  // The size is asserted first because the checks below index into the vector.
  ASSERT_EQ(r->unit_rules.size(), 2u);
  // Only the three members given in the text are set. Comparing whole rules then shows that the
  // unknown key was skipped and that nothing else was filled in.
  sj::UnitExitRule first;
  first.target_profit = 200.0;
  first.session_exit_judge_timing = sj::JudgeTiming::OneBarBefore;
  first.use_reverse_signal = true;
  EXPECT_EQ(r->unit_rules[0], first);
  EXPECT_EQ(r->unit_rules[1], sj::UnitExitRule{});

  // A rule may be written as [] or {}, and both give a default rule since it has no required
  // member. A shared stop that is absent and one that is null read alike.
  for (const char* no_shared :
       {R"({"num_units": 2, "unit_rules": [[]]})",
        R"({"num_units": 2, "shared_stop_loss": null, "unit_rules": [{}]})"}) {
    auto s = read_split(no_shared);
    ASSERT_TRUE(s.has_value()) << no_shared << s.error().text();
    EXPECT_FALSE(s->shared_stop_loss.has_value());
    EXPECT_EQ(s->unit_rules, std::vector<sj::UnitExitRule>(1));
  }
}

// Each text breaks one rule of the split section, and message, path and class are all compared.
TEST(SplitSection, Refusals) {
  struct Bad {
    const char* text;
    const char* message;
    const char* path;
    EC error_class = EC::Data;
  };
  // A bad value is reported at the member that holds it, with the index for a rule, as in
  // unit_rules[0].time_expire_bars. A missing or repeated member is reported at the object around
  // it: unit_rules[0] for the doubled stop_loss, the empty path for num_units. In the array [2,
  // null] the shared stop is written as null, and unit_rules is the one found missing at position
  // 2.
  for (const Bad& b : {
           Bad{R"({"num_units": 1})", "missing field `unit_rules`", ""},
           Bad{R"({})", "missing field `num_units`", ""},
           Bad{R"({"num_units": 1, "unit_rules": null})", "invalid type: null, expected a sequence",
               "unit_rules"},
           Bad{R"({"num_units": 1, "unit_rules": {}})", "invalid type: map, expected a sequence",
               "unit_rules"},
           Bad{R"({"num_units": 2.0, "unit_rules": []})",
               "invalid type: floating point `2.0`, expected u8", "num_units"},
           Bad{R"({"num_units": 256, "unit_rules": []})",
               "invalid value: integer `256`, expected u8", "num_units"},
           Bad{R"({"num_units": 1, "num_units": 1, "unit_rules": []})",
               "duplicate field `num_units`", ""},
           Bad{R"({"num_units": 2, "unit_rules": [{"time_expire_bars": 3.0}]})",
               "invalid type: floating point `3.0`, expected u32",
               "unit_rules[0].time_expire_bars"},
           Bad{R"({"num_units": 2, "unit_rules": [{"session_exit_condition_type": "Range"}]})",
               "unknown variant `Range`, expected one of `above`, `below`, `range`",
               "unit_rules[0].session_exit_condition_type"},
           Bad{R"({"num_units": 2, "unit_rules": [{"session_exit_execution": 1}]})",
               "expected value", "unit_rules[0].session_exit_execution", EC::Syntax},
           Bad{R"({"num_units": 2, "unit_rules": [{"stop_loss": 1, "stop_loss": null}]})",
               "duplicate field `stop_loss`", "unit_rules[0]"},
           Bad{"[2, null]", "invalid length 2, expected struct Split with 3 elements", ""},
       }) {
    auto r = read_split(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
    EXPECT_EQ(r.error().path, b.path) << b.text;
    EXPECT_EQ(r.error().error_class, b.error_class) << b.text;
  }
}

// Every member of a unit rule is optional, so its array may stop anywhere, but it may not go past
// 17 values.
TEST(SplitSection, UnitRuleArrayFormTakesAnyPrefix) {
  // The numbers differ from place to place, so a member read from a neighbouring position would
  // show up as a wrong value.
  auto full = json::from_text<sj::UnitExitRule>(
      R"([1, 2, 3, 4, 5, 6, "14:00", true, false, true, "session_end", "range", 7, 8,
          "next_session_open", 9, false])");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->stop_loss, 2.0);
  EXPECT_EQ(full->time_expire_bars, 6u);
  EXPECT_EQ(full->time_of_day_exit, "14:00");
  EXPECT_EQ(full->session_exit_condition_type, sj::ConditionType::Range);
  EXPECT_EQ(full->session_exit_execution, sj::SessionExitExecution::NextSessionOpen);
  EXPECT_EQ(full->exit_hl_band_length, 9u);
  EXPECT_EQ(full->use_reverse_signal, false);

  // The null skips the first member and 120 lands on stop_loss; the other fifteen stay at their
  // defaults.
  auto prefix = json::from_text<sj::UnitExitRule>("[null, 120]");
  ASSERT_TRUE(prefix.has_value()) << prefix.error().text();
  sj::UnitExitRule expected;
  expected.stop_loss = 120.0;
  EXPECT_EQ(*prefix, expected);

  // Eighteen nulls: the surplus value is refused by count, even though it holds nothing.
  auto too_long = json::from_text<sj::UnitExitRule>(
      "[null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, "
      "null, null, null]");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message,
            "invalid length 18, expected struct UnitExitRule with 17 elements");

  // Array forms nest: two units, no shared stop, and one rule whose second value, 80, is its stop
  // loss.
  auto split = read_split("[2, null, [[null, 80]]]");
  ASSERT_TRUE(split.has_value()) << split.error().text();
  EXPECT_EQ(split->unit_rules[0].stop_loss, 80.0);
}

TEST(SplitSection, InADocumentFailuresCarryTheSplitPath) {
  // The first rule is empty and reads, so the path must carry index 1 and not just the name of the
  // list.
  auto r = read(
      edited("split", parsed(R"({"num_units": 2, "unit_rules": [{}, {"trailing_start": "x"}]})")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "split.unit_rules[1].trailing_start");
  // Read as a body, the same document reports its paths under "strategy.", so callers see a longer
  // path than read gives. The text fails because of its capitals.
  auto body = read_body(edited("exit.session_exit.judge_timing", json::Value("Session_End")));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().path, "strategy.exit.session_exit.judge_timing");
}

}  // namespace
}  // namespace strategy_json_test
