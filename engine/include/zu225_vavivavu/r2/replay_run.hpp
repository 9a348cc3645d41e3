#pragma once
// Replay runs over stored market history.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::r2::replay_run {

using platform::civil_time::DateTime;

// ---------------------------------------------------------------------------
// Saved replay settings and their conversion to a strategy document.
//
// The front end keeps a strategy's settings as one flat camelCase object (or
// the array of its values in key order). The reader is lenient: every key has
// a default, unknown members are skipped unread, and texts and codes are not
// judged here but by the conversion and the request and document checks
// downstream. Only null is refused, except for `weekdayFilterEnabled`.

std::string preset_default_ir_start();                    // "09:00", also the timed-entry time
std::string preset_default_ir_end();                      // "09:30"
std::string preset_default_tf1_from();                    // "08:30", also window 3
std::string preset_default_tf1_to();                      // "16:00", also window 3
std::string preset_default_tf2_from();                    // "16:30", also window 4
std::string preset_default_tf2_to();                      // "06:00", also window 4
std::string preset_default_time_of_day_exit();            // "15:10"
std::string preset_default_judge_timing();                // "session_end", also the execution
std::string preset_default_condition_type();              // "above"
std::string preset_default_trade_direction();             // "both"
std::string preset_default_time_filter_mode();            // "only"
std::string preset_default_holiday_filter_mode();         // "off", also the US holiday mode
std::string preset_default_indicator_logic();             // "and"
std::vector<uint8_t> preset_default_weekday_allowed();    // Monday to Saturday
std::string preset_default_candle_break_anchor_update();  // "latest"
std::string preset_default_timed_entry_direction();       // "long"

/// The front end's saved settings, members in key order (the array form's
/// order); the JSON keys are the camelCase forms of the member names.
struct PresetStateDto {
  uint64_t hl_length = 7;
  uint32_t timeframe = 240;
  std::string start_date;
  std::string end_date;
  uint8_t entry_signal = 1;
  uint8_t entry_execution = 1;
  uint64_t entry_expiry = 5;
  std::string ir_entry_start = preset_default_ir_start();
  std::string ir_entry_end = preset_default_ir_end();
  uint8_t candle_break_mode = 1;
  bool candle_break_include_doji = false;
  bool candle_break_reverse = false;
  bool target_profit_enabled = true;
  double target_profit = 300.0;
  bool stop_loss_enabled = false;
  double stop_loss = 200.0;
  bool time_expire_enabled = false;
  uint64_t time_expire_bars = 10;
  bool time_of_day_enabled = false;
  std::string time_of_day_exit = preset_default_time_of_day_exit();
  bool trailing_enabled = false;
  double trailing_start = 200.0;
  double trailing_offset = 100.0;
  bool signal_bar_stop_enabled = false;
  double signal_bar_stop_offset = 10.0;
  bool session_exit_day = false;
  bool session_exit_night = false;
  bool session_exit_conditional = false;
  std::string session_exit_judge_timing = preset_default_judge_timing();
  std::string session_exit_condition_type = preset_default_condition_type();
  double session_exit_condition_value1 = 0.0;
  double session_exit_condition_value2 = 0.0;
  std::string session_exit_execution = preset_default_judge_timing();
  std::string trade_direction = preset_default_trade_direction();
  bool time_filter1_enabled = false;
  std::string time_filter_mode = preset_default_time_filter_mode();
  std::string time_filter1_from = preset_default_tf1_from();
  std::string time_filter1_to = preset_default_tf1_to();
  bool time_filter2_enabled = false;
  std::string time_filter2_from = preset_default_tf2_from();
  std::string time_filter2_to = preset_default_tf2_to();
  bool time_filter3_enabled = false;
  std::string time_filter3_from = preset_default_tf1_from();
  std::string time_filter3_to = preset_default_tf1_to();
  bool time_filter4_enabled = false;
  std::string time_filter4_from = preset_default_tf2_from();
  std::string time_filter4_to = preset_default_tf2_to();
  std::string holiday_filter_mode = preset_default_holiday_filter_mode();
  std::string us_holiday_filter_mode = preset_default_holiday_filter_mode();
  std::vector<std::string> us_holiday_filter_parts;
  std::string indicator_logic = preset_default_indicator_logic();
  /// Only each card's `enabled` member is looked at.
  std::vector<platform::json::Value> indicator_cards;
  uint64_t pb_length = 7;
  uint8_t pullback_confirm_bars = 3;
  double pullback_offset = 0.0;
  bool hl_band_exit_enabled = false;
  uint64_t hl_band_exit_length = 2;
  bool use_reverse_signal = true;
  /// 0 Monday to 6 Sunday.
  std::vector<uint8_t> weekday_allowed = preset_default_weekday_allowed();
  /// Not set lets the list decide whether it applies.
  std::optional<bool> weekday_filter_enabled;
  uint64_t candle_break_valid_bars = 1;
  std::string candle_break_anchor_update = preset_default_candle_break_anchor_update();
  std::string timed_entry_time = preset_default_ir_start();
  std::string timed_entry_direction = preset_default_timed_entry_direction();

  bool operator==(const PresetStateDto&) const = default;
};

/// Reads the settings from an object or the array form (at most 64 values);
/// the error is the reader's message with the member's path.
platform::result::Result<PresetStateDto> read_preset_state(const platform::json::Value& value);

/// The backtest request of the settings, or the refusal of what the replay
/// cannot run (an enabled indicator card, entry codes 16 and 4).
platform::result::Result<models::backtest::BacktestRequest> preset_state_to_backtest_request(
    const platform::json::Value& value);

/// The document of a saved preset's parameters, given as a complete backtest
/// request or, failing that, as settings. The strategy id is the preset id
/// (a UUID) as a ULID text; `created_at` is normalised.
platform::result::Result<models::strategy_json::StrategySpec> preset_params_to_spec(
    const platform::json::Value& params, std::string_view preset_id, std::string_view name,
    std::string_view created_at);

/// `preset_params_to_spec` with the fixed identity of parameters sent inline.
platform::result::Result<models::strategy_json::StrategySpec> inline_preset_params_to_spec(
    const platform::json::Value& params);

/// The 128 bits of a UUID text as 26 Crockford base-32 characters, the top 3
/// bits first.
platform::result::Result<std::string> uuid_to_ulid(std::string_view text);

/// An RFC 3339 text unchanged; "%Y-%m-%d %H:%M:%S" as Japan time with
/// "+09:00"; anything else "1970-01-01T00:00:00+00:00".
std::string normalize_created_at(std::string_view text);

/// The Japan time of a UTC bar time packed as YYYYMMDDhhmmss
/// (year * 10^10 + month * 10^8 + day * 10^6 + hour * 10^4 + minute * 100 +
/// second), the key replay events and journals are ordered by.
int64_t utc_to_jst_datetime_i14(const DateTime& utc);

/// The 1-second bars of the UTC range [from, to), oldest first; empty when
/// the source is empty or `from` is not before `to`. Only the range's
/// records are decoded.
std::vector<engine::bars_1s::Bar1s> slice_1s_source(const engine::bars_1s::Bars1sSource& source,
                                                    const DateTime& from, const DateTime& to);

// ---------------------------------------------------------------------------
// Replay ranges and warm-up windows.

/// The UTC instant of 00:00 Japan time of a "%Y-%m-%d" date; none for text
/// of another form.
std::optional<DateTime> parse_date_jst(std::string_view text);

/// "replay-{strategy}-{from}-{to}", every character but ASCII letters,
/// digits, '_', '-' and '.' replaced by one '_' (a UTF-8 character of
/// several bytes too).
std::string default_run_id(std::string_view strategy_id, std::string_view from,
                           std::string_view to);

/// Calendar days of 1-minute history the document needs before a replay
/// start: the bars its entry rule and filters look back over, in trading
/// days of its timeframe, plus a week; at most 65,535. Every product and sum
/// saturates, so no period of a document can wrap it.
uint16_t warmup_lookback_days_from_spec(const models::strategy_json::StrategySpec& spec);

/// The same first-stage rule over plain arguments.
uint16_t warmup_window_range(models::backtest::EntryKind entry_signal, uint64_t hl_band_length,
                             std::optional<uint64_t> pb_length, uint64_t extra_bars,
                             uint32_t timeframe_minutes);

/// (low, high): the bars before `start` (0 without one) and before `end`
/// (all without one), low never above high. `bars` in time order.
std::pair<size_t, size_t> warmup_1m_window(std::span<const models::market_data::OhlcBar> bars,
                                           const std::optional<DateTime>& start,
                                           const std::optional<DateTime>& end);

/// The bars [low, high), both clamped to the bars; empty when low is not
/// below the clamped high.
std::span<const models::market_data::OhlcBar> slice_1m(
    std::span<const models::market_data::OhlcBar> bars, size_t low, size_t high);

// ---------------------------------------------------------------------------
// The one-shot replay run in mode r2.

/// The body of a one-shot replay run. A null optional means absent; the
/// three flags do not take null.
struct R2ReplayRunRequest {
  std::optional<models::strategy_json::StrategySpec> strategy{};
  std::optional<std::string> preset_id{};
  std::string from;
  std::string to;
  bool warmup = false;
  bool session = false;
  bool include_events = false;
  std::optional<uint64_t> event_limit{};
  std::optional<std::string> run_id{};
  std::optional<std::string> engine{};
  std::optional<platform::json::Value> preset_params{};
};

struct R2ReplaySummaryDto {
  std::string run_id;
  uint64_t bars_processed = 0;
  uint64_t entry_fills = 0;
  uint64_t exit_fills = 0;
};

/// The run's answer; the replay endpoint answers it as R2ReplayRunResponse.
struct R2ReplayCoreOutput {
  R2ReplaySummaryDto summary;
  std::vector<std::string> caveats;
  bool exact_warmup_applied = false;
  /// The first `event_limit` events by event id; none unless asked for.
  std::optional<std::vector<platform::json::Value>> events{};
  uint64_t total_events = 0;
  bool truncated = false;
};
using R2ReplayRunResponse = R2ReplayCoreOutput;

/// Where a replay's strategy comes from: a document, saved settings or a
/// preset id.
using SpecSource = std::variant<models::strategy_json::StrategySpec, platform::json::Value,
                                std::string>;

/// The first given of the three, in that order; the others are dropped.
std::optional<SpecSource> resolve_spec_source(
    std::optional<models::strategy_json::StrategySpec> strategy,
    std::optional<platform::json::Value> preset_params, std::optional<std::string> preset_id);

/// What one replay runs over beside its strategy.
struct R2ReplayCoreInput {
  std::string run_id{};
  std::vector<engine::bars_1s::Bar1s> bars_1s{};
  /// The minutes before the range; none without a warm-up.
  std::optional<std::vector<models::market_data::OhlcBar>> warmup_1m{};
  /// None is no rows.
  std::shared_ptr<const std::vector<models::market_data::SessionBoundaryRow>> session_rows{};
  /// The most events the answer lists.
  uint64_t event_limit = 0;
  platform::civil_time::Date start_date{};
  bool include_events = false;
};

/// One replay of `strategy` over `input.bars_1s` through the live-style
/// driver and a paper broker, every event collected and ordered by event
/// id. Errors are the startup's ("R2 runtime does not support TimedEntry
/// ..." or a driver error).
platform::result::Result<R2ReplayCoreOutput> run_r2_replay_core(
    const models::strategy_json::StrategySpec& strategy, R2ReplayCoreInput input);

}  // namespace zu225_vavivavu::r2::replay_run

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::replay_run::R2ReplayRunRequest> {
  using T = r2::replay_run::R2ReplayRunRequest;
  static constexpr std::string_view name = "R2ReplayRunRequest";
  static constexpr auto fields = json::fields(
      defaulted("strategy", &T::strategy), defaulted("preset_id", &T::preset_id),
      required("from", &T::from), required("to", &T::to), defaulted("warmup", &T::warmup),
      defaulted("session", &T::session), defaulted("include_events", &T::include_events),
      defaulted("event_limit", &T::event_limit), defaulted("run_id", &T::run_id),
      defaulted("engine", &T::engine), defaulted("preset_params", &T::preset_params));
};

template <>
struct Record<r2::replay_run::R2ReplaySummaryDto> {
  using T = r2::replay_run::R2ReplaySummaryDto;
  static constexpr std::string_view name = "R2ReplaySummaryDto";
  static constexpr auto fields = json::fields(
      required("run_id", &T::run_id), required("bars_processed", &T::bars_processed),
      required("entry_fills", &T::entry_fills), required("exit_fills", &T::exit_fills));
};

template <>
struct Record<r2::replay_run::R2ReplayCoreOutput> {
  using T = r2::replay_run::R2ReplayCoreOutput;
  static constexpr std::string_view name = "R2ReplayCoreOutput";
  static constexpr auto fields = json::fields(
      required("summary", &T::summary), required("caveats", &T::caveats),
      required("exact_warmup_applied", &T::exact_warmup_applied),
      optional("events", &T::events).omit_if_none(), required("total_events", &T::total_events),
      required("truncated", &T::truncated));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::replay_run::R2ReplayRunRequest>;
extern template struct Compiled<r2::replay_run::R2ReplaySummaryDto>;
extern template struct Compiled<r2::replay_run::R2ReplayCoreOutput>;

}  // namespace zu225_vavivavu::platform::json
