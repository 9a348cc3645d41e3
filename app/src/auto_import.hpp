#pragma once
// Automatic import from a watched folder: its settings as "auto_import.zi225."
// keys of local.db, the time of the last full pass, the runtime state one
// program instance shares between the ticker, the endpoints and the passes,
// the snapshot of the loaded market data the tail rules compare against, the
// judgement and import of one watched file, the passes over the folder with
// their summary and status, and the script that tells the page about them.
//
// Log target: "kovalin::auto_import".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv_import.hpp"
#include "local_db.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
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

/// A question about a file that would leave a gap or a hole in the data; the
/// user allows exactly that content by passing `sha` back as `allow_gap_sha`.
/// Times are Japan time "%Y-%m-%dT%H:%M:%S".
struct GapAsk {
  /// "market_open_hole" (an abnormal jump inside the new bars) or
  /// "no_overlap" (the file does not reach the stored data).
  std::string kind;
  /// Lower-case hexadecimal SHA-256 of the file content.
  std::string sha;
  /// The last stored 1-minute bar.
  std::string have_until;
  /// First and last bar that would be added.
  std::string file_from;
  std::string file_to;
  /// Bars that would be added, their lowest low and highest high.
  uint64_t bars = 0;
  double price_low = 0;
  double price_high = 0;
  /// From the last stored bar to the first that would be added; 0 for a
  /// hole in a file that connects.
  double gap_days = 0;
  /// Days spanned by the first abnormal jump, and the number of them.
  double hole_days = 0;
  uint64_t hole_count = 0;
  /// The bars before and after the first abnormal jump.
  std::optional<std::string> hole_from;
  std::optional<std::string> hole_to;
};

/// What became of one file of a pass.
struct FileOutcome {
  std::string file_name;
  /// "imported", "no_new_bars", "not_1m", "mismatch", "skipped_gap", "error"
  /// or, from the pass, "writing".
  std::string result;
  /// Japanese explanation; may be empty.
  std::string message;
  /// Only for "skipped_gap" with new bars.
  std::optional<GapAsk> gap_ask;
  uint64_t bars_inserted = 0;
  uint64_t bars_updated = 0;
};

/// The record of one pass.
struct RunSummary {
  /// Japan time the pass began, "%Y-%m-%dT%H:%M:%S".
  std::string ran_at;
  /// "startup", "daily" or "manual".
  std::string trigger;
  /// The watched folder as stored (empty for "data_update_in_progress").
  std::string dir;
  /// Files the scan found (a manual pass: its last rescan; a scheduled one:
  /// before old files are dropped).
  uint64_t candidates = 0;
  /// Files a scheduled pass dropped as not modified since the newest bar.
  uint64_t skipped_old = 0;
  /// File handlings that inserted or updated bars, and their sums.
  uint64_t imported = 0;
  uint64_t bars_inserted = 0;
  uint64_t bars_updated = 0;
  bool changed = false;
  /// Why the pass stopped before scanning; empty when it scanned.
  std::string skipped_reason;
  /// One per file handled, in handling order.
  std::vector<FileOutcome> files;

  /// A pass that stopped early: `ran_at` now, nothing counted.
  static RunSummary skipped(std::string_view trigger, std::string_view reason,
                            std::string_view dir);
};

/// The automatic import's runtime state: one instance per program, shared by
/// every copy of the application state and used from any thread.
struct AutoImportShared {
  /// `started_at` is the current Japan time.
  AutoImportShared();
  explicit AutoImportShared(const DateTime& started_at);
  AutoImportShared(const AutoImportShared&) = delete;
  AutoImportShared& operator=(const AutoImportShared&) = delete;

  /// Guards `last_summary`.
  std::mutex last_summary_mutex;
  /// The last stored pass summary; in memory only.
  std::optional<RunSummary> last_summary;
  /// Replay hold deadline in UTC seconds since 1970; 0 = no hold.
  std::atomic<int64_t> hold_until{0};
  /// Newest official bar time as last read: 0 = not read yet, -1 = none.
  std::atomic<int64_t> official_last_ts{0};
  /// User-activity requests in flight.
  std::atomic<uint32_t> busy_requests{0};
  /// Ticks that found a pass due but waited, since the last pass started.
  std::atomic<uint32_t> waiting_ticks{0};
  /// Japan time at which this state was built.
  DateTime started_at;
  /// The start-up pass has been started in this process.
  std::atomic<bool> startup_done{false};

  /// Why a due pass waits, for the log.
  std::string_view busy_reason() const;
  /// Holds passes back for `seconds` (at most 120) from now; below 1 clears
  /// the hold.
  void hold_replay(int64_t seconds);
};

/// What the tail rules need of the loaded market data, taken at one moment;
/// later swaps of the loaded data leave it unchanged.
struct MemTail {
  /// Time of the last loaded 1-minute bar (UTC seconds); absent without bars.
  std::optional<int64_t> last_ts;
  /// Price step in sen of the last 100,000 loaded bars.
  std::optional<int64_t> step_sen;
  /// The last five loaded bars (fewer when fewer are loaded), oldest first.
  std::vector<zu225_vavivavu::models::market_data::OhlcBar> tail;
  /// Japan minutes of day at which sessions usually close, ascending.
  std::vector<uint32_t> close_minutes;
  /// Learned from the official bars of the year up to the newest one.
  zu225_vavivavu::models::import_rules::NormalShape shape;
};

/// The snapshot of `state`'s loaded bars and sessions. Looks the newest
/// official bar time up in local.db only when `official_last_ts` is 0 and
/// caches the answer there (-1 for none or for a database error). Holds each
/// lock only to take a handle.
MemTail read_mem_tail(const local_state::LocalAppState& state);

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

/// Writes the ledger row of this attempt (a failure is logged and dropped)
/// and returns the outcome without a gap question. Takes the database lock.
FileOutcome record_and_outcome(local_state::SharedDb& db, const Candidate& candidate,
                               std::string_view trigger, std::string_view result,
                               const std::optional<std::string>& sha, std::optional<int64_t> newest,
                               uint64_t inserted, uint64_t updated,
                               const std::optional<std::string>& batch_id, std::string message);

/// The question about adding `bars` after the stored bar at `have_until`;
/// nothing for no bars. `hole` is the first abnormal jump (UTC seconds).
std::optional<GapAsk> build_gap_ask(
    std::string_view kind, std::string_view sha, int64_t have_until,
    std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars,
    std::optional<std::pair<int64_t, int64_t>> hole, uint64_t hole_count, double gap_days);

/// False only when the stored provenance of the bar at `time` is "user"; no
/// row and a database error count as official. Takes the database lock.
bool last_bar_is_official(local_state::SharedDb& db, int64_t time);

/// Imports `bars` as user data through the tail append, or the full merge
/// (appending) when they are no tail, and records the result.
FileOutcome import_bars(const local_state::LocalAppState& state, const Candidate& candidate,
                        std::string_view trigger, const std::string& sha, int64_t newest,
                        std::span<const zu225_vavivavu::models::market_data::OhlcBar> bars,
                        bool allow_gap, bool fix_last, double gap_days);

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

template <>
struct Record<kovalin::auto_import::GapAsk> {
  using T = kovalin::auto_import::GapAsk;
  static constexpr std::string_view name = "GapAsk";
  static constexpr auto fields = json::fields(
      json::required("kind", &T::kind), json::required("sha", &T::sha),
      json::required("have_until", &T::have_until), json::required("file_from", &T::file_from),
      json::required("file_to", &T::file_to), json::required("bars", &T::bars),
      json::required("price_low", &T::price_low), json::required("price_high", &T::price_high),
      json::required("gap_days", &T::gap_days),
      json::defaulted("hole_days", &T::hole_days).omit_if_zero(),
      json::defaulted("hole_count", &T::hole_count).omit_if_zero(),
      json::optional("hole_from", &T::hole_from).omit_if_none(),
      json::optional("hole_to", &T::hole_to).omit_if_none());
};

template <>
struct Record<kovalin::auto_import::FileOutcome> {
  using T = kovalin::auto_import::FileOutcome;
  static constexpr std::string_view name = "FileOutcome";
  static constexpr auto fields = json::fields(
      json::required("file_name", &T::file_name), json::required("result", &T::result),
      json::required("message", &T::message), json::optional("gap_ask", &T::gap_ask).omit_if_none(),
      json::required("bars_inserted", &T::bars_inserted),
      json::required("bars_updated", &T::bars_updated));
};

template <>
struct Record<kovalin::auto_import::RunSummary> {
  using T = kovalin::auto_import::RunSummary;
  static constexpr std::string_view name = "RunSummary";
  static constexpr auto fields = json::fields(
      json::required("ran_at", &T::ran_at), json::required("trigger", &T::trigger),
      json::required("dir", &T::dir), json::required("candidates", &T::candidates),
      json::required("skipped_old", &T::skipped_old), json::required("imported", &T::imported),
      json::required("bars_inserted", &T::bars_inserted),
      json::required("bars_updated", &T::bars_updated), json::required("changed", &T::changed),
      json::required("skipped_reason", &T::skipped_reason), json::required("files", &T::files));
};

}  // namespace zu225_vavivavu::platform::json
