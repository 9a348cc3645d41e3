#pragma once
// Returns through the last peak or bottom reported at the second that comes
// back through the level, while the parent bar forms.

#include <cstdint>
#include <optional>
#include <span>

#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_return_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;

struct PbReturnCompletedParent {
  uint64_t index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

class PbReturnFormingEntryRtState {
 public:
  /// A length of 0 is 1, a tick of 0 or below is 1.
  PbReturnFormingEntryRtState(uint32_t length, uint64_t confirm_bars, double offset,
                              double tick_size, uint64_t reset_parent_index);

  /// Before the seconds of parent `new_index`: the completed parent moves the
  /// watches, then joins the zig-zag, whose last peak and bottom become the
  /// levels; the confirmed watches are armed.
  void on_parent_boundary(uint64_t new_index,
                          const std::optional<PbReturnCompletedParent>& completed,
                          std::span<const double> minute_closes);

  /// The returns of one second, the short first.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time) {
    return watch_.on_tick(high, low, open, tick_time);
  }

  const forming_entry::ReturnWatch& watch() const { return watch_; }

 private:
  pb_rt::PbRtState pb_;
  forming_entry::ReturnWatch watch_;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_return_forming_entry_rt
