/*
 * Checks that filter groups divide a request's filters cleanly, with each indicator and candle
 * filter in exactly one group. Every group is checked for its logic word, for being non-empty and
 * for a permitted mix of kinds, and its positions are then ticked off in one list of marks per
 * kind. A final pass over the marks finds filters that no group took. The first problem found ends
 * the check, and its message is the result.
 */
#include "zu225_vavivavu/models/backtest/filter_groups.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zu225_vavivavu::models::backtest {

using platform::result::fail;
using platform::result::Result;

namespace {

constexpr std::string_view kIndicatorWord = "指標";
constexpr std::string_view kCandleWord = "ローソク足";

std::string group_text(size_t number) {
  return "フィルターのグループ " + std::to_string(number);
}

// Marks each position of one kind, refusing a position past the list or one a
// card already holds.
Result<void> mark_positions(std::span<const uint64_t> positions, std::vector<bool>& marks,
                            size_t group_number, std::string_view kind_word) {
  for (uint64_t position : positions) {
    // Positions count from 0, so with 3 filters 3 is already refused. This test must come before
    // the marks are indexed.
    if (position >= marks.size()) {
      return fail(group_text(group_number) + " の" + std::string(kind_word) + "の位置 " +
                  std::to_string(position) + " がありません。");
    }
    if (marks[position]) {
      return fail(std::string(kind_word) + "のフィルター " + std::to_string(position) +
                  " が 2 つのグループに入っています。");
    }
    marks[position] = true;
  }
  return {};
}

}  // namespace

Result<void> check_filter_groups(std::span<const FilterGroupDef> groups, size_t indicator_count,
                                 size_t candle_count, bool indicator_custom) {
  // Without filters the check fails even for an empty list of groups. With filters, an empty list
  // gets as far as the final pass and fails there.
  if (indicator_count == 0 && candle_count == 0) {
    return fail("フィルターのグループがありますが、フィルターがありません。");
  }
  std::vector<bool> indicator_marks(indicator_count, false);
  std::vector<bool> candle_marks(candle_count, false);
  for (size_t i = 0; i < groups.size(); ++i) {
    const FilterGroupDef& group = groups[i];
    // Messages number groups from 1, while filter positions are shown from 0 as they came in.
    const size_t number = i + 1;
    if (group.logic != "or" && group.logic != "and") {
      return fail(group_text(number) + " の結合が不正です（" + group.logic + "）。");
    }
    if (group.indicators.empty() && group.candles.empty()) {
      return fail(group_text(number) + " が空です。");
    }
    // With custom indicator conditions, an OR group may hold indicators or candles but not both;
    // an AND group may still mix them.
    if (indicator_custom && group.logic == "or" && !group.indicators.empty() &&
        !group.candles.empty()) {
      return fail("インジケーターカスタム条件では、OR のグループ " + std::to_string(number) +
                  " に指標とローソク足を一緒に入れられません。");
    }
    if (auto marked = mark_positions(group.indicators, indicator_marks, number, kIndicatorWord);
        !marked) {
      return marked;
    }
    if (auto marked = mark_positions(group.candles, candle_marks, number, kCandleWord); !marked) {
      return marked;
    }
  }
  // Repeated positions were refused above, so a mark that is set means exactly one use, and an
  // unset one means the filter is in no group.
  for (const auto* marks : {&indicator_marks, &candle_marks}) {
    for (bool marked : *marks) {
      if (!marked) return fail("どのグループにも入っていないフィルターがあります。");
    }
  }
  return {};
}

}  // namespace zu225_vavivavu::models::backtest
