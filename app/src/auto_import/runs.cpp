// The passes over the watched folder: the ticker's due check with its wait
// for an idle user, one pass with its scan and retries, the stored summary,
// the status and the page's notice.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "auto_import.hpp"
#include "local_db/store.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "market_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::auto_import {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace rules = zu225_vavivavu::models::import_rules;
namespace text = zu225_vavivavu::platform::text;

namespace {

constexpr std::string_view kLogTarget = "kovalin::auto_import";
constexpr std::string_view kManual = "manual";
/// A file modified more recently than this may still be being written.
constexpr int64_t kWritingSeconds = 3;
/// A manual pass rescans this often, at most this many times, while files
/// are still being written.
constexpr auto kRescanPause = std::chrono::milliseconds(500);
// Eight pauses of 500 ms make 4 s, longer than the 3 s a file counts as being written, so a file
// nobody touches any more is ready before the rescans run out.
constexpr int kRescans = 8;
constexpr std::string_view kEventName = "kovalin:auto-import-finished";

int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string date_time_text(const DateTime& t) {
  return fmt::format("{}T{:02}:{:02}:{:02}", ct::format_date(t.date), t.hour, t.minute, t.second);
}

struct StoredSettings {
  AutoImportSettings settings;
  std::optional<DateTime> last_run;
};

/// Nothing when an earlier holder left the connection half-used.
std::optional<StoredSettings> read_settings(const local_state::LocalAppState& state) {
  local_state::DbLock lock(*state.db);
  if (lock.failed()) return std::nullopt;
  StoredSettings out;
  out.settings = load_settings(lock.conn());
  out.last_run = last_run_at(lock.conn());
  return out;
}

// Judges by the counts and not by the result's name. A true answer means the loaded data has
// changed, so the caller must count the outcome and read the tail again.
bool moved_bars(const FileOutcome& o) {
  return o.bars_inserted > 0 || o.bars_updated > 0;
}

void count(RunSummary& summary, const FileOutcome& o) {
  summary.changed = true;
  ++summary.imported;
  summary.bars_inserted += o.bars_inserted;
  summary.bars_updated += o.bars_updated;
}

bool any_writing(const std::vector<Candidate>& list) {
  return std::any_of(list.begin(), list.end(), [](const Candidate& c) { return c.writing; });
}

/// The modification time as (whole seconds, nanoseconds) since 1970; nothing
/// before 1970.
std::optional<std::pair<int64_t, int64_t>> since_1970(fs::file_time_type t) {
  using namespace std::chrono;
  // The file clock may count from another epoch than 1970, so the time is converted to system time
  // before its seconds are used.
  const auto since = file_clock::to_sys(t).time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  const auto secs = duration_cast<seconds>(since);
  const int64_t s = secs.count();
  constexpr int64_t kMaxWholeSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // Far future times keep their seconds, but the nanoseconds stop at the maximum. Because the
  // limit itself is included, the multiplication and addition below cannot overflow. A time of 1.5
  // s gives 1 and 1,500,000,000.
  if (s >= kMaxWholeSeconds) return std::pair{s, std::numeric_limits<int64_t>::max()};
  const int64_t sub = duration_cast<nanoseconds>(since - secs).count();
  return std::pair{s, s * 1'000'000'000 + sub};
}

// The status and the finished notice's detail, members in ascending key
// order; the summary and the settings as their sorted values, as the page
// has read them.

struct StatusView {
  json::Value last_result;
  std::optional<std::string> last_run_at;
  bool running = false;
  json::Value settings;
};

struct NoticeDetail {
  /// The last stored minute; null without bars.
  std::optional<std::string> end;
  json::Value run;
};

}  // namespace
}  // namespace kovalin::auto_import

namespace zu225_vavivavu::platform::json {

// The specializations must be declared before `status` and `finished_notice_js` convert these
// types to JSON, hence their place between the two halves of the namespace.
template <>
struct Record<kovalin::auto_import::StatusView> {
  using T = kovalin::auto_import::StatusView;
  static constexpr std::string_view name = "StatusView";
  static constexpr auto fields = json::fields(
      required("last_result", &T::last_result), optional("last_run_at", &T::last_run_at),
      required("running", &T::running), required("settings", &T::settings));
};

template <>
struct Record<kovalin::auto_import::NoticeDetail> {
  using T = kovalin::auto_import::NoticeDetail;
  static constexpr std::string_view name = "NoticeDetail";
  static constexpr auto fields = json::fields(optional("end", &T::end), required("run", &T::run));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::auto_import {

// Describes a pass that ended before looking at files: it has a time and a reason, while the
// counts keep their defaults. It does not store itself; the caller decides whether it becomes the
// last summary.
RunSummary RunSummary::skipped(std::string_view trigger, std::string_view reason,
                               std::string_view dir) {
  RunSummary s;
  s.ran_at = jst_text(now_unix_seconds());
  s.trigger = std::string(trigger);
  s.dir = std::string(dir);
  s.skipped_reason = std::string(reason);
  return s;
}

// Keeps a copy for `status` and hands the summary back, so that a pass can store and return it in
// one step.
RunSummary store(AutoImportShared& shared, RunSummary summary) {
  std::lock_guard lock(shared.last_summary_mutex);
  shared.last_summary = summary;
  return summary;
}

std::vector<Candidate> scan_dir(const fs::path& dir, std::string_view name_prefix, int64_t now) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened gives an empty list, and an error while advancing ends the scan
  // with the files found so far. Errors about a single entry go to `e` instead, so one unreadable
  // file does not stop the others.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code e;
    // Links and junctions are not followed: only a file that is itself in
    // the folder is taken.
    const fs::file_status status = entry.symlink_status(e);
    if (e || !fs::is_regular_file(status)) continue;
    std::string name = text::to_valid_utf8(entry.path().filename().string());
    if (!rules::matches_watch_name(name, name_prefix)) continue;
    const uintmax_t size = entry.file_size(e);
    if (e) continue;
    const fs::file_time_type written = entry.last_write_time(e);
    if (e) continue;
    const auto mtime = since_1970(written);
    if (!mtime) continue;
    Candidate c;
    c.path = entry.path();
    c.name = std::move(name);
    c.size = size;
    c.mtime_s = mtime->first;
    c.mtime_ns = mtime->second;
    // With now at 1000, a file written at 998 is still being written and one from 997 is not. A
    // time in the future gives a negative age and counts as being written too. The wide type keeps
    // the subtraction from overflowing.
    c.writing = static_cast<__int128>(now) - c.mtime_s < kWritingSeconds;
    out.push_back(std::move(c));
  }
  // Newest first; files with the same time stay in the order the folder gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });
  return out;
}

// A pass first clears the reasons not to run, then holds the write guard while it takes the
// snapshot, scans and imports. `allow_gap_sha` is the hash of the one content whose gap the user
// accepted; the other files are judged as usual.
RunSummary run_once_with(const local_state::LocalAppState& state, std::string_view trigger,
                         const std::optional<std::string>& allow_gap_sha) {
  AutoImportShared& shared = *state.auto_import;
  const auto log = app_logging::logger(kLogTarget);
  const bool manual = trigger == kManual;

  if (state.data_update_in_progress->load()) {
    return store(shared, RunSummary::skipped(trigger, "data_update_in_progress", ""));
  }
  const std::optional<StoredSettings> stored = read_settings(state);
  if (!stored) {
    // Settings that cannot be read say nothing about this pass: it is not
    // kept as the last one.
    log->error("auto-import: 設定を読めません（{}）", local_state::kDbLockPoisoned);
    return RunSummary::skipped(trigger, "db_unavailable", "");
  }
  const AutoImportSettings& settings = stored->settings;
  const std::string& dir = settings.dir;
  // The switch covers only the automatic passes; a manual one runs even when the import is turned
  // off.
  if (!manual && !settings.enabled)
    return store(shared, RunSummary::skipped(trigger, "disabled", dir));
  if (text::trim_white_space(dir).empty()) {
    return store(shared, RunSummary::skipped(trigger, "dir_not_set", dir));
  }
  {
    // A NUL would cut the name short: the folder looked at would be another.
    std::error_code ec;
    if (dir.find('\0') != std::string::npos || !fs::is_directory(fs::path(dir), ec)) {
      return store(shared, RunSummary::skipped(trigger, "no_dir", dir));
    }
  }

  // Released on every way out of the pass.
  std::optional<market_data::MarketDataWriteGuard> writing =
      market_data::try_lock_market_data_write(state);
  if (!writing) {
    RunSummary locked = RunSummary::skipped(trigger, "locked", dir);
    // An automatic pass that found the data locked is not stored, so the summary of the last real
    // pass stays visible. A manual one is stored, as the user asked for it.
    return manual ? store(shared, std::move(locked)) : locked;
  }

  // Taken after the guard, so that another holder of it cannot change the data between the
  // snapshot and the imports.
  MemTail mem = read_mem_tail(state);
  if (!mem.last_ts) return store(shared, RunSummary::skipped(trigger, "data_not_ready", dir));

  const auto started = std::chrono::steady_clock::now();
  RunSummary summary;
  summary.ran_at = jst_text(now_unix_seconds());
  summary.trigger = std::string(trigger);
  summary.dir = dir;

  std::vector<Candidate> list = scan_dir(fs::path(dir), settings.name_prefix, now_unix_seconds());
  if (manual) {
    // Only a manual pass waits for files still being written; an automatic one reports them as
    // "writing" and leaves them to a later pass. Each rescan replaces the list, so sizes and times
    // are fresh.
    for (int i = 0; i < kRescans && any_writing(list); ++i) {
      std::this_thread::sleep_for(kRescanPause);
      list = scan_dir(fs::path(dir), settings.name_prefix, now_unix_seconds());
    }
    summary.candidates = list.size();
  } else {
    summary.candidates = list.size();
    const int64_t newest_bar = *mem.last_ts;
    // A file last written no later than the newest held bar is not expected to hold a later one,
    // so automatic passes drop it unopened. `candidates` was counted before this and includes the
    // dropped files; a manual pass looks at them all.
    summary.skipped_old = static_cast<uint64_t>(
        std::erase_if(list, [newest_bar](const Candidate& c) { return c.mtime_s <= newest_bar; }));
  }

  for (const Candidate& c : list) {
    if (c.writing) {
      summary.files.push_back(FileOutcome{c.name, "writing", "まだ書き込み中です（次回に回します）",
                                          std::nullopt, 0, 0});
      continue;
    }
    FileOutcome o = handle_file(state, c, trigger, mem, allow_gap_sha);
    if (moved_bars(o)) {
      count(summary, o);
      // The next file has to be compared with the tail as it is now. With the old snapshot, bars
      // just imported would look new again.
      mem = read_mem_tail(state);
    }
    summary.files.push_back(std::move(o));
  }

  // Files that stood apart from the data may meet it now that others filled
  // the gap; newest last in `files`, so the oldest goes first.
  if (summary.changed) {
    // One import can bring the next file within reach, so the sweeps repeat until one moves
    // nothing. The size of the list is the upper limit, which ends the loop in any case.
    for (size_t sweep = 0; sweep < list.size(); ++sweep) {
      bool progressed = false;
      // Counts down without letting the unsigned index wrap: with three files it visits 2, 1 and
      // 0.
      for (size_t i = summary.files.size(); i-- > 0;) {
        // Only outcomes that still carry a question are tried again; the others were settled for
        // reasons that new bars at the tail are not meant to change.
        if (!summary.files[i].gap_ask) continue;
        const auto c = std::find_if(list.begin(), list.end(), [&](const Candidate& x) {
          return x.name == summary.files[i].file_name;
        });
        if (c == list.end()) continue;
        FileOutcome o = handle_file(state, *c, trigger, mem, allow_gap_sha);
        if (moved_bars(o)) {
          count(summary, o);
          mem = read_mem_tail(state);
          progressed = true;
        }
        // The new outcome replaces the old one whether or not bars moved, so a question that
        // remains is stated against the present data, and a file without one is left out of the
        // next sweep.
        summary.files[i] = std::move(o);
      }
      if (!progressed) break;
    }
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  log->info(
      "auto-import: trigger={} dir={} candidates={} skipped_old={} imported={} inserted={} "
      "updated={} elapsed={}ms",
      summary.trigger, summary.dir, summary.candidates, summary.skipped_old, summary.imported,
      summary.bars_inserted, summary.bars_updated, elapsed);

  {
    local_state::DbLock lock(*state.db);
    // Only a pass that got as far as the files sets the last run. The early returns above leave it
    // as it was, so `tick` goes on handing the older time to the due check. A failed write is
    // ignored, and the summary is still stored.
    if (!lock.failed()) (void)local_db::set_setting(lock.conn(), kLastRunAtKey, summary.ran_at);
  }
  return store(shared, std::move(summary));
}

// Returns a summary only when a pass was started, which includes one that was skipped on the way.
// Nothing means that nothing was due, the user was busy or the settings could not be read.
std::optional<RunSummary> tick(const local_state::LocalAppState& state) {
  AutoImportShared& shared = *state.auto_import;
  const auto log = app_logging::logger(kLogTarget);
  const std::optional<StoredSettings> stored = read_settings(state);
  if (!stored) {
    log->error("auto-import: 設定を読めません（{}）", local_state::kDbLockPoisoned);
    return std::nullopt;
  }
  const AutoImportSettings& settings = stored->settings;
  if (!settings.enabled) return std::nullopt;

  const int64_t now_s = now_unix_seconds();
  rules::ImportSchedule schedule;
  // A time that is switched off stays unset in the schedule, whatever text is still stored for it.
  if (settings.time1_enabled) schedule.time1 = rules::parse_hhmm(settings.time1);
  if (settings.time2_enabled) schedule.time2 = rules::parse_hhmm(settings.time2);
  schedule.on_startup = settings.on_startup;
  const auto due = rules::due_now(ct::jst_from_unix_seconds(now_s), schedule, stored->last_run,
                                  shared.started_at, shared.startup_done.load());
  if (!due) return std::nullopt;

  const int64_t hold = shared.hold_until.load();
  // Waits while requests are running or the hold time has not been reached. `startup_done` and the
  // last run are not touched here, so the pass stays due and a later tick can take it up.
  if (shared.busy_requests.load() != 0 || (hold > 0 && now_s < hold)) {
    // One line per streak of waiting ticks.
    if (shared.waiting_ticks.fetch_add(1) == 0) {
      log->info("auto-import: 待ちます（{}）", shared.busy_reason());
    }
    return std::nullopt;
  }
  if (shared.waiting_ticks.exchange(0) != 0) {
    log->info("auto-import: 作業が終わったので取り込みます");
  }

  std::string_view trigger = "daily";
  if (*due == rules::DueTrigger::Startup) {
    // Set before the pass and not after it: a startup pass that ends early still counts as done
    // and is not offered again as a startup pass.
    shared.startup_done.store(true);
    trigger = "startup";
  }
  return run_once_with(state, trigger, std::nullopt);
}

// Gathers its parts one after another under separate locks, so a pass ending in between can show
// up in one part and not in another. If the settings cannot be read, they and the last run keep
// their defaults while the last summary is still given.
json::Value status(const local_state::LocalAppState& state) {
  const std::optional<StoredSettings> stored = read_settings(state);
  std::optional<RunSummary> last;
  {
    std::lock_guard lock(state.auto_import->last_summary_mutex);
    last = state.auto_import->last_summary;
  }
  StatusView view;
  if (last) view.last_result = json::to_value(*last);
  if (stored && stored->last_run) view.last_run_at = date_time_text(*stored->last_run);
  // Read from the market data's own writing flag and not from one kept by the passes here.
  view.running = state.market_data_writing->load();
  if (stored) view.settings = json::to_value(stored->settings);
  return json::to_value(view);
}

// Builds the script that tells the page about an automatic pass that moved bars. The loaded bars
// are read at this moment, so it has to be called after the pass for `end` to show the new last
// minute.
std::optional<std::string> finished_notice_js(const local_state::LocalAppState& state,
                                              const RunSummary& summary) {
  // The user who asked for a manual pass reads its summary from the answer.
  if (!summary.changed || summary.trigger == kManual) return std::nullopt;
  std::shared_ptr<const local_state::Bars1mCache> cache;
  {
    std::shared_lock lock(state.bars_1m->lock);
    cache = state.bars_1m->value;
  }
  NoticeDetail detail;
  if (cache && !cache->bars.empty()) {
    detail.end = ct::format_date_time_minute(
        ct::jst_from_unix_seconds(ct::to_unix_seconds(cache->bars.back().datetime)));
  }
  detail.run = json::to_value(summary);
  std::string script = "window.dispatchEvent(new CustomEvent(";
  json::append_quoted(script, kEventName);
  script += ", { detail: JSON.parse(";
  // Quoted twice on purpose: the detail becomes JSON text, and that text becomes a string literal
  // which the page parses again. File names and messages thus reach the script as data and cannot
  // break its syntax.
  json::append_quoted(script, json::to_text(detail));
  script += ") }));";
  return script;
}

}  // namespace kovalin::auto_import
