/*
 * Checks the rules that StrategySpec::validate() applies to a strategy document, and the separate
 * refusal of documents with a US holiday filter. Most tests start from one valid JSON text,
 * overwrite members by dotted path, convert the result into a StrategySpec and compare the error
 * list that validate() returns. Comparing whole lists pins the wording, the paths and the order of
 * errors, and shows that no further rule fired. The helpers record a failed parse or conversion as
 * a test failure and carry on with a default value, so one bad edit may show up as several
 * failures. No state is shared between tests, because the document is parsed anew for each use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;

namespace {

// A document every rule accepts, with no filters and no split.
constexpr std::string_view kValid = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01J8N2K8R7TDH8KWMVDFE3T0CD",
  "revision": 3,
  "name": "検証用",
  "created_at": "2026-05-16T10:00:00+09:00",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 15,
  "intrabar_precision": true,
  "entry": {
    "signal": "hlband_breakout", "params": {"hl_band_length": 20}, "execution": "close",
    "trade_direction": "both", "use_reverse_signal": false, "exit_on_entry_bar": false
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": true, "value": 150.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {
      "day": false, "night": false, "conditional": false, "judge_timing": "session_end",
      "condition_type": "above", "condition_value1": 0.0, "condition_value2": 0.0,
      "execution": "session_end"
    }
  },
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"}
})";

// EXPECT_TRUE does not leave the function, so bad JSON is reported with its text and the caller
// still gets a default Value to go on with. A test whose edit has a typing mistake therefore fails
// here first, and probably again at its own comparison.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Parses the text on each call, so a caller may change the returned document without touching what
// another test sees.
json::Value valid_value() {
  return parse(kValid);
}

/// The member at a dotted path, created as an object member when absent.
json::Value& member(json::Value& doc, std::string_view path) {
  // Walks down one key per dot. For "filters.groups" on the plain document, the first step creates
  // "filters", the second turns it into an object and creates "groups", and the reference to that
  // new member is returned for assignment. A segment is used as a literal key, so array positions
  // such as "items[0]" cannot be reached this way; such tests replace the whole array.
  json::Value* at = &doc;
  while (true) {
    const size_t dot = path.find('.');
    // A freshly created member is not an object yet, and an existing one may be null or a scalar.
    // Either is replaced by an empty object so that the descent can go on, which discards the old
    // value.
    if (!at->is_object()) *at = json::Value(json::Object{});
    at = &(*at->as_object())[std::string(path.substr(0, dot))];
    if (dot == std::string_view::npos) return *at;
    path.remove_prefix(dot + 1);
  }
}

// One overwrite of a document member. The text is JSON, so a string value needs its own quotes
// inside the C++ literal. Both fields are views: a string built for an edit has to live until the
// call that takes the edit has returned, which a temporary in the same full expression does.
struct Edit {
  std::string_view path;
  std::string_view json_text;
};

// Applies the edits in order to a new copy of the valid document, so a later edit may go inside a
// member that an earlier one created. An empty list gives the valid document itself.
json::Value edited(std::initializer_list<Edit> edits) {
  json::Value doc = valid_value();
  for (const auto& edit : edits) member(doc, edit.path) = parse(edit.json_text);
  return doc;
}

// Conversion has to succeed even for documents that validate() is meant to refuse, since the two
// stages are separate. On failure the message and path are reported, and an empty spec is returned
// so that the test can finish.
sj::StrategySpec read(const json::Value& doc) {
  auto spec = json::from_value<sj::StrategySpec>(doc);
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().message + " at " + spec.error().path);
  return spec ? *spec : sj::StrategySpec{};
}

// Keeps the order in which validate() gives the errors, so comparing with a list checks the order
// too.
std::vector<std::string> display(const sj::StrategySpec& spec) {
  std::vector<std::string> out;
  for (const auto& error : spec.validate()) out.push_back(sj::display_text(error));
  return out;
}

// The whole chain in one call: edit, convert, validate, format. An empty result means that no rule
// objected.
std::vector<std::string> errors_of(std::initializer_list<Edit> edits) {
  return display(read(edited(edits)));
}

// The same chain as errors_of(), but keeping just the location of each error, for tests where
// order and place matter and the wording is checked elsewhere.
std::vector<std::string> paths_of(std::initializer_list<Edit> edits) {
  std::vector<std::string> out;
  for (const auto& error : read(edited(edits)).validate()) out.push_back(error.path);
  return out;
}

using Lines = std::vector<std::string>;

// The list as the messages print it, shared by the checks on the parent bar and on a condition's
// own timeframe. It contains 7 but not 11, which the timeframe cases below depend on. A change to
// the accepted lengths has to be repeated here character for character.
const std::string kAllowed = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 45, 60, 90, 120, 240]";

// ---------------------------------------------------------------------------

TEST(StrategyValidate, ValidDocumentsPass) {
  // Checks the base document itself. If this fails, the tests that expect an exact error list from
  // an edited document will mostly fail as well, so look here first.
  EXPECT_EQ(errors_of({}), Lines{});
  // Every section present and right.
  EXPECT_EQ(errors_of({
                {"entry.signal", R"("indicator_signal")"},
                {"entry.expiry_bars", "1"},
                {"entry.ir", R"({"start": "00:00", "end": "23:59"})"},
                {"entry.candle_break", R"({"mode": 2, "include_doji": false, "reverse": false})"},
                {"exit.time_of_day_exit", R"("14:55")"},
                {"filters", R"({
                   "entry_time": {"mode": "only", "ranges": [{"from": "09:00", "to": "11:30"}]},
                   "indicator_filters": {"logic": "and", "conditions": [
                     {"indicator": "stc", "params": {}, "condition": "line2_above_value",
                      "threshold": 50.0, "timeframe": 15},
                     {"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value",
                      "timeframe": 60}]},
                   "candle_filters": {"logic": "and", "items": [{"bars_ago": 0}, {"bars_ago": 2}, {}]},
                   "groups": [{"logic": "and", "indicators": [0, 1], "candles": [0]},
                              {"logic": "or", "indicators": [], "candles": [1, 2]}]
                 })"},
                {"split", R"({"num_units": 3, "unit_rules": [{"time_of_day_exit": "15:00"}, {}]})"},
            }),
            Lines{});
}

// These values look wrong but have to get through both steps: from_value must accept them, or
// read() reports a failure, and validate() must then say nothing. Adding a rule to validate() for
// one of these members breaks this test.
TEST(StrategyValidate, MembersLeftToTheConversionAreNotChecked) {
  EXPECT_EQ(errors_of({{"instrument.symbol", R"("NOT_A_SYMBOL")"},
                       {"session.timezone", R"("UTC")"},
                       {"session.calendar", R"("")"},
                       {"session.session_boundaries_source", R"("external")"},
                       {"revision", "0"},
                       {"name", R"("")"},
                       {"exit.time_expire_bars", "0"},
                       {"exit.target_profit.value", "-1.0"},
                       {"filters.weekday", "[9]"},
                       {"filters.holiday", "{}"},
                       {"filters.us_holiday", R"({"mode": "nonsense", "parts": []})"}}),
            Lines{});
}

// Breaks seven header members and one entry member at once, to show that validation does not stop
// at the first error. The timeframe error is expected before the two instrument errors although
// the valid document has "instrument" first, so the order is that of the rules and not of the
// text.
TEST(StrategyValidate, HeaderWithEveryValueWrongGivesAllHeaderErrorsInOrderBeforeEntryErrors) {
  const Lines errors = errors_of({{"schema_version", R"("1.0")"},
                                  {"strategy_id", R"("01j8n2k8r7tdh8kwmvdfe3t0cd")"},
                                  {"created_at", R"("2026-05-16")"},
                                  {"engine_version", R"("V2-2026.05")"},
                                  {"timeframe_minutes", "11"},
                                  {"instrument.tick_size", "0.0"},
                                  {"instrument.lot_size", "0"},
                                  {"entry.params", "null"}});
  // A fatal check, because the lines below index up to errors[7] and would read past the end of a
  // shorter list.
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0], R"([schema_version] SemVer 形式 (例: "1.0.0") である必要があります: "1.0")");
  EXPECT_EQ(
      errors[1],
      R"([strategy_id] ULID (26 文字, Crockford Base32) である必要があります: "01j8n2k8r7tdh8kwmvdfe3t0cd")");
  // The middle of this message is the reason given by the date reader. Only the fixed start and
  // end are compared, so that the wording of the reason may change.
  EXPECT_TRUE(errors[2].starts_with("[created_at] RFC3339 形式で解釈できません (")) << errors[2];
  EXPECT_TRUE(errors[2].ends_with(R"(): "2026-05-16")")) << errors[2];
  // The literal is the same message with empty parentheses, so a longer result means that some
  // reason was filled in.
  EXPECT_GT(
      errors[2].size(),
      std::string_view(R"([created_at] RFC3339 形式で解釈できません (): "2026-05-16")").size())
      << "the reader's reason is missing";
  // The first and last occurrence are at the same position only if the date appears once, so this
  // fails if the reason repeats the value that the message already quotes.
  EXPECT_EQ(errors[2].find("2026-05-16"), errors[2].rfind("2026-05-16"))
      << "the value is shown once, quoted";
  EXPECT_EQ(
      errors[3],
      R"([engine_version] engine_version は "v{major}-{YYYY}.{MM}" 形式である必要があります (例: "v2-2026.05"): "V2-2026.05")");
  EXPECT_EQ(errors[4], "[timeframe_minutes] 親足は §5-10 の許容値 " + kAllowed +
                           " のいずれかである必要があります: 11");
  // The edit says 0.0 and the message says 0: whole values lose their fraction when they are
  // written.
  EXPECT_EQ(errors[5], "[instrument.tick_size] tick_size は 0 より大きい必要があります: 0");
  EXPECT_EQ(errors[6], "[instrument.lot_size] lot_size は 1 以上である必要があります: 0");
  EXPECT_EQ(errors[7], "[entry.params] params は JSON object である必要があります (型: null)");
}

// Goes through accepted and refused forms, one member at a time, against an otherwise valid
// document.
TEST(StrategyValidate, HeaderForms) {
  // When passes is false, the case expects exactly one error, located at path. A value that also
  // broke a second rule would not fit this table.
  struct Case {
    std::string_view path;
    std::string_view json_text;
    bool passes;
  };
  // The cases mark the edges of each form. schema_version is three groups of ASCII digits in which
  // leading zeros are allowed. A strategy_id has 26 characters of 5 bits, 130 in all, for a
  // 128-bit value, so its first character may only be 0 to 7; the letters I, L, O and U are
  // refused. created_at needs a real calendar date, a time and an offset. The month in
  // engine_version has two digits, from 01 to 12.
  const std::vector<Case> cases = {
      {"schema_version", R"("01.002.3")", true},
      {"schema_version", R"("10.20.30")", true},
      {"schema_version", R"("1.0")", false},
      {"schema_version", R"("1..0")", false},
      {"schema_version", R"("1.0.0-beta")", false},
      {"schema_version", R"("1.0.0.0")", false},
      {"schema_version", R"(".1.0")", false},
      {"schema_version", R"("1.0.")", false},
      {"schema_version", R"("")", false},
      {"schema_version", R"("１.0.0")", false},  // a full-width digit is not ASCII
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CD")", true},
      {"strategy_id", R"("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")", true},
      {"strategy_id", R"("81J8N2K8R7TDH8KWMVDFE3T0CD")", false},
      {"strategy_id", R"("A1J8N2K8R7TDH8KWMVDFE3T0CD")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CU")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CI")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CL")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CO")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0C")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0CDX")", false},
      {"strategy_id", R"("01J8N2K8R7TDH8KWMVDFE3T0C-")", false},
      {"created_at", R"("2026-05-16T10:00:00+09:00")", true},
      {"created_at", R"("2026-05-16T01:00:00Z")", true},
      {"created_at", R"("2026-05-16T10:00:00.250-05:30")", true},
      {"created_at", R"("2026-05-16")", false},
      {"created_at", R"("2026-05-16T10:00:00")", false},
      {"created_at", R"("2026-02-30T10:00:00Z")", false},
      {"created_at", R"("2026-05-16T25:00:00Z")", false},
      {"engine_version", R"("v2-2026.05")", true},
      {"engine_version", R"("v10-2026.12")", true},
      {"engine_version", R"("v2-2026.01")", true},
      {"engine_version", R"("v2-2026.13")", false},
      {"engine_version", R"("v2-2026.00")", false},
      {"engine_version", R"("v2-2026.5")", false},
      {"engine_version", R"("V2-2026.05")", false},
      {"engine_version", R"("v-2026.05")", false},
      {"engine_version", R"("v2-2026.05.1")", false},
      {"engine_version", R"("v2-26.05")", false},
      {"engine_version", R"("v2.2026.05")", false},
      {"engine_version", R"("v2-2026-05")", false},
      {"engine_version", R"("v")", false},
      {"timeframe_minutes", "1", true},
      {"timeframe_minutes", "90", true},
      {"timeframe_minutes", "240", true},
      {"timeframe_minutes", "0", false},
      {"timeframe_minutes", "11", false},
      {"timeframe_minutes", "25", false},
      {"timeframe_minutes", "180", false},
      {"timeframe_minutes", "1440", false},
      {"instrument.tick_size", "0.25", true},
      {"instrument.tick_size", "5", true},
      {"instrument.tick_size", "0.0", false},
      {"instrument.tick_size", "-5.0", false},
      {"instrument.lot_size", "1", true},
      {"instrument.lot_size", "0", false},
  };
  for (const auto& c : cases) {
    const Lines errors = errors_of({{c.path, c.json_text}});
    if (c.passes) {
      EXPECT_EQ(errors, Lines{}) << c.path << " = " << c.json_text;
    } else {
      // Fatal, since errors[0] is read next. It also ends the whole test, so cases after the first
      // one with a wrong count are not run.
      ASSERT_EQ(errors.size(), 1u) << c.path << " = " << c.json_text;
      // The closing bracket and the space are part of the prefix, so an error at a longer path
      // that merely begins with this one does not match.
      EXPECT_TRUE(errors[0].starts_with("[" + std::string(c.path) + "] ")) << errors[0];
    }
  }
}

// The values appear in messages to users, so their written form is fixed here. The tick sizes are
// negative because only a refused value reaches a message.
TEST(StrategyValidate, ValuesAreWrittenIntoMessagesAsTheyStand) {
  // Quoted texts escape the quote, the backslash and control characters and
  // keep everything else as it is.
  EXPECT_EQ(
      errors_of({{"schema_version", R"("a\"b\\c\n\u0001\u007f版")"}}),
      Lines{
          R"([schema_version] SemVer 形式 (例: "1.0.0") である必要があります: "a\"b\\c\n\u0001\u007f版")"});
  // Floats in plain digits, whole values without a fraction.
  EXPECT_EQ(errors_of({{"instrument.tick_size", "-5.0"}}),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: -5"});
  // A fraction that binary floating point holds exactly; the -0.1 further down is one that it does
  // not, and it still has to come out in its short form.
  EXPECT_EQ(errors_of({{"instrument.tick_size", "-0.25"}}),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: -0.25"});
  // Very small and very large values are where common number formatting switches to an exponent.
  // Here -1e-7 must give seven decimals, and -1e21 a 1 followed by 21 zeros.
  EXPECT_EQ(errors_of({{"instrument.tick_size", "-1e-7"}}),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: -0.0000001"});
  EXPECT_EQ(errors_of({{"instrument.tick_size", "-1e21"}}),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: "
                  "-1000000000000000000000"});
  EXPECT_EQ(errors_of({{"instrument.tick_size", "-0.1"}}),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: -0.1"});
}

TEST(StrategyValidate, TickSizeThatIsNotANumberOrInfiniteIsRefused) {
  // A document built in memory can hold what JSON cannot.
  sj::StrategySpec spec = read(valid_value());
  // Set on the converted spec, because JSON has no way to write NaN. Every ordered comparison with
  // NaN is false, so a rule that refuses on "tick_size <= 0" would let it through; the check has
  // to ask for what is allowed instead.
  spec.instrument.tick_size = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(display(spec),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: NaN"});
  // Infinity is greater than 0, so the comparison alone would accept it and finiteness has to be
  // tested as well. The message is the same one, with the value written as "inf".
  spec.instrument.tick_size = std::numeric_limits<double>::infinity();
  EXPECT_EQ(display(spec),
            Lines{"[instrument.tick_size] tick_size は 0 より大きい必要があります: inf"});
}

TEST(StrategyValidate, EntryRules) {
  // An empty object is enough here: validate() looks at the type of params and does not ask for
  // the parameters of the signal.
  EXPECT_EQ(errors_of({{"entry.params", "{}"}}), Lines{});
  // Pairs a params value with the type name expected in the message. Whole and fractional numbers
  // are both "number", and the text "{}" stays a string although its content looks like an object.
  for (const auto& [params, type] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"null", "null"},
                                                                  {"true", "bool"},
                                                                  {"-3", "number"},
                                                                  {"1.5", "number"},
                                                                  {R"("{}")", "string"},
                                                                  {"[]", "array"}}) {
    EXPECT_EQ(errors_of({{"entry.params", params}}),
              Lines{"[entry.params] params は JSON object である必要があります (型: " +
                    std::string(type) + ")"})
        << params;
  }

  // Neither value is wrong alone. The two checks after this one change one half of the pair at a
  // time, indicator_signal with close and the default signal with intrabar, and both pass.
  EXPECT_EQ(
      errors_of({{"entry.signal", R"("indicator_signal")"}, {"entry.execution", R"("intrabar")"}}),
      Lines{"[entry.execution] indicator_signal シグナルは intrabar 約定不可です "
            "(effective_entry_params で close に強制されます)"});
  EXPECT_EQ(
      errors_of({{"entry.signal", R"("indicator_signal")"}, {"entry.execution", R"("close")"}}),
      Lines{});
  EXPECT_EQ(errors_of({{"entry.execution", R"("intrabar")"}}), Lines{});

  // The valid document has no expiry_bars, so the rule applies only once the member is given. 1 is
  // the smallest accepted value.
  EXPECT_EQ(errors_of({{"entry.expiry_bars", "0"}}),
            Lines{"[entry.expiry_bars] expiry_bars は 1 以上である必要があります: 0"});
  EXPECT_EQ(errors_of({{"entry.expiry_bars", "1"}}), Lines{});

  // 0 and 3 are the neighbours of the accepted modes 1 and 2. The error is placed at the mode
  // member inside candle_break, not at the section.
  EXPECT_EQ(errors_of({{"entry.candle_break",
                        R"({"mode": 0, "include_doji": false, "reverse": false})"}}),
            Lines{"[entry.candle_break.mode] mode は 1 または 2 である必要があります: 0"});
  EXPECT_EQ(
      errors_of({{"entry.candle_break", R"({"mode": 3, "include_doji": true, "reverse": true})"}}),
      Lines{"[entry.candle_break.mode] mode は 1 または 2 である必要があります: 3"});
  EXPECT_EQ(errors_of({{"entry.candle_break",
                        R"({"mode": 1, "include_doji": false, "reverse": false})"}}),
            Lines{});
}

TEST(StrategyValidate, TimesOfDay) {
  const std::vector<std::string_view> good = {"00:00", "23:59", "09:00", "15:10"};
  // The form is strictly two digits, a colon and two digits, with hours to 23 and minutes to 59.
  // "+9:05" has the right length and would pass a number reader that accepts a sign, "09:0a" would
  // pass one that stops at the first non-digit, and the last entry begins with a full-width digit.
  const std::vector<std::string_view> bad = {"9:00",     "09:60", "24:00", "+9:05",
                                             "09:00:00", "0900",  "09-00", "a9:00",
                                             "09:0a",    "",      " 9:00", "９:00"};
  for (std::string_view time : good) {
    const std::string text = "\"" + std::string(time) + "\"";
    EXPECT_EQ(errors_of({{"entry.ir", R"({"start": )" + text + R"(, "end": )" + text + "}"}}),
              Lines{})
        << time;
  }
  // Each field of its own place, start before end, with the same message.
  const auto ir = [](std::string_view start, std::string_view end) {
    // Starts from a std::string because a literal and a string_view cannot be joined with +. The
    // values are put between quotes without escaping, which is enough for the times used here.
    return std::string(R"({"start": ")") + std::string(start) + R"(", "end": ")" +
           std::string(end) + R"("})";
  };
  for (std::string_view time : bad) {
    const std::string quoted = "\"" + std::string(time) + "\"";
    const std::string ir_both = ir(time, time);
    // The expected list stands in parentheses because the preprocessor would otherwise take the
    // comma between its two entries as the start of another macro argument. The same holds for the
    // longer lists below.
    EXPECT_EQ(errors_of({{"entry.ir", ir_both}}),
              (Lines{"[entry.ir.start] HH:MM 形式である必要があります: " + quoted,
                     "[entry.ir.end] HH:MM 形式である必要があります: " + quoted}))
        << time;
    EXPECT_EQ(errors_of({{"exit.time_of_day_exit", quoted}}),
              Lines{"[exit.time_of_day_exit] HH:MM 形式である必要があります: " + quoted})
        << time;
  }
  // One good and one bad field, to show that the two are judged independently and the error is
  // placed at the field that is wrong.
  const std::string ir_end_only = ir("09:00", "9:30");
  EXPECT_EQ(paths_of({{"entry.ir", ir_end_only}}), Lines{"entry.ir.end"});
}

TEST(StrategyValidate, SectionsThatAreAbsentAreNotChecked) {
  // An indicator signal without indicator filters, and no IR window, filters or
  // split at all.
  EXPECT_EQ(errors_of({{"entry.signal", R"("indicator_signal")"}}), Lines{});
  // The signal name alone does not make the entry.ir window mandatory.
  EXPECT_EQ(errors_of({{"entry.signal", R"("ir_breakout")"}}), Lines{});
  EXPECT_EQ(errors_of({{"filters", "{}"}}), Lines{});
}

TEST(StrategyValidate, FilterCardsAreCheckedAgainstTheDocumentsLists) {
  // One condition, so 0 is the only valid index for a group's indicators in the checks below.
  const std::string_view conditions = R"({"logic": "and", "conditions": [
      {"indicator": "rsi", "params": {}, "condition": "above_value"}]})";
  // Index 1 is past the end of a list of one. The message counts groups from 1 but shows the index
  // as it stands in the document, counted from 0, so "グループ 1" is groups[0] and "位置 1" is
  // indicators[1], the second entry.
  EXPECT_EQ(errors_of({{"filters.indicator_filters", conditions},
                       {"filters.groups", R"([{"logic": "and", "indicators": [0, 1]}])"}}),
            Lines{"[filters.groups] フィルターのグループ 1 の指標の位置 1 がありません。"});
  // Without either list the counts are 0.
  EXPECT_EQ(errors_of({{"filters.groups", R"([{"logic": "and", "indicators": [0]}])"}}),
            Lines{"[filters.groups] フィルターのグループがありますが、フィルターがありません。"});
  // An empty group list is not the same as no list. Given as [], it leaves the one candle item in
  // no group and is refused, while documents with filters and no "groups" member pass in the tests
  // further down.
  EXPECT_EQ(errors_of({{"filters.candle_filters", R"({"logic": "or", "items": [{}]})"},
                       {"filters.groups", "[]"}}),
            Lines{"[filters.groups] どのグループにも入っていないフィルターがあります。"});
  // The OR card across both kinds is refused only for the indicator signal.
  const std::string_view mixed = R"([{"logic": "or", "indicators": [0], "candles": [0]}])";
  // bars_ago is 1 and not 0, because 0 is refused for signals other than indicator_signal and
  // would add an error to the first of the two checks.
  const std::string_view candles = R"({"logic": "and", "items": [{"bars_ago": 1}]})";
  EXPECT_EQ(errors_of({{"filters.indicator_filters", conditions},
                       {"filters.candle_filters", candles},
                       {"filters.groups", mixed}}),
            Lines{});
  EXPECT_EQ(errors_of({{"entry.signal", R"("indicator_signal")"},
                       {"filters.indicator_filters", conditions},
                       {"filters.candle_filters", candles},
                       {"filters.groups", mixed}}),
            Lines{"[filters.groups] インジケーターカスタム条件では、OR のグループ 1 "
                  "に指標とローソク足を一緒に入れられません。"});
}

// The text is pasted between the brackets of the conditions array, so it may hold several
// conditions separated by commas. The parent bar length is a parameter because a condition's
// timeframe is judged against it.
json::Value with_condition(std::string_view condition_json, uint32_t timeframe_minutes = 15) {
  json::Value doc =
      edited({{"filters.indicator_filters", std::string(R"({"logic": "or", "conditions": [)") +
                                                std::string(condition_json) + "]}"}});
  member(doc, "timeframe_minutes") = json::Value(static_cast<uint64_t>(timeframe_minutes));
  return doc;
}

TEST(StrategyValidate, IndicatorConditions) {
  // Ends inside the bracket on purpose: each expectation adds the member name, the closing bracket
  // and the message.
  const std::string path = "[filters.indicator_filters.conditions[0].";
  const auto errors = [](std::string_view condition, uint32_t timeframe_minutes = 15) {
    return display(read(with_condition(condition, timeframe_minutes)));
  };
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": [14], "condition": "above"})"),
            Lines{path + "params] params は JSON object である必要があります (型: array)"});
  // 5 is an allowed length but shorter than the parent bar of 15 minutes, so only the second
  // timeframe rule fires, and the message names the parent length.
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 5})"),
            Lines{path + "timeframe] MTF 時間軸は親足 (15 分) 以上である必要があります: 5"});
  // 7 is an allowed length, so below the parent bar it is the second rule's.
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 7})"),
            Lines{path + "timeframe] MTF 時間軸は親足 (15 分) 以上である必要があります: 7"});
  // A length that is not allowed gets only the first rule's message, even when
  // it is below the parent bar too.
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 11})"),
            Lines{path + "timeframe] MTF 時間軸は §5-10 の許容値 " + kAllowed +
                  " のいずれかである必要があります: 11"});
  EXPECT_EQ(
      errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 11})", 30),
      Lines{path + "timeframe] MTF 時間軸は §5-10 の許容値 " + kAllowed +
            " のいずれかである必要があります: 11"});
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 0})"),
            Lines{path + "timeframe] MTF 時間軸は §5-10 の許容値 " + kAllowed +
                  " のいずれかである必要があります: 0"});
  // Equal to the parent bar is allowed. With 15 and 15 here, and 1 and 1 in the last of these
  // checks, the comparison is "not below" and not "above".
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 15})"),
            Lines{});
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 240})"),
            Lines{});
  EXPECT_EQ(
      errors(R"({"indicator": "rsi", "params": {}, "condition": "above", "timeframe": 1})", 1),
      Lines{});

  // The indicator name is compared with its case, so "STC" is not "stc" and is refused. The
  // message quotes the name as the document has it.
  EXPECT_EQ(
      errors(R"({"indicator": "STC", "params": {}, "condition": "line2_above_value"})"),
      Lines{path + R"(condition] line2/line3 値条件は現状 STC のみ対応です (indicator: "STC"))"});
  // Runs the four line2 and line3 value conditions against both indicators. For rsi only the
  // number of errors is compared, as the wording is covered just above.
  for (std::string_view kind :
       {"line2_above_value", "line2_below_value", "line3_above_value", "line3_below_value"}) {
    const std::string with_rsi =
        R"({"indicator": "rsi", "params": {}, "condition": ")" + std::string(kind) + R"("})";
    const std::string with_stc =
        R"({"indicator": "stc", "params": {}, "condition": ")" + std::string(kind) + R"("})";
    EXPECT_EQ(errors(with_rsi).size(), 1u) << kind;
    EXPECT_EQ(errors(with_stc), Lines{}) << kind;
  }
  // The restriction covers the line2 and line3 kinds only. A line4 condition passes with another
  // indicator, and even with an empty name.
  EXPECT_EQ(errors(R"({"indicator": "rsi", "params": {}, "condition": "line4_above_value"})"),
            Lines{});
  EXPECT_EQ(errors(R"({"indicator": "", "params": {}, "condition": "line4_below_value"})"),
            Lines{});
}

// Both conditions break three rules. 7 and 5 are allowed lengths below the parent bar of 15, so
// each gives one timeframe error. The expected order is params, timeframe, condition for the first
// entry and then again for the second; a rule-by-rule pass over the list would mix the two.
TEST(StrategyValidate, EachConditionIsCheckedWholeBeforeTheNext) {
  const std::string bad =
      R"({"indicator": "macd", "params": null, "condition": "line3_below_value", "timeframe": 7})";
  const std::string low =
      R"({"indicator": "macd", "params": "x", "condition": "line2_below_value", "timeframe": 5})";
  // Relies on with_condition() pasting its text unchanged: the comma makes two array entries out
  // of one argument.
  json::Value doc = with_condition(bad + ", " + low);
  std::vector<std::string> paths;
  for (const auto& error : read(doc).validate()) paths.push_back(error.path);
  EXPECT_EQ(paths, (Lines{"filters.indicator_filters.conditions[0].params",
                          "filters.indicator_filters.conditions[0].timeframe",
                          "filters.indicator_filters.conditions[0].condition",
                          "filters.indicator_filters.conditions[1].params",
                          "filters.indicator_filters.conditions[1].timeframe",
                          "filters.indicator_filters.conditions[1].condition"}));
}

// The rule needs two things at once: the indicator signal and a conditions list that is present
// but empty. The second check changes the signal, the third leaves indicator_filters out, and both
// pass.
TEST(StrategyValidate, IndicatorSignalNeedsAConditionWhenTheListIsGiven) {
  const std::string message =
      "[filters.indicator_filters.conditions] インジケーターカスタム条件には、指標の条件が 1 "
      "つ以上要ります。";
  EXPECT_EQ(errors_of({{"entry.signal", R"("indicator_signal")"},
                       {"filters.indicator_filters", R"({"logic": "and", "conditions": []})"}}),
            Lines{message});
  EXPECT_EQ(errors_of({{"filters.indicator_filters", R"({"logic": "and", "conditions": []})"}}),
            Lines{});
  EXPECT_EQ(errors_of({{"entry.signal", R"("indicator_signal")"},
                       {"filters.candle_filters", R"({"logic": "and", "items": []})"}}),
            Lines{});
}

TEST(StrategyValidate, CandleItems) {
  // The default signal is the one in the valid document, so passing nothing leaves it unchanged.
  // The second argument is for the bars_ago 0 rule, which depends on the signal.
  const auto items = [](std::string_view list, std::string_view signal = "hlband_breakout") {
    return errors_of({{"entry.signal", "\"" + std::string(signal) + "\""},
                      {"filters.candle_filters",
                       std::string(R"({"logic": "and", "items": )") + std::string(list) + "}"}});
  };
  // Begins with the bracket that closes the path, so that it can be appended directly to item0
  // below.
  const std::string integer = "] bars_ago は 0 以上の整数である必要があります: ";
  const std::string item0 = "[filters.candle_filters.items[0].bars_ago";
  // The kind of JSON number counts, not its value: 1.0 equals 1 and is still refused. The value is
  // written as JSON here and keeps its ".0", unlike a tick size in a message, where -5.0 becomes
  // -5.
  EXPECT_EQ(items(R"([{"bars_ago": 1.0}])"), Lines{item0 + integer + "1.0"});
  EXPECT_EQ(items(R"([{"bars_ago": -1}])"), Lines{item0 + integer + "-1"});
  // Read as a floating-point number because of the exponent, so it is refused and comes out as
  // 1.0, not in the spelling of the document.
  EXPECT_EQ(items(R"([{"bars_ago": 1e0}])"), Lines{item0 + integer + "1.0"});
  EXPECT_EQ(items(R"([{"bars_ago": 1.5}])"), Lines{item0 + integer + "1.5"});
  EXPECT_EQ(items(R"([{"bars_ago": "1"}])"), Lines{item0 + integer + R"("1")"});
  EXPECT_EQ(items(R"([{"bars_ago": null}])"), Lines{item0 + integer + "null"});
  EXPECT_EQ(items(R"([{"bars_ago": [1]}])"), Lines{item0 + integer + "[1]"});
  // 0 is a valid integer, so this is a different rule with its own message, and it is lifted when
  // the signal is indicator_signal. A negative value stays refused under either signal, as the
  // checks below show.
  EXPECT_EQ(
      items(R"([{"bars_ago": 0}])"),
      Lines{
          item0 +
          "] ローソク足の 0本前（シグナル足）は、インジケーターカスタム条件のときだけ使えます。"});
  EXPECT_EQ(items(R"([{"bars_ago": 0}])", "indicator_signal"), Lines{});
  EXPECT_EQ(items(R"([{"bars_ago": -1}])", "indicator_signal"), Lines{item0 + integer + "-1"});
  // A missing bars_ago is accepted, and keys are matched with their case, so the wrong value under
  // "BARS_AGO" is never looked at.
  EXPECT_EQ(items(R"([{}, {"bars_ago": 3}, {"BARS_AGO": -1}])"), Lines{});
  // An item that is not an object is named as such and has no bars_ago.
  EXPECT_EQ(items(R"([{"bars_ago": 1}, [0], 0, null, "x"])"),
            (Lines{"[filters.candle_filters.items[1]] items[1] は JSON object である必要があります "
                   "(型: array)",
                   "[filters.candle_filters.items[2]] items[2] は JSON object である必要があります "
                   "(型: number)",
                   "[filters.candle_filters.items[3]] items[3] は JSON object である必要があります "
                   "(型: null)",
                   "[filters.candle_filters.items[4]] items[4] は JSON object である必要があります "
                   "(型: string)"}));
}

// Candle items are visited twice. The pass that refuses non-objects runs before the
// indicator-condition rule, and the pass over bars_ago runs after it, so items[1] is reported
// ahead of items[0]. The groups error comes first although "groups" stands last in the filters
// text, and the split errors follow all the filter errors.
TEST(StrategyValidate, FilterRulesRunInTheirOrder) {
  // Errors of every filter rule but the condition ones (an empty condition
  // list is what the indicator-signal rule needs).
  EXPECT_EQ(
      paths_of({{"entry.signal", R"("indicator_signal")"},
                {"entry.execution", R"("close")"},
                {"filters", R"({
                         "candle_filters": {"logic": "and", "items": [{"bars_ago": -2}, 7, {"bars_ago": 0.5}]},
                         "indicator_filters": {"logic": "and", "conditions": []},
                         "entry_time": {"mode": "exclude", "ranges": [
                           {"from": "9:00", "to": "10:00"}, {"from": "25:00", "to": "1"}]},
                         "groups": [{"logic": "nand", "candles": [0, 1, 2]}]
                       })"},
                {"split", R"({"num_units": 9, "unit_rules": [{"time_of_day_exit": "x"}]})"}}),
      (Lines{"filters.groups", "filters.entry_time.ranges[0].from",
             "filters.entry_time.ranges[1].from", "filters.entry_time.ranges[1].to",
             "filters.candle_filters.items[1]", "filters.indicator_filters.conditions",
             "filters.candle_filters.items[0].bars_ago", "filters.candle_filters.items[2].bars_ago",
             "split.num_units", "split.unit_rules", "split.unit_rules[0].time_of_day_exit"}));
}

// A range from 22:00 to 05:30 runs over midnight and is accepted: the two ends are not compared
// with each other. 24:00 is refused even as an end, since hours stop at 23.
TEST(StrategyValidate, EntryTimeRanges) {
  EXPECT_EQ(errors_of({{"filters.entry_time",
                        R"({"mode": "only", "ranges": [{"from": "22:00", "to": "05:30"},
                                                        {"from": "09:00", "to": "24:00"}]})"}}),
            Lines{R"([filters.entry_time.ranges[1].to] HH:MM 形式である必要があります: "24:00")"});
}

TEST(StrategyValidate, Split) {
  // The two rules are independent. For 5 units the length wanted is 5 - 1 = 4, so a list of 2
  // gives a second error even though the unit count is itself refused.
  EXPECT_EQ(
      errors_of({{"split", R"({"num_units": 5, "unit_rules": [{}, {}]})"}}),
      (Lines{"[split.num_units] num_units は 1〜4 である必要があります: 5",
             "[split.unit_rules] unit_rules の長さは num_units - 1 = 4 である必要があります: 2"}));
  EXPECT_EQ(errors_of({{"split", R"({"num_units": 0, "unit_rules": []})"}}),
            Lines{"[split.num_units] num_units は 1〜4 である必要があります: 0"});
  // The wanted length stops at 0 and does not become -1, or wrap round as an unsigned number
  // would. That is why 0 units with an empty list above gives only the count error.
  EXPECT_EQ(
      errors_of({{"split", R"({"num_units": 0, "unit_rules": [{}]})"}}),
      (Lines{"[split.num_units] num_units は 1〜4 である必要があります: 0",
             "[split.unit_rules] unit_rules の長さは num_units - 1 = 0 である必要があります: 1"}));
  EXPECT_EQ(
      errors_of({{"split", R"({"num_units": 3, "unit_rules": [{}, {}, {}]})"}}),
      Lines{"[split.unit_rules] unit_rules の長さは num_units - 1 = 2 である必要があります: 3"});
  // The lower end of the range: a single unit needs an empty rule list. The next check is the
  // upper end, with 4 units and 3 rules.
  EXPECT_EQ(errors_of({{"split", R"({"num_units": 1, "unit_rules": []})"}}), Lines{});
  EXPECT_EQ(errors_of({{"split", R"({"num_units": 4, "shared_stop_loss": 100.0,
                                     "unit_rules": [{}, {}, {}]})"}}),
            Lines{});
  // Every rule's exit time is checked, whatever the count rules found.
  EXPECT_EQ(
      errors_of({{"split", R"({"num_units": 2, "unit_rules": [
                          {"time_of_day_exit": "14:00"}, {"time_of_day_exit": "14:5"},
                          {"time_of_day_exit": null}, {"time_of_day_exit": "99:99"}]})"}}),
      (Lines{"[split.unit_rules] unit_rules の長さは num_units - 1 = 1 である必要があります: 4",
             R"([split.unit_rules[1].time_of_day_exit] HH:MM 形式である必要があります: "14:5")",
             R"([split.unit_rules[3].time_of_day_exit] HH:MM 形式である必要があります: "99:99")"}));
}

// Guards against results that build up in the spec or change between calls: the list is the same
// the second time, and the spec still equals the copy taken before the first call.
TEST(StrategyValidate, ValidationChangesNothing) {
  const sj::StrategySpec spec = read(edited({{"schema_version", R"("x")"}}));
  const sj::StrategySpec copy = spec;
  EXPECT_EQ(spec.validate().size(), 1u);
  EXPECT_EQ(spec.validate(), spec.validate());
  EXPECT_EQ(spec, copy);
}

// The path goes between brackets unescaped, even when it has brackets of its own, and then come
// one space and the message. Empty parts leave the frame in place, so the result is "[] " with the
// space at its end.
TEST(StrategyValidate, DisplayForm) {
  EXPECT_EQ(sj::display_text(sj::ValidationError{"a.b[2]", "メッセージ"}), "[a.b[2]] メッセージ");
  EXPECT_EQ(sj::display_text(sj::ValidationError{"", ""}), "[] ");
}

// The refusal is a step apart from validate(): the same document passes validation with no errors
// and is then turned down. A caller that only validates will not notice the filter.
TEST(StrategyRejectUsHoliday, OnlyADocumentWithTheFilterIsRefused) {
  const sj::StrategySpec with_filter = read(
      edited({{"filters.us_holiday", R"({"mode": "exclude", "parts": ["day_before", "night"]})"}}));
  EXPECT_EQ(with_filter.validate(), std::vector<sj::ValidationError>{});
  const auto refused = sj::reject_us_holiday_unsupported(with_filter, "再生");
  // Fatal, because error() may be read only when there is no value.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "米国休場フィルターは再生では使えません。米国休場を外してから実行してください。");
  // The second argument is the name of the operation and is put into the sentence as given.
  // Another name gives the same message with that word changed.
  EXPECT_EQ(sj::reject_us_holiday_unsupported(with_filter, "検証").error(),
            "米国休場フィルターは検証では使えません。米国休場を外してから実行してください。");

  // No filters section at all is let through. The two checks after it cover an explicit null,
  // which counts as absent, and the neighbouring "holiday" filter, which must not be taken for the
  // US one.
  EXPECT_TRUE(sj::reject_us_holiday_unsupported(read(valid_value()), "再生").has_value());
  EXPECT_TRUE(
      sj::reject_us_holiday_unsupported(read(edited({{"filters.us_holiday", "null"}})), "再生")
          .has_value());
  EXPECT_TRUE(sj::reject_us_holiday_unsupported(
                  read(edited({{"filters.holiday", R"({"mode": "only"})"}})), "再生")
                  .has_value());
}

}  // namespace
