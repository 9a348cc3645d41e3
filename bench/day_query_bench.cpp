// A day search at its largest: 20 groups of 50 conditions judged on 1,000
// trading days (a million condition judgements), with a 20-bin histogram and
// the funnel of every group, as the day-search endpoint asks for them. The
// conditions mix every kind the language has: numbers with units, a
// difference, a lag, a dirty night column, minutes, yes/no, enum words and an
// indicator series. Beside it the floor: a plain loop reading the same number
// of doubles out of the day rows and comparing them.
//
// Goal: the search with histogram and funnels under 30 ms on one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/models/day_stats.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace df = zu225_vavivavu::models::day_features;
namespace dq = zu225_vavivavu::models::day_query;
namespace dst = zu225_vavivavu::models::day_stats;
namespace ds = zu225_vavivavu::models::day_series;
namespace td = zu225_vavivavu::models::trading_days;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace json = zu225_vavivavu::platform::json;
namespace sb = zu225_vavivavu::testing::synthetic_bars;
namespace sr = zu225_vavivavu::testing::session_rows;

constexpr size_t kDays = 1000;
constexpr size_t kGroups = 20;
constexpr size_t kConditions = 50;

// Permissive enough that most days pass most conditions, so the funnels
// keep judging nearly every day to the end of each chain.
const char* const kConditionTexts[] = {
    R"({"lhs":{"column":"day_range"},"unit":"avg_range","op":"gte","value":0.05})",
    R"({"lhs":{"column":"day_close"},"rhs":{"column":"day_open"},"op":"between","min":-5000,"max":5000})",
    R"({"lhs":{"column":"day_range","lag":1},"op":"gt","value":0})",
    R"({"lhs":{"column":"night_range"},"op":"gte","value":0})",
    R"({"lhs":{"column":"weekday"},"op":"in","values":["Mon","Tue","Wed","Thu","Fri"]})",
    R"({"lhs":{"column":"day_candle"},"op":"in","values":["doji"],"not":true})",
    R"({"lhs":{"column":"is_month_start"},"op":"is","value":true,"not":true})",
    R"({"lhs":{"column":"avg_day_range","params":{"period":10}},"op":"gt","value":0})",
    R"({"lhs":{"column":"hl_minutes"},"op":"gte","value":0})",
    R"({"lhs":{"column":"gap_day"},"unit":"pct","op":"not_between","min":-0.0001,"max":-0.00005})",
};

struct Search {
  dq::DayQuery query;
  dq::DayEvalContext context;
  dq::ValueSpec histogram_spec;
};

const Search& search() {
  static const Search s = [] {
    Search out;
    const auto bars = sb::minute_bars({.first = {2022, 1, 1}, .last = {2026, 6, 30}, .seed = 11});
    const auto calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
    const auto days = td::derive_trading_days(sr::sessions_of(bars), calendar).rows;
    for (const df::DayFeatures& f : df::derive_day_features(bars, days, calendar)) {
      if (f.status != td::TradingDayStatus::Trading) continue;
      out.context.rows.push_back(f.to_row());
      if (out.context.rows.size() == kDays) break;
    }
    // A few days excluded by the caller, as a date range or a tag would.
    out.context.out_of_scope.assign(out.context.rows.size(), false);
    for (size_t d = 0; d < out.context.rows.size(); d += 50) out.context.out_of_scope[d] = true;

    std::string text = R"({"version":2,"groups":[)";
    for (size_t g = 0; g < kGroups; ++g) {
      text += g ? "," : "";
      text += R"({"at_least":)" + std::to_string(kConditions) + R"(,"conditions":[)";
      for (size_t c = 0; c < kConditions; ++c) {
        text += c ? "," : "";
        text += kConditionTexts[(g + c) % std::size(kConditionTexts)];
      }
      text += "]}";
    }
    text += "]}";
    out.query = json::from_text<dq::DayQuery>(text).value();
    if (auto ok = dq::validate_for_search(out.query); !ok) std::abort();

    out.histogram_spec = dq::ValueSpec{
        {"day_range", 0, {}, std::nullopt, std::nullopt}, std::nullopt, dq::Unit::AvgRange};
    std::vector<std::string> dates;
    for (const auto& r : out.context.rows) dates.push_back(r.date);
    const std::vector<std::optional<df::DateTime>> anchors(dates.size());
    ds::SeriesInputs inputs;
    inputs.dates = dates;
    inputs.anchors = anchors;
    out.context.series =
        dq::prepare_series_for(out.query, &out.histogram_spec, out.context.rows, inputs).value();
    return out;
  }();
  return s;
}

void counters(benchmark::State& state, const Search& s) {
  state.counters["days"] = static_cast<double>(s.context.rows.size());
  state.counters["judgements"] = static_cast<double>(s.context.rows.size() * kGroups * kConditions);
}

// Goal: under 30 ms.
void BM_DaySearch_EvaluateHistogramFunnels(benchmark::State& state) {
  const Search& s = search();
  size_t matched = 0;
  for (auto _ : state) {
    const auto results = dq::evaluate(s.query, s.context);
    const auto histogram = dst::histogram(s.histogram_spec, s.context, 20);
    const auto median = dst::top_percentile(s.histogram_spec, s.context, 50);
    const auto funnels = dst::funnel(s.query.groups, s.context);
    matched = 0;
    for (const auto& r : results) matched += r.verdict == dq::Verdict::Match;
    benchmark::DoNotOptimize(histogram.bins.data());
    benchmark::DoNotOptimize(median);
    benchmark::DoNotOptimize(funnels.data());
  }
  counters(state, s);
  state.counters["matched_days"] = static_cast<double>(matched);
}
BENCHMARK(BM_DaySearch_EvaluateHistogramFunnels)->Unit(benchmark::kMillisecond);

void BM_DaySearch_EvaluateOnly(benchmark::State& state) {
  const Search& s = search();
  for (auto _ : state) {
    const auto results = dq::evaluate(s.query, s.context);
    benchmark::DoNotOptimize(results.data());
  }
  counters(state, s);
}
BENCHMARK(BM_DaySearch_EvaluateOnly)->Unit(benchmark::kMillisecond);

void BM_DaySearch_FunnelsOnly(benchmark::State& state) {
  const Search& s = search();
  uint64_t last = 0;
  for (auto _ : state) {
    const auto funnels = dst::funnel(s.query.groups, s.context);
    last = funnels.front().steps.back().remaining;
    benchmark::DoNotOptimize(funnels.data());
  }
  counters(state, s);
  state.counters["funnel_end"] = static_cast<double>(last);
}
BENCHMARK(BM_DaySearch_FunnelsOnly)->Unit(benchmark::kMillisecond);

// The floor: as many reads of a double out of a day row and comparisons as
// the search judges conditions, kept in a result list of the same length.
void BM_Floor_PlainLoop(benchmark::State& state) {
  const Search& s = search();
  const auto& rows = s.context.rows;
  for (auto _ : state) {
    std::vector<uint8_t> verdicts;
    verdicts.reserve(rows.size() * kGroups * kConditions);
    for (size_t d = 0; d < rows.size(); ++d) {
      for (size_t c = 0; c < kGroups * kConditions; ++c) {
        const auto& v = rows[d].day_range;
        verdicts.push_back(v ? (*v > static_cast<double>(c % 7) ? 0 : 1) : 2);
      }
    }
    benchmark::DoNotOptimize(verdicts.data());
  }
  counters(state, s);
}
BENCHMARK(BM_Floor_PlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
