/*
 * Pins down the JSON form of the optimizer's request and result records in both directions. The
 * first test runs a table of request bodies, each of which either reads to checked values or fails
 * with an exact message and the path of the failing value. The later tests build result records or
 * read a request, write them to text and compare the key order, which keys are left out and how
 * special numbers appear. Several of them read the text back and require an equal record, so
 * reading and writing have to change together.
 */
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/json_reading.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace json = zu225_vavivavu::platform::json;

namespace {

using zu225_vavivavu::testing::json_reading::keys_of;
using zu225_vavivavu::testing::json_reading::read_both;

// Enough for a backtest request to read; a body further down that gives hl_band_length alone fails
// on the missing target_profit.
constexpr const char* kBase =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5})";

// An object body: the base, empty ranges, then `members` (inner object text).
std::string body(const std::string& members = "") {
  // Since param_ranges is already set to an empty list here, cases that need other ranges spell
  // out the whole body; adding the key through `members` would give it twice.
  std::string text = std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":[])";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// The tail of the message for an unknown sort metric. Variant names are matched by exact case, so
// `pnl` is refused although `PnL` is in the list.
const std::string kVariants =
    "expected one of `PnL`, `ProfitFactor`, `WinRate`, `MaxDrawdown`, `Composite`";

}  // namespace

// Table test: a case with a check must read and is then inspected, and a case with nullptr must
// fail with the given message and path. The path names the value that failed, such as
// weekday_patterns[0].days[1] for a day of 256. For a missing or duplicate field it names the
// object around the field, which is the empty path at the top level.
TEST(OptimizationRequest, BodiesReadToTheirValuesOrFailWithTheMessageAndPath) {
  using Check = std::function<void(const opt::OptimizationRequest&)>;
  struct Case {
    std::string text;
    // An empty function is what marks a body that must fail, so a reading case left without a
    // check would be tested as a failure.
    Check check;  // set for a body that reads
    std::string message = {};
    std::string path = {};
  };
  const std::vector<Case> cases = {
      {body(),
       [](const opt::OptimizationRequest& r) {
         EXPECT_EQ(r.base_params.hl_band_length, 20u);
         EXPECT_TRUE(r.param_ranges.empty());
         // A body with just the two required fields takes the defaults: sorting by PnL, 20 rows,
         // and no patterns or weights.
         EXPECT_EQ(r.sort_metric, opt::SortMetric::PnL);
         EXPECT_EQ(r.top_n, 20u);
         EXPECT_FALSE(r.time_filter_patterns || r.entry_patterns || r.weekday_patterns ||
                      r.timed_patterns || r.composite_weights);
       }},
      {std::string(R"({"base_params":)") + kBase + "}", nullptr, "missing field `param_ranges`",
       ""},
      {R"({"param_ranges":[]})", nullptr, "missing field `base_params`", ""},
      {body(R"("top_n":5,"top_n":6)"), nullptr, "duplicate field `top_n`", ""},
      {body(R"("top_n":null)"), nullptr, "invalid type: null, expected u64", "top_n"},
      {body(R"("top_n":-1)"), nullptr, "invalid value: integer `-1`, expected u64", "top_n"},
      {body(R"("top_n":0)"), [](const auto& r) { EXPECT_EQ(r.top_n, 0u); }},
      {body(R"("composite_weights":null)"),
       [](const auto& r) { EXPECT_FALSE(r.composite_weights); }},
      {body(R"("composite_weights":{"pnl":50})"),
       [](const auto& r) {
         // Stops this check before the dereference below if the weights are absent.
         ASSERT_TRUE(r.composite_weights);
         // The object names pnl alone, so the other four weights keep their defaults instead of
         // becoming 0.
         EXPECT_EQ(*r.composite_weights, (opt::CompositeWeights{50, 25, 20, 15, 5}));
       }},
      {body(R"("composite_weights":[1,2])"),
       [](const auto& r) {
         // In array form the values fill the weights by position and a short array leaves the rest
         // at their defaults: [1,2] sets the first two. The pattern records differ here, as a
         // short array is an error for them.
         EXPECT_EQ(*r.composite_weights, (opt::CompositeWeights{1, 2, 20, 15, 5}));
       }},
      {body(R"("composite_weights":"x")"), nullptr,
       R"(invalid type: string "x", expected struct CompositeWeights)", "composite_weights"},
      {body(R"("sort_metric":"pnl")"), nullptr, "unknown variant `pnl`, " + kVariants,
       "sort_metric"},
      {body(R"("sort_metric":"Composite")"),
       [](const auto& r) { EXPECT_EQ(r.sort_metric, opt::SortMetric::Composite); }},
      {body(R"("sort_metric":{"PnL":null})"),
       [](const auto& r) { EXPECT_EQ(r.sort_metric, opt::SortMetric::PnL); }},
      {body(R"("sort_metric":{"MaxDrawdown":null})"),
       [](const auto& r) { EXPECT_EQ(r.sort_metric, opt::SortMetric::MaxDrawdown); }},
      {body(R"("sort_metric":{"pnl":null})"), nullptr, "unknown variant `pnl`, " + kVariants,
       "sort_metric"},
      {body(R"("sort_metric":{"PnL":1})"), nullptr,
       "invalid type: integer `1`, expected unit variant", "sort_metric"},
      {body(R"("sort_metric":{})"), nullptr, "invalid type: map, expected enum SortMetric",
       "sort_metric"},
      {body(R"("sort_metric":{"PnL":null,"WinRate":null})"), nullptr,
       "invalid type: map, expected enum SortMetric", "sort_metric"},
      {body(R"("sort_metric":null)"), nullptr, "invalid type: null, expected enum SortMetric",
       "sort_metric"},
      {body(R"("sort_metric":3)"), nullptr, "invalid type: integer `3`, expected enum SortMetric",
       "sort_metric"},
      // Null is absence for the pattern lists; an empty list stays a list.
      {body(
           R"("time_filter_patterns":null,"entry_patterns":null,"weekday_patterns":null,"timed_patterns":null)"),
       [](const auto& r) {
         EXPECT_FALSE(r.time_filter_patterns || r.entry_patterns || r.weekday_patterns ||
                      r.timed_patterns);
       }},
      {body(R"("time_filter_patterns":[],"timed_patterns":[])"),
       [](const auto& r) {
         ASSERT_TRUE(r.time_filter_patterns && r.timed_patterns);
         EXPECT_TRUE(r.time_filter_patterns->empty() && r.timed_patterns->empty());
         // Keys that were not given stay absent beside the two empty lists.
         EXPECT_FALSE(r.entry_patterns || r.weekday_patterns);
       }},
      {body(
           R"("time_filter_patterns":[{"mode":"allow","filters":[{"from":"09:00","to":"10:00"}]}],)"
           R"("entry_patterns":[{"id":"e","entry_signal":13,"ir_start":"09:00","ir_end":"09:30"}],)"
           R"("weekday_patterns":[{"id":"w","days":[0,2]}],"timed_patterns":[["t","09:05"]],"unknown":{"a":[1]})"),
       [](const auto& r) {
         // The body also carries a key the record does not have, with a nested value, and it must
         // be skipped without an error.
         ASSERT_TRUE(r.time_filter_patterns && r.entry_patterns && r.weekday_patterns &&
                     r.timed_patterns);
         EXPECT_EQ(r.time_filter_patterns->at(0).mode, "allow");
         EXPECT_EQ(r.time_filter_patterns->at(0).filters.at(0).to, "10:00");
         EXPECT_EQ(r.entry_patterns->at(0), (opt::EntryPatternReq{"e", 13, "09:00", "09:30"}));
         // Days are read as u8, so 255 is the largest number the type takes; the next case shows
         // 256 refused. No check against the number of weekdays is made in that message.
         EXPECT_EQ(r.weekday_patterns->at(0).days, (std::vector<uint8_t>{0, 2}));
         // This element came as an array, so its two strings were assigned by position: the id
         // first, then the time.
         EXPECT_EQ(r.timed_patterns->at(0), (opt::TimedPatternReq{"t", "09:05"}));
       }},
      {body(R"("weekday_patterns":[{"id":"w","days":[0,256]}])"), nullptr,
       "invalid value: integer `256`, expected u8", "weekday_patterns[0].days[1]"},
      {body(
           R"("entry_patterns":[{"id":"e","entry_signal":256,"ir_start":"09:00","ir_end":"09:30"}])"),
       nullptr, "invalid value: integer `256`, expected u8", "entry_patterns[0].entry_signal"},
      {body(R"("entry_patterns":[["e",3,"09:00"]])"), nullptr,
       "invalid length 3, expected struct EntryPatternReq with 4 elements", "entry_patterns[0]"},
      {body(R"("timed_patterns":[["t"]])"), nullptr,
       "invalid length 1, expected struct TimedPatternReq with 2 elements", "timed_patterns[0]"},
      {body(R"("weekday_patterns":[[]])"), nullptr,
       "invalid length 0, expected struct WeekdayPatternReq with 2 elements",
       "weekday_patterns[0]"},
      {body(R"("time_filter_patterns":[["allow"]])"), nullptr,
       "invalid length 1, expected struct TimeFilterPatternReq with 2 elements",
       "time_filter_patterns[0]"},
      {body(R"("time_filter_patterns":[{"mode":"allow"}])"), nullptr, "missing field `filters`",
       "time_filter_patterns[0]"},
      {body(R"("entry_patterns":[1])"), nullptr,
       "invalid type: integer `1`, expected struct EntryPatternReq", "entry_patterns[0]"},
      {body(R"("timed_patterns":[null])"), nullptr,
       "invalid type: null, expected struct TimedPatternReq", "timed_patterns[0]"},
      {body(R"("weekday_patterns":["w"])"), nullptr,
       R"(invalid type: string "w", expected struct WeekdayPatternReq)", "weekday_patterns[0]"},
      {body(R"("time_filter_patterns":[true])"), nullptr,
       "invalid type: boolean `true`, expected struct TimeFilterPatternReq",
       "time_filter_patterns[0]"},
      // Parameter ranges, in both forms.
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[["stop_loss",10,20,5],{"name":"pb_length","from":3,"to":9,"step":2,"include_off":true}]})",
       [](const auto& r) {
         ASSERT_EQ(r.param_ranges.size(), 2u);
         // Given as an array of four, the range reads with include_off false, because only that
         // last element may be left out. An array of three lacks the step and fails with the
         // length message.
         EXPECT_EQ(r.param_ranges[0], (opt::ParamRange{"stop_loss", 10, 20, 5, false}));
         // The two forms may be mixed within one list, as the second range here is an object.
         EXPECT_EQ(r.param_ranges[1], (opt::ParamRange{"pb_length", 3, 9, 2, true}));
       }},
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[["a",1,2,1],["b",1,2,1],{"name":"c","from":1,"to":2,"step":"x"}]})",
       nullptr, R"(invalid type: string "x", expected f64)", "param_ranges[2].step"},
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[["a",1,2,1],["b",1,2,1],["c",1,2,null]]})",
       nullptr, "invalid type: null, expected f64", "param_ranges[2][3]"},
      {std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":[["stop_loss",10,20]]})",
       nullptr, "invalid length 3, expected struct ParamRange with 5 elements", "param_ranges[0]"},
      {std::string(R"({"base_params":)") + kBase +
           R"(,"param_ranges":[{"name":"x","from":1,"to":2}]})",
       nullptr, "missing field `step`", "param_ranges[0]"},
      {std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":[7]})", nullptr,
       "invalid type: integer `7`, expected struct ParamRange", "param_ranges[0]"},
      {std::string(R"({"base_params":)") + kBase + R"(,"param_ranges":{}})", nullptr,
       "invalid type: map, expected a sequence", "param_ranges"},
      {R"({"base_params":1,"param_ranges":[]})", nullptr,
       "invalid type: integer `1`, expected struct BacktestRequest", "base_params"},
      {R"({"base_params":{"hl_band_length":20},"param_ranges":[]})", nullptr,
       "missing field `target_profit`", "base_params"},
      {R"("x")", nullptr, R"(invalid type: string "x", expected struct OptimizationRequest)", ""},
      // The array form of the request itself.
      {std::string("[") + kBase + "]", nullptr,
       "invalid length 1, expected struct OptimizationRequest with 9 elements", ""},
      {std::string("[") + kBase + ",[]]",
       [](const auto& r) {
         // In array form the first two elements are required and the later ones may be missing, in
         // which case they take the same defaults as missing keys.
         EXPECT_EQ(r.sort_metric, opt::SortMetric::PnL);
         EXPECT_EQ(r.top_n, 20u);
         EXPECT_FALSE(r.weekday_patterns || r.composite_weights);
       }},
      {std::string("[") + kBase + R"(,[],"WinRate",5,null,null,[["w",[0,2]]],null,{"pf":1}])",
       [](const auto& r) {
         // The nine positions follow the key order checked in the last test: base, ranges, metric,
         // row limit, time filters, entries, weekdays, timed patterns, weights. A null holds the
         // place of an optional element that is not given, so the weekday list can be reached in
         // seventh position.
         EXPECT_EQ(r.sort_metric, opt::SortMetric::WinRate);
         EXPECT_EQ(r.top_n, 5u);
         EXPECT_FALSE(r.time_filter_patterns || r.entry_patterns || r.timed_patterns);
         ASSERT_TRUE(r.weekday_patterns && r.composite_weights);
         EXPECT_EQ(r.weekday_patterns->at(0).id, "w");
         EXPECT_EQ(r.composite_weights->pf, 1);
         // Naming pf alone changes that weight; pnl keeps its default of 35 here as well.
         EXPECT_EQ(r.composite_weights->pnl, 35);
       }},
      {std::string("[") + kBase + ",[],\"PnL\",20,null,null,null,null,null,0]", nullptr,
       "invalid length 10, expected struct OptimizationRequest with 9 elements", ""},
  };
  for (const auto& c : cases) {
    auto req = read_both<opt::OptimizationRequest>(c.text);
    if (c.check) {
      // A body that wrongly fails to read ends the test at once, before the result is
      // dereferenced, so later cases are not run. The comparisons of message and path below do not
      // stop the loop.
      ASSERT_TRUE(req) << c.text << ": " << req.error().text() << " at " << req.error().path;
      c.check(*req);
    } else {
      ASSERT_FALSE(req) << c.text;
      EXPECT_EQ(req.error().message, c.message) << c.text;
      EXPECT_EQ(req.error().path, c.path) << c.text;
    }
  }
}

// --- Writing the result ---------------------------------------------------------

namespace {

// The parameters are listed with stop_loss first, but the map sorts by name, so the written text
// has pb_length first. Off parameters and pattern indexes are left unset for the tests to add.
opt::OptResultEntry plain_entry() {
  opt::OptResultEntry e;
  e.rank = 1;
  e.params = {{"stop_loss", 10.0}, {"pb_length", 7.0}};
  e.total_pnl = 1250.5;
  e.total_trades = 12;
  e.win_rate = 58.3;
  e.profit_factor = 1.75;
  e.max_drawdown = 300.0;
  return e;
}

}  // namespace

// Compares the complete text, so key order and number format are both fixed. Doubles with a whole
// value keep a decimal part, as in 7.0 and 300.0, while rank and total_trades are written as
// integers. Neither an empty off_params nor an unset pattern leaves a key behind.
TEST(OptResultEntry, WithoutOffParametersOrPatternsWritesEightKeys) {
  EXPECT_EQ(json::to_text(plain_entry()),
            R"({"rank":1,"params":{"pb_length":7.0,"stop_loss":10.0},"total_pnl":1250.5,)"
            R"("total_trades":12,"win_rate":58.3,"profit_factor":1.75,"max_drawdown":300.0})");
}

TEST(OptResultEntry, OffParametersAndEveryTriedPatternKindAreWrittenInTableOrder) {
  auto e = plain_entry();
  e.off_params = {"stop_loss"};
  // Index 0 is a real pattern and must be written: what counts is whether the optional is set, not
  // whether its value is nonzero.
  e.time_filter_pattern = 0;
  e.entry_pattern = 1;
  e.weekday_pattern = 2;
  e.timed_pattern = 3;
  const auto text = json::to_text(e);
  // The vectors are compared in order, so this also fixes that off_params comes straight after
  // params and the pattern keys follow the statistics.
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{
                               "rank", "params", "off_params", "total_pnl", "total_trades",
                               "win_rate", "profit_factor", "max_drawdown", "time_filter_pattern",
                               "entry_pattern", "weekday_pattern", "timed_pattern"}));
  EXPECT_NE(text.find(R"("off_params":["stop_loss"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weekday_pattern":2,"timed_pattern":3)"), std::string::npos) << text;

  // Only the kinds that were tried appear.
  e.time_filter_pattern.reset();
  e.timed_pattern.reset();
  EXPECT_EQ(keys_of(json::to_text(e)),
            (std::vector<std::string>{"rank", "params", "off_params", "total_pnl", "total_trades",
                                      "win_rate", "profit_factor", "max_drawdown", "entry_pattern",
                                      "weekday_pattern"}));

  // A heat-map row has the same form and reads back whole.
  opt::HeatmapEntry h;
  // Assigns through the base type, which copies the plain entry's fields into the heat-map row.
  static_cast<opt::OptResultEntry&>(h) = e;
  EXPECT_EQ(json::to_text(h), json::to_text(e));
  // The time filter and timed keys are missing from this text, so equality also shows that a
  // missing key reads back as an unset index.
  auto back = json::from_text<opt::HeatmapEntry>(json::to_text(h));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, h);
}

// JSON has no way to write infinity or NaN, so both become null. The key stays in place, but the
// text no longer tells which of the two the value was.
TEST(OptResultEntry, AnInfiniteProfitFactorIsWrittenAsNull) {
  auto e = plain_entry();
  e.profit_factor = std::numeric_limits<double>::infinity();
  e.total_pnl = std::numeric_limits<double>::quiet_NaN();
  const auto text = json::to_text(e);
  EXPECT_NE(text.find(R"("profit_factor":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("total_pnl":null)"), std::string::npos) << text;
}

TEST(OptimizationResult, ARunWithoutPatternsOrAlignedStartLeavesThoseKeysOut) {
  opt::OptimizationResult r;
  r.total_combinations = 1;
  r.elapsed_ms = 15;
  r.execution_mode = "shared";
  r.elapsed_prepare_ms = 5;
  r.elapsed_eval_ms = 10;
  r.results = {plain_entry()};
  r.all_entries = {opt::HeatmapEntry{plain_entry()}};
  const auto text = json::to_text(r);
  // `cancelled` is written even when false, unlike the pattern lists and the aligned start, which
  // appear only when set.
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"total_combinations", "elapsed_ms", "execution_mode",
                                      "elapsed_prepare_ms", "elapsed_eval_ms", "results",
                                      "all_entries", "cancelled"}));
  // No other key or value in this record contains the word, so one search covers both pattern
  // lists and the index keys inside the rows.
  EXPECT_EQ(text.find("pattern"), std::string::npos) << text;
  // Matching two neighbouring members in one string checks their values and that nothing is
  // written between them.
  EXPECT_NE(text.find(R"("elapsed_ms":15,"execution_mode":"shared")"), std::string::npos);
  EXPECT_NE(text.find(R"("cancelled":false})"), std::string::npos) << text;
}

TEST(OptimizationResult, TriedPatternSetsAndTheAlignedStartAreWrittenInTableOrder) {
  opt::OptimizationResult r;
  r.execution_mode = "full";
  // Milliseconds are 128-bit in the record: a count past 64 bits still writes.
  r.elapsed_ms = static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) + 1;
  r.weekday_patterns = std::vector<std::vector<uint8_t>>{{0, 2}, {1}};
  r.timed_patterns = std::vector<std::string>{"09:05"};
  r.cancelled = true;
  r.aligned_start = "2024-01-04";
  const auto text = json::to_text(r);
  // The tried pattern lists go between all_entries and cancelled, and aligned_start comes last, so
  // the order differs from simply adding the optional keys at the end.
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"total_combinations", "elapsed_ms", "execution_mode",
                                      "elapsed_prepare_ms", "elapsed_eval_ms", "results",
                                      "all_entries", "weekday_patterns", "timed_patterns",
                                      "cancelled", "aligned_start"}));
  EXPECT_NE(text.find(R"("elapsed_ms":18446744073709551616)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weekday_patterns":[[0,2],[1]],"timed_patterns":["09:05"])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("aligned_start":"2024-01-04"})"), std::string::npos) << text;

  // An empty list of tried sets is still written: it was asked for.
  r.weekday_patterns->clear();
  EXPECT_NE(json::to_text(r).find(R"("weekday_patterns":[])"), std::string::npos);

  // Puts the two sets back, so the round trip below covers a nested list with content.
  r.weekday_patterns = std::vector<std::vector<uint8_t>>{{0, 2}, {1}};
  r.elapsed_ms = 40;
  auto back = json::from_text<opt::OptimizationResult>(json::to_text(r));
  ASSERT_TRUE(back) << back.error().text();
  // Compares whole records, so a field that is written but not read back, or the reverse, shows up
  // as a difference.
  EXPECT_EQ(*back, r);
}

// A request is written with all nine keys, including the pattern lists and weights this body never
// set, where a result would leave such keys out. Reading the text again must turn those back into
// absent values for the two records to be equal.
TEST(OptimizationRequest, WritesItsNineKeysAndReadsBack) {
  auto req = json::from_text<opt::OptimizationRequest>(
      body(R"("sort_metric":"Composite","weekday_patterns":[{"id":"w","days":[1]}])"));
  ASSERT_TRUE(req) << req.error().text();
  const auto text = json::to_text(*req);
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"base_params", "param_ranges", "sort_metric", "top_n",
                                      "time_filter_patterns", "entry_patterns", "weekday_patterns",
                                      "timed_patterns", "composite_weights"}));
  // The metric is written as its bare variant name, although reading also accepts an object such
  // as {"PnL":null}.
  EXPECT_NE(text.find(R"("sort_metric":"Composite")"), std::string::npos) << text;
  auto back = json::from_text<opt::OptimizationRequest>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *req);
}
