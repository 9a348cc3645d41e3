#include "zu225_vavivavu/engine/local/wfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"

namespace zu225_vavivavu::engine::local::wfo {

namespace {

namespace ct = platform::civil_time;
using platform::result::fail;
using platform::result::Result;

constexpr uint8_t kJournalEntry = 17;

// ASCII digits after an optional sign, within the type's range.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s, bool allow_minus) {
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
    if (v > static_cast<int64_t>(std::numeric_limits<Int>::max()) ||
        v < static_cast<int64_t>(std::numeric_limits<Int>::min())) {
      return std::nullopt;
    }
  }
  return static_cast<Int>(v);
}

int64_t month_index(const YearMonth& ym) {
  return static_cast<int64_t>(ym.year) * 12 + (static_cast<int64_t>(ym.month) - 1);
}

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
    const double m = static_cast<double>(folds.size());
    s.oos_avg_pnl_per_fold = s.oos_total_pnl / m;
    s.oos_avg_win_rate = win_rates / m;
    s.oos_avg_profit_factor = profit_factors / m;
  }
  s.oos_is_ratio =
      oos_is_ratio(s.oos_total_pnl, test_days, s.is_total_pnl, train_days).value_or(0.0);
  return s;
}

unsigned __int128 elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  return ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
}

}  // namespace

Result<void> validate_wfo_request(const WfoRequest& request) {
  if (auto params = models::backtest::validate_backtest_params(request.base_params); !params) {
    return params;
  }
  if (request.base_params.entry_signal == kJournalEntry) {
    return fail("売買記録では期間分割検証（WFO）は使えません。");
  }
  for (const auto& range : request.param_ranges) {
    if (filter_param::is_filter_param_key(range.name)) {
      return fail("期間分割検証（WFO）はフィルター期間の最適化に対応していません: " + range.name);
    }
  }
  if (auto steps = optimizer::check_range_steps(request.param_ranges); !steps) return steps;
  // Each fold runs the grid once, without patterns.
  return optimizer::check_evaluation_limit(optimizer::count_combinations(request.param_ranges),
                                           optimizer::kMaxEvaluations);
}

Result<YearMonth> parse_ym(std::string_view text) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return fail("invalid date format: " + std::string(text));
  const std::string_view year_text = text.substr(0, first);
  const std::string_view rest = text.substr(first + 1);
  const std::string_view month_text = rest.substr(0, rest.find('-'));
  const auto year = parse_decimal<int32_t>(year_text, true);
  if (!year) return fail("invalid year: " + std::string(year_text));
  const auto month = parse_decimal<uint32_t>(month_text, false);
  if (!month) return fail("invalid month: " + std::string(month_text));
  if (*month < 1 || *month > 12) return fail("invalid month: " + std::to_string(*month));
  return YearMonth{*year, *month};
}

std::string end_date_str(std::string_view plan_text) {
  const auto ym = parse_ym(plan_text);
  if (!ym) return {};
  if (ym->month == 1) return four_digits(static_cast<int64_t>(ym->year) - 1) + "-12-31";
  const uint32_t month = ym->month - 1;
  return four_digits(ym->year) + "-" + two_digits(month) + "-" +
         two_digits(ct::days_in_month(ym->year, month));
}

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

Result<std::vector<FoldPeriod>> generate_folds(std::string_view start, std::string_view end,
                                               uint32_t optimize_months, uint32_t test_months,
                                               uint32_t folds) {
  const auto from = parse_ym(start);
  if (!from) return fail(from.error());
  const auto to = parse_ym(end);
  if (!to) return fail(to.error());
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

std::optional<double> oos_is_ratio(double test_pnl, uint64_t test_days, double train_pnl,
                                   uint64_t train_days) {
  if (train_days == 0 || test_days == 0 || !(std::abs(train_pnl) > 0.01)) return std::nullopt;
  return (test_pnl / static_cast<double>(test_days)) /
         (train_pnl / static_cast<double>(train_days)) * 100.0;
}

WfoResult build_cancelled_result(std::chrono::steady_clock::time_point started, uint64_t planned,
                                 std::vector<WfoFoldResult> finished) {
  WfoResult out;
  out.cancelled = true;
  out.total_folds = planned;
  out.overall = summarize(planned, finished);
  // Averages of rates over a part of the plan would read as the run's own.
  out.overall.oos_avg_win_rate = 0;
  out.overall.oos_avg_profit_factor = 0;
  out.folds = std::move(finished);
  out.elapsed_ms = elapsed_ms_since(started);
  return out;
}

}  // namespace zu225_vavivavu::engine::local::wfo
