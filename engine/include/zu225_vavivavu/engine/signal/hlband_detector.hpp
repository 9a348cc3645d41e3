#pragma once
// What the trade builders share: a run's exit settings and the exit a
// resolver hands back, the entry filters, how an entry was filled, and the
// minute at which a signal bar is judged. Everything here is immutable once
// built, never reports an error (input that cannot be read never causes a
// skip) and allocates nothing but its results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::market_calendar::HolidayEntryFilter;

using intrabar::IntrabarData;
using platform::civil_time::Date;
using platform::civil_time::MinuteLabel;

// ---------------------------------------------------------------------------
// Exit settings

/// A stop price and the reason word a stop exit at it reports
/// ("stop_loss" or "signal_bar_stop"; the text is static).
struct StopPriceWithReason {
  double price = 0.0;
  std::string_view reason;
  friend bool operator==(const StopPriceWithReason&, const StopPriceWithReason&) = default;
};

/// The exit settings of one trade, or of one unit of a split position.
/// Prices and distances are yen. The texts and flags of the session exits,
/// the trailing values and the expiry are only carried here; the exit
/// checker and the exit resolver give them their meaning.
struct TradeExitParams {
  /// Present only for a positive target distance.
  std::optional<double> target_profit{};
  /// Stop distance from the entry price.
  std::optional<double> stop_loss{};
  /// Present means the signal-bar stop is in force: this far beyond the
  /// signal bar's low (long) or high (short).
  std::optional<double> signal_bar_stop_offset{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  /// Exit after this many bars.
  std::optional<uint64_t> time_expire_bars{};
  /// "HH:MM".
  std::optional<std::string> time_of_day_exit{};
  bool session_exit_day = false;
  bool session_exit_night = false;
  bool session_exit_conditional = false;
  std::string session_exit_judge_timing{};
  std::string session_exit_condition_type{};
  double session_exit_condition_value1 = 0.0;
  double session_exit_condition_value2 = 0.0;
  std::string session_exit_execution{};
  /// The instrument's price tick.
  double mintick = 0.0;
  std::optional<models::backtest::MultiUnitConfig> multi_unit{};

  /// A split position: `multi_unit` present with two units or more.
  bool is_multi_unit() const;

  /// The stop of a trade entered at `entry_price`: the fixed stop
  /// (`stop_loss` from the entry) and the signal-bar stop (the offset beyond
  /// the signal bar), unrounded. With both, the one nearer the entry wins and
  /// a tie goes to the signal-bar stop; when either is NaN the fixed stop
  /// stands. None when neither is configured.
  std::optional<StopPriceWithReason> compute_stop_price_with_reason(bool is_long,
                                                                    double entry_price,
                                                                    double signal_bar_high,
                                                                    double signal_bar_low) const;

  /// The settings of unit `unit_index` (0 = the first unit) of a split
  /// position; never split itself. The first unit, a unit without a rule and
  /// a run that is not split keep these settings; a later unit takes its
  /// rule, inheriting what the rule leaves unset unless
  /// `multi_unit_unset_is_off`, in which case an unset exit is off. A shared
  /// stop loss replaces every unit's stop. The rules' band length and
  /// reverse-signal flag are not read here.
  TradeExitParams for_unit(uint64_t unit_index, bool multi_unit_unset_is_off) const;

  friend bool operator==(const TradeExitParams&, const TradeExitParams&) = default;
};

/// Where and how one trade ended, as the exit resolver decides it.
struct ResolvedTradeExit {
  /// "stop_loss", "signal_bar_stop", "target", "trailing", ...
  std::string exit_reason;
  /// "immediate_stop", "target_gap_open", "bar_close", ...
  std::string exit_fill_kind;
  /// Japan time of the exit; none where the resolver has no time for it.
  std::optional<std::string> exit_datetime;
  double exit_price = 0.0;
  /// Index of the exit bar in the run's bar series.
  uint64_t exit_bar_index = 0;
  bool target_reached = false;
  /// Filled at an opening price.
  bool exit_on_open = false;

  ResolvedTradeExit() = default;
  /// Keeps its own copies of the texts.
  ResolvedTradeExit(double exit_price, bool target_reached, std::string_view exit_reason,
                    uint64_t exit_bar_index, std::optional<std::string> exit_datetime,
                    bool exit_on_open, std::string_view exit_fill_kind);

  friend bool operator==(const ResolvedTradeExit&, const ResolvedTradeExit&) = default;
};

// ---------------------------------------------------------------------------
// Entry filters
//
// Entry texts are Japan time "%Y-%m-%d %H:%M" as the bar series carries them,
// possibly with seconds behind.

/// Which entries a time filter keeps, read once from its text: "only"
/// (exactly) keeps those inside a range, any other text those outside. It is
/// made from the text wherever the filter's record is written, so a filter
/// never compares its mode's text per entry.
struct EntryTimeFilterMode {
  bool keeps_inside = false;

  constexpr EntryTimeFilterMode() = default;
  constexpr EntryTimeFilterMode(std::string_view text) : keeps_inside(text == "only") {}
  constexpr EntryTimeFilterMode(const char* text)
      : EntryTimeFilterMode(std::string_view(text)) {}
  EntryTimeFilterMode(const std::string& text) : EntryTimeFilterMode(std::string_view(text)) {}

  /// The same meaning: "exclude" equals every text but "only".
  friend constexpr bool operator==(EntryTimeFilterMode, EntryTimeFilterMode) = default;
};

/// Entries by time of day. Mode "only" (exactly) keeps only the entries
/// inside a range; any other mode throws those away.
struct EntryTimeFilter {
  EntryTimeFilterMode mode;
  /// (start, end) minutes after midnight, both inclusive; a start after the
  /// end runs over midnight.
  std::vector<std::pair<uint16_t, uint16_t>> ranges;

  /// Reads each range's "HH:MM" ends leniently ("9:5" is 09:05; hours and
  /// minutes are not bounded); a range with an end that cannot be read is
  /// left out, the others keep their order.
  static EntryTimeFilter from_request(std::string_view mode,
                                      std::span<const models::backtest::TimeRange> ranges);

  /// True = throw the entry away. A text under 16 characters or whose
  /// HH:MM (characters 11-15) cannot be read passes in every mode.
  bool should_skip(std::string_view entry) const;
  bool should_skip_minute(uint16_t minute_of_day) const;

  friend bool operator==(const EntryTimeFilter&, const EntryTimeFilter&) = default;
};

/// Entries by weekday: only those on an allowed weekday are kept.
struct WeekdayEntryFilter {
  /// 0 = Monday .. 6 = Sunday.
  std::set<uint8_t> weekdays;

  /// Duplicates collapse; an empty list allows no weekday.
  explicit WeekdayEntryFilter(std::span<const uint8_t> weekdays);

  /// True when the date at the start of `entry` falls on a weekday not
  /// allowed. A text under 10 characters or without a date "%Y-%m-%d" there
  /// passes.
  bool should_skip(std::string_view entry) const;
};

// ---------------------------------------------------------------------------
// Fills and judge points

/// How an entry was filled, for the trade's keys of the same names. The
/// text is static.
struct EntryFillMeta {
  bool entry_on_open = false;
  std::string_view entry_fill_kind;
  friend bool operator==(const EntryFillMeta&, const EntryFillMeta&) = default;
};

/// An entry as placed, whose fill is told: the request's execution, the
/// signal bar, the entry bar, the entry minute's text, the signal's
/// trigger and the entry price.
struct FilledEntry {
  models::backtest::EntryFill entry_execution = models::backtest::EntryFill::Intrabar;
  uint64_t signal_bar_index = 0;
  uint64_t entry_bar_index = 0;
  std::string_view entry_minute{};
  double trigger_price = 0.0;
  double entry_price = 0.0;
};

/// The fill of an entry by the request's execution code: 2 "bar_close",
/// 3 "next_bar_open", 5 "bar_open", 4 and 6 "sigbar_open" (entry price at
/// the entry bar's open) or "sigbar_intrabar", any other code "gap_open"
/// (a 1-minute bar of the entry minute opened at or beyond the trigger, in
/// the direction of the break) or "intrabar_break". `intrabar` may be null;
/// `opens` are the parent bars' opens, which must hold `signal_bar_index`.
EntryFillMeta infer_entry_fill_meta(const IntrabarData* intrabar, const FilledEntry& entry,
                                    std::span<const double> opens);

/// The minute YYYYMMDDhhmm in which parent bar `bar_index` closed: that of
/// its last 1-minute bar when `intrabar` (may be null) has minutes for it,
/// else that of the bar's own label. `datetimes` are the parent bars'
/// labels and must hold `bar_index`.
int64_t signal_bar_close_datetime_i(uint64_t bar_index, std::span<const std::string> datetimes,
                                    const IntrabarData* intrabar);
int64_t signal_bar_close_datetime_i(uint64_t bar_index, std::span<const MinuteLabel> datetimes,
                                    const IntrabarData* intrabar);
/// The same on the bars' times, whose minute stands in for the label's.
int64_t signal_bar_close_datetime_i(uint64_t bar_index, const bar_times::BarTimes& times,
                                    const IntrabarData* intrabar);

enum class JudgePointKind : uint8_t { SignalBar, EntryBar };

/// The bar at which an entry decision is judged.
struct JudgePoint {
  JudgePointKind kind = JudgePointKind::SignalBar;
  uint64_t bar_index = 0;
  /// The minute of the judgement, YYYYMMDDhhmm.
  int64_t datetime_i = 0;
  /// The judged value, such as the bar's close.
  double value = 0.0;
  friend bool operator==(const JudgePoint&, const JudgePoint&) = default;
};

/// The earlier of the signal bar and `current`: a signal-bar judge point
/// (its close minute and `values` at it) when the signal bar lies before
/// `current`, else `current` unchanged. `values` and `datetimes` must hold
/// `signal_bar_index` in that case.
JudgePoint filter_judge_point(uint64_t signal_bar_index, const JudgePoint& current,
                              std::span<const double> values,
                              std::span<const std::string> datetimes, const IntrabarData* intrabar);
JudgePoint filter_judge_point(uint64_t signal_bar_index, const JudgePoint& current,
                              std::span<const double> values,
                              std::span<const MinuteLabel> datetimes, const IntrabarData* intrabar);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
