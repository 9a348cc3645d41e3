#pragma once
// Where the visible market data begins. The loaded 1-minute series may open
// with a block of older bars that is there only so that indicators can warm
// up; those bars feed indicators but are never tested, charted or matched
// against trade journals. The endpoints cut and check at the boundary here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zu225_vavivavu::models::visible_range {

/// 2023-12-29 07:30:00 UTC, the night open (16:30 Japan time) of the last
/// trading day of 2023: the first moment after the warm-up block.
inline constexpr int64_t kWarmupBoundaryTs = 1'703'835'000;
/// The first date a user may pick when the warm-up block is hidden.
inline constexpr std::string_view kWarmupVisibleDate = "2024-01-03";

struct VisibleStart {
  /// UTC seconds of the first visible moment.
  int64_t ts = 0;
  /// "%Y-%m-%d", the earliest date a user may request.
  std::string date;
  /// True when a warm-up block is hidden in front of `ts`; the cuts and
  /// checks act only then.
  bool warmup = false;

  friend bool operator==(const VisibleStart&, const VisibleStart&) = default;

  /// Nothing without a first bar. `user_bars_before_boundary`: bars the user
  /// imported himself lie before the boundary, so the series is his own data
  /// and nothing is hidden.
  static std::optional<VisibleStart> compute(bool has_first_bar, int64_t first_bar_ts,
                                             bool user_bars_before_boundary);

  /// `ts` when a warm-up block is hidden, else nothing.
  static std::optional<int64_t> cut_ts(const std::optional<VisibleStart>& visible);
  /// `ts` in Japan time packed as YYYYMMDDhhmm when a warm-up block is
  /// hidden, else nothing.
  static std::optional<int64_t> cut_i12(const std::optional<VisibleStart>& visible);

  /// The error text for a requested start or end date before the visible
  /// date, or nothing. A missing or blank start date is not an error: it is
  /// set to the visible date, so the run starts there. A blank end date is
  /// skipped and never filled in. Only the first ten bytes (the date part of
  /// "YYYY-MM-DD HH:MM") are compared, byte by byte.
  static std::optional<std::string> check_dates(const std::optional<VisibleStart>& visible,
                                                std::optional<std::string>& start_date,
                                                const std::optional<std::string>& end_date);

  /// "{date} より前は検証できません".
  static std::string reject_message(std::string_view date);
};

/// The first and last trade dates ("%Y-%m-%d") that the hidden warm-up block
/// covers, or nothing when nothing is hidden, the first bar is unknown or the
/// block holds no trade date.
std::optional<std::pair<std::string, std::string>> warmup_trade_range(
    const std::optional<VisibleStart>& visible, std::optional<int64_t> first_bar_ts);

}  // namespace zu225_vavivavu::models::visible_range
