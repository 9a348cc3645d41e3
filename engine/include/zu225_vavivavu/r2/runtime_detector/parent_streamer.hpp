#pragma once
// Closed 1-minute bars in, confirmed session-aligned parent bars out: each
// parent is handed out once, oldest first, as one flat record.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::parent_streamer {

/// One confirmed parent bar.
struct ConfirmedParentOutput {
  /// Position in the confirmed list, from 0.
  uint64_t parent_index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  /// The slot start in Japan time, YYYYMMDDhhmmss.
  int64_t start_datetime_i14 = 0;
  /// The streamer's counts of the parent's first and last minute.
  uint64_t first_1m_index = 0;
  uint64_t last_1m_index = 0;
  uint32_t timeframe = 0;
  /// The slot start, UTC.
  platform::civil_time::DateTime start_time{};

  friend bool operator==(const ConfirmedParentOutput&, const ConfirmedParentOutput&) = default;
};

/// A UTC instant as Japan time YYYYMMDDhhmmss.
int64_t dt_utc_to_dt_i14_jst(const platform::civil_time::DateTime& utc);

class ParentBarStreamer {
 public:
  explicit ParentBarStreamer(uint32_t timeframe) : builder_(timeframe), timeframe_(timeframe) {}

  /// Pushes the bar as minute number fed_count(), then emit_if_new().
  std::optional<ConfirmedParentOutput> on_1m_close(const models::market_data::OhlcBar& bar);
  /// The oldest confirmed parent not handed out yet; at most one per call.
  std::optional<ConfirmedParentOutput> emit_if_new();
  /// The last parent handed out (not the last confirmed).
  std::optional<ConfirmedParentOutput> last_confirmed_parent_output() const;
  /// Whether pushing `bar` would start a new parent.
  bool peek_starts_new_parent(const models::market_data::OhlcBar& bar) {
    return builder_.peek_starts_new_parent(bar);
  }
  /// Confirms the parent being built, if any, with the minutes it has; then
  /// emit_if_new().
  std::optional<ConfirmedParentOutput> flush();

  /// For callers that push into the builder themselves: they pass
  /// fed_count() as the minute's index and then count it.
  engine::parent_bar::ParentBarBuilder& builder() { return builder_; }
  const engine::parent_bar::ParentBarBuilder& builder() const { return builder_; }
  uint64_t fed_count() const { return fed_count_; }
  void count_fed() { ++fed_count_; }
  uint64_t emitted_count() const { return emitted_count_; }
  uint32_t timeframe() const { return timeframe_; }

 private:
  ConfirmedParentOutput record(uint64_t index) const;

  engine::parent_bar::ParentBarBuilder builder_;
  uint64_t emitted_count_ = 0;
  uint64_t fed_count_ = 0;
  uint32_t timeframe_ = 0;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::parent_streamer
