// Opening local.db and bringing an older file to the current shape. The file
// has no version number: its shape is recognised by the tables, columns and
// the index uq_cta_target_tag it holds.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app_logging.hpp"
#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

namespace {

// Opens the database file, brings its tables to the layout the code expects and returns the
// connection. init_db runs the steps in a fixed order: tables with an outdated set of columns are
// dropped or renamed first, then the create scripts run, then duplicate tag assignments are
// removed and the journal slots filled up. The order matters because CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, whatever its columns. The steps decide from what the file
// holds, so they can run again on each open. Separate queries count the rows of a table chosen by
// enum value or tell whether it exists.
std::shared_ptr<spdlog::logger> logger() { return kovalin::app_logging::logger("kovalin::local_db"); }

// The separator goes in once the output has text, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Must name only columns that kSchema creates for trading_days. A name listed here but absent
// there would make the table look outdated, and it would be dropped on every open.
constexpr std::string_view kTradingDaysColumns[] = {
    "date",          "status",         "session_version",      "night_start",
    "night_end",     "day_start",      "day_end",              "prev_date",
    "next_date",     "night_open",     "night_close",          "day_open",
    "day_close",     "prev_day_close", "gap_day",              "gap_night",
    "day_open_delayed", "night_open_delayed", "night_link_uncertain", "computed_at",
    "source_hash"};

// Has to agree with the chart_tag_rules table in kSchema, otherwise even a freshly created table
// would be renamed away at the next open.
constexpr std::string_view kChartTagRulesColumns[] = {
    "id",        "name",           "tag_id",          "target_kind",     "timeframe",
    "condition_json", "condition_version", "feature_version", "last_applied_at", "updated_at"};

// Columns of the earlier rule layout.
constexpr std::string_view kChartTagRulesStaleColumns[] = {"kind", "enabled",
                                                           "last_applied_fingerprint"};

// An index keeps its name and follows its table through a rename, so moving the old rules table
// aside does not remove its indexes. They are dropped by name, and IF EXISTS makes this a no-op on
// files without them.
constexpr std::string_view kDropOldRuleIndexes =
    "DROP INDEX IF EXISTS uq_cta_rule_one_tag; DROP INDEX IF EXISTS idx_ctr_kind;";

// SQLite treats NULLs as distinct in a UNIQUE constraint, so the one on chart_tag_targets does not
// stop two "day" rows for one date whose timeframe and times are NULL. The partial unique indexes,
// one per kind, cover only the columns that kind uses and do stop them. The view is dropped and
// created anew on each open, so an older file gets the current definition. It shows manual and
// search assignments even where an exclusion exists; an exclusion hides only assignments from
// other sources.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS saved_strategies (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  params TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS data_batches (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL CHECK(source IN ('official','user')),
  label TEXT NOT NULL DEFAULT '',
  start_datetime TEXT NOT NULL,
  end_datetime TEXT NOT NULL,
  bar_count INTEGER NOT NULL,
  imported_at TEXT NOT NULL DEFAULT (datetime('now')),
  notes TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS bar_sources (
  datetime_i INTEGER PRIMARY KEY,
  source TEXT NOT NULL CHECK(source IN ('official','user')),
  batch_id TEXT NOT NULL,
  FOREIGN KEY (batch_id) REFERENCES data_batches(id)
);
CREATE INDEX IF NOT EXISTS idx_bar_sources_source ON bar_sources(source);
CREATE TABLE IF NOT EXISTS backtest_history (
  id TEXT PRIMARY KEY,
  auto_label TEXT NOT NULL DEFAULT '',
  memo TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  params TEXT NOT NULL,
  stats_all TEXT NOT NULL,
  stats_long TEXT NOT NULL,
  stats_short TEXT NOT NULL,
  monthly_stats TEXT,
  hourly_stats TEXT,
  mfe_mae TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_backtest_history_created_at ON backtest_history(created_at);
CREATE TABLE IF NOT EXISTS trading_days (
  date TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  session_version INTEGER NOT NULL,
  night_start TEXT,
  night_end TEXT,
  day_start TEXT,
  day_end TEXT,
  prev_date TEXT,
  next_date TEXT,
  night_open TEXT,
  night_close TEXT,
  day_open TEXT,
  day_close TEXT,
  prev_day_close TEXT,
  gap_day TEXT,
  gap_night TEXT,
  day_open_delayed INTEGER NOT NULL DEFAULT 0,
  night_open_delayed INTEGER NOT NULL DEFAULT 0,
  night_link_uncertain INTEGER NOT NULL DEFAULT 0,
  computed_at TEXT NOT NULL,
  source_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trading_days_status ON trading_days(status);
CREATE TABLE IF NOT EXISTS chart_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  color TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chart_tag_targets (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('day','day_tf','range','bar')),
  trade_date_i INTEGER NOT NULL,
  timeframe INTEGER CHECK (timeframe IS NULL OR timeframe > 0),
  start_i12 INTEGER,
  end_i12 INTEGER,
  snapshot_json TEXT NOT NULL DEFAULT '',
  data_version TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (kind, trade_date_i, timeframe, start_i12, end_i12)
);
CREATE TABLE IF NOT EXISTS chart_tag_assignments (
  id TEXT PRIMARY KEY,
  target_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'manual',
  rule_id TEXT NOT NULL DEFAULT '',
  context TEXT,
  judged_at_i14 INTEGER,
  note TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chart_tag_exclusions (
  target_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (target_id, tag_id)
);
DROP VIEW IF EXISTS chart_tag_visible_assignments;
CREATE VIEW chart_tag_visible_assignments AS
  SELECT a.* FROM chart_tag_assignments AS a
  WHERE a.source IN ('manual', 'search')
     OR NOT EXISTS (SELECT 1 FROM chart_tag_exclusions AS e
                    WHERE e.target_id = a.target_id AND e.tag_id = a.tag_id);
CREATE INDEX IF NOT EXISTS idx_ctt_date_tf ON chart_tag_targets(trade_date_i, timeframe);
CREATE UNIQUE INDEX IF NOT EXISTS uq_ctt_day ON chart_tag_targets(trade_date_i)
  WHERE kind = 'day';
CREATE UNIQUE INDEX IF NOT EXISTS uq_ctt_day_tf ON chart_tag_targets(trade_date_i, timeframe)
  WHERE kind = 'day_tf';
CREATE UNIQUE INDEX IF NOT EXISTS uq_ctt_bar ON chart_tag_targets(trade_date_i, timeframe, start_i12)
  WHERE kind = 'bar';
CREATE UNIQUE INDEX IF NOT EXISTS uq_ctt_range
  ON chart_tag_targets(trade_date_i, timeframe, start_i12, end_i12) WHERE kind = 'range';
CREATE INDEX IF NOT EXISTS idx_cta_tag ON chart_tag_assignments(tag_id);
CREATE INDEX IF NOT EXISTS idx_cta_target ON chart_tag_assignments(target_id);
CREATE TABLE IF NOT EXISTS chart_tag_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  tag_id TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  timeframe INTEGER CHECK (timeframe IS NULL OR timeframe > 0),
  condition_json TEXT NOT NULL,
  condition_version INTEGER NOT NULL,
  feature_version INTEGER NOT NULL,
  last_applied_at TEXT,
  updated_at TEXT NOT NULL
);
)sql";

// In each (target, tag) group the row kept is the manual one before the
// search one before the rule one, then the earliest created_at, then the
// smallest id.
constexpr std::string_view kDeduplicateAssignments = R"sql(
DELETE FROM chart_tag_assignments AS a
WHERE EXISTS (
  SELECT 1 FROM chart_tag_assignments AS b
  WHERE b.target_id = a.target_id AND b.tag_id = a.tag_id
    AND (CASE b.source WHEN 'manual' THEN 0 WHEN 'search' THEN 1 ELSE 2 END, b.created_at, b.id)
      < (CASE a.source WHEN 'manual' THEN 0 WHEN 'search' THEN 1 ELSE 2 END, a.created_at, a.id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_cta_target_tag ON chart_tag_assignments(target_id, tag_id);
)sql";

// The unique index is the conflict target of the upsert in record_import_result, which SQLite
// rejects without a matching unique index. AUTOINCREMENT never hands out a used id again, so a
// higher id means a later insert, though an updated row keeps its old id.
constexpr std::string_view kImportedFiles = R"sql(
CREATE TABLE IF NOT EXISTS imported_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ns INTEGER NOT NULL,
  content_sha256 TEXT,
  last_bar_ts INTEGER,
  result TEXT NOT NULL,
  bars_inserted INTEGER NOT NULL DEFAULT 0,
  bars_updated INTEGER NOT NULL DEFAULT 0,
  batch_id TEXT,
  error_message TEXT NOT NULL DEFAULT '',
  attempt_count INTEGER NOT NULL DEFAULT 1,
  trigger_kind TEXT NOT NULL,
  imported_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_imported_files_key
  ON imported_files(file_name, file_size, file_mtime_ns);
CREATE INDEX IF NOT EXISTS idx_imported_files_sha ON imported_files(content_sha256);
CREATE INDEX IF NOT EXISTS idx_imported_files_at ON imported_files(imported_at DESC);
)sql";

// No foreign key ties rows to their journal, so deleting a journal does not by itself remove its
// rows. The index on (journal_id, id) serves reading one journal's rows in the order they were
// added.
constexpr std::string_view kTradeJournals = R"sql(
CREATE TABLE IF NOT EXISTS trade_journals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_journal_rows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  journal_id INTEGER NOT NULL,
  direction TEXT NOT NULL,
  entry_input TEXT NOT NULL,
  entry_price REAL NOT NULL,
  exit_input TEXT,
  exit_price REAL,
  exit_reason TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trade_journal_rows_journal ON trade_journal_rows(journal_id, id);
)sql";

// A minimum, not a limit: files holding more journals keep them all.
constexpr int kJournalSlots = 5;

/// Column names of a table, in table order; empty when there is no table.
Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  auto stmt = sql::prepare(conn, "SELECT name FROM pragma_table_info(?1)", {table});
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    auto more = stmt->next(name);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    names.push_back(std::move(name));
  }
  return names;
}

// Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Bytes of multi-byte UTF-8
// characters lie outside that range and are compared unchanged.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The unique index doubles as the mark that the clean-up has been done: once it exists, duplicates
// can no longer arise and the step is skipped. A new file passes through here once with an empty
// table, which is how it gets the index. Example: a rule row from May 1 and a manual row from May
// 2 for the same target and tag compare as (2, May 1) and (0, May 2), so the manual row stays
// although it is later.
Result<void> deduplicate_assignments_once(Connection& conn) {
  auto has_index = sql::query_integer(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'uq_cta_target_tag'");
  if (!has_index) return fail(std::move(has_index.error()));
  if (*has_index != 0) return {};
  // No assignment is deleted without the unique index being created.
  return sql::transaction(conn, sql::Begin::Deferred,
                          [&] { return sql::execute_batch(conn, kDeduplicateAssignments); });
}

}  // namespace

// Only missing columns count; extra columns or changed types go unnoticed. The rows are lost with
// the table, and kSchema then creates it empty, so this has to run before that script.
Result<void> drop_trading_days_if_schema_changed(Connection& conn) {
  auto tables = sql::query_integer(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='trading_days'");
  if (!tables) return fail(std::move(tables.error()));
  // Without this exit a new file would seem to lack every column, and the DROP below would fail
  // for want of a table.
  if (*tables == 0) return {};
  auto present = column_names(conn, "trading_days");
  if (!present) return fail(std::move(present.error()));
  // The transparent comparison std::less<> lets contains take a string_view without building a
  // string for each lookup.
  const std::set<std::string, std::less<>> have(present->begin(), present->end());
  std::vector<std::string> missing;
  for (std::string_view c : kTradingDaysColumns) {
    if (!have.contains(c)) missing.emplace_back(c);
  }
  if (missing.empty()) return {};
  logger()->info("trading_days: 列が足りないので作り直す (不足: {})", join(missing, ", "));
  return sql::execute_batch(conn, "DROP TABLE trading_days");
}

// Unlike trading_days, this table is renamed and not dropped, so its rows stay in the file. A
// leftover column of the earlier layout is enough to move it, even when no current column is
// missing.
Result<void> drop_chart_tag_rules_if_schema_changed(Connection& conn) {
  auto present = column_names(conn, "chart_tag_rules");
  if (!present) return fail(std::move(present.error()));
  // A table has at least one column, so an empty list means there is no table and nothing to move.
  if (present->empty()) return {};
  const auto has = [&](std::string_view c) {
    return std::find(present->begin(), present->end(), c) != present->end();
  };
  std::vector<std::string> missing;
  for (std::string_view c : kChartTagRulesColumns) {
    if (!has(c)) missing.emplace_back(c);
  }
  std::vector<std::string> stale;
  for (std::string_view c : kChartTagRulesStaleColumns) {
    if (has(c)) stale.emplace_back(c);
  }
  if (missing.empty() && stale.empty()) return {};
  // Whole seconds since the epoch give the suffix: at 1700000000 the table becomes
  // chart_tag_rules_stale_1700000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The new name comes from the clock only, never from the file.
  const std::string moved_to = "chart_tag_rules_stale_" + std::to_string(seconds);
  logger()->warn("chart_tag_rules の形が違うので退けた（消していない） missing=[{}] stale=[{}] moved_to={}",
                 join(missing, ", "), join(stale, ", "), moved_to);
  // A table name cannot be a bound parameter, so it is joined into the statement. The rename frees
  // the name chart_tag_rules, and kSchema then creates an empty table under it; the old rules are
  // not copied across.
  return sql::execute_batch(conn, "ALTER TABLE chart_tag_rules RENAME TO " + moved_to + ";");
}

// Fills the journals up to kJournalSlots with numbered names. The immediate transaction takes the
// write lock before the count, so no other connection can add a journal between counting and
// inserting.
Result<void> ensure_trade_journal_slots(Connection& conn) {
  return sql::transaction(conn, sql::Begin::Immediate, [&]() -> Result<void> {
    auto count = sql::query_integer(conn, "SELECT COUNT(*) FROM trade_journals");
    if (!count) return fail(std::move(count.error()));
    if (*count >= kJournalSlots) return {};

    std::vector<std::string> names;
    {
      // The inner block ends this statement's lifetime before the inserts into the same table
      // begin.
      auto stmt = sql::prepare(conn, "SELECT name FROM trade_journals");
      if (!stmt) return fail(std::move(stmt.error()));
      for (;;) {
        std::string name;
        auto more = stmt->next(name);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        names.push_back(std::move(name));
      }
    }
    // Taken once, so all journals made in this run carry the same creation and update time.
    const std::string now = now_iso();
    // With three journals named "A", "B" and "売買記録 2", two are missing: counter 1 is inserted, 2
    // is taken, 3 is inserted. A taken name does not lower the number missing, and since the names
    // read are finite the loop ends.
    int64_t missing = kJournalSlots - *count;
    // The counter never goes back, so the names made in one run are distinct
    // although only the names read above are compared.
    for (int64_t counter = 1; missing > 0; ++counter) {
      const std::string candidate = "売買記録 " + std::to_string(counter);
      const bool taken = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return equal_ignoring_ascii_case(n, candidate);
      });
      if (taken) continue;
      auto inserted = sql::execute(
          conn, "INSERT INTO trade_journals (name, created_at, updated_at) VALUES (?1, ?2, ?2)",
          {candidate, now});
      if (!inserted) return fail(std::move(inserted.error()));
      --missing;
    }
    return {};
  });
}

// The steps do not share one transaction, so a failure leaves the earlier ones in place and the
// next open carries on from the state it finds. The connection is returned only when the checked
// steps have succeeded.
Result<Connection> init_db(const std::filesystem::path& path) {
  auto opened = sql::open(path);
  if (!opened) return opened;
  Connection& conn = *opened;

  // Both layout checks have to come before kSchema, which would otherwise skip the outdated tables
  // because their names exist.
  if (auto r = drop_trading_days_if_schema_changed(conn); !r) return fail(std::move(r.error()));
  if (auto r = drop_chart_tag_rules_if_schema_changed(conn); !r) return fail(std::move(r.error()));
  if (auto r = sql::execute_batch(conn, kDropOldRuleIndexes); !r) return fail(std::move(r.error()));
  if (auto r = sql::execute_batch(conn, kSchema); !r) return fail(std::move(r.error()));
  // Needs the assignments table, so it follows kSchema, which creates it on a new file.
  if (auto r = deduplicate_assignments_once(conn); !r) return fail(std::move(r.error()));
  if (auto r = sql::execute_batch(conn, kImportedFiles); !r) return fail(std::move(r.error()));
  // This script does not contain the search_range column, so new files also get it from the ALTER
  // TABLE that follows. Journals already present then read 'minute'.
  if (auto r = sql::execute_batch(conn, kTradeJournals); !r) return fail(std::move(r.error()));
  // Fails on every file that already has the column.
  (void)sql::execute_batch(
      conn, "ALTER TABLE trade_journals ADD COLUMN search_range TEXT NOT NULL DEFAULT 'minute'");
  // Runs after the column is added, so the new journals take its default, as their INSERT does not
  // name it.
  if (auto r = ensure_trade_journal_slots(conn); !r) return fail(std::move(r.error()));

  logger()->info("SQLite database initialized at {}", path.string());
  return opened;
}

// Each table has its own fixed statement because SQL cannot bind a table name. The count fails if
// the table is absent, which has_usage_table can find out beforehand.
Result<int64_t> count_usage_rows(Connection& conn, UsageTable table) {
  switch (table) {
    case UsageTable::BacktestHistory:
      return sql::query_integer(conn, "SELECT COUNT(*) FROM backtest_history");
    case UsageTable::SavedStrategies:
      return sql::query_integer(conn, "SELECT COUNT(*) FROM saved_strategies");
    case UsageTable::DataBatches:
      return sql::query_integer(conn, "SELECT COUNT(*) FROM data_batches");
    case UsageTable::BarSources:
      return sql::query_integer(conn, "SELECT COUNT(*) FROM bar_sources");
  }
  // Reached only when the value matches none of the cases, for instance an integer cast to the
  // enum.
  return fail(std::string("unknown table"));
}

// Here the table name is compared as data in sqlite_master, so it can be bound. Any value not
// matched by the three tests is looked up as bar_sources.
Result<bool> has_usage_table(Connection& conn, UsageTable table) {
  const char* name = "bar_sources";
  if (table == UsageTable::BacktestHistory) name = "backtest_history";
  if (table == UsageTable::SavedStrategies) name = "saved_strategies";
  if (table == UsageTable::DataBatches) name = "data_batches";
  auto n = sql::query_integer(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {name});
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace kovalin::local_db
