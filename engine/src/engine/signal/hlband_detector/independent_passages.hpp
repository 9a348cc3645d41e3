#pragma once
// Where the walk of each prepared entry first meets a price, for the runs
// that only read profits. Internal to the engine.

#include "independent_common.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

// The passages of `entries` over `in`, the run's inputs with the marks its
// runs admit reverse signals by; none where they do not fit the run.
EntryPassages build_passages(const IndependentTradeInputs& in, const IndependentEntries& entries);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
