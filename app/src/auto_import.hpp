#pragma once
// Automatic import from a watched folder: its settings as "auto_import.zi225."
// keys of local.db, the time of the last full pass, the judgement and import
// of one watched file, the passes over the folder with their summary and
// status, and the script that tells the page about them. The runtime state
// and the pass records are in auto_import/shared.hpp, the snapshot of the
// loaded market data in auto_import/mem_tail.hpp.
//
// Log target: "kovalin::auto_import".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auto_import/mem_tail.hpp"
#include "auto_import/shared.hpp"
#include "csv_import.hpp"
#include "local_db.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::local_state {
struct LocalAppState;
struct SharedDb;
}  // namespace kovalin::local_state

namespace kovalin::auto_import {

using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::platform::result::Result;

/// Key of the start time of the last full pass, Japan time "%Y-%m-%dT%H:%M:%S".
inline constexpr std::string_view kLastRunAtKey = "auto_import.zi225.last_run_at";

struct AutoImportSettings {
  /// Scheduled passes (start-up and daily) are allowed.
  bool enabled = false;
  /// The watched folder, as typed.
  std::string dir;
  /// A CSV file's name must start with it; empty takes every CSV file.
  std::string name_prefix;
  /// One pass after each program start.
  bool on_startup = true;
  /// Times of day in Japan time, "H:M".
  std::string time1;
  std::string time2;
  bool time1_enabled = false;
  bool time2_enabled = false;
};

/// The stored settings; a key that is absent or cannot be read gives its
/// default (the `_enabled` flags default to whether their time is set).
AutoImportSettings load_settings(local_db::Connection& conn);
/// "1", or "true" in any ASCII letter case, is true; any other stored text is
/// false; an absent or unreadable key gives `fallback`.
bool flag(local_db::Connection& conn, std::string_view key, bool fallback);
/// Eight upserts, no transaction: the first failure ends it and is returned,
/// keys written before it stay written.
Result<void> save_settings(local_db::Connection& conn, const AutoImportSettings& settings);
/// The stored start of the last full pass (Japan time); nothing when absent,
/// unreadable or not of the stored form.
std::optional<DateTime> last_run_at(local_db::Connection& conn);

// ---------------------------------------------------------------------------
// One watched file

/// Bytes read at each end of a file to find its first and last bar time.
inline constexpr uint64_t kEndBytes = 4'096;

/// One file found by the folder scan.
struct Candidate {
  std::filesystem::path path;
  /// The file name in UTF-8, invalid sequences replaced.
  std::string name;
  uint64_t size = 0;
  /// Nanoseconds since 1970; the int64 maximum when later.
  int64_t mtime_ns = 0;
  /// Whole seconds since 1970.
  int64_t mtime_s = 0;
  /// Modified less than 3 seconds before the scan (or in the future).
  bool writing = false;
};

/// Japan time "%Y-%m-%dT%H:%M:%S" of a UTC instant; empty when its year lies
/// outside -262143..262142.
std::string jst_text(int64_t unix_seconds);

/// The bar time (UTC seconds) of one CSV line read in `format`, white space
/// around it dropped; nothing for an empty line or one the reader refuses.
std::optional<int64_t> parse_ts(std::string_view line, csv_import::CsvFormat format);

/// At most kEndBytes of the file from `offset`, or the I/O error's text.
Result<std::string> read_range(const std::filesystem::path& path, uint64_t offset);

/// One attempt at a file: what is known of its content and what became of it.
struct Attempt {
  std::string_view trigger = {};
  std::string_view result = {};
  /// The content's digest and its newest bar (UTC seconds), once read.
  std::optional<std::string> sha = {};
  std::optional<int64_t> newest = {};
  uint64_t inserted = 0;
  uint64_t updated = 0;
  std::optional<std::string> batch_id = {};
  /// Kept in the ledger only for an error.
  std::string message = {};
};

/// Writes the ledger row of this attempt (a failure is logged and dropped)
/// and returns the outcome without a gap question. Takes the database lock.
FileOutcome record_and_outcome(local_state::SharedDb& db, const Candidate& candidate,
                               Attempt attempt);

/// The question about adding `bars` after the stored bar at `have_until`;
/// nothing for no bars. `hole` is the first abnormal jump (UTC seconds).
std::optional<GapAsk> build_gap_ask(
    std::string_view kind, std::string_view sha, int64_t have_until,
    std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars,
    std::optional<std::pair<int64_t, int64_t>> hole, uint64_t hole_count, double gap_days);

/// False only when the stored provenance of the bar at `time` is "user"; no
/// row and a database error count as official. Takes the database lock.
bool last_bar_is_official(local_state::SharedDb& db, int64_t time);

/// The settled bars of a read file to import, and how.
struct BarsToImport {
  std::string_view trigger = {};
  std::string sha = {};
  /// The file's newest bar (UTC seconds).
  int64_t newest = 0;
  std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars = {};
  /// The user approved this file's gap.
  bool allow_gap = false;
  /// The first bar corrects a stored last bar saved while still forming.
  bool fix_last = false;
  /// Days between the stored data and the first bar, told when long.
  double gap_days = 0;
};

/// Imports the bars as user data through the tail append, or the full merge
/// (appending) when they are no tail, and records the result.
FileOutcome import_bars(const local_state::LocalAppState& state, const Candidate& candidate,
                        const BarsToImport& what);

/// Judges one file against the ledger and `mem` (which must have a last
/// bar), cheapest checks first, imports what may be imported and records the
/// decision. Never fails: every problem is an outcome. The caller holds the
/// market-data write flag and no lock of the state.
FileOutcome handle_file(const local_state::LocalAppState& state, const Candidate& candidate,
                        std::string_view trigger, const MemTail& mem,
                        const std::optional<std::string>& allow_gap_sha);

// ---------------------------------------------------------------------------
// Passes

/// The regular files of `dir` whose names the watch takes, newest first
/// (equal times in listing order); nothing when the folder cannot be listed.
/// `now` is UTC seconds.
std::vector<Candidate> scan_dir(const std::filesystem::path& dir, std::string_view name_prefix,
                                int64_t now);

/// Puts a copy of `summary` into `shared.last_summary` and hands it back.
RunSummary store(AutoImportShared& shared, RunSummary summary);

/// One pass over the watched folder; `trigger` "manual" marks a pass the
/// user asked for, which may name one gap file's SHA-256 to allow. Never
/// fails. Runs on a blocking worker without any lock of the state.
RunSummary run_once_with(const local_state::LocalAppState& state, std::string_view trigger,
                         const std::optional<std::string>& allow_gap_sha);

/// The ticker's check: a scheduled pass when one is due and the user is
/// idle; nothing otherwise.
std::optional<RunSummary> tick(const local_state::LocalAppState& state);

/// {"last_result", "last_run_at", "running", "settings"}.
zu225_vavivavu::platform::json::Value status(const local_state::LocalAppState& state);

/// The script that sends the page the "kovalin:auto-import-finished" event
/// for a scheduled pass that changed bars; nothing for any other pass.
std::optional<std::string> finished_notice_js(const local_state::LocalAppState& state,
                                              const RunSummary& summary);

}  // namespace kovalin::auto_import

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::auto_import::AutoImportSettings> {
  using T = kovalin::auto_import::AutoImportSettings;
  static constexpr std::string_view name = "AutoImportSettings";
  static constexpr auto fields = json::fields(
      json::required("enabled", &T::enabled), json::required("dir", &T::dir),
      json::required("name_prefix", &T::name_prefix), json::required("on_startup", &T::on_startup),
      json::required("time1", &T::time1), json::required("time2", &T::time2),
      json::required("time1_enabled", &T::time1_enabled),
      json::required("time2_enabled", &T::time2_enabled));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::auto_import::AutoImportSettings>;

}  // namespace zu225_vavivavu::platform::json
