// The run's own-timeframe technical filter and the stand-alone combiners of
// condition lists.

#include <algorithm>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/engine/warmup.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

namespace {

bool is_or(std::string_view logic) { return logic == "or"; }

// "or": some result holds (none: false); else every result holds.
bool combine(std::string_view logic, const std::vector<bool>& results) {
  if (is_or(logic)) return std::find(results.begin(), results.end(), true) != results.end();
  return std::find(results.begin(), results.end(), false) == results.end();
}

// `lacking`, when given, keeps a lacking condition's failure out of the
// counts.
void update_tally(ConditionTally* tally, bool passed, const std::vector<bool>& results,
                  const std::vector<bool>* lacking = nullptr) {
  if (tally == nullptr) return;
  tally->last_results.clear();
  if (passed) return;
  tally->last_results.assign(results.begin(), results.end());
  for (size_t i = 0; i < results.size() && i < tally->fail_counts.size(); ++i) {
    if (results[i]) continue;
    if (lacking != nullptr && i < lacking->size() && (*lacking)[i]) continue;
    ++tally->fail_counts[i];
  }
}

namespace ic = models::indicator_condition;
namespace cw = models::condition_words;

// The side of condition i: its compiled side when the list has one, else
// resolved from its text by the same rule.
ConditionSide side_at(const ConditionList& list, size_t i, bool is_buy) {
  if (i < list.compiled.size()) return list.compiled[i].side(is_buy);
  return ic::compile_side(list.conditions[i], is_buy, ic::Defaults::Backtest);
}

bool is_pb_trend_at(const ConditionList& list, size_t i) {
  if (i < list.compiled.size()) return list.compiled[i].is(cw::IndicatorKind::PbTrend);
  return cw::indicator_kind_of(list.conditions[i].indicator) == cw::IndicatorKind::PbTrend;
}

// Judges every pair (condition i, lines i) with `judge` and combines; the
// lines are the record's or the columns.
template <class Lines, class Judge>
bool combine_conditions(const ConditionList& list, std::string_view logic,
                        std::span<const Lines> computed, ConditionTally* tally, Judge&& judge) {
  if (list.conditions.empty()) {
    update_tally(tally, true, {});
    return true;
  }
  const size_t n = std::min(list.conditions.size(), computed.size());
  if (tally == nullptr) {
    // Only the combined answer is wanted, and judging is pure: stop at the
    // first condition that decides it, without allocating.
    const bool decisive = is_or(logic);
    for (size_t i = 0; i < n; ++i) {
      if (judge(computed[i], i) == decisive) return decisive;
    }
    return !decisive;
  }
  std::vector<bool> results(n);
  for (size_t i = 0; i < n; ++i) results[i] = judge(computed[i], i);
  const bool passed = combine(logic, results);
  update_tally(tally, passed, results);
  return passed;
}

template <class T>
const T* entry_at(std::span<const std::optional<T>> list, size_t i) {
  if (i >= list.size() || !list[i]) return nullptr;
  return &*list[i];
}

template <class Lines>
bool conditions_counting(const ConditionList& list, std::string_view logic,
                         std::span<const Lines> computed, size_t idx, bool is_buy,
                         const PriceColumns& prices, ConditionTally* tally) {
  return combine_conditions(list, logic, computed, tally, [&](const Lines& lines, size_t i) {
    return evaluate_condition_at(side_at(list, i, is_buy), lines, idx, prices);
  });
}

template <class Lines>
bool events_counting(const ConditionList& list, std::string_view logic,
                     std::span<const Lines> computed, const PbEventLists& pb, size_t idx,
                     const JudgedEntry& entry, const PriceColumns& prices, ConditionTally* tally) {
  return combine_conditions(list, logic, computed, tally, [&](const Lines& lines, size_t i) {
    const ConditionSide side = side_at(list, i, entry.is_buy);
    if (!is_pb_trend_at(list, i)) return evaluate_condition_at(side, lines, idx, prices);
    std::optional<std::span<const PbTrendEvent>> events;
    if (const auto* minute = entry_at(pb.minute, i); minute != nullptr && !minute->empty()) {
      events = std::span<const PbTrendEvent>(*minute);
    }
    std::optional<PbEventsBySecond> events_1s;
    if (const auto* timed = entry_at(pb.second, i); timed != nullptr && !timed->events.empty()) {
      events_1s = PbEventsBySecond{timed->events, timed->times};
    }
    return evaluate_pb_trend_at(side, events, events_1s, entry);
  });
}

}  // namespace

BarIndexByDatetime bar_index_by_datetime_of(std::span<const std::string> datetimes) {
  BarIndexByDatetime index;
  index.reserve(datetimes.size());
  for (size_t i = 0; i < datetimes.size(); ++i) index.emplace(datetimes[i], i);
  return index;
}

bool evaluate_conditions_counting(const ConditionList& list,
                                  std::span<const ComputedIndicator> computed, size_t idx,
                                  bool is_buy, const PriceColumns& prices, ConditionTally* tally) {
  return conditions_counting(list, list.logic, computed, idx, is_buy, prices, tally);
}

bool evaluate_conditions_counting(const ConditionList& list,
                                  std::span<const IndicatorColumns> columns, size_t idx,
                                  bool is_buy, const PriceColumns& prices, ConditionTally* tally) {
  return conditions_counting(list, list.logic, columns, idx, is_buy, prices, tally);
}

bool evaluate_conditions(const ConditionList& list, std::span<const ComputedIndicator> computed,
                         size_t idx, bool is_buy, const PriceColumns& prices) {
  return evaluate_conditions_counting(list, computed, idx, is_buy, prices, nullptr);
}

bool evaluate_conditions_on_events(const ConditionList& list,
                                   std::span<const ComputedIndicator> computed,
                                   const PbEventLists& events, size_t idx, const JudgedEntry& entry,
                                   const PriceColumns& prices, ConditionTally* tally) {
  return events_counting(list, list.logic, computed, events, idx, entry, prices, tally);
}

namespace {

// Whether `datetime` is the label at `bar` of the filter's own labels, and
// the first of that text: then the searches below, which take the first of
// equal labels, would find `bar`.
bool is_first_label_at(const IndicatorFilterCtx& ctx, std::string_view datetime, size_t bar) {
  if (bar >= ctx.bar_labels.size()) return false;
  const std::string& label = ctx.bar_labels[bar];
  if (datetime.data() != label.data() || datetime.size() != label.size()) return false;
  if (bar == 0) return true;
  // A label's minute is read from its text, so labels of two minutes
  // differ: the packed minutes answer without fetching the texts.
  if (ctx.bar_minutes.size() == ctx.bar_labels.size() &&
      ctx.bar_minutes[bar - 1] != ctx.bar_minutes[bar]) {
    return true;
  }
  return ctx.bar_labels[bar - 1] != datetime;
}

// The bar the filter judges for an entry at `datetime`: the one before it,
// or the first bar itself. Nothing when the label is not a bar. `hint`, a
// bar the caller read `datetime` from, spares the search when it holds.
std::optional<size_t> judged_bar(const IndicatorFilterCtx& ctx, std::string_view datetime,
                                 std::optional<size_t> hint = std::nullopt) {
  if (hint && is_first_label_at(ctx, datetime, *hint)) return *hint == 0 ? 0 : *hint - 1;
  if (!ctx.bar_labels.empty() && ctx.bar_minutes.size() == ctx.bar_labels.size()) {
    // Integer compares in the search. A text that only reads as a bar's
    // minute, or labels of a width whose minutes do not sort as their
    // texts, fall through to the search of the texts.
    const int64_t minute = intrabar::datetime_to_i64(datetime);
    const auto found = std::lower_bound(ctx.bar_minutes.begin(), ctx.bar_minutes.end(), minute);
    if (found != ctx.bar_minutes.end() && *found == minute) {
      const auto k = static_cast<size_t>(found - ctx.bar_minutes.begin());
      if (ctx.bar_labels[k] == datetime) return k == 0 ? 0 : k - 1;
    }
  }
  if (!ctx.bar_labels.empty()) {
    const auto found = std::lower_bound(
        ctx.bar_labels.begin(), ctx.bar_labels.end(), datetime,
        [](const std::string& label, std::string_view text) { return label < text; });
    if (found == ctx.bar_labels.end() || *found != datetime) return std::nullopt;
    const auto k = static_cast<size_t>(found - ctx.bar_labels.begin());
    return k == 0 ? 0 : k - 1;
  }
  const BarIndexByDatetime& index =
      ctx.shared_bar_index != nullptr ? *ctx.shared_bar_index : ctx.bar_index_by_datetime;
  if (index.empty() && !ctx.bar_minutes.empty()) {
    // The labels would be the texts of these minutes: only a text that
    // reads back as a label can be one of them.
    const std::optional<int64_t> minute = models::bar_label::exact_label_to_i64(datetime);
    if (!minute) return std::nullopt;
    const auto found = std::lower_bound(ctx.bar_minutes.begin(), ctx.bar_minutes.end(), *minute);
    if (found == ctx.bar_minutes.end() || *found != *minute) return std::nullopt;
    const auto k = static_cast<size_t>(found - ctx.bar_minutes.begin());
    return k == 0 ? 0 : k - 1;
  }
  if (index.empty()) return std::nullopt;
  const auto found = index.find(datetime);
  if (found == index.end()) return std::nullopt;
  return found->second == 0 ? 0 : found->second - 1;
}

// judged_bar() for the label of bar `bar` of the filter's own bars, read
// from their minutes when the filter holds no labels: the first bar of that
// minute is the one the label would find. Nothing for a bar outside them.
std::optional<size_t> judged_bar_of(const IndicatorFilterCtx& ctx, size_t bar) {
  if (!ctx.bar_labels.empty()) {
    if (bar >= ctx.bar_labels.size()) return std::nullopt;
    return judged_bar(ctx, ctx.bar_labels[bar], bar);
  }
  if (bar >= ctx.bar_minutes.size()) return std::nullopt;
  size_t first = bar;
  if (bar > 0 && ctx.bar_minutes[bar - 1] == ctx.bar_minutes[bar]) {
    const auto begin = ctx.bar_minutes.begin();
    first = static_cast<size_t>(
        std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(bar), ctx.bar_minutes[bar]) -
        begin);
  }
  return first == 0 ? 0 : first - 1;
}

// The minute of the entry's own bar, which only the PB-trend events read.
int64_t bar_minute_of(const IndicatorFilterCtx& ctx, std::string_view datetime) {
  return ctx.use_pb_events ? intrabar::datetime_to_i64(datetime) : 0;
}
int64_t bar_minute_of(const IndicatorFilterCtx& ctx, size_t bar) {
  if (!ctx.use_pb_events) return 0;
  if (!ctx.bar_labels.empty()) {
    return bar < ctx.bar_labels.size() ? intrabar::datetime_to_i64(ctx.bar_labels[bar]) : 0;
  }
  return bar < ctx.bar_minutes.size() ? ctx.bar_minutes[bar] : 0;
}

PriceColumns prices_of(const IndicatorFilterCtx& ctx) {
  return PriceColumns{ctx.highs, ctx.lows, {}, ctx.closes};
}

// The conditions the filter pairs with lines: the columns when it has
// them, else the record.
size_t pair_count(const IndicatorFilterCtx& ctx) {
  const size_t lines = ctx.columns.empty() ? ctx.computed.size() : ctx.columns.size();
  return std::min(ctx.conditions.size(), lines);
}

bool lacks(const IndicatorFilterCtx& ctx, size_t i, size_t idx, bool is_buy) {
  if (ctx.columns.empty()) {
    return warmup::lacks_data_at(ctx.conditions[i], ctx.computed[i], idx, is_buy);
  }
  const size_t rule = 2 * i + (is_buy ? 0 : 1);
  if (rule < ctx.lacking_rules.size()) {
    return warmup::lacks_data(ctx.lacking_rules[rule], ctx.columns[i], idx);
  }
  return warmup::lacks_data_at(ctx.conditions[i], ctx.columns[i], idx, is_buy);
}

}  // namespace

bool IndicatorFilterCtx::evaluate(std::string_view datetime, bool is_buy, double price) const {
  return evaluate_logic(logic, datetime, intrabar::datetime_to_i64(datetime), is_buy, price,
                        std::nullopt, nullptr);
}

bool IndicatorFilterCtx::evaluate_with_i14(std::string_view datetime, bool is_buy, double price,
                                           std::optional<int64_t> now_1s) const {
  return evaluate_logic(logic, datetime, intrabar::datetime_to_i64(datetime), is_buy, price,
                        now_1s, nullptr);
}

bool IndicatorFilterCtx::evaluate_with_i14_counting(std::string_view datetime, int64_t minute,
                                                    bool is_buy, double price,
                                                    std::optional<int64_t> now_1s,
                                                    ConditionTally& tally) const {
  return evaluate_logic(logic, datetime, minute, is_buy, price, now_1s, &tally);
}

namespace {

// evaluate_logic_raw() on the bar already judged for `datetime`.
bool raw_at(const IndicatorFilterCtx& ctx, std::optional<size_t> idx, std::string_view logic_word,
            int64_t bar_minute, int64_t minute, bool is_buy, double price,
            std::optional<int64_t> now_1s, ConditionTally* tally) {
  if (!idx) {
    update_tally(tally, true, {});
    return true;
  }
  const ConditionList list{ctx.conditions, ctx.logic, ctx.compiled};
  const PriceColumns prices = prices_of(ctx);
  const auto judge = [&](auto lines) {
    if (!ctx.use_pb_events) {
      return conditions_counting(list, logic_word, lines, *idx, is_buy, prices, tally);
    }
    const JudgedEntry entry{is_buy, price, minute, bar_minute, now_1s};
    return events_counting(list, logic_word, lines, PbEventLists{ctx.pb_events, ctx.pb_events_1s},
                           *idx, entry, prices, tally);
  };
  if (!ctx.columns.empty()) return judge(ctx.columns);
  return judge(ctx.computed);
}

// logic_at() without a tally or PB-trend events, from the resolved rules
// and words: the same answer where no condition lacks data at bar idx, and
// nothing where one does or the filter lacks them.
std::optional<bool> judged_by_words(const IndicatorFilterCtx& ctx, size_t idx,
                                    std::string_view logic_word, bool is_buy) {
  const size_t pairs = pair_count(ctx);
  if (ctx.columns.empty() || ctx.lacking_rules.size() < 2 * pairs || ctx.compiled.size() < pairs) {
    return std::nullopt;
  }
  const size_t side = is_buy ? 0 : 1;
  for (size_t i = 0; i < pairs; ++i) {
    if (warmup::lacks_data(ctx.lacking_rules[2 * i + side], ctx.columns[i], idx)) {
      return std::nullopt;
    }
  }
  if (ctx.conditions.empty()) return true;
  const bool decisive = is_or(logic_word);
  const PriceColumns prices = prices_of(ctx);
  for (size_t i = 0; i < pairs; ++i) {
    if (evaluate_condition_at(ctx.compiled[i].side(is_buy), ctx.columns[i], idx, prices) ==
        decisive) {
      return decisive;
    }
  }
  return !decisive;
}

// evaluate_logic() on the bar already judged for an entry on a bar of
// minute `bar_minute`.
bool logic_at(const IndicatorFilterCtx& ctx, std::optional<size_t> idx,
              std::string_view logic_word, int64_t bar_minute, int64_t minute, bool is_buy,
              double price, std::optional<int64_t> now_1s, ConditionTally* tally) {
  if (!idx) return raw_at(ctx, idx, logic_word, bar_minute, minute, is_buy, price, now_1s, tally);
  // Judged at every entry: the words and rules resolved once spare the
  // texts and the general combiner.
  if (tally == nullptr && !ctx.use_pb_events) {
    if (const std::optional<bool> judged = judged_by_words(ctx, *idx, logic_word, is_buy)) {
      return *judged;
    }
  }
  const std::span<const IndicatorCondition> conditions = ctx.conditions;
  const size_t pairs = pair_count(ctx);
  size_t first_lacking = pairs;
  for (size_t i = 0; i < pairs; ++i) {
    if (lacks(ctx, i, *idx, is_buy)) {
      first_lacking = i;
      break;
    }
  }
  if (first_lacking == pairs) {
    return raw_at(ctx, idx, logic_word, bar_minute, minute, is_buy, price, now_1s, tally);
  }

  std::vector<bool> flags(pairs, false);
  for (size_t i = first_lacking; i < pairs; ++i) flags[i] = lacks(ctx, i, *idx, is_buy);
  ConditionTally all;
  all.fail_counts.assign(conditions.size(), 0);
  const bool all_passed = raw_at(ctx, idx, "and", bar_minute, minute, is_buy, price, now_1s, &all);
  std::vector<bool> results;
  if (all_passed || all.last_results.size() != conditions.size()) {
    results.assign(conditions.size(), true);
  } else {
    results = std::move(all.last_results);
  }
  for (size_t i = 0; i < flags.size() && i < results.size(); ++i) {
    if (flags[i]) results[i] = false;
  }
  const bool passed = combine(logic_word, results);
  update_tally(tally, passed, results, &flags);
  return passed;
}

}  // namespace

bool IndicatorFilterCtx::evaluate_logic_raw(std::string_view logic_word,
                                            std::string_view datetime, int64_t minute,
                                            bool is_buy, double price,
                                            std::optional<int64_t> now_1s,
                                            ConditionTally* tally) const {
  return raw_at(*this, judged_bar(*this, datetime), logic_word, bar_minute_of(*this, datetime),
                minute, is_buy, price, now_1s, tally);
}

bool IndicatorFilterCtx::evaluate_logic(std::string_view logic_word, std::string_view datetime,
                                        int64_t minute, bool is_buy, double price,
                                        std::optional<int64_t> now_1s,
                                        ConditionTally* tally) const {
  return logic_at(*this, judged_bar(*this, datetime), logic_word, bar_minute_of(*this, datetime),
                  minute, is_buy, price, now_1s, tally);
}

bool IndicatorFilterCtx::evaluate_logic_at(const LabelAt& at, std::string_view logic_word,
                                           int64_t minute, bool is_buy, double price,
                                           std::optional<int64_t> now_1s,
                                           ConditionTally* tally) const {
  return logic_at(*this, judged_bar(*this, at.datetime, at.bar), logic_word,
                  bar_minute_of(*this, at.datetime), minute, is_buy, price, now_1s, tally);
}

bool IndicatorFilterCtx::evaluate_logic_at_bar(size_t bar, std::string_view logic_word,
                                               int64_t minute, bool is_buy, double price,
                                               std::optional<int64_t> now_1s,
                                               ConditionTally* tally) const {
  // The judged bar is the one before, as is_first_label_at() would find;
  // only the PB-trend events read the label itself.
  if (!use_pb_events && bar_minutes.size() == bar_labels.size() && bar < bar_minutes.size() &&
      (bar == 0 || bar_minutes[bar - 1] != bar_minutes[bar])) {
    return logic_at(*this, bar == 0 ? 0 : bar - 1, logic_word, 0, minute, is_buy, price, now_1s,
                    tally);
  }
  if (bar_labels.empty()) {
    return logic_at(*this, judged_bar_of(*this, bar), logic_word, bar_minute_of(*this, bar),
                    minute, is_buy, price, now_1s, tally);
  }
  return evaluate_logic_at({bar, bar_labels[bar]}, logic_word, minute, is_buy, price, now_1s, tally);
}

void IndicatorFilterCtx::prefetch_bar(size_t bar) const {
  if (bar < bar_minutes.size()) __builtin_prefetch(bar_minutes.data() + bar);
  const size_t judged = bar == 0 ? 0 : bar - 1;
  if (judged < closes.size()) __builtin_prefetch(closes.data() + judged);
  const auto fetch = [judged](const IndicatorColumn& line) {
    if (judged < line.size()) __builtin_prefetch(line.data() + judged);
  };
  for (const IndicatorColumns& c : columns) {
    fetch(c.values);
    if (c.line2) fetch(*c.line2);
    if (c.line3) fetch(*c.line3);
  }
}

namespace {

std::vector<bool> results_at(const IndicatorFilterCtx& ctx, std::optional<size_t> idx,
                             int64_t bar_minute, int64_t minute, bool is_buy, double price,
                             std::optional<int64_t> now_1s) {
  ConditionTally all;
  all.fail_counts.assign(ctx.conditions.size(), 0);
  const bool passed = logic_at(ctx, idx, "and", bar_minute, minute, is_buy, price, now_1s, &all);
  if (passed || all.last_results.size() != ctx.conditions.size()) {
    return std::vector<bool>(ctx.conditions.size(), true);
  }
  return std::move(all.last_results);
}

std::vector<bool> lacking_at(const IndicatorFilterCtx& ctx, std::optional<size_t> idx,
                             bool is_buy) {
  std::vector<bool> flags(ctx.conditions.size(), false);
  if (!idx) return flags;
  const size_t pairs = pair_count(ctx);
  for (size_t i = 0; i < pairs; ++i) flags[i] = lacks(ctx, i, *idx, is_buy);
  return flags;
}

}  // namespace

std::vector<bool> IndicatorFilterCtx::condition_results(std::string_view datetime, int64_t minute,
                                                        bool is_buy, double price,
                                                        std::optional<int64_t> now_1s) const {
  return results_at(*this, judged_bar(*this, datetime), bar_minute_of(*this, datetime), minute,
                    is_buy, price, now_1s);
}

std::vector<bool> IndicatorFilterCtx::condition_results_at_bar(size_t bar, int64_t minute,
                                                               bool is_buy, double price,
                                                               std::optional<int64_t> now_1s) const {
  return results_at(*this, judged_bar_of(*this, bar), bar_minute_of(*this, bar), minute, is_buy,
                    price, now_1s);
}

std::vector<bool> IndicatorFilterCtx::lacking_flags(std::string_view datetime, bool is_buy) const {
  return lacking_at(*this, judged_bar(*this, datetime), is_buy);
}

std::vector<bool> IndicatorFilterCtx::lacking_flags_at_bar(size_t bar, bool is_buy) const {
  return lacking_at(*this, judged_bar_of(*this, bar), is_buy);
}

}  // namespace zu225_vavivavu::engine::indicators::filter
