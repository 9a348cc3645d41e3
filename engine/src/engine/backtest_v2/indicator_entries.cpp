// The indicator entry kind in the run, a trade's judge point and the
// calendar step of a timeframe.

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "indicator_entries.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/signal/indicator_detector.hpp"
#include "zu225_vavivavu/engine/warmup.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace ct = platform::civil_time;
using models::backtest::FilterGroupDef;

namespace {

bool on_other_timeframe(const IndicatorCondition& condition, uint32_t timeframe) {
  return !filter_groups::is_parent_tf_condition(condition, timeframe);
}

// The groups that judge the conditions: the request's cards, else one card
// of every condition under the filter's logic.
std::vector<FilterGroupDef> judging_groups(const RunPlan& plan) {
  if (plan.filter_groups) return *plan.filter_groups;
  FilterGroupDef all;
  all.logic = plan.indicator_filters->logic;
  all.indicators.resize(plan.indicator_filters->conditions.size());
  for (size_t i = 0; i < all.indicators.size(); ++i) all.indicators[i] = i;
  return {std::move(all)};
}

// How a group combines its members, read from its logic word once.
enum class GroupCombine : uint8_t { All, Any };

// A judging group with its word compiled and its members inside the
// conditions, so that judging a signal reads neither the word nor the list
// of the request.
struct JudgingGroup {
  GroupCombine combine = GroupCombine::All;
  std::vector<size_t> members;
};

std::vector<JudgingGroup> compiled_groups(std::span<const FilterGroupDef> groups,
                                          size_t condition_count) {
  std::vector<JudgingGroup> out;
  out.reserve(groups.size());
  for (const FilterGroupDef& group : groups) {
    JudgingGroup g;
    g.combine = group.logic == "or" ? GroupCombine::Any : GroupCombine::All;
    for (const uint64_t m : group.indicators) {
      if (m < condition_count) g.members.push_back(static_cast<size_t>(m));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The detector takes a signal on the first bar its conditions hold, also
// where an indicator has no value yet and a comparison holds by default;
// such a signal stands only when the conditions that can be judged carry it.
struct WarmupFilter {
  std::span<const IndicatorCondition> conditions;
  /// In step with `conditions`.
  std::span<const models::indicator_condition::CompiledCondition> compiled;
  std::span<const IndicatorColumns> columns;
  std::span<const JudgingGroup> groups;
  std::span<const double> closes;
  std::span<const double> highs;
  std::span<const double> lows;
  uint32_t timeframe = 0;
  bool any_other_timeframe = false;

  bool lacks(size_t c, size_t bar, bool buy) const {
    return warmup::lacks_data_at(conditions[c], columns[c], bar, buy);
  }

  bool holds(size_t c, size_t bar, bool buy) const {
    const bool judgeable = on_other_timeframe(conditions[c], timeframe) || !lacks(c, bar, buy);
    return judgeable && indicators::filter::evaluate_condition_at(
                            compiled[c].side(buy), columns[c], bar,
                            bar_columns::PriceColumns{highs, lows, {}, closes});
  }

  bool keeps(const EntrySignal& signal) const {
    const auto bar = static_cast<size_t>(signal.signal_bar_index);
    const bool buy = signal.direction == signal::SignalDirection::Long;
    bool lacking = false;
    for (size_t c = 0; c < conditions.size() && !lacking; ++c) {
      lacking = !on_other_timeframe(conditions[c], timeframe) && lacks(c, bar, buy);
    }
    if (!lacking) return true;
    if (any_other_timeframe) return false;
    for (const JudgingGroup& group : groups) {
      const auto member_holds = [&](size_t c) { return holds(c, bar, buy); };
      const bool pass =
          group.combine == GroupCombine::Any
              ? std::any_of(group.members.begin(), group.members.end(), member_holds)
              : std::all_of(group.members.begin(), group.members.end(), member_holds);
      if (!pass) return false;
    }
    return true;
  }
};

}  // namespace

std::optional<Signal4Detection> detail::detect_signal4_on_columns(const RunPlan& plan,
                                                                  const Signal4Bars& bars) {
  if (!plan.indicator_filters) return std::nullopt;
  const std::span<const double> closes = bars.closes;
  const std::span<const double> highs = bars.highs;
  const std::span<const double> lows = bars.lows;
  const std::span<const std::string> datetimes = bars.datetimes;
  const MtfFilterCtx* mtf = bars.mtf;
  const std::vector<IndicatorCondition>& conditions = plan.indicator_filters->conditions;
  const uint32_t timeframe = plan.timeframe_minutes;
  const std::optional<std::string_view> direction = direction_text_of(plan.side);

  Signal4Detection out;
  out.columns = indicators::filter::compute_indicator_columns(
      conditions, closes, highs, lows, bars.ir_bars, datetimes, bars.volumes);
  // The columns always match the conditions; the pairs are walked up to the
  // shorter list so that no reader can run past either.
  const std::span<const IndicatorCondition> judged(
      conditions.data(), std::min(conditions.size(), out.columns.size()));
  const std::span<const IndicatorColumns> lines = out.columns;
  const bool any_other_timeframe =
      std::any_of(judged.begin(), judged.end(),
                  [timeframe](const auto& c) { return on_other_timeframe(c, timeframe); });

  // A plan whose filters were set without their compiled form (by hand)
  // compiles them here, so that the filter never reads past them.
  namespace ic = models::indicator_condition;
  std::vector<ic::CompiledCondition> own;
  std::span<const ic::CompiledCondition> compiled = compiled_conditions(plan);
  if (compiled.size() < judged.size()) {
    own = ic::compile_all(judged, ic::Defaults::Backtest);
    compiled = own;
  }
  const std::vector<FilterGroupDef> groups = judging_groups(plan);
  if (!any_other_timeframe && !plan.filter_groups) {
    out.signals = signal::indicator_detector::detect_indicator_signals(
        {highs, lows, {}, closes}, lines,
        {judged, plan.indicator_filters->logic, nullptr, nullptr, {}, direction,
         compiled.first(judged.size())});
  } else {
    // Candle members are the trade builders' filter; they take no part in
    // the signal.
    const FilterGroupsCtx cards = FilterGroupsCtx::build(groups, judged, 0, timeframe, mtf);
    std::vector<int64_t> close_minutes(closes.size());
    for (size_t i = 0; i < close_minutes.size(); ++i) {
      close_minutes[i] =
          signal::hlband_detector::signal_bar_close_datetime_i(i, datetimes, bars.intrabar);
    }
    out.signals = signal::indicator_detector::detect_indicator_signals(
        {highs, lows, {}, closes}, lines,
        {judged, {}, &cards, mtf, close_minutes, direction, compiled.first(judged.size())});
  }

  const std::vector<JudgingGroup> judging = compiled_groups(groups, judged.size());
  const WarmupFilter filter{judged,    compiled,           lines, judging, closes, highs, lows,
                            timeframe, any_other_timeframe};
  std::erase_if(out.signals, [&filter](const EntrySignal& s) { return !filter.keeps(s); });
  return out;
}

std::optional<Signal4Detection> detect_signal4(const BacktestRequest& request,
                                               const Signal4Bars& bars) {
  std::optional<Signal4Detection> out = detail::detect_signal4_on_columns(plan_of(request), bars);
  if (!out) return out;
  out->computed.reserve(out->columns.size());
  for (const IndicatorColumns& c : out->columns) {
    out->computed.push_back(indicators::filter::computed_of(c));
  }
  return out;
}

TradeJudgePoint trade_judge_point(const models::backtest::TradeDetail& trade,
                                  const JudgedEntries& entries) {
  const uint64_t parent_count = entries.parent_count;
  const std::vector<TimedEntrySignal>* timed = entries.timed;
  const std::vector<JournalEntrySignal>* located = entries.located;
  std::optional<uint64_t> bar;
  if (const std::optional<uint64_t> k = trade.source_signal_index) {
    if (timed != nullptr) {
      if (*k < timed->size()) bar = (*timed)[*k].signal.signal_bar_index;
    } else if (located != nullptr) {
      if (*k < located->size()) bar = (*located)[*k].signal.signal_bar_index;
    } else if (*k < entries.signals.size()) {
      bar = entries.signals[*k].signal_bar_index;
    }
  }
  if (bar && *bar < parent_count) {
    return {*bar, entries.closes[*bar],
            signal::hlband_detector::signal_bar_close_datetime_i(*bar, entries.datetimes,
                                                                 entries.intrabar)};
  }
  const std::string_view text =
      trade.entry_datetime.size() >= 16 ? trade.entry_datetime : trade.entry_bar_datetime;
  return {parent_count, trade.entry_price, intrabar::datetime_to_i64(text)};
}

int64_t add_tf_minutes_i14(std::string_view datetime, uint32_t minutes) {
  const auto start = ct::parse_date_time_minute(datetime);
  if (!start) return std::numeric_limits<int64_t>::max();
  // The bar labels are Japan wall-clock times; plain calendar arithmetic on
  // them is the same as on UTC, which has no gaps either.
  const ct::DateTime t = ct::from_unix_seconds(ct::to_unix_seconds(*start) + int64_t{minutes} * 60);
  platform::packed_time::Fields f = platform::packed_time::fields_of(t);
  f.second = 0;
  return platform::packed_time::pack_i14(f);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
