#pragma once
// Rules of the CSV import that need no files or database: when a scheduled
// pass is due, when the next one is planned and which file names in the
// watched folder are picked up (Japan time without a zone); whether new
// 1-minute bars continue the stored series the way the market trades (bar
// times as UTC seconds since 1970); and how a timeframe cache follows a
// change at the end of the 1-minute series.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::import_rules {

using platform::civil_time::DateTime;

/// (hour 0..23, minute 0..59).
using HourMinute = std::pair<uint32_t, uint32_t>;

/// What the due decision looks at; an absent time is one not in use.
struct ImportSchedule {
  std::optional<HourMinute> time1;
  std::optional<HourMinute> time2;
  bool on_startup = false;
};

enum class DueTrigger { Startup, Daily };

/// "H:M": each part trimmed of white space, decimal digits optionally led by
/// one "+"; nothing for anything else or a time outside 00:00..23:59.
std::optional<HourMinute> parse_hhmm(std::string_view text);

/// The first two pieces of a comma-separated list that parse_hhmm accepts.
std::pair<std::optional<HourMinute>, std::optional<HourMinute>> parse_times(std::string_view text);

/// The earliest of the given times strictly after `now`'s time of day today,
/// else tomorrow; nothing without a valid time.
std::optional<DateTime> next_run_at(const DateTime& now, const std::optional<HourMinute>& t1,
                                    const std::optional<HourMinute>& t2);

/// Startup while the start-up pass has not been started and the schedule asks
/// for it; else Daily when the latest slot (today's or yesterday's) not later
/// than `now` lies after the last full pass (or after `started_at` when none
/// is stored); else nothing.
std::optional<DueTrigger> due_now(const DateTime& now, const ImportSchedule& schedule,
                                  const std::optional<DateTime>& last_run,
                                  const DateTime& started_at, bool startup_done);

/// A ".csv" name (extension in any letter case) whose stem begins with
/// `prefix`, letter case kept; an empty prefix takes every CSV name.
bool matches_watch_name(std::string_view file_name, std::string_view prefix);

// --- Tail rules -------------------------------------------------------------
//
// A time's minute of day is the minute of ((t + offset) mod 86,400), 0..1439;
// its quarter slot that minute / 15, 0..95. Every caller passes the Japan
// offset 32,400. Differences and sums of times saturate at the int64 limits.
// Price steps are in sen (1/100 yen).

using market_data::OhlcBar;

inline constexpr size_t kQuarterSlots = 96;

/// One usual jump from the last bar of a session to the first of the next.
struct SessionBreak {
  int64_t gap_secs = 0;
  uint32_t from_minute = 0;
  uint32_t to_minute = 0;
  friend bool operator==(const SessionBreak&, const SessionBreak&) = default;
};

/// What the stored history says is a normal jump between bar times.
struct NormalShape {
  /// Breaks seen often enough, in order of first appearance.
  std::vector<SessionBreak> breaks;
  /// Per quarter slot of the earlier bar, the longest usual in-session gap
  /// in seconds: 0 for none, else a multiple of 60 from 120 to 3,600.
  std::array<int64_t, kQuarterSlots> max_gap{};

  /// `shape` with max_gap raised where `times` (ascending) show a gap of one
  /// whole-minute length from 2 to 60 minutes at least max(min_count, 1)
  /// times in a slot: every such gap up to the longest becomes usual there.
  static NormalShape learn_gaps(NormalShape shape, std::span<const int64_t> times, int64_t offset,
                                size_t min_count);
  /// The next minute, a learned break, or a whole-minute gap within the
  /// slot's max_gap.
  bool allows(int64_t prev, int64_t next, int64_t offset) const;
};

/// The breaks among (previous session end, next session start) pairs, each
/// (gap, from minute, to minute) seen at least max(min_count, 1) times, in
/// order of first appearance. Pairs that do not move forward are skipped.
std::vector<SessionBreak> session_breaks_from_history(
    std::span<const std::pair<int64_t, int64_t>> pairs, int64_t offset, size_t min_count);

using Jump = std::pair<int64_t, int64_t>;

/// The first (prev, next) pair that `shape` does not allow, walking `times`
/// in order; the pair (prev, times[0]) is checked only with `has_prev`.
std::optional<Jump> first_bad_jump(const NormalShape& shape, bool has_prev, int64_t prev,
                                   std::span<const int64_t> times, int64_t offset);
/// Every such pair, in order.
std::vector<Jump> all_bad_jumps(const NormalShape& shape, bool has_prev, int64_t prev,
                                std::span<const int64_t> times, int64_t offset);

/// The next minute or one of `breaks`; no in-session gap counts.
bool jump_is_market_closure(std::span<const SessionBreak> breaks, int64_t prev, int64_t next,
                            int64_t offset);

/// The minutes of day (0..1439) found at least max(min_count, 1) times among
/// `end_minutes`, ascending. The last entry is the session still running and
/// is not counted; fewer than two entries give none.
std::vector<uint32_t> close_minutes_from_session_ends(std::span<const uint32_t> end_minutes,
                                                      size_t min_count);

/// How many leading bars of a file are complete at `now`: only the last bar
/// (at `times.back()`) may still be forming, and it is complete two minutes
/// after its start, or at its start when it falls on one of `close_minutes`.
size_t settled_len(std::span<const int64_t> times, int64_t now,
                   std::span<const uint32_t> close_minutes, int64_t offset);

/// Open, high, low and close each within `tolerance` of the larger
/// magnitude of the two (equal when both are 0). Time and volume are not
/// compared; a price without a double makes the bars not near.
bool bars_are_near(const OhlcBar& a, const OhlcBar& b, double tolerance);

/// How a file's bars relate to the loaded tail.
struct NothingNew {
  friend bool operator==(const NothingNew&, const NothingNew&) = default;
};
struct Continue {
  /// The file's first bar after the loaded last bar, or the file's bar
  /// count when only the loaded last bar is to be rewritten.
  size_t start = 0;
  /// The file's bar at the loaded last bar's time differs from it.
  bool fix_last = false;
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct NoOverlap {
  friend bool operator==(const NoOverlap&, const NoOverlap&) = default;
};
struct Mismatch {
  size_t count = 0;
  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};
using TailClass = std::variant<NothingNew, Continue, NoOverlap, Mismatch>;

/// Compares the file's bars (`file`, ascending) with the last `depth` bars
/// of `loaded` (oldest first), matched backwards from the file's bar at the
/// loaded last bar's time. The loaded last bar may differ (it may have been
/// saved while still forming); earlier bars must agree exactly or within
/// 0.2 %, and a differing time is a mismatch.
TailClass classify_tail(std::span<const OhlcBar> loaded, std::span<const OhlcBar> file,
                        size_t depth);

/// The price step in sen that divides at least 99 % of the non-zero price
/// moves of about 20,000 sampled bars, trying 100 yen down to 0.1 yen; none
/// with fewer than 1,000 moves, prices that do not fit or no such step.
std::optional<int64_t> price_step_sen(std::span<const OhlcBar> bars);

/// The step in yen without a unit: "5" for 500, "2.5" for 250, "0.1" for 10.
std::string step_text(int64_t step_sen);

/// Days from `from` to `to`, 0 when `to` is not later.
double gap_days(int64_t from, int64_t to);

/// `t` moved `n` minutes earlier.
DateTime minutes_before(const DateTime& t, int64_t n);

// --- Timeframe tail splice --------------------------------------------------

/// The stored parent bars are what the 1-minute bars give.
struct Unchanged {
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
/// Keep stored[0, from) and put `bars` after it (`from` may be the stored
/// length: then `bars` are appended).
struct Splice {
  std::vector<OhlcBar> bars;
  size_t from = 0;
  friend bool operator==(const Splice&, const Splice&) = default;
};
/// No safe splice: the whole series must be rebuilt.
struct NotPossible {
  friend bool operator==(const NotPossible&, const NotPossible&) = default;
};
using TfSplice = std::variant<Unchanged, Splice, NotPossible>;

/// How the parent-bar series `stored` of timeframe `minutes` follows
/// `bars_1m` (both ascending). Anchored: every stored bar from the last one
/// starting at or before `anchor_ts` (UTC seconds) is rebuilt from the
/// 1-minute bars. Check mode (`anchored` false, `anchor_ts` unread): the
/// last eight stored bars are rebuilt and must come out unchanged; parent
/// bars beyond the stored end are appended. Relies on aggregate_bars()
/// building from a suffix starting at a parent bar's first minute what it
/// builds from the whole series.
TfSplice splice_tf_tail(std::span<const OhlcBar> stored, std::span<const OhlcBar> bars_1m,
                        uint32_t minutes, bool anchored, int64_t anchor_ts);

/// The spliced series for a Splice; nothing for the other results.
std::optional<std::vector<OhlcBar>> apply_tf_splice(std::span<const OhlcBar> stored,
                                                    TfSplice splice);

}  // namespace zu225_vavivavu::models::import_rules
