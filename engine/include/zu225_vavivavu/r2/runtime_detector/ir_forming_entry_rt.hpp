#pragma once
// Opening-range breakouts reported at the second that crosses the range,
// while the parent bar forms.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;
using platform::civil_time::DateTime;

/// The parent just completed, as the breakout needs it.
struct IrCompletedParent {
  uint64_t index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  /// Start, UTC.
  DateTime start;
};

class IrFormingEntryRtState {
 public:
  /// Range texts "HH:MM"; one that does not read is 09:00 or 09:30.
  IrFormingEntryRtState(double tick_size, uint16_t timeframe, std::string_view start_text,
                        std::string_view end_text);

  void on_1m_bar(const models::market_data::OhlcBar& bar) { ir_.on_1m_bar(bar); }
  void flush_1m() { ir_.flush_running(); }

  /// Before the seconds of the parent starting at `new_start` (UTC): the
  /// completed parent closes the inner state's bar, then the range that
  /// the new parent is judged against is armed. Whether one is.
  bool on_parent_boundary(uint64_t new_index, const DateTime& new_start,
                          const std::optional<IrCompletedParent>& completed);

  /// The breakouts of one second (the long first); none inside the window.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time);

  const std::optional<double>& armed_high() const { return armed_high_; }
  const std::optional<double>& armed_low() const { return armed_low_; }
  const ir_rt::IrRtState& inner() const { return ir_; }

 private:
  forming_entry::FormingCommon common_;
  ir_rt::IrRtState ir_;
  std::optional<double> armed_high_;
  std::optional<double> armed_low_;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_forming_entry_rt
