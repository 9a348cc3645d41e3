#pragma once
// Returns into the opening range reported at the second that comes back
// through the level, while the parent bar forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_return_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;
using platform::civil_time::DateTime;

struct IrReturnCompletedParent {
  uint64_t index = 0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// Start, UTC.
  DateTime start;
};

class IrReturnFormingEntryRtState {
 public:
  /// Range texts "HH:MM"; one that does not read is 09:00 or 09:30.
  IrReturnFormingEntryRtState(double tick_size, uint16_t timeframe, std::string_view start_text,
                              std::string_view end_text, uint64_t confirm_bars, double offset,
                              uint64_t reset_parent_index);

  void on_1m_bar(const models::market_data::OhlcBar& bar) { ir_.on_1m_bar(bar); }
  void flush_1m() { ir_.flush_running(); }

  /// Before the seconds of parent `new_index`: the completed parent moves the
  /// watches (its 1-minute closes count confirmations when not empty), its
  /// range becomes the levels, and the confirmed watches are armed.
  void on_parent_boundary(uint64_t new_index,
                          const std::optional<IrReturnCompletedParent>& completed,
                          std::span<const double> minute_closes);

  /// The returns of one second, the short first.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time) {
    return watch_.on_tick(high, low, open, tick_time);
  }

  const forming_entry::ReturnWatch& watch() const { return watch_; }

 private:
  ir_rt::IrRtState ir_;
  forming_entry::ReturnWatch watch_;
  uint16_t timeframe_ = 0;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_return_forming_entry_rt
