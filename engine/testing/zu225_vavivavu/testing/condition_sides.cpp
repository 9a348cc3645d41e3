/*
 * Wraps a bare word and its optional settings in an otherwise default condition and hands it to
 * the same compile step that full conditions can use, so a test needs no parsing code of its own.
 */
#include "zu225_vavivavu/testing/condition_sides.hpp"

#include <string>

#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::testing::condition_sides {

models::indicator_condition::ConditionSide word_side(std::string_view word,
                                                     std::optional<double> threshold,
                                                     std::optional<uint64_t> cross_lookback,
                                                     std::optional<uint32_t> cross_from,
                                                     std::optional<uint32_t> cross_within) {
  models::trading_rules::IndicatorCondition c;
  // The condition owns a copy of the word, as a view cannot initialise a string implicitly.
  c.condition = std::string(word);
  c.threshold = threshold;
  c.cross_lookback = cross_lookback;
  c.cross_from = cross_from;
  c.cross_within = cross_within;
  return models::indicator_condition::compile_side(c, true,
                                                   models::indicator_condition::Defaults::Backtest);
}

}  // namespace zu225_vavivavu::testing::condition_sides
