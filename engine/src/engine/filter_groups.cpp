/*
 * Turns filter group definitions into index lists over one flat card list and decides whether a
 * set of per-card results passes. The build step fixes the card numbering: conditions first in
 * their given order, then candle filters. Evaluation yields one bool per card in that numbering,
 * and pass, blame and the lacking variants read those vectors by the same index. Every group must
 * pass, while inside a group the logic is either "any card" or "no failed card". Result vectors
 * and condition lists therefore have to match the order used at build time.
 */
#include "zu225_vavivavu/engine/filter_groups.hpp"

#include <algorithm>
#include <map>

namespace zu225_vavivavu::engine::filter_groups {

namespace {

// Whether a group passes on r: a card beyond r counts as passed.
bool group_passes(const PreparedGroup& group, const std::vector<bool>& r) {
  // Needed for the "or" case: any_of over no cards is false, so an empty group would otherwise
  // block everything.
  if (group.cards.empty()) return true;
  if (group.is_or) {
    return std::any_of(group.cards.begin(), group.cards.end(),
                       [&r](size_t c) { return c >= r.size() || r[c]; });
  }
  return std::none_of(group.cards.begin(), group.cards.end(),
                      [&r](size_t c) { return c < r.size() && !r[c]; });
}

bool all_groups_pass(const std::vector<PreparedGroup>& groups, const std::vector<bool>& r) {
  return std::all_of(groups.begin(), groups.end(),
                     [&r](const PreparedGroup& g) { return group_passes(g, r); });
}

// Bounds-checked read; the caller picks what a missing entry means, since some paths treat it as
// passed and others as failed.
template <class T>
bool element_or(const std::vector<T>& list, size_t k, bool fallback) {
  return k < list.size() ? static_cast<bool>(list[k]) : fallback;
}

// signal_card_results() on the record's or the columns' lines.
template <class Lines>
std::vector<bool> signal_results_of(std::span<const CardSource> cards,
                                    std::span<const IndicatorCondition> conditions,
                                    std::span<const Lines> lines,
                                    const bar_columns::PriceColumns& prices, size_t bar_index,
                                    bool is_buy, std::span<const std::vector<bool>> mtf_results,
                                    std::span<const indicators::filter::CompiledCondition> compiled) {
  namespace ic = models::indicator_condition;
  // Starts at false, so a card whose higher timeframe was not found at build time (MtfMissing)
  // stays failed here, whereas card_results() lets it pass.
  std::vector<bool> results(cards.size(), false);
  for (size_t c = 0; c < cards.size(); ++c) {
    const auto& data = cards[c].data;
    if (std::holds_alternative<CardSource::Indicator>(data)) {
      // Conditions, lines and compiled are indexed by card number, not by the card's own-timeframe
      // position, so they must cover the full condition list, higher-timeframe entries included.
      if (c >= conditions.size() || c >= lines.size()) {
        results[c] = true;
      } else if (c < compiled.size()) {
        results[c] = indicators::filter::evaluate_condition_at(compiled[c].side(is_buy), lines[c],
                                                               bar_index, prices);
      } else {
        // No precompiled form for this card, so the requested side is compiled on the spot with
        // the backtest defaults.
        results[c] = indicators::filter::evaluate_condition_at(
            ic::compile_side(conditions[c], is_buy, ic::Defaults::Backtest), lines[c], bar_index,
            prices);
      }
    } else if (std::holds_alternative<CardSource::Candle>(data)) {
      // Candle filters are not evaluated on this path; their cards count as passed.
      results[c] = true;
    } else if (const auto* mtf = std::get_if<CardSource::Mtf>(&data)) {
      results[c] = mtf->timeframe < mtf_results.size() &&
                   element_or(mtf_results[mtf->timeframe], mtf->position, false);
    }
  }
  return results;
}

}  // namespace

// With base timeframe 5 and condition timeframes none, 60, 5, 60 plus two candles, the cards are
// Indicator 0, Mtf position 0, Indicator 1, Mtf position 1, Candle 0, Candle 1. A null mtf makes
// both 60 cards MtfMissing.
FilterGroupsCtx FilterGroupsCtx::build(std::span<const FilterGroupDef> groups,
                                       std::span<const IndicatorCondition> conditions,
                                       size_t candle_count, uint32_t base_timeframe,
                                       const MtfFilterCtx* mtf) {
  FilterGroupsCtx ctx;
  const size_t n = conditions.size();
  ctx.cards.reserve(n + candle_count);
  size_t own = 0;
  std::map<uint32_t, size_t> per_timeframe;
  for (const IndicatorCondition& c : conditions) {
    if (!c.timeframe || *c.timeframe == base_timeframe) {
      ctx.cards.push_back({CardSource::Indicator{own++}});
      continue;
    }
    // Counts per timeframe even when no entry is found, so k is the condition's rank among those
    // sharing its timeframe, in list order.
    const size_t k = per_timeframe[*c.timeframe]++;
    std::optional<size_t> entry;
    if (mtf != nullptr) {
      const auto& list = mtf->timeframes;
      const auto found = std::find_if(
          list.begin(), list.end(), [&c](const auto& tf) { return tf.timeframe == *c.timeframe; });
      if (found != list.end()) entry = static_cast<size_t>(found - list.begin());
    }
    if (entry) {
      ctx.cards.push_back({CardSource::Mtf{*entry, k}});
    } else {
      ctx.cards.push_back({CardSource::MtfMissing{}});
    }
  }
  for (size_t j = 0; j < candle_count; ++j) ctx.cards.push_back({CardSource::Candle{j}});

  ctx.groups.reserve(groups.size());
  for (const FilterGroupDef& def : groups) {
    PreparedGroup group;
    group.is_or = def.logic == "or";
    for (const uint64_t i : def.indicators) {
      // Out-of-range indices are dropped; a group left with no cards passes.
      if (i < n) group.cards.push_back(static_cast<size_t>(i));
    }
    for (const uint64_t j : def.candles) {
      // Candle cards sit after the n conditions: with n = 4, candle 1 becomes card 5.
      if (j < candle_count) group.cards.push_back(n + static_cast<size_t>(j));
    }
    ctx.groups.push_back(std::move(group));
  }
  ctx.indicator_count = n;
  return ctx;
}

// Evaluates each source at most once, then spreads the answers over the cards. Anything without an
// answer, such as a null context or a short result list, stays passed.
std::vector<bool> FilterGroupsCtx::card_results(const CardEvalInputs& in) const {
  // The argument is only a type tag; its value is ignored. The check avoids running a context no
  // card would read.
  const auto has = [this](auto kind) {
    return std::any_of(cards.begin(), cards.end(), [](const CardSource& card) {
      return std::holds_alternative<decltype(kind)>(card.data);
    });
  };
  std::vector<bool> own;
  if (in.indicator_ctx != nullptr && has(CardSource::Indicator{})) {
    // An empty datetime selects the lookup by bar index; otherwise the bar is addressed by
    // datetime.
    own = in.datetime.empty() ? in.indicator_ctx->condition_results_at_bar(
                                    in.bar_index, in.minute, in.is_buy, in.price, in.now_1s)
                              : in.indicator_ctx->condition_results(in.datetime, in.minute,
                                                                    in.is_buy, in.price, in.now_1s);
  }
  std::vector<std::vector<bool>> higher;
  if (in.mtf_ctx != nullptr && has(CardSource::Mtf{})) {
    higher = in.mtf_ctx->condition_results_with_i14_events_1s(in.minute, in.now_1s, in.is_buy,
                                                              in.price, in.mtf_events_1s);
  }

  std::vector<bool> results(cards.size(), true);
  for (size_t c = 0; c < cards.size(); ++c) {
    const auto& data = cards[c].data;
    if (const auto* ind = std::get_if<CardSource::Indicator>(&data)) {
      results[c] = element_or(own, ind->position, true);
    } else if (const auto* mtf = std::get_if<CardSource::Mtf>(&data)) {
      if (mtf->timeframe < higher.size()) {
        results[c] = element_or(higher[mtf->timeframe], mtf->position, true);
      }
    } else if (const auto* candle = std::get_if<CardSource::Candle>(&data)) {
      if (candle->position < in.candle_filters.size()) {
        results[c] = evaluate_candle_filter(in.candle_filters[candle->position], in.highs, in.lows,
                                            in.opens, in.closes, in.bar_index, in.is_buy);
      }
    }
  }
  return results;
}

bool FilterGroupsCtx::pass(const std::vector<bool>& results) const {
  return all_groups_pass(groups, results);
}

// Raising a result to true can only help a group, so this accepts whatever pass() accepts on the
// same results, and possibly more.
bool FilterGroupsCtx::pass_if_lacking_passed(const std::vector<bool>& results,
                                             const std::vector<bool>& lacking) const {
  std::vector<bool> counted(results);
  for (size_t c = 0; c < counted.size() && c < lacking.size(); ++c) {
    if (lacking[c]) counted[c] = true;
  }
  return all_groups_pass(groups, counted);
}

// Maps flags from own-timeframe positions to card numbers. If cards 0 and 2 are the own-timeframe
// ones, own_lacking {false, true} marks card 2. Other kinds of card are never marked.
std::vector<bool> FilterGroupsCtx::lacking_cards(const std::vector<bool>& own_lacking) const {
  std::vector<bool> lacking(cards.size(), false);
  for (size_t c = 0; c < cards.size(); ++c) {
    if (const auto* ind = std::get_if<CardSource::Indicator>(&cards[c].data)) {
      lacking[c] = element_or(own_lacking, ind->position, false);
    }
  }
  return lacking;
}

// Blames failed cards only inside groups that fail. With results {false, true}, an "or" group of
// cards 0 and 1 passes, so card 0 is not blamed unless another failing group also holds it.
std::vector<bool> FilterGroupsCtx::blamed(const std::vector<bool>& results) const {
  std::vector<bool> blame(results.size(), false);
  for (const PreparedGroup& group : groups) {
    if (group_passes(group, results)) continue;
    for (const size_t c : group.cards) {
      if (c < results.size() && !results[c]) blame[c] = true;
    }
  }
  return blame;
}

std::vector<bool> FilterGroupsCtx::signal_card_results(
    std::span<const IndicatorCondition> conditions, std::span<const ComputedIndicator> lines,
    const bar_columns::PriceColumns& prices, size_t bar_index, bool is_buy,
    std::span<const std::vector<bool>> mtf_results,
    std::span<const indicators::filter::CompiledCondition> compiled) const {
  return signal_results_of(cards, conditions, lines, prices, bar_index, is_buy, mtf_results,
                           compiled);
}

std::vector<bool> FilterGroupsCtx::signal_card_results(
    std::span<const IndicatorCondition> conditions, std::span<const IndicatorColumns> lines,
    const bar_columns::PriceColumns& prices, size_t bar_index, bool is_buy,
    std::span<const std::vector<bool>> mtf_results,
    std::span<const indicators::filter::CompiledCondition> compiled) const {
  return signal_results_of(cards, conditions, lines, prices, bar_index, is_buy, mtf_results,
                           compiled);
}

FilterGroupsCtx FilterGroupsCtx::without_indicators() const& {
  // The copy is a temporary, so this call picks the rvalue overload below instead of recursing.
  return FilterGroupsCtx(*this).without_indicators();
}

// Only the groups shrink; the card list stays whole, so card numbers and result vectors remain
// valid. A group that held nothing but conditions becomes empty and passes.
FilterGroupsCtx FilterGroupsCtx::without_indicators() && {
  for (PreparedGroup& group : groups) {
    // indicator_count covers all conditions, so higher-timeframe cards leave the groups too.
    std::erase_if(group.cards, [n = indicator_count](size_t c) { return c < n; });
  }
  return std::move(*this);
}

// Looks at the card list rather than the groups, so it still answers true after
// without_indicators(). MtfMissing cards do not count.
bool FilterGroupsCtx::has_mtf_cards() const {
  return std::any_of(cards.begin(), cards.end(), [](const CardSource& card) {
    return std::holds_alternative<CardSource::Mtf>(card.data);
  });
}

// Same test as build() uses to make an Indicator card: an unset timeframe means the base one.
bool is_parent_tf_condition(const IndicatorCondition& condition, uint32_t timeframe) {
  return !condition.timeframe || *condition.timeframe == timeframe;
}

}  // namespace zu225_vavivavu::engine::filter_groups
