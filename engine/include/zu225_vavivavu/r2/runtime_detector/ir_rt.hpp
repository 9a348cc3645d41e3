#pragma once
// The opening range of each trading date kept bar by bar (running while its
// window lasts, then confirmed), and its breakouts judged at every
// confirmed parent bar.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_rt {

using platform::civil_time::Date;
using platform::civil_time::DateTime;
using types::RuntimeSignal;

/// Minutes after midnight before which a parent belongs to the previous
/// trading date's night session: 05:30 before 2024-11-05, 06:00 from then.
uint16_t night_session_end_minute(const Date& date);

struct RunningRange {
  Date date;
  double high = 0.0;
  double low = 0.0;

  friend bool operator==(const RunningRange&, const RunningRange&) = default;
};

class IrRtState {
 public:
  /// A range start or end that does not read as "HH:MM" is 09:00 or 09:30;
  /// a tick of 0 or below is 1.
  IrRtState(double tick_size, uint16_t timeframe, std::string_view start_text,
            std::string_view end_text);

  /// One closed 1-minute bar: a bar of a later date confirms the running
  /// range; a bar inside the window (both ends included) widens it.
  void on_1m_bar(const models::market_data::OhlcBar& bar);
  /// Confirms the running range, if any.
  void flush_running();
  std::optional<std::pair<double, double>> confirmed_ir_for(const Date& date) const;
  /// The confirmed range of the latest date strictly before `date`.
  std::optional<std::pair<double, double>> confirmed_ir_before(const Date& date) const;
  /// Confirms the running range when the parent starting at `parent_start`
  /// (UTC) reaches past the window's end on the range's own date.
  void fixate_running_if_parent_includes_ir_end(const DateTime& parent_start);
  /// The breakouts of one confirmed parent, the long first; each side once
  /// per range until price is back inside that side.
  std::vector<RuntimeSignal> on_parent_close(uint64_t parent_index, const DateTime& parent_start,
                                             double open, double high, double low);
  /// The confirmed ranges keyed "%Y-%m-%d".
  engine::indicators::IrLevelsByDate ir_by_date_as_string_map() const;

  uint16_t range_start_minute() const { return start_minute_; }
  uint16_t range_end_minute() const { return end_minute_; }
  double tick_size() const { return tick_size_; }
  uint16_t timeframe() const { return timeframe_; }
  /// Whether a side has broken the range in use and not yet come back.
  bool long_fired() const { return long_fired_; }
  bool short_fired() const { return short_fired_; }
  const std::optional<RunningRange>& running() const { return running_; }
  /// Stores a range as confirmed (a later store for the date overwrites).
  void store_confirmed(const Date& date, double high, double low) {
    confirmed_[date] = {high, low};
  }

 private:
  double tick_size_ = 1.0;
  std::map<Date, std::pair<double, double>> confirmed_;
  std::optional<RunningRange> running_;
  std::optional<std::pair<double, double>> last_range_used_;
  uint16_t timeframe_ = 0;
  int64_t offset_seconds_ = platform::civil_time::kJstOffsetSeconds;
  std::optional<Date> last_date_seen_;
  uint16_t start_minute_ = 540;
  uint16_t end_minute_ = 570;
  bool long_fired_ = false;
  bool short_fired_ = false;
};

/// round(x / tick) * tick, halves away from zero.
double round_to_tick(double x, double tick);

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_rt
