#pragma once
// The bar-close detector one strategy needs, chosen by its entry signal
// code, with its own parent-bar streamer. Its signals come out numbered, in
// one sequence over the whole run, as the replay runtime's observed signals.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/candle_break_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pullback_rt.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::state {

using parent_streamer::ConfirmedParentOutput;
using types::ObservedSignal;

/// What the detector set is built from, derived from a strategy's entry
/// settings.
struct DetectorConfig {
  /// 3 when absent.
  std::optional<uint64_t> pullback_confirm_bars{};
  /// 0 when absent.
  std::optional<double> pullback_offset{};
  /// The HL band's ring length and the peak/bottom zig-zag length.
  std::optional<uint32_t> band_length{};
  /// Parent bar length in minutes.
  uint32_t timeframe = 0;
  /// Not read by the set: whoever feeds it decides by it whether codes 13
  /// and 15 get a parent's 1-minute closes.
  bool intrabar_precision = false;
  /// The request's entry signal.
  models::backtest::EntryKind entry_signal = models::backtest::EntryKind::HlbandBreakout;

  friend bool operator==(const DetectorConfig&, const DetectorConfig&) = default;
};

/// The candle-break settings.
struct CandleBreakParams {
  /// 1 colour-led, 2 both sides.
  uint8_t mode = 1;
  bool include_doji = false;
  bool reverse = false;

  friend bool operator==(const CandleBreakParams&, const CandleBreakParams&) = default;
};

/// A closed parent as the pullbacks judge it.
struct ClosedParent {
  uint64_t index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// The parent's start in Japan time, YYYYMMDDhhmmss.
  int64_t start_i14 = 0;
  /// The same start, UTC.
  platform::civil_time::DateTime start_utc{};
};

/// At most one detector is present. An entry code the set does not serve,
/// or one whose settings are missing (a band length, both range texts, the
/// candle parameters), leaves all absent and the set never reports.
struct R3RuntimeState {
  std::optional<pb_rt::PbRtState> pb{};
  std::optional<candle_break_rt::CandleBreakRtState> candle_break{};
  std::optional<pullback_rt::PullbackRtState> pullback{};
  parent_streamer::ParentBarStreamer streamer{0};
  std::optional<hl_band_rt::HlBandRtState> hl_band{};
  std::optional<ir_rt::IrRtState> ir{};
  /// The source_signal_index of the next signal; only its owner resets it.
  uint64_t signal_seq = 0;
  /// Above 0; 1 when given otherwise.
  double tick_size = 1.0;

  /// `start_text` and `end_text` are "HH:MM"; one that does not read as such
  /// is 09:00 or 09:30, but an absent one is not replaced.
  static R3RuntimeState from_config_full(const DetectorConfig& config, double tick_size,
                                         const std::optional<std::string>& start_text,
                                         const std::optional<std::string>& end_text,
                                         const std::optional<CandleBreakParams>& candle);
  /// Tick 1, no range texts, no candle parameters.
  static R3RuntimeState from_config(const DetectorConfig& config);
  static R3RuntimeState from_config_with_mintick(const DetectorConfig& config, double tick_size);
  static R3RuntimeState from_config_with_ir(const DetectorConfig& config, double tick_size,
                                            const std::optional<std::string>& start_text,
                                            const std::optional<std::string>& end_text);

  /// Feeds the set's own streamer and the opening-range states. The list is
  /// always empty: signals come only at parent closes.
  std::pair<std::vector<ObservedSignal>, std::optional<ConfirmedParentOutput>> on_1m_close(
      const models::market_data::OhlcBar& bar);

  /// Codes 5 (peak/bottom) and 1 (HL band); any other code gives nothing.
  std::vector<ObservedSignal> on_parent_close_eval(uint64_t parent_index, double open, double high,
                                                   double low, int64_t parent_datetime_i14,
                                                   models::backtest::EntryKind entry_signal);
  /// Code 6 (candle break); other codes as on_parent_close_eval.
  std::vector<ObservedSignal> on_parent_close_eval_cb(uint64_t parent_index, double open,
                                                      double high, double low, double close,
                                                      int64_t parent_datetime_i14,
                                                      models::backtest::EntryKind entry_signal);
  /// Code 3 (opening range); other codes as on_parent_close_eval.
  std::vector<ObservedSignal> on_parent_close_eval_with_utc(
      uint64_t parent_index, double open, double high, double low, int64_t parent_datetime_i14,
      const platform::civil_time::DateTime& parent_start_utc,
      models::backtest::EntryKind entry_signal);
  /// Codes 11, 13 and 15 (pullbacks); other codes as on_parent_close_eval.
  std::vector<ObservedSignal> on_parent_close_eval_pullback(
      const ClosedParent& parent, std::optional<std::span<const double>> minute_closes,
      models::backtest::EntryKind entry_signal);

  /// Confirms the streamer's parent in progress, if any, and hands out the
  /// oldest parent not yet handed out. The list is always empty.
  std::pair<std::vector<ObservedSignal>, std::optional<ConfirmedParentOutput>>
  flush_at_data_end();

 private:
  std::vector<ObservedSignal> number(const std::vector<types::RuntimeSignal>& signals,
                                     uint64_t parent_index, int64_t parent_datetime_i14,
                                     types::SignalSource kind);
};

/// One confirmed parent through the evaluation its entry code belongs to:
/// 3 with its start instant, 6 with its close, 11 without closes, 13 and 15
/// with `minute_closes` when given, any other code the plain evaluation.
std::vector<ObservedSignal> dispatch_parent_close(
    R3RuntimeState& state, const ConfirmedParentOutput& parent,
    std::optional<std::span<const double>> minute_closes, models::backtest::EntryKind entry_signal);

}  // namespace zu225_vavivavu::r2::runtime_detector::state
