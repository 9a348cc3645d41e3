#pragma once
// The backtest request: the flat parameter record of one run. It is the body of
// the backtest endpoint, `base_params` of the optimisation and walk-forward
// requests, `params` of the bar-trace and replay start requests, and the saved
// parameters of a preset; every result echoes it under `params`.
//
// Reading keeps every value as given. Codes outside their tables, texts outside
// their vocabularies, zero lengths and empty lists all read; the request
// validation refuses them with its own messages, so that a request can always
// be read, shown and written back before it is judged.
//
// Reading and writing go through the JSON record layer: json::from_text,
// json::from_value, json::to_text, json::to_value, and json::read / json::write
// for records that embed the request. The 73-key declaration lives in
// request.cpp so that the records embedding the request do not compile it again.
//
// Copies are cheap where it matters: the optimisation copies the request once
// per candidate on its worker threads, and a trade-journal verification list
// can run to many thousand entries, so copies share that list (an atomic
// reference count) instead of duplicating it. Everything else is a deep copy.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::models::backtest {

/// One entry of a trade journal, placed on the bars, that a verification run
/// (entry code 17) takes as an entry candidate. The trade-journal service
/// builds these; the request only carries them to the run.
struct JournalCandidate {
  /// Id of the journal row.
  int64_t row_id = 0;
  /// The row's entry price as recorded.
  double entry_price = 0;
  /// The placed entry moment as YYYYMMDDHHMMSS; seconds are 00 when the entry
  /// was placed on the 1-minute bar.
  int64_t entry_datetime_i14 = 0;
  bool is_long = false;
  /// Placed on a 1-second bar.
  bool exact_second = false;

  friend bool operator==(const JournalCandidate&, const JournalCandidate&) = default;
};

using JournalEntries = std::vector<JournalCandidate>;

/// The request's rules in the structured form (models/backtest/normalize.hpp).
struct NormalizedRules;

/// The flat parameter record of one run, its members in declaration order
/// (the array form's order and the writing order). Unset optional members are
/// written as null, except `us_holiday_filter`, `filter_groups`, `multi_unit`
/// and `journal_id`, which are left out, as is `multi_unit_unset_is_off` when
/// false. How a run reads an unset member is its own business; reading gives
/// unset.
struct BacktestRequest {
  // Older flat entry and exit fields; the structured rules below cover the
  // same ground for requests that carry `signal_groups`.
  uint64_t hl_band_length = 0;
  double target_profit = 0;
  std::optional<double> stop_loss{};
  /// Fill code (as `entry_execution`) used when `entry_signal` is unset.
  uint8_t entry_method = 1;

  double mintick = 0;
  /// Kept exactly as read ("%Y-%m-%d"); the run reads them as Japan dates.
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  uint32_t timeframe_minutes = 0;

  // Structured rules: read, kept and written back; no run acts on them.
  std::optional<std::map<std::string, trading_rules::SignalGroupDef>> signal_groups{};
  std::optional<trading_rules::EntryConfig> entry_config{};
  std::optional<trading_rules::ExitConfig> exit_config{};
  std::optional<trading_rules::ProfitTakeConfig> profit_take_config{};
  std::optional<trading_rules::StopLossConfig> stop_loss_config{};
  std::optional<trading_rules::ValueUnit> unit{};

  std::optional<uint64_t> time_expire_bars{};
  std::optional<std::string> time_of_day_exit{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  std::optional<double> signal_bar_stop_offset{};

  std::optional<std::string> entry_time_filter_mode{};
  std::optional<std::vector<TimeRange>> entry_time_filters{};
  std::optional<std::string> holiday_filter_mode{};
  std::optional<UsHolidayFilterReq> us_holiday_filter{};
  /// Weekdays on which entries are taken, 0 Monday to 6 Sunday.
  std::optional<std::vector<uint8_t>> entry_weekday_filter{};

  std::optional<bool> session_exit_day{};
  std::optional<bool> session_exit_night{};
  std::optional<bool> session_exit_conditional{};
  std::optional<std::string> session_exit_judge_timing{};
  std::optional<std::string> session_exit_condition_type{};
  std::optional<double> session_exit_condition_value1{};
  std::optional<double> session_exit_condition_value2{};
  std::optional<std::string> session_exit_execution{};

  /// Any code 0 to 255 reads, 17 (trade-journal verification) included;
  /// unset is the HL-band breakout filled by `entry_method`.
  std::optional<uint8_t> entry_signal{};
  std::optional<uint8_t> entry_execution{};
  std::optional<uint64_t> entry_expiry{};
  std::optional<std::string> ir_start{};
  std::optional<std::string> ir_end{};
  std::optional<uint8_t> candle_break_mode{};
  std::optional<bool> candle_break_include_doji{};
  std::optional<bool> candle_break_reverse{};
  std::optional<uint64_t> candle_break_valid_bars{};
  std::optional<std::string> candle_break_anchor_update{};
  std::optional<std::string> timed_entry_time{};
  std::optional<std::string> timed_entry_direction{};

  std::optional<trading_rules::IndicatorFilterDef> indicator_filters{};
  std::optional<std::vector<CandleFilterDef>> candle_filters{};
  std::optional<std::string> candle_filter_logic{};
  /// The older single form of `candle_filters`.
  std::optional<CandleFilterDef> candle_filter{};
  std::optional<std::vector<FilterGroupDef>> filter_groups{};
  std::optional<std::string> trade_direction{};

  std::optional<bool> debug{};
  std::optional<uint64_t> debug_trade_index{};

  std::optional<bool> pb_enabled{};
  std::optional<uint64_t> pb_length{};
  std::optional<std::string> pb_trend_turn_target{};
  std::optional<bool> pb_trend_turn_from_effective{};
  std::optional<bool> pb_trend_turn_from_trendless{};
  std::optional<bool> pb_trend_turn_reverse{};

  std::optional<bool> include_chart{};
  std::optional<bool> include_trades{};
  std::optional<bool> intrabar_precision{};
  std::optional<uint8_t> pullback_confirm_bars{};
  std::optional<double> pullback_offset{};

  std::optional<uint64_t> exit_hl_band_length{};
  std::optional<bool> exit_on_entry_bar{};
  std::optional<bool> use_reverse_signal{};
  std::optional<std::string> reverse_signal_mode{};

  std::optional<std::string> engine_mode{};
  std::optional<bool> rt_all_entries_mode{};
  std::optional<bool> use_1s_bar{};

  std::optional<MultiUnitConfig> multi_unit{};
  /// An exit a unit rule leaves unset is off for that unit, rather than
  /// inherited from the request.
  bool multi_unit_unset_is_off = false;
  std::optional<int64_t> journal_id{};

  /// Never read from JSON nor written: the trade-journal service attaches it
  /// for a code-17 run. Shared by every copy and never changed once attached;
  /// attaching another list replaces the pointer, not the list.
  std::shared_ptr<const JournalEntries> journal_candidates{};

  /// Member-wise; `journal_candidates` compares as the same list or not.
  friend bool operator==(const BacktestRequest&, const BacktestRequest&) = default;

  /// The rules in the structured form, from the structured keys when
  /// `signal_groups` is present, else from the older flat fields. A copy:
  /// nothing in it is shared with the request. Defined in normalize.cpp;
  /// include models/backtest/normalize.hpp to call it.
  NormalizedRules normalize() const;
  /// Whether an exit on the entry bar is allowed; unset means on for the
  /// HL-band breakout (code 1 or no code) and the PB break (code 5) only.
  bool effective_exit_on_entry_bar() const;
  /// Whether an opposite signal ends a trade; unset means on except for the
  /// candle break (6), the timed entry (7) and trade-journal verification (17).
  bool effective_use_reverse_signal() const;
};

/// The number of JSON keys of the request (the array form's longest length).
inline constexpr size_t kBacktestRequestKeyCount = 73;

}  // namespace zu225_vavivavu::models::backtest

template <>
struct zu225_vavivavu::platform::json::Codec<zu225_vavivavu::models::backtest::BacktestRequest> {
  static constexpr std::string_view expecting = "BacktestRequest";
  /// An object or the array form; anything else is refused with the
  /// expectation "struct BacktestRequest".
  static bool read(Reader& r, zu225_vavivavu::models::backtest::BacktestRequest& out);
  static void write(Writer& w, const zu225_vavivavu::models::backtest::BacktestRequest& v);
};
