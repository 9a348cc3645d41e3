#pragma once
// Pullback (return) signals judged at each confirmed parent against one of
// three bases: the HL band of the last N parents, the opening range, or the
// last peak and bottom.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pullback_rt {

/// The opening-range base: the range state and the levels resolved after the
/// previous parent.
struct IrBase {
  ir_rt::IrRtState ir;
  std::optional<double> upper{};
  std::optional<double> lower{};
};

class PullbackRtState {
 public:
  /// The tick is the detector's as given; the bases replace one of 0 or
  /// below by 1.
  static PullbackRtState new_hl_band(uint32_t band_length, uint64_t confirm_bars, double offset,
                                     double tick_size, uint64_t reset_parent_index);
  static PullbackRtState new_ir(uint64_t confirm_bars, double offset, double tick_size,
                                uint16_t timeframe, std::string_view start_text,
                                std::string_view end_text, uint64_t reset_parent_index);
  static PullbackRtState new_pb(uint32_t length, uint64_t confirm_bars, double offset,
                                double tick_size, uint64_t reset_parent_index);

  /// Feeds the opening-range base; other bases ignore minutes.
  void on_1m_bar(const models::market_data::OhlcBar& bar);

  /// The returns of one confirmed parent, the short first. The parent's
  /// 1-minute closes count the confirmations of the opening-range and
  /// peak/bottom bases when given; the HL band base never reads them.
  std::vector<types::RuntimeSignal> on_parent_close(
      uint64_t parent_index, double open, double high, double low, double close,
      const platform::civil_time::DateTime& parent_start,
      std::optional<std::span<const double>> minute_closes);

  /// 0 HL band, 1 opening range, 2 peak/bottom.
  uint8_t base_kind() const { return static_cast<uint8_t>(base_.index()); }
  const engine::signal::pullback_detector::PullbackRtDetector& detector() const {
    return detector_;
  }

 private:
  PullbackRtState(engine::signal::pullback_detector::PullbackRtDetector detector,
                  std::variant<hl_band_rt::HighLowRing, IrBase, pb_rt::PbRtState> base,
                  uint16_t timeframe)
      : detector_(detector), base_(std::move(base)), timeframe_(timeframe) {}

  engine::signal::pullback_detector::PullbackRtDetector detector_;
  std::variant<hl_band_rt::HighLowRing, IrBase, pb_rt::PbRtState> base_;
  uint16_t timeframe_ = 0;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pullback_rt
