// One watched file: judged from cheap to expensive against the ledger and the
// loaded data, then imported, skipped or answered with a gap question.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "auto_import.hpp"
#include "data_import.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/imported_files.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "platform/fd.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::auto_import {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
namespace text = zu225_vavivavu::platform::text;
namespace decimal = zu225_vavivavu::platform::decimal;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::result::fail;

using platform::fd::Fd;

namespace {

constexpr std::string_view kLogTarget = "kovalin::auto_import";
constexpr int64_t kOffset = ct::kJstOffsetSeconds;
/// Loaded bars the file's overlap is compared with.
constexpr size_t kTailDepth = 5;
/// Gaps longer than this many days are worth a warning.
constexpr double kLongGapDays = 4.0;
/// Japan-time years a text can be made for.
constexpr int64_t kMinYear = -262'143;
constexpr int64_t kMaxYear = 262'142;

// The errno value comes in as an argument, so callers read it before path.string() and the
// formatting run and might change it.
std::string io_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}: {}", what, path.string(), std::generic_category().message(error));
}

/// The watched folder's file opened for reading; one that became a FIFO or
/// a device since the scan is refused, never waited on.
Result<Fd> open_watched(const std::filesystem::path& path) {
  // The error of the open is turned into one user-readable line here, so read_whole and read_range
  // only pass it on.
  auto fd = platform::regular_file::open_for_reading(path);
  if (!fd) {
    return fail(fmt::format("ファイルを開けません: {}: {}", path.string(),
                            platform::regular_file::text_of(fd.error())));
  }
  return std::move(*fd);
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto opened = open_watched(path);
  if (!opened) return fail(std::move(opened.error()));
  const Fd& fd = *opened;
  // Reads until read() reports the end instead of relying on the size seen by the scan, so a file
  // that has grown or shrunk since then is still taken whole. A signal that interrupts the call
  // (EINTR) is retried; another error discards what was read so far.
  std::string out;
  char buf[65'536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure("ファイルを読めません", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

/// Lines separated by line feeds, a carriage return before one dropped; a
/// final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view s) {
  // The result holds views into `s`, so the text behind it must outlive them. "a\r\n\nb\n" gives
  // "a", "" and "b": blank lines in the middle are kept, and the loop ends once `pos` reaches the
  // size. An empty text gives no lines.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    std::string_view line =
        s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

int64_t bar_ts(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

std::vector<int64_t> times_of(std::span<const OhlcBar> bars) {
  std::vector<int64_t> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(bar_ts(b));
  return out;
}

// A template so that it takes a reversed view as well as a vector: over reversed lines the first
// hit is the last readable bar of the text. Lines that do not parse, such as a heading or a blank
// line, are passed over.
template <class V>
std::optional<int64_t> first_time(const V& lines, csv_import::CsvFormat format) {
  for (const std::string_view line : lines) {
    if (auto t = parse_ts(line, format)) return t;
  }
  return std::nullopt;
}

// Guards the question's price range: when no price could be read, the running low and high are
// still infinite and become 0.
double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

// The ledger's columns are signed. A plain cast would turn a value above the int64_t maximum
// negative; here it stops at the maximum. settled_by_ledger must clamp the size the same way, or
// its lookup would miss the row.
int64_t clamp_to_i64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

}  // namespace

// Gives an empty string, not an error, for a time that cannot be shown: one that overflows when
// the Japan offset is added, or one outside the year limits.
std::string jst_text(int64_t unix_seconds) {
  int64_t local = 0;
  if (__builtin_add_overflow(unix_seconds, kOffset, &local)) return {};
  // A little beyond the years allowed, so the date below cannot wrap; the
  // year check then draws the exact line.
  constexpr int64_t kLimitDays = 96'000'000;
  int64_t days = local / ct::kSecondsPerDay;
  // Integer division rounds toward zero, so times before 1970 need one day less: local second -1
  // divides to day 0 with remainder -1 and belongs to day -1.
  if (local % ct::kSecondsPerDay < 0) --days;
  if (days < -kLimitDays || days > kLimitDays) return {};
  const ct::DateTime t = ct::jst_from_unix_seconds(unix_seconds);
  if (t.date.year < kMinYear || t.date.year > kMaxYear) return {};
  return fmt::format("{}T{:02}:{:02}:{:02}", ct::format_date(t.date), t.hour, t.minute, t.second);
}

// Nothing for a blank line or one the CSV parser refuses, which lets first_time probe line after
// line without treating a heading as an error.
std::optional<int64_t> parse_ts(std::string_view line, csv_import::CsvFormat format) {
  const std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  auto bar = csv_import::parse_line_pub(trimmed, format);
  if (!bar) return std::nullopt;
  return bar_ts(*bar);
}

// Reads at most kEndBytes starting at `offset`. Fewer bytes come back when the file ends sooner,
// and an offset at or past the end gives an empty string, not an error.
Result<std::string> read_range(const std::filesystem::path& path, uint64_t offset) {
  auto opened = open_watched(path);
  if (!opened) return fail(std::move(opened.error()));
  const Fd& fd = *opened;
  // off_t is signed, so a larger offset would turn negative in the cast below; it is reported as
  // EINVAL without a read.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(io_failure("ファイルを読めません", path, EINVAL));
  }
  std::string out(kEndBytes, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, so the loop continues at `offset + got` until the
    // buffer is full or the file ends. The resize after it cuts off the unused zero bytes.
    const ssize_t n =
        ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure("ファイルを読めません", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Writes the ledger row first and then builds the outcome for the summary from the same attempt. A
// row that cannot be written is only logged: the caller still gets the true outcome, but the next
// pass will not find this attempt in the ledger.
FileOutcome record_and_outcome(local_state::SharedDb& db, const Candidate& candidate,
                               Attempt attempt) {
  local_db::ImportOutcome row;
  row.file_name = candidate.name;
  row.file_size = clamp_to_i64(candidate.size);
  row.file_mtime_ns = candidate.mtime_ns;
  row.content_sha256 = std::move(attempt.sha);
  row.last_bar_ts = attempt.newest;
  row.result = std::string(attempt.result);
  row.bars_inserted = clamp_to_i64(attempt.inserted);
  row.bars_updated = clamp_to_i64(attempt.updated);
  row.batch_id = std::move(attempt.batch_id);
  // The ledger keeps a message only for errors; other results carry theirs in the outcome alone.
  // It is copied here because the same message is moved into the outcome further down.
  row.error_message =
      attempt.result == local_db::kImportResultError ? attempt.message : std::string();
  row.trigger_kind = std::string(attempt.trigger);
  {
    local_state::DbLock lock(db);
    // A failed lock is turned into an ordinary failed result, so that it reaches the same warning
    // as a failed write and the connection is not touched.
    auto written = lock.failed() ? Result<int64_t>(fail(std::string(local_state::kDbLockPoisoned)))
                                 : local_db::record_import_result(lock.conn(), row);
    if (!written) {
      app_logging::logger(kLogTarget)
          ->warn("auto-import: 記録に失敗 {}: {}", candidate.name, written.error());
    }
  }
  FileOutcome out;
  out.file_name = candidate.name;
  out.result = std::string(attempt.result);
  out.message = std::move(attempt.message);
  out.bars_inserted = attempt.inserted;
  out.bars_updated = attempt.updated;
  return out;
}

// Builds the question shown for a file whose bars leave a gap: what is held, what the file covers,
// and its price range as a hint whether it is the same product. `bars` must be in time order,
// since the first and last give the file's span. Nothing without bars.
std::optional<GapAsk> build_gap_ask(std::string_view kind, std::string_view sha, int64_t have_until,
                                    std::span<const OhlcBar> bars,
                                    std::optional<std::pair<int64_t, int64_t>> hole,
                                    uint64_t hole_count, double gap_days) {
  if (bars.empty()) return std::nullopt;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const OhlcBar& b : bars) {
    // The argument order matters: std::min and std::max return their first argument when the
    // comparison with NaN is false, so an unreadable price leaves the running value alone.
    // Swapped, one NaN would replace the range found so far.
    low = std::min(low, decimal::to_double(b.low).value_or(std::nan("")));
    high = std::max(high, decimal::to_double(b.high).value_or(std::nan("")));
  }
  GapAsk ask;
  ask.kind = std::string(kind);
  ask.sha = std::string(sha);
  ask.have_until = jst_text(have_until);
  ask.file_from = jst_text(bar_ts(bars.front()));
  ask.file_to = jst_text(bar_ts(bars.back()));
  ask.bars = bars.size();
  ask.price_low = finite_or_zero(low);
  ask.price_high = finite_or_zero(high);
  ask.gap_days = gap_days;
  ask.hole_count = hole_count;
  if (hole) {
    ask.hole_from = jst_text(hole->first);
    ask.hole_to = jst_text(hole->second);
    ask.hole_days = rules::gap_days(hole->first, hole->second);
  }
  return ask;
}

// Answers true whenever the source cannot be established: a failed lock, a failed query or no
// entry for the time. True is the cautious answer, since import_continuation then leaves the
// stored bar as it is.
bool last_bar_is_official(local_state::SharedDb& db, int64_t time) {
  local_state::DbLock lock(db);
  if (lock.failed()) return true;
  const int64_t times[] = {time};
  auto sources = local_db::get_bar_sources_bulk(lock.conn(), times);
  if (!sources) return true;
  const auto it = sources->find(time);
  return it == sources->end() || it->second != "user";
}

// Tries the tail append first and falls back to a full merge only when the append answers NotTail.
// A Gap or another failure is recorded as an error, which counts toward the attempts
// settled_by_ledger looks at.
FileOutcome import_bars(const local_state::LocalAppState& state, const Candidate& candidate,
                        const BarsToImport& what) {
  const auto log = app_logging::logger(kLogTarget);
  const std::string_view trigger = what.trigger;
  const std::span<const OhlcBar> bars = what.bars;
  const double gap_days = what.gap_days;
  // Ends the import with an error row that carries the hash and newest time but no counts.
  const auto error = [&](std::string message) {
    return record_and_outcome(*state.db, candidate,
                              {.trigger = trigger,
                               .result = local_db::kImportResultError,
                               .sha = what.sha,
                               .newest = what.newest,
                               .message = std::move(message)});
  };
  if (gap_days > kLongGapDays) {
    log->warn("auto-import: {} は {:.1f} 日ぶんの隙間があります", candidate.name, gap_days);
  }

  data_import::TailImportRequest tail;
  tail.bars.assign(bars.begin(), bars.end());
  tail.source = "user";
  tail.trigger = std::string(trigger);
  tail.allow_gap = what.allow_gap;
  // `tail` is given away here, so the merge below copies the bars again from `bars`, which still
  // views the caller's data.
  auto appended = data_import::append_tail(state, std::move(tail));

  data_import::ImportOutcome done;
  if (appended) {
    done = std::move(*appended);
  } else if (const auto* gap = std::get_if<data_import::Gap>(&appended.error())) {
    log->warn("auto-import: 足が抜けているので入れない（{} → {}）", gap->from, gap->to);
    return error(fmt::format("足が抜けています（{} → {}）", gap->from, gap->to));
  } else if (const auto* not_tail = std::get_if<data_import::NotTail>(&appended.error())) {
    log->info("auto-import: 差分にできないので全件で入れる（{}）", not_tail->message);
    data_import::MergeImportRequest merge;
    merge.bars.assign(bars.begin(), bars.end());
    merge.source = "user";
    merge.trigger = std::string(trigger);
    merge.direction = "append";
    auto merged = data_import::apply_import(state, std::move(merge));
    if (!merged) return error(data_import::message_of(merged.error()));
    done = std::move(*merged);
  } else {
    return error(data_import::message_of(appended.error()));
  }

  std::string message;
  if (what.fix_last) message = "未確定だった末尾の 1 本を直しました";
  if (gap_days > kLongGapDays) message += fmt::format("／{:.1f} 日ぶんの隙間があります", gap_days);
  return record_and_outcome(
      *state.db, candidate,
      {.trigger = trigger,
       .result = done.changed ? local_db::kImportResultImported : std::string_view("no_new_bars"),
       .sha = what.sha,
       .newest = what.newest,
       .inserted = done.inserted,
       .updated = done.updated,
       .batch_id = done.batch_id,
       .message = std::move(message)});
}

namespace {

/// Records a file's outcome with what is known of the file so far.
struct Recorder {
  local_state::SharedDb& db;
  const Candidate& candidate;
  std::string_view trigger;
  std::optional<std::string> sha;
  std::optional<int64_t> newest;

  FileOutcome operator()(std::string_view result, std::string message) const {
    // Copies `sha` and `newest`, so the recorder remains usable after a call:
    // import_without_overlap still reads the hash for its question once the outcome is recorded.
    return record_and_outcome(db, candidate,
                              {.trigger = trigger,
                               .result = result,
                               .sha = sha,
                               .newest = newest,
                               .message = std::move(message)});
  }
};

/// The outcome the ledger already holds for a file seen before, settled
/// without opening it: imported, not 1-minute bars, or failed three times.
std::optional<FileOutcome> settled_by_ledger(local_state::SharedDb& db,
                                             const Candidate& candidate) {
  // The lookup goes by name, size and nanosecond modification time together, so a file that was
  // saved again counts as new. If the lock or the query fails, `seen` stays empty and the file is
  // judged in full.
  std::optional<local_db::ImportedFile> seen;
  {
    local_state::DbLock lock(db);
    if (!lock.failed()) {
      if (auto found = local_db::find_imported_file(
              lock.conn(), candidate.name, clamp_to_i64(candidate.size), candidate.mtime_ns)) {
        seen = std::move(*found);
      }
    }
  }
  if (!seen) return std::nullopt;
  // After the third failed attempt the file is left alone until its name, size or modification
  // time changes. With two failures it is still tried again.
  if (seen->result == local_db::kImportResultError && seen->attempt_count >= 3) {
    return FileOutcome{candidate.name,
                       std::string(local_db::kImportResultError),
                       fmt::format("{} 回続けて失敗したので見送り", seen->attempt_count),
                       std::nullopt,
                       0,
                       0};
  }
  if (seen->result == local_db::kImportResultNot1m ||
      seen->result == local_db::kImportResultImported) {
    return FileOutcome{candidate.name, seen->result, "前に見たファイル", std::nullopt, 0, 0};
  }
  // Other results, such as "skipped_gap", "mismatch" or "no_new_bars", depend on the data held at
  // that time, so those files go through the checks again.
  return std::nullopt;
}

/// The first and last bar times of a file, read from its two ends only; the
/// text of a "not_1m" outcome otherwise.
std::expected<std::pair<int64_t, int64_t>, std::string> file_ends(const Candidate& candidate) {
  auto head_bytes = read_range(candidate.path, 0);
  if (!head_bytes) return std::unexpected(std::move(head_bytes.error()));
  // `head_lines` holds views into this string, so it has to stay a named variable until both times
  // are read. The cut at kEndBytes can fall inside a multi-byte character, which the conversion to
  // valid UTF-8 copes with.
  const std::string head = text::to_valid_utf8(*head_bytes);
  // The CSV reader skips a leading mark too; the layout is judged without it.
  std::vector<std::string_view> head_lines = split_lines(text::skip_byte_order_marks(head));
  const bool larger = candidate.size > kEndBytes;
  // The last line of a cut head may be cut too.
  if (larger && !head_lines.empty()) head_lines.pop_back();
  if (head_lines.empty()) return std::unexpected("先頭を読めません");
  const csv_import::CsvFormat format = csv_import::detect_format(head_lines);
  const std::optional<int64_t> first = first_time(head_lines, format);
  std::optional<int64_t> last_in_file;
  std::string tail;
  // A file of at most kEndBytes is wholly in the head, so its last bar comes from the same lines
  // and no second read is needed.
  if (!larger) {
    last_in_file = first_time(std::views::reverse(head_lines), format);
  } else {
    // The subtraction cannot wrap, since `larger` means the size is above kEndBytes. A file 10
    // bytes larger is read again from byte 10, so head and tail may overlap; only the times at the
    // outer ends are used.
    auto tail_bytes = read_range(candidate.path, candidate.size - kEndBytes);
    if (!tail_bytes) return std::unexpected(std::move(tail_bytes.error()));
    tail = text::to_valid_utf8(*tail_bytes);
    std::vector<std::string_view> tail_lines = split_lines(tail);
    // The first line of the tail may begin mid-line.
    if (!tail_lines.empty()) tail_lines.erase(tail_lines.begin());
    last_in_file = first_time(std::views::reverse(tail_lines), format);
  }
  if (!first || !last_in_file) return std::unexpected("1 分足として読めません");
  // The pair follows the order in the file, not the order in time, which is why handle_file takes
  // the larger of the two.
  return std::pair{*first, *last_in_file};
}

/// The newest import of a file with the same content.
std::optional<local_db::ImportedFile> same_content_import(local_state::SharedDb& db,
                                                          const std::string& sha) {
  local_state::DbLock lock(db);
  if (lock.failed()) return std::nullopt;
  auto found = local_db::find_imported_by_sha(lock.conn(), sha);
  // A failed query and an empty answer are treated alike: the content counts as not imported
  // before and the file goes on to the later checks.
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

/// Whether the last bar, at `newest`, was left out as still forming when
/// the same content was imported, and is complete by this file's time. Such
/// a file is saved again without a change of content once the minute is
/// over; skipping it for its content would leave that bar out for good.
bool held_back_bar_settled(const local_db::ImportedFile& earlier, const Candidate& candidate,
                           const MemTail& mem, int64_t newest) {
  const int64_t times[] = {newest};
  const int64_t earlier_s = earlier.file_mtime_ns / 1'000'000'000;
  // With a single time, settled_len can only answer 0 or 1. Both tests are needed: 0 at the
  // earlier file's time shows the bar was held back then, 1 at this file's time shows that it can
  // be taken now.
  return rules::settled_len(times, earlier_s, mem.close_minutes, kOffset) == 0 &&
         rules::settled_len(times, candidate.mtime_s, mem.close_minutes, kOffset) == 1;
}

/// Settled bars that do not overlap the held tail: imported when the user
/// approved this very file's gap, else skipped with the question to ask.
FileOutcome import_without_overlap(const local_state::LocalAppState& state, const Recorder& rec,
                                   const MemTail& mem, int64_t last,
                                   std::span<const OhlcBar> settled,
                                   std::span<const int64_t> settled_times, bool approved) {
  // Drops bars at or before the last held one. With `last` at 100 and times 90, 100 and 160,
  // `from` is 2 and only the bar at 160 is fresh.
  const auto later = std::upper_bound(settled_times.begin(), settled_times.end(), last);
  const size_t from = static_cast<size_t>(later - settled_times.begin());
  const std::span<const OhlcBar> fresh = settled.subspan(from);
  const std::span<const int64_t> fresh_times = settled_times.subspan(from);
  if (approved && !fresh.empty()) {
    return import_bars(state, rec.candidate,
                       {.trigger = rec.trigger,
                        .sha = *rec.sha,
                        .newest = *rec.newest,
                        .bars = fresh,
                        .allow_gap = true,
                        .gap_days = rules::gap_days(last, fresh_times.front())});
  }
  // The outcome is recorded first and the question attached afterwards, so the question goes only
  // to the summary and not to the ledger. When no bar is fresh there is nothing to ask, and
  // run_once_with will not try the file again in its sweeps.
  FileOutcome out = rec("skipped_gap", "いまのデータの末尾に繋がっていません");
  if (!fresh.empty()) {
    // Looks for holes among the fresh bars themselves: false and 0 are passed where
    // import_continuation passes true and `last`. The distance from the held data is reported on
    // its own as the gap in days.
    const auto jumps = rules::all_bad_jumps(mem.shape, false, 0, fresh_times, kOffset);
    std::optional<std::pair<int64_t, int64_t>> hole;
    if (!jumps.empty()) hole = jumps.front();
    out.gap_ask =
        build_gap_ask(jumps.empty() ? "no_overlap" : "market_open_hole", *rec.sha, last, fresh,
                      hole, jumps.size(), rules::gap_days(last, fresh_times.front()));
  }
  return out;
}

/// Settled bars that continue the held tail: imported from where they
/// differ, unless a hole in the market's hours waits for the user's
/// approval.
FileOutcome import_continuation(const local_state::LocalAppState& state, const Recorder& rec,
                                const MemTail& mem, int64_t last, const rules::Continue& cont,
                                std::span<const OhlcBar> settled,
                                std::span<const int64_t> settled_times, bool approved) {
  const size_t n = settled.size();
  size_t from = cont.start;
  bool fix = false;
  // A stored last bar from a user file may have been saved while still
  // forming; official data is never corrected from a user file.
  if (cont.fix_last && cont.start > 0 && !last_bar_is_official(rec.db, last)) {
    // With five settled bars and start at 3, a correction writes bars 2, 3 and 4; without it, only
    // 3 and 4 are written.
    from = cont.start - 1;
    fix = true;
  }
  if (from >= n) return rec("no_new_bars", "書くものがありません");
  double gap = 0;
  // With start equal to `n` only the corrected bar is written. `added` would then be empty and its
  // front() invalid, so the hole check is left out and the gap stays 0.
  if (cont.start < n) {
    const std::span<const int64_t> added = settled_times.subspan(cont.start);
    const auto jumps = rules::all_bad_jumps(mem.shape, true, last, added, kOffset);
    gap = rules::gap_days(last, added.front());
    // One unapproved hole holds back the whole file, a pending correction of the last bar
    // included. The question names the first hole and the count of all.
    if (!jumps.empty() && !approved) {
      FileOutcome out = rec("skipped_gap", "立会の最中に足が抜けています");
      out.gap_ask = build_gap_ask("market_open_hole", *rec.sha, last, settled.subspan(cont.start),
                                  jumps.front(), jumps.size(), 0);
      return out;
    }
  }
  return import_bars(state, rec.candidate,
                     {.trigger = rec.trigger,
                      .sha = *rec.sha,
                      .newest = *rec.newest,
                      .bars = settled.subspan(from),
                      .allow_gap = approved,
                      .fix_last = fix,
                      .gap_days = gap});
}

}  // namespace

// Each check ends the work early if it can: ledger, the file's two ends, hash, full parse, then
// the comparison with the tail. `mem` must describe the data as it is now, so the caller has to
// read it again after an import that moved bars.
FileOutcome handle_file(const local_state::LocalAppState& state, const Candidate& candidate,
                        std::string_view trigger, const MemTail& mem,
                        const std::optional<std::string>& allow_gap_sha) {
  local_state::SharedDb& db = *state.db;
  // Without loaded bars the smallest possible time stands in, so that no real bar time counts as
  // already held.
  const int64_t last = mem.last_ts.value_or(std::numeric_limits<int64_t>::min());
  Recorder rec{db, candidate, trigger, std::nullopt, std::nullopt};

  // Returned without recording, so looking at a settled file again does not alter its ledger row.
  if (auto settled = settled_by_ledger(db, candidate)) return std::move(*settled);

  auto ends = file_ends(candidate);
  if (!ends) return rec("not_1m", std::move(ends.error()));
  // The larger of the two ends, so a file written newest first is judged correctly as well.
  rec.newest = std::max(ends->first, ends->second);
  // Leaves before the hash and the parse: a file that ends no later than the held data costs two
  // short reads at most.
  if (*rec.newest <= last) return rec("no_new_bars", "新しい足はありません");

  // The whole content: same bytes imported before under any name?
  auto content = read_whole(candidate.path);
  if (!content) return rec(local_db::kImportResultError, std::move(content.error()));
  rec.sha = platform::sha256::hex_digest(*content);
  // The file is read again by the CSV import below. Clearing alone would keep the buffer, so the
  // shrink asks for the memory back before the bars are loaded.
  content->clear();
  content->shrink_to_fit();
  if (auto same = same_content_import(db, *rec.sha);
      same && !held_back_bar_settled(*same, candidate, mem, *rec.newest)) {
    return rec("no_new_bars", fmt::format("同じ中身を {} で取り込み済み", same->file_name));
  }

  auto read = csv_import::import_csv(candidate.path, std::nullopt);
  if (!read) return rec("not_1m", std::move(read.error()));
  std::vector<OhlcBar>& bars = read->bars;

  const std::optional<int64_t> step = rules::price_step_sen(bars);
  // The steps are compared only when both are known and positive; otherwise the check is passed
  // over. A file stepping by 1000 sen against data stepping by 500 is refused here, before its
  // bars are compared.
  if (step && mem.step_sen && *step > 0 && *mem.step_sen > 0 && *step != *mem.step_sen) {
    return rec("mismatch",
               fmt::format("値の刻みが {} 円です（いまのデータは {} 円）。別の銘柄（ラージなど）の "
                           "CSV かもしれません",
                           rules::step_text(*step), rules::step_text(*mem.step_sen)));
  }

  const std::vector<int64_t> times = times_of(bars);
  // The file's modification time decides which bars were complete when it was saved. The first `n`
  // bars are kept and a bar still forming at the end is left for a later file. Both spans below
  // view `bars` and `times`, which must stay alive and unchanged until the import returns.
  const size_t n = rules::settled_len(times, candidate.mtime_s, mem.close_minutes, kOffset);
  if (n == 0) return rec("no_new_bars", "確定した足がありません");
  const std::span<const OhlcBar> settled(bars.data(), n);
  const std::span<const int64_t> settled_times(times.data(), n);

  // The approval is tied to the content's hash and not to the name, so a file that has changed
  // since the question was asked needs a new answer.
  const bool approved = allow_gap_sha && *allow_gap_sha == *rec.sha;
  const rules::TailClass tail_class = rules::classify_tail(mem.tail, settled, kTailDepth);

  if (std::holds_alternative<rules::NothingNew>(tail_class)) {
    return rec("no_new_bars", "確定した新しい足はありません");
  }
  if (const auto* mismatch = std::get_if<rules::Mismatch>(&tail_class)) {
    return rec("mismatch",
               fmt::format("重なりの値が {} 本 大きく違います（別の銘柄・別の期間の可能性）",
                           mismatch->count));
  }
  if (std::holds_alternative<rules::NoOverlap>(tail_class)) {
    return import_without_overlap(state, rec, mem, last, settled, settled_times, approved);
  }
  // std::get throws if the class is not Continue, so the other outcomes have to be handled above;
  // a new kind of TailClass needs its own branch before this line.
  return import_continuation(state, rec, mem, last, std::get<rules::Continue>(tail_class), settled,
                             settled_times, approved);
}

}  // namespace kovalin::auto_import
