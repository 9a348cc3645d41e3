#pragma once
// local.db: the SQLite file that keeps everything that is not market data.
// Every operation takes the open connection from its caller, who holds the
// application's database mutex for the whole call; nothing here locks.
// Failures are error values with SQLite's message or a Japanese text; a record
// that does not exist is answered with nothing or false.
//
// This header holds the connection and what opens and shapes the file; the
// operations are in parts beside it, in local_db/, one a purpose:
//   store.hpp           settings, presets, the backtest history, times
//   trading_days.hpp    the trading-day table
//   bar_sources.hpp     bar provenance and import batches
//   imported_files.hpp  the imported-file ledger
//   chart_tags.hpp      chart tags and their targets
//   tag_assignments.hpp what attaches tags to targets
//   tag_folds.hpp       the tag lists
//   tag_search.hpp      the tag search
//   tag_rules.hpp       the tagging rules
//   trade_journals.hpp  the trade journals

#include <cstdint>
#include <filesystem>
#include <memory>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::ErrorKind;
using zu225_vavivavu::platform::result::Result;

namespace sql {
struct ConnectionState;
class Statement;
}

/// An open connection with its statement cache. Used by one thread at a time.
/// Destroying it closes the file and rolls back a transaction still open.
class Connection {
 public:
  explicit Connection(std::unique_ptr<sql::ConnectionState> state);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  sql::ConnectionState& state() { return *state_; }

 private:
  std::unique_ptr<sql::ConnectionState> state_;
};

// ---------------------------------------------------------------------------
// Opening and shape

/// Opens (creating it when missing) the database at `path` and brings it to
/// the current shape: shape checks of trading_days and chart_tag_rules, the
/// schema and its view, the one-time de-duplication of tag assignments, the
/// imported-file ledger and the trade journals, topped up to five. Running it
/// again on a current file changes no row.
Result<Connection> init_db(const std::filesystem::path& path);

/// A consistent copy of the whole database into the new file `target`
/// ("VACUUM INTO"); fails when `target` exists.
Result<void> vacuum_into(Connection& conn, const std::filesystem::path& target);
/// Replaces the connection's whole main database by the database file
/// `source`, through SQLite's online backup in the restoring direction.
Result<void> restore_from_file(Connection& conn, const std::filesystem::path& source);

/// Drops trading_days when one of its expected columns is missing (extra
/// columns do not matter); the schema step creates it again empty.
Result<void> drop_trading_days_if_schema_changed(Connection& conn);
/// Moves a chart_tag_rules of another layout aside as
/// chart_tag_rules_stale_<unix seconds>, rows kept; the schema step creates a
/// new empty one.
Result<void> drop_chart_tag_rules_if_schema_changed(Connection& conn);
/// Adds journals named "売買記録 N" (N = 1, 2, …, skipping names in use, ASCII
/// case ignored) until there are five, all or none, in one "BEGIN IMMEDIATE"
/// transaction.
Result<void> ensure_trade_journal_slots(Connection& conn);

/// The tables whose rows tell that the program has been used before.
enum class UsageTable { BacktestHistory, SavedStrategies, DataBatches, BarSources };
/// The rows of one of them.
Result<int64_t> count_usage_rows(Connection& conn, UsageTable table);
/// Whether the file has the table at all.
Result<bool> has_usage_table(Connection& conn, UsageTable table);

}  // namespace kovalin::local_db
