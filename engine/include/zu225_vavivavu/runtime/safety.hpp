#pragma once
// The safety guard of the runtime model.

namespace zu225_vavivavu::runtime::safety {

struct SafetyGuardState {
  /// New entries are refused while disarmed.
  bool disarmed = false;
};

}  // namespace zu225_vavivavu::runtime::safety
