/*
 * Converts saved replay settings into a strategy spec, works out how much earlier history a replay
 * needs, and runs the replay to collect its events. Settings JSON becomes a PresetStateDto, then a
 * BacktestRequest, then a StrategySpec; a failed step returns a message that later steps prefix
 * with their own. The look-back functions turn a spec into a number of days, and the window
 * functions turn times into index ranges over one-minute bars. The run itself owns its sink and
 * broker, so two runs share no state here. Times passed in are UTC, while calendar dates and
 * packed timestamps are in JST.
 */
#include "zu225_vavivavu/r2/replay_run.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_params.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/uuid.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/r2/live/paper.hpp"
#include "zu225_vavivavu/r2/replay_caveats.hpp"
#include "zu225_vavivavu/r2/startup.hpp"

// ---------------------------------------------------------------------------
// Saved replay settings: the record declaration

template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::r2::replay_run::PresetStateDto> {
  using T = zu225_vavivavu::r2::replay_run::PresetStateDto;
  static constexpr std::string_view name = "PresetStateDto";
  // The camelCase keys are the saved form and the members the in-memory form. Renaming a member is
  // harmless to stored settings, but renaming a key changes which stored value is read.
  static constexpr auto fields = json::fields(
      defaulted("hlLength", &T::hl_length), defaulted("timeframe", &T::timeframe),
      defaulted("startDate", &T::start_date), defaulted("endDate", &T::end_date),
      defaulted("entrySignal", &T::entry_signal), defaulted("entryExecution", &T::entry_execution),
      defaulted("entryExpiry", &T::entry_expiry), defaulted("irEntryStart", &T::ir_entry_start),
      defaulted("irEntryEnd", &T::ir_entry_end),
      defaulted("candleBreakMode", &T::candle_break_mode),
      defaulted("candleBreakIncludeDoji", &T::candle_break_include_doji),
      defaulted("candleBreakReverse", &T::candle_break_reverse),
      defaulted("targetProfitEnabled", &T::target_profit_enabled),
      defaulted("targetProfit", &T::target_profit),
      defaulted("stopLossEnabled", &T::stop_loss_enabled), defaulted("stopLoss", &T::stop_loss),
      defaulted("timeExpireEnabled", &T::time_expire_enabled),
      defaulted("timeExpireBars", &T::time_expire_bars),
      defaulted("timeOfDayEnabled", &T::time_of_day_enabled),
      defaulted("timeOfDayExit", &T::time_of_day_exit),
      defaulted("trailingEnabled", &T::trailing_enabled),
      defaulted("trailingStart", &T::trailing_start),
      defaulted("trailingOffset", &T::trailing_offset),
      defaulted("signalBarStopEnabled", &T::signal_bar_stop_enabled),
      defaulted("signalBarStopOffset", &T::signal_bar_stop_offset),
      defaulted("sessionExitDay", &T::session_exit_day),
      defaulted("sessionExitNight", &T::session_exit_night),
      defaulted("sessionExitConditional", &T::session_exit_conditional),
      defaulted("sessionExitJudgeTiming", &T::session_exit_judge_timing),
      defaulted("sessionExitConditionType", &T::session_exit_condition_type),
      defaulted("sessionExitConditionValue1", &T::session_exit_condition_value1),
      defaulted("sessionExitConditionValue2", &T::session_exit_condition_value2),
      defaulted("sessionExitExecution", &T::session_exit_execution),
      defaulted("tradeDirection", &T::trade_direction),
      defaulted("timeFilter1Enabled", &T::time_filter1_enabled),
      defaulted("timeFilterMode", &T::time_filter_mode),
      defaulted("timeFilter1From", &T::time_filter1_from),
      defaulted("timeFilter1To", &T::time_filter1_to),
      defaulted("timeFilter2Enabled", &T::time_filter2_enabled),
      defaulted("timeFilter2From", &T::time_filter2_from),
      defaulted("timeFilter2To", &T::time_filter2_to),
      defaulted("timeFilter3Enabled", &T::time_filter3_enabled),
      defaulted("timeFilter3From", &T::time_filter3_from),
      defaulted("timeFilter3To", &T::time_filter3_to),
      defaulted("timeFilter4Enabled", &T::time_filter4_enabled),
      defaulted("timeFilter4From", &T::time_filter4_from),
      defaulted("timeFilter4To", &T::time_filter4_to),
      defaulted("holidayFilterMode", &T::holiday_filter_mode),
      defaulted("usHolidayFilterMode", &T::us_holiday_filter_mode),
      defaulted("usHolidayFilterParts", &T::us_holiday_filter_parts),
      defaulted("indicatorLogic", &T::indicator_logic),
      defaulted("indicatorCards", &T::indicator_cards), defaulted("pbLength", &T::pb_length),
      defaulted("pullbackConfirmBars", &T::pullback_confirm_bars),
      defaulted("pullbackOffset", &T::pullback_offset),
      defaulted("hlBandExitEnabled", &T::hl_band_exit_enabled),
      defaulted("hlBandExitLength", &T::hl_band_exit_length),
      defaulted("useReverseSignal", &T::use_reverse_signal),
      defaulted("weekdayAllowed", &T::weekday_allowed),
      defaulted("weekdayFilterEnabled", &T::weekday_filter_enabled),
      defaulted("candleBreakValidBars", &T::candle_break_valid_bars),
      defaulted("candleBreakAnchorUpdate", &T::candle_break_anchor_update),
      defaulted("timedEntryTime", &T::timed_entry_time),
      defaulted("timedEntryDirection", &T::timed_entry_direction));
};

namespace zu225_vavivavu::r2::replay_run {

using models::condition_words::IndicatorKind;
using models::condition_words::is_indicator;

namespace ct = platform::civil_time;

// ---------------------------------------------------------------------------
// Saved replay settings and their conversion

namespace json = platform::json;
using models::backtest::BacktestRequest;
using models::backtest::entry_fill_of;
using models::backtest::entry_kind_of;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::is_pullback;
using models::backtest::trades_opening_range;
using models::strategy_json::StrategySpec;
using sj_kind = models::strategy_json::SignalKind;
using platform::result::fail;
using platform::result::Result;

std::string preset_default_ir_start() {
  return std::string(models::condition_words::kOpeningRangeStart);
}
std::string preset_default_ir_end() {
  return std::string(models::condition_words::kOpeningRangeEnd);
}
std::string preset_default_tf1_from() {
  return "08:30";
}
std::string preset_default_tf1_to() {
  return "16:00";
}
std::string preset_default_tf2_from() {
  return "16:30";
}
// Earlier on the clock than the 16:30 returned as the matching start, so this pair describes a
// window running past midnight.
std::string preset_default_tf2_to() {
  return "06:00";
}
std::string preset_default_time_of_day_exit() {
  return "15:10";
}
std::string preset_default_judge_timing() {
  return "session_end";
}
// Of the condition types, the converter singles out "range", which also needs a second value; this
// default needs just the first.
std::string preset_default_condition_type() {
  return "above";
}
// The converter copies the direction into the request only when it differs from "both", so this
// exact spelling means no restriction.
std::string preset_default_trade_direction() {
  return "both";
}
std::string preset_default_time_filter_mode() {
  return "only";
}
// The converter compares against this exact word; a different string is passed on as a filter
// mode.
std::string preset_default_holiday_filter_mode() {
  return "off";
}
std::string preset_default_indicator_logic() {
  return "and";
}
// Six distinct days. With the enabling flag unset, weekday_filter reads six or more as no
// restriction, so shortening this list would turn the default into a real filter.
std::vector<uint8_t> preset_default_weekday_allowed() {
  return {0, 1, 2, 3, 4, 5};
}
std::string preset_default_candle_break_anchor_update() {
  return "latest";
}
std::string preset_default_timed_entry_direction() {
  return "long";
}

namespace {

// Returned in two cases: an enabled indicator card, and an entry signal that is itself an
// indicator signal.
constexpr std::string_view kIndicatorFiltersUnsupported =
    "indicator filters in preset not yet supported in replay";
constexpr std::string_view kPbTrendTurnUnsupported =
    "PBトレンド転換エントリーは、現時点ではバックテスト（検証）でのみ対応しています。"
    "再生モードには今後対応予定です。";
// The daily timeframe has no holidays of its own to skip.
constexpr uint32_t kDailyTimeframe = 1440;
// Used where settings arrive without an id of their own. It has to parse as a UUID, because the
// conversion to a spec derives the strategy id from it, and so inline specs share one strategy id.
constexpr std::string_view kInlinePresetId = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kEngineVersion = "v2-2026.05";

// Counts a card as on only when "enabled" is present and is the JSON boolean true. A missing key,
// a number or the string "true" counts as off, so such a card does not block the conversion.
bool enabled_card(const json::Value& card) {
  const json::Value* enabled = card.find("enabled");
  return enabled != nullptr && enabled->as_bool() != nullptr && *enabled->as_bool();
}

// With the flag unset, a list of every day or of none restricts nothing.
std::optional<std::vector<uint8_t>> weekday_filter(const PresetStateDto& s) {
  // Sorting and removing duplicates on a copy makes the size below a count of distinct days: {2,
  // 1, 1} becomes {1, 2}.
  std::vector<uint8_t> days = s.weekday_allowed;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  // An explicit flag overrides the shape of the list: true passes the days on even if there are
  // none or six, and false drops them whatever they are.
  if (s.weekday_filter_enabled) {
    if (*s.weekday_filter_enabled) return days;
    return std::nullopt;
  }
  if (days.empty() || days.size() >= 6) return std::nullopt;
  return days;
}

// Translates the two camelCase spellings; other text passes through unchanged, so a part already
// written as "day_before" stays valid.
std::string us_holiday_part(const std::string& part) {
  if (part == "dayBefore") return "day_before";
  if (part == "dayAfter") return "day_after";
  return part;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "%Y-%m-%d %H:%M:%S" with a four-digit year and two-digit fields.
std::optional<ct::DateTime> parse_space_date_time(std::string_view text) {
  // The length test comes first, so the fixed positions read here and below are within the text.
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // These are the six time digits. The date part is left to parse_date, and the separators were
  // checked above.
  for (size_t i : {11, 12, 14, 15, 17, 18}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  auto date = ct::parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  auto two = [&](size_t i) { return uint32_t(text[i] - '0') * 10 + uint32_t(text[i + 1] - '0'); };
  ct::DateTime t{*date, two(11), two(14), two(17)};
  // The fields are unsigned and built from digits, so only upper bounds need testing. A leap
  // second written as 60 is refused.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

}  // namespace

// A failure names the path of the offending field when the reader gives one, as "path: message";
// without a path the message stands alone.
Result<PresetStateDto> read_preset_state(const json::Value& value) {
  auto read = json::from_value<PresetStateDto>(value);
  if (!read) {
    const json::Error& e = read.error();
    return fail(e.path.empty() ? e.message : e.path + ": " + e.message);
  }
  return std::move(*read);
}

// Unsupported settings are refused before the request is built. After that, an option that is
// switched off is mostly not copied, so the request keeps its own default instead of a stale value
// the settings still hold, such as a stop-loss amount left behind after the stop was disabled.
Result<BacktestRequest> preset_state_to_backtest_request(const json::Value& value) {
  auto read = read_preset_state(value);
  if (!read) return fail("PresetState(camelCase) deserialize 失敗: " + read.error());
  const PresetStateDto& s = *read;

  // A single enabled card rejects the whole preset, since dropping it would replay a different
  // strategy. Disabled cards are ignored.
  if (std::any_of(s.indicator_cards.begin(), s.indicator_cards.end(), enabled_card)) {
    return fail(std::string(kIndicatorFiltersUnsupported));
  }
  // The parsed kinds serve the decisions in this function; the request itself receives the
  // original strings further down.
  const EntryKind signal = entry_kind_of(s.entry_signal);
  const EntryFill execution = entry_fill_of(s.entry_execution);
  if (signal == EntryKind::PbTrendTurn) return fail(std::string(kPbTrendTurnUnsupported));
  if (signal == EntryKind::IndicatorSignal) return fail(std::string(kIndicatorFiltersUnsupported));

  BacktestRequest r;
  r.hl_band_length = s.hl_length;
  // Target profit is written in both cases, with 0.0 for off, whereas the stop loss below is left
  // unset when off.
  r.target_profit = s.target_profit_enabled ? s.target_profit : 0.0;
  if (s.stop_loss_enabled) r.stop_loss = s.stop_loss;
  r.entry_method = 1;
  r.mintick = 5.0;
  if (!s.start_date.empty()) r.start_date = s.start_date;
  if (!s.end_date.empty()) r.end_date = s.end_date;
  r.timeframe_minutes = s.timeframe;
  if (s.time_expire_enabled) r.time_expire_bars = s.time_expire_bars;
  if (s.time_of_day_enabled) r.time_of_day_exit = s.time_of_day_exit;
  if (s.trailing_enabled) {
    r.trailing_start = s.trailing_start;
    r.trailing_offset = s.trailing_offset;
  }
  if (s.signal_bar_stop_enabled) r.signal_bar_stop_offset = s.signal_bar_stop_offset;

  std::vector<models::backtest::TimeRange> windows;
  // Slot order is kept and gaps close up: with slots 1 and 3 on, the request gets two windows, 1
  // then 3.
  const std::pair<bool, models::backtest::TimeRange> slots[] = {
      {s.time_filter1_enabled, {s.time_filter1_from, s.time_filter1_to}},
      {s.time_filter2_enabled, {s.time_filter2_from, s.time_filter2_to}},
      {s.time_filter3_enabled, {s.time_filter3_from, s.time_filter3_to}},
      {s.time_filter4_enabled, {s.time_filter4_from, s.time_filter4_to}},
  };
  for (const auto& [on, range] : slots) {
    if (on) windows.push_back(range);
  }
  // The mode is copied only along with at least one window; a mode such as "only" with no windows
  // would have nothing to apply to.
  if (!windows.empty()) {
    r.entry_time_filter_mode = s.time_filter_mode;
    r.entry_time_filters = std::move(windows);
  }

  // Both holiday filters need a mode other than "off" and a timeframe other than daily. On daily
  // bars the saved modes are dropped without an error.
  if (s.holiday_filter_mode != "off" && s.timeframe != kDailyTimeframe) {
    r.holiday_filter_mode = s.holiday_filter_mode;
  }
  if (s.us_holiday_filter_mode != "off" && s.timeframe != kDailyTimeframe) {
    models::backtest::UsHolidayFilterReq us;
    us.mode = s.us_holiday_filter_mode;
    for (const std::string& part : s.us_holiday_filter_parts)
      us.parts.push_back(us_holiday_part(part));
    r.us_holiday_filter = std::move(us);
  }
  r.entry_weekday_filter = weekday_filter(s);

  r.session_exit_day = s.session_exit_day;
  r.session_exit_night = s.session_exit_night;
  // The conditional exit is copied as a group, so leftover judge or condition settings don't reach
  // the request while it is off.
  if (s.session_exit_conditional) {
    r.session_exit_conditional = true;
    r.session_exit_judge_timing = s.session_exit_judge_timing;
    r.session_exit_condition_type = s.session_exit_condition_type;
    r.session_exit_condition_value1 = s.session_exit_condition_value1;
    // The second value has a meaning only as the other end of a range; for other condition types
    // it stays unset.
    if (s.session_exit_condition_type == "range") {
      r.session_exit_condition_value2 = s.session_exit_condition_value2;
    }
    r.session_exit_execution = s.session_exit_execution;
  }

  r.entry_signal = s.entry_signal;
  r.entry_execution = s.entry_execution;
  // Expiry goes with the two fills that wait for a break of the signal bar; for other fills the
  // saved value is ignored.
  if (execution == EntryFill::SignalBarBreak || execution == EntryFill::SignalBarBreakOpposite)
    r.entry_expiry = s.entry_expiry;
  if (trades_opening_range(signal)) {
    r.ir_start = s.ir_entry_start;
    r.ir_end = s.ir_entry_end;
  }
  if (signal == EntryKind::CandleBreak) {
    r.candle_break_mode = s.candle_break_mode;
    r.candle_break_include_doji = s.candle_break_include_doji;
    r.candle_break_reverse = s.candle_break_reverse;
    r.candle_break_valid_bars = s.candle_break_valid_bars;
    r.candle_break_anchor_update = s.candle_break_anchor_update;
  }
  if (signal == EntryKind::TimedEntry) {
    r.timed_entry_time = s.timed_entry_time;
    r.timed_entry_direction = s.timed_entry_direction;
  }
  if (s.trade_direction != "both") r.trade_direction = s.trade_direction;
  // The PB length is passed on for every signal, while the confirm bars and the offset go only to
  // pullback signals.
  r.pb_enabled = true;
  r.pb_length = s.pb_length;
  if (is_pullback(signal)) {
    r.pullback_confirm_bars = s.pullback_confirm_bars;
    r.pullback_offset = s.pullback_offset;
  }
  if (s.hl_band_exit_enabled) r.exit_hl_band_length = s.hl_band_exit_length;
  r.use_reverse_signal = s.use_reverse_signal;
  r.engine_mode = "v2";
  r.multi_unit_unset_is_off = false;
  return r;
}

Result<StrategySpec> preset_params_to_spec(const json::Value& params, std::string_view preset_id,
                                           std::string_view name, std::string_view created_at) {
  // A complete request is taken as it is; anything else is read as settings,
  // defaults and all.
  auto request = json::from_value<BacktestRequest>(params);
  // When neither reading works, the caller sees the error from the settings reading; the reason
  // the text was not a complete request is lost here.
  if (!request) {
    auto converted = preset_state_to_backtest_request(params);
    if (!converted) return fail("preset params → BacktestRequest 失敗: " + converted.error());
    request = std::move(*converted);
  }
  // The id is checked after the parameters, so with both wrong the parameter error is the one
  // reported.
  auto ulid = uuid_to_ulid(preset_id);
  if (!ulid) {
    return fail("preset id(" + std::string(preset_id) + ") → ULID 変換失敗: " + ulid.error());
  }
  models::strategy_json::ConversionMeta meta;
  meta.strategy_id = std::move(*ulid);
  meta.revision = 1;
  meta.name = std::string(name);
  // Timestamps come in more than one form; normalising replaces unreadable text by the epoch, so a
  // bad creation time does not stop the conversion.
  meta.created_at = normalize_created_at(created_at);
  meta.engine_version = std::string(kEngineVersion);
  auto spec = StrategySpec::from_backtest_request(*request, meta);
  if (!spec) {
    return fail("BacktestRequest → StrategySpec 変換失敗: " +
                models::strategy_json::display_text(spec.error()));
  }
  return std::move(*spec);
}

// The fixed id, name and time make the metadata identical from call to call, so inline specs
// cannot be told apart by strategy id.
Result<StrategySpec> inline_preset_params_to_spec(const json::Value& params) {
  return preset_params_to_spec(params, kInlinePresetId, "inline_preset_params",
                               "1970-01-01T00:00:00Z");
}

// Re-encodes the same 128 bits as 26 base-32 characters, losing nothing: equal UUIDs give equal
// ULIDs and different ones differ. No time is put into the id, so its leading characters are not a
// creation time unless the UUID's own leading bits are.
Result<std::string> uuid_to_ulid(std::string_view text) {
  auto bytes = platform::uuid::parse(text);
  if (!bytes) {
    return fail("preset id を UUID として parse 失敗 (" + std::string(text) +
                "): " + bytes.error());
  }
  // Bytes are folded in with the first one ending up on top, so ULIDs sort as text in the same
  // order as the UUID bytes.
  unsigned __int128 bits = 0;
  for (uint8_t b : *bytes) bits = (bits << 8) | b;
  // The Crockford alphabet, which leaves out I, L, O and U. Its characters are in ascending ASCII
  // order, which the text ordering relies on.
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out(26, '0');
  // 3 + 25 * 5 = 128: the first character carries the top 3 bits.
  for (size_t i = 0; i < 26; ++i) {
    // Shifts run from 125 for the first character down to 0 for the last. A UUID starting with
    // byte 0xFF gives 7 from the top three bits, then 31 from the next five, so the text starts
    // with "7Z".
    const unsigned shift = static_cast<unsigned>(125 - 5 * static_cast<int>(i));
    out[i] = kAlphabet[static_cast<size_t>((bits >> shift) & 31)];
  }
  return out;
}

// Text that is already RFC 3339 is returned exactly as written, with its own offset. The
// space-separated form carries no zone and is taken as JST wall time, then written with the JST
// offset. Anything else, the empty string included, becomes the epoch.
std::string normalize_created_at(std::string_view text) {
  if (ct::parse_rfc3339(text)) return std::string(text);
  if (auto jst = parse_space_date_time(text)) {
    return ct::format_rfc3339(ct::unix_seconds_from_jst(*jst),
                              static_cast<int32_t>(ct::kJstOffsetSeconds));
  }
  return "1970-01-01T00:00:00+00:00";
}

// ---------------------------------------------------------------------------
// Replay over stored market history

int64_t utc_to_jst_datetime_i14(const DateTime& utc) {
  return platform::packed_time::utc_to_jst_datetime_i14(utc);
}

// The bounds come in as UTC and the slicing works on packed JST values, so both must go through
// the same conversion; passing one unconverted would shift that edge by nine hours.
std::vector<engine::bars_1s::Bar1s> slice_1s_source(const engine::bars_1s::Bars1sSource& source,
                                                    const DateTime& from, const DateTime& to) {
  return engine::bars_1s::slice_1s(source, utc_to_jst_datetime_i14(from),
                                   utc_to_jst_datetime_i14(to));
}

// Gives the UTC instant at which the JST day begins. JST is nine hours ahead, so the result is
// 15:00 UTC on the previous calendar day.
std::optional<DateTime> parse_date_jst(std::string_view text) {
  // Exactly YYYY-MM-DD: the civil parser is not asked to judge other forms.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Digits in the right places don't make a calendar day, so a month of 13 gets this far and is
  // refused by the parser.
  const auto date = ct::parse_date(text);
  if (!date) return std::nullopt;
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(ct::DateTime{*date, 0, 0, 0}));
}

// Builds "replay-<strategy>-<from>-<to>" from ASCII letters, digits, '_', '-' and '.' only. Other
// characters become one '_' each, so a strategy id of "a/b" appears as "a_b".
std::string default_run_id(std::string_view strategy_id, std::string_view from,
                           std::string_view to) {
  std::string out = "replay-";
  const auto append = [&out](std::string_view part) {
    for (const char c : part) {
      const auto u = static_cast<unsigned char>(c);
      // UTF-8 continuation bytes have 10 as their top bits. Skipping them leaves the lead byte to
      // produce the single '_', so a three-byte character yields one underscore, not three.
      if ((u & 0xC0) == 0x80) continue;  // the rest of a character already replaced
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
      out += keep ? c : '_';
    }
  };
  append(strategy_id);
  out += '-';
  append(from);
  out += '-';
  append(to);
  return out;
}

namespace {

// Periods come from user parameters and may be huge. On overflow the product sticks at the
// maximum; wrapping round could yield a tiny number and a look-back far too short.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Clamps before narrowing, because a plain cast keeps the low 16 bits and would turn 65536 days
// into 0.
uint16_t days_cap(uint64_t days) {
  return static_cast<uint16_t>(std::min<uint64_t>(days, UINT16_MAX));
}

/// A whole, non-negative parameter of a condition; 0 otherwise.
uint64_t whole_param(const json::Value& params, std::string_view key) {
  return models::indicator_params::count_param(params, key).value_or(0);
}

// Conditions may store their length under different keys; a missing key counts as 0 and so doesn't
// affect the maximum.
uint64_t largest_period(const json::Value& params) {
  return std::max({whole_param(params, "period1"), whole_param(params, "period2"),
                   whole_param(params, "period")});
}

/// Steps 3 to 6 of the look-back: bars of the entry rule, the filters' bars,
/// at most 1,000, in trading days of the timeframe, plus a week.
uint64_t first_stage_days(EntryKind entry_signal, uint64_t hl, std::optional<uint64_t> pb,
                          uint64_t extra_bars, uint32_t timeframe) {
  uint64_t bars = 0;
  // Only the default case uses the HL length, and only the close-break case uses the PB length: a
  // PB length of 20 gives 80 bars, and no PB length gives 50.
  switch (entry_signal) {
    case EntryKind::IrBreakout:
      bars = 50;
      break;
    case EntryKind::HlbandCloseBreak:
      bars = pb ? std::max<uint64_t>(sat_mul(4, *pb), 50) : 50;
      break;
    case EntryKind::CandleBreak:
      bars = 10;
      break;
    default: bars = std::max<uint64_t>(sat_mul(3, hl), 100); break;
  }
  // The cap comes last, so it also limits what the filters ask for.
  bars = std::min<uint64_t>(std::max(bars, extra_bars), 1000);
  // A trading day counts as 1200 minutes. Both lower bounds avoid division by zero: a timeframe of
  // 0 is read as 1, and one above 1200 minutes gives one bar a day. For the default signal with an
  // HL length of 20, the 100 bars become 100 / 20 + 7 = 12 days at 60 minutes, and 100 + 7 = 107
  // at 1440.
  const uint64_t per_day = std::max<uint64_t>(1200 / std::max<uint32_t>(timeframe, 1), 1);
  return bars / per_day + 7;
}

}  // namespace

uint16_t warmup_window_range(EntryKind entry_signal, uint64_t hl_band_length,
                             std::optional<uint64_t> pb_length, uint64_t extra_bars,
                             uint32_t timeframe_minutes) {
  return days_cap(
      first_stage_days(entry_signal, hl_band_length, pb_length, extra_bars, timeframe_minutes));
}

// Works in two stages. The first sizes the look-back in bars of the strategy's own timeframe; the
// second raises it for filters on longer timeframes, whose bars each span more time. The larger
// result wins.
uint16_t warmup_lookback_days_from_spec(const StrategySpec& spec) {
  const EntryKind kind = entry_kind_of(models::strategy_json::signal_kind_code(spec.entry.signal));
  const uint32_t tf = spec.timeframe_minutes;
  // Lengths are easiest to read from the request form. If the spec can't be turned into one, only
  // the HL length from the entry parameters is used, and filters add nothing.
  const auto request = spec.to_backtest_request();
  uint64_t hl = 0;
  std::optional<uint64_t> pb;
  uint64_t filter_bars = 0;
  const std::vector<models::trading_rules::IndicatorCondition>* conditions = nullptr;
  if (request) {
    hl = request->hl_band_length;
    pb = request->pb_length;
    // Points into request, which lives until the function returns, so the second loop can still
    // use it. It stays null when there are no filters.
    if (request->indicator_filters) conditions = &request->indicator_filters->conditions;
    if (conditions) {
      for (const auto& c : *conditions) {
        filter_bars = std::max(filter_bars, sat_mul(3, largest_period(c.params)));
      }
    }
  } else {
    hl = whole_param(spec.entry.params, "hl_band_length");
  }
  uint64_t days = first_stage_days(kind, hl, pb, filter_bars, tf);
  if (conditions) {
    for (const auto& c : *conditions) {
      // Filters on the strategy's own or a shorter timeframe are already covered by the first
      // stage. Passing this test also means the filter's timeframe is above zero, so the division
      // below is defined.
      if (!c.timeframe || *c.timeframe <= tf) continue;
      uint64_t bars = 0;
      if (is_indicator(c.indicator, IndicatorKind::PbTrend)) {
        const uint64_t p1 = whole_param(c.params, "period1");
        // A period1 below 2, or a missing one, counts as 1. The product is then 19 and the floor
        // of 130 bars decides; a period1 of 10 asks for 190.
        const uint64_t p = p1 >= 2 ? p1 : 1;
        bars = std::max({largest_period(c.params), sat_mul(19, p), uint64_t{130}});
      } else {
        bars = sat_mul(3, largest_period(c.params));
      }
      const uint64_t per_day = std::max<uint64_t>(1200 / *c.timeframe, 1);
      // The 1000-bar cap does not apply here. An ordinary filter of period 20 on 1440-minute bars
      // needs 60 bars, so 60 + 7 = 67 days, where a 5-minute strategy with HL length 20 had only 7
      // from the first stage.
      days = std::max(days, sat_add(bars / per_day, 7));
    }
  }
  return days_cap(days);
}

// Returns the half-open index range [low, high): a bar exactly at start is in, one exactly at end
// is out. Bars must be in ascending time order, since each edge is found by binary search. A
// missing start or end leaves that side open.
std::pair<size_t, size_t> warmup_1m_window(std::span<const models::market_data::OhlcBar> bars,
                                           const std::optional<DateTime>& start,
                                           const std::optional<DateTime>& end) {
  const auto before = [&bars](const DateTime& t) {
    return static_cast<size_t>(
        std::partition_point(bars.begin(), bars.end(),
                             [&t](const models::market_data::OhlcBar& b) { return b.datetime < t; }) -
        bars.begin());
  };
  const size_t high = end ? before(*end) : bars.size();
  const size_t low = start ? before(*start) : 0;
  // A start later than the end would give low above high; taking the smaller one makes the range
  // empty instead.
  return {std::min(low, high), high};
}

// Accepts indices beyond the bars, which subspan itself does not allow: with 10 bars, 8 to 15
// gives the last two. The result is a view, so the underlying bars must outlive it.
std::span<const models::market_data::OhlcBar> slice_1m(
    std::span<const models::market_data::OhlcBar> bars, size_t low, size_t high) {
  const size_t hi = std::min(high, bars.size());
  const size_t lo = std::min(low, bars.size());
  if (lo >= hi) return {};
  return bars.subspan(lo, hi - lo);
}

// When several sources are given, the first in the order strategy, parameters, id wins and the
// rest are dropped silently. No source at all gives nullopt, which the caller has to handle.
std::optional<SpecSource> resolve_spec_source(std::optional<StrategySpec> strategy,
                                              std::optional<json::Value> preset_params,
                                              std::optional<std::string> preset_id) {
  if (strategy) return SpecSource(std::move(*strategy));
  if (preset_params) return SpecSource(std::move(*preset_params));
  if (preset_id) return SpecSource(std::move(*preset_id));
  return std::nullopt;
}

Result<R2ReplayCoreOutput> run_r2_replay_core(const StrategySpec& strategy,
                                              R2ReplayCoreInput input) {
  // The names bind by position to the fields of the input, so their order must follow the struct's
  // declaration. They are references: moving from session_rows below empties the input itself.
  auto& [run_id, bars_1s, warmup_1m, session_rows, event_limit, start_date, include_events] = input;
  // The session receives a copy of this sink, and the events are read back through the local one,
  // so copies have to share one event list.
  event_sink::SharedVecEventSink sink;
  live::paper::PaperBroker broker;
  // Recorded now because the rows are moved into the session below; testing the pointer afterwards
  // would report none.
  const bool session_given = session_rows != nullptr;
  std::optional<std::span<const models::market_data::OhlcBar>> warmup;
  // A view into the input, which this function holds by value, so it stays valid through the run.
  // An empty but present list still counts as given.
  if (warmup_1m) warmup = std::span<const models::market_data::OhlcBar>(*warmup_1m);
  auto summary =
      startup::run_replay_session(strategy,
                                  {.start_date = start_date,
                                   .run_id = run_id,
                                   .warmup_1m = warmup,
                                   .session_rows = std::move(session_rows),
                                   .bars_1s = bars_1s},
                                  std::make_unique<event_sink::SharedVecEventSink>(sink), broker);
  // On failure only the error is returned; events gathered up to that point are discarded.
  if (!summary) return fail(summary.error());

  // One entry per event in the sink's list order; the stable sort by id then
  // gives writing order, events without an id first.
  std::vector<std::pair<std::string, json::Value>> entries;
  {
    const auto events = sink.events();
    const auto collect = [&entries](const auto& list) {
      for (const auto& e : list) {
        json::Value v = json::to_value(e);
        // Stays empty when the event has no textual event_id, which is what places such events
        // first after the sort.
        std::string key;
        if (const json::Object* o = v.as_object()) {
          if (const auto it = o->find("event_id"); it != o->end()) {
            if (const std::string* id = it->second.as_string()) key = *id;
          }
        }
        entries.emplace_back(std::move(key), std::move(v));
      }
    };
    collect(events->signal_observed);
    collect(events->entry_candidate);
    collect(events->entry_rejected);
    collect(events->exit_decision);
    collect(events->position_state_change);
    collect(events->unit_state_change);
    collect(events->session_event);
    collect(events->warning);
    collect(events->entry_filled);
    collect(events->exit_filled);
  }
  // Ids compare as text, so writing order holds only if later ids are also greater as strings;
  // "10" would come before "9". Entries with equal or empty ids keep the order in which they were
  // collected.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  R2ReplayCoreOutput out;
  out.summary = R2ReplaySummaryDto{summary->run_id, summary->bars_processed, summary->entry_fills,
                                   summary->exit_fills};
  // Counted before the limit applies, so the caller can tell how much was left out: 120 events
  // with a limit of 100 give a total of 120, truncated set and 100 events kept. Both fields are
  // filled even when the events are not requested.
  out.total_events = entries.size();
  out.truncated = out.total_events > event_limit;
  if (include_events) {
    std::vector<json::Value> kept;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(event_limit, entries.size()));
    kept.reserve(n);
    // Moves the values out, so entries must not be read for its JSON after this loop.
    for (size_t i = 0; i < n; ++i) kept.push_back(std::move(entries[i].second));
    out.events = std::move(kept);
  }
  const sj_kind signal = strategy.entry.signal;
  // True only when warm-up bars were passed in and the entry signal is one of these three kinds;
  // for other signals the bars don't earn the claim. The caveats built next depend on it.
  out.exact_warmup_applied = warmup_1m.has_value() &&
                             (signal == sj_kind::IrBreakout || signal == sj_kind::IrPullback ||
                              signal == sj_kind::SignalBarPullback);
  out.caveats =
      replay_caveats::build_caveats(warmup_1m.has_value(), session_given, out.exact_warmup_applied);
  if (auto unfollowed =
          replay_caveats::unfollowed_settings_caveat(strategy, replay_caveats::ReplayEngine::R2)) {
    out.caveats.push_back(std::move(*unfollowed));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::replay_run

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation generates the member code of these codecs in this translation unit.
template struct Compiled<r2::replay_run::R2ReplayRunRequest>;
template struct Compiled<r2::replay_run::R2ReplaySummaryDto>;
template struct Compiled<r2::replay_run::R2ReplayCoreOutput>;

}  // namespace zu225_vavivavu::platform::json
