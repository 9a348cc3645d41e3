// 100,000 mixed replay events handed to the sinks a replay uses:
// - into a shared in-memory sink, then every kept event turned into its
//   generic JSON value, the way the one-shot replay assembles its answer.
//   Goal: under 100 ms for the whole, on memory kept from the run before.
//   Beside it, the process's first run, on memory fresh from the system.
// - through the JSON-lines sink into a new file, flushed at the end.
//   Goal: under 200 ms. Beside it, the same into the file of the run
//   before, which the sink empties first.
// - the same events handed to the sink that keeps nothing: what building the
//   events costs by itself, the floor under both goals.
//
// The program's allocator settings are made first (program_memory.hpp); the
// counter "kept_memory" says whether they were.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "program_memory.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace es = zu225_vavivavu::r2::event_sink;
using zu225_vavivavu::r2::event_stream::EventEnvelopeMeta;
namespace types = zu225_vavivavu::r2::types;
using zu225_vavivavu::r2::types::EntryDropReason;
using zu225_vavivavu::r2::types::SignalSource;

constexpr uint64_t kEvents = 100'000;

EventEnvelopeMeta meta(uint64_t i) {
  EventEnvelopeMeta m;
  m.event_id = std::to_string(10'000'000'000ULL + i).substr(1);
  m.run_id = "0123456789abcdef4123456789abcdef";
  m.correlation_id = m.run_id + "-sig-" + std::to_string(i);
  m.event_time_i14 = 20260901090000 + static_cast<int64_t>(i % 60) * 100;
  m.strategy_id = "bench-strategy";
  m.strategy_revision = 3;
  m.source_signal_index = i;
  return m;
}

// Emits the run's events, four kinds in turn.
void emit_all(es::R2EventSink& sink) {
  for (uint64_t i = 0; i < kEvents; ++i) {
    const double p = 30000 + static_cast<double>(i % 200) * 5;
    switch (i % 4) {
      case 0:
        sink.emit_signal_observed(es::SignalObservedEvent::build(
            meta(i), types::ObservedSignal{.signal = {.break_price = p,
                                                      .bar_high = p + 10,
                                                      .bar_low = p - 20,
                                                      .direction = types::R2Direction::Long,
                                                      .has_simultaneous_break = false},
                                           .signal_parent_index = i,
                                           .signal_kind = SignalSource::HlBandBreakout}));
        break;
      case 1:
        sink.emit_entry_candidate(
            es::EntryCandidateEvent::build(meta(i), {.signal_kind = SignalSource::IrBreakout,
                                                     .direction = "short",
                                                     .target_unit_index = 0,
                                                     .creates_new_position = true,
                                                     .intent_entry_price = p,
                                                     .intent_entry_datetime_i14 = 20260901093100,
                                                     .intent_entry_datetime_i14_1s = 20260901093117,
                                                     .signal_parent_index = i,
                                                     .entry_on_open = false,
                                                     .entry_fill_kind = "intrabar_break",
                                                     .entry_execution_method = "intrabar"}));
        break;
      case 2:
        sink.emit_entry_rejected(es::EntryRejectedEvent::build(
            meta(i), SignalSource::CandleBreak, "long", i, EntryDropReason::ConcurrencyLimit,
            std::nullopt));
        break;
      default:
        sink.emit_exit_decision(es::ExitDecisionEvent::build(
            meta(i),
            types::R2ExitEvent{.exit_reason = "target",
                               .exit_fill_kind = "bar_level_exit",
                               .unit_index = 1,
                               .intent_exit_price = p,
                               .intent_exit_datetime_i14 = 20260901100500,
                               .exit_on_open = false,
                               .from_1s = false,
                               .target_reached = true},
            "r2-trade-20260901093100-0", "long", "parent", "regular"));
        break;
    }
  }
}

void count_events(benchmark::State& state) {
  state.counters["events"] = static_cast<double>(kEvents);
  state.counters["kept_memory"] = kovalin::bench::kKeepsFreedMemory ? 1 : 0;
}

void BM_EmitOnly(benchmark::State& state) {
  for (auto _ : state) {
    es::NullEventSink sink;
    emit_all(sink);
  }
  count_events(state);
}
BENCHMARK(BM_EmitOnly)->Unit(benchmark::kMillisecond);

// The events into a shared sink, then their values.
void keep_then_values() {
  es::SharedVecEventSink mine;
  es::SharedVecEventSink runner = mine;
  emit_all(runner);
  json::Array values;
  const auto view = mine.events();
  values.reserve(kEvents);
  for (const auto& e : view->signal_observed) values.push_back(json::to_value(e));
  for (const auto& e : view->entry_candidate) values.push_back(json::to_value(e));
  for (const auto& e : view->entry_rejected) values.push_back(json::to_value(e));
  for (const auto& e : view->exit_decision) values.push_back(json::to_value(e));
  benchmark::DoNotOptimize(values.data());
}

// The first run of the process, on memory the process never touched (about
// 200 MB, the events and their values): what the first replay after start
// pays. Registered before every other run that keeps events, so that none
// has touched the memory.
void BM_SharedVecThenValuesFirstRun(benchmark::State& state) {
  for (auto _ : state) keep_then_values();
  count_events(state);
}
BENCHMARK(BM_SharedVecThenValuesFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every later run, whose memory the allocator kept from the one before: the
// figure the goal is for. One run outside the timing comes first, so that
// the figure is that of a later run whichever benchmarks ran before.
void BM_SharedVecThenValues(benchmark::State& state) {
  keep_then_values();
  for (auto _ : state) keep_then_values();
  count_events(state);
}
BENCHMARK(BM_SharedVecThenValues)->Unit(benchmark::kMillisecond);

// `over_last_file`: the file of the iteration before is still there, so
// create() empties it (and ext4 then writes the new file back on close, as
// it does for every file truncated to nothing and written again). Otherwise
// the file is removed outside the timing and each iteration writes a new
// one, as a run writing its own log does.
void jsonl_sink_to_file(benchmark::State& state, bool over_last_file) {
  const auto path = std::filesystem::temp_directory_path() / "kovalin-event-sink-bench.jsonl";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  uintmax_t bytes = 0;
  for (auto _ : state) {
    {
      auto sink = es::JsonlEventSink::create(path.string());
      if (!sink) {
        state.SkipWithError(sink.error().message.c_str());
        return;
      }
      emit_all(*sink);
      if (!sink->flush_events()) state.SkipWithError("flush failed");
    }
    if (!over_last_file) {
      state.PauseTiming();
      bytes = std::filesystem::file_size(path, ec);
      std::filesystem::remove(path, ec);
      state.ResumeTiming();
    }
  }
  if (over_last_file) bytes = std::filesystem::file_size(path, ec);
  state.counters["bytes"] = static_cast<double>(bytes);
  std::filesystem::remove(path, ec);
}

void BM_JsonlSinkToFile(benchmark::State& state) { jsonl_sink_to_file(state, false); }
BENCHMARK(BM_JsonlSinkToFile)->Unit(benchmark::kMillisecond);

void BM_JsonlSinkOverLastFile(benchmark::State& state) { jsonl_sink_to_file(state, true); }
BENCHMARK(BM_JsonlSinkOverLastFile)->Unit(benchmark::kMillisecond);

}  // namespace
