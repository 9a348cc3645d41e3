#pragma once
// The automatic import's runtime state, one instance per program held by the
// shared application state, and the records of a pass it keeps: the gap
// question, the outcome of one file and the pass summary. Kept apart from
// the passes so that the imports the passes call can reach the state
// without reaching the passes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::auto_import {

using zu225_vavivavu::platform::civil_time::DateTime;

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

}  // namespace kovalin::auto_import

namespace zu225_vavivavu::platform::json {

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

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::auto_import::GapAsk>;
extern template struct Compiled<kovalin::auto_import::FileOutcome>;
extern template struct Compiled<kovalin::auto_import::RunSummary>;

}  // namespace zu225_vavivavu::platform::json
