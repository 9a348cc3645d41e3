#pragma once
// What a list of trades adds up to: the figures a strategy is judged by, the
// equity curve and the figures of each unit of a split position; the minute
// and second keys of trade times; and the projection of overlapping trades
// onto one open position at a time.
//
// Everything here is a pure function of its arguments, safe to call from any
// number of threads at once. The figures are those of the result records
// (models/backtest/result.hpp): these are the names the pipeline calls them
// by, and they run the records' own computation, so there is one set of rules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"

namespace zu225_vavivavu::engine::stats {

using models::backtest::DropReason;
using models::backtest::TradeDetail;
using models::backtest::TradeStatistics;
using models::backtest::UnitStatistics;

// ---------------------------------------------------------------------------
// Figures

/// The figures of the trades' `profit` values in list order; the order sets
/// the drawdown and the runs, so pass the trades in the order they are shown.
TradeStatistics calc_statistics(std::span<const TradeDetail> trades);

/// The figures of profits taken in order, in one pass. No profits give all
/// eighteen figures zero.
TradeStatistics calc_statistics_from_profits(std::span<const double> profits);

/// calc_statistics_from_profits() of profits added one at a time, for a
/// pass that meets them among other work.
using models::backtest::StatisticsPass;

/// Element i is the sum of the profits of trades 0 to i: one point per trade,
/// no leading zero.
std::vector<double> calc_equity_curve(std::span<const TradeDetail> trades);

/// One row per unit from 0 to `unit_count` - 1, counting the unit exits whose
/// index is below the count; none for a count of 0 or 1, or when no trade
/// carries unit results. A unit without exits has zeros and an empty
/// `primary_exit_reason`.
std::optional<std::vector<UnitStatistics>> calc_unit_statistics(std::span<const TradeDetail> trades,
                                                                uint64_t unit_count);

// ---------------------------------------------------------------------------
// Time keys

/// The digits of `text` read as one number, every other byte skipped, with
/// the seconds dropped when there are more than twelve digits: YYYYMMDDhhmm
/// for "2024-03-05 09:31" and "2024-03-05T09:31:59", 20240305 for a bare
/// date, 0 for an empty text. More than 18 digits give a meaningless key.
int64_t parse_datetime_key(std::string_view text);

/// The digits of `text` read as one number, seconds kept: YYYYMMDDhhmmss
/// for "2024-03-05 09:31:59", YYYYMMDDhhmm for "2024-03-05 09:31".
int64_t datetime_digits(std::string_view text);

/// parse_datetime_key() of a text whose datetime_digits() are `digits`.
int64_t minute_key_of_digits(int64_t digits);

/// The entry time of `trade` to the second, YYYYMMDDhhmmss: its
/// `entry_datetime_i14` when present, else the entry minute of
/// `entry_datetime` with seconds 00 (0 for an empty text).
int64_t journal_entry_second(const TradeDetail& trade);

// ---------------------------------------------------------------------------
// Single-position projection

/// A trade the projection left out.
struct ProjectionDrop {
  std::optional<uint64_t> source_signal_index{};
  std::string direction;
  std::string entry_datetime;
  std::string entry_bar_datetime;
  /// The `entry_datetime` of the trade holding the position, for PositionHeld.
  std::optional<std::string> blocked_by{};
  DropReason drop_reason = DropReason::DuplicateParentSide;

  friend bool operator==(const ProjectionDrop&, const ProjectionDrop&) = default;
};

/// What the projection reads of one trade, with every text it compares
/// turned into a number once: a run that builds compact trades fills these
/// without writing a text.
struct ProjectionKey {
  /// parse_datetime_key() of `entry_datetime` and of `exit_datetime`.
  int64_t entry_minute = 0;
  int64_t exit_minute = 0;
  /// journal_entry_second() of the trade, and the digits of its
  /// `exit_datetime` (seconds kept), for the order by second.
  int64_t entry_second = 0;
  int64_t exit_digits = 0;
  std::optional<int64_t> entry_datetime_i14{};
  /// Equal for two trades exactly when their `entry_bar_datetime` texts are
  /// equal, and one exit bar equal to an entry bar exactly when the labels are.
  int64_t entry_bar = 0;
  int64_t exit_bar = 0;
  /// `entry_datetime` and `exit_datetime` as numbers of one table: an exit
  /// time equals an entry time exactly when the texts are equal.
  int64_t entry_time = 0;
  int64_t exit_time = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  std::optional<uint64_t> source_signal_index{};
  /// The exit reasons the takeover within an exit minute tells apart.
  enum class Exit : uint8_t { Other, Target, StopLoss, SignalBarStop };
  Exit exit = Exit::Other;
  /// The `direction` text as a number: kLong for "long", kShort for
  /// "short", another number for each other text.
  static constexpr uint32_t kLong = 0;
  static constexpr uint32_t kShort = 1;
  uint32_t direction = kLong;
  /// `entry_on_open` true, and `entry_fill_kind` "intrabar_break".
  bool entry_on_open = false;
  bool intrabar_break_entry = false;
};

/// The exit kind of an `exit_reason` text.
ProjectionKey::Exit projection_exit_of(std::string_view exit_reason);

/// The keys of `trades`, in order; bar, time and direction texts are told
/// apart by tables of the texts met, so any texts work.
std::vector<ProjectionKey> projection_keys_of(std::span<const TradeDetail> trades);

/// A trade the projection left out, by position in the projection's input.
struct KeyDrop {
  size_t pos = 0;
  DropReason drop_reason = DropReason::DuplicateParentSide;
  /// The position of the trade holding the position, for PositionHeld.
  size_t blocked_by = 0;
  friend bool operator==(const KeyDrop&, const KeyDrop&) = default;
};

/// Whether single_position_picks() lets `h`, next in its order, take the
/// position `holder` holds: by second when it was given journal ids
/// (`by_second`), else by minute.
bool takes_position_from(const ProjectionKey& holder, const ProjectionKey& h, bool by_second);

/// single_position_picks() over keys: the positions taken, in order, with
/// each one left out appended to `drops` (may be null) in the order met.
std::vector<size_t> single_position_picks(std::span<const ProjectionKey> keys,
                                          std::vector<KeyDrop>* drops,
                                          std::optional<std::span<const int64_t>> journal_ids);

/// The trades that remain when at most one position is open at a time:
/// copies, in the order taken. `trades` is neither changed nor reordered.
///
/// Trades are taken in order of entry minute (entries on a bar's open first,
/// then the earlier exit), or, when `journal_ids` is given, in order of entry
/// second and then of the journal id of their `source_signal_index` (position
/// in `journal_ids`; a trade without one comes after those with one), equal
/// keys keeping their input order. A trade is left out when one already
/// taken entered on the same entry bar in the same direction, or when the
/// last trade taken still holds the position at its entry. When `drops` is
/// given, each trade left out is appended to it in the order met.
std::vector<TradeDetail> project_single_position_trades_inner(
    std::span<const TradeDetail> trades, std::vector<ProjectionDrop>* drops,
    std::optional<std::span<const int64_t>> journal_ids);

/// The same projection as the positions in `trades` of the trades it takes,
/// in its order, for a caller that moves them out instead of copying.
std::vector<size_t> single_position_picks(std::span<const TradeDetail> trades,
                                          std::vector<ProjectionDrop>* drops,
                                          std::optional<std::span<const int64_t>> journal_ids);

/// The projection by entry minute, recording nothing of the trades left out.
std::vector<TradeDetail> project_single_position_trades(std::span<const TradeDetail> trades);

/// The projection by entry minute, appending the trades left out to `drops`.
std::vector<TradeDetail> project_single_position_trades_with_drops(
    std::span<const TradeDetail> trades, std::vector<ProjectionDrop>& drops);

/// The projection by entry second and journal id, for runs that check a
/// trade journal; see project_single_position_trades_inner.
std::vector<TradeDetail> project_single_position_trades_journal(
    std::span<const TradeDetail> trades, std::span<const int64_t> journal_ids,
    std::vector<ProjectionDrop>* drops = nullptr);

}  // namespace zu225_vavivavu::engine::stats
