#pragma once
// Why the entry detector did or did not fire on one day: the detector of the
// strategy's entry kind re-run over the parent bars with tracing on, and for
// every bar of the day its state as labelled Japanese fields and the signals
// it produced there. Entry kinds whose signal is no detector state are
// answered as unsupported, with the reason where one helps the user.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/candle_break_detector.hpp"
#include "zu225_vavivavu/engine/signal/pb_trend_turn_detector.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::engine::bar_trace {

using bars_1s::Bars1sSource;
using models::backtest::BacktestRequest;
using models::backtest::BarObservation;
using models::backtest::BarTraceResponse;
using models::backtest::ObsField;
using models::market_data::OhlcBar;
using signal::SignalDirection;
using signal::candle_break_detector::CandleBreakCandle;
using signal::pb_trend_turn_detector::PbTrendTurnTrace;
using signal::pb_trend_turn_detector::SkippedRange;

/// What the caller knows of the 1-second bars, as `source_1s_state`.
inline constexpr uint32_t kSource1sAvailable = 0;
inline constexpr uint32_t kSource1sNotLoaded = 1;
/// The request's `use_1s_bar` is off.
inline constexpr uint32_t kSource1sNotUsed = 2;

/// The trace of the request's entry kind (`entry_signal`, 1 when absent) over
/// `bars`, the parent bars of its timeframe covering the day and its
/// look-back (UTC times, in time order). `day` selects the bars whose
/// Japan-time label "%Y-%m-%d %H:%M" starts with it. `bars_1m` are the
/// 1-minute bars of the same span; `source_1s` is read only when
/// `source_1s_state` is kSource1sAvailable. Never fails: missing data gives
/// an unsupported answer with its reason (the PB trend turn) or a supported
/// one without rows.
BarTraceResponse build_bar_trace(std::span<const OhlcBar> bars,
                                 std::optional<std::span<const OhlcBar>> bars_1m,
                                 uint32_t source_1s_state, const Bars1sSource* source_1s,
                                 const BacktestRequest& request, std::string_view day);

/// The refusal of entry kind `kind` (the answer carries its code), with its
/// label and, for the kinds whose signal is the condition or the clock
/// itself, the reason.
BarTraceResponse unsupported(models::backtest::EntryKind kind);
/// The refusal of the PB trend turn for want of 1-second data.
BarTraceResponse unsupported_with_reason(std::string reason);

/// "short" for a Short, "long" for anything else.
std::vector<std::string> dirs_to_strings(std::span<const SignalDirection> directions);

ObsField num(std::string label, std::optional<double> value);
ObsField txt(std::string label, std::string text);

/// A pullback side's state (0 waiting for the break, 1 confirming with
/// `remaining` bars to go, 2 waiting for the return through the level).
std::string pullback_state_label(uint64_t state, uint64_t remaining);
std::string candle_break_state_label(const CandleBreakCandle& candle);

/// The PB trend value's class: 上昇トレンド, 実質上昇, トレンドレス, 実質下降,
/// 下降トレンド.
std::string pb_trend_label(double trend);
/// The "判定" and "理由" texts of a PB trend-turn decision code (0 to 10).
std::pair<std::string, std::string> pb_turn_decision_labels(uint8_t code);

/// The rows of the PB trend turn for the bars whose label starts with `day`:
/// one per decision of the bar in `log` order, else one saying that the bar
/// had no 1-second bars (inside a skipped range) or no turn candidate.
/// `labels` are the parents' Japan-time labels.
std::vector<BarObservation> pb_trend_turn_rows(std::span<const std::string> labels,
                                               std::string_view day,
                                               std::span<const PbTrendTurnTrace> log,
                                               std::span<const SkippedRange> skipped);

}  // namespace zu225_vavivavu::engine::bar_trace
