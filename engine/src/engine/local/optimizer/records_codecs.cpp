// The codecs of the records records.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

// Explicit instantiation definitions: the member code of each Compiled record is generated in this
// translation unit. A record that other units use only through an extern declaration of its
// Compiled type needs a line here, or its users fail to link.
template struct Compiled<engine::local::optimizer::ParamRange>;
template struct Compiled<engine::local::optimizer::CompositeWeights>;
template struct Compiled<engine::local::optimizer::TimeFilterPatternReq>;
template struct Compiled<engine::local::optimizer::EntryPatternReq>;
template struct Compiled<engine::local::optimizer::WeekdayPatternReq>;
template struct Compiled<engine::local::optimizer::TimedPatternReq>;
template struct Compiled<engine::local::optimizer::OptimizationRequest>;
template struct Compiled<engine::local::optimizer::OptResultEntry>;
template struct Compiled<engine::local::optimizer::HeatmapEntry>;
template struct Compiled<engine::local::optimizer::OptimizationResult>;

}  // namespace zu225_vavivavu::platform::json
