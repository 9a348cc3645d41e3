// A 3 × 3 grid optimisation on both of its paths and a two-fold
// walk-forward over a year of synthetic bars, their ranked rows kept as
// golden results (timings left out); the grid also over higher-timeframe
// filters and over the indicator entry kind, and grids and a walk-forward
// over the 1-second bars of two weeks.

#include <gtest/gtest.h>

#include <string>

#include "../backtest_v2/golden.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/engine/local/wfo.hpp"

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace wfo = zu225_vavivavu::engine::local::wfo;
namespace json = zu225_vavivavu::platform::json;

namespace {

// One stored file belongs to each test below, which gathers its named texts in a list and passes
// the whole list to golden::check once, as its last step.
constexpr const char* kFile = "tests/engine/local/golden/optimisation.txt.gz";
constexpr const char* kFieldsFile = "tests/engine/local/golden/optimisation_fields.txt.gz";
constexpr const char* kFullFile = "tests/engine/local/golden/optimisation_full.txt.gz";
constexpr const char* kSecondsFile = "tests/engine/local/golden/optimisation_seconds.txt.gz";

// A complete JSON object, closing brace included, so it can only be pasted as the value of
// base_params. Extra keys for the base need field_base instead, which leaves room before its
// brace.
const std::string kBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
    R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
    R"("condition":"price_above"}],"logic":"and"}})";

// Higher-timeframe conditions (a PB trend among them) shared by every run.
const std::string kMtfBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
    R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
    R"("condition":"price_above"},{"indicator":"rsi","params":{"period1":14},)"
    R"("condition":"above_value","threshold":50,"threshold2":50,"timeframe":60},)"
    R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
    R"("sell_condition":"downtrend","timeframe":60}],"logic":"and"}})";

// The indicator entry kind with a higher-timeframe condition in its groups.
const std::string kSignalBase =
    R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
    R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31","entry_signal":4,)"
    R"("filter_groups":[{"logic":"and","indicators":[0,1]}],)"
    R"("indicator_filters":{"conditions":[{"indicator":"rsi","params":{"period1":14},)"
    R"("condition":"cross_up_value","threshold":50,"direction_aware":true},)"
    R"({"indicator":"ema","params":{"period1":20},"condition":"price_above",)"
    R"("direction_aware":true,"timeframe":60}],"logic":"and"}})";

// A bare member without enclosing braces, so it can follow a base in optimise() and callers can
// append further members after a comma. Stops 50, 100, 150 against targets 200, 400, 600 give the
// 9 combinations.
const std::string kGrid =
    R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
    R"({"name":"target_profit","from":200,"to":600,"step":200}])";

// Both bar fields take the same year of minutes. The timeframe cache is held by address, so
// golden::year_timeframes() has to return an object that outlives every context built here.
bt::BacktestRunContext context_of(const bt::BacktestRequest& request) {
  bt::BacktestRunContext c{golden::year_of_minutes(), request};
  c.bars_1m = golden::year_of_minutes();
  c.session_rows = golden::year_sessions();
  c.daily_bars = golden::year_daily();
  c.all_bars_1m = golden::year_of_minutes();
  c.timeframe_cache = &golden::year_timeframes();
  return c;
}

// Runs one grid and flattens its outcome to text: a first line with the path taken, the
// combination count and the aligned start, then the ranked rows, then the entries. Other fields of
// the result stay out, so only what is written here can change a golden. A request that does not
// parse marks the test failed and yields an empty text, since ASSERT cannot be used in a function
// that returns a value.
std::string optimise(const std::string& members, const std::string& base = kBase,
                     const bt::Bars1sSource* seconds = nullptr) {
  // Pastes the pieces into {"base_params":{...},"param_ranges":[...]}; `members` therefore must
  // not begin with a comma, as one is added here.
  auto request = json::from_text<opt::OptimizationRequest>(R"({"base_params":)" + base + "," +
                                                           members + "}");
  EXPECT_TRUE(request.has_value()) << members;
  if (!request) return {};
  bt::BacktestRunContext context = context_of(request->base_params);
  // Stays null unless the caller has 1-second bars to offer; only the seconds test does.
  context.source_1s = seconds;
  ::testing::internal::CaptureStderr();
  // Whatever the run writes to stderr is captured and dropped. gtest allows one capture at a time,
  // so no return may slip in between the capture and the matching Get call.
  const opt::OptimizationResult r = opt::run_optimization(*request, context);
  ::testing::internal::GetCapturedStderr();
  // The mode leads, followed by a space, because callers check the path with rfind("shared ", 0)
  // or rfind("full ", 0), which match only at position 0.
  return r.execution_mode + " " + std::to_string(r.total_combinations) + " " +
         json::to_text(r.aligned_start) + "\n" + json::to_text(r.results) + "\n" +
         json::to_text(r.all_entries);
}

// The base of the field grids: no indicator filter, a trailing stop and a
// time-of-day exit for the keys that switch or move them; `extra` members
// are added to it.
std::string field_base(const std::string& extra) {
  // `extra` lands just before the closing brace, so it is either empty or starts with a comma, as
  // in ,"entry_signal":6.
  return R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
         R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
         R"("trailing_start":200,"trailing_offset":100,"time_of_day_exit":"14:30")" +
         extra + "}";
}

// One range over a key, with its "off" value.
std::string one_range(const std::string& name, int from, int to, int step) {
  // Off counts as one more candidate: 50 to 150 by 50 makes four, namely off, 50, 100 and 150.
  return R"("param_ranges":[{"name":")" + name + R"(","from":)" + std::to_string(from) +
         R"(,"to":)" + std::to_string(to) + R"(,"step":)" + std::to_string(step) +
         R"(,"include_off":true}])";
}

std::string walk_forward() {
  // Each fold optimises over three months and tests on the next two, using the same 3 × 3 grid as
  // the first golden row.
  auto request = json::from_text<wfo::WfoRequest>(
      R"({"base_params":)" + kBase + "," + kGrid + R"(,"optimize_months":3,"test_months":2,"folds":2})");
  EXPECT_TRUE(request.has_value());
  if (!request) return {};
  const bt::BacktestRunContext context = context_of(request->base_params);
  ::testing::internal::CaptureStderr();
  const auto r = wfo::run_wfo(*request, context);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  // Checked apart from the golden text, so that a run with a fold too few fails with a plain count
  // and not just as a text difference.
  EXPECT_EQ(r->folds.size(), 2u);
  return json::to_text(r->folds) + "\n" + json::to_text(r->overall);
}

}  // namespace

TEST(GoldenOptimisation, RankedRowsStayByteIdentical) {
  golden::Results results;
  results.emplace_back("grid_3x3_shared", optimise(kGrid));
  // A range over a signal-side key (one value) sends the grid down the full path.
  results.emplace_back(
      "grid_3x3_full",
      optimise(R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
               R"({"name":"target_profit","from":200,"to":600,"step":200},)"
               R"({"name":"hl_band_length","from":20,"to":20,"step":1}])"));
  // The patterns are a sibling of param_ranges in the request, not part of the base, hence the
  // append to kGrid.
  results.emplace_back(
      "grid_3x3_time_patterns",
      optimise(kGrid + R"(,"time_filter_patterns":[{"mode":"only","filters":[)"
                       R"({"from":"09:00","to":"11:00"}]},{"mode":"exclude","filters":[)"
                       R"({"from":"16:30","to":"20:00"}]}])"));
  results.emplace_back("walk_forward_2_folds", walk_forward());
  // This row and the next keep the grid and swap only the base, so their differences from
  // grid_3x3_shared come from the base alone.
  results.emplace_back("grid_3x3_shared_mtf_filter", optimise(kGrid, kMtfBase));
  results.emplace_back("grid_3x3_shared_indicator_signal", optimise(kGrid, kSignalBase));
  golden::check(kFile, results);
}

// Every key the shared path takes, one grid each with its "off" value, with
// 1-minute data and without, and with a split position on both.
TEST(GoldenOptimisation, SharedPathFieldsStayByteIdentical) {
  struct Key {
    const char* name;
    int from, to, step;
  };
  // The switch keys run from 0 to 1, so with off added they have three candidates. For
  // time_of_day_exit, 0 clears the time and 1 keeps the 14:30 of the base. The unknown key is
  // there on purpose: it changes no setting and must not push the grid off the shared path.
  const Key keys[] = {
      {"stop_loss", 50, 150, 50},
      {"trailing_start", 100, 300, 100},
      {"trailing_offset", 50, 150, 50},
      {"signal_bar_stop_offset", 0, 20, 10},
      {"target_profit", 0, 400, 200},
      {"time_expire_bars", 10, 30, 10},
      {"exit_hl_band_length", 10, 30, 10},
      {"session_exit_day", 0, 1, 1},
      {"session_exit_night", 0, 1, 1},
      {"time_of_day_exit", 0, 1, 1},
      {"no_such_key", 1, 2, 1},
  };
  struct Base {
    const char* name;
    std::string extra;
  };
  // Four bases over eleven keys make 44 golden rows. In the split bases the unit rules override
  // exits for single units, while the range moves the value of the base.
  const Base bases[] = {
      {"intrabar", ""},
      {"no_intrabar", R"(,"intrabar_precision":false)"},
      {"multi_unit",
       R"(,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150,"session_exit_night":true}]})"},
      {"multi_unit_no_intrabar",
       R"(,"intrabar_precision":false,"multi_unit":{"num_units":2,"unit_rules":[)"
       R"({"target_profit":500},{"target_profit":900}]})"},
  };
  golden::Results results;
  for (const Base& base : bases) {
    for (const Key& key : keys) {
      const std::string text = optimise(one_range(key.name, key.from, key.to, key.step),
                                        field_base(base.extra));
      // Without this check a key that began to take the full path could go unnoticed by anyone who
      // refreshes the golden. It also catches the empty text of a failed parse.
      EXPECT_EQ(text.rfind("shared ", 0), 0u) << base.name << " " << key.name;
      results.emplace_back(std::string{base.name} + "_" + key.name, text);
    }
  }
  golden::check(kFieldsFile, results);
}

// The full path, where every candidate is a whole run: exit keys crossed with
// the keys that move the signals, the pattern kinds, split positions, runs
// without 1-minute data and a walk-forward whose folds take that path.
TEST(GoldenOptimisation, FullPathFieldsStayByteIdentical) {
  const std::string band = R"({"name":"hl_band_length","from":15,"to":20,"step":5})";
  // A single value equal to that of the base adds no combination, yet the key is one that moves
  // the signals, and that alone selects the full path.
  const std::string one_band = R"({"name":"hl_band_length","from":20,"to":20,"step":1})";
  const std::string stops =
      R"({"name":"stop_loss","from":50,"to":100,"step":50,"include_off":true})";
  // Two candidates, off and 1.
  const auto on_off = [](const std::string& name) {
    return R"({"name":")" + name + R"(","from":1,"to":1,"step":1,"include_off":true})";
  };
  // Joins the ranges with commas. Each range ends in a brace, so the text ends in '[' only before
  // the first one, which is how the first comma is skipped. The result is a bare member that can
  // be extended like kGrid.
  const auto ranges = [](std::initializer_list<std::string> list) {
    std::string out = R"("param_ranges":[)";
    for (const std::string& r : list) out += (out.back() == '[' ? "" : ",") + r;
    return out + "]";
  };
  // Five ranges of two candidates each, 32 whole runs.
  const std::string exit_grid =
      ranges({band, R"({"name":"trailing_start","from":200,"to":200,"step":1,"include_off":true})",
              on_off("session_exit_day"), on_off("time_of_day_exit"),
              R"({"name":"target_profit","from":300,"to":600,"step":300})"});
  // Two bands, three stops (off, 50, 100) and two session settings make 12 runs, kept small
  // because several bases repeat it.
  const std::string small_grid = ranges({band, stops, on_off("session_exit_night")});
  const std::string pb_base =
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":5,"start_date":"2023-01-01","end_date":"2023-12-31",)"
      R"("pb_enabled":true,"pb_length":7,"exit_hl_band_length":20,)"
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
      R"("condition":"price_above"}],"logic":"and"}})";
  // filter.0.period1 addresses the first entry of the conditions list, so pb_base has to keep its
  // sma condition at index 0. The grid holds 2 × 3 × 2 × 2 = 24 combinations, as
  // use_reverse_signal takes off, 0 and 1.
  const std::string signal_grid =
      ranges({R"({"name":"pb_length","from":5,"to":7,"step":2})",
              R"({"name":"use_reverse_signal","from":0,"to":1,"step":1,"include_off":true})",
              R"({"name":"filter.0.period1","from":30,"to":50,"step":20})",
              R"({"name":"exit_hl_band_length","from":10,"to":10,"step":1,"include_off":true})"});
  const std::string candle_grid =
      ranges({R"({"name":"candle_break_valid_bars","from":1,"to":3,"step":2})",
              R"({"name":"use_reverse_signal","from":1,"to":1,"step":1,"include_off":true})",
              stops});
  const std::string entry_patterns =
      R"(,"entry_patterns":[{"id":"a","entry_signal":3,"ir_start":"09:00","ir_end":"09:30"},)"
      R"({"id":"b","entry_signal":13,"ir_start":"09:00","ir_end":"10:00"},)"
      R"({"id":"c","entry_signal":1,"ir_start":"","ir_end":""}])";
  // Starts with a comma, like entry_patterns, because both are appended to the text that ranges()
  // returns.
  const std::string day_patterns =
      R"(,"timed_patterns":[{"id":"t1","time":"09:30"},{"id":"t2","time":"13:00"}],)"
      R"("weekday_patterns":[{"id":"w1","days":[0,1]},{"id":"w2","days":[2,3,4]}],)"
      R"("time_filter_patterns":[{"mode":"only","filters":[{"from":"09:00","to":"11:00"}]},)"
      R"({"mode":"exclude","filters":[]}])";

  golden::Results results;
  // Runs a grid, insists on the full path and files the text under `name`. Rows are added in call
  // order.
  const auto full = [&](const std::string& name, const std::string& members,
                        const std::string& base) {
    const std::string text = optimise(members, base);
    EXPECT_EQ(text.rfind("full ", 0), 0u) << name;
    results.emplace_back(name, text);
  };
  full("exits_with_band", exit_grid, field_base(""));
  full("exits_with_band_no_intrabar", small_grid, field_base(R"(,"intrabar_precision":false)"));
  full("exits_with_band_multi_unit", small_grid,
       field_base(R"(,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
                  R"({"stop_loss":150,"session_exit_night":true}]})"));
  full("signal_keys", signal_grid, pb_base);
  full("candle_break", candle_grid, field_base(R"(,"entry_signal":6)"));
  full("entry_patterns", ranges({one_band, stops, on_off("use_reverse_signal")}) + entry_patterns,
       kBase);
  // The stop range moves no signal, so here the full path has to follow from the rest of the
  // request and not from a range.
  full("timed_weekday_time_patterns", ranges({stops}) + day_patterns,
       field_base(R"(,"entry_signal":7,"timed_entry_time":"10:00")"));
  // The one-value band moves this base to the full path; the first test runs it with exit keys
  // only.
  full("indicator_signal", ranges({one_band, stops}), kSignalBase);

  // The walk-forward text carries no mode, so the path cannot be asserted here. It rests on the
  // band range being in the grid.
  auto request = json::from_text<wfo::WfoRequest>(
      R"({"base_params":)" + kBase + "," + ranges({band, stops}) +
      R"(,"optimize_months":3,"test_months":2,"folds":2})");
  ASSERT_TRUE(request.has_value());
  ::testing::internal::CaptureStderr();
  const auto walked = wfo::run_wfo(*request, context_of(request->base_params));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->folds.size(), 2u);
  results.emplace_back("walk_forward_full_path",
                       json::to_text(walked->folds) + "\n" + json::to_text(walked->overall));
  golden::check(kFullFile, results);
}

// Grids over the two weeks that have 1-second bars, with stops and targets
// near enough for both to fall in one minute, on the paths a grid over
// seconds takes: every trade its own walk at timeframe 1 and 5, without
// reverse signals, with screened reverse signals, entries at the close,
// time-filter patterns, a trailing stop and a split position; and a
// walk-forward whose folds reach into those weeks.
TEST(GoldenOptimisation, GridsOverSecondsStayByteIdentical) {
  // Dates are limited to 6 to 17 March 2023, the window the seconds cover. `extra` follows the
  // same comma rule as in field_base.
  const auto base = [](int timeframe, const std::string& extra) {
    return R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
           R"("timeframe_minutes":)" +
           std::to_string(timeframe) +
           R"(,"start_date":"2023-03-06","end_date":"2023-03-17")" + extra + "}";
  };
  // Stops of 10, 20, 30 and targets of 10, 30, 50, against 50 to 150 and 100 to 500 in the wide
  // grid.
  const std::string near =
      R"("param_ranges":[{"name":"stop_loss","from":10,"to":30,"step":10},)"
      R"({"name":"target_profit","from":10,"to":50,"step":20}])";
  const std::string wide =
      R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
      R"({"name":"target_profit","from":100,"to":500,"step":200}])";
  struct Case {
    const char* name;
    std::string members;
    std::string base;
  };
  // The technical_filtered case is the one that adds an indicator condition to its base, and the
  // trailing case replaces the stop and target grid with offsets off, 10, 20 and 30.
  const Case cases[] = {
      {"tf1_near", near, base(1, "")},
      {"tf1_wide", wide, base(1, "")},
      {"tf5_near", near, base(5, "")},
      {"tf1_near_reverse_off", near, base(1, R"(,"use_reverse_signal":false)")},
      {"tf1_near_technical_filtered", near,
       base(1, R"(,"reverse_signal_mode":"technical_filtered",)"
               R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
               R"("condition":"price_above"}],"logic":"and"})")},
      {"tf1_near_close", near, base(1, R"(,"entry_execution":2)")},
      {"tf1_near_time_patterns",
       near + R"(,"time_filter_patterns":[{"mode":"only","filters":[)"
              R"({"from":"09:00","to":"11:00"}]},{"mode":"exclude","filters":[]}])",
       base(1, "")},
      {"tf1_trailing", one_range("trailing_offset", 10, 30, 10),
       base(1, R"(,"trailing_start":20,"trailing_offset":10)")},
      {"tf1_multi_unit", near,
       base(1, R"(,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":60}]})")},
  };
  golden::Results results;
  for (const Case& c : cases) {
    // The source is passed by address and shared by the cases, so window_seconds() must return a
    // lasting object.
    const std::string text = optimise(c.members, c.base, &golden::window_seconds());
    EXPECT_EQ(text.rfind("shared ", 0), 0u) << c.name;
    results.emplace_back(std::string{"seconds_"} + c.name, text);
  }

  // The base spans January to May instead of the two weeks, because one fold alone needs three
  // months to optimise and one to test.
  auto request = json::from_text<wfo::WfoRequest>(
      R"({"base_params":{"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":1,"start_date":"2023-01-01","end_date":"2023-05-31"},)" +
      near + R"(,"optimize_months":3,"test_months":1,"folds":2})");
  ASSERT_TRUE(request.has_value());
  bt::BacktestRunContext context = context_of(request->base_params);
  // Has to be set before run_wfo, as context_of leaves the 1-second source alone.
  context.source_1s = &golden::window_seconds();
  ::testing::internal::CaptureStderr();
  const auto walked = wfo::run_wfo(*request, context);
  ::testing::internal::GetCapturedStderr();
  // Stops the test before `walked` is dereferenced, and prints the error the run returned.
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(walked->folds.size(), 2u);
  results.emplace_back("seconds_walk_forward",
                       json::to_text(walked->folds) + "\n" + json::to_text(walked->overall));
  golden::check(kSecondsFile, results);
}
