#pragma once
// The trade-journal routes of the local API and the journal's part in runs:
// journals and their rows, the fills found in the bars, the journal as a
// backtest-style result, CSV import, and a code-17 run, which verifies the
// strategy against the entries of one journal placed on the bars.
//
// Every failure is a status with {"error": text}. The routes take the one
// database mutex through lock_db(); those that match fills release it before
// they read the market data, which they see through one consistent snapshot.
//
// Log target: "kovalin::trade_journal_api".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "local_db/trade_journals.hpp"
#include "local_db/trading_days.hpp"
#include "local_state.hpp"
#include "server/db_lock.hpp"
#include "server/error_response.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/journal/verify_candidates.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::trade_journal_api {

using local_state::LocalAppState;
using server::Request;
using server::Response;
using zu225_vavivavu::journal::FillResolution;
using zu225_vavivavu::journal::MarketBars;
using zu225_vavivavu::journal::SearchRange;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::backtest::JournalEntries;
namespace json = zu225_vavivavu::platform::json;

/// The error text when a code-17 run names no journal.
inline constexpr std::string_view kNoJournalSelected = "売買記録が選択されていません";
inline constexpr std::string_view kJournalNotFound = local_db::kTradeJournalNotFound;

// ---------------------------------------------------------------------------
// Helpers shared by the routes and the run attachment

/// {"error": message} with the status of `kind`.
Response err(server::ErrorKind kind, std::string_view message);
/// 500 with the underlying error's text.
Response internal(std::string_view error);
/// The shared connection, or 500 "DB ロックエラー: …" once a holder failed
/// inside (until the program restarts).
std::expected<server::DbGuard, Response> lock_db(const LocalAppState& state);
/// The journal's search range ("minute" for a stored text that does not
/// parse); 404 kJournalNotFound, or 500. The caller holds the lock.
std::expected<SearchRange, Response> journal_range(local_db::Connection& conn, int64_t journal_id);

/// The 1-minute series and the visible-start minute of one snapshot.
struct JournalBars {
  std::shared_ptr<const zu225_vavivavu::models::market_data::Bars1mCache> bars_1m;
  std::optional<int64_t> visible_start;
};
JournalBars journal_bars(const LocalAppState& state);
/// journal_bars() with the shared 1-second source, as the matcher sees them.
MarketBars market_bars(const LocalAppState& state);

/// {"datetime_i14", "reason", "status"}.
json::Value fill_json(const FillResolution& fill);
/// 64-bit FNV-1a of the range text and the rows as stored, as 16 lower-case
/// hexadecimal digits: tells whether a result still belongs to the journal's
/// content (the name takes no part).
std::string journal_fingerprint(std::string_view search_range,
                                std::span<const local_db::TradeJournalRowRecord> rows);

// ---------------------------------------------------------------------------
// Journal and row routes. Bodies are checked before the database is touched,
// so a bad body for a missing journal is 400, not 404.

/// A row body: only the six RowInput keys; absent or null members take their
/// defaults. No trimming: validate_row() does that.
zu225_vavivavu::platform::result::Result<zu225_vavivavu::journal::RowInput> row_input_from_json(
    const json::Value& body);

/// GET /api/trade-journals: every journal with its fingerprint, under the
/// lock for the whole request.
Response list_journals_handler(const LocalAppState& state);
/// PUT /api/trade-journals/:id: {"name"?, "search_range"?}.
Response update_journal_handler(const LocalAppState& state, const Request& request);
/// GET /api/trade-journals/:id/rows: the rows with their fills.
Response list_rows_handler(const LocalAppState& state, const Request& request);
/// POST /api/trade-journals/:id/rows.
Response create_row_handler(const LocalAppState& state, const Request& request);
/// PUT /api/trade-journal-rows/:row_id.
Response update_row_handler(const LocalAppState& state, const Request& request);
/// POST /api/trade-journal-rows/delete: {"ids": [...]}.
Response delete_rows_handler(const LocalAppState& state, const Request& request);
/// GET /api/trade-journals/:id/result: the journal as a backtest-style result.
Response result_handler(const LocalAppState& state, const Request& request);

/// The trading day ("YYYY-MM-DD" as stored) whose span holds the minute,
/// over spans sorted by start; nothing in a gap or outside them.
std::optional<std::string> trading_day_of(std::span<const local_db::TradingDaySpan> spans,
                                          int64_t minute);

/// Registers the journal routes in group B.
void add_trade_journal_routes(server::Router& router, const LocalAppState& state);

// ---------------------------------------------------------------------------
// CSV import

struct ImportBody {
  std::string content;
  /// Replace the stored rows instead of appending after them.
  bool replace = false;
  bool include_duplicates = false;
};

/// {"content", "mode"?, "include_duplicates"?} and nothing else.
zu225_vavivavu::platform::result::Result<ImportBody> import_body(const json::Value& body);
/// The duplicate keys of the journal's stored rows that pass validation, in
/// row order, repeats kept.
zu225_vavivavu::platform::result::Result<std::vector<std::string>> existing_keys(
    local_db::Connection& conn, int64_t journal_id);

enum class DuplicateClass { None, File, Existing };
/// One class per line: "existing" when the journal holds the key (never with
/// `replace`), "file" when an earlier accepted record of the text has it.
std::vector<DuplicateClass> classify_duplicates(std::span<const zu225_vavivavu::journal::CsvLine> lines,
                                                std::span<const std::string> existing, bool replace);

/// POST /api/trade-journals/:id/import/preview: every record with its row or
/// refusal, duplicate class, fills and profit flag; writes nothing.
Response import_preview_handler(const LocalAppState& state, const Request& request);
/// POST /api/trade-journals/:id/import: stores the usable records in one
/// transaction, holding the lock from the existence check to the commit.
Response import_handler(const LocalAppState& state, const Request& request);

// ---------------------------------------------------------------------------
// Runs

/// What attaching a journal to a run gives: the outcome, and beside it the
/// journal's summary as recorded, which the backtest answer carries as
/// `journal_verify`.
struct AttachedJournal {
  zu225_vavivavu::journal::VerifyCandidates outcome;
  json::Value summary;
};

/// The first eight ASCII digits of the text as YYYYMMDD (other characters
/// skipped), or nothing with fewer.
std::optional<int64_t> date_key(std::string_view text);

/// Places the rows of the journal `request.journal_id` names on the bars
/// (within `start_date`, `end_date` and `trade_direction`) and sets them as
/// the request's verification candidates. Without `journal_id`: 400
/// kNoJournalSelected. Takes the database lock, so the caller must not hold
/// it.
std::expected<AttachedJournal, server::ErrorResponse> attach_journal_entries(
    const LocalAppState& state, BacktestRequest& request);

}  // namespace kovalin::trade_journal_api
