#pragma once
// Trade journals: the named journals (at least five, topped up at start, never
// deleted) and their rows. Times are UTC RFC 3339 with "+00:00" (now_iso);
// row times are the user's Japan-time input texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::journal::JournalRow;

/// One journal as listed; members in ascending key order.
struct TradeJournalSummary {
  std::string created_at;
  int64_t id = 0;
  std::string name;
  int64_t row_count = 0;
  std::string search_range;
  std::string updated_at;

  friend bool operator==(const TradeJournalSummary&, const TradeJournalSummary&) = default;
};

/// One stored row as read back.
struct TradeJournalRowRecord {
  int64_t id = 0;
  int64_t journal_id = 0;
  std::string direction;
  std::string entry_input;
  double entry_price = 0;
  std::optional<std::string> exit_input;
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;

  /// The stored values as typed input, for validate_row().
  zu225_vavivavu::journal::RowInput to_input() const;

  friend bool operator==(const TradeJournalRowRecord&, const TradeJournalRowRecord&) = default;
};

/// The texts of update_trade_journal()'s refusals, as the page shows them.
inline constexpr std::string_view kTradeJournalNotFound = "売買記録が見つかりません";
inline constexpr std::string_view kTradeJournalNameTaken = "同じ名前の売買記録があります";

inline constexpr size_t kMaxJournalNameChars = 20;

/// Ascending id, each with its number of rows.
Result<std::vector<TradeJournalSummary>> list_trade_journals(Connection& conn);
Result<std::optional<std::string>> trade_journal_name(Connection& conn, int64_t journal_id);
Result<std::optional<std::string>> trade_journal_search_range(Connection& conn, int64_t journal_id);
Result<bool> trade_journal_exists(Connection& conn, int64_t journal_id);
/// `updated_at` becomes now; an id without a journal changes nothing.
Result<void> touch_trade_journal(Connection& conn, int64_t journal_id);
/// Sets the given name and range (and `updated_at`) in one statement. Changes
/// nothing and fails NotFound when no journal has the id, Conflict when another
/// journal bears the name in other ASCII case.
Result<void> update_trade_journal(Connection& conn, int64_t journal_id,
                                  std::optional<std::string_view> name,
                                  std::optional<std::string_view> search_range);
/// Ascending row id. A price of another storage class than REAL or INTEGER,
/// or a NULL where none belongs, fails the listing.
Result<std::vector<TradeJournalRowRecord>> list_trade_journal_rows(Connection& conn,
                                                                   int64_t journal_id);
/// The new row's id; "売買記録が見つかりません（id=N）" when the journal does
/// not exist. Insert and touch are two statements, no transaction.
Result<int64_t> insert_trade_journal_row(Connection& conn, int64_t journal_id, const JournalRow& row);
/// False when no row has the id. Update and touch are two statements.
Result<bool> update_trade_journal_row(Connection& conn, int64_t row_id, const JournalRow& row);
/// In one transaction; touches the journals of the deleted rows. Returns the
/// number deleted (ids without a row and repeats add nothing).
Result<int64_t> delete_trade_journal_rows(Connection& conn, std::span<const int64_t> row_ids);
/// The rows appended (after deleting the journal's rows, with `replace`) in
/// one transaction sharing one `created_at`; their new ids in order.
Result<std::vector<int64_t>> import_trade_journal_rows(Connection& conn, int64_t journal_id,
                                                       std::span<const JournalRow> rows,
                                                       bool replace);
/// Trimmed of Unicode white space; refused when empty, longer than 20
/// characters or holding a control character.
Result<std::string> normalize_trade_journal_name(std::string_view raw);

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::TradeJournalSummary> {
  using T = kovalin::local_db::TradeJournalSummary;
  static constexpr std::string_view name = "TradeJournalSummary";
  static constexpr auto fields = json::fields(
      json::required("created_at", &T::created_at), json::required("id", &T::id),
      json::required("name", &T::name), json::required("row_count", &T::row_count),
      json::required("search_range", &T::search_range),
      json::required("updated_at", &T::updated_at));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::TradeJournalSummary>;

}  // namespace zu225_vavivavu::platform::json
