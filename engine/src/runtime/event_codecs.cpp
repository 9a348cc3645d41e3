// The codecs of the records event.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/runtime/event.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

template struct Compiled<runtime::event::DecisionLog>;
template struct Compiled<runtime::event::BrokerPosition>;

}  // namespace zu225_vavivavu::platform::json
