#pragma once
// The backtest request and result records. The module is large, so its parts
// live in models/backtest/; including this header gives all of them.

#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/filter_groups.hpp"
#include "zu225_vavivavu/models/backtest/normalize.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
