#pragma once
// Bar provenance and import batches. Bar times are UTC seconds, the numbers
// the bar files store.
//
// Apart, in bar_sources::, the reads whose cost matters at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

inline constexpr std::string_view kSourceOfficial = "official";
inline constexpr std::string_view kSourceUser = "user";
/// Summary label of official bars before the warm-up cut; never stored.
inline constexpr std::string_view kSourceOfficialWarmup = "official_warmup";

/// One bar_sources row.
struct BarSourceRow {
  int64_t datetime_i = 0;
  std::string source;
  std::string batch_id;

  friend bool operator==(const BarSourceRow&, const BarSourceRow&) = default;
};

/// One data_batches row.
struct DataBatch {
  std::string id;
  std::string source;
  std::string label;
  /// As the writer gives them (Japan time "%Y-%m-%d %H:%M").
  std::string start_datetime;
  std::string end_datetime;
  int64_t bar_count = 0;
  /// As the writer gives it (UTC "%Y-%m-%d %H:%M:%S"); listings sort by it as text.
  std::string imported_at;
  std::string notes;

  friend bool operator==(const DataBatch&, const DataBatch&) = default;
};

/// A run of consecutive bars with one source label.
struct SourceRangeSummary {
  std::string source;
  /// Japan time "%Y-%m-%d %H:%M".
  std::string start_datetime;
  std::string end_datetime;
  int64_t bar_count = 0;

  friend bool operator==(const SourceRangeSummary&, const SourceRangeSummary&) = default;
};

/// Writes every row (replacing a row of the same time, source and batch
/// alike) in one transaction; all or nothing.
Result<void> upsert_bar_sources(Connection& conn, std::span<const BarSourceRow> rows);
/// As above, a row for each of `times`, all of one source and batch.
Result<void> upsert_bar_sources(Connection& conn, std::span<const int64_t> times,
                                std::string_view source, std::string_view batch_id);
/// Removes the user's bars and batches, then every ledger row except the
/// "not_1m" verdicts (a failure of that last step is dropped). Each statement
/// commits by itself.
Result<void> delete_user_bar_sources(Connection& conn);
/// Removes provenance of bars later than `ts` and the user batches left
/// without bars, in one transaction. Returns the number of bar rows removed.
Result<int64_t> delete_bar_sources_after(Connection& conn, int64_t ts);
/// Removes provenance of bars from..to inclusive, then every batch left
/// without bars. Each statement commits by itself.
Result<void> delete_bar_sources_in_range(Connection& conn, int64_t from, int64_t to);
/// Removes every provenance row, in one statement; returns the rows removed.
/// Opens no transaction: inside the caller's, it goes or stays with it.
Result<int64_t> delete_all_bar_sources(Connection& conn);
/// Removes every batch row of either source, as delete_all_bar_sources().
Result<int64_t> delete_all_batches(Connection& conn);
/// Removes the official provenance of bars before `ts`; user rows stay.
/// Returns the rows removed. Opens no transaction.
Result<int64_t> delete_official_bar_sources_before(Connection& conn, int64_t ts);

/// The source of each given bar that has a row; the times must be distinct
/// (a repeated one fails the call). One temporary-table join.
Result<std::unordered_map<int64_t, std::string>> get_bar_sources_bulk(
    Connection& conn, std::span<const int64_t> timestamps);
/// The rows of the given times, in the given order, repeated as often as a
/// time is given; times without a row add nothing.
Result<std::vector<BarSourceRow>> get_bar_source_rows(Connection& conn,
                                                      std::span<const int64_t> timestamps);
Result<std::optional<int64_t>> last_official_ts(Connection& conn);
Result<int64_t> count_bar_sources(Connection& conn);
Result<int64_t> count_user_bar_sources(Connection& conn);
/// Rows of bars before `ts`, of either source.
Result<int64_t> count_bar_sources_before(Connection& conn, int64_t ts);
/// The batch of the earliest official bar; nothing when no bar is official.
Result<std::optional<std::string>> first_official_batch_id(Connection& conn);
/// User bars from..to inclusive.
Result<int64_t> count_user_bars_in_range(Connection& conn, int64_t from, int64_t to);
/// (smallest, largest) bar time; nothing for an empty table.
Result<std::optional<std::pair<int64_t, int64_t>>> bar_sources_minmax(Connection& conn);
/// Ascending. A row that cannot be read is left out; a failure while reading
/// the rows fails the call, since callers delete exactly the listed bars.
Result<std::vector<int64_t>> get_user_bar_timestamps(Connection& conn);
Result<std::vector<int64_t>> get_batch_bar_timestamps(Connection& conn, std::string_view batch_id);
/// The series as runs of sources in time order; official bars before
/// `warmup_cut` are labelled "official_warmup".
Result<std::vector<SourceRangeSummary>> get_source_summary(Connection& conn,
                                                           std::optional<int64_t> warmup_cut);

/// Fails on an id already present or a source other than "official"/"user".
Result<void> insert_batch(Connection& conn, const DataBatch& batch);
/// Newest imported_at first. A row that cannot be read is left out.
Result<std::vector<DataBatch>> list_batches(Connection& conn);
Result<std::optional<DataBatch>> get_batch(Connection& conn, std::string_view id);
/// The id of the newest official batch a data pack brought (its id starts
/// "provider_update_"), newest by imported_at; nothing when there is none.
Result<std::optional<std::string>> newest_pack_batch_id(Connection& conn);
/// The latest end_datetime of the official batches; nothing when there is none.
Result<std::optional<std::string>> newest_official_batch_end(Connection& conn);
/// Removes the batch's bars, its row and the ledger rows naming it (a failure
/// of that last step is dropped). Each statement commits by itself.
Result<void> delete_batch(Connection& conn, std::string_view id);

}  // namespace kovalin::local_db

namespace kovalin::local_db::bar_sources {

/// What bar_sources_minmax() asks. SQLite finds a lone MIN or MAX of the key
/// at one end of the table but reads every row for both in one SELECT: each
/// has a subquery of its own, so that the start-up check costs two searches
/// instead of a scan of millions of rows.
inline constexpr std::string_view kMinMaxQuery =
    "SELECT (SELECT MIN(datetime_i) FROM bar_sources), (SELECT MAX(datetime_i) FROM bar_sources)";

/// The table's row count with what tells whether it still holds: counting
/// reads the whole narrow index (tens of milliseconds for millions of rows),
/// so a second check on the same connection takes it over unless a row may
/// have changed since.
struct Count {
  int64_t rows = 0;
  /// The rows this connection had inserted, changed or deleted, in any
  /// table, and the database's data version (moved by every commit of
  /// another connection), both read at the count.
  int64_t own_changes = 0;
  int64_t data_version = 0;
};

/// "SELECT COUNT(*) FROM bar_sources" with the counters beside it.
Result<Count> count(Connection& conn);
/// The rows of `seen` (a count on this same connection) when nothing can
/// have changed a row since; otherwise the table counted anew.
Result<int64_t> rows_now(Connection& conn, const Count& seen);

}  // namespace kovalin::local_db::bar_sources

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::DataBatch> {
  using T = kovalin::local_db::DataBatch;
  static constexpr std::string_view name = "DataBatch";
  static constexpr auto fields = json::fields(
      json::required("id", &T::id), json::required("source", &T::source),
      json::required("label", &T::label), json::required("start_datetime", &T::start_datetime),
      json::required("end_datetime", &T::end_datetime), json::required("bar_count", &T::bar_count),
      json::required("imported_at", &T::imported_at), json::required("notes", &T::notes));
};

template <>
struct Record<kovalin::local_db::SourceRangeSummary> {
  using T = kovalin::local_db::SourceRangeSummary;
  static constexpr std::string_view name = "SourceRangeSummary";
  static constexpr auto fields = json::fields(
      json::required("source", &T::source), json::required("start_datetime", &T::start_datetime),
      json::required("end_datetime", &T::end_datetime), json::required("bar_count", &T::bar_count));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::DataBatch>;
extern template struct Compiled<kovalin::local_db::SourceRangeSummary>;

}  // namespace zu225_vavivavu::platform::json
