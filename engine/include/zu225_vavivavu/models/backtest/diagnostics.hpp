#pragma once
// The records that explain a backtest rather than what it traded: the entry
// funnel and rejection ledger with the collector that fills them during a run,
// candidate entries, the effective start, the PB trend-turn coverage, the
// timing breakdown and the per-trade debug record.
//
// The program writes these records and never reads them back, so their JSON
// form is what matters: keys in declaration order, some counters left out when
// zero, some lists when empty and optional texts when absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/short_text.hpp"

namespace zu225_vavivavu::models::backtest {

// ---------------------------------------------------------------------------
// Entry funnel and rejection ledger

/// How often one indicator condition failed among the judged signals.
struct IndicatorConditionMiss {
  std::string label;
  uint32_t misses = 0;
};

/// What became of a run's entry signals, stage by stage.
struct EntryFunnel {
  uint32_t signals_detected = 0;
  uint32_t rejected_entry_expiry = 0;
  uint32_t rejected_out_of_range = 0;
  uint32_t excluded_out_of_period = 0;
  uint32_t excluded_trade_direction = 0;
  uint32_t excluded_insufficient_data = 0;
  uint32_t rejected_time_of_day = 0;
  uint32_t rejected_holiday = 0;
  uint32_t rejected_us_holiday = 0;
  uint32_t rejected_weekday = 0;
  uint32_t rejected_indicator = 0;
  uint32_t rejected_mtf = 0;
  uint32_t rejected_candle = 0;
  uint32_t rejected_filter_group = 0;
  uint32_t rejected_single_position = 0;
  uint32_t rejected_data_end = 0;
  uint32_t trades_final = 0;
  bool direction_applied_at_detection = false;
  /// In the order of the run's indicator conditions.
  std::vector<IndicatorConditionMiss> indicator_condition_misses;
};

/// The stage that dropped a signal. Its JSON text is the key of the funnel
/// counter it counts into.
enum class RejectStage : uint8_t {
  EntryExpiry = 0,
  OutOfRange = 1,
  TradeDirection = 2,
  TimeOfDay = 3,
  Holiday = 4,
  UsHoliday = 5,
  Weekday = 6,
  Indicator = 7,
  Mtf = 8,
  Candle = 9,
  FilterGroup = 10,
  SinglePosition = 11,
  DataEnd = 12,
};

/// Why the single-position projection dropped an entry.
enum class DropReason : uint8_t {
  DuplicateParentSide = 0,  // a second entry on the same parent bar and side
  PositionHeld = 1,         // a position was already open
};

/// The funnel counter a stage counts into.
uint32_t& stage_counter(EntryFunnel& funnel, RejectStage stage);
uint32_t stage_counter(const EntryFunnel& funnel, RejectStage stage);

/// Its times are held inline: a run writes up to kMaxRejectionRows of them.
struct RejectionRow {
  platform::short_text::ShortText signal_datetime;
  std::optional<platform::short_text::ShortText> entry_datetime;
  std::optional<platform::short_text::ShortText> judged_datetime;
  std::string direction;  // "long" or "short"
  RejectStage stage = RejectStage::EntryExpiry;
  /// Ascending positions from 0 of the failed indicator conditions or filter
  /// groups; only on the indicator and filter-group stages.
  std::vector<uint16_t> failed_conditions;
  std::optional<DropReason> drop_reason;
  std::optional<platform::short_text::ShortText> blocked_by;
};

struct RejectionDay {
  std::string date;
  std::vector<RejectionRow> rows;
};

struct AcceptedSignalRef {
  /// Position in the run's list of detected signals.
  uint32_t source_signal_index = 0;
  /// Held inline: a run writes one per trade it keeps.
  platform::short_text::ShortText signal_datetime;
};

struct EntryRejectionLedger {
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::vector<RejectionDay> days;
  std::vector<AcceptedSignalRef> accepted;
  /// Every row produced, kept or not.
  uint32_t total_rows = 0;
  /// Some row was not kept because of the row limit.
  bool truncated = false;
};

/// An entry that a detected signal would make.
struct CandidateEntry {
  std::string id;
  uint8_t entry_signal = 0;
  uint8_t entry_execution = 0;
  std::string direction;
  std::string entry_datetime;
  std::string entry_bar_datetime;
  double entry_price = 0;
  double trigger_price = 0;
  bool entry_on_open = false;
  std::string entry_fill_kind;
  uint64_t signal_bar_index = 0;
  uint64_t entry_bar_index = 0;
  double signal_bar_high = 0;
  double signal_bar_low = 0;
};

/// "sig2-exec3-3" for the fourth detected signal (position 3) of entry signal
/// code 2 with execution code 3.
std::string candidate_entry_id(EntryKind entry_signal, EntryFill entry_execution,
                               uint64_t signal_position);

// ---------------------------------------------------------------------------
// The collector of one run

/// The most rows a run's ledger keeps; later rejections are only counted.
inline constexpr size_t kMaxRejectionRows = 30'000;

/// The bar on which a candidate was judged.
struct JudgedBar {
  uint32_t bar_index = 0;
  /// YYYYMMDDhhmm.
  int64_t time = 0;
};

/// One ledger row as the collector records it; the pipeline turns it into a
/// `RejectionRow`. Its times are held inline, as the row's are.
struct RawRejectionRow {
  std::optional<JudgedBar> judged;
  std::vector<uint16_t> failed_conditions;
  std::optional<platform::short_text::ShortText> entry_datetime;
  std::optional<platform::short_text::ShortText> blocked_by;
  std::optional<platform::short_text::ShortText> signal_datetime;
  std::optional<uint32_t> entry_bar_index;
  std::string direction;
  uint32_t signal_index = 0;
  std::optional<DropReason> drop_reason;
  RejectStage stage = RejectStage::EntryExpiry;
};

/// Gathers the funnel counts and the ledger rows of one run, on the run's own
/// thread. A signal is open from `begin_signal` (or `reject_projection`) until
/// the next one; every rejection while it is open becomes a row carrying what
/// was recorded of it so far. Rejections with no signal open only count.
struct EntryDiagnostics {
  /// Set by the run for the candidate being judged; `begin_signal` clears it.
  std::optional<JudgedBar> judged;
  /// The stage counters are raised here; the run fills the other members.
  EntryFunnel funnel;
  std::vector<RawRejectionRow> rows;
  /// Inline, as every row copies them.
  std::optional<platform::short_text::ShortText> entry_datetime;
  std::optional<platform::short_text::ShortText> signal_datetime;
  /// Bar position of the open signal; absent while no signal is open.
  std::optional<uint32_t> signal_index;
  std::optional<uint32_t> entry_bar_index;
  std::string direction;
  /// Rejections reported while a signal was open, saturating at the u32 limit.
  uint32_t total_rows = 0;
  bool truncated = false;
  /// The start the user asked for, YYYYMMDDhhmm, set by the pipeline when
  /// warm-up moved the run's start later: entries between the two count as
  /// lacking data rather than out of period.
  std::optional<int64_t> requested_start_minute;

  void begin_signal(uint32_t signal_index, bool is_buy);
  void set_signal_datetime(std::string datetime);
  void set_entry(uint32_t entry_bar_index, std::string entry_datetime);

  void reject_with(RejectStage stage, std::vector<uint16_t> failed_conditions,
                   std::optional<DropReason> drop_reason, std::optional<std::string> blocked_by);
  void reject(RejectStage stage);
  /// One pass flag per indicator condition; the false ones are the failures.
  void reject_indicator(std::span<const bool> passed);
  void reject_indicator(const std::vector<bool>& passed);
  /// One pass flag per filter card; the false ones are the failures.
  void reject_filter_group(std::span<const bool> passed);
  void reject_filter_group(const std::vector<bool>& passed);
  /// An entry the single-position projection dropped: opens its signal and
  /// rejects it in one step.
  void reject_projection(uint32_t signal_index, bool is_buy, std::string_view entry_datetime,
                         DropReason drop_reason, std::optional<std::string_view> blocked_by);
};

// ---------------------------------------------------------------------------
// Effective start

/// The date from which a run judges signals and the condition that set it.
struct EffectiveStart {
  std::optional<std::string> requested_start;
  /// YYYY-MM-DD.
  std::string effective_start;
  std::string reason_condition;
  std::optional<uint64_t> reason_condition_index;
  uint32_t reason_timeframe = 0;
  std::optional<std::string> ready_at;
};

// ---------------------------------------------------------------------------
// PB trend-turn coverage

/// The most skipped ranges a coverage record lists.
inline constexpr size_t kMaxSkippedRanges = 20;

/// A maximal run of consecutive parent bars at which the PB trend-turn state
/// was not judged; `from` and `to` are "%Y-%m-%d %H:%M" of its first and last bar.
struct PbTrendTurnSkippedRange {
  std::string from;
  std::string to;
  uint64_t bars = 0;

  friend bool operator==(const PbTrendTurnSkippedRange&, const PbTrendTurnSkippedRange&) = default;
};

struct PbTrendTurnCoverage {
  uint64_t covered_parent_bars = 0;
  uint64_t skipped_parent_bars = 0;
  uint64_t total_parent_bars = 0;
  /// Rounded to two decimals; 0 without parent bars.
  double coverage_percent = 0;
  /// The first skipped ranges, at most kMaxSkippedRanges.
  std::vector<PbTrendTurnSkippedRange> skipped_ranges;
  /// All skipped ranges, also those not listed.
  uint64_t skipped_range_count = 0;

  static PbTrendTurnCoverage from_counts(uint64_t covered, uint64_t skipped);
  static PbTrendTurnCoverage with_ranges(uint64_t covered, uint64_t skipped,
                                         std::span<const PbTrendTurnSkippedRange> ranges);
};

/// One parent bar as the PB trend-turn detector saw it.
struct ParentBarJudgement {
  /// The bar's Japan date and minute, "%Y-%m-%d %H:%M".
  std::string_view datetime;
  bool covered = false;
};

/// Coverage over the judged span: from the first parent bar whose date-time is
/// not earlier than `start_date` (compared as text; from the first bar without
/// one) to the last.
PbTrendTurnCoverage pb_trend_turn_coverage(std::span<const ParentBarJudgement> parent_bars,
                                           std::optional<std::string_view> start_date);

// ---------------------------------------------------------------------------
// Timing breakdown

/// Elapsed times of one run: whole milliseconds for keys ending in `_ms`, whole
/// microseconds for those ending in `_us`.
struct BacktestPerfDebug {
  std::string engine;
  unsigned __int128 precompute_ms = 0;
  unsigned __int128 precompute_session_clone_ms = 0;
  unsigned __int128 precompute_datetime_prep_ms = 0;
  unsigned __int128 precompute_boundaries_ms = 0;
  unsigned __int128 precompute_runtime_init_ms = 0;
  unsigned __int128 precompute_parent_timeline_ms = 0;
  unsigned __int128 precompute_pb_ms = 0;
  unsigned __int128 precompute_ir_ms = 0;
  unsigned __int128 precompute_indicator_ms = 0;
  unsigned __int128 precompute_candle_ms = 0;
  unsigned __int128 precompute_pullback_levels_ms = 0;
  unsigned __int128 precompute_pullback_confirm_ms = 0;
  unsigned __int128 precompute_signal_ms = 0;
  unsigned __int128 loop_ms = 0;
  unsigned __int128 loop_parent_update_ms = 0;
  unsigned __int128 loop_signal_ms = 0;
  unsigned __int128 loop_state_machine_ms = 0;
  unsigned __int128 loop_parent_update_us = 0;
  unsigned __int128 loop_signal_us = 0;
  unsigned __int128 loop_state_machine_us = 0;
  unsigned __int128 parent_builder_us = 0;
  unsigned __int128 band_update_us = 0;
  unsigned __int128 pullback_confirm_us = 0;
  unsigned __int128 finish_ms = 0;
  unsigned __int128 total_ms = 0;
};

// ---------------------------------------------------------------------------
// Trade debug record

/// One 1-minute bar around a trade's entry or exit.
struct DebugBar {
  std::string datetime;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  /// Empty except on the minute of the entry or the exit.
  std::string note;
  /// On the marked minute, when the fill was resolved on 1-second bars.
  std::optional<std::string> sub_1s;
};

/// Readable texts and the 1-minute bars around one trade's entry and exit.
struct TradeDebugInfo {
  std::string signal_bar;
  std::string entry_detail;
  std::string exit_levels;
  std::string exit_detail;
  std::vector<DebugBar> entry_1m_bars;
  std::vector<DebugBar> exit_1m_bars;
  std::optional<std::string> hlband_values;
  std::optional<std::string> indicator_filter;
  std::optional<std::string> exit_trace;
};

/// "← ENTRY".
std::string entry_note();
/// "← EXIT(reason)".
std::string exit_note(std::string_view exit_reason);

/// The 1-minute bars shown for an entry or exit at `event_time`: those of the
/// parent bar that holds it (`holding`), or of the parent bar before it
/// (`previous`) when only that one has a minute labelled with the event's date
/// and minute. The labelled minute gets `note` and `sub_1s`; every other bar an
/// empty note and no `sub_1s`.
std::vector<DebugBar> mark_debug_bars(std::span<const DebugBar> holding,
                                      std::span<const DebugBar> previous,
                                      std::string_view event_time, std::string_view note,
                                      std::optional<std::string> sub_1s);

}  // namespace zu225_vavivavu::models::backtest

// ---------------------------------------------------------------------------
// JSON declarations

namespace zu225_vavivavu::platform::json {

template <>
struct Record<models::backtest::IndicatorConditionMiss> {
  using T = models::backtest::IndicatorConditionMiss;
  static constexpr std::string_view name = "IndicatorConditionMiss";
  static constexpr auto fields =
      json::fields(required("label", &T::label), required("misses", &T::misses));
};

template <>
struct Record<models::backtest::EntryFunnel> {
  using T = models::backtest::EntryFunnel;
  static constexpr std::string_view name = "EntryFunnel";
  static constexpr auto fields = json::fields(
      defaulted("signals_detected", &T::signals_detected),
      defaulted("rejected_entry_expiry", &T::rejected_entry_expiry),
      defaulted("rejected_out_of_range", &T::rejected_out_of_range),
      defaulted("excluded_out_of_period", &T::excluded_out_of_period),
      defaulted("excluded_trade_direction", &T::excluded_trade_direction),
      defaulted("excluded_insufficient_data", &T::excluded_insufficient_data).omit_if_zero(),
      defaulted("rejected_time_of_day", &T::rejected_time_of_day),
      defaulted("rejected_holiday", &T::rejected_holiday),
      defaulted("rejected_us_holiday", &T::rejected_us_holiday).omit_if_zero(),
      defaulted("rejected_weekday", &T::rejected_weekday),
      defaulted("rejected_indicator", &T::rejected_indicator),
      defaulted("rejected_mtf", &T::rejected_mtf),
      defaulted("rejected_candle", &T::rejected_candle),
      defaulted("rejected_filter_group", &T::rejected_filter_group).omit_if_zero(),
      defaulted("rejected_single_position", &T::rejected_single_position),
      defaulted("rejected_data_end", &T::rejected_data_end).omit_if_zero(),
      defaulted("trades_final", &T::trades_final),
      defaulted("direction_applied_at_detection", &T::direction_applied_at_detection),
      defaulted("indicator_condition_misses", &T::indicator_condition_misses).omit_if_empty());
};

template <>
struct Enum<models::backtest::RejectStage> {
  using E = models::backtest::RejectStage;
  static constexpr std::string_view name = "RejectStage";
  static constexpr std::array values = {
      json::variant(E::EntryExpiry, "rejected_entry_expiry"),
      json::variant(E::OutOfRange, "rejected_out_of_range"),
      json::variant(E::TradeDirection, "excluded_trade_direction"),
      json::variant(E::TimeOfDay, "rejected_time_of_day"),
      json::variant(E::Holiday, "rejected_holiday"),
      json::variant(E::UsHoliday, "rejected_us_holiday"),
      json::variant(E::Weekday, "rejected_weekday"),
      json::variant(E::Indicator, "rejected_indicator"),
      json::variant(E::Mtf, "rejected_mtf"),
      json::variant(E::Candle, "rejected_candle"),
      json::variant(E::FilterGroup, "rejected_filter_group"),
      json::variant(E::SinglePosition, "rejected_single_position"),
      json::variant(E::DataEnd, "rejected_data_end"),
  };
};

template <>
struct Enum<models::backtest::DropReason> {
  using E = models::backtest::DropReason;
  static constexpr std::string_view name = "DropReason";
  static constexpr std::array values = {
      json::variant(E::DuplicateParentSide, "duplicate_parent_side"),
      json::variant(E::PositionHeld, "position_held"),
  };
};

template <>
struct Record<models::backtest::RejectionRow> {
  using T = models::backtest::RejectionRow;
  static constexpr std::string_view name = "RejectionRow";
  static constexpr auto fields = json::fields(
      required("signal_datetime", &T::signal_datetime),
      optional("entry_datetime", &T::entry_datetime).omit_if_none(),
      optional("judged_datetime", &T::judged_datetime).omit_if_none(),
      required("direction", &T::direction), required("stage", &T::stage),
      defaulted("failed_conditions", &T::failed_conditions).omit_if_empty(),
      optional("drop_reason", &T::drop_reason).omit_if_none(),
      optional("blocked_by", &T::blocked_by).omit_if_none());
};

template <>
struct Record<models::backtest::RejectionDay> {
  using T = models::backtest::RejectionDay;
  static constexpr std::string_view name = "RejectionDay";
  static constexpr auto fields =
      json::fields(required("date", &T::date), required("rows", &T::rows));
};

template <>
struct Record<models::backtest::AcceptedSignalRef> {
  using T = models::backtest::AcceptedSignalRef;
  static constexpr std::string_view name = "AcceptedSignalRef";
  static constexpr auto fields =
      json::fields(required("source_signal_index", &T::source_signal_index),
                   required("signal_datetime", &T::signal_datetime));
};

template <>
struct Record<models::backtest::EntryRejectionLedger> {
  using T = models::backtest::EntryRejectionLedger;
  static constexpr std::string_view name = "EntryRejectionLedger";
  static constexpr auto fields =
      json::fields(optional("start_date", &T::start_date).omit_if_none(),
                   optional("end_date", &T::end_date).omit_if_none(),
                   required("days", &T::days),
                   defaulted("accepted", &T::accepted).omit_if_empty(),
                   required("total_rows", &T::total_rows), required("truncated", &T::truncated));
};

template <>
struct Record<models::backtest::CandidateEntry> {
  using T = models::backtest::CandidateEntry;
  static constexpr std::string_view name = "CandidateEntry";
  static constexpr auto fields = json::fields(
      required("id", &T::id), required("entry_signal", &T::entry_signal),
      required("entry_execution", &T::entry_execution), required("direction", &T::direction),
      required("entry_datetime", &T::entry_datetime),
      required("entry_bar_datetime", &T::entry_bar_datetime),
      required("entry_price", &T::entry_price), required("trigger_price", &T::trigger_price),
      required("entry_on_open", &T::entry_on_open),
      required("entry_fill_kind", &T::entry_fill_kind),
      required("signal_bar_index", &T::signal_bar_index),
      required("entry_bar_index", &T::entry_bar_index),
      required("signal_bar_high", &T::signal_bar_high),
      required("signal_bar_low", &T::signal_bar_low));
};

template <>
struct Record<models::backtest::EffectiveStart> {
  using T = models::backtest::EffectiveStart;
  static constexpr std::string_view name = "EffectiveStart";
  static constexpr auto fields =
      json::fields(optional("requested_start", &T::requested_start),
                   required("effective_start", &T::effective_start),
                   required("reason_condition", &T::reason_condition),
                   optional("reason_condition_index", &T::reason_condition_index).omit_if_none(),
                   required("reason_timeframe", &T::reason_timeframe),
                   optional("ready_at", &T::ready_at));
};

template <>
struct Record<models::backtest::PbTrendTurnSkippedRange> {
  using T = models::backtest::PbTrendTurnSkippedRange;
  static constexpr std::string_view name = "PbTrendTurnSkippedRange";
  static constexpr auto fields = json::fields(required("from", &T::from), required("to", &T::to),
                                              required("bars", &T::bars));
};

template <>
struct Record<models::backtest::PbTrendTurnCoverage> {
  using T = models::backtest::PbTrendTurnCoverage;
  static constexpr std::string_view name = "PbTrendTurnCoverage";
  static constexpr auto fields =
      json::fields(required("covered_parent_bars", &T::covered_parent_bars),
                   required("skipped_parent_bars", &T::skipped_parent_bars),
                   required("total_parent_bars", &T::total_parent_bars),
                   required("coverage_percent", &T::coverage_percent),
                   defaulted("skipped_ranges", &T::skipped_ranges).omit_if_empty(),
                   required("skipped_range_count", &T::skipped_range_count));
};

template <>
struct Record<models::backtest::BacktestPerfDebug> {
  using T = models::backtest::BacktestPerfDebug;
  static constexpr std::string_view name = "BacktestPerfDebug";
  static constexpr auto fields = json::fields(
      required("engine", &T::engine), required("precompute_ms", &T::precompute_ms),
      required("precompute_session_clone_ms", &T::precompute_session_clone_ms),
      required("precompute_datetime_prep_ms", &T::precompute_datetime_prep_ms),
      required("precompute_boundaries_ms", &T::precompute_boundaries_ms),
      required("precompute_runtime_init_ms", &T::precompute_runtime_init_ms),
      required("precompute_parent_timeline_ms", &T::precompute_parent_timeline_ms),
      required("precompute_pb_ms", &T::precompute_pb_ms),
      required("precompute_ir_ms", &T::precompute_ir_ms),
      required("precompute_indicator_ms", &T::precompute_indicator_ms),
      required("precompute_candle_ms", &T::precompute_candle_ms),
      required("precompute_pullback_levels_ms", &T::precompute_pullback_levels_ms),
      required("precompute_pullback_confirm_ms", &T::precompute_pullback_confirm_ms),
      required("precompute_signal_ms", &T::precompute_signal_ms),
      required("loop_ms", &T::loop_ms),
      required("loop_parent_update_ms", &T::loop_parent_update_ms),
      required("loop_signal_ms", &T::loop_signal_ms),
      required("loop_state_machine_ms", &T::loop_state_machine_ms),
      required("loop_parent_update_us", &T::loop_parent_update_us),
      required("loop_signal_us", &T::loop_signal_us),
      required("loop_state_machine_us", &T::loop_state_machine_us),
      required("parent_builder_us", &T::parent_builder_us),
      required("band_update_us", &T::band_update_us),
      required("pullback_confirm_us", &T::pullback_confirm_us),
      required("finish_ms", &T::finish_ms), required("total_ms", &T::total_ms));
};

template <>
struct Record<models::backtest::DebugBar> {
  using T = models::backtest::DebugBar;
  static constexpr std::string_view name = "DebugBar";
  static constexpr auto fields = json::fields(
      required("datetime", &T::datetime), required("open", &T::open), required("high", &T::high),
      required("low", &T::low), required("close", &T::close), required("note", &T::note),
      optional("sub_1s", &T::sub_1s).omit_if_none());
};

template <>
struct Record<models::backtest::TradeDebugInfo> {
  using T = models::backtest::TradeDebugInfo;
  static constexpr std::string_view name = "TradeDebugInfo";
  static constexpr auto fields = json::fields(
      required("signal_bar", &T::signal_bar), required("entry_detail", &T::entry_detail),
      required("exit_levels", &T::exit_levels), required("exit_detail", &T::exit_detail),
      required("entry_1m_bars", &T::entry_1m_bars), required("exit_1m_bars", &T::exit_1m_bars),
      optional("hlband_values", &T::hlband_values).omit_if_none(),
      optional("indicator_filter", &T::indicator_filter).omit_if_none(),
      optional("exit_trace", &T::exit_trace).omit_if_none());
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::backtest::IndicatorConditionMiss>;
extern template struct Compiled<models::backtest::EntryFunnel>;
extern template struct Compiled<models::backtest::RejectionRow>;
extern template struct Compiled<models::backtest::RejectionDay>;
extern template struct Compiled<models::backtest::AcceptedSignalRef>;
extern template struct Compiled<models::backtest::EntryRejectionLedger>;
extern template struct Compiled<models::backtest::CandidateEntry>;
extern template struct Compiled<models::backtest::EffectiveStart>;
extern template struct Compiled<models::backtest::PbTrendTurnSkippedRange>;
extern template struct Compiled<models::backtest::PbTrendTurnCoverage>;
extern template struct Compiled<models::backtest::BacktestPerfDebug>;
extern template struct Compiled<models::backtest::DebugBar>;
extern template struct Compiled<models::backtest::TradeDebugInfo>;

}  // namespace zu225_vavivavu::platform::json
