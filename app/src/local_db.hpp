#pragma once
// local.db: the SQLite file that keeps everything that is not market data.
// Every operation takes the open connection from its caller, who holds the
// application's database mutex for the whole call; nothing here locks.
// Failures are error values with SQLite's message or a Japanese text; a record
// that does not exist is answered with nothing or false.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/models/day_rules.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::ErrorKind;
using zu225_vavivavu::platform::result::Result;
namespace json = zu225_vavivavu::platform::json;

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

// ---------------------------------------------------------------------------
// Settings

/// The value stored under `key`, or nothing.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
/// Inserts or replaces the value; `updated_at` becomes the current UTC time.
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value);

// ---------------------------------------------------------------------------
// Presets

inline constexpr int64_t kMaxPresets = 100;

/// A saved preset as handed out; members in ascending key order.
struct PresetRecord {
  /// As stored: UTC "YYYY-MM-DD HH:MM:SS".
  std::string created_at;
  std::string id;
  std::string name;
  /// The parsed stored text; null when it is not valid JSON.
  json::Value params;
};

/// The four stored texts of a preset, unparsed.
struct StoredPreset {
  std::string id;
  std::string name;
  std::string params;
  std::string created_at;
};

/// Newest first; a row whose columns are not all texts is left out.
Result<std::vector<PresetRecord>> list_presets(Connection& conn);
/// Fails with "プリセットは最大100件までです。" when 100 presets exist.
Result<PresetRecord> create_preset(Connection& conn, std::string_view name,
                                   const json::Value& params);
/// Replaces the parameters; nothing when no preset has that id.
Result<std::optional<PresetRecord>> update_preset(Connection& conn, std::string_view id,
                                                  const json::Value& params);
/// True when a preset was deleted.
Result<bool> delete_preset(Connection& conn, std::string_view id);
Result<std::optional<StoredPreset>> get_preset_by_id(Connection& conn, std::string_view id);

// ---------------------------------------------------------------------------
// Backtest history

inline constexpr int64_t kMaxHistory = 5000;
/// Ids bound to one DELETE statement of the bulk delete.
inline constexpr size_t kDeleteChunk = 500;

/// A saved backtest run as handed out; members in ascending key order. The
/// JSON members are null for SQL NULL or stored text that is not valid JSON.
struct HistoryRecord {
  std::string auto_label;
  /// ISO form: "2026-01-05T03:04:05Z".
  std::string created_at;
  bool favorite = false;
  json::Value hourly_stats;
  std::string id;
  std::string memo;
  json::Value mfe_mae;
  json::Value monthly_stats;
  json::Value params;
  json::Value stats_all;
  json::Value stats_long;
  json::Value stats_short;
};

/// Newest first; a row whose id, label, memo, flag or time cannot be read is
/// left out.
Result<std::vector<HistoryRecord>> list_history(Connection& conn);
/// Saves a result object as posted by the front end. With 5,000 entries the
/// oldest non-favourite is deleted first, in the same transaction; when all
/// are favourites nothing is stored and the Japanese limit message is returned.
Result<HistoryRecord> create_history(Connection& conn, const json::Value& result);
/// The new flag, or nothing when no entry has that id.
Result<std::optional<bool>> toggle_favorite(Connection& conn, std::string_view id);
/// True when an entry changed.
Result<bool> update_memo(Connection& conn, std::string_view id, std::string_view memo);
/// True when an entry was deleted (favourites too).
Result<bool> delete_history(Connection& conn, std::string_view id);
/// Deletes the entries in one transaction, at most 500 ids per statement;
/// all or none. Returns the number deleted.
Result<int64_t> bulk_delete_history(Connection& conn, const std::vector<std::string>& ids);

// ---------------------------------------------------------------------------
// Times

/// A stored UTC time in ISO form: "2026-01-05 03:04:05" becomes
/// "2026-01-05T03:04:05Z"; a text that already ends in "Z" or a numeric offset
/// comes back unchanged (trimmed of white space).
std::string to_iso_utc(std::string_view stored);
/// The current UTC time, RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9
/// fraction digits that show the clock's value exactly.
std::string now_iso();
/// The instant in Japan time as "%Y-%m-%d %H:%M"; the number itself in decimal
/// when its Japan-time year lies outside 0000..9999.
std::string format_timestamp_jst_pub(int64_t unix_seconds);

/// A random UUID version 4 in lower-case hyphenated form.
std::string new_uuid_v4();


// ---------------------------------------------------------------------------
// Trading-day table: a cache of the derived trading days, replaced whole and
// fingerprinted with the hash of the inputs it was derived from.

using zu225_vavivavu::models::trading_days::TradingDay;

struct TradingDaysState {
  int64_t row_count = 0;
  /// Present only when every row carries the same hash.
  std::optional<std::string> source_hash;

  friend bool operator==(const TradingDaysState&, const TradingDaysState&) = default;
};

/// One day's overall time span, Japan times packed as YYYYMMDDhhmm.
struct TradingDaySpan {
  /// As stored, "YYYY-MM-DD".
  std::string date;
  int64_t start_i12 = 0;
  int64_t end_i12 = 0;

  friend bool operator==(const TradingDaySpan&, const TradingDaySpan&) = default;
};

/// Replaces the whole table in one transaction, every row stamped with the
/// same computed_at and `source_hash`; on any failure the old content stays.
/// Returns the number of rows written.
Result<int64_t> replace_trading_days(Connection& conn, std::span<const TradingDay> rows,
                                     std::string_view source_hash);
Result<TradingDaysState> trading_days_state(Connection& conn);
/// The rows from `from` to `to` (inclusive, compared as text), ascending by
/// date, as JSON objects; prices are numbers, flags booleans. An unreadable
/// row fails the call.
Result<std::vector<json::Value>> list_trading_days(Connection& conn,
                                                   std::optional<std::string_view> from,
                                                   std::optional<std::string_view> to);
/// Every day that has a start and an end, sorted by start (stable). Rows that
/// cannot be read are left out.
Result<std::vector<TradingDaySpan>> trading_day_spans_i12(Connection& conn);
/// (smallest start, largest end) over the RFC 3339 texts that read, `a` and
/// `c` being start candidates and `b` and `d` end candidates, as Japan-time
/// YYYYMMDDhhmm; nothing without a readable start and a readable end.
std::optional<std::pair<int64_t, int64_t>> span_i12_of(std::optional<std::string_view> a,
                                                       std::optional<std::string_view> b,
                                                       std::optional<std::string_view> c,
                                                       std::optional<std::string_view> d);
/// "YYYY-MM-DD" naming a real date as the integer YYYYMMDD; nothing for any
/// other text.
std::optional<int64_t> ymd_to_i8(std::string_view text);

// ---------------------------------------------------------------------------
// Bar provenance and import batches. Bar times are UTC seconds, the numbers
// the bar files store.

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

// ---------------------------------------------------------------------------
// Imported-file ledger: one record per physical file (name, size, modification
// time in nanoseconds) with the outcome of its last attempt.

inline constexpr std::string_view kImportResultError = "error";
inline constexpr std::string_view kImportResultImported = "imported";
inline constexpr std::string_view kImportResultNot1m = "not_1m";

struct ImportedFile {
  int64_t id = 0;
  std::string file_name;
  int64_t file_size = 0;
  int64_t file_mtime_ns = 0;
  std::optional<std::string> content_sha256;
  std::optional<int64_t> last_bar_ts;
  std::string result;
  int64_t bars_inserted = 0;
  int64_t bars_updated = 0;
  std::optional<std::string> batch_id;
  std::string error_message;
  /// 1 after any outcome other than "error"; each further "error" adds 1.
  int64_t attempt_count = 1;
  std::string trigger_kind;
  /// Database time of the last write, UTC "YYYY-MM-DD HH:MM:SS".
  std::string imported_at;

  friend bool operator==(const ImportedFile&, const ImportedFile&) = default;
};

/// The values of one attempt; id, count and time come from the database.
struct ImportOutcome {
  std::string file_name;
  int64_t file_size = 0;
  int64_t file_mtime_ns = 0;
  std::optional<std::string> content_sha256;
  std::optional<int64_t> last_bar_ts;
  std::string result;
  int64_t bars_inserted = 0;
  int64_t bars_updated = 0;
  std::optional<std::string> batch_id;
  std::string error_message;
  std::string trigger_kind;
};

/// Records the outcome and returns the record's attempt_count. An outcome
/// other than "error" equal to the stored one (trigger_kind aside) writes
/// nothing.
Result<int64_t> record_import_result(Connection& conn, const ImportOutcome& outcome);
Result<std::optional<ImportedFile>> find_imported_file(Connection& conn, std::string_view file_name,
                                                       int64_t file_size, int64_t file_mtime_ns);
/// The newest "imported" record of this content, under any name.
Result<std::optional<ImportedFile>> find_imported_by_sha(Connection& conn,
                                                         std::string_view content_sha256);
/// Newest first; a negative limit means no limit. A row that cannot be read is
/// left out.
Result<std::vector<ImportedFile>> list_imported_files(Connection& conn, int64_t limit);
/// Forgets every outcome except the "not_1m" verdicts; the number of
/// records forgotten.
Result<int64_t> delete_imported_files_data_dependent(Connection& conn);
/// The current row of a query selecting the ledger's columns in field order.
Result<ImportedFile> imported_file_from_row(const sql::Statement& stmt);

// ---------------------------------------------------------------------------
// Chart tags: the tags themselves, the targets they are attached to (a day, a
// day in one timeframe, a run of bars or one bar), the assignments that attach
// them and the exclusions that keep tagging rules away. What the user sees as
// carrying a tag is always the view chart_tag_visible_assignments.

inline constexpr size_t kMaxTagNameChars = 40;
inline constexpr size_t kMaxAssignmentNoteChars = 500;

/// A tag as handed out; members in ascending key order.
struct ChartTag {
  /// Distinct targets on which the tag is visible.
  int64_t assignment_count = 0;
  /// As the user gave it; none when the tag has no colour.
  std::optional<std::string> color;
  std::string created_at;
  std::string id;
  std::string name;
  int64_t sort_order = 0;
  /// Distinct targets with any assignment of the tag, hidden ones included.
  int64_t total_assignment_count = 0;
  std::string updated_at;

  friend bool operator==(const ChartTag&, const ChartTag&) = default;
};

/// What a tag is attached to. `kind` is "day", "day_tf", "range" or "bar";
/// bar times are Japan-time YYYYMMDDhhmm of a bar's start.
struct ChartTagTarget {
  std::string kind;
  /// "YYYY-MM-DD".
  std::string trade_date;
  std::optional<int64_t> timeframe;
  std::optional<int64_t> start_i12;
  std::optional<int64_t> end_i12;
  /// Stored with the target, never read here.
  std::optional<std::string> snapshot_json;
  std::optional<std::string> data_version;

  friend bool operator==(const ChartTagTarget&, const ChartTagTarget&) = default;
};

/// The target in a parsed request body, object or array form; the reader's
/// message when it does not fit.
Result<ChartTagTarget> chart_tag_target_from_value(const json::Value& value);

/// The name trimmed of Unicode white space; refused when empty or longer than
/// 40 characters.
Result<std::string> normalize_tag_name(std::string_view name);
/// The new tag, or the stored record of the tag already named so in any ASCII
/// case (then nothing is written and `color` is ignored).
Result<ChartTag> create_chart_tag(Connection& conn, std::string_view name,
                                  std::optional<std::string_view> color);
/// `color`: absent leaves the colour, a present none clears it. False (and
/// nothing checked or changed) when no tag has the id. No transaction: a
/// failing later step leaves the earlier changes.
Result<bool> update_chart_tag(Connection& conn, std::string_view id,
                              std::optional<std::string_view> name,
                              std::optional<std::optional<std::string_view>> color,
                              std::optional<int64_t> sort_order);
/// Refused while tagging rules use the tag; otherwise removes the tag, its
/// assignments, its exclusions and the targets left without references, in
/// one transaction. False when no tag has the id.
Result<bool> delete_chart_tag(Connection& conn, std::string_view id);
/// The same removal inside the caller's transaction, without the rule check.
Result<bool> delete_chart_tag_in(Connection& conn, std::string_view id);
/// By sort order, ties by name without regard to ASCII case.
Result<std::vector<ChartTag>> list_chart_tags(Connection& conn);
Result<bool> chart_tag_exists(Connection& conn, std::string_view id);
/// (id, name) of the tagging rules that attach the tag, by name ignoring
/// ASCII case.
Result<std::vector<std::pair<std::string, std::string>>> rules_using_tag(Connection& conn,
                                                                         std::string_view tag_id);

/// A range whose two ends are the same minute becomes a bar.
ChartTagTarget normalize_tag_target(const ChartTagTarget& target);
/// Nothing when valid, else the first message.
std::optional<std::string> validate_target(const ChartTagTarget& target);
/// Normalises, validates and checks the bar times against the trading day's
/// span (when trading_days knows the day), then returns the id of the target
/// row, inserted when new. A stored snapshot is never replaced; an empty one
/// is filled in. Runs inside the caller's transaction, if any.
Result<std::string> upsert_chart_tag_target(Connection& conn, const ChartTagTarget& target);
/// Removes the targets no assignment and no exclusion refers to.
Result<void> delete_orphan_targets(Connection& conn);

enum class AssignSourceKind { Manual, Search, Rule };

/// Where an assignment comes from. `origin_id` is the batch id of a search and
/// the rule's id for a rule; unused for a manual one.
struct AssignSource {
  AssignSourceKind kind = AssignSourceKind::Manual;
  std::string origin_id;
};

/// "manual", "search" or "rule".
std::string_view assign_source_text(AssignSourceKind kind);

struct BulkAssignOutcome {
  /// The source's origin id; '' for manual.
  std::string batch;
  uint64_t days = 0;
  uint64_t newly_visible = 0;
  uint64_t already_visible = 0;
  uint64_t had_exclusion = 0;

  friend bool operator==(const BulkAssignOutcome&, const BulkAssignOutcome&) = default;
};

struct TagMoveOutcome {
  uint64_t moved = 0;
  uint64_t merged = 0;
  uint64_t exclusions_moved = 0;
  /// Targets that showed either tag before the move and neither after it.
  uint64_t hidden_by_exclusion = 0;
  uint64_t rules_repointed = 0;
  bool deleted = false;

  friend bool operator==(const TagMoveOutcome&, const TagMoveOutcome&) = default;
};

/// Attaches the tag to the target or merges into its existing row: a stronger
/// source (manual over search over rule) takes the row over with its own note,
/// an equal one only replaces the note, a weaker one only fills an empty note.
/// The origin id is kept only with `keep_origin`. True when a row was
/// inserted. Runs inside the caller's transaction, if any.
Result<bool> upsert_assignment(Connection& conn, std::string_view target_id,
                               std::string_view tag_id, const AssignSource& source,
                               std::optional<std::string_view> note, bool keep_origin);
/// Attaches by hand: (target id, whether a row was inserted). No transaction
/// of its own.
Result<std::pair<std::string, bool>> assign_chart_tag(Connection& conn,
                                                      const ChartTagTarget& target,
                                                      std::string_view tag_id,
                                                      std::optional<std::string_view> note);
/// Attaches the tag to the day target of every date, all or nothing. A date
/// in `snapshots` gets that snapshot and `data_version`. A rule source skips
/// days with an exclusion.
Result<BulkAssignOutcome> bulk_assign_chart_tag(
    Connection& conn, const std::vector<std::string>& dates, std::string_view tag_id,
    std::optional<std::string_view> note, const AssignSource& source,
    const std::map<std::string, std::string, std::less<>>& snapshots,
    std::string_view data_version);
/// Removes the search rows the batch made visible; returns how many. An empty
/// batch id is refused, since rows that only strengthened a tag carry ''.
Result<int64_t> undo_search_batch(Connection& conn, std::string_view batch_id);
/// Records that rules must not attach the tag to the target and removes the
/// rule-made row there. True when the exclusion is new.
Result<bool> exclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                               std::string_view tag_id);
/// True when an exclusion was removed; false when the target is not stored.
Result<bool> unexclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                                 std::string_view tag_id);
/// Removes the tag's rows of the given sources ("manual", "search") from the
/// target; "rule" is refused. Leaves an exclusion when a tagging rule uses the
/// tag. Returns the number removed.
Result<int64_t> unassign_chart_tag_sources(Connection& conn, const ChartTagTarget& target,
                                           std::string_view tag_id,
                                           const std::vector<std::string>& sources);
/// Targets on which either tag is visible.
Result<std::set<std::string>> visible_targets_of(Connection& conn, std::string_view tag_a,
                                                 std::string_view tag_b);
/// "manual" 0, "search" 1, anything else 2: lower is kept.
int assignment_keep_rank(std::string_view source);
/// Moves every assignment and exclusion of `from` to `to`, merging rows that
/// meet, and repoints the rules; deletes `from` when asked. Nothing when
/// either tag does not exist.
Result<std::optional<TagMoveOutcome>> move_chart_tag_assignments(Connection& conn,
                                                                 std::string_view from,
                                                                 std::string_view to,
                                                                 bool delete_source);


// ---------------------------------------------------------------------------
// Tag lists and the tag search. A tag entry is a JSON object (color, id, name,
// note, source, sources): one per tag of a target, the head's source and note
// from the manual assignment when there is one, "sources" every source met,
// the head's first. A tag list is ordered by the tags' sort order, then name
// without regard to ASCII case. Only visible assignments count.

/// Values bound to one statement of the tag lists; longer lists are read in
/// several statements.
inline constexpr size_t kTagListChunk = 500;

/// Target id to its tag list; a target without a visible tag has no key.
using TargetTagMap = std::unordered_map<std::string, json::Array>;

/// The folded tag lists of the given targets, at most 500 ids per statement.
Result<TargetTagMap> tags_by_target_id(Connection& conn,
                                       std::span<const std::string> target_ids);
/// "YYYY-MM-DD" of the trade dates whose day target shows a tag (`tag_id`
/// only, when given). Day-tf, range and bar targets do not count.
Result<std::set<std::string>> tagged_day_dates(Connection& conn,
                                               std::optional<std::string_view> tag_id);
/// The tag list of each date's day target, keyed by "YYYY-MM-DD". A date is
/// read with its hyphens removed as a decimal integer; a text that does not
/// read is skipped, and dates without a tagged day target have no key.
Result<std::map<std::string, json::Array>> tags_for_day_dates(
    Connection& conn, std::span<const std::string> dates);

/// A tag search request. Absent and null optional members mean not given.
struct ChartTagQuery {
  /// Repeated ids count once.
  std::vector<std::string> tag_ids;
  /// Every requested tag must be carried by the target or a coarser or equal
  /// target of its trade date within `match`.
  bool match_all = false;
  /// "day", "day_tf", "range" or "bar".
  std::optional<std::string> kind;
  /// Minutes.
  std::optional<int64_t> timeframe;
  /// "YYYY-MM-DD", inclusive.
  std::optional<std::string> trade_date_from;
  std::optional<std::string> trade_date_to;
  /// "oldest" lists the oldest trade date first; anything else newest first.
  std::optional<std::string> order;
  /// "same_day" (also when absent or empty), "same_tf" or "same_target".
  std::optional<std::string> match;

  friend bool operator==(const ChartTagQuery&, const ChartTagQuery&) = default;
};

/// Which other targets of a trade date may supply a tag to a match-all.
struct MatchScope {
  enum class Kind {
    /// Any target of the date.
    SameDay,
    /// Targets of the same timeframe, or either without one.
    SameTf,
    /// Only the target itself.
    SameTarget,
  };
  Kind kind = Kind::SameDay;

  /// None, "" and "same_day" give SameDay; "same_tf" and "same_target" the
  /// others (exact case); any other text is refused.
  static Result<MatchScope> parse(std::optional<std::string_view> text);

  friend bool operator==(const MatchScope&, const MatchScope&) = default;
};

/// Nothing when the request is sound, else the first message. No database.
std::optional<std::string> validate_chart_tag_query(const ChartTagQuery& query);
/// The targets that show at least one requested tag (any visible tag when
/// none is requested) within the trade dates, each as a JSON object with its
/// tag list under "tags", ordered by trade date, start time, kind, timeframe
/// and id, all newest first unless "oldest". Then the match-all filter (with
/// two or more distinct tags) and the narrowing by kind and timeframe. Only
/// reads; all or nothing.
Result<std::vector<json::Value>> search_chart_tag_targets(Connection& conn,
                                                          const ChartTagQuery& query);
/// The match-all filter over result rows: a row stays when it shows a
/// requested tag, every requested tag is shown by it or by a row of its trade
/// date no finer than it within `scope`, and no such row of its group (the
/// date; with its timeframe for SameTf, its target for SameTarget) is finer.
/// Rows keep their order.
std::vector<json::Value> keep_matching_rows(std::vector<json::Value> rows,
                                            std::span<const std::string> tag_ids,
                                            MatchScope scope);
/// The rows whose "kind" is the given text and whose "timeframe" is the given
/// integer, each only when given. Rows keep their order.
std::vector<json::Value> narrow_rows(std::vector<json::Value> rows,
                                     std::optional<std::string_view> kind,
                                     std::optional<int64_t> timeframe);

// ---------------------------------------------------------------------------
// Tagging rules ("タグ付けフィルター"): each attaches one chart tag to the
// trading days its stored body matches. Bodies, drafts and their validation
// are models::day_rules; these operations only store them. None opens a
// transaction except delete_chart_tag_with_rules.

using zu225_vavivavu::models::day_rules::RuleBody;
using zu225_vavivavu::models::day_rules::RuleDraft;

/// One chart_tag_rules row, its columns in the order every rule SELECT reads.
struct ChartTagRuleRow {
  std::string id;
  std::string name;
  std::string tag_id;
  std::string target_kind;
  std::optional<int64_t> timeframe;
  std::string condition_json;
  int64_t condition_version = 0;
  int64_t feature_version = 0;
  std::optional<std::string> last_applied_at;
  std::string updated_at;

  /// The stored body, or the parse's "条件の形が違います: …".
  static Result<RuleBody> body(const ChartTagRuleRow& row);

  friend bool operator==(const ChartTagRuleRow&, const ChartTagRuleRow&) = default;
};

/// The ids of all chart tags and the folded names of the rules other than
/// `exclude_rule_id`: what a RuleContext is filled from.
struct RuleContextParts {
  std::set<std::string> tag_ids;
  std::set<std::string> taken_names;
};

/// The new rule's id; `last_applied_at` starts NULL. Nothing is written when
/// the body cannot be written as JSON.
Result<std::string> insert_chart_tag_rule(Connection& conn, const RuleDraft& draft,
                                          uint32_t feature_version);
/// Replaces everything but `id` and `last_applied_at` and renews
/// `updated_at`; "タグ付けフィルターが見つかりません: <id>" when no rule has it.
Result<void> update_chart_tag_rule(Connection& conn, std::string_view id, const RuleDraft& draft,
                                   uint32_t feature_version);
/// True when a row was deleted.
Result<bool> delete_chart_tag_rule(Connection& conn, std::string_view id);
Result<std::optional<ChartTagRuleRow>> get_chart_tag_rule(Connection& conn, std::string_view id);
/// Every rule, by name ignoring ASCII case.
Result<std::vector<ChartTagRuleRow>> list_chart_tag_rules(Connection& conn);
/// The current row of a statement reading the rule column list.
Result<ChartTagRuleRow> rule_row(const sql::Statement& row);
/// True while the stored rule with the row's id has the row's `updated_at`
/// and `tag_id`: it was neither edited, repointed nor deleted since the read.
Result<bool> rule_unchanged(Connection& conn, const ChartTagRuleRow& row);
/// Deletes the rules naming the tag, then the tag with its assignments,
/// exclusions and orphan targets, in one transaction. True when the tag
/// existed; the rules go even when it did not.
Result<bool> delete_chart_tag_with_rules(Connection& conn, std::string_view tag_id);
Result<RuleContextParts> rule_context_parts(Connection& conn,
                                            std::optional<std::string_view> exclude_rule_id);

// ---------------------------------------------------------------------------
// Trade journals: the named journals (at least five, topped up at start, never
// deleted) and their rows. Times are UTC RFC 3339 with "+00:00" (now_iso);
// row times are the user's Japan-time input texts.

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
struct Record<kovalin::local_db::PresetRecord> {
  using T = kovalin::local_db::PresetRecord;
  static constexpr std::string_view name = "PresetRecord";
  static constexpr auto fields =
      json::fields(json::required("created_at", &T::created_at), json::required("id", &T::id),
                   json::required("name", &T::name), json::required("params", &T::params));
};

template <>
struct Record<kovalin::local_db::HistoryRecord> {
  using T = kovalin::local_db::HistoryRecord;
  static constexpr std::string_view name = "HistoryRecord";
  static constexpr auto fields = json::fields(
      json::required("auto_label", &T::auto_label), json::required("created_at", &T::created_at),
      json::required("favorite", &T::favorite), json::required("hourly_stats", &T::hourly_stats),
      json::required("id", &T::id), json::required("memo", &T::memo),
      json::required("mfe_mae", &T::mfe_mae), json::required("monthly_stats", &T::monthly_stats),
      json::required("params", &T::params), json::required("stats_all", &T::stats_all),
      json::required("stats_long", &T::stats_long),
      json::required("stats_short", &T::stats_short));
};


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

template <>
struct Record<kovalin::local_db::ImportedFile> {
  using T = kovalin::local_db::ImportedFile;
  static constexpr std::string_view name = "ImportedFile";
  static constexpr auto fields = json::fields(
      json::required("id", &T::id), json::required("file_name", &T::file_name),
      json::required("file_size", &T::file_size), json::required("file_mtime_ns", &T::file_mtime_ns),
      json::optional("content_sha256", &T::content_sha256),
      json::optional("last_bar_ts", &T::last_bar_ts), json::required("result", &T::result),
      json::required("bars_inserted", &T::bars_inserted),
      json::required("bars_updated", &T::bars_updated), json::optional("batch_id", &T::batch_id),
      json::required("error_message", &T::error_message),
      json::required("attempt_count", &T::attempt_count),
      json::required("trigger_kind", &T::trigger_kind),
      json::required("imported_at", &T::imported_at));
};

template <>
struct Record<kovalin::local_db::ChartTag> {
  using T = kovalin::local_db::ChartTag;
  static constexpr std::string_view name = "ChartTag";
  static constexpr auto fields = json::fields(
      json::required("assignment_count", &T::assignment_count), json::optional("color", &T::color),
      json::required("created_at", &T::created_at), json::required("id", &T::id),
      json::required("name", &T::name), json::required("sort_order", &T::sort_order),
      json::required("total_assignment_count", &T::total_assignment_count),
      json::required("updated_at", &T::updated_at));
};

template <>
struct Record<kovalin::local_db::ChartTagTarget> {
  using T = kovalin::local_db::ChartTagTarget;
  static constexpr std::string_view name = "ChartTagTarget";
  static constexpr auto fields = json::fields(
      json::required("kind", &T::kind), json::required("trade_date", &T::trade_date),
      json::defaulted("timeframe", &T::timeframe), json::defaulted("start_i12", &T::start_i12),
      json::defaulted("end_i12", &T::end_i12), json::defaulted("snapshot_json", &T::snapshot_json),
      json::defaulted("data_version", &T::data_version));
};

template <>
struct Record<kovalin::local_db::BulkAssignOutcome> {
  using T = kovalin::local_db::BulkAssignOutcome;
  static constexpr std::string_view name = "BulkAssignOutcome";
  static constexpr auto fields =
      json::fields(json::required("batch", &T::batch), json::required("days", &T::days),
                   json::required("newly_visible", &T::newly_visible),
                   json::required("already_visible", &T::already_visible),
                   json::required("had_exclusion", &T::had_exclusion));
};

template <>
struct Record<kovalin::local_db::TagMoveOutcome> {
  using T = kovalin::local_db::TagMoveOutcome;
  static constexpr std::string_view name = "TagMoveOutcome";
  static constexpr auto fields =
      json::fields(json::required("moved", &T::moved), json::required("merged", &T::merged),
                   json::required("exclusions_moved", &T::exclusions_moved),
                   json::required("hidden_by_exclusion", &T::hidden_by_exclusion),
                   json::required("rules_repointed", &T::rules_repointed),
                   json::required("deleted", &T::deleted));
};

template <>
struct Record<kovalin::local_db::ChartTagQuery> {
  using T = kovalin::local_db::ChartTagQuery;
  static constexpr std::string_view name = "ChartTagQuery";
  static constexpr auto fields = json::fields(
      json::defaulted("tag_ids", &T::tag_ids), json::defaulted("match_all", &T::match_all),
      json::defaulted("kind", &T::kind), json::defaulted("timeframe", &T::timeframe),
      json::defaulted("trade_date_from", &T::trade_date_from),
      json::defaulted("trade_date_to", &T::trade_date_to), json::defaulted("order", &T::order),
      json::defaulted("match", &T::match));
};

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
extern template struct Compiled<kovalin::local_db::PresetRecord>;
extern template struct Compiled<kovalin::local_db::HistoryRecord>;
extern template struct Compiled<kovalin::local_db::DataBatch>;
extern template struct Compiled<kovalin::local_db::SourceRangeSummary>;
extern template struct Compiled<kovalin::local_db::ImportedFile>;
extern template struct Compiled<kovalin::local_db::ChartTag>;
extern template struct Compiled<kovalin::local_db::ChartTagTarget>;
extern template struct Compiled<kovalin::local_db::BulkAssignOutcome>;
extern template struct Compiled<kovalin::local_db::TagMoveOutcome>;
extern template struct Compiled<kovalin::local_db::ChartTagQuery>;
extern template struct Compiled<kovalin::local_db::TradeJournalSummary>;

}  // namespace zu225_vavivavu::platform::json
