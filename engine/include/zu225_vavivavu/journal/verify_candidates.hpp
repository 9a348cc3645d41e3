#pragma once
// What attaching a journal to a verification run (entry code 17) gives the
// run and its caller: the journal's entries placed on the bars, handed to the
// run as candidates, and the fate of every other row. The program's journal
// service builds it; the run reads only the candidates, through the request.

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/models/backtest/request.hpp"

namespace zu225_vavivavu::journal {

using models::backtest::JournalCandidate;

/// The outcome of attaching a journal to a run.
struct VerifyCandidates {
  /// In journal row order.
  std::vector<JournalCandidate> candidates;
  /// The rows compared as recorded: those within the period and of the
  /// run's direction, less those whose placed entry fell outside the period.
  std::vector<int64_t> row_ids;
  /// Rows in the journal.
  uint64_t row_count = 0;
  /// Left out: the entry day lies outside the run's period.
  uint64_t out_of_period = 0;
  /// Left out: the direction differs from the run's.
  uint64_t other_direction = 0;
  /// Left out: invalid, or the entry was not placed on the bars.
  uint64_t unusable = 0;
};

}  // namespace zu225_vavivavu::journal
