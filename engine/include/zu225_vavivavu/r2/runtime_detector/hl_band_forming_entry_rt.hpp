#pragma once
// The HL band of the last N completed parents armed as trigger prices for
// the parent that begins. The driver compares its seconds with them.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::hl_band_forming_entry_rt {

struct HlBandCompletedParent {
  uint64_t index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
};

class HlBandFormingEntryRtState {
 public:
  /// A length of 0 is 1, a tick of 0 or below is 1.
  HlBandFormingEntryRtState(uint32_t band_length, double tick_size);

  /// Before the seconds of parent `new_index` opening at `new_open`: the
  /// completed parent joins the band (its bar-close signal is kept), then
  /// the triggers are armed once the band is full. Whether they are.
  bool on_parent_boundary(uint64_t new_index, double new_open,
                          const std::optional<HlBandCompletedParent>& completed);

  /// All four present together, rounded to the tick.
  std::optional<double> long_trigger;
  std::optional<double> short_trigger;
  std::optional<double> band_high;
  std::optional<double> band_low;
  /// The one side a break may enter in this parent: the side the band's
  /// bar-close alternation looks for next. Present with the triggers.
  std::optional<types::R2Direction> armed_side;
  /// What the completed parent gave at its close; none without one.
  std::optional<types::RuntimeSignal> last_signal;
  forming_entry::FormingCommon common;

 private:
  hl_band_rt::HlBandRtState band_;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::hl_band_forming_entry_rt
