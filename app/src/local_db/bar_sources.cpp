// Where each bar of the series came from, and the batches that brought them.

#include <sqlite3.h>

#include <string>

#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/imported_files.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

namespace {

// list_batches() and get_batch() each append their own FROM clause to this list. batch_from_row()
// reads the columns by position, so one added or moved here has to be added or moved there as
// well. The closing newline keeps "notes" apart from the FROM that follows.
constexpr std::string_view kBatchColumns =
    "SELECT id, source, label, start_datetime, end_datetime, bar_count, imported_at, notes\n";

// Reads the row the statement stands on, so a step must have returned a row first. The two callers
// treat a failure differently: get_batch() passes it on, list_batches() leaves the row out.
Result<DataBatch> batch_from_row(const sql::Statement& stmt) {
  DataBatch b;
  if (auto read = stmt.read(b.id, b.source, b.label, b.start_datetime, b.end_datetime,
                            b.bar_count, b.imported_at, b.notes);
      !read) {
    return fail(std::move(read.error()));
  }
  return b;
}

/// Every bar time the query lists, ascending. A row that does not hold an
/// integer is left out; a failure while stepping fails the whole list, since
/// callers remove exactly the listed bars from the bar file.
Result<std::vector<int64_t>> timestamps(Connection& conn, std::string_view query,
                                        std::initializer_list<sql::Param> params) {
  auto stmt = sql::prepare(conn, query, params);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<int64_t> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (auto ts = stmt->integer(0)) out.push_back(*ts);
  }
  return out;
}

// Meant for aggregates such as MAX, which give one row holding NULL when nothing matches. Whether
// a row was found is not looked at: no row and a NULL both leave `value` empty, and an error is
// kept apart from both.
Result<std::optional<int64_t>> optional_integer(Connection& conn, std::string_view query) {
  std::optional<int64_t> value;
  auto found = sql::query_row(conn, query, {}, value);
  if (!found) return fail(std::move(found.error()));
  return value;
}

/// Column 0 of the first row; nothing for no row or NULL.
Result<std::optional<std::string>> optional_text(Connection& conn, std::string_view query) {
  std::optional<std::string> value;
  auto found = sql::query_row(conn, query, {}, value);
  if (!found) return fail(std::move(found.error()));
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Provenance writes

constexpr std::string_view kUpsertBarSource =
    "INSERT OR REPLACE INTO bar_sources (datetime_i, source, batch_id) VALUES (?1, ?2, ?3)";

// A data pack writes a row for each of a million bars and more: one statement
// for all of them, each row binding only what differs from the last.
Result<void> upsert_bar_sources(Connection& conn, std::span<const BarSourceRow> rows) {
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<void> {
    // Comes before rows[0] is touched. With a deferred begin SQLite takes no write lock until the
    // first write, so an empty call ends without having asked for one.
    if (rows.empty()) return {};
    // The first row binds all three parameters and is run on its own; the loop below therefore
    // starts at index 1.
    auto stmt = sql::prepare(conn, kUpsertBarSource,
                             {rows[0].datetime_i, std::string_view(rows[0].source),
                              std::string_view(rows[0].batch_id)});
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto done = stmt->run(); !done) return fail(std::move(done.error()));
    for (size_t i = 1; i < rows.size(); ++i) {
      const BarSourceRow& r = rows[i];
      const BarSourceRow& last = rows[i - 1];
      // run_with() with one value rebinds ?1 and leaves ?2 and ?3 as the previous run had them.
      // The comparison must therefore be with the row just before, not with the first. For (100,
      // user, A), (160, user, A), (220, user, B), the second row binds 160 alone and the third
      // binds all three again, since its batch differs.
      auto done = r.source == last.source && r.batch_id == last.batch_id
                      ? stmt->run_with({r.datetime_i})
                      : stmt->run_with({r.datetime_i, std::string_view(r.source),
                                        std::string_view(r.batch_id)});
      if (!done) return fail(std::move(done.error()));
    }
    return {};
  });
}

Result<void> upsert_bar_sources(Connection& conn, std::span<const int64_t> times,
                                std::string_view source, std::string_view batch_id) {
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<void> {
    if (times.empty()) return {};
    // Source and batch are the same for the whole call, so they are bound here once, and the loop
    // sends the time alone.
    auto stmt = sql::prepare(conn, kUpsertBarSource, {times[0], source, batch_id});
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto done = stmt->run(); !done) return fail(std::move(done.error()));
    // For a single time subspan(1) is an empty span, and the loop does nothing.
    for (const int64_t ts : times.subspan(1)) {
      if (auto done = stmt->run_with({ts}); !done) return fail(std::move(done.error()));
    }
    return {};
  });
}

// Batches are picked by their own source column, not by whether bars still name them, so a user
// batch that never had a bar goes too. Official rows are not touched in either table.
Result<void> delete_user_bar_sources(Connection& conn) {
  if (auto r = sql::execute(conn, "DELETE FROM bar_sources WHERE source = 'user'"); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = sql::execute(conn, "DELETE FROM data_batches WHERE source = 'user'"); !r) {
    return fail(std::move(r.error()));
  }
  // The bars are gone either way; a ledger left behind only makes the
  // automatic import skip files it could take again.
  (void)delete_imported_files_data_dependent(conn);
  return {};
}

Result<int64_t> delete_bar_sources_after(Connection& conn, int64_t ts) {
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    // Strictly later: the bar at `ts` itself keeps its row.
    auto removed = sql::execute(conn, "DELETE FROM bar_sources WHERE datetime_i > ?1", {ts});
    if (!removed) return fail(std::move(removed.error()));
    // Runs after the bar rows are gone, so the subquery sees what is left. With ts = 1000, a user
    // batch with bars at 900 and 1100 stays because of 900, while one whose single bar was at 1100
    // is removed. Official batches stay even with no bar left.
    auto batches = sql::execute(conn,
                                "DELETE FROM data_batches WHERE source = 'user'\n"
                                "AND id NOT IN (SELECT DISTINCT batch_id FROM bar_sources)");
    if (!batches) return fail(std::move(batches.error()));
    return *removed;
  });
}

Result<void> delete_bar_sources_in_range(Connection& conn, int64_t from, int64_t to) {
  if (auto r = sql::execute(
          conn, "DELETE FROM bar_sources WHERE datetime_i >= ?1 AND datetime_i <= ?2", {from, to});
      !r) {
    return fail(std::move(r.error()));
  }
  // Unlike delete_bar_sources_after(), this has no condition on the source: an official batch
  // without bars goes as well, and so does a batch that was already empty before the call. With
  // from > to no bar matches, but this sweep still runs.
  if (auto r = sql::execute(
          conn,
          "DELETE FROM data_batches WHERE id NOT IN (SELECT DISTINCT batch_id FROM bar_sources)");
      !r) {
    return fail(std::move(r.error()));
  }
  return {};
}

Result<int64_t> delete_all_bar_sources(Connection& conn) {
  return sql::execute(conn, "DELETE FROM bar_sources");
}

Result<int64_t> delete_all_batches(Connection& conn) {
  return sql::execute(conn, "DELETE FROM data_batches");
}

// Touches bar rows alone. A batch whose last bar goes here keeps its data_batches row until
// something else removes it.
Result<int64_t> delete_official_bar_sources_before(Connection& conn, int64_t ts) {
  return sql::execute(conn, "DELETE FROM bar_sources WHERE source = 'official' AND datetime_i < ?1",
                      {ts});
}

// ---------------------------------------------------------------------------
// Provenance reads

Result<std::unordered_map<int64_t, std::string>> get_bar_sources_bulk(
    Connection& conn, std::span<const int64_t> timestamps) {
  std::unordered_map<int64_t, std::string> out;
  // Nothing to look up, so the temporary table is not even created.
  if (timestamps.empty()) return out;
  // The table belongs to this connection and may still be there when an earlier call returned
  // before the DROP at the end, hence IF NOT EXISTS. Its primary key is what turns a repeated time
  // into a failed insert.
  if (auto r = sql::execute(conn,
                            "CREATE TEMP TABLE IF NOT EXISTS _lookup_dts (dt INTEGER PRIMARY KEY)");
      !r) {
    return fail(std::move(r.error()));
  }
  // The temporary table's writes go under one savepoint: committed one by
  // one, tens of thousands of inserts into pages an earlier call freed cost
  // ten times as much. A savepoint nests in a transaction of the caller's,
  // and touches only the temporary schema, so the file sees no lock from it.
  if (auto r = sql::execute_batch(conn, "SAVEPOINT lookup_dts"); !r) {
    return fail(std::move(r.error()));
  }
  // Kept in a lambda so that a failure at any insert leaves through one return, and the savepoint
  // is undone in one place below.
  const auto fill = [&]() -> Result<void> {
    // Left over when an earlier call failed half-way.
    if (auto r = sql::execute(conn, "DELETE FROM _lookup_dts"); !r) {
      return fail(std::move(r.error()));
    }
    for (const int64_t ts : timestamps) {
      if (auto r = sql::execute(conn, "INSERT INTO _lookup_dts (dt) VALUES (?1)", {ts}); !r) {
        return fail(std::move(r.error()));
      }
    }
    return {};
  };
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE has to follow.
  // Without it the savepoint would remain on the connection and later statements would run inside
  // it. The error of the cleanup is dropped in favour of the one that caused it.
  if (auto filled = fill(); !filled) {
    (void)sql::execute_batch(conn, "ROLLBACK TO lookup_dts; RELEASE lookup_dts");
    return fail(std::move(filled.error()));
  }
  // A failed release may leave the savepoint in place, so the same cleanup is tried here.
  if (auto r = sql::execute_batch(conn, "RELEASE lookup_dts"); !r) {
    (void)sql::execute_batch(conn, "ROLLBACK TO lookup_dts; RELEASE lookup_dts");
    return fail(std::move(r.error()));
  }
  {
    // The inner block ends the statement's life before the DROP below, because SQLite refuses to
    // drop a table while a read of it is in progress. The inner join drops times without a row:
    // the caller finds no key for them, not an empty source.
    auto stmt = sql::prepare(conn,
                             "SELECT bs.datetime_i, bs.source FROM bar_sources bs INNER JOIN "
                             "_lookup_dts l ON bs.datetime_i = l.dt");
    if (!stmt) return fail(std::move(stmt.error()));
    // An upper bound: the map is keyed by time and the join yields no time that was not asked for.
    out.reserve(timestamps.size());
    for (;;) {
      int64_t ts = 0;
      std::string source;
      auto more = stmt->next(ts, source);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      out.insert_or_assign(ts, std::move(source));
    }
  }
  if (auto r = sql::execute(conn, "DROP TABLE IF EXISTS _lookup_dts"); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

Result<std::vector<BarSourceRow>> get_bar_source_rows(Connection& conn,
                                                      std::span<const int64_t> timestamps) {
  std::vector<BarSourceRow> out;
  // One query for each given time is what keeps the caller's order and repeats. For {300, 100,
  // 300} with no row at 100, the result is the row of 300 twice. get_bar_sources_bulk() is the
  // joined lookup for many distinct times.
  for (const int64_t ts : timestamps) {
    BarSourceRow r;
    auto found = sql::query_row(
        conn, "SELECT datetime_i, source, batch_id FROM bar_sources WHERE datetime_i = ?1", {ts},
        r.datetime_i, r.source, r.batch_id);
    if (!found) return fail(std::move(found.error()));
    if (*found) out.push_back(std::move(r));
  }
  return out;
}

// With no official bar MAX gives NULL, which comes back as nothing and not as time 0.
Result<std::optional<int64_t>> last_official_ts(Connection& conn) {
  return optional_integer(conn,
                          "SELECT MAX(datetime_i) FROM bar_sources WHERE source = 'official'");
}

Result<int64_t> count_bar_sources(Connection& conn) {
  return sql::query_integer(conn, "SELECT COUNT(*) FROM bar_sources");
}

namespace bar_sources {

namespace {

// SQLite moves this value when another connection commits, not for this connection's own writes.
// It therefore needs the connection's change counter beside it to cover both.
Result<int64_t> data_version(Connection& conn) {
  return sql::query_integer(conn, "PRAGMA data_version");
}

}  // namespace

Result<Count> count(Connection& conn) {
  // The counters are read before the rows are counted, and the order matters. A commit by another
  // connection that falls in between leaves an older version in `out`, so rows_now() counts again.
  // Read after the count, the newer version would vouch for a number taken before that commit.
  auto version = data_version(conn);
  if (!version) return fail(std::move(version.error()));
  Count out;
  // Counts changes in every table of the connection, so a write elsewhere costs a needless recount
  // but does not let a stale number through.
  out.own_changes = sqlite3_total_changes64(conn.state().db);
  out.data_version = *version;
  auto rows = count_bar_sources(conn);
  if (!rows) return fail(std::move(rows.error()));
  out.rows = *rows;
  return out;
}

Result<int64_t> rows_now(Connection& conn, const Count& seen) {
  auto version = data_version(conn);
  // Both counters must match. With seen = {rows 500, own_changes 20, data_version 3}, reading 3
  // and 20 again returns 500 without touching the table; one insert here makes it 21 and the table
  // is counted. A version that cannot be read is not an error, it just leads to the count.
  if (version && *version == seen.data_version &&
      sqlite3_total_changes64(conn.state().db) == seen.own_changes) {
    return seen.rows;
  }
  return count_bar_sources(conn);
}

}  // namespace bar_sources

Result<int64_t> count_user_bar_sources(Connection& conn) {
  return sql::query_integer(conn, "SELECT COUNT(*) FROM bar_sources WHERE source = 'user'");
}

Result<int64_t> count_bar_sources_before(Connection& conn, int64_t ts) {
  return sql::query_integer(conn, "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < ?1", {ts});
}

Result<std::optional<std::string>> first_official_batch_id(Connection& conn) {
  return optional_text(
      conn,
      "SELECT batch_id FROM bar_sources WHERE source = 'official' ORDER BY datetime_i LIMIT 1");
}

Result<int64_t> count_user_bars_in_range(Connection& conn, int64_t from, int64_t to) {
  return sql::query_integer(conn,
                            "SELECT COUNT(*) FROM bar_sources WHERE source = 'user' AND "
                            "datetime_i >= ?1 AND datetime_i <= ?2",
                            {from, to});
}

Result<std::optional<std::pair<int64_t, int64_t>>> bar_sources_minmax(Connection& conn) {
  using Pair = std::optional<std::pair<int64_t, int64_t>>;
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
  auto found = sql::query_row(conn, bar_sources::kMinMaxQuery, {}, lo, hi);
  if (!found) return fail(std::move(found.error()));
  // The query has no FROM of its own and so yields one row even for an empty table, with NULL in
  // both columns. It is the empty `lo` and `hi` that tell that case.
  if (!*found || !lo || !hi) return Pair();
  return Pair(std::pair{*lo, *hi});
}

Result<std::vector<int64_t>> get_user_bar_timestamps(Connection& conn) {
  return timestamps(
      conn, "SELECT datetime_i FROM bar_sources WHERE source = 'user' ORDER BY datetime_i", {});
}

Result<std::vector<int64_t>> get_batch_bar_timestamps(Connection& conn, std::string_view batch_id) {
  return timestamps(conn,
                    "SELECT datetime_i FROM bar_sources WHERE batch_id = ?1 ORDER BY datetime_i",
                    {batch_id});
}

// One pass in time order with a single open run: a row with the same label extends it, another
// label closes it and starts the next. With official bars at 100, 160 and 280, a user bar at 220
// and a cut at 160, the result is four runs: official_warmup (100), official (160), user (220),
// official (280). Without the ORDER BY the runs would mean nothing.
Result<std::vector<SourceRangeSummary>> get_source_summary(Connection& conn,
                                                           std::optional<int64_t> warmup_cut) {
  auto stmt =
      sql::prepare(conn, "SELECT datetime_i, source FROM bar_sources ORDER BY datetime_i ASC");
  if (!stmt) return fail(std::move(stmt.error()));

  struct Run {
    std::string label;
    int64_t first = 0;
    int64_t last = 0;
    int64_t count = 0;
  };
  std::vector<SourceRangeSummary> out;
  std::optional<Run> run;
  // Needs an open run and moves its label out, so `run` must be replaced or left alone afterwards,
  // as both uses below do.
  const auto close = [&]() {
    out.push_back(SourceRangeSummary{std::move(run->label), format_timestamp_jst_pub(run->first),
                                     format_timestamp_jst_pub(run->last), run->count});
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    int64_t ts = 0;
    std::string source;
    if (auto read = stmt->read(ts, source); !read) return fail(std::move(read.error()));
    // The cut is exclusive: an official bar exactly at it is plain "official". User bars keep
    // their label on either side, and without a cut the stored source is the label.
    std::string label = warmup_cut && source == kSourceOfficial && ts < *warmup_cut
                            ? std::string(kSourceOfficialWarmup)
                            : std::move(source);
    // Only the label is compared, so a gap in time, such as a weekend, does not split a run.
    if (run && run->label == label) {
      run->last = ts;
      ++run->count;
      continue;
    }
    if (run) close();
    run = Run{std::move(label), ts, ts, 1};
  }
  // The last run is still open when the rows end. An empty table has opened none, and the list
  // stays empty.
  if (run) close();
  return out;
}

// ---------------------------------------------------------------------------
// Batches

Result<void> insert_batch(Connection& conn, const DataBatch& b) {
  // Writes the batch row alone. `bar_count` is stored as given, not counted from bar_sources,
  // whose rows are written separately by upsert_bar_sources().
  auto done =
      sql::execute(conn,
                   "INSERT INTO data_batches (id, source, label, start_datetime, "
                   "end_datetime, bar_count, imported_at, notes)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   {std::string_view(b.id), std::string_view(b.source), std::string_view(b.label),
                    std::string_view(b.start_datetime), std::string_view(b.end_datetime),
                    b.bar_count, std::string_view(b.imported_at), std::string_view(b.notes)});
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<std::vector<DataBatch>> list_batches(Connection& conn) {
  auto stmt = sql::prepare(
      conn, std::string(kBatchColumns) + "FROM data_batches ORDER BY imported_at DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<DataBatch> out;
  for (;;) {
    // The data packs and the screen act on the whole list: a failure while
    // reading must not pass for its end.
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (auto b = batch_from_row(*stmt)) out.push_back(std::move(*b));
  }
  return out;
}

Result<std::optional<DataBatch>> get_batch(Connection& conn, std::string_view id) {
  auto stmt =
      sql::prepare(conn, std::string(kBatchColumns) + "FROM data_batches WHERE id = ?1", {id});
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // An unknown id is a success holding nothing, so the caller can tell it from a failed read.
  if (!*row) return std::optional<DataBatch>();
  auto b = batch_from_row(*stmt);
  // The row exists here, so an unreadable one is reported; answering with nothing would look like
  // an unknown id.
  if (!b) return fail(std::move(b.error()));
  return std::optional<DataBatch>(std::move(*b));
}

// The 16 in the query is the length of 'provider_update_'. The two have to change together, since
// a prefix compared at another length never matches.
Result<std::optional<std::string>> newest_pack_batch_id(Connection& conn) {
  // LIKE would take the prefix's "_" for any character and ignore case, so a
  // look-alike id imported later would hide the real pack's batch.
  return optional_text(conn,
                       "SELECT id FROM data_batches WHERE source = 'official' AND "
                       "substr(id, 1, 16) = 'provider_update_' ORDER BY imported_at DESC LIMIT 1");
}

// MAX compares the dates as text. That agrees with time order because the parts have fixed widths
// and run from year to minute: '2024-01-31 15:00' sorts before '2024-02-01 09:00'.
Result<std::optional<std::string>> newest_official_batch_end(Connection& conn) {
  return optional_text(conn, "SELECT MAX(end_datetime) FROM data_batches WHERE source = 'official'");
}

// The bars go first: should the second delete fail, the batch row is still there and the call can
// be repeated with the same id. An id that matches nothing is a success, not an error.
Result<void> delete_batch(Connection& conn, std::string_view id) {
  if (auto r = sql::execute(conn, "DELETE FROM bar_sources WHERE batch_id = ?1", {id}); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = sql::execute(conn, "DELETE FROM data_batches WHERE id = ?1", {id}); !r) {
    return fail(std::move(r.error()));
  }
  // A ledger row left naming the batch only keeps the file marked as done.
  (void)sql::execute(conn, "DELETE FROM imported_files WHERE batch_id = ?1", {id});
  return {};
}

}  // namespace kovalin::local_db
