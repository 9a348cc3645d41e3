/*
 * Pins how the nested records of a backtest request are read from JSON and written back: candle
 * filters, filter groups, multi-unit settings, unit exit rules, the US-holiday filter and time
 * ranges. Accepted texts mostly go through read, which runs two readers on the same text, and
 * refused ones through expect_refusals, which also checks the failure's path and message.
 * Duplicate keys and line numbers are checked on the text reader directly. Across the records,
 * reading settles types, required keys and array lengths, while vocabularies and numeric bounds
 * are left to later checks. Written texts are compared literally, so the order of keys is part of
 * what is tested.
 */
#include "zu225_vavivavu/models/backtest/sub_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/json_reading.hpp"

namespace bt = zu225_vavivavu::models::backtest;
namespace json = zu225_vavivavu::platform::json;

namespace {

// A stand-in for the request, to see the paths of nested failures.
struct Holder {
  std::vector<bt::CandleFilterDef> candle_filters;
  std::optional<bt::MultiUnitConfig> multi_unit;
  friend bool operator==(const Holder&, const Holder&) = default;
};

}  // namespace

// The unnamed namespace is closed above because an explicit specialization has to stand in a
// namespace that encloses the template's own. It must also come before the first use of Holder
// with the JSON functions, or the primary template would be picked.
template <>
struct json::Record<Holder> {
  static constexpr std::string_view name = "Holder";
  // Neither key is required, so a test can fill just the one whose failure path it looks at.
  static constexpr auto fields =
      json::fields(json::defaulted("candle_filters", &Holder::candle_filters),
                   json::optional("multi_unit", &Holder::multi_unit));
};

namespace {

// Both readers must agree; a text that does not parse is read as text only.
template <class T>
json::Expected<T> read(const std::string& text) {
  return zu225_vavivavu::testing::json_reading::read_both<T>(text, /*must_parse=*/false);
}

// One text that must be refused. An empty path means that the outermost value itself is at fault,
// as with a missing key or a wrong array length.
struct Refusal {
  std::string text;
  std::string path;     // of the failing value
  std::string message;  // a part of the reader's message
};

// ASSERT_FALSE returns from the current function, so this helper has to return void. A text that
// is read by mistake ends the remaining rows here, but the calling test goes on with its own
// checks. The message is searched for a part, so a row can name just the telling words.
template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = read<T>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos)
        << c.text << " gave: " << r.error().message;
  }
}

// Keys stand in the order in which the record declares them and without spaces. The same order
// gives the positions of the array form, so moving a field would change both forms.
constexpr const char* kDefaultCandleText =
    R"({"bars_ago":1,"higher_high":false,"lower_high":false,"higher_low":false,)"
    R"("lower_low":false,"bullish":false,"bearish":false,"doji":false,)"
    R"("direction_aware":false,"reverse":false})";

// --- Candle filters ------------------------------------------------------------

TEST(CandleFilterDef, EmptyObjectAndEmptyArrayReadAsTheDefault) {
  for (const char* text : {"{}", "[]"}) {
    auto f = read<bt::CandleFilterDef>(text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(*f, bt::CandleFilterDef{}) << text;
    EXPECT_EQ(f->bars_ago, 1u);
  }
  EXPECT_EQ(json::to_text(bt::CandleFilterDef{}), kDefaultCandleText);
}

// Positions follow the declared order: in [3, true, false, true] the fourth item is higher_low,
// after bars_ago, higher_high and lower_high. The expected values spell out bars_ago because its
// default is 1, not 0.
TEST(CandleFilterDef, ArrayFormFillsTheTailWithDefaults) {
  auto a = read<bt::CandleFilterDef>("[0]");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, bt::CandleFilterDef{.bars_ago = 0});

  auto b = read<bt::CandleFilterDef>("[2, true]");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (bt::CandleFilterDef{.bars_ago = 2, .higher_high = true}));

  auto four = read<bt::CandleFilterDef>("[3, true, false, true]");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (bt::CandleFilterDef{.bars_ago = 3, .higher_high = true, .higher_low = true}));

  // Ten items fill the record exactly, with direction_aware ninth and reverse tenth. An eleventh
  // is refused in the test of refused values below.
  auto ten = read<bt::CandleFilterDef>("[5, true, true, true, true, true, true, true, true, true]");
  ASSERT_TRUE(ten);
  EXPECT_TRUE(ten->reverse);
  EXPECT_TRUE(ten->direction_aware);
}

TEST(CandleFilterDef, UnknownKeysAreSkipped) {
  // An unknown key is passed over with its whole nested value. The misspelt "bullsh" is dropped
  // the same way, so bullish keeps its default false and no error tells of the slip.
  auto f = read<bt::CandleFilterDef>(
      R"({"bars_ago":0,"doji":true,"colour":{"deep":[1,2]},"bullsh":true,"reverse":true})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (bt::CandleFilterDef{.bars_ago = 0, .doji = true, .reverse = true}));
}

TEST(CandleFilterDef, RefusedValues) {
  // A key may be absent, but a null in its place is refused, and numbers are not converted: 1.0 is
  // no integer and 1 is no boolean. In the array form there is no key to name, so the path of the
  // second item reads "?[1]".
  expect_refusals<bt::CandleFilterDef>({
      {R"({"bars_ago":-1})", "bars_ago", "integer `-1`"},
      {R"({"bars_ago":1.5})", "bars_ago", "floating point `1.5`"},
      {R"({"bars_ago":1.0})", "bars_ago", "floating point"},
      {R"({"bars_ago":"1"})", "bars_ago", "string \"1\""},
      {R"({"bars_ago":null})", "bars_ago", "null"},
      {R"({"doji":1})", "doji", "integer `1`"},
      {R"({"doji":"true"})", "doji", "string \"true\""},
      {R"({"doji":null})", "doji", "null"},
      {R"([1, null])", "?[1]", "null"},
      {"5", "", "expected struct CandleFilterDef"},
      {"[1,false,false,false,false,false,false,false,false,false,false]", "", "invalid length 11"},
  });
  // Duplicates cannot survive a parse into a value, so only the text reader sees them.
  auto twice = json::from_text<bt::CandleFilterDef>(R"({"doji":true,"doji":false})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `doji`"), std::string::npos);
}

// The largest value, 18446744073709551615, is 2^64 - 1 and must arrive exactly; a detour through
// double would round it. One more no longer fits and is refused, not wrapped round to 0.
TEST(CandleFilterDef, BarsAgoTakesTheWholeUnsignedRange) {
  auto f = read<bt::CandleFilterDef>(R"({"bars_ago":18446744073709551615})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bars_ago, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(read<bt::CandleFilterDef>(R"({"bars_ago":18446744073709551616})"));
}

TEST(CandleFilterDef, WritesAllTenKeysAndRoundTrips) {
  bt::CandleFilterDef f{.bars_ago = 0, .lower_low = true, .bearish = true, .reverse = true};
  const std::string text = json::to_text(f);
  EXPECT_EQ(text, R"({"bars_ago":0,"higher_high":false,"lower_high":false,"higher_low":false,)"
                  R"("lower_low":true,"bullish":false,"bearish":true,"doji":false,)"
                  R"("direction_aware":false,"reverse":true})");
  auto back = json::from_text<bt::CandleFilterDef>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  // The generic value keeps members by key: text made from it is alphabetical.
  json::Value v = json::to_value(f);
  // Thirty characters reach just past "bearish":true, which is enough to tell the two orders
  // apart: the record's own text has higher_high straight after bars_ago.
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()->size(), 10u);
  EXPECT_EQ(*v.find("bars_ago")->as_u64(), 0u);
  EXPECT_EQ(json::to_text(v).substr(0, 30), R"({"bars_ago":0,"bearish":true,")");
}

TEST(CandleFilterDef, PathOfAFailureInAListNamesListPositionAndKey) {
  // The first two elements are good, one in each form, so the bad one has index 2. The path joins
  // the list's key, the position and the inner key with no gap between the levels.
  auto r = json::from_text<Holder>(R"({"candle_filters":[{},[1],{"bars_ago":-1}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "candle_filters[2].bars_ago");
  EXPECT_GT(r.error().line, 0u);

  // A null element of the list is refused, unlike an absent single filter.
  auto null_element = read<Holder>(R"({"candle_filters":[{},null]})");
  ASSERT_FALSE(null_element);
  EXPECT_EQ(null_element.error().path, "candle_filters[1]");
}

// A list that is present wins over the single filter, and an empty one means that no filter
// applies. Just when the list is absent does the single filter count, as a list of one. Equal
// entries in the list are kept, not merged.
TEST(CandleFilterDef, AppliedFiltersPreferTheListEvenWhenEmpty) {
  const bt::CandleFilterDef single{.bars_ago = 2, .bullish = true};
  const bt::CandleFilterDef listed{.bars_ago = 0, .doji = true};
  using List = std::optional<std::vector<bt::CandleFilterDef>>;

  // The vector is spelled out because List{} would be an empty optional, which is the other case.
  EXPECT_TRUE(bt::applied_candle_filters(single, List{std::vector<bt::CandleFilterDef>{}}).empty());
  EXPECT_EQ(bt::applied_candle_filters(single, std::nullopt),
            std::vector<bt::CandleFilterDef>{single});
  EXPECT_EQ(bt::applied_candle_filters(single, List{{listed, listed}}),
            (std::vector<bt::CandleFilterDef>{listed, listed}));
  EXPECT_TRUE(bt::applied_candle_filters(std::nullopt, std::nullopt).empty());
}

TEST(CandleFilterDef, StrategyDocumentItemsReportTheFirstBadPosition) {
  // Items 2 and 3 are both bad, so the result shows that reading reports the earlier one. The
  // first two are good in object and array form and are used again below.
  std::vector<json::Value> items = {*json::parse("{}"), *json::parse("[0, true]"),
                                    *json::parse(R"({"bars_ago":"1"})"),
                                    *json::parse(R"({"doji":1})")};
  auto r = bt::read_candle_filter_items(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field, "filters.candle_filters.items[2]");
  // The whole message is compared, including its Japanese lead-in, so a change to either that
  // wording or the reader's own text shows here.
  EXPECT_EQ(r.error().message,
            "CandleFilterDef への deserialize に失敗: invalid type: string \"1\", expected u64");

  // Dropping the two bad items leaves a list that reads in full, with "{}" giving a default filter
  // whose bars_ago is 1. No items at all is a success with an empty list, not an error.
  items.resize(2);
  auto ok = bt::read_candle_filter_items(items);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<bt::CandleFilterDef>{
                     {}, bt::CandleFilterDef{.bars_ago = 0, .higher_high = true}}));
  EXPECT_TRUE(bt::read_candle_filter_items({})->empty());
}

// --- Filter groups -------------------------------------------------------------

TEST(FilterGroupDef, ReadsLogicWithOptionalMemberLists) {
  auto only_logic = read<bt::FilterGroupDef>(R"({"logic":"or"})");
  ASSERT_TRUE(only_logic);
  EXPECT_EQ(*only_logic, bt::FilterGroupDef{.logic = "or"});

  auto full =
      read<bt::FilterGroupDef>(R"({"candles":[1],"indicators":[0,2],"logic":"and","note":"x"})");
  ASSERT_TRUE(full);
  // The braces fill the fields in declared order: logic, then indicators {0, 2}, then candles {1}.
  // The text above names candles first, so this also shows that keys are matched by name and not
  // by place.
  EXPECT_EQ(*full, (bt::FilterGroupDef{"and", {0, 2}, {1}}));

  auto array = read<bt::FilterGroupDef>(R"(["and"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, bt::FilterGroupDef{.logic = "and"});

  // The vocabulary is the validation's: any text reads.
  auto odd = read<bt::FilterGroupDef>(R"(["xor", [7], []])");
  // The index 7 reads as well, although no indicator list is at hand to check it against. Whoever
  // uses a group must check logic and indexes first.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->logic, "xor");
}

TEST(FilterGroupDef, RefusedValues) {
  // The missing logic is reported differently by form: as a missing field for an object, and as a
  // wrong length for an empty array. The two lists may be absent but not null, and a bad member is
  // named by its place, as in indicators[1].
  expect_refusals<bt::FilterGroupDef>({
      {R"({"indicators":[0]})", "", "missing field `logic`"},
      {"[]", "", "invalid length 0, expected struct FilterGroupDef with 3 elements"},
      {R"(["and",[],[],[]])", "", "invalid length 4"},
      {R"({"logic":null})", "logic", "null"},
      {R"({"logic":"and","indicators":null})", "indicators", "null"},
      {R"({"logic":"and","candles":null})", "candles", "null"},
      {R"({"logic":"and","indicators":[0,-1]})", "indicators[1]", "integer `-1`"},
      {R"({"logic":"and","candles":[0.5]})", "candles[0]", "floating point"},
      {R"("and")", "", "expected struct FilterGroupDef"},
  });
  auto twice = json::from_text<bt::FilterGroupDef>(R"({"logic":"and","logic":"or"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `logic`"), std::string::npos);
}

TEST(FilterGroupDef, WritesAllThreeKeys) {
  EXPECT_EQ(json::to_text(bt::FilterGroupDef{.logic = "and"}),
            R"({"logic":"and","indicators":[],"candles":[]})");
  EXPECT_EQ(json::to_text(bt::FilterGroupDef{"or", {3, 1}, {0}}),
            R"({"logic":"or","indicators":[3,1],"candles":[0]})");
  // Through the generic value the keys come out alphabetically, so the same group has two valid
  // texts. Compare groups as records, not as texts from different routes.
  EXPECT_EQ(json::to_text(json::to_value(bt::FilterGroupDef{"or", {3}, {}})),
            R"({"candles":[],"indicators":[3],"logic":"or"})");
}

// --- Multi-unit settings -------------------------------------------------------

TEST(MultiUnitConfig, ReadsUnitsWithOptionalRulesAndSharedStop) {
  auto bare = read<bt::MultiUnitConfig>(R"({"num_units":2})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->num_units, 2u);
  EXPECT_TRUE(bare->unit_rules.empty());
  EXPECT_FALSE(bare->shared_stop_loss);

  // Null means no shared stop, the same as leaving the key out. unit_rules differs: it may be
  // absent, but a null there is refused below.
  auto null_stop = read<bt::MultiUnitConfig>(R"({"num_units":2,"shared_stop_loss":null})");
  ASSERT_TRUE(null_stop);
  EXPECT_FALSE(null_stop->shared_stop_loss);

  auto stop = read<bt::MultiUnitConfig>(R"({"shared_stop_loss":30,"num_units":3})");
  ASSERT_TRUE(stop);
  ASSERT_TRUE(stop->shared_stop_loss);
  EXPECT_EQ(*stop->shared_stop_loss, 30.0);

  auto array = read<bt::MultiUnitConfig>("[3]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, bt::MultiUnitConfig{.num_units = 3});

  // The two rules use different forms. In [40.5] the number stands first and so becomes
  // target_profit, while {"stop_loss":20} names its field. Whole numbers such as 20 are accepted
  // for fields of type double.
  auto full = read<bt::MultiUnitConfig>(
      R"({"num_units":3,"unit_rules":[{"stop_loss":20},[40.5]],"shared_stop_loss":12.5})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->unit_rules.size(), 2u);
  EXPECT_EQ(full->unit_rules[0].stop_loss, 20.0);
  EXPECT_EQ(full->unit_rules[1].target_profit, 40.5);
  EXPECT_EQ(full->shared_stop_loss, 12.5);

  // The bounds (1 to 4 units, one rule per later unit) are the validation's.
  auto zero = read<bt::MultiUnitConfig>(R"({"num_units":0,"unit_rules":[{},{},{}]})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->unit_rules.size(), 3u);
}

TEST(MultiUnitConfig, RefusedValues) {
  // In "[1, [], null, 4]" the first three items are all acceptable, null being an unset stop, so
  // the length of 4 is the fault. A bad value inside a rule is reported with the rule's index and
  // key.
  expect_refusals<bt::MultiUnitConfig>({
      {R"({"unit_rules":[{"stop_loss":1}]})", "", "missing field `num_units`"},
      {R"({"num_units":-1})", "num_units", "integer `-1`"},
      {R"({"num_units":2.5})", "num_units", "floating point `2.5`"},
      {R"({"num_units":"2"})", "num_units", "string \"2\""},
      {R"({"num_units":null})", "num_units", "null"},
      {R"({"num_units":2,"unit_rules":null})", "unit_rules", "null"},
      {R"({"num_units":2,"shared_stop_loss":"30"})", "shared_stop_loss", "string"},
      {R"({"num_units":3,"unit_rules":[{},{"stop_loss":"x"}]})", "unit_rules[1].stop_loss",
       "string \"x\""},
      {R"({"num_units":2,"unit_rules":[7]})", "unit_rules[0]", "expected struct UnitExitRule"},
      {"[1, [], null, 4]", "", "invalid length 4"},
      {"true", "", "expected struct MultiUnitConfig"},
  });
  // Kept out of the table because the table looks for a part of the message, while here the whole
  // message must match.
  auto empty = read<bt::MultiUnitConfig>("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "invalid length 0, expected struct MultiUnitConfig with 3 elements");
  auto twice = json::from_text<bt::MultiUnitConfig>(R"({"num_units":2,"num_units":3})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `num_units`"), std::string::npos);
}

TEST(MultiUnitConfig, NestedPathsAndWritingWithTheStopAsNull) {
  // The count of bars is an integer field, so 3.0 is refused even though it is whole. The first
  // rule is empty and valid, which puts the failure at index 1 and makes the path run through
  // three levels.
  auto r = json::from_text<Holder>(
      R"({"multi_unit":{"num_units":3,"unit_rules":[{},{"time_expire_bars":3.0}]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "multi_unit.unit_rules[1].time_expire_bars");

  EXPECT_EQ(json::to_text(bt::MultiUnitConfig{.num_units = 2}),
            R"({"num_units":2,"unit_rules":[],"shared_stop_loss":null})");
  bt::MultiUnitConfig m{
      .num_units = 2, .unit_rules = {{.trailing_start = 5.0}}, .shared_stop_loss = 30.0};
  const std::string text = json::to_text(m);
  // The one rule in the middle writes many null keys, so just the end of the text is compared. The
  // stop keeps its decimal point as 30.0, which marks it as a floating point number; the full
  // content is checked by reading it back.
  EXPECT_TRUE(text.ends_with(R"(],"shared_stop_loss":30.0})")) << text;
  auto back = json::from_text<bt::MultiUnitConfig>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// --- Unit exit rules -----------------------------------------------------------

TEST(UnitExitRule, EveryKeyIsOptionalAndNullMeansUnset) {
  // Unlike the candle filter, where null is refused, this record takes null as unset for its
  // fields. A short or empty array leaves the tail unset as well.
  for (const char* text :
       {"{}", "[]", R"({"stop_loss":null,"use_reverse_signal":null})", "[null, null, null]"}) {
    auto r = read<bt::UnitExitRule>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, bt::UnitExitRule{}) << text;
  }
  auto r = read<bt::UnitExitRule>(R"({"stop_loss":20,"colour":"red"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bt::UnitExitRule{.stop_loss = 20.0});
}

TEST(UnitExitRule, ReadsEveryKeyInObjectAndArrayForm) {
  // The numbers all differ from one another, so two numeric fields swapped in the reading would
  // show up in the comparison.
  const bt::UnitExitRule expected{.target_profit = 100.0,
                                  .stop_loss = 50.0,
                                  .signal_bar_stop_offset = 5.0,
                                  .trailing_start = 30.0,
                                  .trailing_offset = 10.0,
                                  .time_expire_bars = 12,
                                  .time_of_day_exit = "14:55",
                                  .session_exit_day = true,
                                  .session_exit_night = false,
                                  .session_exit_conditional = true,
                                  .session_exit_judge_timing = "1bar_before",
                                  .session_exit_condition_type = "range",
                                  .session_exit_condition_value1 = -20.0,
                                  .session_exit_condition_value2 = 40.25,
                                  .session_exit_execution = "next_session_open",
                                  .exit_hl_band_length = 20,
                                  .use_reverse_signal = true};
  // The keys come in exactly the reverse of the declared order, so a reader that relied on their
  // sequence would fail. Whole numbers such as 50 and 5 must land in double fields as 50.0 and
  // 5.0.
  auto object = read<bt::UnitExitRule>(
      R"({"use_reverse_signal":true,"exit_hl_band_length":20,)"
      R"("session_exit_execution":"next_session_open","session_exit_condition_value2":40.25,)"
      R"("session_exit_condition_value1":-20,"session_exit_condition_type":"range",)"
      R"("session_exit_judge_timing":"1bar_before","session_exit_conditional":true,)"
      R"("session_exit_night":false,"session_exit_day":true,"time_of_day_exit":"14:55",)"
      R"("time_expire_bars":12,"trailing_offset":10,"trailing_start":30.0,)"
      R"("signal_bar_stop_offset":5,"stop_loss":50,"target_profit":100})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, expected);

  // The array form depends on the declared order alone. A new field put anywhere but at the end
  // would shift the meaning of the arrays after it.
  auto array = read<bt::UnitExitRule>(
      R"([100, 50, 5, 30, 10, 12, "14:55", true, false, true, "1bar_before", "range",)"
      R"( -20, 40.25, "next_session_open", 20, true])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, expected);

  auto back = json::from_text<bt::UnitExitRule>(json::to_text(expected));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, expected);
}

TEST(UnitExitRule, RefusedValues) {
  // Unset is the one freedom these fields have: a present value must be of the right type, so 930
  // is no time text and 1 is no boolean. The row of eighteen nulls has valid items throughout and
  // fails by its length alone, one more than the seventeen fields.
  expect_refusals<bt::UnitExitRule>({
      {R"({"time_expire_bars":3.0})", "time_expire_bars", "floating point"},
      {R"({"time_expire_bars":-1})", "time_expire_bars", "integer `-1`"},
      {R"({"exit_hl_band_length":"20"})", "exit_hl_band_length", "string"},
      {R"({"stop_loss":"20"})", "stop_loss", "string \"20\""},
      {R"({"session_exit_day":1})", "session_exit_day", "integer `1`"},
      {R"({"time_of_day_exit":930})", "time_of_day_exit", "integer `930`"},
      {R"({"session_exit_judge_timing":["session_end"]})", "session_exit_judge_timing", "sequence"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null]",
       "", "invalid length 18"},
      {R"([1, "2"])", "?[1]", "string \"2\""},
  });
  auto twice = json::from_text<bt::UnitExitRule>(R"({"stop_loss":1,"stop_loss":2})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `stop_loss`"), std::string::npos);
}

TEST(UnitExitRule, WritesSeventeenKeysWithUnsetAndNonFiniteAsNull) {
  // Unset fields are written as null and not left out, so the text has its seventeen keys whatever
  // is set.
  EXPECT_EQ(json::to_text(bt::UnitExitRule{.stop_loss = 20.0}),
            R"({"target_profit":null,"stop_loss":20.0,"signal_bar_stop_offset":null,)"
            R"("trailing_start":null,"trailing_offset":null,"time_expire_bars":null,)"
            R"("time_of_day_exit":null,"session_exit_day":null,"session_exit_night":null,)"
            R"("session_exit_conditional":null,"session_exit_judge_timing":null,)"
            R"("session_exit_condition_type":null,"session_exit_condition_value1":null,)"
            R"("session_exit_condition_value2":null,"session_exit_execution":null,)"
            R"("exit_hl_band_length":null,"use_reverse_signal":null})");

  // JSON has no form for infinity or NaN, so they are written as null. Since null reads as unset,
  // such a value does not survive a round trip. The first 21 characters reach exactly to the end
  // of that null.
  for (double bad :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    const std::string text = json::to_text(bt::UnitExitRule{.target_profit = bad});
    EXPECT_EQ(text.substr(0, 21), R"({"target_profit":null)");
  }
  json::Value v = json::to_value(bt::UnitExitRule{.time_expire_bars = 4});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()->size(), 17u);
  // as_u64 shows that the count of bars stays an integer in the generic value and is not turned
  // into a double.
  EXPECT_EQ(*v.find("time_expire_bars")->as_u64(), 4u);
  EXPECT_TRUE(v.find("target_profit")->is_null());
}

// --- US-holiday filter settings --------------------------------------------------

TEST(UsHolidayFilterReq, ReadsModeAndPartsAsPlainTexts) {
  auto r = read<bt::UsHolidayFilterReq>(R"({"mode":"only","parts":["night"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (bt::UsHolidayFilterReq{"only", {"night"}}));

  // Texts the filter will refuse still read; the filter refuses them later.
  auto odd = read<bt::UsHolidayFilterReq>(R"({"parts":["Night","night","x"],"mode":"Only"})");
  // The texts come through unchanged: capitals are kept, and "Night" and "night" remain two
  // separate entries in their given order.
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, (bt::UsHolidayFilterReq{"Only", {"Night", "night", "x"}}));

  auto empty_parts = read<bt::UsHolidayFilterReq>(R"(["exclude", []])");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(*empty_parts, (bt::UsHolidayFilterReq{"exclude", {}}));

  EXPECT_EQ(json::to_text(bt::UsHolidayFilterReq{"exclude", {"day_before", "day_after"}}),
            R"({"mode":"exclude","parts":["day_before","day_after"]})");
}

TEST(UsHolidayFilterReq, RefusedValues) {
  // Both keys are required, and with both absent the one declared first, mode, is named. For the
  // same reason the array form needs exactly two items and does not fill a missing tail. An empty
  // parts list is still a given value and is accepted above.
  expect_refusals<bt::UsHolidayFilterReq>({
      {R"({"parts":["night"]})", "", "missing field `mode`"},
      {R"({"mode":"only"})", "", "missing field `parts`"},
      {"{}", "", "missing field `mode`"},
      {R"(["exclude"])", "",
       "invalid length 1, expected struct UsHolidayFilterReq with 2 elements"},
      {R"(["exclude", [], 1])", "", "invalid length 3"},
      {R"({"mode":null,"parts":[]})", "mode", "null"},
      {R"({"mode":"only","parts":null})", "parts", "null"},
      {R"({"mode":"only","parts":"night"})", "parts", "string"},
      {R"({"mode":"only","parts":["night",4]})", "parts[1]", "integer `4`"},
      {"null", "", "expected struct UsHolidayFilterReq"},
  });
}

// --- Time ranges -----------------------------------------------------------------

TEST(TimeRange, ReadsBothEndsAsTextsInEitherForm) {
  auto r = read<bt::TimeRange>(R"({"from":"09:00","to":"11:30"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (bt::TimeRange{"09:00", "11:30"}));
  EXPECT_EQ(json::to_text(*r), R"({"from":"09:00","to":"11:30"})");

  // The start is later than the end here, and both forms still read. The reader does not compare
  // the two ends, so code that uses a range must handle this order itself.
  auto array = read<bt::TimeRange>(R"(["16:30","06:00"])");
  auto object = read<bt::TimeRange>(R"({"to":"06:00","from":"16:30","x":1})");
  ASSERT_TRUE(array);
  ASSERT_TRUE(object);
  EXPECT_EQ(*array, *object);

  // The form "HH:MM" is the entry-time filter's to judge.
  auto noon = read<bt::TimeRange>(R"({"from":"09:00","to":"noon"})");
  ASSERT_TRUE(noon);
  EXPECT_EQ(noon->to, "noon");
}

TEST(TimeRange, RefusedValues) {
  // With both ends absent, from is named because it is declared first. Neither end has a default,
  // so one item is too few for the array form, and a null end is refused like a number.
  expect_refusals<bt::TimeRange>({
      {R"({"from":"09:00"})", "", "missing field `to`"},
      {R"({"to":"09:00"})", "", "missing field `from`"},
      {"{}", "", "missing field `from`"},
      {R"(["09:00"])", "", "invalid length 1, expected struct TimeRange with 2 elements"},
      {R"(["09:00","10:00","11:00"])", "", "invalid length 3"},
      {R"({"from":900,"to":"10:00"})", "from", "integer `900`"},
      {R"({"from":"09:00","to":null})", "to", "null"},
      {R"("09:00-10:00")", "", "expected struct TimeRange"},
  });
}

}  // namespace
