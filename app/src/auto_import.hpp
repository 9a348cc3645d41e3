#pragma once
// Automatic import from a watched folder: its settings as "auto_import.zi225."
// keys of local.db, the time of the last full pass, the runtime state one
// program instance shares between the ticker, the endpoints and the passes,
// and the snapshot of the loaded market data the tail rules compare against.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::local_state {
struct LocalAppState;
}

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

/// A question about a file that would leave a gap or a hole in the data.
struct GapAsk {
  std::string kind;
  std::string sha;
  std::string have_until;
  std::string file_from;
  std::string file_to;
  uint64_t bars = 0;
  double price_low = 0;
  double price_high = 0;
  double gap_days = 0;
  double hole_days = 0;
  uint64_t hole_count = 0;
  std::optional<std::string> hole_from;
  std::optional<std::string> hole_to;
};

/// What became of one file of a pass.
struct FileOutcome {
  std::string file_name;
  std::string result;
  std::string message;
  std::optional<GapAsk> gap_ask;
  uint64_t bars_inserted = 0;
  uint64_t bars_updated = 0;
};

/// The record of one pass.
struct RunSummary {
  std::string ran_at;
  std::string trigger;
  std::string dir;
  uint64_t candidates = 0;
  uint64_t skipped_old = 0;
  uint64_t imported = 0;
  uint64_t bars_inserted = 0;
  uint64_t bars_updated = 0;
  bool changed = false;
  std::string skipped_reason;
  std::vector<FileOutcome> files;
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

}  // namespace zu225_vavivavu::platform::json
