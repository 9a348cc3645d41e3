/*
 * Replays one-minute bars through the runner and returns the events of a chosen bar range.
 * Building the runtime data checks the request and prepares parents, session times and either
 * precomputed signals or a detector configuration; the drive reads this data without changing it.
 * A range drive builds fresh state, runs the earlier bars without collecting events, then attaches
 * a sink and runs the range. On a bar, signals are observed, filtered and given to the runner, and
 * reverse tracking and session exits follow. Bars must be driven in order, since position,
 * detectors and filters build on the bars before.
 */
#include "zu225_vavivavu/r2/replay_driver.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#include "zu225_vavivavu/r2/aggregator/builder.hpp"
#include "zu225_vavivavu/r2/observe.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/replay/v2_prebuilt_bridge.hpp"

namespace zu225_vavivavu::r2::replay_driver {

namespace sj = models::strategy_json;
namespace civil = platform::civil_time;
using errors::R2RuntimeError;
using models::backtest::BacktestRequest;
using models::backtest::code_of;
using models::backtest::entry_fill_of;
using models::backtest::entry_kind_of;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::SessionEndVerdict;
using platform::decimal::to_f64_or_zero;
using platform::text::debug_quoted;
using types::ObservedSignal;
using types::R2Direction;
using Kind = R2ReplayDriverError::Kind;

namespace {

R2ReplayDriverError error_of(Kind kind, std::string detail) { return {kind, std::move(detail)}; }

R2ReplayDriverError runtime_error(const R2RuntimeError& e) {
  return error_of(Kind::Runtime, errors::debug_text(e));
}

R2Direction direction_of(engine::signal::SignalDirection d) {
  return d == engine::signal::SignalDirection::Long ? R2Direction::Long : R2Direction::Short;
}

// The trigger price becomes the break price, which the multi-timeframe filter and the reverse
// level later read. The level that was broken is kept apart as aux_price.
types::RuntimeSignal runtime_signal_of(const engine::signal::EntrySignal& s) {
  types::RuntimeSignal r;
  r.bar_index = s.signal_bar_index;
  r.break_price = s.trigger_price;
  r.bar_high = s.signal_bar_high;
  r.bar_low = s.signal_bar_low;
  r.aux_price = s.break_level;
  r.direction = direction_of(s.direction);
  r.has_simultaneous_break = s.simultaneous_break;
  return r;
}

// Pairs a start or end time with its row number, so the rows can be found by time while their own
// order stays untouched. Rows with the same time keep their input order, because the sort is
// stable.
std::vector<SessionInstant> sorted_instants(const std::vector<SessionBoundaryRow>& rows,
                                            bool starts) {
  std::vector<SessionInstant> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back({civil::to_unix_seconds(starts ? rows[i].start_datetime : rows[i].end_datetime),
                   i});
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionInstant& a, const SessionInstant& b) {
    return a.unix_seconds < b.unix_seconds;
  });
  return out;
}

// A binary search for one exact second, which needs the list sorted as sorted_instants leaves it.
// The span is empty when no session starts or ends then, and it points into the given list, so
// that list must outlive it.
std::span<const SessionInstant> rows_at(const std::vector<SessionInstant>& instants,
                                        int64_t unix_seconds) {
  const auto [lo, hi] = std::equal_range(
      instants.begin(), instants.end(), SessionInstant{unix_seconds, 0},
      [](const SessionInstant& a, const SessionInstant& b) { return a.unix_seconds < b.unix_seconds; });
  return {lo, hi};
}

// Compares without regard to ASCII case, so "Day" and "DAY" match. Other text is treated as not a
// day session, which the session-end decision takes as the night side.
bool is_day_session(std::string_view session_type) {
  constexpr std::string_view kDay = "day";
  if (session_type.size() != kDay.size()) return false;
  for (size_t i = 0; i < kDay.size(); ++i) {
    const char c = session_type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kDay[i]) return false;
  }
  return true;
}

// A rule that names neither the day nor the night session yields no settings at all.
// exit_at_session_end then returns at once, and build_drive_state creates no tracker for deferred
// exits.
std::optional<SessionExitSettings> session_exit_of(const sj::SessionExit& rule) {
  if (!rule.day && !rule.night) return std::nullopt;
  SessionExitSettings s;
  s.condition_type = rule.condition_type;
  s.day = rule.day;
  s.night = rule.night;
  s.conditional = rule.conditional;
  s.judge_timing = rule.judge_timing;
  s.next_session_open = rule.execution == sj::SessionExitExecution::NextSessionOpen;
  s.value1 = rule.condition_value1;
  s.value2 = rule.condition_value2;
  return s;
}

// Converts the events from position `from` onward. A start at or past the end appends nothing.
template <class Event>
void append_values(const std::vector<Event>& events, size_t from,
                   std::vector<platform::json::Value>& out) {
  for (size_t i = from; i < events.size(); ++i) out.push_back(platform::json::to_value(events[i]));
}

// The view points into the given value and is valid as long as that value is. A missing id, or one
// that is not a string, gives an empty view, which sorts ahead of real ids.
std::string_view event_id_of(const platform::json::Value& v) {
  const platform::json::Value* id = v.find("event_id");
  if (id == nullptr) return {};
  const std::string* s = id->as_string();
  return s == nullptr ? std::string_view{} : std::string_view(*s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string display_text(const R2ReplayDriverError& error) {
  switch (error.kind) {
    case Kind::StrategyConversion:
      return "strategy spec conversion: " + error.detail;
    case Kind::PrebuiltBuild:
      return "prebuilt build: " + error.detail;
    case Kind::EmptyBars:
      return "bars_1m is empty";
    case Kind::InvalidRange:
      return "invalid date range: " + error.detail;
    case Kind::Runtime:
      return "r2 runtime: " + error.detail;
  }
  // Reached just for a kind outside the enumeration; the switch returns for the named ones.
  return {};
}

std::string debug_text(const sj::ConversionError& error) {
  using E = sj::ConversionError;
  if (const auto* e = std::get_if<E::UnsupportedNewFormat>(&error.reason)) {
    return "UnsupportedNewFormat { field: " + debug_quoted(e->field) + " }";
  }
  if (const auto* e = std::get_if<E::UnsupportedValue>(&error.reason)) {
    return "UnsupportedValue { field: " + debug_quoted(e->field) +
           ", value: " + debug_quoted(e->value) + " }";
  }
  if (const auto* e = std::get_if<E::MissingValue>(&error.reason)) {
    return "MissingValue { field: " + debug_quoted(e->field) + " }";
  }
  // The last alternative is fetched without a test, on the understanding that the reason holds one
  // of these four. A further alternative needs its own branch above, or std::get throws here.
  const auto& e = std::get<E::StructuralMismatch>(error.reason);
  return "StructuralMismatch { field: " + debug_quoted(e.field) +
         ", message: " + debug_quoted(e.message) + " }";
}

// ---------------------------------------------------------------------------
// Modes and signal sources

std::string_view mode_text(ReplayModeKind mode) {
  return mode == ReplayModeKind::Prebuilt ? "prebuilt" : "runtime_detected";
}

// Absent text selects the prebuilt mode. The match is exact and case-sensitive, and the error
// names the text that was refused. The two words are the ones mode_text writes.
std::expected<ReplayModeKind, std::string> from_str_opt(std::optional<std::string_view> text) {
  if (!text || *text == "prebuilt") return ReplayModeKind::Prebuilt;
  if (*text == "runtime_detected") return ReplayModeKind::RuntimeDetected;
  return std::unexpected("invalid replay_mode='" + std::string(*text) +
                         "', expected 'prebuilt' or 'runtime_detected'");
}

// ---------------------------------------------------------------------------
// Parent lookup

bool ParentLookupTables::is_parent_close_at(size_t bar_index, size_t bar_count) const {
  // The last bar counts as closing its parent, complete or not. Otherwise a bar closes its parent
  // when the next bar belongs to another one: with parents 0, 0, 0, 1, 1 for bars 0 to 4, bars 2
  // and 4 are closes.
  if (bar_index + 1 >= bar_count || bar_index + 1 >= parent_of_bar.size()) return true;
  return parent_of_bar[bar_index + 1] != parent_of_bar[bar_index];
}

// An index past the last parent gives zero instead of an invalid read.
double ParentLookupTables::parent_open_f64(size_t parent_index) const {
  if (parent_index >= parents.size()) return 0.0;
  return to_f64_or_zero(parents[parent_index].open);
}

ParentLookupTables build_parent_lookup(std::span<const OhlcBar> bars_1m,
                                       uint32_t timeframe_minutes) {
  ParentLookupTables t;
  t.parents = aggregator::builder::ParentBoxBuilder::build_all(bars_1m, timeframe_minutes);
  const size_t n = t.parents.size();
  const size_t m = bars_1m.size();
  // The bar count serves as the mark for "no bar seen yet", since no real bar index can equal it.
  // The loop replaces it at the first bar that falls to the parent.
  t.first_bar_of_parent.assign(n, m);
  t.parent_of_bar.resize(m);
  size_t p = 0;
  // Both lists run forward in time, so p never moves back and the loop takes one pass. A bar later
  // than the last child of parent p moves on to the next parent. The last parent takes the
  // remaining bars, because p stops at n - 1. With no parents, p stays at zero and drive_one_bar
  // must not use it as an index.
  for (size_t i = 0; i < m; ++i) {
    while (p + 1 < n && t.parents[p].children.back().datetime < bars_1m[i].datetime) ++p;
    t.parent_of_bar[i] = p;
    if (n > 0 && t.first_bar_of_parent[p] == m) t.first_bar_of_parent[p] = i;
  }
  return t;
}

// Bars carry UTC, while signals, exits and market times use packed Japan time; this is the bridge
// between the two.
int64_t ohlc_to_dt_i14(const OhlcBar& bar) {
  return platform::packed_time::utc_to_jst_datetime_i14(bar.datetime);
}

// Finds the first bar at or after the given time by binary search, so the bars must be in time
// order. A time after the last bar gives the bar count, which drive_range treats as already
// finished.
size_t find_bar_index_for_market_time(std::span<const OhlcBar> bars_1m, int64_t market_time_i14) {
  const auto it = std::partition_point(bars_1m.begin(), bars_1m.end(), [&](const OhlcBar& b) {
    return ohlc_to_dt_i14(b) < market_time_i14;
  });
  return static_cast<size_t>(it - bars_1m.begin());
}

std::vector<ObservedSignal> collect_observed_signals_at_parent(
    std::span<const engine::signal::EntrySignal> prebuilt, uint64_t parent_index,
    int64_t datetime_i14, std::optional<EntryKind> entry_kind) {
  std::vector<ObservedSignal> out;
  if (!entry_kind) return out;
  const types::SignalSource kind = observe::signal_source_of(*entry_kind);
  for (size_t i = 0; i < prebuilt.size(); ++i) {
    if (prebuilt[i].signal_bar_index != parent_index) continue;
    // The index refers to the whole prebuilt list, not to the matches, so the signal can be traced
    // back to its origin.
    out.push_back(ObservedSignal{.source_signal_index = i,
                                 .signal = runtime_signal_of(prebuilt[i]),
                                 .signal_parent_index = parent_index,
                                 .observed_datetime_i14 = datetime_i14,
                                 .signal_kind = kind});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Runtime data

std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data_with_mode_and_1s(
    const BacktestRequest& request, std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const sj::ConversionMeta& meta, ReplayModeKind mode,
    std::shared_ptr<const SecondsByMinute> bars_1s) {
  // A null pointer and an empty list are refused alike, so the code below can read front() and
  // dereference freely.
  if (!bars_1m || bars_1m->empty()) return std::unexpected(error_of(Kind::EmptyBars, {}));
  // A null list is replaced by an empty one, so later code can dereference the rows without a
  // check.
  if (!session_rows) session_rows = std::make_shared<const std::vector<SessionBoundaryRow>>();

  auto spec = sj::StrategySpec::from_backtest_request(request, meta);
  if (!spec) return std::unexpected(error_of(Kind::StrategyConversion, debug_text(spec.error())));
  if (auto refused = sj::reject_us_holiday_unsupported(*spec, "再生"); !refused) {
    return std::unexpected(
        error_of(Kind::StrategyConversion,
                 debug_text(sj::ConversionError::structural_mismatch("filters.us_holiday",
                                                                     refused.error()))));
  }

  ReplayRuntimeData d;
  d.parent_lookup = std::make_shared<const ParentLookupTables>(
      build_parent_lookup(*bars_1m, request.timeframe_minutes));

  if (request.start_date) {
    auto date = civil::parse_date(*request.start_date);
    if (!date) {
      return std::unexpected(error_of(
          Kind::InvalidRange, "start_date='" + *request.start_date + "': " + date.error()));
    }
    d.start_date = *date;
  } else {
    d.start_date = bars_1m->front().datetime.date;
  }

  // A request without an entry signal is treated as a band breakout.
  const EntryKind entry_kind =
      entry_kind_of(request.entry_signal.value_or(code_of(EntryKind::HlbandBreakout)));
  if (mode == ReplayModeKind::Prebuilt) {
    // An empty session list is passed on as "no rows" rather than as an empty span.
    std::optional<std::span<const SessionBoundaryRow>> rows;
    if (!session_rows->empty()) rows = std::span<const SessionBoundaryRow>(*session_rows);
    auto built = replay::v2_prebuilt_bridge::from_backtest_request(request, *bars_1m, rows);
    if (!built) {
      return std::unexpected(error_of(Kind::PrebuiltBuild,
                                      replay::v2_prebuilt_bridge::debug_text(built.error())));
    }
    d.signal_source = std::make_shared<const SignalSourceMode>(
        SignalSourceMode{std::move(built->signals)});
  } else {
    DetectorConfig c;
    if (request.pullback_confirm_bars) c.pullback_confirm_bars = *request.pullback_confirm_bars;
    c.pullback_offset = request.pullback_offset;
    // The band length is clamped before the narrowing cast; a plain cast would wrap a length above
    // the 32-bit limit to some small number.
    c.band_length = static_cast<uint32_t>(
        std::min<uint64_t>(request.hl_band_length, std::numeric_limits<uint32_t>::max()));
    c.timeframe = request.timeframe_minutes;
    c.intrabar_precision = request.intrabar_precision.value_or(false);
    c.entry_signal = entry_kind;
    d.signal_source = std::make_shared<const SignalSourceMode>(SignalSourceMode{c});
  }

  d.mode = mode;
  if (request.indicator_filters) {
    d.filter_logic = request.indicator_filters->logic;
    d.filter_conditions = request.indicator_filters->conditions;
  }
  d.ir_start = request.ir_start;
  d.ir_end = request.ir_end;
  // Read from the spec before the next line moves the spec away. In the same way the bar count and
  // the sorted session times are taken before their sources are moved into the result.
  d.session_exit = session_exit_of(spec->exit.session_exit);
  d.strategy = std::move(*spec);
  d.bar_count = bars_1m->size();
  d.bars_1m = std::move(bars_1m);
  d.session_starts = sorted_instants(*session_rows, true);
  d.session_ends = sorted_instants(*session_rows, false);
  d.session_rows = std::move(session_rows);
  d.bars_1s = std::move(bars_1s);
  d.timeframe = request.timeframe_minutes;
  d.entry_kind = entry_kind;
  d.entry_fill = entry_fill_of(request.entry_execution.value_or(code_of(EntryFill::Intrabar)));
  // Entries on the opposite break of the signal bar switch reverse signals off, even when the
  // request asks for them. The drive state then has no reverse tracking at all.
  d.reverse_signals_on = request.use_reverse_signal.value_or(false) &&
                         d.entry_fill != EntryFill::SignalBarBreakOpposite;
  // The three settings count just as a set. If one is missing, candle_break stays empty and the
  // detectors are built without these parameters.
  if (request.candle_break_mode && request.candle_break_include_doji &&
      request.candle_break_reverse) {
    d.candle_break = CandleBreakParams{.mode = *request.candle_break_mode,
                                       .include_doji = *request.candle_break_include_doji,
                                       .reverse = *request.candle_break_reverse};
  }
  return d;
}

std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data_with_mode(
    const BacktestRequest& request, std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const sj::ConversionMeta& meta, ReplayModeKind mode) {
  // The null pointer means no one-second data, so the runner gets no seconds lookup and works from
  // the minute bars.
  return build_replay_runtime_data_with_mode_and_1s(request, std::move(bars_1m),
                                                    std::move(session_rows), meta, mode, nullptr);
}

std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data(
    const BacktestRequest& request, std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const sj::ConversionMeta& meta) {
  return build_replay_runtime_data_with_mode_and_1s(request, std::move(bars_1m),
                                                    std::move(session_rows), meta,
                                                    ReplayModeKind::Prebuilt, nullptr);
}

// ---------------------------------------------------------------------------
// Drive state

std::expected<DriveState, R2RuntimeError> build_drive_state(const ReplayRuntimeData& data,
                                                            std::string run_id) {
  // The strategy and start date come from the shared data, while what changes during a drive lives
  // in the returned state. Two drives over the same data therefore do not disturb each other.
  auto runner = runner::R2Runner::from_strategy(data.strategy, data.start_date);
  if (!runner) return std::unexpected(runner.error());
  runner->set_run_id(std::move(run_id));
  runner->set_replay_source(std::string(mode_text(data.mode)));
  DriveState s{.runner = std::move(*runner)};

  // Detectors exist in this mode alone; the prebuilt mode reads its signals from the list. A
  // missing configuration is an error here, so the drive does not start without its signal source.
  if (data.mode == ReplayModeKind::RuntimeDetected) {
    const auto* config = data.signal_source
                             ? std::get_if<DetectorConfig>(&data.signal_source->source)
                             : nullptr;
    if (config == nullptr) {
      return std::unexpected(
          errors::invariant_violated("runtime-detected replay without a detector configuration"));
    }
    // A tick size of zero or below is replaced by 1.0 before it reaches the detectors.
    const double tick = data.strategy.instrument.tick_size > 0.0 ? data.strategy.instrument.tick_size
                                                                 : 1.0;
    s.detectors = runtime_detector::state::R3RuntimeState::from_config_full(
        *config, tick, data.ir_start, data.ir_end, data.candle_break);
  }
  if (data.filter_conditions) {
    const auto& conditions = *data.filter_conditions;
    // The filter that is fed parent by parent handles a lone condition. The multi-timeframe
    // builder is offered the full list in either case, along with the whole bar series, so it
    // needs no feeding during the drive.
    if (conditions.size() == 1) {
      s.indicator_filter =
          runtime_detector::indicator_rt::RuntimeFilterState::try_from_single(conditions.front());
    }
    s.mtf_filter =
        runtime_detector::mtf_filter_rt::MtfFilterRtState::try_build_from_conditions_with_logic(
            conditions, *data.bars_1m, data.timeframe, data.filter_logic);
  }
  // These two trackers mirror the settings, and later steps rely on it: exit_at_session_end
  // dereferences next_open whenever session_exit is set.
  if (data.reverse_signals_on) s.reverse = ReverseSignalState{};
  if (data.session_exit) s.next_open = NextOpenExitTracker{};
  return s;
}

namespace {

using runtime_detector::indicator_rt::RuntimeFilterState;

void feed_indicator_filter(RuntimeFilterState& filter,
                           const aggregator::parent_box::ParentBox& parent) {
  const double high = to_f64_or_zero(parent.high);
  const double low = to_f64_or_zero(parent.low);
  const double close = to_f64_or_zero(parent.close);
  // The indicator's form decides how much of the parent it is given: one form needs the high and
  // low, another also the volume and the time of the parent's first minute, the rest the close
  // alone. A new form that needs more than the close must get its own branch.
  const auto& form = filter.indicator.form;
  if (std::holds_alternative<runtime_detector::indicator_rt::StcRtState>(form)) {
    filter.on_parent_close_with_hl(high, low, close);
  } else if (std::holds_alternative<runtime_detector::indicator_rt::VwapRtState>(form)) {
    filter.on_parent_close_full(high, low, close, static_cast<double>(parent.volume),
                                civil::to_unix_seconds(parent.children.front().datetime));
  } else {
    filter.on_parent_close(close);
  }
}

/// The first later signal against the followed position, seen by parent p.
std::optional<double> reverse_level_seen(const ReverseSignalState& r, EntryFill entry_fill,
                                         uint64_t p) {
  if (!r.anchor_known || !r.entry_known || !r.direction ||
      entry_fill == EntryFill::SignalBarBreakOpposite) {
    return std::nullopt;
  }
  // The search begins after the signal that stands for the entry, so older opposite signals do not
  // count.
  for (size_t k = r.anchor + 1; k < r.history.size(); ++k) {
    const SignalCore& c = r.history[k];
    // The first opposite signal from a parent after the entry decides. With an entry at parent 4
    // and opposite signals at parents 4 and 6, the one at 4 is passed over and the break price of
    // the one at 6 is returned once p reaches 6.
    if (c.signal.direction != *r.direction && c.parent_index > r.entry_bar_index) {
      if (c.parent_index <= p) return c.signal.break_price;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Takes the newest signal in the position's direction as the anchor from which reverse signals are
// searched. If the history holds none, anchor_known stays false and reverse_level_seen reports no
// level. The decrement in the loop condition lets the unsigned index stop cleanly after entry 0.
void follow_position(ReverseSignalState& r, const runtime::position::ActivePosition& pos) {
  r.anchor_known = false;
  for (size_t k = r.history.size(); k-- > 0;) {
    if (r.history[k].signal.direction == pos.direction) {
      r.anchor_known = true;
      r.anchor = k;
      break;
    }
  }
  r.entry_known = true;
  r.entry_bar_index = static_cast<uint64_t>(pos.entry_bar_index);
  r.direction = pos.direction;
}

/// The session exit of the settings as the one session-end decision reads it.
models::backtest::SessionExitRule session_exit_rule(const SessionExitSettings& se) {
  models::backtest::SessionExitRule r;
  r.day = se.day;
  r.night = se.night;
  r.conditional = se.conditional;
  r.timing = se.judge_timing;
  r.condition = se.condition_type;
  r.value1 = se.value1;
  r.value2 = se.value2;
  r.execution = se.next_session_open ? models::backtest::SessionExitExecution::NextSessionOpen
                                     : models::backtest::SessionExitExecution::SessionEnd;
  return r;
}

/// The verdict at a session end of kind `day` whose close is
/// `session_close`, judged one bar before on the close of parent p - 1.
/// Without a position nothing is judged: the end is due as an unconditional
/// one would be.
SessionEndVerdict session_end_verdict_at(
    const ReplayRuntimeData& data, const SessionExitSettings& se,
    const std::optional<runtime::position::ActivePosition>& active, uint64_t p, bool day,
    double session_close) {
  models::backtest::SessionExitRule rule = session_exit_rule(se);
  if (!active) {
    // With the condition cleared, the prices passed on this path are placeholders that carry no
    // meaning, zero for the entry included.
    rule.conditional = false;
    return models::backtest::session_end_verdict(rule, day, true, 0.0, session_close, std::nullopt);
  }
  const runtime::position::ActivePosition& pos = *active;
  std::optional<double> close_before;
  // A negative entry index counts as entered before p. It is tested first, because the cast to
  // unsigned would turn it into a huge number and reverse the comparison.
  const bool entered_before_p =
      pos.entry_bar_index < 0 || static_cast<uint64_t>(pos.entry_bar_index) < p;
  // The previous parent's close is supplied just when the rule judges one bar before and the
  // position was already held at that time. At p = 0 there is no previous parent, and the guard
  // also keeps p - 1 from wrapping.
  if (rule.conditional && rule.timing == sj::JudgeTiming::OneBarBefore && p > 0 &&
      entered_before_p) {
    close_before = to_f64_or_zero(data.parent_lookup->parents[p - 1].close);
  }
  return models::backtest::session_end_verdict(rule, day, pos.direction != R2Direction::Short,
                                               pos.entry_price, session_close, close_before);
}

using aggregator::parent_box::ParentBox;

/// Where bar `i` stands among the parents.
struct BarPlace {
  // The bar and the parent are held by reference, so a BarPlace must not outlive the runtime data
  // it was made from. drive_one_bar builds one per bar and hands it to the steps.
  const OhlcBar& bar;
  size_t i = 0;
  /// Its packed Japan time and UTC seconds.
  int64_t t = 0;
  int64_t bar_unix = 0;
  /// Its parent, and the parent's first bar.
  uint64_t p = 0;
  const ParentBox& parent;
  size_t first = 0;
  // True on the last minute of the parent. Detection, the prebuilt lookup and the feeding of the
  // indicator filter wait for it.
  bool closes_parent = false;
};

/// The signals the detectors see at a parent close, in the replay that
/// detects them itself.
std::expected<std::vector<ObservedSignal>, R2RuntimeError> detected_signals(
    const ReplayRuntimeData& data, DriveState& state, const BarPlace& at) {
  if (!state.detectors) {
    return std::unexpected(
        errors::invariant_violated("runtime-detected replay has no detector set"));
  }
  auto& det = *state.detectors;
  (void)det.on_1m_close(at.bar);
  // The minute has already been given to the detectors at this point, even if it does not close a
  // parent. Leaving minutes out would put gaps into whatever they build from them.
  if (!at.closes_parent) return std::vector<ObservedSignal>{};
  const ParentBox& parent = at.parent;
  const double open = to_f64_or_zero(parent.open);
  const double high = to_f64_or_zero(parent.high);
  const double low = to_f64_or_zero(parent.low);
  const double close = to_f64_or_zero(parent.close);
  const civil::DateTime start_utc = parent.children.front().datetime;
  const EntryKind kind = data.entry_kind;
  switch (kind) {
    case EntryKind::IrBreakout:
      return det.on_parent_close_eval_with_utc(at.p, open, high, low, at.t, start_utc, kind);
    case EntryKind::CandleBreak:
      return det.on_parent_close_eval_cb(at.p, open, high, low, close, at.t, kind);
    case EntryKind::HlbandPullback:
    case EntryKind::IrPullback:
    case EntryKind::SignalBarPullback: {
      const std::vector<OhlcBar>& bars = *data.bars_1m;
      std::optional<std::span<const double>> closes;
      const auto* config = std::get_if<DetectorConfig>(&data.signal_source->source);
      // Minute closes are collected for two of the three pullback kinds, and just when intrabar
      // precision is on. The band pullback is evaluated without them.
      if (kind != EntryKind::HlbandPullback && config != nullptr && config->intrabar_precision) {
        // The buffer lives in the drive state so its memory is reused from parent to parent. The
        // span below points into it and stays valid until the next clear.
        state.closes_scratch.clear();
        // Runs from the parent's first minute to the current one: with first = 10 and i = 14, five
        // closes are collected.
        for (size_t k = at.first; k <= at.i && k < bars.size(); ++k) {
          state.closes_scratch.push_back(to_f64_or_zero(bars[k].close));
        }
        closes = std::span<const double>(state.closes_scratch);
      }
      return det.on_parent_close_eval_pullback({at.p, open, high, low, close, at.t, start_utc},
                                               closes, kind);
    }
    default:
      return det.on_parent_close_eval(at.p, open, high, low, at.t, kind);
  }
}

/// The signals observed at bar `at`: detected, or taken from the
/// precomputed list at a parent close.
std::expected<std::vector<ObservedSignal>, R2RuntimeError> observed_signals(
    const ReplayRuntimeData& data, DriveState& state, const BarPlace& at) {
  // In this mode the call is made on each minute, not just at parent closes, because the detectors
  // need the minutes in between.
  if (data.mode == ReplayModeKind::RuntimeDetected) return detected_signals(data, state, at);
  if (at.closes_parent && data.signal_source) {
    const auto* list =
        std::get_if<std::vector<engine::signal::EntrySignal>>(&data.signal_source->source);
    if (list != nullptr) {
      return collect_observed_signals_at_parent(*list, at.p, at.t, data.entry_kind);
    }
  }
  return std::vector<ObservedSignal>{};
}

// The rejected signals are kept, not dropped, because track_reverse puts them into the history as
// well: a signal refused as an entry can still set a reverse level.
struct FilteredSignals {
  std::vector<ObservedSignal> accepted;
  std::vector<ObservedSignal> rejected;
};

/// The observed signals through the indicator filter, then the
/// multi-timeframe one; each rejection is emitted with the filter's reason.
FilteredSignals filter_signals(DriveState& state, std::vector<ObservedSignal> observed, int64_t t) {
  FilteredSignals out;
  // Without filters the whole list is accepted in one move and no rejection is emitted.
  if (!state.indicator_filter && !state.mtf_filter) {
    out.accepted = std::move(observed);
    return out;
  }
  for (ObservedSignal& s : observed) {
    const bool buy = s.signal.direction == R2Direction::Long;
    std::optional<std::string> reason;
    bool passed = true;
    if (state.indicator_filter) {
      auto v = state.indicator_filter->evaluate_for(buy);
      if (!v.passed) {
        passed = false;
        reason = std::move(v.reason);
      }
    }
    // The multi-timeframe filter is asked just when the first one passed, so a signal is reported
    // with a single reason, that of the first filter to refuse it.
    if (passed && state.mtf_filter) {
      auto v = state.mtf_filter->evaluate_for(buy, t, s.signal.break_price);
      if (!v.passed) {
        passed = false;
        reason = std::move(v.reason);
      }
    }
    if (passed) {
      out.accepted.push_back(std::move(s));
    } else {
      // The rejection must be emitted before the next line moves the signal away.
      state.runner.emit_filter_rejection(s, types::EntryDropReason::IndicatorFilter, t, reason);
      out.rejected.push_back(std::move(s));
    }
  }
  return out;
}

/// Every signal of the bar, rejected ones first, joins the reverse history;
/// the level of a reverse signal against the followed position, when reverse
/// signals are on.
std::optional<double> track_reverse(const ReplayRuntimeData& data, DriveState& state,
                                    const FilteredSignals& signals, uint64_t p) {
  if (!state.reverse) return std::nullopt;
  auto& r = *state.reverse;
  // The order matters, since reverse_level_seen takes the first match in the history. For signals
  // of the same bar, a rejected one is therefore found before an accepted one.
  for (const auto& s : signals.rejected) r.history.push_back({s.signal, s.signal_parent_index});
  for (const auto& s : signals.accepted) r.history.push_back({s.signal, s.signal_parent_index});
  if (!data.reverse_signals_on) return std::nullopt;
  return reverse_level_seen(r, data.entry_fill, p);
}

/// The runner's minute close, once with no signal or once per accepted
/// signal.
std::expected<void, R2RuntimeError> run_minute_close(const ReplayRuntimeData& data,
                                                     DriveState& state, const BarPlace& at,
                                                     std::vector<ObservedSignal> accepted,
                                                     std::optional<double> reverse_level) {
  const std::vector<OhlcBar>& bars = *data.bars_1m;
  // The minutes of the parent up to and including this one: with first = 10 and i = 12 the span
  // holds three bars. It points into the bar series and copies nothing.
  const std::span<const OhlcBar> parent_minutes(bars.data() + at.first, at.i + 1 - at.first);
  const auto step = [&](std::vector<ObservedSignal> signals) {
    runner::MinuteCloseInput in;
    in.reverse_level = reverse_level;
    in.observed_signals = std::move(signals);
    in.closed_bar = at.bar;
    in.parent_minutes = parent_minutes;
    in.next_open_price = to_f64_or_zero(at.parent.open);
    in.bar_index = static_cast<int64_t>(at.p);
    in.minute_datetime_i14 = at.t;
    in.seconds_lookup = data.bars_1s.get();
    // The runner is told not to judge exits on the parent here. It gets the single minute,
    // together with the parent's minutes so far and the one-second data if there is any.
    in.parent_exits = false;
    in.bar_kind = types::R2BarKind::Regular;
    return state.runner.handle_minute_close(std::move(in));
  };
  // The minute close has to run even without a signal, because exits of an open position are
  // judged in it.
  if (accepted.empty()) return step({});
  for (auto& s : accepted) {
    // With several signals the same minute is closed once for each, so a later signal meets the
    // position that an earlier one may have opened. The first error ends the loop.
    if (auto r = step({std::move(s)}); !r) return r;
  }
  return {};
}

/// The bar counts toward the age of a position held since before it; the
/// reverse tracking follows a position opened, closed or turned.
void follow_active_position(const ReplayRuntimeData& data, DriveState& state, bool had_position) {
  auto& active = state.runner.state().active_position;
  // A position opened from flat in this bar is not counted, because had_position was read before
  // the minute close. The count grows by one per minute bar driven, not per parent, and stops at
  // its maximum instead of wrapping to zero.
  if (had_position && active && active->bars_since_entry < std::numeric_limits<uint32_t>::max()) {
    ++active->bars_since_entry;
  }
  if (!state.reverse || !data.reverse_signals_on) return;
  auto& r = *state.reverse;
  // The position is gone, so the followed entry is forgotten and no reverse level is reported. The
  // signal history stays and serves the next position.
  if (had_position && !active) {
    r.anchor_known = false;
    r.entry_known = false;
    r.direction.reset();
  }
  if (active) {
    // Compares what is being followed with the position now open. A different direction or entry
    // bar means it was replaced within the bar, although a position existed both before and after.
    const bool differs = !r.direction || *r.direction != active->direction || !r.entry_known ||
                         r.entry_bar_index != static_cast<uint64_t>(active->entry_bar_index);
    if (differs || !had_position) follow_position(r, *active);
  }
}

/// A deferred exit made at the first session opening at or after its time;
/// false while no such opening has come, which ends the bar's steps.
std::expected<bool, R2RuntimeError> flush_deferred_session_exit(const ReplayRuntimeData& data,
                                                                DriveState& state,
                                                                const BarPlace& at) {
  // With nothing deferred the answer is true, and the bar goes on to its session-end check.
  if (!state.next_open || !state.next_open->deferred) return true;
  const std::vector<SessionBoundaryRow>& rows = *data.session_rows;
  const DeferredSessionExit deferred = *state.next_open->deferred;
  const SessionBoundaryRow* opening = nullptr;
  // Looks at sessions starting exactly at this bar's time. An opening earlier than the deferred
  // time is passed over, so the exit cannot be filled before it was decided.
  for (const SessionInstant& s : rows_at(data.session_starts, at.bar_unix)) {
    if (runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst(rows[s.row].start_datetime) >=
        deferred.datetime_i14) {
      opening = &rows[s.row];
      break;
    }
  }
  if (opening == nullptr) return false;
  if (auto r = state.runner.flush_session_open(
          to_f64_or_zero(opening->open_price), static_cast<int64_t>(at.p),
          runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst(opening->start_datetime),
          deferred.day ? "next_open_day" : "next_open_night");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Cleared after the runner has accepted the exit; after an error the deferral stays in place.
  state.next_open->deferred.reset();
  return true;
}

/// The position closed at the end of a session the settings name, when the
/// bar is that session's last; with "next session open" the exit is only
/// deferred.
std::expected<void, R2RuntimeError> exit_at_session_end(const ReplayRuntimeData& data,
                                                        DriveState& state, const BarPlace& at) {
  if (!data.session_exit) return {};
  const std::vector<SessionBoundaryRow>& rows = *data.session_rows;
  const auto& active = state.runner.state().active_position;
  const SessionExitSettings& se = *data.session_exit;
  // Bar times mark the start of a minute, so a session ending with this bar has its end 60 seconds
  // later. The bar that starts at 15:14 matches a session ending at 15:15.
  for (const SessionInstant& s : rows_at(data.session_ends, at.bar_unix + 60)) {
    const SessionBoundaryRow& row = rows[s.row];
    const bool day = is_day_session(row.session_type);
    const double price = to_f64_or_zero(row.close_price);
    const SessionEndVerdict verdict = session_end_verdict_at(data, se, active, at.p, day, price);
    // A session kind the settings leave out is skipped, and another row with the same end time may
    // still apply. A verdict that is neither off nor due ends the search for this bar.
    if (verdict == SessionEndVerdict::Off) continue;
    if (verdict != SessionEndVerdict::Due) break;
    const int64_t end_i14 = runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst(
        civil::from_unix_seconds(at.bar_unix + 60));
    if (se.next_session_open) {
      // The kind of session is stored with the time, because it chooses the exit reason when the
      // opening comes. Until then flush_deferred_session_exit ends the bar's steps early, so later
      // session ends are not judged.
      state.next_open->deferred = DeferredSessionExit{day, end_i14};
    } else if (auto r =
                   state.runner.flush_session_end(price, static_cast<int64_t>(at.p), end_i14, day);
               !r) {
      return r;
    }
    break;
  }
  return {};
}

}  // namespace

std::expected<void, R2RuntimeError> drive_one_bar(const ReplayRuntimeData& data, DriveState& state,
                                                  size_t i) {
  const std::vector<OhlcBar>& bars = *data.bars_1m;
  const ParentLookupTables& lookup = *data.parent_lookup;
  if (i >= bars.size())
    return std::unexpected(errors::invariant_violated("bar index out of range"));
  // A timeframe of a day or more has no parent boxes: nothing to judge on.
  if (lookup.parents.empty()) return {};
  const OhlcBar& bar = bars[i];
  const uint64_t p = lookup.parent_of_bar[i];
  const BarPlace at{bar,
                    i,
                    ohlc_to_dt_i14(bar),
                    civil::to_unix_seconds(bar.datetime),
                    p,
                    lookup.parents[p],
                    lookup.first_bar_of_parent[p],
                    lookup.is_parent_close_at(i, data.bar_count)};

  // On a parent close the signals are taken first, then the indicator filter is fed the same
  // parent and judges them. Its verdict therefore includes the parent that produced the signal.
  auto observed = observed_signals(data, state, at);
  if (!observed) return std::unexpected(std::move(observed.error()));
  // Must be read before run_minute_close, which can open or close the position.
  const bool had_position = state.runner.state().active_position.has_value();
  if (state.indicator_filter && at.closes_parent) {
    feed_indicator_filter(*state.indicator_filter, at.parent);
  }
  FilteredSignals signals = filter_signals(state, std::move(*observed), at.t);
  const std::optional<double> reverse_level = track_reverse(data, state, signals, p);
  if (auto r = run_minute_close(data, state, at, std::move(signals.accepted), reverse_level); !r) {
    return r;
  }
  follow_active_position(data, state, had_position);
  auto flushed = flush_deferred_session_exit(data, state, at);
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  // A deferred exit still waits for its opening. The bar is finished without an error, but its
  // session-end check is left out.
  if (!*flushed) return {};
  return exit_at_session_end(data, state, at);
}

// ---------------------------------------------------------------------------
// Event collection

SinkCursor SinkCursor::capture(const event_sink::SharedVecEventSink& sink) {
  // Records the length of the eight event lists, so a later collection can take what was added
  // after this moment. The order of the values must match the order of the fields.
  const auto view = sink.events();
  return SinkCursor{view->signal_observed.size(),       view->entry_candidate.size(),
                    view->entry_rejected.size(),        view->exit_decision.size(),
                    view->position_state_change.size(), view->unit_state_change.size(),
                    view->session_event.size(),         view->warning.size()};
}

std::vector<platform::json::Value> collect_events_from_sink_since(
    const event_sink::SharedVecEventSink& sink, const SinkCursor& since) {
  std::vector<platform::json::Value> out;
  {
    // The inner block ends the view before the sort, which works on the converted values alone.
    const auto view = sink.events();
    append_values(view->signal_observed, since.signal_observed, out);
    append_values(view->entry_candidate, since.entry_candidate, out);
    append_values(view->entry_rejected, since.entry_rejected, out);
    append_values(view->exit_decision, since.exit_decision, out);
    append_values(view->position_state_change, since.position_state_change, out);
    append_values(view->unit_state_change, since.unit_state_change, out);
    append_values(view->session_event, since.session_event, out);
    append_values(view->warning, since.warning, out);
  }
  // The eight lists are merged into one sequence by event id, compared as text. Events with equal
  // or missing ids keep the order in which they were appended above, because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const platform::json::Value& a, const platform::json::Value& b) {
                     return event_id_of(a) < event_id_of(b);
                   });
  return out;
}

std::optional<types::ActivePositionView> active_position_view(const runner::R2Runner& runner) {
  const auto& pos = runner.state().active_position;
  if (!pos) return std::nullopt;
  return types::ActivePositionView{
      .direction = pos->direction,
      .entry_price = pos->entry_price,
      .entry_datetime_i14 = pos->entry_datetime_i14,
      .entry_bar_index = static_cast<uint64_t>(std::max<int64_t>(pos->entry_bar_index, 0)),
      .bars_since_entry = pos->bars_since_entry,
      .num_units = pos->units.size()};
}

// ---------------------------------------------------------------------------
// Range drives

std::expected<DriveRangeOutcome, R2ReplayDriverError> drive_range(const ReplayRuntimeData& data,
                                                                  const std::string& run_id,
                                                                  size_t advance_from,
                                                                  size_t target_inclusive) {
  const size_t n = data.bar_count;
  const std::vector<OhlcBar>& bars = *data.bars_1m;
  // A start at or past the end is not an error: the outcome is finished, has no events and names
  // the last bar. With no bars at all, the cursor and the time keep their defaults. No state is
  // built on this path, so the position is left unset.
  if (advance_from >= n) {
    DriveRangeOutcome out;
    if (n > 0) {
      out.market_time_i14 = ohlc_to_dt_i14(bars[n - 1]);
      out.cursor = n - 1;
    }
    out.total_bars = n;
    out.finished = true;
    return out;
  }
  if (target_inclusive < advance_from) {
    return std::unexpected(error_of(Kind::InvalidRange,
                                    "target_inclusive=" + std::to_string(target_inclusive) +
                                        " < advance_from=" + std::to_string(advance_from) +
                                        " (backward seek)"));
  }
  auto state = build_drive_state(data, run_id);
  if (!state) return std::unexpected(runtime_error(state.error()));
  // A target past the end is cut to the last bar. The subtraction cannot wrap, because the check
  // above has already returned for n = 0.
  const size_t end = std::min(target_inclusive, n - 1);

  // The earlier bars are driven again from the start, so position, detectors and filters stand as
  // they would after an unbroken run. No sink is attached yet, so their events are not in the
  // result, and the work grows with advance_from.
  for (size_t i = 0; i < advance_from; ++i) {
    if (auto r = drive_one_bar(data, *state, i); !r) return std::unexpected(runtime_error(r.error()));
  }
  event_sink::SharedVecEventSink sink;
  // The runner receives its own copy of the sink, while the events are read back through the local
  // one; the two have to share their storage.
  state->runner.set_event_sink(std::make_unique<event_sink::SharedVecEventSink>(sink));
  for (size_t i = advance_from; i <= end; ++i) {
    if (auto r = drive_one_bar(data, *state, i); !r) return std::unexpected(runtime_error(r.error()));
  }
  const auto& parents = data.parent_lookup->parents;
  // Runs when the range reaches the last bar. The end of the data is reported at the last minute
  // of the last parent, with that parent's index. Without parents no bar was judged, so there is
  // nothing to close.
  if (end + 1 >= n && !parents.empty()) {
    const OhlcBar& last = parents.back().children.back();
    if (auto r = state->runner.flush_data_end(last, static_cast<int64_t>(parents.size() - 1),
                                              ohlc_to_dt_i14(last));
        !r) {
      return std::unexpected(runtime_error(r.error()));
    }
  }

  DriveRangeOutcome out;
  // The sink was new when the range began, so a cursor at the beginning takes what it holds.
  out.events = collect_events_from_sink_since(sink, SinkCursor{});
  out.market_time_i14 = ohlc_to_dt_i14(bars[end]);
  out.cursor = end;
  out.position = active_position_view(state->runner);
  out.total_bars = n;
  out.event_count = out.events.size();
  // Both ends count: from bar 10 to bar 14 is five bars. The bars replayed before advance_from are
  // left out of the number.
  out.bars_advanced = end - advance_from + 1;
  out.finished = end + 1 >= n;
  return out;
}

std::expected<DriveRangeOutcome, R2ReplayDriverError> step_one_bar(const ReplayRuntimeData& data,
                                                                   const std::string& run_id,
                                                                   size_t bar_index) {
  return drive_range(data, run_id, bar_index, bar_index);
}

std::expected<DriveRangeOutcome, R2ReplayDriverError> step_n_bars(const ReplayRuntimeData& data,
                                                                  const std::string& run_id,
                                                                  size_t start, size_t n) {
  if (n == 0) return std::unexpected(error_of(Kind::InvalidRange, "step_n_bars: n must be >= 1"));
  const size_t max = std::numeric_limits<size_t>::max();
  // Starting at bar 10 with n = 5, the target is bar 14. A sum beyond the range of size_t is held
  // at the maximum, which drive_range then cuts to the last bar, so the step does not wrap into a
  // backward seek.
  const size_t target = start > max - (n - 1) ? max : start + (n - 1);
  return drive_range(data, run_id, start, target);
}

std::expected<DriveRangeOutcome, R2ReplayDriverError> seek_to_bar_inclusive(
    const ReplayRuntimeData& data, const std::string& run_id, size_t start, size_t target) {
  return drive_range(data, run_id, start, target);
}

std::expected<DriveRangeOutcome, R2ReplayDriverError> run_session_to_end(
    const ReplayRuntimeData& data, const std::string& run_id, size_t start) {
  // With no bars, count - 1 would wrap, so the start itself is passed as the target. drive_range
  // then returns its finished outcome.
  const size_t last = data.bar_count == 0 ? start : data.bar_count - 1;
  return drive_range(data, run_id, start, last);
}

}  // namespace zu225_vavivavu::r2::replay_driver
