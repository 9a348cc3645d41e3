// The codecs of the records replay_values.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/runtime/replay_values.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

template struct Compiled<runtime::replay_values::RuntimeSignal>;
template struct Compiled<runtime::replay_values::EntryAllocation>;

}  // namespace zu225_vavivavu::platform::json
