/*
 * Runs a walk-forward test: the date range is cut into folds, each fold optimizes on its training
 * months, and the best combination is then run on the test months that follow. run_wfo hands over
 * to detail::run_wfo_counted, which plans the folds, runs them in order and collects one record
 * per fold for summarize. Planned periods end on the first day after them; end_date_str turns that
 * into the last day inside for the run requests, while period_days works with the planned end. A
 * cancelled run still returns the folds finished so far.
 */
#include "zu225_vavivavu/engine/local/wfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::local::wfo {

namespace {

namespace ct = platform::civil_time;
using models::backtest::entry_kind_of;
using models::backtest::EntryKind;
using platform::result::fail;
using platform::result::Result;

// ASCII digits after an optional sign, within the type's range.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s, bool allow_minus) {
  // Without allow_minus a leading '-' stays in the text and is refused below as a non-digit.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated towards the sign, so the most negative value reads too.
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t digit = c - '0';
    v = v * 10 + (negative ? -digit : digit);
    // Testing after each digit keeps v within the range of Int, so for the 32-bit types used here
    // the next v * 10 fits in int64_t. For int32_t, "2147483648" fails on its last digit, while
    // "-2147483648" is read.
    if (v > static_cast<int64_t>(std::numeric_limits<Int>::max()) ||
        v < static_cast<int64_t>(std::numeric_limits<Int>::min())) {
      return std::nullopt;
    }
  }
  return static_cast<Int>(v);
}

// Months counted on one line, with January as 0 within its year: 2024-03 gives 2024 * 12 + 2 =
// 24290. Adding months is then plain addition, and plan_text turns the index back into a date.
int64_t month_index(const YearMonth& ym) {
  return static_cast<int64_t>(ym.year) * 12 + (static_cast<int64_t>(ym.month) - 1);
}

// Pads short years with zeros, so 987 becomes "0987"; a longer year is written in full.
std::string four_digits(int64_t year) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  return buf;
}

std::string two_digits(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

// The first day of month index `m`, "YYYY-MM-01".
std::string plan_text(int64_t m) {
  return four_digits(m / 12) + "-" + two_digits(static_cast<uint32_t>(m % 12 + 1)) + "-01";
}

// total_folds is the planned number, while the averages divide by the folds actually given, so the
// two differ after a cancellation. The win rate is a plain mean over folds, not weighted by
// trades.
WfoOverallSummary summarize(uint64_t planned, const std::vector<WfoFoldResult>& folds) {
  WfoOverallSummary s;
  s.total_folds = planned;
  uint64_t train_days = 0;
  uint64_t test_days = 0;
  double win_rates = 0;
  double profit_factors = 0;
  for (const auto& fold : folds) {
    s.oos_total_pnl += fold.test_pnl;
    s.oos_total_trades += fold.test_trades;
    s.is_total_pnl += fold.train_pnl;
    if (fold.test_pnl > 0) ++s.profitable_folds;
    win_rates += fold.test_win_rate;
    // A fold without a losing trade has no finite factor; it adds nothing.
    if (std::isfinite(fold.test_profit_factor)) profit_factors += fold.test_profit_factor;
    train_days += fold.train_days;
    test_days += fold.test_days;
  }
  if (!folds.empty()) {
    // A fold whose profit factor was skipped still counts in the divisor: factors of 2.0 and
    // infinity average to 1.0.
    const double m = static_cast<double>(folds.size());
    s.oos_avg_pnl_per_fold = s.oos_total_pnl / m;
    s.oos_avg_win_rate = win_rates / m;
    s.oos_avg_profit_factor = profit_factors / m;
  }
  // Worked out from the summed profits and days, not as a mean of the folds' own ratios, so longer
  // folds weigh more. A ratio that cannot be formed is stored as 0.
  s.oos_is_ratio =
      oos_is_ratio(s.oos_total_pnl, test_days, s.is_total_pnl, train_days).value_or(0.0);
  return s;
}

// Zero or less becomes 0 before the cast, because a negative count would turn into a huge unsigned
// number.
unsigned __int128 elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  return ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
}

// A null flag means the caller offers no way to cancel. Relaxed order is enough because only the
// flag's own value is read.
bool is_set(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

// Adds no line end; the callers put the newline in the text.
void log_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

std::string fold_of(uint64_t k, uint64_t n) {
  return std::to_string(k) + "/" + std::to_string(n);
}

ct::Date jst_date(const models::market_data::OhlcBar& bar) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime)).date;
}

// The context of a run over the same data with another request.
backtest_v2::BacktestRunContext with_request(const backtest_v2::BacktestRunContext& data,
                                             const BacktestRequest& request) {
  // A member left out of this list would take its default instead of the value in data, so a new
  // context field needs its own line here.
  return backtest_v2::BacktestRunContext{
      .bars = data.bars,
      .request = request,
      .bars_1m = data.bars_1m,
      .session_rows = data.session_rows,
      .precomputed = data.precomputed,
      .daily_bars = data.daily_bars,
      .all_bars_1m = data.all_bars_1m,
      .timeframe_cache = data.timeframe_cache,
      .source_1s = data.source_1s,
      .bars_at_timeframe = data.bars_at_timeframe,
  };
}

// Works on a copy, so the base keeps its full date range for the next fold. Debug output and
// charts are switched off because the fold loop reads only statistics and the effective start from
// these runs.
BacktestRequest windowed(const BacktestRequest& base, std::string start, std::string end) {
  BacktestRequest out = base;
  out.start_date = std::move(start);
  out.end_date = std::move(end);
  out.debug = false;
  out.include_chart = false;
  return out;
}

// The best combination written into the base: each named value, or off.
BacktestRequest apply_best(const BacktestRequest& base, const optimizer::OptResultEntry& best) {
  // Each ParamPair points at a ParamRange in this vector. It is filled completely before the first
  // address is taken, since growing it later could move the elements, and it has to live until
  // apply_params returns.
  std::vector<ParamRange> names;
  names.reserve(best.params.size());
  for (const auto& [name, value] : best.params) names.push_back(ParamRange{.name = name});
  optimizer::Combination pairs;
  pairs.reserve(names.size());
  size_t i = 0;
  // Walks best.params in the same order as the loop above, so names[i] belongs to the current
  // value.
  for (const auto& [name, value] : best.params) {
    // A name listed as off is passed without a value, whatever number params holds for it.
    const bool off =
        std::find(best.off_params.begin(), best.off_params.end(), name) != best.off_params.end();
    pairs.push_back(optimizer::ParamPair{&names[i++], off ? std::nullopt : std::optional(value)});
  }
  return optimizer::apply_params(base, pairs);
}

}  // namespace

// Refuses what the fold loop does not support: journal entries and ranges over filter periods. The
// dates and window lengths are not looked at here; run_wfo_counted and generate_folds report
// those.
Result<void> validate_wfo_request(const WfoRequest& request) {
  if (auto params = models::backtest::validate_backtest_params(request.base_params); !params) {
    return params;
  }
  // Without an entry signal transform yields an empty optional, which never equals a kind, so the
  // check passes.
  if (request.base_params.entry_signal.transform(entry_kind_of) == EntryKind::JournalEntries) {
    return fail("売買記録では期間分割検証（WFO）は使えません。");
  }
  for (const auto& range : request.param_ranges) {
    if (filter_param::is_filter_param_key(range.name)) {
      return fail("期間分割検証（WFO）はフィルター期間の最適化に対応していません: " + range.name);
    }
  }
  // The steps are checked before the combinations are counted. The limit is held against the grid
  // of a single fold; the number of folds is not multiplied in.
  if (auto steps = optimizer::check_range_steps(request.param_ranges); !steps) return steps;
  // Each fold runs the grid once, without patterns.
  return optimizer::check_evaluation_limit(optimizer::count_combinations(request.param_ranges),
                                           optimizer::kMaxEvaluations);
}

// Reads the year and month and ignores whatever follows a second '-', so "2024-03" and
// "2024-03-15" both give March 2024.
Result<YearMonth> parse_ym(std::string_view text) {
  // The first '-' ends the year, so a text that starts with '-' has an empty year and fails.
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return fail("invalid date format: " + std::string(text));
  const std::string_view year_text = text.substr(0, first);
  const std::string_view rest = text.substr(first + 1);
  // With no second '-' find returns npos, and substr then takes the whole rest.
  const std::string_view month_text = rest.substr(0, rest.find('-'));
  const auto year = parse_decimal<int32_t>(year_text, true);
  if (!year) return fail("invalid year: " + std::string(year_text));
  const auto month = parse_decimal<uint32_t>(month_text, false);
  if (!month) return fail("invalid month: " + std::string(month_text));
  if (*month < 1 || *month > 12) return fail("invalid month: " + std::to_string(*month));
  return YearMonth{*year, *month};
}

// Gives the last day of the month before the one named: "2024-03-01" becomes "2024-02-29" and
// "2024-01-01" becomes "2023-12-31". The day in the text plays no part, and a text that parse_ym
// refuses gives an empty string.
std::string end_date_str(std::string_view plan_text) {
  const auto ym = parse_ym(plan_text);
  if (!ym) return {};
  if (ym->month == 1) return four_digits(static_cast<int64_t>(ym->year) - 1) + "-12-31";
  const uint32_t month = ym->month - 1;
  return four_digits(ym->year) + "-" + two_digits(month) + "-" +
         two_digits(ct::days_in_month(ym->year, month));
}

// Counts the days from start up to but not including end, after narrowing both to the given
// bounds. 2024-01-01 to 2024-04-01 is 91 days; with a lower bound of 2024-01-10 it is 82. A period
// wholly outside the bounds gives 0, not an error.
Result<uint32_t> period_days(std::string_view start, std::string_view end,
                             std::optional<ct::Date> lower, std::optional<ct::Date> upper) {
  const auto from = ct::parse_date(start);
  if (!from) return fail("invalid date: " + std::string(start));
  const auto to = ct::parse_date(end);
  if (!to) return fail("invalid date: " + std::string(end));
  const ct::Date first = lower ? std::max(*from, *lower) : *from;
  const ct::Date last = upper ? std::min(*to, *upper) : *to;
  const int64_t days = ct::days_between(first, last);
  if (days <= 0) return 0u;
  return static_cast<uint32_t>(std::min<int64_t>(days, std::numeric_limits<uint32_t>::max()));
}

// Each fold starts test_months after the one before it, so the test periods follow each other
// without gap or overlap, while training periods overlap whenever they are longer than the test. A
// folds value of 0 keeps every fold that fits.
Result<std::vector<FoldPeriod>> generate_folds(std::string_view start, std::string_view end,
                                               uint32_t optimize_months, uint32_t test_months,
                                               uint32_t folds) {
  const auto from = parse_ym(start);
  if (!from) return fail(from.error());
  const auto to = parse_ym(end);
  if (!to) return fail(to.error());
  // Both end months count: 2023-01 to 2023-12 is 12 months. Reversed dates come out as 1 month and
  // fail the length check below.
  const int64_t months = std::max<int64_t>(0, month_index(*to) - month_index(*from)) + 1;
  const int64_t o = optimize_months;
  const int64_t t = test_months;
  if (o < 3) return fail("optimize_months must be >= 3");
  if (t == 0) return fail("test_months must be >= 1");
  if (months < o + t) {
    return fail("data period too short for WFO window: " + std::to_string(months) + "months < " +
                std::to_string(o + t) + "months (opt " + std::to_string(o) + " + test " +
                std::to_string(t) + ")");
  }
  // Offsets 0, T, 2T, ... while the fold still fits; only the kept ones are
  // written out.
  const int64_t count = (months - o - t) / t + 1;
  // When more folds fit than were asked for, the earliest are dropped. With 12 months from
  // 2023-01, 6 to optimize and 2 to test, count is (12 - 6 - 2) / 2 + 1 = 3; asking for 2 skips
  // one, and the first training period starts in 2023-03.
  const int64_t skipped = folds > 0 && count > folds ? count - folds : 0;
  std::vector<FoldPeriod> out;
  out.reserve(static_cast<size_t>(count - skipped));
  for (int64_t k = skipped; k < count; ++k) {
    const int64_t c = month_index(*from) + k * t;
    out.push_back(
        FoldPeriod{plan_text(c), plan_text(c + o), plan_text(c + o), plan_text(c + o + t)});
  }
  if (out.empty()) return fail("data period too short for requested folds");
  return out;
}

// Compares profit per day in percent: 300 over 30 test days against 2000 over 100 training days is
// 10 / 20 * 100 = 50. There is no ratio if either side has no days, or if the training profit is
// NaN or within 0.01 of zero, where the division would mean nothing.
std::optional<double> oos_is_ratio(double test_pnl, uint64_t test_days, double train_pnl,
                                   uint64_t train_days) {
  if (train_days == 0 || test_days == 0 || !(std::abs(train_pnl) > 0.01)) return std::nullopt;
  return (test_pnl / static_cast<double>(test_days)) /
         (train_pnl / static_cast<double>(train_days)) * 100.0;
}

// Keeps the planned number of folds beside the finished ones, so the reader can see how far the
// run got. Sums, the average profit per fold and the ratio still describe the finished part.
WfoResult build_cancelled_result(std::chrono::steady_clock::time_point started, uint64_t planned,
                                 std::vector<WfoFoldResult> finished) {
  WfoResult out;
  out.cancelled = true;
  out.total_folds = planned;
  out.overall = summarize(planned, finished);
  // Averages of rates over a part of the plan would read as the run's own.
  out.overall.oos_avg_win_rate = 0;
  out.overall.oos_avg_profit_factor = 0;
  // Moved only after summarize has read the folds.
  out.folds = std::move(finished);
  out.elapsed_ms = elapsed_ms_since(started);
  return out;
}

Result<WfoResult> run_wfo(const WfoRequest& request, const backtest_v2::BacktestRunContext& given,
                          std::atomic<uint64_t>* done, std::atomic<uint64_t>* total,
                          const std::atomic<bool>* cancel) {
  return detail::run_wfo_counted(request, given, done, total, cancel, {});
}

Result<WfoResult> detail::run_wfo_counted(const WfoRequest& request,
                                          const backtest_v2::BacktestRunContext& given,
                                          std::atomic<uint64_t>* done,
                                          std::atomic<uint64_t>* total,
                                          const std::atomic<bool>* cancel,
                                          const std::function<void(uint64_t)>& counted) {
  // Declared before data, so it is destroyed after it and stays alive for the whole run.
  std::vector<std::string> labels;
  const backtest_v2::BacktestRunContext data = backtest_v2::with_written_labels(given, labels);
  const auto started = std::chrono::steady_clock::now();
  const BacktestRequest& base = request.base_params;

  std::optional<ct::DateTime> first_bar;
  std::optional<ct::DateTime> last_bar;
  if (!data.bars.empty()) {
    first_bar = data.bars.front().datetime;
    last_bar = data.bars.back().datetime;
  }
  if (auto covered = models::backtest::check_us_holiday_coverage(base, first_bar, last_bar);
      !covered) {
    return fail(covered.error());
  }
  if (!base.start_date) return fail("WFO requires start_date");
  if (!base.end_date) return fail("WFO requires end_date");

  auto plan = generate_folds(*base.start_date, *base.end_date, request.optimize_months,
                             request.test_months, request.folds);
  if (!plan) return fail(plan.error());
  const uint64_t n = plan->size();

  // Day counts cover only the days the loaded bars reach.
  std::optional<ct::Date> lower;
  std::optional<ct::Date> upper;
  if (!data.bars.empty()) {
    lower = jst_date(data.bars.front());
    // The upper bound is exclusive like the planned ends, so it is the day after the last bar;
    // otherwise the last day with data would not be counted.
    upper = ct::add_days(jst_date(data.bars.back()), 1);
  }

  // Covers all folds: 50 combinations over 4 folds give 200. The same done counter is handed to
  // every fold's optimization, so progress runs on across folds. An overflow is held at the
  // maximum.
  if (total) {
    uint64_t planned = 0;
    if (__builtin_mul_overflow(optimizer::count_combinations(request.param_ranges), n, &planned)) {
      planned = std::numeric_limits<uint64_t>::max();
    }
    total->store(planned, std::memory_order_relaxed);
  }

  std::vector<WfoFoldResult> finished;
  finished.reserve(n);
  for (uint64_t k = 1; k <= n; ++k) {
    const FoldPeriod& fold = (*plan)[k - 1];
    if (is_set(cancel)) {
      log_line("[WFO] cancelled before fold " + fold_of(k, n) + "\n");
      return build_cancelled_result(started, n, std::move(finished));
    }
    log_line("[WFO] fold " + fold_of(k, n) + ": train " + fold.train_start + " ~ " +
             fold.train_end + ", test " + fold.test_start + " ~ " + fold.test_end + "\n");

    // The requests get the last day inside each period. The planned end of training is also the
    // first test day, and passing it on as it stands would name the same day in both requests.
    const std::string train_last = end_date_str(fold.train_end);
    const std::string test_last = end_date_str(fold.test_end);
    optimizer::OptimizationRequest optimisation;
    optimisation.base_params = windowed(base, fold.train_start, train_last);
    optimisation.param_ranges = request.param_ranges;
    optimisation.sort_metric = request.sort_metric;
    optimisation.composite_weights = request.composite_weights;
    // Only the front result is read below.
    optimisation.top_n = 1;
    const optimizer::OptimizationResult optimised = optimizer::detail::run_optimization_counted(
        optimisation, with_request(data, optimisation.base_params), done, cancel, counted);
    // Tested before the empty results, so a cancelled optimization ends the run as cancelled, with
    // the earlier folds kept, and not as an error. The interrupted fold itself is left out.
    if (optimised.cancelled) {
      log_line("[WFO] cancelled during fold " + fold_of(k, n) + " optimization\n");
      return build_cancelled_result(started, n, std::move(finished));
    }
    // One fold without a result fails the whole run, and the folds already finished are not
    // returned.
    if (optimised.results.empty()) {
      return fail("fold " + std::to_string(k) + ": optimization returned no results");
    }
    const optimizer::OptResultEntry& best = optimised.results.front();

    // The best values go into the original base and only then are the test dates set, so nothing
    // of the training window carries over.
    const BacktestRequest test_request =
        windowed(apply_best(base, best), fold.test_start, test_last);
    const models::backtest::BacktestResult tested =
        backtest_v2::run_backtest_v2_inner(with_request(data, test_request), false);

    // The optimisation has found the warm-up start its candidates share; the
    // training days count from there.
    const std::string train_from = optimised.aligned_start.value_or(fold.train_start);
    // Takes the planned end, not train_last, because period_days leaves the end day out.
    const auto train_days = period_days(train_from, fold.train_end, lower, upper);
    if (!train_days) return fail(train_days.error());
    // The test days count from the effective start if the backtest reports one, otherwise from the
    // planned start.
    const std::string test_from =
        tested.effective_start ? tested.effective_start->effective_start : fold.test_start;
    const auto test_days = period_days(test_from, fold.test_end, lower, upper);
    if (!test_days) return fail(test_days.error());

    WfoFoldResult r;
    r.fold_index = k;
    // Seven characters keep "YYYY-MM". The ends are cut from the last days inside the periods, so
    // a planned end of 2024-07-01 is shown as 2024-06.
    r.train_start = fold.train_start.substr(0, 7);
    r.train_end = train_last.substr(0, 7);
    r.test_start = fold.test_start.substr(0, 7);
    r.test_end = test_last.substr(0, 7);
    r.best_params = best.params;
    r.best_off_params = best.off_params;
    r.optimization_mode = optimised.execution_mode;
    r.optimization_combinations = optimised.total_combinations;
    r.train_pnl = best.total_pnl;
    r.train_trades = best.total_trades;
    r.test_pnl = tested.stats_all.total_pnl;
    r.test_trades = tested.stats_all.total_trades;
    r.test_win_rate = tested.stats_all.win_rate;
    r.test_profit_factor = tested.stats_all.profit_factor;
    r.test_max_drawdown = tested.stats_all.max_drawdown;
    r.train_days = *train_days;
    r.test_days = *test_days;
    // Stays empty if no ratio can be formed, unlike the overall ratio, which falls back to 0.
    r.oos_is_ratio = oos_is_ratio(r.test_pnl, r.test_days, r.train_pnl, r.train_days);
    finished.push_back(std::move(r));
  }

  WfoResult out;
  out.total_folds = n;
  // Every planned fold is in finished by now, and it must be summed up before the next line moves
  // it away.
  out.overall = summarize(n, finished);
  out.folds = std::move(finished);
  out.elapsed_ms = elapsed_ms_since(started);
  return out;
}

}  // namespace zu225_vavivavu::engine::local::wfo

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiations: the member code of these codecs is generated in this translation unit.
template struct Compiled<engine::local::wfo::WfoRequest>;
template struct Compiled<engine::local::wfo::WfoFoldResult>;
template struct Compiled<engine::local::wfo::WfoOverallSummary>;
template struct Compiled<engine::local::wfo::WfoResult>;

}  // namespace zu225_vavivavu::platform::json
