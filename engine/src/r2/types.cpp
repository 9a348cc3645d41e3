/*
 * Gives the fixed texts for directions, bar kinds and exit sources, and generates the JSON codecs
 * of the record types.
 */
#include "zu225_vavivavu/r2/types.hpp"

#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::types {

std::string_view direction_event_text(R2Direction d) {
  return models::backtest::direction_text(d == R2Direction::Long);
}

std::string_view bar_kind_text(R2BarKind k) {
  switch (k) {
    case R2BarKind::Regular:
      return "regular";
    case R2BarKind::EntryMinute:
      return "entry_minute";
    case R2BarKind::EntryParent:
      return "entry_parent";
  }
  // Reached only by a value outside the enum, which is then written as a regular bar.
  return "regular";
}

std::string_view exit_bar_source_text(ExitBarSource s) {
  return s == ExitBarSource::Parent ? "parent" : "minute";
}

}  // namespace zu225_vavivavu::r2::types

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation generates the codec here, once. A record type added to the header's
// declarations needs its own line here, or its users will not link.
template struct Compiled<r2::types::ActivePositionView>;
template struct Compiled<r2::types::R2ExitEvent>;
template struct Compiled<r2::types::ExitStateUpdates>;
template struct Compiled<r2::types::ExitResolution>;
template struct Compiled<r2::types::R2UnitSnapshot>;
template struct Compiled<r2::types::ObservedSignal>;
template struct Compiled<r2::types::EntryResolution>;

}  // namespace zu225_vavivavu::platform::json
