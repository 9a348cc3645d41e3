#pragma once
// Backtest requests for tests and benchmarks: one that sets every one of its
// 73 keys, with nested rules of every kind, and journal lists of any length.

#include <cstddef>
#include <memory>
#include <string>

#include "zu225_vavivavu/models/backtest/request.hpp"

namespace zu225_vavivavu::testing::backtest_request {

/// A request with all 73 keys set, in the exact text the request's writer
/// gives for it (keys in declaration order, compact, doubles in their shortest
/// form), so that reading and writing it back reproduces it byte for byte.
const std::string& full_request_json();

/// `count` journal candidates, one a minute from 09:00 to 14:59 on each day
/// from 2026-09-01, alternating long and short.
std::shared_ptr<const models::backtest::JournalEntries> journal_candidates(size_t count);

}  // namespace zu225_vavivavu::testing::backtest_request
