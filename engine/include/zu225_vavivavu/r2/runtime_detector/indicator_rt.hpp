#pragma once
// Indicators kept bar by bar on confirmed parents, and the filter that
// judges one indicator condition with them before an entry.
//
// The states step through the live indicator lines, so that fed the closes
// of a batch series they give its very doubles at every bar: a replay and a
// backtest of one strategy read the same values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/indicators/live_value.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::r2::runtime_detector::indicator_rt {

namespace live_value = engine::indicators::live_value;
using models::trading_rules::IndicatorCondition;

/// Wilder's RSI; first value at close number period + 1.
struct RsiRtState {
  live_value::RsiLine line;
  std::optional<double> value;
  explicit RsiRtState(uint64_t period);
  /// Whether there is a value after the close.
  bool on_close(double close);
};

/// Simple mean of the last `period` closes.
struct SmaRtState {
  live_value::SmaLine line;
  std::optional<double> value;
  explicit SmaRtState(uint64_t period);
  bool on_close(double close);
};

/// Seeded by the mean of the first `period` closes, then smoothed by
/// 2 / (period + 1).
struct EmaRtState {
  live_value::EmaLine line;
  explicit EmaRtState(uint64_t period);
  bool on_close(double close);
};

/// Rank correlation of the last `period` closes with time, -100 to +100.
/// Period 1 has a value at every close: NaN.
struct RciRtState {
  live_value::RciLine line;
  std::optional<double> value;
  explicit RciRtState(uint64_t period);
  bool on_close(double close);
};

/// Fast EMA - slow EMA, once both have a value.
struct MacdRtState {
  live_value::EmaLine fast;
  live_value::EmaLine slow;
  std::optional<double> macd;
  MacdRtState(uint64_t fast_period, uint64_t slow_period);
  bool on_close(double close);
};

/// Raw %K over `k_period` bars, its mean over `smoothing`, and the mean of
/// that over `slowing`. A smoothing or slowing of 0 leaves that line absent.
struct StcRtState {
  live_value::Stc stc;
  std::optional<double> raw_k;
  std::optional<double> line2;
  std::optional<double> line3;
  StcRtState(uint64_t k_period, uint64_t smoothing, uint64_t slowing);
  /// Whether raw %K has a value after the bar.
  bool on_bar(double high, double low, double close);
};

/// Volume-weighted typical price, restarted at session changes as the mode
/// ("session", "day_start", "night_start"; any other text is "session")
/// says. Bars outside the session hours of their date are left out.
struct VwapRtState {
  live_value::Vwap vwap;
  explicit VwapRtState(std::string_view reset_mode);
  /// `bar_time_utc` is the bar's start, seconds since 1970 UTC.
  bool on_bar(double high, double low, double close, double volume, int64_t bar_time_utc);
  const std::optional<double>& value() const { return vwap.last; }
};

/// One of the seven forms; the primary line is the value a condition reads
/// as the indicator itself (raw %K for the stochastic).
struct IndicatorRtState {
  std::variant<RsiRtState, SmaRtState, EmaRtState, RciRtState, MacdRtState, StcRtState, VwapRtState>
      form;

  /// Feeds the close-only forms; a stochastic or VWAP is left as it is and
  /// the answer is false. Each feed answers whether the primary line has a
  /// value afterwards.
  bool on_close(double close);
  /// As on_close(), and the stochastic too; a VWAP is left as it is.
  bool on_bar(double high, double low, double close);
  /// Every form.
  bool on_bar_full(double high, double low, double close, double volume, int64_t bar_time_utc);

  std::optional<double> primary() const;
  /// Stochastic lines 2 and 3; none for every other form.
  std::optional<double> line2() const;
  std::optional<double> line3() const;
  /// "rsi", "sma", "ema", "rci", "macd", "stc" or "vwap".
  std::string_view name() const;
};

using models::condition_words::IndicatorConditionKind;

/// The words this filter judges, each with its mirror among them; a
/// condition of any other word is not built.
inline constexpr std::array<IndicatorConditionKind, 10> kFilterWords = {
    IndicatorConditionKind::Above,           IndicatorConditionKind::Below,
    IndicatorConditionKind::AboveValue,      IndicatorConditionKind::BelowValue,
    IndicatorConditionKind::CrossUpValue,    IndicatorConditionKind::CrossDownValue,
    IndicatorConditionKind::Line2AboveValue, IndicatorConditionKind::Line2BelowValue,
    IndicatorConditionKind::Line3AboveValue, IndicatorConditionKind::Line3BelowValue,
};

struct RuntimeFilterEvaluation {
  /// The line read; for a cross, the current primary line.
  std::optional<double> value;
  /// The applied word's text (static text).
  std::string_view condition;
  /// Only when blocked: "filter:{indicator}:{condition}:value={v}:threshold={t}",
  /// six decimals, "None" for no value.
  std::optional<std::string> reason;
  double threshold = 0.0;
  bool passed = true;
};

/// One indicator condition judged on the strategy's own parents. A state
/// lets entries pass while its line warms up, except a cross, which blocks
/// until two parents of history exist.
struct RuntimeFilterState {
  double threshold = 0.0;
  /// The sell side's threshold; the buy one when none.
  std::optional<double> threshold2;
  std::optional<uint64_t> cross_lookback;
  std::optional<double> last_close;
  IndicatorRtState indicator;
  IndicatorConditionKind condition = IndicatorConditionKind::Above;
  std::optional<IndicatorConditionKind> sell_condition;
  /// The primary line after each parent, oldest first, at most
  /// cross_lookback + 2 (2 without one); only for a cross condition on
  /// either side.
  std::optional<live_value::RecentRing<std::optional<double>>> history;

  /// None for a condition this filter does not judge: one on another
  /// timeframe (set at all) or on the time since a cross, an unknown
  /// indicator, condition, sell condition or VWAP reset text, or a line 2/3
  /// condition on anything but the stochastic.
  static std::optional<RuntimeFilterState> try_from_single(const IndicatorCondition& condition);
  /// try_from_single() of the only condition; none unless there is exactly one.
  static std::optional<RuntimeFilterState> try_from_conditions(
      std::span<const IndicatorCondition> conditions);
  /// The states of the conditions that build, in their order.
  static std::vector<RuntimeFilterState> build_each_from_conditions(
      std::span<const IndicatorCondition> conditions);

  /// One confirmed parent. The stochastic needs at least the high and low,
  /// the VWAP the full bar; a poorer feed leaves their lines without values.
  void on_parent_close(double close);
  void on_parent_close_with_hl(double high, double low, double close);
  void on_parent_close_full(double high, double low, double close, double volume,
                            int64_t bar_time_utc);

  RuntimeFilterEvaluation evaluate_for(bool buy) const;
  RuntimeFilterEvaluation evaluate() const { return evaluate_for(true); }

 private:
  void remember(double close);
};

}  // namespace zu225_vavivavu::r2::runtime_detector::indicator_rt
