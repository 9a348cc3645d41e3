// The entry section: `Entry`, its option records, its enumerations and the
// request codes of the signal and fill kinds.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace strategy_json_test {
namespace {

using EC = json::ErrorClass;

// Pins down how an entry section is read from JSON text: which members are required, what each
// type accepts, and the exact message, class and path of each refusal. Many tests start from this
// one valid text, drop or replace members with without and edited, and send the result through
// read_entry; others hand literal text straight to the reader, chiefly for the array forms. A few
// place the section in a whole document to see the path gain its prefix. The last test leaves JSON
// aside and checks the numeric codes of the signal and execution kinds in both directions.
constexpr std::string_view kEntry = R"({
  "signal": "hlband_pullback", "params": {"hl_band_length": 20}, "execution": "next_open",
  "expiry_bars": 4, "trade_direction": "long", "use_reverse_signal": true,
  "exit_on_entry_bar": false,
  "pullback": {"confirm_bars": 2, "offset": 10},
  "ir": {"start": "09:00", "end": "09:30"},
  "candle_break": {"mode": 2, "include_doji": true, "reverse": false, "valid_bars": 12,
                   "anchor_update": "on_new_extreme"}
})";

json::Value entry_value() {
  return parsed(kEntry);
}

// The edited value is written out and read again, so the text reader itself is what runs. The
// spelling of numbers has to survive this trip: a row that puts in 3.0 expects the refusal to
// quote `3.0`, which a value written back as 3 would not produce.
json::Expected<sj::Entry> read_entry(const json::Value& v) {
  return json::from_text<sj::Entry>(json::to_text(v));
}

TEST(EntrySection, ReadsEveryMember) {
  auto r = json::from_text<sj::Entry>(kEntry);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->signal, sj::SignalKind::HlbandPullback);
  EXPECT_EQ(r->params, parsed(R"({"hl_band_length": 20})"));
  EXPECT_EQ(r->execution, sj::ExecutionKind::NextOpen);
  EXPECT_EQ(r->expiry_bars, 4u);
  EXPECT_EQ(r->trade_direction, sj::TradeDirection::Long);
  EXPECT_TRUE(r->use_reverse_signal);
  EXPECT_FALSE(r->exit_on_entry_bar);
  // The offset is written as the integer 10 in the text and must still arrive as the floating
  // point 10.0.
  EXPECT_EQ(r->pullback, (sj::PullbackParams{2, 10.0}));
  EXPECT_EQ(r->ir, (sj::IrParams{"09:00", "09:30"}));
  EXPECT_EQ(r->candle_break,
            (sj::CandleBreakParams{2, true, false, 12u, std::string("on_new_extreme")}));
}

// Removes one required member at a time. The path stays empty because a missing member is reported
// at the record that lacks it, and here that record is the root of the text.
TEST(EntrySection, RequiredMembersAreNamedInDeclarationOrder) {
  for (const char* key : {"signal", "params", "execution", "trade_direction", "use_reverse_signal",
                          "exit_on_entry_bar"}) {
    auto r = read_entry(without(key, entry_value()));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().message, "missing field `" + std::string(key) + "`");
    EXPECT_EQ(r.error().path, "");
  }
  // The inner call runs first, so execution is already gone when signal is removed. The message
  // must name signal all the same: the order of the members decides, and only the first missing
  // one is reported.
  auto both = read_entry(without("signal", without("execution", entry_value())));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "missing field `signal`");

  // Inside a document the section's own path is reported.
  auto in_doc = read(without("entry.params"));
  ASSERT_FALSE(in_doc.has_value());
  EXPECT_EQ(in_doc.error().path, "entry");
  EXPECT_EQ(in_doc.error().message, "missing field `params`");
}

// Builds the same entry twice, once with the four optional members removed and once with them set
// to null, and requires both to read as equal.
TEST(EntrySection, OptionalMembersReadNoneWhenAbsentOrNull) {
  json::Value bare = entry_value();
  for (const char* key : {"expiry_bars", "pullback", "ir", "candle_break"}) {
    bare = without(key, bare);
  }
  json::Value nulls = entry_value();
  for (const char* key : {"expiry_bars", "pullback", "ir", "candle_break"}) {
    nulls = edited(key, json::Value(nullptr), nulls);
  }
  auto a = read_entry(bare);
  auto n = read_entry(nulls);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*a, *n);
  // Each operand tests whether the optional holds something, not what it holds, so an expiry_bars
  // of 0 would count as present and fail here.
  EXPECT_FALSE(a->expiry_bars || a->pullback || a->ir || a->candle_break);
}

// The reader puts no demand on the shape of params; an empty object, null and a bare number are
// all kept. Null is a value here, unlike for the optional members: params set to null reads, while
// an entry without params is refused.
TEST(EntrySection, ParamsAreHeldAsRead) {
  for (const char* params : {"{}", "null", "5", R"({"b": 14.0, "a": [14, -3]})"}) {
    auto r = read_entry(edited("params", parsed(params), entry_value()));
    ASSERT_TRUE(r.has_value()) << params << r.error().text();
    EXPECT_EQ(r->params, parsed(params)) << params;
  }
}

// One row of the value table. Rows are filled by position, so the order of these members matters,
// and the ones with defaults can be left off the end.
struct Case {
  const char* path;  // inside the entry section
  const char* value;
  bool reads;
  // A refused row has to set this, since the message is compared in full and the default is the
  // empty string.
  const char* message = "";  // when refused
  EC error_class = EC::Data;
  const char* reported_at = nullptr;  // when not `path`
};

// Adds no state of its own; it only carries the Case parameter. TEST_P and the instantiation find
// each other through this class name, so a rename has to reach all three.
class EntryValues : public ::testing::TestWithParam<Case> {};

// Puts one value into the otherwise valid entry, so a refusal can only come from that value.
// Accepted rows are checked for success alone; what was stored is not compared, so a value that
// matters needs a test of its own.
TEST_P(EntryValues, ReadOrAreRefusedByType) {
  const Case& c = GetParam();
  auto r = read_entry(edited(c.path, parsed(c.value), entry_value()));
  if (c.reads) {
    EXPECT_TRUE(r.has_value()) << c.path << " = " << c.value << ": " << r.error().text();
    return;
  }
  // This must be the stopping kind of assertion, because the checks after it call error(), which
  // needs a result without a value.
  ASSERT_FALSE(r.has_value()) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().message, c.message) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.path << " = " << c.value;
  EXPECT_EQ(r.error().path, c.reported_at ? c.reported_at : c.path) << c.path << " = " << c.value;
}

// The order of the names is part of the expected message: timed_entry stands after
// signal_bar_pullback although its code is 7. Adding or moving a signal text changes this list and
// also the two table rows below that spell it out.
constexpr const char* kSignalTexts =
    "expected one of `hlband_breakout`, `signal_bar_break`, `ir_breakout`, `indicator_signal`, "
    "`hlband_close_break`, `candle_break`, `hlband_pullback`, `ir_pullback`, "
    "`signal_bar_pullback`, `timed_entry`, `pb_trend_turn`";

// Out of range gives "invalid value", the wrong kind "invalid type": 4294967296 is too large for a
// u32, while 3.0 is no integer at all. Floating point members do take integers. Only types are
// checked, so "9時" reads as a time and 3 as a mode. An enumeration is a string or an object with a
// single known key holding null; other shapes are refused with class Syntax instead of Data. Cases
// are named by their index, so inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryValues,
    ::testing::Values(
        Case{"expiry_bars", "0", true}, Case{"expiry_bars", "4294967295", true},
        Case{"expiry_bars", "4294967296", false,
             "invalid value: integer `4294967296`, expected u32"},
        Case{"expiry_bars", "3.0", false, "invalid type: floating point `3.0`, expected u32"},
        Case{"pullback", "{}", false, "missing field `confirm_bars`", EC::Data, "pullback"},
        Case{"pullback", R"({"confirm_bars": 1})", false, "missing field `offset`", EC::Data,
             "pullback"},
        Case{"pullback.confirm_bars", "-1", false, "invalid value: integer `-1`, expected u8"},
        Case{"pullback.confirm_bars", "255", true}, Case{"pullback.offset", "0", true},
        Case{"pullback.offset", "\"5\"", false, "invalid type: string \"5\", expected f64"},
        Case{"ir", R"({"start": "09:00", "end": "09:30", "intrabar": {"deep": [1]}})", true},
        Case{"ir", R"({"start": "09:00"})", false, "missing field `end`", EC::Data, "ir"},
        Case{"ir.start", "900", false, "invalid type: integer `900`, expected a string"},
        Case{"ir.start", "\"9時\"", true},
        Case{"candle_break.mode", "256", false, "invalid value: integer `256`, expected u8"},
        Case{"candle_break.mode", "0", true}, Case{"candle_break.mode", "3", true},
        Case{"candle_break.mode", "1.0", false, "invalid type: floating point `1.0`, expected u8"},
        Case{"candle_break.valid_bars", "18446744073709551615", true},
        Case{"candle_break.valid_bars", "-1", false, "invalid value: integer `-1`, expected u64"},
        Case{"candle_break.anchor_update", "1", false,
             "invalid type: integer `1`, expected a string"},
        Case{"use_reverse_signal", "null", false, "invalid type: null, expected a boolean"},
        Case{"exit_on_entry_bar", "1", false, "invalid type: integer `1`, expected a boolean"},
        Case{"signal", "\"HlbandBreakout\"", false,
             "unknown variant `HlbandBreakout`, expected one of `hlband_breakout`, "
             "`signal_bar_break`, `ir_breakout`, `indicator_signal`, `hlband_close_break`, "
             "`candle_break`, `hlband_pullback`, `ir_pullback`, `signal_bar_pullback`, "
             "`timed_entry`, `pb_trend_turn`"},
        Case{"signal", R"({"ir_breakout": null})", true},
        Case{"signal", R"({"ir_breakout": 1})", false,
             "invalid type: integer `1`, expected unit variant"},
        Case{"signal", R"({"IR_BREAKOUT": null})", false,
             "unknown variant `IR_BREAKOUT`, expected one of `hlband_breakout`, "
             "`signal_bar_break`, `ir_breakout`, `indicator_signal`, `hlband_close_break`, "
             "`candle_break`, `hlband_pullback`, `ir_pullback`, `signal_bar_pullback`, "
             "`timed_entry`, `pb_trend_turn`"},
        Case{"signal", R"({"ir_breakout": null, "timed_entry": null})", false, "expected `}`",
             EC::Syntax},
        Case{"signal", "{}", false, "expected value", EC::Syntax},
        Case{"signal", "null", false, "expected value", EC::Syntax},
        Case{"signal", "3", false, "expected value", EC::Syntax},
        Case{"signal", "true", false, "expected value", EC::Syntax},
        Case{"signal", R"(["ir_breakout"])", false, "expected value", EC::Syntax},
        Case{"execution", "\"next_bar_open\"", false,
             "unknown variant `next_bar_open`, expected one of `intrabar`, `close`, `next_open`, "
             "`current_open`"},
        Case{"execution", "\"current_open\"", true},
        Case{"trade_direction", "\"Both\"", false,
             "unknown variant `Both`, expected one of `both`, `long`, `short`"},
        Case{"trade_direction", "\"short\"", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Compares the whole message, list of names included, to show that matching is case sensitive.
TEST(EntrySection, SignalInCapitalsNamesTheAcceptedTexts) {
  auto r = read_entry(edited("signal", json::Value("IR_BREAKOUT"), entry_value()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string("unknown variant `IR_BREAKOUT`, ") + kSignalTexts);
  EXPECT_EQ(r.error().path, "signal");

  // The table only shows that the object form reads; this checks that it yields the same kind as
  // the plain string would.
  auto unit = read_entry(edited("signal", parsed(R"({"ir_breakout": null})"), entry_value()));
  ASSERT_TRUE(unit.has_value()) << unit.error().text();
  EXPECT_EQ(unit->signal, sj::SignalKind::IrBreakout);
}

// Reads the record on its own, outside an entry, in its object and array forms.
TEST(EntrySection, CandleBreakWithoutItsOptionalMembers) {
  auto r = json::from_text<sj::CandleBreakParams>(
      R"({"mode": 1, "include_doji": false, "reverse": false})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (sj::CandleBreakParams{1, false, false, std::nullopt, std::nullopt}));
  auto missing = json::from_text<sj::CandleBreakParams>(R"({"mode": 1, "reverse": false})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `include_doji`");
  // The values fill mode, include_doji and reverse in that order. The last two members are
  // optional, so an array may stop after the third value.
  auto array = json::from_text<sj::CandleBreakParams>("[1, false, true]");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_TRUE(array->reverse);
  // One value fewer leaves out reverse, which is required. The length 2 in the message is the
  // position where it was looked for, counted from 0.
  auto short_array = json::from_text<sj::CandleBreakParams>("[1, false]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 2, expected struct CandleBreakParams with 5 elements");
}

// An entry may also be written as an array with its members in fixed order. Covers the shortest
// form that reads, the full one, and lengths that fail.
TEST(EntrySection, ArrayForm) {
  // Seven is the shortest length that reads: exit_on_entry_bar is the last required member, and
  // pullback, ir and candle_break after it may be left off. The null holds the place of
  // expiry_bars, so that "both" lands on trade_direction.
  constexpr std::string_view seven =
      R"(["hlband_breakout", {}, "intrabar", null, "both", true, true])";
  auto r = json::from_text<sj::Entry>(seven);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // expiry_bars and the three option records are left at their defaults, so the comparison also
  // requires the null and the omitted tail to read as none.
  sj::Entry expected;
  expected.signal = sj::SignalKind::HlbandBreakout;
  expected.params = parsed("{}");
  expected.execution = sj::ExecutionKind::Intrabar;
  expected.trade_direction = sj::TradeDirection::Both;
  expected.use_reverse_signal = true;
  expected.exit_on_entry_bar = true;
  EXPECT_EQ(*r, expected);

  struct Bad {
    const char* text;
    const char* message;
  };
  // For a short array the reported length is the position of the first required member not found,
  // which need not be the number of values: two values stop at execution, position 2, and six at
  // exit_on_entry_bar, position 6. An array that is too long reports its full count, 11.
  for (
      const Bad& b : {
          Bad{R"(["hlband_breakout", {}, "intrabar", null, "both", true])",
              "invalid length 6, expected struct Entry with 10 elements"},
          // Left off after `execution`: the optional `expiry_bars` may go, so the
          // member found missing is `trade_direction` at position 4.
          Bad{R"(["hlband_breakout", {}, "intrabar"])",
              "invalid length 4, expected struct Entry with 10 elements"},
          Bad{R"(["hlband_breakout", {}])",
              "invalid length 2, expected struct Entry with 10 elements"},
          Bad{R"(["hlband_breakout", {}, "intrabar", null, "both", true, true, null, null, null, 1])",
              "invalid length 11, expected struct Entry with 10 elements"},
      }) {
    auto bad = json::from_text<sj::Entry>(b.text);
    ASSERT_FALSE(bad.has_value()) << b.text;
    EXPECT_EQ(bad.error().message, b.message) << b.text;
    EXPECT_EQ(bad.error().error_class, EC::Data) << b.text;
  }

  // All ten places are filled. The option records may be arrays themselves, null is kept as the
  // value of params, and the closing null means no candle_break.
  auto ten = json::from_text<sj::Entry>(
      R"(["ir_pullback", null, "close", 2, "short", false, false, [1, 0.5], ["09:00", "09:15"], null])");
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(ten->pullback, (sj::PullbackParams{1, 0.5}));
  EXPECT_EQ(ten->ir, (sj::IrParams{"09:00", "09:15"}));
  EXPECT_FALSE(ten->candle_break.has_value());

  // Inside a document the seven-value form reads too, and the short one fails
  // at the entry section.
  auto doc = read(edited("entry", parsed(seven)));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  auto short_doc =
      read(edited("entry", parsed(R"(["hlband_breakout", {}, "intrabar", null, "both", true])")));
  ASSERT_FALSE(short_doc.has_value());
  EXPECT_EQ(short_doc.error().path, "entry");
}

// Both records have only required members, so their arrays must have the exact length. One value
// short reports the position of the missing member, 1; one too many reports the count, 3.
TEST(EntrySection, OptionRecordsAreStrictAboutRequiredMembersInArrays) {
  EXPECT_TRUE(json::from_text<sj::PullbackParams>("[3, 2.5]").has_value());
  auto p = json::from_text<sj::PullbackParams>("[3]");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "invalid length 1, expected struct PullbackParams with 2 elements");
  auto i = json::from_text<sj::IrParams>(R"(["09:00", "09:30", "10:00"])");
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().message, "invalid length 3, expected struct IrParams with 2 elements");
}

// The codes are not consecutive and do not follow the order of the names, so each kind is paired
// with its number by hand and checked in both directions.
TEST(SignalAndExecutionCodes, FollowTheRequestCodes) {
  struct Row {
    sj::SignalKind kind;
    uint8_t code;
    const char* display;
    const char* text;
  };
  for (const Row& row :
       {Row{sj::SignalKind::HlbandBreakout, 1, "HlbandBreakout", "hlband_breakout"},
        Row{sj::SignalKind::SignalBarBreak, 2, "SignalBarBreak", "signal_bar_break"},
        Row{sj::SignalKind::IrBreakout, 3, "IrBreakout", "ir_breakout"},
        Row{sj::SignalKind::IndicatorSignal, 4, "IndicatorSignal", "indicator_signal"},
        Row{sj::SignalKind::HlbandCloseBreak, 5, "HlbandCloseBreak", "hlband_close_break"},
        Row{sj::SignalKind::CandleBreak, 6, "CandleBreak", "candle_break"},
        Row{sj::SignalKind::HlbandPullback, 11, "HlbandPullback", "hlband_pullback"},
        Row{sj::SignalKind::IrPullback, 13, "IrPullback", "ir_pullback"},
        Row{sj::SignalKind::SignalBarPullback, 15, "SignalBarPullback", "signal_bar_pullback"},
        Row{sj::SignalKind::TimedEntry, 7, "TimedEntry", "timed_entry"},
        Row{sj::SignalKind::PbTrendTurn, 16, "PbTrendTurn", "pb_trend_turn"}}) {
    EXPECT_EQ(sj::signal_kind_code(row.kind), row.code) << row.text;
    // The lookup returns an optional; comparing it with a plain kind also fails when it is empty,
    // so no separate check is needed.
    EXPECT_EQ(sj::signal_kind_from_code(row.code), row.kind) << row.text;
    // The display name is separate from the JSON text and cannot be read back: the value table
    // refuses "HlbandBreakout" as a signal.
    EXPECT_EQ(sj::signal_kind_display_name(row.kind), row.display) << row.text;
    EXPECT_EQ(json::enum_text(row.kind), row.text);
  }
  // These are the gaps between the codes in use, plus 0, the first number past 16, and the top of
  // the byte range. The code is printed as an int because a uint8_t would come out as a character.
  for (uint8_t code : {0, 8, 9, 10, 12, 14, 17, 255}) {
    EXPECT_FALSE(sj::signal_kind_from_code(code).has_value()) << int(code);
  }

  struct Fill {
    sj::ExecutionKind kind;
    uint8_t code;
  };
  // CurrentOpen has code 5, not 4, so 4 belongs to the unknown codes checked below.
  for (const Fill& f :
       {Fill{sj::ExecutionKind::Intrabar, 1}, Fill{sj::ExecutionKind::Close, 2},
        Fill{sj::ExecutionKind::NextOpen, 3}, Fill{sj::ExecutionKind::CurrentOpen, 5}}) {
    EXPECT_EQ(sj::execution_kind_code(f.kind), f.code);
    EXPECT_EQ(sj::execution_kind_from_code(f.code), f.kind);
  }
  for (uint8_t code : {0, 4, 6, 255}) {
    EXPECT_FALSE(sj::execution_kind_from_code(code).has_value()) << int(code);
  }
}

}  // namespace
}  // namespace strategy_json_test
