// The whole document: header, instrument, session, runtime hints, the reading
// rules that hold at every depth, and the document read inside a request body.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace strategy_json_test {
namespace {

using EC = json::ErrorClass;

TEST(StrategyDocument, ReadsEveryTopLevelMember) {
  auto r = sj::read_strategy_spec(kDocument);
  // The streamed text is evaluated only when the assertion fails, so r.error() is not touched on a
  // successful read.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const sj::StrategySpec& s = *r;
  EXPECT_EQ(s.schema_version, "1.0.0");
  EXPECT_EQ(s.strategy_id, "01HZX3K9Q4W8V2M6N7P5R1T0YB");
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.name, "IR ブレイク");
  EXPECT_EQ(s.created_at, "2026-05-16T10:00:00+09:00");
  EXPECT_EQ(s.engine_version, "v2-2026.05");
  EXPECT_EQ(s.instrument, (sj::Instrument{"DE225D_MINI", 5.0, 1}));
  EXPECT_EQ(s.timeframe_minutes, 5u);
  EXPECT_FALSE(s.intrabar_precision);
  EXPECT_EQ(s.entry.signal, sj::SignalKind::IrBreakout);
  EXPECT_EQ(s.entry.ir, (sj::IrParams{"09:00", "09:30"}));
  EXPECT_EQ(s.exit.time_of_day_exit, "15:10");
  EXPECT_TRUE(s.exit.session_exit.day);
  EXPECT_EQ(s.session,
            (sj::Session{"Asia/Tokyo", "tv_rules_de225d", sj::SessionBoundariesSource::Embedded}));
  // One check covers the five optional members: if any of them held a value, the expression would
  // be true.
  EXPECT_FALSE(s.description || s.created_by || s.filters || s.split || s.runtime_hints);
}

TEST(StrategyDocument, FiveOptionalMembersAbsentOrNullReadTheSame) {
  json::Value with_nulls = document_value();
  // Sets the five members to an explicit null. Comparing this whole record with the one read from
  // the untouched document shows that null and absent cannot be told apart after reading.
  for (const char* key : {"description", "created_by", "filters", "split", "runtime_hints"}) {
    with_nulls = edited(key, json::Value(nullptr), with_nulls);
  }
  auto absent = read(document_value());
  auto nulls = read(with_nulls);
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_EQ(*absent, *nulls);

  // The counterpart: the same five members with real values. Empty containers count as values
  // here, so filters, split and hints must be set and not absent.
  json::Value set = document_value();
  set = edited("description", json::Value("寄り付きの高値抜け"), set);
  set = edited("created_by", json::Value("kovalin"), set);
  set = edited("filters", parsed("{}"), set);
  set = edited("split", parsed(R"({"num_units": 1, "unit_rules": []})"), set);
  // An empty array is accepted for the hints because a record may also be written as an array of
  // its values, and each member of this one is optional.
  set = edited("runtime_hints", parsed("[]"), set);
  auto full = read(set);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->description, "寄り付きの高値抜け");
  EXPECT_EQ(full->created_by, "kovalin");
  EXPECT_EQ(full->filters, sj::Filters{});
  // The members are in a different order from the request's MultiUnitConfig: here the unset shared
  // stop loss comes before the rules.
  EXPECT_EQ(full->split, (sj::Split{1, std::nullopt, {}}));
  EXPECT_EQ(full->runtime_hints, sj::RuntimeHints{});
}

TEST(StrategyDocument, EachRequiredMemberIsNamedWhenMissing) {
  struct Case {
    const char* path;
    const char* where;  // the record that reports it
  };
  // Twelve members of the document itself and three each of instrument and session. A nested
  // member is reported at its record, a top-level one at the empty path.
  for (const Case& c :
       {Case{"schema_version", ""}, Case{"strategy_id", ""}, Case{"revision", ""}, Case{"name", ""},
        Case{"created_at", ""}, Case{"engine_version", ""}, Case{"instrument", ""},
        Case{"timeframe_minutes", ""}, Case{"intrabar_precision", ""}, Case{"entry", ""},
        Case{"exit", ""}, Case{"session", ""}, Case{"instrument.symbol", "instrument"},
        Case{"instrument.tick_size", "instrument"}, Case{"instrument.lot_size", "instrument"},
        Case{"session.timezone", "session"}, Case{"session.calendar", "session"},
        Case{"session.session_boundaries_source", "session"}}) {
    auto r = read(without(c.path));
    ASSERT_FALSE(r.has_value()) << c.path;
    // Takes the part after the last dot: for instrument.symbol the dot is at 10 and the key starts
    // at 11. Without a dot rfind returns npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string key = std::string(c.path).substr(std::string(c.path).rfind('.') + 1);
    EXPECT_EQ(r.error().message, "missing field `" + key + "`") << c.path;
    EXPECT_EQ(r.error().path, c.where) << c.path;
    EXPECT_EQ(r.error().error_class, EC::Data) << c.path;
  }
}

TEST(StrategyDocument, FirstMissingMemberInDeclarationOrderIsReported) {
  // session is removed as well, but strategy_id is declared earlier and is the one reported. The
  // order in which the members were removed plays no part.
  auto r = read(without("strategy_id", without("session")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing field `strategy_id`");

  auto s = read(without("session.timezone", without("session.calendar")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "missing field `timezone`");
}

// One row of a refusal table: the JSON text to put at path, and the class and message expected.
// Both the document tests and the body tests use it.
struct Misfit {
  const char* path;
  const char* value;
  EC error_class;
  const char* message;
  const char* reported_at = nullptr;  // when not `path` itself
};

// Adds nothing to the gtest base; it exists so that the table below has a suite name to bind to.
class TopLevelMisfits : public ::testing::TestWithParam<Misfit> {};

TEST_P(TopLevelMisfits, AreRefusedAtTheirPath) {
  const Misfit& c = GetParam();
  auto r = read(edited(c.path, parsed(c.value)));
  ASSERT_FALSE(r.has_value()) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().message, c.message) << c.path << " = " << c.value;
  // The failure is normally reported at the edited member. A row sets reported_at when the fault
  // lies deeper, as with a session written as an array, where element 0 fails.
  EXPECT_EQ(r.error().path, c.reported_at ? c.reported_at : c.path) << c.path << " = " << c.value;
}

// A wrong JSON kind is an invalid type and an integer out of range an invalid value: 4294967296 is
// 2^32, one too many for u32. For named variants an unknown text is a data error, while a null,
// number or array is a syntax error. The rows are named by index because gtest allows no dots in
// names and several paths repeat.
INSTANTIATE_TEST_SUITE_P(
    Table, TopLevelMisfits,
    ::testing::Values(
        Misfit{"revision", "null", EC::Data, "invalid type: null, expected u32"},
        Misfit{"revision", "\"1\"", EC::Data, "invalid type: string \"1\", expected u32"},
        Misfit{"name", "5", EC::Data, "invalid type: integer `5`, expected a string"},
        Misfit{"intrabar_precision", "1", EC::Data,
               "invalid type: integer `1`, expected a boolean"},
        Misfit{"session", "[1, 2]", EC::Data, "invalid type: integer `1`, expected a string",
               "session[0]"},
        Misfit{"timeframe_minutes", "5.0", EC::Data,
               "invalid type: floating point `5.0`, expected u32"},
        Misfit{"timeframe_minutes", "-5", EC::Data, "invalid value: integer `-5`, expected u32"},
        Misfit{"timeframe_minutes", "4294967296", EC::Data,
               "invalid value: integer `4294967296`, expected u32"},
        Misfit{"instrument.lot_size", "1.0", EC::Data,
               "invalid type: floating point `1.0`, expected u32"},
        Misfit{"session.session_boundaries_source", "\"Embedded\"", EC::Data,
               "unknown variant `Embedded`, expected `embedded` or `external`"},
        Misfit{"session.session_boundaries_source", "null", EC::Syntax, "expected value"},
        Misfit{"session.session_boundaries_source", "1", EC::Syntax, "expected value"},
        Misfit{"session.session_boundaries_source", "[\"embedded\"]", EC::Syntax, "expected value"},
        Misfit{"runtime_hints.compat_mode_default", "\"Live\"", EC::Data,
               "unknown variant `Live`, expected `validation` or `live`"},
        Misfit{"runtime_hints.min_lookback_minutes", "-1", EC::Data,
               "invalid value: integer `-1`, expected u32"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The reader checks types and integer ranges, not whether a value makes sense. These values read
// without error and are left to later steps to accept or refuse.
TEST(StrategyDocument, ValuesThatReadAndAreJudgedLater) {
  auto zero = read(edited("timeframe_minutes", json::Value(0)));
  ASSERT_TRUE(zero.has_value()) << zero.error().text();
  EXPECT_EQ(zero->timeframe_minutes, 0u);

  // An integer is accepted where a floating point number is expected. The reverse is not: 1.0 for
  // lot_size is refused in the table above.
  auto tick = read(edited("instrument.tick_size", json::Value(5)));
  ASSERT_TRUE(tick.has_value()) << tick.error().text();
  EXPECT_EQ(tick->instrument.tick_size, 5.0);

  // The reader knows external as a variant, although the conversion to a request refuses it.
  auto external = read(edited("session.session_boundaries_source", json::Value("external")));
  ASSERT_TRUE(external.has_value()) << external.error().text();
  EXPECT_EQ(external->session.session_boundaries_source, sj::SessionBoundariesSource::External);

  // A variant without data may also be written as an object with its name as the only key and null
  // as the value.
  auto unit = read(edited("session.session_boundaries_source", parsed(R"({"embedded": null})")));
  ASSERT_TRUE(unit.has_value()) << unit.error().text();
  EXPECT_EQ(unit->session.session_boundaries_source, sj::SessionBoundariesSource::Embedded);

  auto desc = read(edited("description", json::Value(nullptr)));
  ASSERT_TRUE(desc.has_value()) << desc.error().text();
  EXPECT_FALSE(desc->description.has_value());
}

TEST(StrategyDocument, RuntimeHintsReadButAreOptional) {
  // An empty object, an empty array and an explicit null inside the object must give the same
  // default hints.
  for (const char* hints : {"{}", "[]", R"({"compat_mode_default": null})"}) {
    auto r = read(edited("runtime_hints", parsed(hints)));
    ASSERT_TRUE(r.has_value()) << hints << r.error().text();
    EXPECT_EQ(r->runtime_hints, sj::RuntimeHints{}) << hints;
  }
  auto r =
      read(edited("runtime_hints",
                  parsed(R"({"compat_mode_default": "live", "min_lookback_parent_bars": 600})")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The member in the middle is the lookback in minutes. It was not given and stays unset, so the
  // 600 must land in the parent-bars member and not there.
  EXPECT_EQ(r->runtime_hints, (sj::RuntimeHints{sj::CompatModeDefault::Live, std::nullopt, 600u}));
}

// The document as an array of its values in declaration order.
json::Value document_array(size_t count) {
  // Helper for the array form. The members are looked up by name and lined up by position, so that
  // tests can cut the list to a chosen length.
  json::Value doc = document_value();
  json::Array values;
  // In the array form the position alone says which member a value belongs to, so this list must
  // follow the declaration order. A new member of the document needs its place here too.
  for (const char* key :
       {"schema_version", "strategy_id", "revision", "name", "description", "created_at",
        "created_by", "engine_version", "instrument", "timeframe_minutes", "intrabar_precision",
        "entry", "exit", "filters", "split", "session", "runtime_hints"}) {
    const json::Value* v = doc.find(key);
    // An absent optional member becomes null instead of being left out; otherwise the values after
    // it would each move up one position.
    values.push_back(v != nullptr ? *v : json::Value(nullptr));
  }
  // Cuts values off the end. Callers pass at most 17, the number of keys above; a larger count
  // would append default values instead.
  values.resize(count);
  return json::Value(std::move(values));
}

TEST(StrategyDocument, ArrayFormNeedsEverythingUpToSession) {
  // Sixteen values leave out only runtime_hints, the one optional member after the last required
  // one. The result must equal the document read from its object form.
  auto sixteen = read(document_array(16));
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().text();
  auto object = read(document_value());
  EXPECT_EQ(*sixteen, *object);

  // With fifteen values the required session is gone too. The refusal speaks of the length and the
  // full 17 elements, not of a missing field.
  auto fifteen = read(document_array(15));
  ASSERT_FALSE(fifteen.has_value());
  EXPECT_EQ(fifteen.error().message,
            "invalid length 15, expected struct StrategySpec with 17 elements");

  // Builds the full 17 values and appends one more, so the refusal is about the extra value, even
  // though it is null.
  json::Value eighteen = document_array(17);
  eighteen.as_array()->push_back(json::Value(nullptr));
  auto more = read(eighteen);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message,
            "invalid length 18, expected struct StrategySpec with 17 elements");
}

TEST(StrategyDocument, UnknownKeysAreSkippedAtEveryDepth) {
  // The skipped value mixes nested arrays and objects, null, a negative fraction and a boolean, so
  // skipping it has to step over whole structures and not just one token.
  json::Value odd = parsed(R"({"deep": [1, {"x": null}, "y"], "n": -0.5, "Name": true})");
  json::Value doc = document_value();
  // Fills in the optional sections so that there is a record at each path tried below. The
  // baseline is read with these sections present and without the unknown key.
  doc = edited("filters", parsed(R"({"indicator_filters": {"logic": "and", "conditions": [
      {"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value"}]},
      "entry_time": {"mode": "only", "ranges": [{"from": "09:00", "to": "10:00"}]},
      "holiday": {}, "candle_filters": {"logic": "or", "items": []}})"),
               doc);
  doc = edited("split", parsed(R"({"num_units": 2, "unit_rules": [{}]})"), doc);
  doc = edited("runtime_hints", parsed("{}"), doc);
  auto plain = read(doc);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  for (const char* at : {"", "instrument", "session", "runtime_hints", "entry", "entry.ir",
                         "entry.params", "exit", "exit.target_profit", "exit.trailing",
                         "exit.session_exit", "split", "filters", "filters.indicator_filters",
                         "filters.entry_time", "filters.holiday", "filters.candle_filters"}) {
    // An empty entry stands for the document itself and must not produce a leading dot.
    std::string path = std::string(at).empty() ? "zz_unknown" : std::string(at) + ".zz_unknown";
    auto r = read(edited(path, odd, doc));
    ASSERT_TRUE(r.has_value()) << at << ": " << r.error().text();
    // entry.params is kept as raw JSON, so the unknown key stays in it and the result must differ
    // from the baseline. Everywhere else the key must leave no trace.
    if (std::string_view(at) == "entry.params") {
      EXPECT_NE(r->entry.params, plain->entry.params);  // params are kept whole
    } else {
      EXPECT_EQ(*r, *plain) << at;
    }
  }
}

TEST(StrategyDocument, RepeatedKeyIsRefusedEvenAfterNull) {
  std::string text(kDocument);
  struct Case {
    const char* members;
    const char* key;
  };
  // The document already has a schema_version, so one extra copy repeats it; it has no
  // description, so two are given. A null first copy must still count as seen, even though it
  // leaves the member unset, and two equal copies are refused as well.
  for (const Case& c : {Case{R"("schema_version": "1.0.0",)", "schema_version"},
                        Case{R"("description": null, "description": "x",)", "description"},
                        Case{R"("description": "x", "description": "x",)", "description"}}) {
    // Drops the opening brace of the document and puts a new one with the extra members in front.
    // Each members text ends in a comma for this reason, and the document text must begin with its
    // brace.
    std::string doubled = "{" + std::string(c.members) + text.substr(1);
    auto r = sj::read_strategy_spec(doubled);
    ASSERT_FALSE(r.has_value()) << c.members;
    EXPECT_EQ(r.error().message, "duplicate field `" + std::string(c.key) + "`");
    EXPECT_EQ(r.error().error_class, EC::Data);
    EXPECT_EQ(r.error().path, "");
  }
}

TEST(StrategyDocument, OnlyWhiteSpaceMayFollowTheDocument) {
  std::string text(kDocument);
  auto spaced = sj::read_strategy_spec(text + " \n\t\r ");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().text();
  // The tails are tried after a complete document, so the failure cannot come from the document
  // itself. A second value is refused even when a space separates it.
  for (const char* tail : {" {}", "x", ",", "]", " null"}) {
    auto r = sj::read_strategy_spec(text + tail);
    ASSERT_FALSE(r.has_value()) << tail;
    EXPECT_EQ(r.error().error_class, EC::Syntax) << tail;
    EXPECT_EQ(r.error().message, "trailing characters") << tail;
  }
}

TEST(StrategyDocument, ErrorFromTextCarriesLineAndColumn) {
  std::string text(kDocument);
  // The 13 is the length of the searched text. The search must succeed: if the fixture spelled the
  // member differently, find would return npos and replace would throw.
  text.replace(text.find("\"lot_size\": 1"), 13, "\"lot_size\": 1.5");
  auto r = sj::read_strategy_spec(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "instrument.lot_size");
  // The position depends on how the fixture text is laid out, so moving or reformatting the lines
  // up to lot_size means updating these two numbers and the text below.
  EXPECT_EQ(r.error().line, 8u);
  EXPECT_EQ(r.error().column, 75u);
  EXPECT_EQ(r.error().text(),
            "invalid type: floating point `1.5`, expected u32 at line 8 column 75");
}

TEST(StrategyDocumentInBody, ReadsAsTheStrategyMember) {
  auto r = read_body(document_value());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->strategy.has_value());
  EXPECT_EQ(r->strategy->strategy_id, "01HZX3K9Q4W8V2M6N7P5R1T0YB");

  // A body without a strategy and one with a null strategy both read successfully and leave the
  // member unset.
  for (const char* body : {R"({"run_id": "r1"})", R"({"strategy": null})"}) {
    auto none = json::from_text<Body>(body);
    ASSERT_TRUE(none.has_value()) << body << none.error().text();
    EXPECT_FALSE(none->strategy.has_value()) << body;
  }
}

// A separate suite, so that the same kind of row can be run through the request body with its own
// table.
class BodyMisfits : public ::testing::TestWithParam<Misfit> {};

// `path` is the member's path inside the document; the body reports it under
// `strategy`.
TEST_P(BodyMisfits, AreReportedFromTheBodysRoot) {
  const Misfit& c = GetParam();
  auto r = read_body(edited(c.path, parsed(c.value)));
  ASSERT_FALSE(r.has_value()) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().message, c.message) << c.path << " = " << c.value;
  // Inside a body the path starts at the body's root, so instrument.lot_size becomes
  // strategy.instrument.lot_size. reported_at is not looked at here, so rows of this table must
  // fail at path itself.
  EXPECT_EQ(r.error().path, "strategy." + std::string(c.path)) << c.path << " = " << c.value;
}

// The class and message must be the same as for a document read alone; only the path gains a
// prefix. The value 256 is one above the largest u8, and a number in place of a signal name is a
// syntax error, as with the other named variants.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyMisfits,
    ::testing::Values(
        Misfit{"instrument.lot_size", "1.5", EC::Data,
               "invalid type: floating point `1.5`, expected u32"},
        Misfit{"session.session_boundaries_source", "1", EC::Syntax, "expected value"},
        Misfit{"session.session_boundaries_source", "null", EC::Syntax, "expected value"},
        Misfit{"exit.session_exit.judge_timing", "\"SESSION_END\"", EC::Data,
               "unknown variant `SESSION_END`, expected `session_end` or `1bar_before`"},
        Misfit{"entry.pullback.confirm_bars", "256", EC::Data,
               "invalid value: integer `256`, expected u8"},
        Misfit{"entry.signal", "4", EC::Syntax, "expected value"},
        Misfit{"entry.candle_break.mode", "1.0", EC::Data,
               "invalid type: floating point `1.0`, expected u8"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StrategyDocumentInBody, PathsNameListPositionsAndTheFailingRecord) {
  // The first range is valid and the second has the number 900 where a text is needed, so the path
  // must carry index 1 and the member's name.
  json::Value doc = edited("filters", parsed(R"({
      "entry_time": {"mode": "only", "ranges": [{"from": "09:00", "to": "10:00"}, {"from": 900, "to": "10:00"}]}})"));
  auto window = read_body(doc);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().path, "strategy.filters.entry_time.ranges[1].from");

  // The condition name is a text but not a known variant, so it is a data error, reported at the
  // condition and not at the list.
  doc = edited("filters", parsed(R"({"indicator_filters": {"logic": "and", "conditions": [
      {"indicator": "rsi", "params": {}, "condition": "line1_cross_up_line3"}]}})"));
  auto cond = read_body(doc);
  ASSERT_FALSE(cond.has_value());
  EXPECT_EQ(cond.error().path, "strategy.filters.indicator_filters.conditions[0].condition");
  EXPECT_EQ(cond.error().error_class, EC::Data);

  // A missing member is reported at the record that lacks it.
  auto session = read_body(without("session.calendar"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().path, "strategy.session");
  EXPECT_EQ(session.error().message, "missing field `calendar`");

  auto split = read_body(edited("split", parsed(R"({"unit_rules": []})")));
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().path, "strategy.split");
  EXPECT_EQ(split.error().message, "missing field `num_units`");
}

TEST(StrategyDocumentInBody, MalformedTextIsASyntaxError) {
  // In order: a comma before the closing brace, a body that ends too early, and a second value
  // after a complete body. The first two also lack required members, but the broken syntax is what
  // gets reported.
  for (const char* body :
       {R"({"strategy": {"schema_version": "1.0.0",}})",
        R"({"strategy": {"schema_version": "1.0.0")", R"({"strategy": null} {})"}) {
    auto r = json::from_text<Body>(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().error_class, EC::Syntax) << body;
  }
}

TEST(StrategyDocument, CopiesShareNothing) {
  // The document is given nested JSON, lists and optional sections, because these are the parts
  // where a shallow copy would share storage.
  json::Value doc = edited("entry.params", parsed(R"({"period1": 20, "nested": {"a": [1, 2]}})"));
  doc = edited("filters", parsed(R"({"weekday": [0, 1], "indicator_filters": {"logic": "or",
      "conditions": [{"indicator": "sma", "params": {"period1": 20}, "condition": "above_value"}]},
      "candle_filters": {"logic": "and", "items": [{"bars_ago": 1}]}})"),
               doc);
  auto read_doc = read(doc);
  ASSERT_TRUE(read_doc.has_value()) << read_doc.error().text();
  const sj::StrategySpec original = *read_doc;
  sj::StrategySpec copy = original;
  // Equality is asserted before anything changes, so the later differences can only come from the
  // edits to the copy.
  ASSERT_EQ(copy, original);

  (*copy.entry.params.as_object())["nested"] = json::Value(nullptr);
  // The edits reach into a list, the params of a condition and a raw candle item. The pointers are
  // used without a check because the document above fills in each of these sections.
  copy.filters->weekday->push_back(6);
  (*copy.filters->indicator_filters->conditions[0].params.as_object())["period1"] = json::Value(5);
  (*copy.filters->candle_filters->items[0].as_object())["bars_ago"] = json::Value(0);
  copy.name = "別名";

  // Each edited place is read again in the original, which must still hold the values from the
  // document.
  EXPECT_EQ(*original.entry.params.find("nested"), parsed(R"({"a": [1, 2]})"));
  EXPECT_EQ(original.filters->weekday, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(*original.filters->indicator_filters->conditions[0].params.find("period1"),
            json::Value(20));
  EXPECT_EQ(*original.filters->candle_filters->items[0].find("bars_ago"), json::Value(1));
  EXPECT_EQ(original.name, "IR ブレイク");
  // The original was itself copied from the read result, so this also covers that first copy.
  EXPECT_EQ(*read_doc, original);
}

}  // namespace
}  // namespace strategy_json_test
