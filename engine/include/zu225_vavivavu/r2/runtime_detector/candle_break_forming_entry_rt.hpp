#pragma once
// Breaks of a completed parent's high or low reported at the second that
// crosses them, while the next parents form. Slot 1 always enters long and
// slot 2 short; with reverse the slots are armed to fade the break.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"

namespace zu225_vavivavu::r2::runtime_detector::candle_break_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;

struct CandleBreakSlot {
  /// Up: the tick's high above the level triggers; down: its low below.
  enum class Side : uint8_t { Up, Down };
  double level = 0.0;
  /// The anchor candle's other extreme (its low for an up-trigger at the high).
  double other = 0.0;
  uint64_t remaining = 0;
  /// Absent: disarmed.
  std::optional<Side> side;

  friend bool operator==(const CandleBreakSlot&, const CandleBreakSlot&) = default;
};

struct CandleBreakCompletedParent {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

class CandleBreakFormingEntryRtState {
 public:
  /// One parent of validity, no anchor update.
  CandleBreakFormingEntryRtState(double tick_size, uint8_t mode, bool include_doji, bool reverse);
  /// A valid-bars count of 0 is 1.
  static CandleBreakFormingEntryRtState new_with_valid_bars(double tick_size, uint8_t mode,
                                                            bool include_doji, bool reverse,
                                                            uint64_t valid_bars,
                                                            bool anchor_update);

  /// Before the seconds of parent `new_index`: ages or clears the slots and
  /// arms them from the completed candle.
  void on_parent_boundary(uint64_t new_index,
                          const std::optional<CandleBreakCompletedParent>& completed);
  /// The breaks of one second, slot 1 first.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time);

  const CandleBreakSlot& slot1() const { return slot1_; }
  const CandleBreakSlot& slot2() const { return slot2_; }

 private:
  forming_entry::FormingCommon common_;
  CandleBreakSlot slot1_;
  CandleBreakSlot slot2_;
  uint64_t valid_bars_ = 1;
  uint8_t mode_ = 1;
  bool include_doji_ = false;
  bool reverse_ = false;
  bool anchor_update_ = false;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::candle_break_forming_entry_rt
