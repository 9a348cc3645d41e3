#pragma once
// Grid optimisation of backtest parameters. The request and result records
// are in optimizer/records.hpp.

#include "zu225_vavivavu/engine/local/optimizer/records.hpp"
