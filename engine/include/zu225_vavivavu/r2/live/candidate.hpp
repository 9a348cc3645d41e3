#pragma once
// The live engine's decisions, one closed second, one parent close or one
// session boundary at a time: whether the first unit of the open position
// exits, and whether a triggered entry may be taken. Every function is pure;
// the engine owns the state and acts on what they return.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::live::candidate {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
using runtime::position::ActivePosition;
using types::ExitCheckerSnapshot;
using types::ObservedSignal;
using types::R2Direction;

/// An entry waiting for its trigger price.
struct PendingEntryCandidate {
  ObservedSignal signal{};
  /// Dropped once a second or a parent close reaches this time.
  std::optional<int64_t> expires_at{};
  /// Becomes the entry's fill kind ("intrabar_break").
  std::string signal_kind;
  std::string signal_id;
  std::string strategy_id;
  double trigger_price = 0.0;
  uint64_t unit_index = 0;
  uint64_t parent_index = 0;
  int64_t parent_time = 0;
  uint32_t strategy_revision = 0;
  uint32_t quantity = 1;
  R2Direction direction = R2Direction::Long;
  /// A paper fill opens a position only when set.
  bool fill_enabled = false;

  friend bool operator==(const PendingEntryCandidate&, const PendingEntryCandidate&) = default;
};

/// A pending candidate whose trigger a second reached.
struct CandidateHit {
  std::optional<uint64_t> source_signal_index{};
  ObservedSignal signal{};
  /// The signal's kind number (entry_family_text).
  uint8_t entry_family = 0;
  std::string signal_id;
  std::string signal_kind;
  double trigger_price = 0.0;
  int64_t hit_datetime_i14 = 0;
  uint64_t unit_index = 0;
  int64_t entry_bar_index = 0;
  R2Direction direction = R2Direction::Long;
  bool fill_enabled = false;

  friend bool operator==(const CandidateHit&, const CandidateHit&) = default;
};

/// "hlband_breakout", "peakbottom_breakout", "ir_breakout", "candle_break",
/// "hlband_pullback", "ir_pullback" or "pb_pullback"; empty past 6.
std::string_view entry_family_text(uint8_t family);

/// An exit decided for the first unit of the position.
struct ExitHit {
  std::string exit_reason;
  /// "r2-live-trade-{entry time}-{unit}".
  std::string position_trade_id;
  std::string correlation_id;
  std::string strategy_id;
  uint64_t unit_index = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  int64_t exit_datetime_i14 = 0;
  uint32_t strategy_revision = 0;
  /// The position's side.
  R2Direction direction = R2Direction::Long;
  bool exit_on_open = false;
  bool target_reached = false;

  friend bool operator==(const ExitHit&, const ExitHit&) = default;
};

/// The identity an exit hit is stamped with.
struct HitStamp {
  std::string correlation_id;
  std::string strategy_id;
  uint32_t strategy_revision = 0;
};

/// A triggered entry, as the re-entry rules see it.
struct ReentryCandidate {
  double trigger_price = 0.0;
  int64_t datetime_i14 = 0;
  int64_t current_parent_time = 0;
  std::string signal_kind;
  R2Direction direction = R2Direction::Long;
};

/// The last exit, as the re-entry rules see it.
struct LastExitInfo {
  std::string exit_reason;
  double exit_price = 0.0;
  int64_t datetime_i14 = 0;
  int64_t current_parent_time = 0;
  R2Direction direction = R2Direction::Long;
};

namespace judge {
/// The session exit is not conditional.
struct NotApplicable {
  friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
/// The position is kept, or there is nothing to judge by.
struct NoExit {
  friend bool operator==(const NoExit&, const NoExit&) = default;
};
struct ExitNow {
  ExitHit hit;
  friend bool operator==(const ExitNow&, const ExitNow&) = default;
};
struct ExitAtNextSessionOpen {
  int64_t session_end_datetime_i14 = 0;
  bool is_day = false;
  friend bool operator==(const ExitAtNextSessionOpen&, const ExitAtNextSessionOpen&) = default;
};
}  // namespace judge

using SessionEndJudge =
    std::variant<judge::NotApplicable, judge::NoExit, judge::ExitNow, judge::ExitAtNextSessionOpen>;

/// The second as a bar: its Japan time 9 hours earlier (1970-01-01 00:00:00
/// UTC when `datetime_i` names no real time), exact-decimal prices (0 where
/// none exists), volume 0. Allocates nothing.
OhlcBar bar1s_to_ohlc(const Bar1s& bar);

/// Whether the per-second watcher acts on a checker exit of this reason:
/// "target", "trailing", "stop_loss", "time_of_day" or "signal_bar_stop".
bool is_second_exit_reason(std::string_view reason);

/// The first unit's exit checker over one second. Nothing at all (no hit,
/// no snapshot) without an open first unit or for a second at or before the
/// entry second; otherwise always the updated snapshot, and a hit for a
/// "target", "trailing", "stop_loss", "time_of_day" or "signal_bar_stop"
/// exit, or "hlband_reverse" where the second breaks `exit_band` (the band
/// level the position watches in this parent, if any); other reasons belong
/// to the parent-close and session watchers.
std::pair<std::optional<ExitHit>, std::optional<ExitCheckerSnapshot>> evaluate_exit_hit(
    const std::optional<ActivePosition>& position, const Bar1s& bar, const HitStamp& stamp,
    const std::optional<double>& exit_band = std::nullopt);

/// A deferred session exit at the next open ("next_open_day" after a day
/// session, else "next_open_night"), once `open_time` reaches `not_before`.
std::optional<ExitHit> evaluate_next_open_hit(const std::optional<ActivePosition>& position,
                                              bool ended_day_session, int64_t not_before,
                                              int64_t open_time, double open_price,
                                              const HitStamp& stamp);

/// The unconditional session exit of a session whose switch is on.
std::optional<ExitHit> evaluate_session_end_hit(const std::optional<ActivePosition>& position,
                                                const models::strategy_json::StrategySpec& spec,
                                                int64_t end_time, double end_price, bool is_day,
                                                const HitStamp& stamp);

/// The conditional session exit: the position's gain at the judge price
/// (`judge_price` for "1bar_before", the session-end price otherwise)
/// against the condition.
SessionEndJudge evaluate_session_end_with_judge_hit(
    const std::optional<ActivePosition>& position, const models::strategy_json::StrategySpec& spec,
    int64_t end_time, double end_price, bool is_day, const HitStamp& stamp,
    std::optional<double> judge_price);

/// An opposite signal closes the position at the parent's open when the
/// open is already beyond its break price, else at the break price when the
/// parent reached it.
std::optional<ExitHit> evaluate_reverse_hit_on_parent_close(
    const std::optional<ActivePosition>& position, const ObservedSignal& signal,
    const OhlcBar& parent, int64_t parent_time, const HitStamp& stamp);

/// "time_expire" at the parent's close once `bars_held` (not 0) reaches the
/// limit.
std::optional<ExitHit> evaluate_time_expire_hit_on_parent_close(
    uint32_t bars_held, bool limit_present, uint32_t limit,
    const std::optional<ActivePosition>& position, const OhlcBar& parent, int64_t parent_time,
    const HitStamp& stamp);

/// One entry per direction and parent, except the re-entries the same-parent
/// rescue lets through after an opposite exit.
bool should_accept_entry_intent(R2Direction direction,
                                const std::optional<ReentryCandidate>& candidate,
                                uint8_t long_count, uint8_t short_count,
                                const std::optional<LastExitInfo>& last_exit);

}  // namespace zu225_vavivavu::r2::live::candidate
