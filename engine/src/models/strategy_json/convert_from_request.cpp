// A flat backtest request (a saved preset's parameters) as a version 1
// strategy document. The document has no place for the structured rules, so a
// request carrying any of them is refused; every absent flat key is written
// as the value the run would use for it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

namespace json = platform::json;
using backtest::BacktestRequest;
using backtest::code_of;
using backtest::EntryFill;
using backtest::EntryKind;

namespace {

// Both defaults stand in for an absent request key. The expiry one also applies whenever
// entry_signal is absent, even if the request carries an entry_expiry.
constexpr uint64_t kDefaultExpiry = 5;
constexpr uint64_t kDefaultPbLength = 7;

// Checks presence only, in a fixed order, and names the first hit: a request with both
// entry_config and unit is refused as entry_config. An empty result means the flat keys describe
// the whole strategy.
std::optional<std::string_view> structured_rule_key(const BacktestRequest& r) {
  if (r.signal_groups) return "signal_groups";
  if (r.entry_config) return "entry_config";
  if (r.exit_config) return "exit_config";
  if (r.profit_take_config) return "profit_take_config";
  if (r.stop_loss_config) return "stop_loss_config";
  if (r.unit) return "unit";
  return std::nullopt;
}

// The signal, fill and expiry after defaults are applied, still in the request's own enums. The
// expiry stays 64 bits wide here so that the caller can check its range before narrowing it.
struct EntryCodes {
  EntryKind signal = EntryKind::HlbandBreakout;
  EntryFill fill = EntryFill::Intrabar;
  uint64_t expiry = kDefaultExpiry;
};

EntryCodes entry_codes(const BacktestRequest& r) {
  // Without entry_signal, entry_method alone picks the fill; entry_execution and entry_expiry are
  // not read on this path.
  if (!r.entry_signal) {
    return {EntryKind::HlbandBreakout, backtest::entry_fill_of(r.entry_method), kDefaultExpiry};
  }
  // An expiry of 0 that is present passes through unchanged, since value_or replaces only an
  // absent one; the caller refuses it.
  EntryCodes codes{backtest::entry_kind_of(*r.entry_signal),
                   backtest::entry_fill_of(r.entry_execution.value_or(code_of(EntryFill::Intrabar))),
                   r.entry_expiry.value_or(kDefaultExpiry)};
  // The indicator signal is judged on the closed bar, so it is never filled
  // inside it.
  if (codes.signal == EntryKind::IndicatorSignal && codes.fill == EntryFill::Intrabar) {
    // This also catches an absent entry_execution, whose default is Intrabar: an IndicatorSignal
    // request without that key comes out as Close.
    codes.fill = EntryFill::Close;
  }
  return codes;
}

// Absent text means both directions, but text that names no direction is an error and does not
// fall back to the default.
Converted<TradeDirection> trade_direction(const std::optional<std::string>& text) {
  if (!text) return TradeDirection::Both;
  if (auto direction = json::enum_from_text<TradeDirection>(*text)) return *direction;
  return std::unexpected(ConversionError::unsupported_value("trade_direction", *text));
}

// Builds the free-form params object, writing only the keys that belong to the given kind.
// hl_band_length is the one key written for every kind.
json::Value entry_params(const BacktestRequest& r, EntryKind kind) {
  json::Object params;
  params.emplace("hl_band_length", json::Value(r.hl_band_length));
  if (kind == EntryKind::HlbandCloseBreak || kind == EntryKind::SignalBarPullback ||
      kind == EntryKind::PbTrendTurn) {
    params.emplace("pb_length", json::Value(r.pb_length.value_or(kDefaultPbLength)));
  }
  if (kind == EntryKind::TimedEntry) {
    // The timed keys have no default: an absent one is left out of the object, unlike the pb_
    // keys, which are filled in.
    if (r.timed_entry_time) params.emplace("timed_entry_time", json::Value(*r.timed_entry_time));
    if (r.timed_entry_direction) {
      params.emplace("timed_entry_direction", json::Value(*r.timed_entry_direction));
    }
  }
  if (kind == EntryKind::PbTrendTurn) {
    params.emplace("pb_trend_turn_target", json::Value(r.pb_trend_turn_target.value_or("normal")));
    params.emplace("pb_trend_turn_from_effective",
                   json::Value(r.pb_trend_turn_from_effective.value_or(false)));
    params.emplace("pb_trend_turn_from_trendless",
                   json::Value(r.pb_trend_turn_from_trendless.value_or(false)));
    params.emplace("pb_trend_turn_reverse", json::Value(r.pb_trend_turn_reverse.value_or(false)));
  }
  return json::Value(std::move(params));
}

}  // namespace

// Steps that can fail return their error at once, so a request with several problems reports just
// the first in the order below. The document is returned only when all of them pass.
Converted<StrategySpec> StrategySpec::from_backtest_request(const BacktestRequest& request,
                                                            const ConversionMeta& meta) {
  if (auto key = structured_rule_key(request)) {
    return std::unexpected(ConversionError::unsupported_new_format(std::string(*key)));
  }

  const EntryCodes codes = entry_codes(request);
  // The codes go through their numeric form into the document's own enums; a code the document
  // does not accept ends the conversion here.
  auto signal = signal_kind_from_u8(code_of(codes.signal));
  if (!signal) return std::unexpected(std::move(signal.error()));
  auto execution = execution_kind_from_u8(code_of(codes.fill));
  if (!execution) return std::unexpected(std::move(execution.error()));
  // The document counts the expiry in 32 bits; keeping the low bits of a
  // larger count would run another strategy, so it is refused like 0.
  if (codes.expiry == 0 || codes.expiry > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        ConversionError::unsupported_value("entry.expiry_bars", std::to_string(codes.expiry)));
  }
  auto direction = trade_direction(request.trade_direction);
  if (!direction) return std::unexpected(std::move(direction.error()));

  StrategySpec spec;
  Entry& entry = spec.entry;
  entry.signal = *signal;
  entry.execution = *execution;
  entry.trade_direction = *direction;
  entry.expiry_bars = static_cast<uint32_t>(codes.expiry);
  // The choices below test the request's kind, not the converted entry.signal, because the
  // backtest helpers and entry_params take an EntryKind.
  const EntryKind kind = codes.signal;
  // Each parameter block is filled only for a kind that uses it. Values the request carries for
  // another kind are dropped without an error.
  if (backtest::is_pullback(kind)) {
    entry.pullback = PullbackParams{request.pullback_confirm_bars.value_or(3),
                                    request.pullback_offset.value_or(0.0)};
  }
  if (backtest::trades_opening_range(kind)) {
    entry.ir = IrParams{
        request.ir_start.value_or(std::string(models::condition_words::kOpeningRangeStart)),
        request.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd))};
  }
  if (kind == EntryKind::CandleBreak) {
    // The valid bars and the anchor update are handed over without a default, while the other
    // three fields get one.
    entry.candle_break = CandleBreakParams{
        request.candle_break_mode.value_or(1), request.candle_break_include_doji.value_or(false),
        request.candle_break_reverse.value_or(false), request.candle_break_valid_bars,
        request.candle_break_anchor_update};
  }
  entry.params = entry_params(request, kind);
  entry.use_reverse_signal = request.effective_use_reverse_signal();
  entry.exit_on_entry_bar = request.effective_exit_on_entry_bar();

  auto session_exit = build_session_exit(request);
  if (!session_exit) return std::unexpected(std::move(session_exit.error()));

  Exit& exit = spec.exit;
  // Target profit is switched on by its value, so 0 or less is off. The stop loss and the signal
  // bar stop are switched on by presence, so a stop_loss of 0.0 is written as on with value 0.
  exit.target_profit = ToggledValue{request.target_profit > 0, request.target_profit};
  exit.stop_loss = ToggledValue{request.stop_loss.has_value(), request.stop_loss.value_or(0.0)};
  exit.signal_bar_stop = ToggledOffset{request.signal_bar_stop_offset.has_value(),
                                       request.signal_bar_stop_offset.value_or(0.0)};
  // Trailing needs both keys. With trailing_start 50 and no offset it is written as off, yet the
  // 50 is kept beside an offset of 0.
  exit.trailing =
      TrailingExit{request.trailing_start && request.trailing_offset,
                   request.trailing_start.value_or(0.0), request.trailing_offset.value_or(0.0)};
  auto time_expire_bars =
      ensure_positive_or_error(request.time_expire_bars, "exit.time_expire_bars");
  if (!time_expire_bars) return std::unexpected(std::move(time_expire_bars.error()));
  exit.time_expire_bars = *time_expire_bars;
  exit.time_of_day_exit = request.time_of_day_exit;
  auto exit_hl_band_length =
      ensure_positive_or_error(request.exit_hl_band_length, "exit.exit_hl_band_length");
  if (!exit_hl_band_length) return std::unexpected(std::move(exit_hl_band_length.error()));
  exit.exit_hl_band_length = *exit_hl_band_length;
  exit.session_exit = *session_exit;

  auto filters = build_filters(request);
  if (!filters) return std::unexpected(std::move(filters.error()));
  spec.filters = std::move(*filters);

  // Without multi_unit, spec.split keeps the value a new StrategySpec has.
  if (request.multi_unit) {
    auto split = build_split(*request.multi_unit);
    if (!split) return std::unexpected(std::move(split.error()));
    spec.split = std::move(*split);
  }

  // Identity and authorship come from meta, as the request is not consulted for them. The schema
  // version, instrument name and session are the same in every document written here; the tick
  // size and timeframe follow the request.
  spec.schema_version = "1.0.0";
  spec.strategy_id = meta.strategy_id;
  spec.revision = meta.revision;
  spec.name = meta.name;
  spec.description = meta.description;
  spec.created_at = meta.created_at;
  spec.created_by = meta.created_by;
  spec.engine_version = meta.engine_version;
  spec.instrument = Instrument{"DE225D_MINI", request.mintick, 1};
  spec.timeframe_minutes = request.timeframe_minutes;
  spec.intrabar_precision = request.intrabar_precision.value_or(true);
  spec.session = Session{"Asia/Tokyo", "tv_rules_de225d", SessionBoundariesSource::Embedded};
  spec.runtime_hints = std::nullopt;
  return spec;
}

}  // namespace zu225_vavivavu::models::strategy_json
