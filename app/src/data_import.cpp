#include "data_import.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_logging.hpp"
#include "app_paths.hpp"
#include "auto_import/mem_tail.hpp"
#include "data_loader.hpp"
#include "data_loader/text_files.hpp"
#include "data_loader/tf_stamps.hpp"
#include "data_update.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "market_data.hpp"
#include "platform/regular_file.hpp"
#include "store/market_write.hpp"
#include "store/series_write.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::data_import {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
namespace ri1v = zu225_vavivavu::ri1v;
using local_state::DbLock;
using zu225_vavivavu::engine::aggregator::aggregate_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;

namespace {

constexpr std::string_view kLogTarget = "kovalin::data_import";
constexpr int64_t kJstOffset = 32'400;
/// How far before the held end the first new bar may lie (exclusive).
constexpr int64_t kReachSeconds = 600;

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

int64_t bar_ts(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

std::unexpected<AppendTailError> not_tail(std::string message) {
  return std::unexpected<AppendTailError>(NotTail{std::move(message)});
}

std::unexpected<AppendTailError> failed(std::string message, bool restored) {
  return std::unexpected<AppendTailError>(Failed{std::move(message), restored});
}

std::string disorder_text(int64_t from, int64_t to) {
  return fmt::format("足の並びが壊れている（{} → {}）", from, to);
}

/// The stored sources from local.db; a lock or read failure counts as no
/// rows.
SourceLookup sources_in(const LocalAppState& state) {
  return [&state](std::span<const int64_t> times) {
    std::unordered_map<int64_t, std::string> out;
    DbLock db(*state.db);
    if (db.failed()) return out;
    if (auto got = local_db::get_bar_sources_bulk(db.conn(), times)) out = std::move(*got);
    return out;
  };
}

/// UTC now as "%Y%m%d_%H%M%S_%3f".
std::string batch_stamp(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const ct::DateTime t = ct::from_unix_seconds(secs);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:03}", t.date.year, t.date.month, t.date.day,
                     t.hour, t.minute, t.second, ms - secs * 1000);
}

/// UTC now as "%Y-%m-%d %H:%M:%S".
std::string utc_text(std::chrono::system_clock::time_point now) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const ct::DateTime t = ct::from_unix_seconds(secs);
  return fmt::format("{}:{:02}", ct::format_date_time_minute(t), t.second);
}

/// The bar count in the header of the bar file at `path`; nothing when the
/// header cannot be read as an RI1V header.
std::optional<uint64_t> file_bar_count(const std::filesystem::path& path) {
  auto opened = platform::regular_file::open_for_reading(path);
  if (!opened) return std::nullopt;
  std::array<char, ri1v::kHeaderSize> header{};
  for (size_t got = 0; got < header.size();) {
    const ssize_t n = ::pread(opened->get(), header.data() + got, header.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (std::memcmp(header.data(), ri1v::kMagic.data(), ri1v::kMagic.size()) != 0) {
    return std::nullopt;
  }
  uint64_t count = 0;
  for (size_t i = 0; i < 8; ++i) {
    count |= static_cast<uint64_t>(static_cast<unsigned char>(header[ri1v::kCountOffset + i]))
             << (8 * i);
  }
  return count;
}

std::filesystem::path tf_file(const std::filesystem::path& dir, uint32_t minutes) {
  return dir / fmt::format("de225d_{}m.bin", minutes);
}

bool same_prices(const OhlcBar& a, const OhlcBar& b) {
  return a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
         a.volume == b.volume;
}

/// A whole file goes in place by a rename, which needs a file or nothing
/// there.
std::expected<void, std::string> replaceable(const std::filesystem::path& target) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
  }
  if (status.type() == std::filesystem::file_type::not_found ||
      status.type() == std::filesystem::file_type::regular) {
    return {};
  }
  return std::unexpected(fmt::format("{} はファイルではありません", target.string()));
}

/// Stages the sessions file `target` in `write`, written and flushed.
std::expected<void, std::string> stage_sessions(
    store::market_write::Write& write, const std::filesystem::path& target,
    const std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow>& rows) {
  if (auto ok = replaceable(target); !ok) return ok;
  if (auto r = data_loader::save_sessions(write.stage(target), rows); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

/// Stages the new content of `target` in `write`, written and flushed.
std::expected<void, std::string> stage_text(store::market_write::Write& write,
                                            const std::filesystem::path& target,
                                            std::string_view text) {
  if (auto ok = replaceable(target); !ok) return ok;
  if (auto r = data_loader::text_files::replace_beside(write.stage(target), text); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

std::string message_of(const AppendTailError& error) {
  if (const auto* gap = std::get_if<Gap>(&error)) {
    return fmt::format("足す列の中に穴がある（{} → {}）", gap->from, gap->to);
  }
  if (const auto* not_tail = std::get_if<NotTail>(&error)) return not_tail->message;
  const auto& f = std::get<Failed>(error);
  return fmt::format("{}（戻した: {}）", f.message, f.restored ? "true" : "false");
}

std::expected<TailPlan, AppendTailError> plan_tail(std::span<const OhlcBar> held,
                                                   std::span<const OhlcBar> bars,
                                                   std::string_view source,
                                                   const GapCheck& gap_check,
                                                   const SourceLookup& sources) {
  if (bars.empty()) return not_tail("足が空");
  if (held.empty()) return not_tail("データが無い");
  const size_t held_n = held.size();
  const size_t new_n = bars.size();

  const int64_t first = bar_ts(bars.front());
  const int64_t last = bar_ts(held.back());
  const size_t from = static_cast<size_t>(
      std::partition_point(held.begin(), held.end(),
                           [first](const OhlcBar& b) { return bar_ts(b) < first; }) -
      held.begin());

  // The bars that continue the series must follow the held end minute by
  // minute, and the list as a whole must rise: a bar at or before one ahead
  // of it would put the series out of order wherever it lies.
  std::vector<int64_t> later;
  for (const OhlcBar& b : bars) {
    if (const int64_t t = bar_ts(b); t > last) later.push_back(t);
  }
  {
    int64_t prev = last;
    for (const int64_t t : later) {
      if (t <= prev || (t - prev) % 60 != 0) return not_tail(disorder_text(prev, t));
      prev = t;
    }
    for (size_t i = 1; i < new_n; ++i) {
      const int64_t a = bar_ts(bars[i - 1]);
      const int64_t b = bar_ts(bars[i]);
      if (b <= a) return not_tail(disorder_text(a, b));
    }
  }

  if (gap_check) {
    if (auto gap = gap_check(last, later)) return std::unexpected<AppendTailError>(*gap);
  }

  if (first <= last - kReachSeconds) return not_tail("直せるのは末尾の数本まで");

  for (size_t i = 0; from + i < held_n && i < new_n; ++i) {
    if (held[from + i].datetime != bars[i].datetime) {
      return not_tail(fmt::format("重なりの並びが違う（{} 本目）", i));
    }
  }

  const size_t held_after = held_n - from;
  const size_t inserted = new_n > held_after ? new_n - held_after : 0;
  const size_t updated = new_n - inserted;

  if (inserted == 0) {
    bool same = true;
    for (size_t i = 0; i < new_n && same; ++i) same = same_prices(held[from + i], bars[i]);
    if (same) return TailPlan{from, 0, 0, false};
  }

  if (updated > 0) {
    std::vector<int64_t> overlap;
    overlap.reserve(updated);
    for (size_t i = 0; i < updated; ++i) overlap.push_back(bar_ts(bars[i]));
    const std::unordered_map<int64_t, std::string> stored =
        sources ? sources(overlap) : std::unordered_map<int64_t, std::string>{};
    for (const int64_t t : overlap) {
      const auto it = stored.find(t);
      const std::string_view present =
          it == stored.end() ? local_db::kSourceOfficial : std::string_view(it->second);
      if (!source_may_replace(present, source, t)) {
        return not_tail(fmt::format("重なっている足は上書きできない出所です（{}）", t));
      }
    }
  }
  return TailPlan{from, inserted, updated, true};
}

namespace {

using Logger = std::shared_ptr<spdlog::logger>;

void run_hook(const store::market_write::StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

/// The 1-minute series the program holds now.
std::shared_ptr<const Bars1mCache> held_bars(const LocalAppState& state) {
  std::shared_lock lock(state.bars_1m->lock);
  return state.bars_1m->value;
}

std::shared_ptr<const local_state::TfMap> held_timeframes(const LocalAppState& state) {
  std::shared_lock lock(state.tf_cache->lock);
  return state.tf_cache->value;
}

/// The bars after the held end must follow it without a jump the market's
/// hours do not explain; nothing is checked when the request allows gaps.
GapCheck tail_gap_check(const LocalAppState& state, bool allow_gap) {
  if (allow_gap) return {};
  return [&state](int64_t last, std::span<const int64_t> later) -> std::optional<Gap> {
    const auto mem = auto_import::read_mem_tail(state);
    if (const auto jump = rules::first_bad_jump(mem.shape, true, last, later, kJstOffset)) {
      return Gap{jump->first, jump->second};
    }
    return std::nullopt;
  };
}

/// What is written from `from` on: the new bars, then the held bars after
/// the last new one (kept when the new bars end before the held end).
std::vector<OhlcBar> tail_from(std::vector<OhlcBar> bars, std::span<const OhlcBar> held,
                               size_t from) {
  const size_t end = from + bars.size();
  if (end < held.size()) {
    bars.insert(bars.end(), held.begin() + static_cast<std::ptrdiff_t>(end), held.end());
  }
  return bars;
}

/// The 1-minute tail written in place, its undo kept on the disk by `write`
/// before the first byte changes.
std::expected<void, std::string> write_1m_tail(store::market_write::Write& write,
                                               const std::filesystem::path& bin_path, size_t from,
                                               std::span<const OhlcBar> tail,
                                               const store::market_write::StepHook& hook) {
  auto journal = data_loader::write_bars_tail_inner(
      bin_path, from, tail, true, data_loader::system_tail_io(),
      [&](const data_loader::TailJournal& j) -> data_loader::Result<void> {
        if (auto kept = write.keep_undo(bin_path, j); !kept) {
          return zu225_vavivavu::platform::result::fail(std::move(kept.error()));
        }
        run_hook(hook, "undo kept");
        return {};
      });
  if (!journal) return std::unexpected(std::move(journal.error()));
  return {};
}

/// The metadata with the tail's source, staged in `write`; nothing when its
/// file cannot be replaced. The metadata only says where the last change came
/// from: a file that cannot take it keeps the old value rather than the bars
/// out.
std::expected<std::optional<data_loader::DataMeta>, std::string> stage_tail_meta(
    const LocalAppState& state, store::market_write::Write& write, const Logger& log) {
  std::optional<data_loader::DataMeta> meta;
  {
    std::lock_guard lock(state.meta->lock);
    meta = state.meta->value;
  }
  meta->last_update_source = "user_csv";
  const std::filesystem::path meta_path = state.instrument_dir / data_loader::kDataMetaFileName;
  if (auto ok = replaceable(meta_path); !ok) {
    log->warn("メタ情報の保存に失敗（前の値のまま）: {}", ok.error());
    return std::optional<data_loader::DataMeta>();
  }
  if (auto saved =
          stage_text(write, meta_path, zu225_vavivavu::platform::json::to_pretty_text(*meta));
      !saved) {
    return std::unexpected(fmt::format("メタ情報の保存に失敗: {}", saved.error()));
  }
  return meta;
}

/// The batch row and the provenance of the tail's bars, committed with
/// everything `write` staged.
std::expected<void, AppendTailError> commit_tail(
    const LocalAppState& state, store::market_write::Write& write, const TailImportRequest& request,
    const std::string& batch_id, std::span<const int64_t> new_times, size_t inserted,
    size_t updated, const Logger& log) {
  DbLock db(*state.db);
  if (db.failed()) {
    return failed(fmt::format("バッチと出所の登録に失敗: {}", local_state::kDbLockPoisoned),
                  write.abort());
  }
  local_db::DataBatch batch;
  batch.id = batch_id;
  batch.source = request.source;
  batch.label = batch_id;
  batch.start_datetime = local_db::format_timestamp_jst_pub(new_times.front());
  batch.end_datetime = local_db::format_timestamp_jst_pub(new_times.back());
  batch.bar_count = static_cast<int64_t>(new_times.size());
  batch.imported_at = utc_text(std::chrono::system_clock::now());
  batch.notes = fmt::format("inserted={}, updated={} (tail)", inserted, updated);
  std::vector<local_db::BarSourceRow> rows;
  rows.reserve(new_times.size());
  for (const int64_t t : new_times) rows.push_back({t, request.source, batch_id});

  auto committed =
      write.commit(db.conn(), [&](local_db::Connection& conn) -> std::expected<void, std::string> {
        if (auto r = local_db::insert_batch(conn, batch); !r) {
          return std::unexpected(fmt::format("バッチと出所の登録に失敗: {}", r.error()));
        }
        if (auto r = local_db::upsert_bar_sources(conn, rows); !r) {
          return std::unexpected(fmt::format("バッチと出所の登録に失敗: {}", r.error()));
        }
        return {};
      });
  if (!committed && !committed.error().committed) {
    // The write undid itself; a record left behind means it could not.
    std::error_code ec;
    const bool left = std::filesystem::exists(
        state.app_state_dir / std::string(store::market_write::kRecordName), ec);
    return failed(std::move(committed.error().message), !left && !ec);
  }
  if (!committed) {
    // The bars are the database's now; the files follow at the next start,
    // and until then nothing more is written over them.
    state.restart_required->store(true);
    log->error("import tail: {}（次の起動で書き込みを完了します）", committed.error().message);
    return failed(std::move(committed.error().message), false);
  }
  return {};
}

/// The timeframe files brought up to the new series, and what the cache and
/// the stamps learn of it.
struct TimeframeTails {
  std::map<uint32_t, market_data::TfUpdate> updates;
  /// "{minutes}m:{ms}ms" per timeframe.
  std::vector<std::string> detail;
  std::vector<uint32_t> written;
  std::vector<uint32_t> failed;
};

/// One timeframe: its tail spliced in place where that is possible, else the
/// whole file written again.
void write_timeframe_tail(const LocalAppState& state, uint32_t minutes,
                          const std::vector<OhlcBar>& stored, std::span<const OhlcBar> series,
                          int64_t first, TimeframeTails& out, const Logger& log) {
  const std::filesystem::path file = tf_file(state.instrument_dir, minutes);
  auto splice = rules::splice_tf_tail(stored, series, minutes, true, first);
  std::optional<std::string> splice_error;
  if (auto* s = std::get_if<rules::Splice>(&splice)) {
    auto written = data_loader::write_bars_tail_inner(file, s->from, s->bars, false);
    if (written) {
      out.written.push_back(minutes);
      out.updates.emplace(minutes, market_data::TfSplice{s->from, std::move(s->bars)});
    } else {
      log->warn("{}m の末尾書き込みに失敗（全件で書き直す）: {}", minutes, written.error());
      splice_error = written.error();
    }
  }
  if (splice_error || std::holds_alternative<rules::NotPossible>(splice)) {
    std::vector<OhlcBar> whole = aggregate_bars(series, minutes);
    if (auto saved = data_loader::save_bars_binary(file, whole); saved) {
      out.written.push_back(minutes);
    } else {
      log->warn("{}m の保存に失敗（次の起動で作り直す）: {}", minutes, saved.error());
      out.failed.push_back(minutes);
    }
    out.updates.emplace(minutes, market_data::TfReplace{std::move(whole)});
  }
  // Unchanged: the stored series already is what the new bars give.
}

/// Every held timeframe after the commit: a crash among them leaves their
/// stamps naming the series they were built from, and the next start
/// rebuilds what they do not vouch for.
TimeframeTails write_timeframe_tails(const LocalAppState& state, std::span<const OhlcBar> series,
                                     int64_t first, const Logger& log) {
  TimeframeTails out;
  const std::shared_ptr<const local_state::TfMap> tf_map = held_timeframes(state);
  if (!tf_map) return out;
  for (const auto& [minutes, stored] : *tf_map) {
    const auto step_started = Clock::now();
    write_timeframe_tail(state, minutes, stored, series, first, out, log);
    out.detail.push_back(fmt::format("{}m:{}ms", minutes, ms_since(step_started)));
  }
  return out;
}

/// The stamps of the timeframes written name the new series; those that
/// failed lose theirs.
void stamp_timeframes(const LocalAppState& state, std::span<const OhlcBar> series,
                      const TimeframeTails& tails, const Logger& log) {
  if (tails.written.empty() && tails.failed.empty()) return;
  data_loader::tf_stamps::Stamps stamps = data_loader::tf_stamps::load(state.instrument_dir);
  const data_loader::tf_stamps::Stamp now{series.size(),
                                          data_loader::tf_stamps::series_digest(series)};
  for (const uint32_t minutes : tails.written) stamps[minutes] = now;
  for (const uint32_t minutes : tails.failed) stamps.erase(minutes);
  if (auto saved = data_loader::tf_stamps::save(state.instrument_dir, stamps); !saved) {
    // The old stamps name the old series: the next start checks the files
    // against the new one or rebuilds them.
    log->warn("上位足の印の保存に失敗: {}", saved.error());
  }
}

}  // namespace

std::optional<Gap> tail_hole(const LocalAppState& state, std::span<const OhlcBar> held,
                             std::span<const OhlcBar> bars) {
  // The hole is judged before the provenance of replaced bars is asked.
  auto plan = plan_tail(held, bars, "user", tail_gap_check(state, false), SourceLookup{});
  if (plan) return std::nullopt;
  if (const auto* gap = std::get_if<Gap>(&plan.error())) return *gap;
  return std::nullopt;
}

std::expected<ImportOutcome, AppendTailError> append_tail(
    const LocalAppState& state, TailImportRequest request,
    const store::market_write::StepHook& hook) {
  const auto log = app_logging::logger(kLogTarget);
  const auto total_started = Clock::now();
  if (request.bars.empty()) return not_tail("足が空");

  const std::string batch_id =
      request.batch_label.empty()
          ? request.source + "_" + batch_stamp(std::chrono::system_clock::now())
          : request.batch_label;
  const std::filesystem::path bin_path = state.instrument_dir / "de225d_1m.bin";
  const std::filesystem::path sessions_path = state.instrument_dir / "session_boundaries.json";

  std::shared_ptr<const Bars1mCache> held_cache = held_bars(state);
  if (!held_cache || held_cache->empty()) return not_tail("データが無い");
  const std::vector<OhlcBar>& held = held_cache->bars;
  const size_t held_n = held.size();
  const size_t new_n = request.bars.size();

  auto plan = plan_tail(held, request.bars, request.source,
                        tail_gap_check(state, request.allow_gap), sources_in(state));
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!plan->changed) {
    log->info("import tail: no change (trigger={} overlap={} total={}ms)", request.trigger, new_n,
              ms_since(total_started));
    return ImportOutcome{batch_id, 0, 0, 0, new_n, held_n, false};
  }
  const int64_t first = bar_ts(request.bars.front());
  const size_t from = plan->from;

  std::vector<int64_t> new_times;
  new_times.reserve(new_n);
  for (const OhlcBar& b : request.bars) new_times.push_back(bar_ts(b));

  // Writing at held indexes into a file that does not hold the held bars
  // would overwrite the wrong records and cut the file; the full merge works
  // from the file instead. A header that cannot be read is left to the tail
  // write, which refuses it before changing anything.
  if (const auto file_count = file_bar_count(bin_path); file_count && *file_count != held_n) {
    return not_tail(fmt::format("1 分足ファイルの本数が読み込み中の足と違う（file={} held={}）",
                                *file_count, held_n));
  }
  std::vector<OhlcBar> tail = tail_from(std::move(request.bars), held, from);

  // One write: the 1-minute tail in place with its undo kept on the disk,
  // the sessions and the metadata staged beside theirs, the batch and the
  // provenance in the commit's transaction. A crash up to the commit ends
  // with all of it as before, from it on with all of it as after. A failure
  // before the commit answers whether everything is back as it was; what is
  // not the next start undoes from the write's record.
  store::market_write::Write write(state.app_state_dir, "import_tail", hook);

  const auto bin_started = Clock::now();
  if (auto written = write_1m_tail(write, bin_path, from, tail, hook); !written) {
    return failed(fmt::format("1 分足の末尾書き込みに失敗: {}", written.error()), write.abort());
  }
  const int64_t bin_ms = ms_since(bin_started);
  run_hook(hook, "tail written");

  std::vector<OhlcBar> series;
  series.reserve(from + tail.size());
  series.insert(series.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from));
  series.insert(series.end(), tail.begin(), tail.end());

  const auto sessions_started = Clock::now();
  std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow> sessions =
      data_loader::compute_session_boundaries(series);
  if (auto saved = stage_sessions(write, sessions_path, sessions); !saved) {
    return failed(fmt::format("セッション保存エラー: {}", saved.error()), write.abort());
  }
  const int64_t sessions_ms = ms_since(sessions_started);
  run_hook(hook, "sessions staged");

  auto meta = stage_tail_meta(state, write, log);
  if (!meta) return failed(std::move(meta.error()), write.abort());
  run_hook(hook, "meta staged");

  const auto db_started = Clock::now();
  if (auto committed = commit_tail(state, write, request, batch_id, new_times, plan->inserted,
                                   plan->updated, log);
      !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  const int64_t db_ms = ms_since(db_started);

  const auto tf_started = Clock::now();
  TimeframeTails tf = write_timeframe_tails(state, series, first, log);
  run_hook(hook, "timeframes written");
  stamp_timeframes(state, series, tf, log);
  const int64_t tf_ms = ms_since(tf_started);
  std::sort(tf.detail.begin(), tf.detail.end());
  run_hook(hook, "stamped");

  if (*meta) {
    std::lock_guard lock(state.meta->lock);
    state.meta->value = std::move(**meta);
  }

  const uint64_t series_n = series.size();
  // The swap changes the cache in place only when nobody else holds it.
  held_cache.reset();
  series = {};
  const auto swap_started = Clock::now();
  const bool in_place = market_data::swap_market_data_tail(
      state, from, std::move(tail), std::move(sessions), std::move(tf.updates));
  const int64_t swap_ms = ms_since(swap_started);

  log->info(
      "import tail: total={}ms bin={}ms tf={}ms sessions={}ms swap={}ms db={}ms | trigger={} "
      "inserted={} updated={} from_index={} in_place={} | tf_detail=[{}]",
      ms_since(total_started), bin_ms, tf_ms, sessions_ms, swap_ms, db_ms, request.trigger,
      plan->inserted, plan->updated, from, in_place, fmt::join(tf.detail, ","));

  return ImportOutcome{batch_id, plan->inserted, plan->updated, 0, 0, series_n, true};
}

namespace {

std::unexpected<ApplyImportError> merge_failed(std::string message, bool restored) {
  return std::unexpected<ApplyImportError>(Failed{std::move(message), restored});
}

/// The text a failed replacement answers with, by the step that failed.
std::string merge_error_text(const store::series_write::Error& error) {
  switch (error.step) {
    case store::series_write::Step::Bars:
      return fmt::format("バイナリ保存エラー: {}", error.message);
    case store::series_write::Step::Sessions:
      return fmt::format("セッション保存エラー: {}", error.message);
    case store::series_write::Step::Meta:
      return fmt::format("メタ情報保存エラー: {}", error.message);
    case store::series_write::Step::Database:
      // The batch and provenance steps word their own failures.
      return error.message;
    case store::series_write::Step::Place:
      return fmt::format("{}{}", store::series_write::kPlaceError, error.message);
  }
  return error.message;
}

/// The batch row and the provenance of a merge, inside the write's
/// transaction: a failure leaves no row of it behind.
std::expected<void, std::string> record_merge(local_db::Connection& conn,
                                              const local_db::DataBatch& batch,
                                              std::span<const int64_t> affected,
                                              const std::string& source, bool stripped) {
  if (auto r = local_db::insert_batch(conn, batch); !r) {
    return std::unexpected(fmt::format("batch登録エラー: {}", r.error()));
  }
  if (stripped) {
    if (auto removed = warmup_join::unregister(conn); !removed) {
      return std::unexpected(fmt::format("bar_sources更新エラー: {}", removed.error()));
    }
  }
  std::vector<local_db::BarSourceRow> rows;
  rows.reserve(affected.size());
  for (const int64_t t : affected) rows.push_back({t, source, batch.id});
  if (auto r = local_db::upsert_bar_sources(conn, rows); !r) {
    return std::unexpected(fmt::format("bar_sources更新エラー: {}", r.error()));
  }
  return {};
}

}  // namespace

std::string message_of(const ApplyImportError& error) {
  if (std::holds_alternative<BothSides>(error)) {
    return "前後両方にバーが含まれています。direction パラメータ (prepend/append) "
           "を指定してください。";
  }
  if (const auto* off = std::get_if<OffMinute>(&error)) return disorder_text(off->from, off->to);
  return std::get<Failed>(error).message;
}

zu225_vavivavu::platform::result::ErrorKind kind_of(const ApplyImportError& error) {
  using zu225_vavivavu::platform::result::ErrorKind;
  return std::holds_alternative<Failed>(error) ? ErrorKind::Internal : ErrorKind::InvalidInput;
}

namespace {

int64_t seconds_past_minute(int64_t t) {
  return ((t % 60) + 60) % 60;
}

/// The first step between neighbours of the merged series that is not a
/// whole number of minutes, among the steps that touch a kept bar; `kept`
/// lies on one side of `stored`. The stored bars set the minutes; without
/// any, the first kept bar must itself start one.
std::optional<OffMinute> first_off_minute(std::span<const OhlcBar> stored,
                                          std::span<const OhlcBar> kept) {
  if (kept.empty()) return std::nullopt;
  std::vector<int64_t> chain;
  chain.reserve(kept.size() + 1);
  if (stored.empty()) {
    const int64_t t = bar_ts(kept.front());
    chain.push_back(t - seconds_past_minute(t));
  } else if (bar_ts(kept.front()) > bar_ts(stored.back())) {
    chain.push_back(bar_ts(stored.back()));
  }
  for (const OhlcBar& b : kept) chain.push_back(bar_ts(b));
  if (!stored.empty() && bar_ts(kept.back()) < bar_ts(stored.front())) {
    chain.push_back(bar_ts(stored.front()));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if ((chain[i] - chain[i - 1]) % 60 != 0) return OffMinute{chain[i - 1], chain[i]};
  }
  return std::nullopt;
}

}  // namespace

std::expected<MergePlan, ApplyImportError> plan_merge(std::span<const OhlcBar> stored,
                                                      std::span<const OhlcBar> bars,
                                                      std::string_view direction) {
  data_update::OutsideRangeResult range = data_update::filter_bars_outside_range(stored, bars);
  MergePlan plan;
  plan.skipped_by_range = range.inside;
  if (range.before > 0 && range.after > 0) {
    if (direction == "append") {
      const int64_t last = bar_ts(stored.back());
      std::copy_if(range.bars.begin(), range.bars.end(), std::back_inserter(plan.kept),
                   [last](const OhlcBar& b) { return bar_ts(b) > last; });
      plan.skipped_by_range = range.before + range.inside;
    } else if (direction == "prepend") {
      const int64_t first = bar_ts(stored.front());
      std::copy_if(range.bars.begin(), range.bars.end(), std::back_inserter(plan.kept),
                   [first](const OhlcBar& b) { return bar_ts(b) < first; });
      plan.skipped_by_range = range.after + range.inside;
    } else {
      return std::unexpected<ApplyImportError>(BothSides{});
    }
  } else {
    plan.kept = std::move(range.bars);
  }
  // The 1-minute series holds bars a whole number of minutes apart; a bar
  // seconds off that step would sit between two minutes.
  if (auto off = first_off_minute(stored, plan.kept)) {
    return std::unexpected<ApplyImportError>(*off);
  }
  return plan;
}

std::expected<ImportPlan, ApplyImportError> plan_import(std::span<const OhlcBar> stored,
                                                        std::span<const OhlcBar> bars,
                                                        std::string_view direction,
                                                        std::string_view source,
                                                        const SourceLookup& sources) {
  ImportPlan plan;
  if (auto tail = plan_tail(stored, bars, source, GapCheck{}, sources)) {
    plan.tail = *tail;
    return plan;
  }
  auto merge = plan_merge(stored, bars, direction);
  if (!merge) return std::unexpected(std::move(merge.error()));
  plan.merge = std::move(*merge);
  return plan;
}

std::expected<ImportOutcome, ApplyImportError> apply_import(const LocalAppState& state,
                                                            MergeImportRequest request) {
  return apply_import(state, std::move(request), {});
}

namespace {

/// The 1-minute bars stored in `bin_path`: none when there is no file, or
/// when it cannot be read and nothing is loaded either (the new bars then
/// replace it when the write commits). Rewriting an unreadable file with the
/// new bars alone would throw away the history the program has loaded from
/// it, so that is refused.
std::expected<std::vector<OhlcBar>, ApplyImportError> stored_bars(
    const LocalAppState& state, const std::filesystem::path& bin_path) {
  if (!data_loader::text_files::is_present(bin_path)) return std::vector<OhlcBar>{};
  auto loaded = data_loader::load_bars_tf(bin_path);
  if (loaded) return std::move(*loaded);
  const std::shared_ptr<const Bars1mCache> held = held_bars(state);
  if (held && !held->empty()) {
    return merge_failed(fmt::format("データ読み込みエラー: {}", loaded.error()), true);
  }
  return std::vector<OhlcBar>{};
}

/// Whether the warm-up bars joined before the boundary were taken out of
/// `stored` for new bars that reach before it. strip_for_import looks at
/// nothing unless a new bar lies before the boundary, and an append past the
/// stored end leaves them alone.
bool strip_warmup(const LocalAppState& state, std::vector<OhlcBar>& stored,
                  std::span<const OhlcBar> bars, std::string_view direction) {
  const bool later_than_stored =
      !stored.empty() && std::any_of(bars.begin(), bars.end(), [&](const OhlcBar& b) {
        return bar_ts(b) > bar_ts(stored.back());
      });
  const bool reaches_before_boundary = std::any_of(bars.begin(), bars.end(), [](const OhlcBar& b) {
    return bar_ts(b) < warmup_join::kBoundary;
  });
  if ((direction == "append" && !bars.empty() && later_than_stored) || !reaches_before_boundary) {
    return false;
  }
  DbLock db(*state.db);
  return warmup_join::strip_for_import(db.conn(), warmup_join::warmup_path_for(state), stored,
                                       bars);
}

/// `kept` merged into `stored` where the stored sources let `source` replace
/// a bar.
data_update::MergeWithSourceResult merge_kept(const LocalAppState& state,
                                              std::span<const OhlcBar> stored,
                                              std::span<const OhlcBar> kept,
                                              const std::string& source) {
  std::vector<int64_t> kept_times;
  kept_times.reserve(kept.size());
  for (const OhlcBar& b : kept) kept_times.push_back(bar_ts(b));
  std::unordered_map<int64_t, std::string> sources;
  {
    DbLock db(*state.db);
    if (auto got = local_db::get_bar_sources_bulk(db.conn(), kept_times); got) {
      sources = std::move(*got);
    }
  }
  return data_update::merge_bars_with_source(stored, sources, kept, source);
}

/// The batch row of a merge that changed the bars at `affected`.
local_db::DataBatch merge_batch(const std::string& batch_id, const std::string& source,
                                std::span<const int64_t> affected, uint64_t inserted,
                                uint64_t updated, uint64_t skipped_by_source) {
  const auto [lo, hi] = std::minmax_element(affected.begin(), affected.end());
  local_db::DataBatch batch;
  batch.id = batch_id;
  batch.source = source;
  batch.label = batch_id;
  batch.start_datetime = local_db::format_timestamp_jst_pub(*lo);
  batch.end_datetime = local_db::format_timestamp_jst_pub(*hi);
  batch.bar_count = static_cast<int64_t>(affected.size());
  batch.imported_at = utc_text(std::chrono::system_clock::now());
  batch.notes =
      fmt::format("inserted={}, updated={}, skipped={}", inserted, updated, skipped_by_source);
  return batch;
}

/// The availability record read again from the files the merge wrote.
void refresh_availability(const LocalAppState& state) {
  auto manifest = data_loader::load_or_create_manifest(state.market_root_dir);
  const data_loader::Manifest m = manifest ? *manifest : data_loader::Manifest{};
  data_loader::DataAvailability availability =
      data_loader::check_data_availability(state.instrument_dir, m.instrument_id);
  SetupSummary summary;
  {
    DbLock db(*state.db);
    summary = compute_setup_summary(db.conn(), availability);
  }
  auto refreshed = std::make_shared<const data_loader::DataAvailability>(
      availability.with_setup(summary.hint, summary.is_first_launch));
  std::unique_lock lock(state.availability->lock);
  state.availability->value = std::move(refreshed);
}

}  // namespace

std::expected<ImportOutcome, ApplyImportError> apply_import(
    const LocalAppState& state, MergeImportRequest request,
    const store::market_write::StepHook& hook) {
  const auto log = app_logging::logger(kLogTarget);
  const auto total_started = Clock::now();
  const std::vector<OhlcBar>& bars = request.bars;
  const std::string batch_id =
      request.batch_label.empty()
          ? request.source + "_" + batch_stamp(std::chrono::system_clock::now())
          : request.batch_label;
  const std::string direction = request.direction.value_or("");
  const std::filesystem::path bin_path = state.instrument_dir / "de225d_1m.bin";

  const auto load_started = Clock::now();
  auto loaded = stored_bars(state, bin_path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<OhlcBar> stored = std::move(*loaded);
  const bool stripped = strip_warmup(state, stored, bars, direction);
  const int64_t load_ms = ms_since(load_started);

  const auto merge_started = Clock::now();
  auto plan = plan_merge(stored, bars, direction);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<OhlcBar> kept = std::move(plan->kept);
  const uint64_t skipped_by_range = plan->skipped_by_range;
  data_update::MergeWithSourceResult merged = merge_kept(state, stored, kept, request.source);
  stored = {};
  const int64_t merge_ms = ms_since(merge_started);
  const uint64_t inserted = merged.inserted.size();
  const uint64_t updated = merged.updated.size();
  const uint64_t skipped_by_source = merged.skipped.size();

  if (inserted == 0 && updated == 0) {
    log->info(
        "import skipped: no change (trigger={} new={} skipped_by_range={} skipped_by_source={} "
        "total={}ms)",
        request.trigger, kept.size(), skipped_by_range, skipped_by_source, ms_since(total_started));
    return ImportOutcome{batch_id,           0,    0, skipped_by_source, skipped_by_range,
                         merged.bars.size(), false};
  }

  std::vector<int64_t> affected = merged.inserted;
  affected.insert(affected.end(), merged.updated.begin(), merged.updated.end());
  const local_db::DataBatch batch =
      merge_batch(batch_id, request.source, affected, inserted, updated, skipped_by_source);
  store::series_write::Replacement replacement;
  {
    std::lock_guard lock(state.meta->lock);
    replacement.meta = state.meta->value;
  }
  replacement.meta.last_update_source = "user_csv";
  replacement.log_target = std::string(kLogTarget);
  // Until every timeframe file is written again, the caches count as stale.
  if (stripped) replacement.meta.tf_rule_version.reset();
  replacement.change = [&](local_db::Connection& conn) -> std::expected<void, std::string> {
    return record_merge(conn, batch, affected, request.source, stripped);
  };
  const uint64_t merged_n = merged.bars.size();
  replacement.bars = std::move(merged.bars);
  merged.bars = {};

  store::market_write::Write write(state.app_state_dir, "import_merge", hook);
  auto replaced = store::series_write::replace_series(state, write, std::move(replacement), hook);
  if (!replaced) {
    // Before the commit nothing stays changed; after it the next start
    // puts the files in place.
    return merge_failed(merge_error_text(replaced.error()),
                        replaced.error().step != store::series_write::Step::Place);
  }
  if (stripped) warmup_join::finish_tf_rebuild(state, replaced->all_timeframes_saved);
  refresh_availability(state);

  log->info(
      "import timing: total={}ms load_1m={}ms merge={}ms save_1m={}ms db={}ms sessions={}ms "
      "cache={}ms tf={}ms swap={}ms | trigger={} bars: new={} inserted={} updated={} skipped={} "
      "merged={} | tf_detail=[{}]",
      ms_since(total_started), load_ms, merge_ms, replaced->bars_ms, replaced->commit_ms,
      replaced->sessions_ms, replaced->cache_ms, replaced->tf_ms, replaced->swap_ms,
      request.trigger, kept.size(), inserted, updated, skipped_by_source + skipped_by_range,
      merged_n, fmt::join(replaced->tf_detail, ","));

  return ImportOutcome{batch_id,         inserted, updated, skipped_by_source,
                       skipped_by_range, merged_n, true};
}

}  // namespace kovalin::data_import
