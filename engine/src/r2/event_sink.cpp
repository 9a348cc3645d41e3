/*
 * Holds the lookups over events kept in memory and the opening and flushing of the sink that
 * writes JSON lines. The in-memory queries share each_id, which walks the event lists, and differ
 * in what they do with the collected ids. The file sink keeps a stored failure beside its writer
 * and hands it out on flush.
 */
#include "zu225_vavivavu/r2/event_sink.hpp"

#include <algorithm>

namespace zu225_vavivavu::r2::event_sink {

namespace {

// Calls `take` with the run id (or event id) text of every kept event;
// fill events pass theirs only when they have one.
template <class Take>
void each_id(const VecEventSink& s, bool run_ids, Take&& take) {
  auto replay_events = [&](const auto& list) {
    for (const auto& e : list) take(run_ids ? e.run_id : e.event_id);
  };
  auto fill_events = [&](const auto& list) {
    for (const auto& e : list) {
      const auto& id = run_ids ? e.run_id : e.event_id;
      if (id) take(*id);
    }
  };
  replay_events(s.signal_observed);
  replay_events(s.entry_candidate);
  replay_events(s.entry_rejected);
  replay_events(s.exit_decision);
  replay_events(s.position_state_change);
  replay_events(s.unit_state_change);
  replay_events(s.session_event);
  replay_events(s.warning);
  fill_events(s.entry_filled);
  fill_events(s.exit_filled);
}

}  // namespace

std::vector<std::string> VecEventSink::all_run_ids_unique() const {
  std::vector<std::string> ids;
  each_id(*this, true, [&](const std::string& id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Repeats are kept, so an id used twice shows up as two equal neighbours.
std::vector<std::string> VecEventSink::all_event_ids_sorted() const {
  std::vector<std::string> ids;
  each_id(*this, false, [&](const std::string& id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

platform::result::Result<JsonlEventSink> JsonlEventSink::create(const std::string& path) {
  auto writer = replay::jsonl_writer::JsonlWriter::create(path);
  if (!writer) return platform::result::fail(replay::replay_error::display_text(writer.error()));
  return JsonlEventSink(std::move(*writer));
}

platform::result::Result<void> JsonlEventSink::flush_events() {
  // The flush is tried even when a failure is stored, so lines still buffered get their chance to
  // be written.
  auto flushed = writer_.flush();
  // The stored failure wins over an error from this flush. Exchanging it for nullopt clears it, so
  // it is reported once and the next call speaks only for itself.
  if (failure_) return platform::result::fail(*std::exchange(failure_, std::nullopt));
  if (!flushed) return platform::result::fail(replay::replay_error::display_text(flushed.error()));
  return {};
}

}  // namespace zu225_vavivavu::r2::event_sink
