// One million replay events of mixed kinds written in their stream form into
// one text buffer, the way the JSON-lines sink writes them: each event as one
// compact object and a line feed, no generic JSON value built.
//
// Goal: at least 500,000 events a second on one core, and no allocation per
// event once the buffer has grown ("allocs_per_event" counts heap
// allocations during the timed writes; the buffer is grown beforehand).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/event_stream.hpp"

namespace {

// Every event is built before timing starts, and an untimed first pass writes all of them, so the
// timed passes refill a string that already has the capacity they need. The replaced global
// operator new below adds to this counter on each call, wherever the call comes from. The
// benchmark reads the counter just before and just after a pass of writes and keeps the
// difference, which leaves the building of events and the growth of the buffer out of the result.
// The total is never reset, so a single reading means nothing by itself.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, library code included. It stays out of
// line so that the compiler does not match the malloc and free inside these functions against new
// and delete expressions. Relaxed order is enough because the count guards no other data.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for exhausted memory and throw, so a
  // request for 0 bytes asks for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc in operator new: replacing only one of the two could hand
// memory to the wrong allocator.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call this sized form instead of the plain one, so both are replaced. free needs
// no size.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace es = zu225_vavivavu::r2::event_stream;
namespace types = zu225_vavivavu::r2::types;
using zu225_vavivavu::r2::types::EntryDropReason;
using zu225_vavivavu::r2::types::SignalSource;

using AnyEvent = std::variant<es::SignalObservedEvent, es::EntryCandidateEvent,
                              es::EntryRejectedEvent, es::ExitDecisionEvent,
                              es::PositionStateChangeEvent, es::UnitStateChangeEvent,
                              es::SessionEvent>;

// Both the number of events built and the divisor of the per-event counters, so the two cannot
// drift apart.
constexpr size_t kEvents = 1'000'000;

// Builds the metadata of event i from i alone, so every run writes the same text.
es::EventEnvelopeMeta meta(uint64_t i) {
  es::EventEnvelopeMeta m;
  // Pads to ten digits by adding a leading 1 and cutting it off: i = 42 gives 10000000042, then
  // "0000000042". This holds while i is below 10,000,000,000.
  m.event_id = std::to_string(10'000'000'000ULL + i).substr(1);
  m.run_id = "0123456789abcdef4123456789abcdef";
  // Reads run_id, so it has to follow that assignment.
  m.correlation_id = m.run_id + "-sig-" + std::to_string(i);
  // Steps the minute digits and wraps after 60 events, which keeps the time valid: i = 61 gives
  // 20260901090100.
  m.event_time_i14 = 20260901090000 + static_cast<int64_t>(i % 60) * 100;
  m.strategy_id = "bench-strategy";
  m.strategy_revision = 3;
  m.source_signal_index = i;
  return m;
}

// The kinds take turns by i % 7, so neighbouring events differ in kind. One million is 7 * 142,857
// + 1, so the first kind gets one event more than the others.
std::vector<AnyEvent> mixed_events() {
  std::vector<AnyEvent> out;
  // Reserving up front spares moving the events already built each time the vector would grow.
  out.reserve(kEvents);
  for (uint64_t i = 0; i < kEvents; ++i) {
    // Prices run from 30000 to 30995 in steps of 5 and repeat every 200 events: i = 203 gives
    // 30015.
    const double p = 30000 + static_cast<double>(i % 200) * 5;
    switch (i % 7) {
      case 0:
        out.emplace_back(es::SignalObservedEvent::build(
            meta(i), types::ObservedSignal{.signal = {.break_price = p,
                                                      .bar_high = p + 10,
                                                      .bar_low = p - 20,
                                                      .direction = types::R2Direction::Long,
                                                      .has_simultaneous_break = false},
                                           .signal_parent_index = i,
                                           .signal_kind = SignalSource::HlBandBreakout}));
        break;
      case 1:
        out.emplace_back(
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
        out.emplace_back(es::EntryRejectedEvent::build(meta(i), SignalSource::CandleBreak, "long",
                                                       i, EntryDropReason::ConcurrencyLimit,
                                                       std::nullopt));
        break;
      case 3:
        out.emplace_back(es::ExitDecisionEvent::build(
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
      case 4:
        // The unit counts agree with the index list: two units after opening, numbered 0 and 1.
        out.emplace_back(es::PositionStateChangeEvent::build(
            meta(i), {.trade_id = "r2-trade-20260901093100-0",
                      .transition = "opened",
                      .direction = "long",
                      .num_units_before = 0,
                      .num_units_after = 2,
                      .active_unit_indices_after = {0, 1},
                      .mfe = 0,
                      .mae = 0,
                      .aggregated_unrealized_pnl = std::nullopt}));
        break;
      case 5:
        out.emplace_back(es::UnitStateChangeEvent::build(
            meta(i), {.unit_index = 1,
                      .trade_id = "r2-trade-20260901093100-0",
                      .transition = "exited",
                      .unit_status_before = "open",
                      .unit_status_after = "exited",
                      .pending_session_exit_after = std::nullopt,
                      .skipped_session_exit_i_after = std::nullopt}));
        break;
      default:
        // Reached when i % 7 is 6. The last argument is NaN, a value that JSON has no number for.
        out.emplace_back(es::SessionEvent::build(meta(i), "day_end", 20260901151500,
                                                 std::nullopt, NAN));
        break;
    }
  }
  return out;
}

// The library may call this function several times while it settles the iteration count. Each call
// builds the events and grows a new buffer again, outside the timed loop.
void BM_StreamFormMixed(benchmark::State& state) {
  const std::vector<AnyEvent> events = mixed_events();
  std::string buffer;
  // Grow the buffer once to what the run needs.
  for (const AnyEvent& e : events) {
    // The generic lambda is instantiated for each event type in the variant, so the append_text
    // overload is picked at compile time and visit only selects among them.
    std::visit([&](const auto& ev) { json::append_text(buffer, ev); }, e);
    buffer.push_back('\n');
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    // clear() drops the text but keeps the capacity. Each pass writes the same events, so the
    // space grown beforehand is enough; a new string here would count its own growth as
    // allocations.
    buffer.clear();
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const AnyEvent& e : events) {
      std::visit([&](const auto& ev) { json::append_text(buffer, ev); }, e);
      buffer.push_back('\n');
    }
    // Summed over all passes, to match n below, which also covers all of them.
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(buffer.data());
  }
  // Events written over all timed passes: 3 iterations give 3,000,000.
  const double n = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["allocs_per_event"] = static_cast<double>(allocations) / n;
  // The buffer holds only the last pass, so its size is divided by kEvents and not by n. The line
  // feed of each event is included.
  state.counters["bytes_per_event"] = static_cast<double>(buffer.size()) / kEvents;
}
BENCHMARK(BM_StreamFormMixed)->Unit(benchmark::kMillisecond);

}  // namespace
