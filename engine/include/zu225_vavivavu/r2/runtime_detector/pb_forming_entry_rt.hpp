#pragma once
// Breaks of the last peak (long) or bottom (short) reported at the second
// that crosses them. The driver writes the levels, the armed flag and the
// parent's slots; the state only judges seconds.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;

struct PbFormingEntryRtState {
  forming_entry::FormingCommon common{1.0};
  /// The long level.
  std::optional<double> peak;
  /// The short level.
  std::optional<double> bottom;
  bool armed = false;

  /// The breaks of one second, the long first; nothing unless armed with
  /// both levels.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time);
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_forming_entry_rt
