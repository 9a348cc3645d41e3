#pragma once
// Keeps the trading_days table of local.db in step with the stored session
// rows and the exchange calendar. Every row of a rebuild carries the source
// hash of the inputs it came from, so an unchanged input is noticed by one
// hash and the table is derived and rewritten only when something changed.
// Derivation anomalies are logged, never failures.
//
// The caller holds the database connection's lock for the whole call.
// Log target: "kovalin::trading_days_sync".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::trading_days_sync {

using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::trading_days::TradingDayCalendar;
using zu225_vavivavu::platform::result::Result;

/// Raised whenever the hashed byte stream changes its layout, so that every
/// stored table is rebuilt once.
inline constexpr int kHashLayoutVersion = 1;

inline constexpr std::string_view kReasonNotBuilt =
    "取引日がまだ作られていません（相場データの読み込み待ち、または導出に失敗しました）";
inline constexpr std::string_view kReasonStale =
    "取引日が現在の相場データから作られたものではありません（作り直しに失敗した可能性があります）";

/// Whether the stored table was derived from the current inputs.
struct SyncState {
  /// The source hash of the current session rows and calendar.
  std::string current_hash;
  /// The hash every stored row shares; nothing for an empty table or rows
  /// of several hashes.
  std::optional<std::string> stored_hash;
  int64_t row_count = 0;

  /// Nothing when the table is current, else why it is not, for the user.
  std::optional<std::string_view> reason() const;
};

/// The trading-day calendar of the exchange calendar's two date sets.
TradingDayCalendar calendar();

/// One line per session, "type|start|end|open|close" with the times in UTC
/// seconds and the prices as their decimal texts, sorted by bytes, each
/// followed by a line feed: the form in which sessions enter every digest.
std::string session_stream(std::span<const SessionBoundaryRow> sessions);

/// SHA-256 (lower-case hex) of the layout version, the calendar's digest and
/// the sorted session lines; the order of `sessions` does not matter.
std::string source_hash(std::span<const SessionBoundaryRow> sessions,
                        const TradingDayCalendar& calendar);

/// Reads only.
Result<SyncState> sync_state(local_db::Connection& conn,
                             std::span<const SessionBoundaryRow> sessions);

/// Rebuilds the table unless it holds rows that all carry the current hash.
/// A database error is returned and leaves the previous table in place.
Result<void> sync_trading_days(local_db::Connection& conn,
                               std::span<const SessionBoundaryRow> sessions);

/// Logs where two ways of cutting `bars` (in time order) into sessions would
/// disagree, looking only from position `scan_from` on (the bars before it
/// were looked at before); the line names every bar held.
void log_session_divergence(std::span<const OhlcBar> bars, size_t scan_from = 0);

}  // namespace kovalin::trading_days_sync
