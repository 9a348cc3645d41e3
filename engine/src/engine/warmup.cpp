/*
 * Finds the first bar at which an indicator condition can be judged, and turns the latest of these
 * into the date from which a whole request can start. Each condition word is reduced to a mask of
 * the lines it compares; the mask decides which values must be present and whether a cross needs
 * extra history. effective_start() gathers one record per applicable condition, base bars first
 * and higher timeframes after, then lets one record decide the date. lacks_data_at() and
 * lacks_data() use the same masks to answer for a single bar. Templates let both forms of the
 * lines share this logic.
 */
#include "zu225_vavivavu/engine/warmup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::warmup {

namespace {

namespace civil = platform::civil_time;
using indicators::mtf_filter::MtfValueProvider;
using models::backtest::EffectiveStart;

// A user's cross_lookback may be anything up to 2^64 - 1; the bar arithmetic
// stops at the largest index instead of wrapping round to an early bar.
size_t sat_add(size_t a, uint64_t b) {
  constexpr size_t kMaxIndex = std::numeric_limits<size_t>::max();
  // The room left above `a` is compared first, because the sum itself could wrap: with `a` = 5 and
  // `b` = 2^64 - 1 the test holds and the largest index is returned.
  return b > kMaxIndex - a ? kMaxIndex : a + static_cast<size_t>(b);
}

// Bars a cross word needs behind the judged one: the cross may lie
// `cross_lookback` bars back and is seen against the bar before it.
uint64_t cross_history(const IndicatorCondition& c) {
  // Without a lookback the cross must lie on the judged bar, which still leaves one bar of history
  // to compare against.
  const uint64_t back = c.cross_lookback.value_or(0);
  // The largest value is kept as it is, since adding 1 would wrap to 0 and ask for no history at
  // all.
  return back == std::numeric_limits<uint64_t>::max() ? back : back + 1;
}

namespace cw = models::condition_words;

bool is_cross(std::string_view condition_text) {
  return cw::names_cross(condition_text);
}

// False when the word compares a line the indicator does not have.
template <class Lines>
bool has_lines(uint32_t used, const Lines& ci) {
  if ((used & kLine2) != 0 && !ci.line2) return false;
  if ((used & kLine3) != 0 && !ci.line3) return false;
  return true;
}

bool value_at(const std::vector<std::optional<double>>& line, size_t bar) {
  // A bar past the end of the line counts as missing, so lines shorter than the values column can
  // be asked about any bar.
  return bar < line.size() && line[bar].has_value();
}

bool value_at(const indicators::IndicatorColumn& line, size_t bar) {
  return bar < line.size() && !indicators::is_absent(line[bar]);
}

// Every used line has a value at `bar`; call only after has_lines().
template <class Lines>
bool present_at(uint32_t used, const Lines& ci, size_t bar) {
  // A mask of 0 passes every test, so a word that compares no line counts as present at any bar.
  if ((used & kLine1) != 0 && !value_at(ci.values, bar)) return false;
  if ((used & kLine2) != 0 && !value_at(*ci.line2, bar)) return false;
  if ((used & kLine3) != 0 && !value_at(*ci.line3, bar)) return false;
  return true;
}

// A line's element, or null where it is absent.
const double* element(const std::vector<std::optional<double>>& line, size_t j) {
  // There is no bounds check, unlike in value_at(): the caller keeps `j` below the line's size.
  // The pointer refers into the line and lives no longer than it.
  return line[j] ? &*line[j] : nullptr;
}

const double* element(const indicators::IndicatorColumn& line, size_t j) {
  return indicators::is_absent(line[j]) ? nullptr : &line[j];
}

// The first bar, among the first `limit`, at which line 1 changes sides
// against line 2; bars where either is missing or the two are equal carry no
// side.
template <class Lines>
std::optional<size_t> first_cross(const Lines& ci, size_t limit) {
  const auto& line2 = *ci.line2;
  const size_t m = std::min({line2.size(), ci.values.size(), limit});
  // Stays empty until a bar has a side, so the first bar with one can never be reported as a
  // cross.
  std::optional<bool> previous_above;
  for (size_t j = 0; j < m; ++j) {
    const double* a = element(ci.values, j);
    const double* b = element(line2, j);
    // Skipping leaves the previous side in place, so a cross through equality is still found:
    // differences of +1, 0, -1 on bars 0 to 2 give bar 2.
    if (a == nullptr || b == nullptr || *a == *b) continue;
    const bool above = *a > *b;
    if (previous_above && *previous_above != above) return j;
    previous_above = above;
  }
  return std::nullopt;
}

// first_eval_idx_for() on either form of the lines.
template <class Lines>
EvalIndex first_eval_idx_of(const IndicatorCondition& condition, std::string_view condition_text,
                            const Lines& computed) {
  const uint32_t used = lines_used(condition.indicator, condition_text);
  // NotApplicable differs from Never: the caller drops such a condition, while one that is Never
  // ready pushes the start past the data.
  if (!has_lines(used, computed)) return {EvalStatus::NotApplicable, 0};

  const size_t n = computed.values.size();
  if (n == 0) return {EvalStatus::Never, 0};
  // Looks for the first bar where all used lines have a value at once; one line starting at bar 9
  // and another at bar 14 give 14.
  size_t i = 0;
  while (i < n && !present_at(used, computed, i)) ++i;
  if (i == n) return {EvalStatus::Never, n};

  // The whole cross window has to lie on or after the first complete bar: complete from bar 14
  // with a lookback of 3, the history is 4 and the result is bar 18.
  if (is_cross(condition_text)) i = sat_add(i, cross_history(condition));

  // A bound on the bars since the last cross means nothing before the first
  // cross.
  if (computed.line2 && computed.cross_count && condition.cross_within) {
    // The search covers all bars, not just those from `i` on, so a cross during the warm-up counts
    // and the later of the two bars wins.
    const std::optional<size_t> cross = first_cross(computed, n);
    if (!cross) return {EvalStatus::Never, i};
    i = std::max(i, *cross);
  }
  // The added history can carry the index past the last bar, or saturate it in sat_add(); both end
  // as Never.
  return {i >= n ? EvalStatus::Never : EvalStatus::Ready, i};
}

std::string_view sell_text(const IndicatorCondition& c) {
  // A condition without a word of its own for selling is judged by its buy word on both sides.
  return c.sell_condition ? std::string_view(*c.sell_condition) : std::string_view(c.condition);
}

// The word the trade direction judges when only one is taken.
std::string_view primary_text(const IndicatorCondition& c,
                              std::optional<std::string_view> direction) {
  // No direction, or one other than "short", falls to the buy word. Only event providers use this,
  // as they have no lines for judge() to weigh.
  return direction == "short" ? sell_text(c) : std::string_view(c.condition);
}

// `text` is a view into the condition that was judged, so it must not outlive that condition;
// reason_text() makes the copy that is kept.
struct Judged {
  EvalIndex eval;
  std::string_view text;
};

// Evaluates the side or sides the trade direction trades; with both sides the
// later-ready one counts, and one that never gets ready counts first of all.
template <class Lines>
Judged judge(const IndicatorCondition& c, std::optional<std::string_view> direction,
             const Lines& ci) {
  const std::string_view buy = c.condition;
  const std::string_view sell = sell_text(c);
  if (direction == "long") return {first_eval_idx_of(c, buy, ci), buy};
  if (direction == "short") return {first_eval_idx_of(c, sell, ci), sell};

  // Reached for no direction and for any text other than "long" or "short".
  const Judged a{first_eval_idx_of(c, buy, ci), buy};
  const Judged b{first_eval_idx_of(c, sell, ci), sell};
  if (a.eval.status == EvalStatus::Never) return a;
  if (b.eval.status == EvalStatus::Never) return b;
  if (a.eval.status == EvalStatus::Ready && b.eval.status == EvalStatus::Ready) {
    // With buy ready at bar 14 and sell at bar 18, sell is returned; on equal bars the buy side
    // stays.
    return b.eval.index > a.eval.index ? b : a;
  }
  // One side is NotApplicable here, so a ready sell side stands in for it. When both are, the buy
  // result goes back and the caller skips the condition.
  if (b.eval.status == EvalStatus::Ready) return b;
  return a;
}

std::string reason_text(const IndicatorCondition& c, std::string_view text) {
  std::string reason;
  reason.reserve(c.indicator.size() + 1 + text.size());
  reason.append(c.indicator).append(" ").append(text);
  return reason;
}

// "YYYY-MM-DD hh:mm" of a packed minute; nothing for a value without twelve
// digits, which no bar time has.
std::optional<std::string> packed_minute_text(int64_t i12) {
  if (i12 < 100'000'000'000) return std::nullopt;
  return platform::packed_time::minute_text_i12(i12);
}

// What one condition contributes to the choice of the start. It owns its texts, so it does not
// depend on the judged views.
struct ReadyRecord {
  std::optional<size_t> position;
  std::string reason;
  /// "YYYY-MM-DD hh:mm"; none when the condition never gets ready in the data.
  std::optional<std::string> ready_time;
  uint32_t timeframe = 0;
};

// Hands out, in order, the positions in the request's condition list of the
// conditions that `match` picks.
class PositionCursor {
 public:
  explicit PositionCursor(std::span<const IndicatorCondition> all) : all_(all) {}

  template <class Match>
  std::optional<size_t> next(Match match) {
    while (next_ < all_.size() && !match(all_[next_])) ++next_;
    if (next_ >= all_.size()) return std::nullopt;
    // Steps past the match, so two equal conditions get two different positions. This relies on
    // the caller asking in the same relative order as the request's list.
    return next_++;
  }

 private:
  std::span<const IndicatorCondition> all_;
  size_t next_ = 0;
};

bool is_pb_trend(std::string_view indicator) {
  return cw::indicator_kind_of(indicator) == cw::IndicatorKind::PbTrend;
}

}  // namespace

uint32_t lines_used(std::string_view indicator, std::string_view condition) {
  if (is_pb_trend(indicator)) return kLine1;
  const uint8_t compared = cw::lines_compared_of(condition);
  uint32_t used = 0;
  if ((compared & cw::kComparesLine1) != 0) used |= kLine1;
  if ((compared & cw::kComparesLine2) != 0) used |= kLine2;
  if ((compared & cw::kComparesLine3) != 0) used |= kLine3;
  return used;
}

EvalIndex first_eval_idx_for(const IndicatorCondition& condition, std::string_view condition_text,
                             const ComputedIndicator& computed) {
  return first_eval_idx_of(condition, condition_text, computed);
}

namespace {

LackingRule lacking_rule_of(const IndicatorCondition& condition, bool has_line2, bool has_line3,
                            bool buy_side) {
  // The rule holds all that depends on the words and on which lines exist, so that testing a bar
  // needs no text comparison.
  LackingRule rule;
  if (is_pb_trend(condition.indicator)) return rule;
  const std::string_view text =
      buy_side ? std::string_view(condition.condition) : sell_text(condition);
  rule.lines = lines_used(condition.indicator, text);
  // A missing line clears the whole mask, not just its own bit: the condition then counts as not
  // lacking data at any bar, matching NotApplicable in first_eval_idx_of().
  if ((rule.lines & kLine2) != 0 && !has_line2) rule.lines = 0;
  if ((rule.lines & kLine3) != 0 && !has_line3) rule.lines = 0;
  if (rule.lines != 0 && is_cross(text)) {
    rule.cross = true;
    rule.history = cross_history(condition);
  }
  return rule;
}

template <class Lines>
bool lacks_by_rule(const LackingRule& rule, const Lines& lines, size_t bar) {
  if (rule.lines == 0) return false;
  if (rule.cross) {
    // Tested before the subtraction below, which would otherwise wrap, and before the cast, which
    // is lossless once the history is no larger than `bar`.
    if (bar < rule.history) return true;
    // With a lookback of 2 the history is 3, so bar 10 needs values on bars 7, 8 and 9 as well as
    // on 10 itself, while bar 2 always lacks data.
    for (size_t j = bar - static_cast<size_t>(rule.history); j < bar; ++j) {
      if (!present_at(rule.lines, lines, j)) return true;
    }
  }
  return !present_at(rule.lines, lines, bar);
}

}  // namespace

bool lacks_data_at(const IndicatorCondition& condition, const ComputedIndicator& computed,
                   size_t bar, bool buy_side) {
  return lacks_by_rule(lacking_rule_of(condition, computed.line2.has_value(),
                                       computed.line3.has_value(), buy_side),
                       computed, bar);
}

bool lacks_data_at(const IndicatorCondition& condition, const IndicatorColumns& columns,
                   size_t bar, bool buy_side) {
  return lacks_by_rule(lacking_rule_of(condition, columns.line2.has_value(),
                                       columns.line3.has_value(), buy_side),
                       columns, bar);
}

// Two rules per condition: buy at 2 * i, sell at 2 * i + 1. Conditions or columns without a
// counterpart get none.
std::vector<LackingRule> lacking_rules_of(std::span<const IndicatorCondition> conditions,
                                          std::span<const IndicatorColumns> columns) {
  std::vector<LackingRule> rules;
  const size_t pairs = std::min(conditions.size(), columns.size());
  rules.reserve(2 * pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const bool l2 = columns[i].line2.has_value();
    const bool l3 = columns[i].line3.has_value();
    rules.push_back(lacking_rule_of(conditions[i], l2, l3, true));
    rules.push_back(lacking_rule_of(conditions[i], l2, l3, false));
  }
  return rules;
}

bool lacks_data(const LackingRule& rule, const IndicatorColumns& columns, size_t bar) {
  return lacks_by_rule(rule, columns, bar);
}

namespace {

// The base bars' times as labels or as the view of the run's bar times.
size_t time_count(std::span<const std::string> times) { return times.size(); }
size_t time_count(const bar_times::BarTimes& times) { return times.size(); }
std::string time_text(std::span<const std::string> times, size_t i) { return times[i]; }
std::string time_text(const bar_times::BarTimes& times, size_t i) { return times.label_text(i); }

template <class Lines, class Times>
std::optional<EffectiveStart> effective_start_of(const StartRequest& request,
                                                 std::span<const IndicatorCondition> base_conditions,
                                                 std::span<const Lines> base_computed,
                                                 const Times& base_bar_times) {
  const std::optional<std::string_view> requested_start = request.requested_start;
  const std::optional<std::string_view> trade_direction = request.trade_direction;
  const uint32_t base_timeframe = request.base_timeframe;
  const size_t offset = request.offset;
  const MtfFilterCtx* mtf = request.mtf;
  const std::span<const IndicatorCondition> indicator_filters = request.indicator_filters;
  std::vector<ReadyRecord> records;

  PositionCursor base_positions(indicator_filters);
  const size_t base_count = std::min(base_conditions.size(), base_computed.size());
  for (size_t k = 0; k < base_count; ++k) {
    const IndicatorCondition& c = base_conditions[k];
    // Taken before the condition can be skipped as not applicable; otherwise the cursor would fall
    // behind and later conditions would report the wrong position.
    const std::optional<size_t> position = base_positions.next([&](const IndicatorCondition& f) {
      return !f.timeframe || *f.timeframe == base_timeframe;
    });
    const Judged judged = judge(c, trade_direction, base_computed[k]);
    if (judged.eval.status == EvalStatus::NotApplicable) continue;

    ReadyRecord record{position, reason_text(c, judged.text), std::nullopt, base_timeframe};
    const size_t x = judged.eval.index;
    const size_t bar_count = time_count(base_bar_times);
    // The index counts from the start of the lines, and `offset` shifts it to the base bars. The
    // subtraction avoids an overflowing sum: with 20 bars, index 18 and offset 5, 5 < 2 fails and
    // the condition has no ready time.
    if (judged.eval.status == EvalStatus::Ready && x < bar_count && offset < bar_count - x) {
      record.ready_time = time_text(base_bar_times, x + offset);
    }
    records.push_back(std::move(record));
  }

  if (mtf != nullptr) {
    for (const auto& group : mtf->timeframes) {
      // Each group scans the request's list from the beginning, as its conditions may stand before
      // those of the group handled earlier.
      PositionCursor positions(indicator_filters);
      const size_t count = std::min(group.conditions.size(), group.providers.size());
      for (size_t k = 0; k < count; ++k) {
        const IndicatorCondition& c = group.conditions[k];
        std::optional<size_t> position = positions.next([&](const IndicatorCondition& f) {
          return f.timeframe && *f.timeframe == group.timeframe;
        });
        // The base cursor above also matches entries that name the base timeframe, so a group on
        // it reports no position of its own.
        if (group.timeframe == base_timeframe) position.reset();

        const MtfValueProvider& provider = group.providers[k];
        if (const auto* events = std::get_if<MtfValueProvider::Events>(&provider.data)) {
          ReadyRecord record{position, reason_text(c, primary_text(c, trade_direction)),
                             std::nullopt, group.timeframe};
          // The first event's time is the ready time; without events the record stays without one
          // and counts as never ready.
          if (!events->events.empty()) record.ready_time = events->events.front().datetime;
          records.push_back(std::move(record));
          continue;
        }

        const auto& series = std::get<MtfValueProvider::Series>(provider.data);
        const Judged judged = indicators::mtf_filter::with_lines(
            series, [&](const auto& lines) { return judge(c, trade_direction, lines); });
        if (judged.eval.status == EvalStatus::NotApplicable) continue;
        ReadyRecord record{position, reason_text(c, judged.text), std::nullopt, group.timeframe};
        // A higher-timeframe value is known only once its bar has closed,
        // that is at the start of the next bar.
        const size_t w = judged.eval.index;
        // The first test keeps the subtraction from wrapping, the second asks for a following bar:
        // of 40 bars, one ready at index 39 has no known close and stays without a time.
        if (judged.eval.status == EvalStatus::Ready && w < series.times.size() &&
            series.times.size() - w > 1) {
          record.ready_time = packed_minute_text(series.times[w + 1]);
        }
        records.push_back(std::move(record));
      }
    }
  }

  // No condition applied, so none of them delays the start.
  if (records.empty()) return std::nullopt;

  // A condition that never gets ready pushes the start past the data.
  const ReadyRecord* decider = nullptr;
  // Declared out here because `ready_text` may view it after the branch that fills it has ended.
  std::string last_bar_text;
  std::string_view ready_text;
  const auto never =
      std::ranges::find_if(records, [](const ReadyRecord& r) { return !r.ready_time.has_value(); });
  if (never != records.end()) {
    const size_t bar_count = time_count(base_bar_times);
    if (bar_count == 0) return std::nullopt;
    // The first such record in the list is named as the reason, even if others never get ready
    // either.
    decider = &*never;
    last_bar_text = time_text(base_bar_times, bar_count - 1);
    ready_text = last_bar_text;
  } else {
    for (const ReadyRecord& r : records) {
      // Times compare as text, which sorts correctly because the fields run from year to minute at
      // fixed width. On a tie the later record wins, so a higher timeframe goes before a base
      // condition.
      if (decider == nullptr || *r.ready_time >= *decider->ready_time) decider = &r;
    }
    ready_text = *decider->ready_time;
  }

  // The first ten bytes are the date; cut inside a character, there is none.
  if (ready_text.size() < 10) return std::nullopt;
  if (ready_text.size() > 10 && (static_cast<unsigned char>(ready_text[10]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  const std::string_view date_text = ready_text.substr(0, 10);
  EffectiveStart result;
  if (const auto date = civil::parse_date(date_text)) {
    // The result is a date without a time, so the day after is used: the ready day may have bars
    // before the ready time. This is the next calendar day, whether or not it has bars.
    result.effective_start = civil::format_date(civil::add_days(*date, 1));
  } else {
    result.effective_start = std::string(date_text);
  }

  if (requested_start) {
    // A requested start on or after the computed date already leaves enough warm-up, so there is
    // nothing to report.
    if (*requested_start >= std::string_view(result.effective_start)) return std::nullopt;
    result.requested_start = std::string(*requested_start);
  }
  result.reason_condition = decider->reason;
  result.reason_condition_index = decider->position;
  result.reason_timeframe = decider->timeframe;
  // Left unset when the start was pushed past the data, since the deciding condition has no ready
  // time then.
  if (never == records.end()) result.ready_at = *decider->ready_time;
  return result;
}

}  // namespace

// The overloads differ only in the form of the lines and of the bar times; the result follows the
// same steps for each.
std::optional<EffectiveStart> effective_start(const StartRequest& request,
                                              std::span<const IndicatorCondition> base_conditions,
                                              std::span<const ComputedIndicator> base_computed,
                                              std::span<const std::string> base_bar_times) {
  return effective_start_of(request, base_conditions, base_computed, base_bar_times);
}

std::optional<EffectiveStart> effective_start(const StartRequest& request,
                                              std::span<const IndicatorCondition> base_conditions,
                                              std::span<const IndicatorColumns> base_columns,
                                              std::span<const std::string> base_bar_times) {
  return effective_start_of(request, base_conditions, base_columns, base_bar_times);
}

std::optional<EffectiveStart> effective_start(const StartRequest& request,
                                              std::span<const IndicatorCondition> base_conditions,
                                              std::span<const IndicatorColumns> base_columns,
                                              const bar_times::BarTimes& base_bar_times) {
  return effective_start_of(request, base_conditions, base_columns, base_bar_times);
}

}  // namespace zu225_vavivavu::engine::warmup
