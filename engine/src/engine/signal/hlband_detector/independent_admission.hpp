#pragma once
// Whether a placed entry is kept: the test period, the entry filters and
// the technical-filter gate. Internal to the engine.

#include <cstdint>
#include <optional>

#include "independent_placement.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

// The entry's time in the collector (may be null), for the rows of an entry
// turned away from here on; an entry that makes its trade needs none.
// Written into the collector's text in place: a label is one past the
// short-string limit, and a new text per signal was a heap allocation.
void note_entry(EntryDiagnostics* diag, const StandaloneTime& time,
                const bar_times::BarTimes& times);

// The first and last minute an entry may lie at; without a bound every
// entry lies inside it.
struct TestPeriod {
  int64_t start = INT64_MIN;
  int64_t end = INT64_MAX;
};

inline TestPeriod test_period_of(const IndependentTradeInputs& in) {
  return {in.first_minute.value_or(INT64_MIN), in.last_minute.value_or(INT64_MAX)};
}

// Whether an entry at `minute` (its time `time`) passes the test period and
// the entry filters; a dropped entry is counted or rejected in `diag` (may
// be null). The filters read the time's text, written only when one is set.
bool entry_kept(const IndependentTradeInputs& in, int64_t minute, const StandaloneTime& time,
                bool is_long, const TestPeriod& period, EntryDiagnostics* diag);

// The technical filters judged at the earlier of the signal bar and the
// entry (the signal bar's close when the entry falls on a later bar).
bool gate_passes(const IndependentTradeInputs& in, uint64_t sb, const PlacedEntry& e,
                 const StandaloneTime& entry_time, int64_t entry_minute, bool is_long,
                 EntryDiagnostics* diag);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
