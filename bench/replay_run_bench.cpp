// The one-shot replay core in mode r2 over 31 days of synthetic 1-second bars
// (2024-11-01 to 2024-12-01, about 1.46 million), with warm-up: the
// look-back days of the document cut out of the synthetic 1-minute bars
// before the range, HL band 3 on 5 minutes alone and with one RSI filter.
// Reported: wall time per run (goal: the month under 10 s on one core),
// "seconds_per_s", and the peak of resident memory above the level before
// the run ("peak_extra_mb"). Beside it, the collection and ordering of
// 50,000 events (sorting by event id once, stable), and the answer of mode
// r4 over 12,500 trades: their 50,000 events built as JSON values and the
// answer written as text (goal: under 100 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.hpp"
#include "server/replay_run_api.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/live/r4_event_bridge.hpp"
#include "zu225_vavivavu/r2/replay_run.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace rr = zu225_vavivavu::r2::replay_run;
namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::decimal::to_f64_or_zero;

// The vector is a function-local static, so it is built on the first call and every later call
// returns the same one. BM_R2ReplayMonth calls it before its loop, which keeps the generation of
// the bars out of the measured time.
const std::vector<Bar1s>& month_of_seconds() {
  static const std::vector<Bar1s> seconds = [] {
    std::vector<Bar1s> out;
    for (const auto& b : synthetic::second_bars({.first = {2024, 11, 1}, .last = {2024, 12, 1}})) {
      Bar1s s;
      s.datetime_i = zu225_vavivavu::r2::runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst(
          b.datetime);
      s.open = to_f64_or_zero(b.open);
      s.high = to_f64_or_zero(b.high);
      s.low = to_f64_or_zero(b.low);
      s.close = to_f64_or_zero(b.close);
      out.push_back(s);
    }
    return out;
  }();
  return seconds;
}

// September and October end the day before the first second of month_of_seconds, so warm-up
// minutes and replayed seconds never overlap.
const std::vector<OhlcBar>& history_minutes() {
  static const std::vector<OhlcBar> bars =
      synthetic::minute_bars({.first = {2024, 9, 1}, .last = {2024, 10, 31}});
  return bars;
}

// Builds the strategy the way a request arrives: JSON text, then BacktestRequest, then
// StrategySpec. Either conversion failing aborts the program, so no benchmark runs on a half-made
// document.
sj::StrategySpec document(bool with_rsi) {
  // The object is left open here; its closing brace is appended after the optional filter, whose
  // text therefore starts with a comma.
  std::string text =
      R"({"hl_band_length":3,"target_profit":25.0,"stop_loss":25.0,"mintick":5.0,"timeframe_minutes":5,"entry_signal":1)";
  if (with_rsi) {
    text += R"(,"indicator_filters":{"logic":"and","conditions":[{"indicator":"rsi","params":{"period1":14},"condition":"above","threshold":30.0}]})";
  }
  text += "}";
  auto request = json::from_text<zu225_vavivavu::models::backtest::BacktestRequest>(text);
  if (!request) std::abort();
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0BENCH000000000000000000";
  meta.name = "bench";
  meta.created_at = "2026-01-01T00:00:00+09:00";
  meta.engine_version = "v";
  auto spec = sj::StrategySpec::from_backtest_request(*request, meta);
  if (!spec) std::abort();
  return *spec;
}

// Writing 5 to clear_refs makes Linux set the process's peak resident size back to its current
// size. Without it the peak would still hold that of earlier runs and of building the data.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The text is buffered, so the kernel may see it only at the close, and a refusal shows up
  // there. fclose stands first in the condition so that the file is closed even when fputs failed.
  return std::fclose(f) == 0 && ok;
}

// Returns the kernel's high-water mark of resident memory, or nullopt when the file cannot be
// opened or has no such line. A line reading 2048 kB gives 2,097,152 bytes.
std::optional<uint64_t> peak_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<uint64_t> out;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) out = kb * 1024;
  }
  std::fclose(f);
  return out;
}

// Argument 0 runs the document without the RSI filter, 1 with it. The loop is never paused, so the
// reported time includes copying the input and reading the memory figures.
void BM_R2ReplayMonth(benchmark::State& state) {
  const std::vector<Bar1s>& seconds = month_of_seconds();
  const sj::StrategySpec spec = document(state.range(0) != 0);
  const auto from = *rr::parse_date_jst("2024-11-01");
  const uint16_t days = rr::warmup_lookback_days_from_spec(spec);
  // The braces widen days before the multiplication: as a 32-bit int the product would overflow
  // from 24,856 days on.
  const ct::DateTime warm_start =
      ct::from_unix_seconds(ct::to_unix_seconds(from) - int64_t{days} * 86'400);
  // lo and hi are positions in the vector given here, so slice_1m must get the same one. Their
  // difference is reported as warmup_minutes.
  const auto [lo, hi] = rr::warmup_1m_window(history_minutes(), warm_start, from);
  const auto warm = rr::slice_1m(history_minutes(), lo, hi);
  // Stays -1 when no run could be measured, which sets that case apart from a true 0.
  double peak_extra = -1;
  uint64_t events = 0;
  for (auto _ : state) {
    std::vector<Bar1s> bars = seconds;  // the run owns its seconds, as the endpoint hands them
    std::vector<OhlcBar> warmup(warm.begin(), warm.end());
    // The reset and the starting level come after both copies, so the input's own memory counts as
    // already there and only what the run adds is reported.
    const bool reset = reset_peak();
    const auto before = kovalin::platform::memory::resident_bytes();
    // Both vectors are moved in, as a second copy of the month would show up in the peak.
    auto out = rr::run_r2_replay_core(spec, {"bench", std::move(bars), std::move(warmup), nullptr,
                                             5000, ct::Date{2024, 11, 1}, true});
    if (!out) std::abort();
    events = out->total_events;
    const auto peak = peak_bytes();
    // Both figures are needed, and the peak must not lie below the start, or the unsigned
    // subtraction would wrap. From 300 MiB before to a peak of 420 MiB the result is 120; the
    // largest over the runs is kept.
    if (reset && before && peak && *peak >= *before) {
      peak_extra = std::max(peak_extra, static_cast<double>(*peak - *before) / (1024.0 * 1024.0));
    }
  }
  state.counters["seconds"] = static_cast<double>(seconds.size());
  state.counters["seconds_per_s"] = benchmark::Counter(
      static_cast<double>(seconds.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["warmup_minutes"] = static_cast<double>(hi - lo);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_extra_mb"] = peak_extra;
}
BENCHMARK(BM_R2ReplayMonth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sort50000Events(benchmark::State& state) {
  // Ids as the live engine writes them, collected out of order in blocks.
  std::vector<std::pair<std::string, json::Value>> events;
  for (uint64_t i = 0; i < 50'000; ++i) {
    // Gives each id from 0 to 49,999 exactly once, as ten interleaved ascending series: i = 0 to 9
    // yield 0, 5000, ... 45000, then i = 10 yields 1.
    const uint64_t id = (i % 10) * 5'000 + i / 10;
    char text[16];
    // Zero padding to ten digits makes text order equal number order, which the sort relies on:
    // 5000 becomes 0000005000.
    std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(id));
    events.emplace_back(text, json::Value(json::Object{{"event_id", json::Value(text)}}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh unsorted copy, or all but the first would sort ordered data.
    // The copying is kept out of the time.
    auto copy = events;
    state.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Sort50000Events)->Unit(benchmark::kMillisecond);

/// 12,500 alternating trades of 4 minutes on 2024-11-01 onwards, each
/// entered at an accepted signal.
zu225_vavivavu::r2::live::r4_replay_core::R4ReplayDryRunOutput dry_run_of_trades(size_t count) {
  namespace live = zu225_vavivavu::r2::live;
  live::r4_replay_core::R4ReplayDryRunOutput out;
  out.family_name = "hl_band";
  out.minute_bars = count * 5;
  // Entries follow every 300 seconds from here without regard to nights or weekends, so 12,500
  // trades reach 14 December.
  const int64_t start = ct::unix_seconds_from_jst(ct::DateTime{{2024, 11, 1}, 9, 0, 0});
  // Packs Japan time into one decimal number, in 64 bits throughout: 09:04:00 on 2024-11-01
  // becomes 20241101090400.
  auto i14 = [](int64_t unix_s) {
    const ct::DateTime t = ct::jst_from_unix_seconds(unix_s);
    return int64_t{t.date.year} * 10'000'000'000 + int64_t{t.date.month} * 100'000'000 +
           int64_t{t.date.day} * 1'000'000 + int64_t{t.hour} * 10'000 + int64_t{t.minute} * 100 +
           int64_t{t.second};
  };
  for (size_t k = 0; k < count; ++k) {
    const int64_t in = start + static_cast<int64_t>(k) * 300;
    live::r4_position_engine::R4Trade t;
    t.exit_reason = k % 3 == 0 ? "time_expire" : "reverse_signal";
    t.entry_price = 38'000.0 + 5.0 * static_cast<double>(k % 40);
    t.entry_datetime_i14 = i14(in);
    // The exit is 25 above the entry whatever the direction, so long trades (even k) gain and
    // short ones lose.
    t.exit_price = t.entry_price + 25.0;
    t.exit_datetime_i14 = i14(in + 240);
    t.direction = k % 2 == 0 ? zu225_vavivavu::r2::types::R2Direction::Long
                             : zu225_vavivavu::r2::types::R2Direction::Short;
    out.trades.push_back(t);
    // Price, time and direction are taken from the trade itself, so each signal matches its
    // trade's entry exactly.
    out.accepted_signals.push_back(
        live::r4_live_driver::R4EntrySig{t.entry_price, t.entry_datetime_i14, k, t.direction});
  }
  return out;
}

void BM_R4AnswerOf12500Trades(benchmark::State& state) {
  const auto dry = dry_run_of_trades(12'500);
  kovalin::server::ReplayRunJob job;
  job.strategy = document(false);
  job.run_id = "bench";
  job.event_limit = kovalin::server::kReplayRunMaxEventLimit;
  job.include_events = true;
  size_t bytes = 0;
  uint64_t events = 0;
  for (auto _ : state) {
    // Conversion and writing are timed together; BM_R4EventsOf12500Trades times the event
    // conversion by itself on the same trades.
    const auto answer = kovalin::server::r4_replay_response(job, dry);
    const std::string text = kovalin::server::replay_answer_text(answer);
    events = answer.total_events;
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["answer_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_R4AnswerOf12500Trades)->Unit(benchmark::kMillisecond);

/// The conversion alone, without the answer's text.
void BM_R4EventsOf12500Trades(benchmark::State& state) {
  const auto dry = dry_run_of_trades(12'500);
  const sj::StrategySpec spec = document(false);
  for (auto _ : state) {
    // dry_run_of_trades leaves rejected_signals empty, so the events come from accepted signals
    // and trades only.
    auto events = zu225_vavivavu::r2::live::r4_event_bridge::r4_dry_run_to_r2_events(
        spec, dry.family_name, "bench", dry.accepted_signals, dry.rejected_signals, dry.trades);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_R4EventsOf12500Trades)->Unit(benchmark::kMillisecond);

}  // namespace
