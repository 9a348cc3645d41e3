/*
 * Decides whether a bar passes the technical filters and, when given a diagnostics object, records
 * why it did not. technical_filters_pass hands over to gate, which either leaves the whole
 * decision to the filter groups or runs the indicator, mtf and candle filters in that order and
 * stops at the first failure. Diagnostics are written only after a failure, as a rejection or as a
 * count of insufficient data. The debug line sink is the only state shared between calls, and it
 * is atomic.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "../contract.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

using models::backtest::IndicatorConditionMiss;
using models::backtest::RejectStage;

// Null means that debug lines go to stderr.
std::atomic<DebugLineSink> g_debug_line_sink{nullptr};

// The returned view points into datetimes, so it is valid only as long as those strings are.
std::string_view label_at(std::span<const std::string> datetimes, uint64_t bar_index) {
  if (bar_index >= datetimes.size()) {
    contract::breach("zu225_vavivavu: judged bar %llu outside the bar labels (%zu)",
                     static_cast<unsigned long long>(bar_index), datetimes.size());
  }
  return datetimes[static_cast<size_t>(bar_index)];
}

// The count stops at UINT32_MAX instead of wrapping to zero.
void raise_insufficient_data(EntryDiagnostics& diagnostics) {
  uint32_t& count = diagnostics.funnel.excluded_insufficient_data;
  if (count != UINT32_MAX) ++count;
}

// The per-condition (or per-card) miss counts, laid out afresh when they do
// not have one entry per condition.
std::vector<IndicatorConditionMiss>& misses_for(EntryDiagnostics& diagnostics, size_t count) {
  auto& misses = diagnostics.funnel.indicator_condition_misses;
  // A different size discards the counts gathered so far, so totals add up only while one
  // diagnostics object is used with the same number of conditions or cards.
  if (misses.size() != count) misses.assign(count, IndicatorConditionMiss{});
  return misses;
}

// Comparing with the room left avoids overflow in the test itself. With misses at UINT32_MAX - 5
// and a count of 10, only 5 fit, so the result is UINT32_MAX.
void add_misses(IndicatorConditionMiss& miss, uint32_t count) {
  miss.misses = count > UINT32_MAX - miss.misses ? UINT32_MAX : miss.misses + count;
}

// Filter groups in place of the other filters.
bool filter_groups_pass(const FilterGroupsCtx& groups, const filter_groups::CardEvalInputs& inputs,
                        EntryDiagnostics* diagnostics) {
  const std::vector<bool> results = groups.card_results(inputs);
  if (groups.pass(results)) return true;
  if (diagnostics == nullptr) return false;

  // Stays empty when there is no indicator filter or it reports no flags; no card is then excused
  // below.
  std::vector<bool> lacking;
  if (inputs.indicator_ctx != nullptr) {
    const std::vector<bool> own =
        inputs.datetime.empty()
            ? inputs.indicator_ctx->lacking_flags_at_bar(inputs.bar_index, inputs.is_buy)
            : inputs.indicator_ctx->lacking_flags(inputs.datetime, inputs.is_buy);
    if (!own.empty()) lacking = groups.lacking_cards(own);
  }
  const bool some_lacking = std::find(lacking.begin(), lacking.end(), true) != lacking.end();
  // If the groups would pass once the cards lacking data are taken as passed, the bar is counted
  // as insufficient data and no rejection is recorded.
  if (some_lacking && groups.pass_if_lacking_passed(results, lacking)) {
    raise_insufficient_data(*diagnostics);
    return false;
  }

  // A card that lacks data is taken off the blame list. If cards 0 and 2 are blamed and card 2
  // lacks data, only card 0 reaches the failed list and the miss counts.
  std::vector<bool> blamed = groups.blamed(results);
  for (size_t c = 0; c < blamed.size() && c < lacking.size(); ++c) {
    if (lacking[c]) blamed[c] = false;
  }
  std::vector<uint16_t> failed;
  for (size_t c = 0; c < blamed.size(); ++c) {
    if (blamed[c]) failed.push_back(static_cast<uint16_t>(c));
  }
  diagnostics->reject_with(RejectStage::FilterGroup, std::move(failed), std::nullopt, std::nullopt);
  // The failed list has been moved into the diagnostics by now, so the counts are taken from
  // blamed.
  auto& misses = misses_for(*diagnostics, groups.cards.size());
  for (size_t c = 0; c < blamed.size() && c < misses.size(); ++c) {
    if (blamed[c]) add_misses(misses[c], 1);
  }
  return false;
}

// The run's own-timeframe indicator filter. An empty `datetime`: the run
// holds no labels, and the filter judges the bar of its own bars.
bool indicator_filter_pass(const IndicatorFilterCtx& filter, uint64_t bar_index,
                           std::string_view datetime, int64_t minute, bool is_buy, double price,
                           std::optional<int64_t> now_1s,
                           std::optional<std::string_view> debug_label,
                           EntryDiagnostics* diagnostics) {
  const auto bar = static_cast<size_t>(bar_index);
  const bool by_bar = datetime.empty();
  // `datetime` is the run's label of the bar, which the filter's own labels
  // usually are too: then the bar need not be searched for by its text.
  const bool passed = by_bar ? filter.evaluate_logic_at_bar(bar, filter.logic, minute, is_buy,
                                                            price, now_1s, nullptr)
                             : filter.evaluate_logic_at({bar, datetime}, filter.logic, minute,
                                                        is_buy, price, now_1s, nullptr);
  // Written for passes and failures alike, so it has to come before both returns.
  if (debug_label) {
    std::string line = "[ir_filter_inline] ";
    line.append(*debug_label).append(" bar=").append(datetime);
    line.append(passed ? " → PASS" : " → SKIP→next signal");
    write_debug_line(line);
  }
  if (passed) return true;
  if (diagnostics == nullptr) return false;

  // The judgement is a pure function of its inputs, so judging once more
  // with the collector gives the same failure, now with its details; a
  // passing entry never pays for the collector.
  const size_t n = filter.conditions.size();
  indicators::filter::ConditionTally collected;
  if (n > 0) {
    // The counters need one slot per condition, because the last loop reads n of them.
    collected.fail_counts.assign(n, 0);
    if (by_bar) {
      filter.evaluate_logic_at_bar(bar, filter.logic, minute, is_buy, price, now_1s, &collected);
    } else {
      filter.evaluate_logic(filter.logic, datetime, minute, is_buy, price, now_1s, &collected);
    }
  }
  const std::vector<bool>& pass_flags = collected.last_results;

  const std::vector<bool> lacking =
      by_bar ? filter.lacking_flags_at_bar(bar, is_buy) : filter.lacking_flags(datetime, is_buy);
  // The two flag lists are combined index by index, so lists of different length skip this step
  // and end as an ordinary rejection.
  if (std::find(lacking.begin(), lacking.end(), true) != lacking.end() &&
      lacking.size() == pass_flags.size()) {
    // Conditions lacking data are taken as passed and the logic is applied again. When all must
    // pass, flags {true, false} with lacking {false, true} combine to {true, true}, so missing
    // data alone explains the failure. Under "or" a single lacking condition is enough to reach
    // that result. Any logic text other than "or" requires all to pass.
    std::vector<bool> combined(lacking.size());
    for (size_t i = 0; i < combined.size(); ++i) combined[i] = pass_flags[i] || lacking[i];
    const bool only_lacking =
        filter.logic == "or" ? std::find(combined.begin(), combined.end(), true) != combined.end()
                             : std::find(combined.begin(), combined.end(), false) == combined.end();
    if (only_lacking) {
      raise_insufficient_data(*diagnostics);
      return false;
    }
  }

  // With no conditions the flags are empty, and the rejection is recorded with an empty list.
  std::vector<uint16_t> failed;
  for (size_t i = 0; i < pass_flags.size(); ++i) {
    if (!pass_flags[i]) failed.push_back(static_cast<uint16_t>(i));
  }
  diagnostics->reject_with(RejectStage::Indicator, std::move(failed), std::nullopt, std::nullopt);
  if (!collected.fail_counts.empty()) {
    auto& misses = misses_for(*diagnostics, n);
    for (size_t i = 0; i < n; ++i) add_misses(misses[i], collected.fail_counts[i]);
  }
  return false;
}

// Whether `datetimes` are the filter's own labels, so that a bar index
// names the same bar in both.
bool same_labels(const IndicatorFilterCtx& filter, std::span<const std::string> datetimes) {
  // Compares the storage, not the texts. Equal labels held in another array count as different,
  // which sends gate through the path that looks the bar up by label.
  return filter.bar_labels.data() == datetimes.data() &&
         filter.bar_labels.size() == datetimes.size();
}

bool candle_filters_pass(std::span<const CandleFilterDef> candle_filters, bool is_or,
                         std::span<const double> highs, std::span<const double> lows,
                         std::span<const double> opens, std::span<const double> closes,
                         size_t bar_index, bool is_buy) {
  for (const CandleFilterDef& def : candle_filters) {
    const bool ok =
        candle_filter::evaluate_candle_filter(def, highs, lows, opens, closes, bar_index, is_buy);
    if (is_or && ok) return true;
    if (!is_or && !ok) return false;
  }
  // Reaching this point means that no filter settled the matter early: either none failed when all
  // must pass, or none passed under "or". An empty list would therefore fail under "or", which is
  // why gate checks for one before calling.
  return !is_or;
}

bool gate(const GateFilters& filters, const bar_columns::PriceColumns& prices,
          std::span<const std::string> datetimes, const GateMoment& at,
          std::optional<std::string_view> debug_label, EntryDiagnostics* diagnostics) {
  const IndicatorFilterCtx* indicator_filter = filters.indicator_filter;
  const MtfFilterCtx* mtf_filter = filters.mtf_filter;
  const std::span<const TimeframeEvents1s> events_1s = filters.events_1s;
  const std::span<const CandleFilterDef> candle_filters = filters.candle_filters;
  const FilterGroupsCtx* filter_groups = filters.filter_groups;
  const std::span<const double> highs = prices.highs;
  const std::span<const double> lows = prices.lows;
  const std::span<const double> opens = prices.opens;
  const std::span<const double> closes = prices.closes;
  const uint64_t bar_index = at.bar_index;
  const int64_t minute = at.minute;
  const bool is_buy = at.is_buy;
  const double price = at.price;
  const std::optional<int64_t> now_1s = at.now_1s;
  const auto bar = static_cast<size_t>(bar_index);
  // Groups replace the separate checks below completely, and those filters become inputs of the
  // cards. The debug label is not handed on along this path.
  if (filter_groups != nullptr) {
    filter_groups::CardEvalInputs inputs;
    inputs.now_1s = now_1s;
    inputs.mtf_events_1s = events_1s;
    inputs.candle_filters = candle_filters;
    inputs.highs = highs;
    inputs.lows = lows;
    inputs.opens = opens;
    inputs.closes = closes;
    // Without labels the filter judges the bar by its index.
    if (!datetimes.empty()) inputs.datetime = label_at(datetimes, bar_index);
    inputs.indicator_ctx = indicator_filter;
    inputs.mtf_ctx = mtf_filter;
    inputs.bar_index = bar;
    inputs.minute = minute;
    inputs.price = price;
    inputs.is_buy = is_buy;
    return filter_groups_pass(*filter_groups, inputs, diagnostics);
  }

  if (indicator_filter != nullptr) {
    // On the filter's own bars the index is enough, and the label, a cold
    // read for every trade, is left alone unless a debug line or a
    // failure's details write it.
    if (!debug_label && diagnostics == nullptr && bar < datetimes.size() &&
        same_labels(*indicator_filter, datetimes)) {
      if (!indicator_filter->evaluate_logic_at_bar(bar, indicator_filter->logic, minute, is_buy,
                                                   price, now_1s, nullptr)) {
        return false;
      }
    } else if (!indicator_filter_pass(
                   *indicator_filter, bar_index,
                   datetimes.empty() ? std::string_view{} : label_at(datetimes, bar_index), minute,
                   is_buy, price, now_1s, debug_label, diagnostics)) {
      return false;
    }
  }
  if (mtf_filter != nullptr &&
      !mtf_filter->evaluate_with_i14_events_1s(minute, now_1s, is_buy, price, events_1s)) {
    // Only the stage is recorded, with an empty list of failed conditions. Because gate returns
    // here, the candle filters are not judged and one call records at most one stage.
    if (diagnostics != nullptr) {
      diagnostics->reject_with(RejectStage::Mtf, {}, std::nullopt, std::nullopt);
    }
    return false;
  }
  if (!candle_filters.empty() && !candle_filters_pass(candle_filters, filters.candle_logic_is_or,
                                                      highs, lows, opens, closes, bar, is_buy)) {
    if (diagnostics != nullptr) {
      diagnostics->reject_with(RejectStage::Candle, {}, std::nullopt, std::nullopt);
    }
    return false;
  }
  return true;
}

}  // namespace

// Returns the previous sink so that a caller can put it back later; passing null restores stderr.
// Another thread may have loaded the old sink just before the exchange, so it must remain callable
// for a while.
DebugLineSink set_debug_line_sink(DebugLineSink sink) {
  return g_debug_line_sink.exchange(sink);
}

void write_debug_line(std::string_view line) {
  // The pointer is loaded once and kept, so a concurrent change to null cannot fall between the
  // test and the call.
  if (const DebugLineSink sink = g_debug_line_sink.load()) {
    sink(line);
    return;
  }
  // A string_view need not end in a null character, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

bool technical_filters_pass(const GateFilters& filters, const bar_columns::PriceColumns& prices,
                            std::span<const std::string> datetimes, const GateMoment& at,
                            std::optional<std::string_view> debug_label,
                            EntryDiagnostics* diagnostics) {
  return gate(filters, prices, datetimes, at, debug_label, diagnostics);
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
