#include <oneapi/tbb/global_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../backtest_v2/fixtures.hpp"
#include "engine/backtest_v2/warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace fx = zu225_vavivavu::engine::backtest_v2::fixtures;
namespace json = zu225_vavivavu::platform::json;
using opt::OptimizationRequest;
using opt::OptimizationResult;

namespace {

// The optimisation request read from JSON members beside `base_params`.
OptimizationRequest opt_request(const bt::BacktestRequest& base, const std::string& members) {
  const std::string text = R"({"base_params":)" + json::to_text(base) + "," + members + "}";
  auto read = json::from_text<OptimizationRequest>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? *read : OptimizationRequest{};
}

bt::BacktestRunContext context_of(const bt::BacktestRequest& request) {
  bt::BacktestRunContext c{fx::minutes(), request};
  c.bars_1m = fx::minutes();
  return c;
}

// run_optimization() on the 1-minute fixture with the base as the context's
// request, the stderr lines swallowed.
OptimizationResult optimise(const OptimizationRequest& request,
                            std::atomic<uint64_t>* completed = nullptr,
                            const std::atomic<bool>* cancel = nullptr, std::string* log = nullptr) {
  const bt::BacktestRunContext context = context_of(request.base_params);
  ::testing::internal::CaptureStderr();
  OptimizationResult out = opt::run_optimization(request, context, completed, cancel);
  const std::string written = ::testing::internal::GetCapturedStderr();
  if (log) *log = written;
  return out;
}

// The stats_all of one whole backtest of `candidate`.
opt::TradeStatistics backtest(const bt::BacktestRequest& candidate) {
  ::testing::internal::CaptureStderr();
  const auto result = bt::run_with_context(context_of(candidate));
  ::testing::internal::GetCapturedStderr();
  return result.stats_all;
}

// The stats_all of `candidate` run on data shared with it, as the shared
// path runs its items.
opt::TradeStatistics shared_run(const bt::BacktestRequest& candidate) {
  ::testing::internal::CaptureStderr();
  const bt::BacktestRunContext context = context_of(candidate);
  const bt::SharedBacktestData shared = bt::prepare_shared_data(context);
  const auto result = bt::run_with_shared_data(shared, candidate);
  ::testing::internal::GetCapturedStderr();
  return result.stats_all;
}

std::string rows_text(const OptimizationResult& r) {
  return json::to_text(r.results) + json::to_text(r.all_entries);
}

const std::string kStopTarget =
    R"("param_ranges":[{"name":"stop_loss","from":50,"to":150,"step":50},)"
    R"({"name":"target_profit","from":100,"to":300,"step":100}])";

}  // namespace

TEST(RunOptimization, ExitRangesRunOnSharedDataWithTheWholeBacktestsResults) {
  const bt::BacktestRequest base = fx::request(R"("stop_loss":100)");
  // A weekday list that de-duplicates to nothing does not force the full path.
  const OptimizationRequest req =
      opt_request(base, kStopTarget + R"(,"weekday_patterns":[{"id":"w","days":[7,9]}])");
  std::atomic<uint64_t> completed{0};
  std::string log;
  const OptimizationResult r = optimise(req, &completed, nullptr, &log);
  EXPECT_EQ(log.rfind("[OPT] shared path: prepare=", 0), 0u) << log;
  EXPECT_NE(log.find("ms, combos=9 patterns=1\n"), std::string::npos) << log;
  EXPECT_EQ(r.execution_mode, "shared");
  EXPECT_EQ(r.total_combinations, 9u);
  EXPECT_EQ(completed.load(), 9u);
  EXPECT_FALSE(r.weekday_patterns);
  EXPECT_EQ(r.elapsed_eval_ms + r.elapsed_prepare_ms, r.elapsed_ms);
  ASSERT_EQ(r.all_entries.size(), 9u);
  for (const opt::HeatmapEntry& row : r.all_entries) {
    bt::BacktestRequest candidate = base;
    candidate.stop_loss = row.params.at("stop_loss");
    candidate.target_profit = row.params.at("target_profit");
    const opt::TradeStatistics s = backtest(candidate);
    EXPECT_EQ(row.total_pnl, s.total_pnl)
        << candidate.stop_loss.value() << " " << candidate.target_profit;
    EXPECT_EQ(row.total_trades, s.total_trades);
    EXPECT_FALSE(row.time_filter_pattern);
  }

  // Two time-filter patterns: still shared, 2N rows, each the backtest with
  // that pattern's filter (an empty list runs without one).
  bt::BacktestRequest filtered = base;
  filtered.entry_time_filter_mode = "exclude";
  filtered.entry_time_filters = std::vector<opt::TimeRange>{{"09:00", "12:00"}};
  const OptimizationRequest two = opt_request(
      filtered, kStopTarget + R"(,"time_filter_patterns":[)"
                              R"({"mode":"only","filters":[{"from":"09:00","to":"10:30"},)"
                              R"({"from":"bad","to":"11:00"}]},{"mode":"only","filters":[]}])");
  const OptimizationResult t = optimise(two, nullptr, nullptr, &log);
  EXPECT_NE(log.find("ms, combos=9 patterns=2\n"), std::string::npos) << log;
  EXPECT_EQ(t.execution_mode, "shared");
  EXPECT_EQ(t.total_combinations, 18u);
  ASSERT_EQ(t.all_entries.size(), 18u);
  std::set<std::vector<double>> cases;
  for (const opt::HeatmapEntry& row : t.all_entries) {
    ASSERT_TRUE(row.time_filter_pattern);
    ASSERT_LT(*row.time_filter_pattern, 2u);
    cases.insert({row.params.at("stop_loss"), row.params.at("target_profit"),
                  static_cast<double>(*row.time_filter_pattern)});
    bt::BacktestRequest candidate = filtered;
    candidate.stop_loss = row.params.at("stop_loss");
    candidate.target_profit = row.params.at("target_profit");
    if (*row.time_filter_pattern == 0) {
      candidate.entry_time_filter_mode = "only";
      candidate.entry_time_filters = std::vector<opt::TimeRange>{{"09:00", "10:30"}};
    } else {
      candidate.entry_time_filter_mode.reset();
      candidate.entry_time_filters.reset();
    }
    EXPECT_EQ(row.total_pnl, backtest(candidate).total_pnl) << *row.time_filter_pattern;
  }
  EXPECT_EQ(cases.size(), 18u);

  // The fixture trades, and the settings change the outcome.
  std::set<double> pnls;
  for (const opt::HeatmapEntry& row : r.all_entries) pnls.insert(row.total_pnl);
  EXPECT_GT(pnls.size(), 3u);
  EXPECT_GT(r.all_entries.back().total_trades, 0u);
  std::set<uint64_t> trades_by_pattern[2];
  for (const opt::HeatmapEntry& row : t.all_entries) {
    trades_by_pattern[*row.time_filter_pattern].insert(row.total_trades);
  }
  EXPECT_NE(trades_by_pattern[0], trades_by_pattern[1]);
}

// The shared path ranks on the whole backtest's figures whichever way its
// trades are made: on the parent bars alone (where no trade detail or text
// is written), with the filters that read the entry's text, split into units
// there, or on 1-minute bars.
TEST(RunOptimization, SharedRowsHoldTheWholeBacktestsFiguresOnEveryTradePath) {
  struct Case {
    const char* name;
    std::string members;
  };
  const Case cases[] = {
      {"parent bars", R"("stop_loss":100,"intrabar_precision":false)"},
      {"parent bars, reverse off", R"("stop_loss":100,"intrabar_precision":false,)"
                                   R"("use_reverse_signal":false,"time_expire_bars":12)"},
      {"parent bars, clock exit and signal-bar stop",
       R"("stop_loss":100,"intrabar_precision":false,"time_of_day_exit":"14:30",)"
       R"("signal_bar_stop_offset":-5)"},
      {"parent bars, entry filters and clock exit",
       R"("stop_loss":100,"intrabar_precision":false,"entry_time_filter_mode":"exclude",)"
       R"("entry_time_filters":[{"from":"09:00","to":"11:00"}],"entry_weekday_filter":[1,2,3,4],)"
       R"("time_of_day_exit":"14:30")"},
      {"parent bars, split",
       R"("stop_loss":100,"intrabar_precision":false,)"
       R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":500}]})"},
      {"1-minute bars", R"("stop_loss":100,"entry_execution":2)"},
  };
  for (const Case& c : cases) {
    const bt::BacktestRequest base = fx::request(c.members);
    const OptimizationResult r = optimise(opt_request(base, kStopTarget));
    EXPECT_EQ(r.execution_mode, "shared") << c.name;
    ASSERT_EQ(r.all_entries.size(), 9u) << c.name;
    std::set<double> pnls;
    for (const opt::HeatmapEntry& row : r.all_entries) {
      bt::BacktestRequest candidate = base;
      candidate.stop_loss = row.params.at("stop_loss");
      candidate.target_profit = row.params.at("target_profit");
      const opt::TradeStatistics s = backtest(candidate);
      const std::string at = std::string(c.name) + " " + std::to_string(*candidate.stop_loss) +
                             " " + std::to_string(candidate.target_profit);
      EXPECT_EQ(row.total_pnl, s.total_pnl) << at;
      EXPECT_EQ(row.total_trades, s.total_trades) << at;
      EXPECT_EQ(row.win_rate, s.win_rate) << at;
      EXPECT_EQ(row.profit_factor, s.profit_factor) << at;
      EXPECT_EQ(row.max_drawdown, s.max_drawdown) << at;
      pnls.insert(row.total_pnl);
    }
    // The fixture trades on every path, and the settings change the outcome.
    EXPECT_GT(pnls.size(), 2u) << c.name;
  }
}

// Split positions under every reverse-signal mode and a few exit settings,
// on 1-minute bars and on the parent bars alone: every row is the plain
// backtest of its values. Under "technical_filtered" a split position takes
// the full path, as the shared runs screen the signals that may reverse a
// unit where the backtest does not. The filter turns away signals that come
// while a unit is still open, so that on 1-minute bars the screened runs
// trade otherwise for the cases marked `screened_apart`: held to their
// backtests, their rows would fail on the shared path.
TEST(RunOptimization, SplitPositionRowsAreTheirBacktestsUnderEveryReverseMode) {
  const std::string sma =
      fx::filters({fx::condition("sma", R"({"period1":5,"period2":25})", "above")});
  struct Exit {
    const char* name;
    std::string members;
    bool split;
    bool screened_apart;
  };
  const Exit exits[] = {
      {"one position", R"("stop_loss":100)", false, false},
      {"two units",
       R"("stop_loss":100,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600}]})",
       true, true},
      // The second unit outlives the first by far: only an opposite signal
      // ends it early.
      {"two units, the second held wide",
       R"("stop_loss":100,"multi_unit":{"num_units":2,)"
       R"("unit_rules":[{"target_profit":1500,"stop_loss":600}]})",
       true, true},
      {"three units, exit band, night exit",
       R"("stop_loss":100,"exit_hl_band_length":10,"multi_unit":{"num_units":3,)"
       R"("unit_rules":[{"target_profit":500},{"stop_loss":150,"session_exit_night":true}]})",
       true, false},
  };
  const std::string modes[] = {"", R"(,"reverse_signal_mode":"signal_only")",
                               R"(,"reverse_signal_mode":"technical_filtered")"};
  for (const bool intrabar : {true, false}) {
    for (const Exit& exit : exits) {
      for (const std::string& mode : modes) {
        const std::string members =
            exit.members + "," + sma + mode + (intrabar ? "" : R"(,"intrabar_precision":false)");
        SCOPED_TRACE(members);
        const bt::BacktestRequest base = fx::request(members);
        std::string log;
        const OptimizationResult r = optimise(opt_request(base, kStopTarget), nullptr, nullptr, &log);
        const bool full = exit.split && mode.find("technical_filtered") != std::string::npos;
        EXPECT_EQ(r.execution_mode, full ? "full" : "shared");
        // The log says why the full path was taken.
        EXPECT_EQ(log.rfind(full ? "[OPT] full path (split positions under technical_filtered), "
                                   "combos=9 tf=1 entry=1 weekday=1 timed=1\n"
                                 : "[OPT] shared path: ",
                            0),
                  0u)
            << log;
        ASSERT_EQ(r.all_entries.size(), 9u);
        size_t screened_rows_apart = 0;
        for (const opt::HeatmapEntry& row : r.all_entries) {
          bt::BacktestRequest candidate = base;
          candidate.stop_loss = row.params.at("stop_loss");
          candidate.target_profit = row.params.at("target_profit");
          const opt::TradeStatistics s = backtest(candidate);
          const std::string at =
              std::to_string(*candidate.stop_loss) + " " + std::to_string(candidate.target_profit);
          EXPECT_EQ(row.total_pnl, s.total_pnl) << at;
          EXPECT_EQ(row.total_trades, s.total_trades) << at;
          EXPECT_EQ(row.win_rate, s.win_rate) << at;
          EXPECT_EQ(row.profit_factor, s.profit_factor) << at;
          EXPECT_EQ(row.max_drawdown, s.max_drawdown) << at;
          EXPECT_GT(row.total_trades, 0u) << at;
          if (full && intrabar && exit.screened_apart) {
            const opt::TradeStatistics screened = shared_run(candidate);
            if (screened.total_pnl != s.total_pnl || screened.total_trades != s.total_trades) {
              ++screened_rows_apart;
            }
          }
        }
        // The fixture shows the fault the full path mends: rows of the
        // screened runs no backtest gives.
        if (full && intrabar && exit.screened_apart) {
          EXPECT_GT(screened_rows_apart, 0u);
        }
      }
    }
  }
}

// The four days' 1-second bars, of which the fixture's minutes are the
// exact summary: a minute's high and low come at seconds of their own. With
// `every_third_minute_missing`, the minutes whose number is a multiple of
// three have none, as where a file's seconds have holes.
bt::Bars1sSource fixture_seconds_of(bool every_third_minute_missing) {
  std::vector<b1s::Bar1s> seconds;
  for (const zu225_vavivavu::models::market_data::OhlcBar& b :
       zu225_vavivavu::testing::synthetic_bars::second_bars({})) {
    b1s::Bar1s s;
    s.datetime_i = b1s::utc_ts_to_datetime_i14(
        zu225_vavivavu::platform::civil_time::to_unix_seconds(b.datetime));
    if (every_third_minute_missing && (s.datetime_i / 100) % 3 == 0) continue;
    s.open = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.open);
    s.high = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.high);
    s.low = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.low);
    s.close = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.close);
    seconds.push_back(s);
  }
  auto built = bt::Bars1sSource::from_bars(std::move(seconds));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// A grid over 1-second bars ranks on the figures of the whole backtest of
// each candidate on both of its paths, with stops and targets near enough
// that both fall in one minute and the seconds decide between them, or exit
// the entry minute on its seconds; and farther ones, which most minutes
// settle alone. Over seconds with holes, a minute without any is decided on
// its own prices.
TEST(RunOptimization, RowsOverSecondsHoldTheWholeBacktestsFiguresOnBothPaths) {
  const std::string near = R"("param_ranges":[{"name":"stop_loss","from":10,"to":30,"step":10},)"
                           R"({"name":"target_profit","from":10,"to":50,"step":20})";
  const std::string far = R"("param_ranges":[{"name":"stop_loss","from":30,"to":90,"step":30},)"
                          R"({"name":"target_profit","from":60,"to":180,"step":60})";
  struct Case {
    const char* name;
    std::string members;
    uint32_t timeframe;
    const std::string* ranges;
    bool holes;
  };
  const Case cases[] = {
      {"timeframe 1", R"("stop_loss":20)", 1, &near, false},
      {"timeframe 1, reverse off", R"("stop_loss":20,"use_reverse_signal":false)", 1, &near, false},
      {"timeframe 1, at the close", R"("stop_loss":20,"entry_execution":2)", 1, &near, false},
      {"timeframe 5", R"("stop_loss":20)", 5, &near, false},
      {"timeframe 1, far levels", R"("stop_loss":20)", 1, &far, false},
      {"timeframe 1, holes", R"("stop_loss":20)", 1, &near, true},
      {"timeframe 1, far levels, holes", R"("stop_loss":20)", 1, &far, true},
      {"timeframe 5, holes", R"("stop_loss":20)", 5, &near, true},
  };
  const bt::Bars1sSource complete = fixture_seconds_of(false);
  const bt::Bars1sSource holed = fixture_seconds_of(true);
  ASSERT_LT(holed.count, complete.count);
  bool both_in_one_minute = false;
  bool in_the_entry_minute = false;
  for (const Case& c : cases) {
    const bt::Bars1sSource& seconds = c.holes ? holed : complete;
    const auto context_with_seconds = [&seconds](const bt::BacktestRequest& request) {
      bt::BacktestRunContext context = context_of(request);
      context.source_1s = &seconds;
      return context;
    };
    const bt::BacktestRequest base = fx::request(c.members, c.timeframe);
    const auto run = [&](const std::string& ranges) {
      const OptimizationRequest req = opt_request(base, ranges + "]");
      ::testing::internal::CaptureStderr();
      OptimizationResult r = opt::run_optimization(req, context_with_seconds(base));
      ::testing::internal::GetCapturedStderr();
      return r;
    };
    const OptimizationResult shared = run(*c.ranges);
    const OptimizationResult full = run(*c.ranges + R"(,{"name":"hl_band_length","from":20,)"
                                                    R"("to":20,"step":1})");
    EXPECT_EQ(shared.execution_mode, "shared") << c.name;
    EXPECT_EQ(full.execution_mode, "full") << c.name;
    ASSERT_EQ(shared.all_entries.size(), 9u) << c.name;
    ASSERT_EQ(full.all_entries.size(), 9u) << c.name;
    std::set<double> pnls;
    for (size_t i = 0; i < shared.all_entries.size(); ++i) {
      const opt::HeatmapEntry& row = shared.all_entries[i];
      const opt::HeatmapEntry& whole = full.all_entries[i];
      bt::BacktestRequest candidate = base;
      candidate.stop_loss = row.params.at("stop_loss");
      candidate.target_profit = row.params.at("target_profit");
      ::testing::internal::CaptureStderr();
      const bt::BacktestResult result = bt::run_with_context(context_with_seconds(candidate));
      ::testing::internal::GetCapturedStderr();
      const opt::TradeStatistics& s = result.stats_all;
      const std::string at = std::string(c.name) + " " + std::to_string(*candidate.stop_loss) +
                             " " + std::to_string(candidate.target_profit);
      EXPECT_EQ(whole.params.at("stop_loss"), *candidate.stop_loss) << at;
      EXPECT_EQ(whole.params.at("target_profit"), candidate.target_profit) << at;
      for (const opt::HeatmapEntry* r : {&row, &whole}) {
        EXPECT_EQ(r->total_pnl, s.total_pnl) << at;
        EXPECT_EQ(r->total_trades, s.total_trades) << at;
        EXPECT_EQ(r->win_rate, s.win_rate) << at;
        EXPECT_EQ(r->profit_factor, s.profit_factor) << at;
        EXPECT_EQ(r->max_drawdown, s.max_drawdown) << at;
      }
      pnls.insert(row.total_pnl);
      // An exit to the second on a later minute than the entry's: the
      // seconds ordered levels the minute touched together; on the entry's
      // own minute: its seconds after the entry's exited.
      for (const bt::TradeDetail& t : result.trades) {
        if (t.exit_datetime.view().size() != 19) continue;
        const bool own_minute =
            t.exit_datetime.view().substr(0, 16) == t.entry_datetime.view().substr(0, 16);
        (own_minute ? in_the_entry_minute : both_in_one_minute) = true;
      }
    }
    EXPECT_GT(pnls.size(), 2u) << c.name;
  }
  EXPECT_TRUE(both_in_one_minute);
  EXPECT_TRUE(in_the_entry_minute);
}

TEST(RunOptimization, FullPathRowsAreTheWholeBacktestsOfTheirCandidates) {
  const bt::BacktestRequest base = fx::request(R"("stop_loss":100)");
  const OptimizationRequest req =
      opt_request(base, R"("param_ranges":[{"name":"pb_length","from":5,"to":7,"step":1},)"
                        R"({"name":"target_profit","from":100,"to":300,"step":200}],"top_n":4)");
  std::atomic<uint64_t> completed{0};
  std::string log;
  const OptimizationResult r = optimise(req, &completed, nullptr, &log);
  EXPECT_EQ(log.rfind("[OPT] full path (signal-affecting params), combos=6 tf=1 entry=1 "
                      "weekday=1 timed=1\n",
                      0),
            0u)
      << log;
  EXPECT_EQ(r.execution_mode, "full");
  EXPECT_EQ(r.elapsed_prepare_ms, 0u);
  EXPECT_EQ(r.elapsed_eval_ms, r.elapsed_ms);
  EXPECT_EQ(r.total_combinations, 6u);
  EXPECT_EQ(completed.load(), 6u);
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.aligned_start);
  ASSERT_EQ(r.all_entries.size(), 6u);
  ASSERT_EQ(r.results.size(), 4u);

  std::set<std::pair<double, double>> seen;
  double previous = std::numeric_limits<double>::infinity();
  for (const opt::HeatmapEntry& row : r.all_entries) {
    const double pb = row.params.at("pb_length");
    const double target = row.params.at("target_profit");
    seen.emplace(pb, target);
    bt::BacktestRequest candidate = base;
    candidate.pb_length = static_cast<uint64_t>(pb);
    candidate.target_profit = target;
    const opt::TradeStatistics s = backtest(candidate);
    EXPECT_EQ(row.total_pnl, s.total_pnl) << pb << " " << target;
    EXPECT_EQ(row.total_trades, s.total_trades);
    EXPECT_LE(row.total_pnl, previous);
    previous = row.total_pnl;
    EXPECT_FALSE(row.time_filter_pattern || row.entry_pattern || row.weekday_pattern ||
                 row.timed_pattern);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(RunOptimization, PatternListsCrossTheGridInNestingOrder) {
  const bt::BacktestRequest base =
      fx::request(R"("stop_loss":100,"pullback_confirm_bars":1,"pullback_offset":5.0)");
  // Entry codes 1 and 13 over three combinations; the IR pullback runs with
  // its fixed confirmation.
  const OptimizationRequest req = opt_request(
      base, R"("param_ranges":[{"name":"hl_band_length","from":10,"to":30,"step":10}],)"
            R"("entry_patterns":[{"id":"a","entry_signal":1,"ir_start":"09:00","ir_end":"09:30"},)"
            R"({"id":"b","entry_signal":13,"ir_start":"09:00","ir_end":"09:15"}],)"
            R"("weekday_patterns":[{"id":"w","days":[9]}])");
  const OptimizationResult r = optimise(req);
  EXPECT_EQ(r.execution_mode, "full");
  EXPECT_EQ(r.total_combinations, 6u);
  EXPECT_FALSE(r.weekday_patterns);
  ASSERT_EQ(r.all_entries.size(), 6u);
  for (const opt::HeatmapEntry& row : r.all_entries) {
    ASSERT_TRUE(row.entry_pattern);
    EXPECT_FALSE(row.weekday_pattern);
    bt::BacktestRequest candidate = base;
    candidate.hl_band_length = static_cast<uint64_t>(row.params.at("hl_band_length"));
    const auto& p = (*req.entry_patterns)[*row.entry_pattern];
    candidate.entry_signal = p.entry_signal;
    candidate.ir_start = p.ir_start;
    candidate.ir_end = p.ir_end;
    if (p.entry_signal == 13) {
      candidate.pullback_confirm_bars = 3;
      candidate.pullback_offset = 0.0;
    }
    EXPECT_EQ(row.total_pnl, backtest(candidate).total_pnl) << *row.entry_pattern;
  }

  // Weekday sets and times as well: 3 × 2 × 2 × 2 items, indexes into the
  // de-duplicated lists the result reports.
  const OptimizationRequest crossed = opt_request(
      base, R"("param_ranges":[{"name":"hl_band_length","from":10,"to":30,"step":10}],)"
            R"("time_filter_patterns":[{"mode":"only","filters":[{"from":"09:00","to":"11:00"}]},)"
            R"({"mode":"exclude","filters":[]}],)"
            R"("weekday_patterns":[{"id":"a","days":[1,0]},{"id":"b","days":[0,1]},)"
            R"({"id":"c","days":[2]}],)"
            R"("timed_patterns":[{"id":"x","time":" 09:05"},{"id":"y","time":"10:00"}])");
  const OptimizationResult c = optimise(crossed);
  EXPECT_EQ(c.total_combinations, 24u);
  EXPECT_EQ(c.weekday_patterns, (std::vector<std::vector<uint8_t>>{{0, 1}, {2}}));
  EXPECT_EQ(c.timed_patterns, (std::vector<std::string>{"09:05", "10:00"}));
  std::set<std::vector<uint64_t>> cases;
  for (const opt::HeatmapEntry& row : c.all_entries) {
    ASSERT_TRUE(row.time_filter_pattern && row.weekday_pattern && row.timed_pattern);
    EXPECT_FALSE(row.entry_pattern);
    cases.insert({static_cast<uint64_t>(row.params.at("hl_band_length")), *row.time_filter_pattern,
                  *row.weekday_pattern, *row.timed_pattern});
  }
  EXPECT_EQ(cases.size(), 24u);
}

TEST(RunOptimization, APresentEmptyEntryListRunsNothing) {
  const OptimizationRequest req =
      opt_request(fx::request(), kStopTarget + R"(,"entry_patterns":[])");
  std::atomic<uint64_t> completed{0};
  const OptimizationResult r = optimise(req, &completed);
  EXPECT_EQ(r.execution_mode, "full");
  EXPECT_EQ(r.total_combinations, 0u);
  EXPECT_EQ(completed.load(), 0u);
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(r.all_entries.empty());
  EXPECT_FALSE(r.cancelled);
}

TEST(RunOptimization, OneThreadAndEightGiveTheSameRows) {
  const OptimizationRequest req = opt_request(
      fx::request(), R"("param_ranges":[{"name":"hl_band_length","from":5,"to":40,"step":5},)"
                     R"({"name":"stop_loss","from":50,"to":100,"step":50,"include_off":true}],)"
                     R"("sort_metric":"Composite","top_n":5)");
  const OptimizationRequest shared = opt_request(fx::request(), kStopTarget);
  std::string one;
  std::string one_shared;
  {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = rows_text(optimise(req));
    one_shared = rows_text(optimise(shared));
  }
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
  const OptimizationResult eight = optimise(req);
  EXPECT_EQ(eight.all_entries.size(), 24u);
  EXPECT_EQ(rows_text(eight), one);
  EXPECT_EQ(rows_text(optimise(shared)), one_shared);
}

TEST(RunOptimization, CancelledRunsReturnTheCancelledForm) {
  const bt::BacktestRequest base =
      fx::request(fx::filters({fx::condition("sma", R"({"period1":20})", "above")}));
  const std::string ranges =
      R"("param_ranges":[{"name":"hl_band_length","from":5,"to":200,"step":5},)"
      R"({"name":"stop_loss","from":50,"to":100,"step":50}],)"
      R"("time_filter_patterns":[{"mode":"only","filters":[]},{"mode":"only","filters":[]}])";
  const OptimizationRequest req = opt_request(base, ranges);
  const uint64_t n = 80;

  // Set before the run: nothing is evaluated, not even the aligned start.
  {
    std::atomic<uint64_t> completed{0};
    const std::atomic<bool> cancel{true};
    const OptimizationResult r = optimise(req, &completed, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.total_combinations, n);
    EXPECT_EQ(completed.load(), 0u);
    EXPECT_TRUE(r.results.empty());
    EXPECT_TRUE(r.all_entries.empty());
    EXPECT_FALSE(r.aligned_start);
    EXPECT_EQ(r.execution_mode, "full");

    const OptimizationResult s = optimise(opt_request(base, kStopTarget), &completed, &cancel);
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(s.execution_mode, "shared");
    EXPECT_EQ(s.total_combinations, 9u);
    EXPECT_TRUE(s.all_entries.empty());
    EXPECT_EQ(completed.load(), 0u);
  }

  // Set while items run, on one thread: the items already finished stay
  // counted, the rest are skipped.
  // Set by the thread that counts the third item, as a caller's flag would
  // be seen there.
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  std::atomic<uint64_t> completed{0};
  std::atomic<bool> cancel{false};
  const bt::BacktestRunContext context = context_of(req.base_params);
  ::testing::internal::CaptureStderr();
  const OptimizationResult r = opt::detail::run_optimization_counted(
      req, context, &completed, &cancel, [&cancel](uint64_t count) {
        if (count == 3) cancel.store(true);
      });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.total_combinations, n);
  EXPECT_EQ(completed.load(), 3u);
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(r.all_entries.empty());
  EXPECT_FALSE(r.aligned_start);
}

TEST(AlignedStart, TheLatestStartOverTheVariantsOfTheGrid) {
  const std::string sma = fx::condition("sma", R"({"period1":10})", "above");
  const std::string rsi = fx::condition("rsi", R"({"period1":3})", "above_value");
  const bt::BacktestRequest base = fx::request(fx::filters({rsi, sma}), 60);
  const bt::BacktestRunContext context = context_of(base);
  const auto start_with_period = [&](int period) {
    const bt::BacktestRequest probe = fx::request(
        fx::filters(
            {fx::condition("sma", "{\"period1\":" + std::to_string(period) + "}", "above")}),
        60);
    return bt::effective_start_for_context(context_of(probe));
  };
  const auto p5 = start_with_period(5);
  const auto p50 = start_with_period(50);
  ASSERT_TRUE(p5 && p50);
  ASSERT_LT(p5->effective_start, p50->effective_start) << "the fixture must tell them apart";

  const OptimizationRequest grid = opt_request(
      base, R"("param_ranges":[{"name":"filter.1.period1","from":5,"to":50,"step":5}])");
  EXPECT_EQ(opt::aligned_start_for_candidates(grid, context, nullptr), p50->effective_start);

  // Without a filter range: the base conditions alone (SMA 10 is the later).
  const OptimizationRequest plain = opt_request(base, kStopTarget);
  EXPECT_EQ(opt::aligned_start_for_candidates(plain, context, nullptr),
            start_with_period(10)->effective_start);

  // A requested start past every warm-up needs none; no filters give none; a
  // cancelled search gives none.
  bt::BacktestRequest late = base;
  late.start_date = "2024-11-08";
  EXPECT_FALSE(
      opt::aligned_start_for_candidates(opt_request(late, kStopTarget), context_of(late), nullptr));
  EXPECT_FALSE(
      opt::aligned_start_for_candidates(opt_request(fx::request(), kStopTarget), context, nullptr));
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(opt::aligned_start_for_candidates(grid, context, &cancel));

  // The run reports it, and full-path candidates start there.
  const OptimizationRequest full =
      opt_request(base, R"("param_ranges":[{"name":"filter.1.period1","from":5,"to":50,"step":5}],)"
                        R"("top_n":1)");
  const OptimizationResult r = optimise(full);
  EXPECT_EQ(r.execution_mode, "full");
  EXPECT_EQ(r.aligned_start, p50->effective_start);
  ASSERT_EQ(r.all_entries.size(), 10u);
  bt::BacktestRequest candidate = base;
  candidate.start_date = p50->effective_start;
  const double period = r.results[0].params.at("filter.1.period1");
  candidate.indicator_filters->conditions[1].params =
      json::Value(json::Object{{"period1", json::Value(static_cast<uint64_t>(period))}});
  EXPECT_EQ(r.results[0].total_pnl, backtest(candidate).total_pnl);
}
