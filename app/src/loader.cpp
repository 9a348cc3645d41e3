#include "loader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "app_paths.hpp"
#include "commands.hpp"
#include "data_dir_config.hpp"
#include "data_loader/tf_stamps.hpp"
#include "platform/regular_file.hpp"
#include "layout_migration.hpp"
#include "market_data.hpp"
#include "store/market_write.hpp"
#include "trading_days_sync.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"

#ifndef KOVALIN_SOURCE_DIR
#define KOVALIN_SOURCE_DIR "."
#endif

namespace kovalin::loader {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
using zu225_vavivavu::platform::result::ErrorKind;
using zu225_vavivavu::platform::result::fail;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> log() { return app_logging::logger("kovalin"); }

std::string display(const fs::path& p) {
  return zu225_vavivavu::platform::text::to_valid_utf8(p.string());
}

int64_t ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : std::string("none");
}

std::string visible_text(const std::optional<VisibleStart>& v) {
  if (!v) return "none";
  return fmt::format("{{ts: {}, date: \"{}\", warmup: {}}}", v->ts, v->date, v->warmup);
}

bool same_sessions(const std::vector<SessionBoundaryRow>& stored,
                   const std::vector<SessionBoundaryRow>& computed) {
  if (stored.size() != computed.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto& a = stored[i];
    const auto& b = computed[i];
    // The symbol was written differently by older versions; it names the
    // same instrument.
    if (a.session_type != b.session_type || a.start_datetime != b.start_datetime ||
        a.end_datetime != b.end_datetime || a.open_price != b.open_price ||
        a.close_price != b.close_price) {
      return false;
    }
  }
  return true;
}

std::string rolled_back_message(const data_update::LastApplyResult& r) {
  return fmt::format(
      "データ更新を完了できなかったため、元のデータに戻しました。\n\n試みた更新: {}\n\n内容:\n{}"
      "\n\nこのまま Kovalin の起動は続行します。\nデータタブで詳細を確認してください。",
      r.attempted_version.value_or("?"), r.error_message.value_or("(詳細なし)"));
}

/// The front-end check on a short-lived thread of its own; nothing when no
/// thread could be started (the failure text then).
Result<updater::UpdateStatus> run_update_check(const Services& services,
                                               const fs::path& frontend_dir) {
  std::optional<updater::UpdateStatus> status;
  try {
    std::thread check([&] {
      app_logging::run_guarded([&] { status = services.check_and_apply(frontend_dir); });
    });
    check.join();
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  // A check that failed outright has been recorded; nothing was updated.
  return status.value_or(updater::UpdateStatus{});
}

}  // namespace

fs::path tf_file(const fs::path& instrument_dir, uint32_t minutes) {
  return instrument_dir / fmt::format("de225d_{}m.bin", minutes);
}

namespace {

/// What became of one timeframe file; logged by the caller in timeframe
/// order.
struct TfOutcome {
  enum class Kind { None, Kept, Extended, Regenerated };
  Kind kind = Kind::None;
  std::vector<OhlcBar> series;
  size_t stored_count = 0;
  std::optional<std::string> load_error;
  std::optional<std::string> save_error;
};

/// A timeframe file as read: its bars, or why they could not be read;
/// neither when there is no file.
struct StoredTf {
  std::optional<std::vector<OhlcBar>> bars;
  std::optional<std::string> load_error;
};

StoredTf read_stored(const fs::path& file) {
  StoredTf out;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto read = data_loader::load_bars_tf(file);
    if (read) {
      out.bars = std::move(*read);
    } else {
      out.load_error = std::move(read.error());
    }
  }
  return out;
}

/// A task run on a thread of its own beside the loading thread, or at once
/// on it when no thread can be had. join() hands over what the task threw;
/// should loading throw first, the thread is still joined before what the
/// task reads goes away.
class Beside {
 public:
  explicit Beside(std::function<void()> task) : task_(std::move(task)) {
    try {
      thread_.emplace([this]() noexcept {
        try {
          task_();
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      task_();  // no thread to spare: one after the other
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void join() {
    if (!thread_) return;
    thread_->join();
    thread_.reset();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::function<void()> task_;
  std::exception_ptr error_;
  // Last, so that it is joined before the task and its error go.
  std::optional<std::jthread> thread_;
};

using StoredTfs = std::array<StoredTf, kTfTimeframes.size()>;

/// Every timeframe file of `instrument_dir` read, in timeframe order.
StoredTfs read_all_stored(const fs::path& instrument_dir) {
  StoredTfs out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = read_stored(tf_file(instrument_dir, kTfTimeframes[i]));
  return out;
}

/// `built_from_prefix`: the file's stamp says it was built from the first
/// bars of `bars_1m` as they are now. Without that the file's last bars
/// prove nothing: an earlier bar may have changed, or gone.
TfOutcome bring_in_line(const fs::path& file, uint32_t minutes, const Bars1mCache& bars_1m,
                        bool rebuild_all, bool built_from_prefix, StoredTf read) {
  TfOutcome out;
  std::optional<std::vector<OhlcBar>> stored = std::move(read.bars);
  out.load_error = std::move(read.load_error);
  if (!rebuild_all && built_from_prefix && stored && !stored->empty()) {
    out.stored_count = stored->size();
    auto splice = rules::splice_tf_tail(*stored, bars_1m.bars, minutes, false, 0);
    if (std::holds_alternative<rules::Unchanged>(splice)) {
      out.kind = TfOutcome::Kind::Kept;
      out.series = std::move(*stored);
      return out;
    }
    if (std::holds_alternative<rules::Splice>(splice)) {
      if (auto series = rules::apply_tf_splice(*stored, std::move(splice))) {
        if (auto saved = data_loader::save_bars_binary(file, *series); !saved) {
          out.save_error = std::move(saved.error());
        }
        out.kind = TfOutcome::Kind::Extended;
        out.series = std::move(*series);
        return out;
      }
    }
  }
  if (bars_1m.bars.empty()) return out;
  out.series = zu225_vavivavu::engine::aggregator::aggregate_cache(bars_1m, minutes);
  if (auto saved = data_loader::save_bars_binary(file, out.series); !saved) {
    out.save_error = std::move(saved.error());
  }
  out.kind = TfOutcome::Kind::Regenerated;
  return out;
}

/// load_timeframe_caches() on files already read into `prefetched`, or,
/// without them, reading each file on the thread that brings it in line.
local_state::TfMap load_timeframe_caches_of(const fs::path& instrument_dir,
                                            const Bars1mCache& bars_1m, bool warmup_joined,
                                            data_loader::DataMeta& meta, bool meta_from_file,
                                            StoredTfs* prefetched) {
  const auto started = Clock::now();
  const bool rebuild_all = warmup_joined || meta.tf_rule_version != data_loader::kTfRuleVersion;

  // Which files were built from the first bars of the series as it is now;
  // the last count asked for is the whole series, the stamp of every file
  // brought in line below.
  constexpr size_t kCount = kTfTimeframes.size();
  const data_loader::tf_stamps::Stamps stamps = data_loader::tf_stamps::load(instrument_dir);
  std::array<uint64_t, kCount + 1> counts{};
  for (size_t i = 0; i < kCount; ++i) {
    const auto it = stamps.find(kTfTimeframes[i]);
    counts[i] = it == stamps.end() ? std::numeric_limits<uint64_t>::max() : it->second.bars;
  }
  counts[kCount] = bars_1m.bars.size();
  const std::vector<std::string> digests = data_loader::tf_stamps::prefix_digests(bars_1m.bars, counts);
  std::array<bool, kCount> built_from_prefix{};
  for (size_t i = 0; i < kCount; ++i) {
    const auto it = stamps.find(kTfTimeframes[i]);
    built_from_prefix[i] =
        it != stamps.end() && !digests[i].empty() && digests[i] == it->second.digest;
  }

  // The files are independent of one another: a few threads read, check and
  // write them at once, the largest (first) ones first.
  std::array<TfOutcome, kCount> outcomes;
  std::array<std::exception_ptr, kCount> errors;
  std::atomic<size_t> next{0};
  const auto work = [&]() noexcept {
    for (size_t i; (i = next.fetch_add(1)) < kCount;) {
      try {
        const fs::path file = tf_file(instrument_dir, kTfTimeframes[i]);
        outcomes[i] = bring_in_line(file, kTfTimeframes[i], bars_1m, rebuild_all,
                                    built_from_prefix[i],
                                    prefetched ? std::move((*prefetched)[i]) : read_stored(file));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::thread> threads;
  for (unsigned h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    }
  }
  work();
  for (auto& th : threads) th.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  uint32_t kept = 0;
  uint32_t extended = 0;
  uint32_t regenerated = 0;
  bool all_saved = true;
  local_state::TfMap map;
  data_loader::tf_stamps::Stamps now_stamps;
  for (size_t i = 0; i < kCount; ++i) {
    const uint32_t minutes = kTfTimeframes[i];
    TfOutcome& o = outcomes[i];
    if (o.load_error) log()->warn("{}min cache load failed: {}", minutes, *o.load_error);
    // The file on the disk is now the series' own, unless its save failed.
    if (o.kind != TfOutcome::Kind::None && !o.save_error) {
      now_stamps[minutes] = data_loader::tf_stamps::Stamp{counts[kCount], digests[kCount]};
    }
    switch (o.kind) {
      case TfOutcome::Kind::None:
        continue;
      case TfOutcome::Kind::Kept:
        log()->info("{}min: {} bars loaded from cache", minutes, o.series.size());
        ++kept;
        break;
      case TfOutcome::Kind::Extended: {
        if (o.save_error) log()->warn("{}m TF tail save failed: {}", minutes, *o.save_error);
        const size_t added = o.series.size() > o.stored_count ? o.series.size() - o.stored_count : 0;
        log()->info("{}min: {} bars (tail extended by {})", minutes, o.series.size(), added);
        ++extended;
        break;
      }
      case TfOutcome::Kind::Regenerated:
        if (o.save_error) {
          log()->warn("{}m TF regen save failed: {}", minutes, *o.save_error);
          all_saved = false;
        }
        log()->info("{}min: regenerated {} bars from 1m data", minutes, o.series.size());
        ++regenerated;
        break;
    }
    map.emplace(minutes, std::move(o.series));
  }

  if (now_stamps != stamps) {
    if (auto saved = data_loader::tf_stamps::save(instrument_dir, now_stamps); !saved) {
      // Harmless: the next start rebuilds what it cannot vouch for.
      log()->warn("TF stamps save failed: {}", saved.error());
    }
  }

  if (meta_from_file && rebuild_all && all_saved && regenerated == kCount) {
    meta.tf_rule_version = data_loader::kTfRuleVersion;
    if (auto saved = data_loader::save_meta(instrument_dir, meta); !saved) {
      log()->warn("TF rule version save failed: {}", saved.error());
    } else {
      log()->info("TF rule version set to {}", data_loader::kTfRuleVersion);
    }
  }

  if (!map.empty()) {
    log()->info("TF caches: {} kept / {} tail-extended / {} regenerated in {}ms", kept, extended,
                regenerated, ms_since(started));
  } else {
    log()->info("No TF cache files and no 1m data to generate from");
  }
  return map;
}

}  // namespace

local_state::TfMap load_timeframe_caches(const fs::path& instrument_dir,
                                         const Bars1mCache& bars_1m, bool warmup_joined,
                                         data_loader::DataMeta& meta, bool meta_from_file) {
  return load_timeframe_caches_of(instrument_dir, bars_1m, warmup_joined, meta, meta_from_file,
                                  nullptr);
}

fs::path Services::default_dev_frontend_dir() {
  return fs::path(KOVALIN_SOURCE_DIR) / ".." / "frontend" / "out";
}

namespace {

/// A market-data write cut short by a crash or a power loss, finished or
/// undone before anything is read, so that the files and local.db agree; the
/// error when it could not be, which keeps the data from being changed.
std::optional<std::string> recover_interrupted_writes(platform::shell::Shell& shell,
                                                      local_db::Connection& conn,
                                                      const fs::path& root,
                                                      const fs::path& instrument_dir,
                                                      const fs::path& app_state_dir) {
  std::optional<std::string> failure;
  // A move of the folder cut short may have files in the other folder.
  std::vector<fs::path> folders = {instrument_dir, root, app_state_dir};
  for (fs::path& folder : data_dir_config::move_folders(conn)) {
    folders.push_back(std::move(folder));
  }
  auto recovered = store::market_write::recover(app_state_dir, conn, folders);
  if (!recovered) {
    log()->error("market data write recovery failed: {}", recovered.error());
    show_error_dialog(shell, kDataUpdateTitle,
                      fmt::format("前回の起動中に中断したデータの書き込みを片付けられませんでした。"
                                  "データの変更はできません。\n{}",
                                  recovered.error()));
    failure = recovered.error();
  } else {
    if (*recovered) {
      log()->warn("中断したデータの書き込み（{}）を{}", (*recovered)->operation,
                  (*recovered)->rolled_forward ? "完了しました" : "元に戻しました");
    }
    data_dir_config::finish_move_at_startup(conn, root);
  }
  // The local feed's copy of the history, cut short by a crash while it
  // was written: the copy it was to replace (or none) is what stands.
  std::error_code ec;
  if (fs::remove(instrument_dir / "de225d_1m.bin.bak.tmp", ec)) {
    log()->info("書きかけのバックアップを消しました: de225d_1m.bin.bak.tmp");
  }
  return failure;
}

/// The files of the instrument moved into its own folder where an older
/// layout left them, and the folder made.
void prepare_instrument_dir(const fs::path& root, const fs::path& instrument_dir) {
  const auto layout = data_dir_config::migrate_to_instrument_layout(root, kInstrument);
  if (layout.performed) {
    log()->info("Instrument-layout migration: moved={} files, failed={}",
                layout.moved_files.size(), layout.failures.size());
    for (const auto& [path, error] : layout.failures) {
      log()->warn("instrument migration failed for {}: {}", path, error);
    }
  }
  std::error_code ec;
  fs::create_directories(instrument_dir, ec);
  if (ec) {
    log()->warn("Failed to create instrument data dir {}: {}", display(instrument_dir),
                ec.message());
  }
  log()->info("Instrument data directory: {} (instrument={})", display(instrument_dir),
              kInstrument);
}

/// The staged data pack applied, on a connection of its own closed right
/// after; a pack that failed and was rolled back is shown to the user.
Result<std::optional<data_update::LastApplyResult>> apply_staged_pack(
    platform::shell::Shell& shell, const Services& services, const fs::path& db_path,
    const fs::path& root, const fs::path& instrument_dir, const fs::path& app_state_dir) {
  std::optional<data_update::LastApplyResult> last_apply;
  {
    auto second = local_db::init_db(db_path);
    if (!second) return fail("Failed to open local.db for pending apply: " + second.error());
    last_apply =
        services.apply_pending_update(*second, root, instrument_dir, app_state_dir);
  }
  if (last_apply) {
    log()->info("Pending data update applied at startup: status={}, version={}",
                last_apply->status, optional_text(last_apply->attempted_version));
    if (last_apply->status == "error") {
      show_error_dialog(shell, kDataUpdateTitle, rolled_back_message(*last_apply));
    }
  }
  return last_apply;
}

/// The front end brought up to date, unless a development copy is served.
Result<updater::UpdateStatus> update_frontend(platform::shell::Shell& shell,
                                              const Services& services) {
  updater::UpdateStatus update_status;
  std::error_code dev_ec;
  if (fs::exists(services.dev_frontend_dir, dev_ec)) {
    log()->info("開発モード: フロントエンド自動更新をスキップ");
  } else {
    const fs::path frontend_dir = platform::shell::executable_dir_or_dot(shell) / "frontend";
    log()->info("フロントエンド更新チェック: {}", display(frontend_dir));
    auto checked = run_update_check(services, frontend_dir);
    if (!checked) return fail(checked.error());
    update_status = std::move(*checked);
  }
  log()->info("更新ステータス: frontend_updated={}, exe_update={}", update_status.frontend_updated,
              update_status.exe_update_available);
  return update_status;
}

/// Which of the instrument's files are there, with the set-up hint.
data_loader::DataAvailability read_availability(local_db::Connection& conn, const fs::path& root,
                                                const fs::path& instrument_dir) {
  std::string manifest_instrument(kInstrument);
  if (auto manifest = data_loader::load_or_create_manifest(root)) {
    manifest_instrument = manifest->instrument_id;
  } else {
    log()->warn("Manifest load failed, using default: {}", manifest.error());
  }

  auto availability = data_loader::check_data_availability(instrument_dir, manifest_instrument);
  if (!availability.ready) {
    log()->warn("起動を継続しますが data 不足です: instrument={}, missing={}, dir={}",
                manifest_instrument, quoted_list(availability.missing_files),
                display(instrument_dir));
  }
  const auto summary = compute_setup_summary(conn, availability);
  return availability.with_setup(summary.hint, summary.is_first_launch);
}

/// The 1-minute bars, or none when their file does not read.
Bars1mCache load_minutes(const fs::path& instrument_dir, Clock::time_point started) {
  if (auto loaded = data_loader::load_bars_1m(instrument_dir / "de225d_1m.bin")) {
    log()->info("1m bars loaded in {}ms", ms_since(started));
    return std::move(*loaded);
  } else {
    log()->warn("1m bars load failed (continuing with empty cache): {}", loaded.error());
  }
  return Bars1mCache::from_bars({});
}

/// The provenance of the 1-minute bars brought in line with them, in the
/// database alone: rows past the data's end removed, missing rows filled,
/// the warm-up join's rows repaired and the official rows reconciled. A
/// conflict with the user's own data becomes `integrity_warning`.
void check_provenance(local_db::Connection& conn, const Bars1mCache& cache,
                      const fs::path& warmup_file, const std::string& data_version,
                      std::optional<std::string>& integrity_warning) {
  const std::vector<OhlcBar>& bars = cache.bars;
  const int64_t cutoff = bars.empty() ? std::numeric_limits<int64_t>::max()
                                      : ct::to_unix_seconds(bars.back().datetime);
  if (auto removed = local_db::delete_bar_sources_after(conn, cutoff); !removed) {
    log()->warn("bar_sources cleanup failed: {}", removed.error());
  } else if (*removed > 0) {
    log()->warn("データより先の出所 {} 件を片付けました（取り込みが途中で終わった跡）", *removed);
  }
  data_loader::SeenSources seen;
  if (auto filled = data_loader::migrate_bar_sources_if_needed(conn, cache, seen); !filled) {
    log()->warn("bar_sources migration failed (skipping): {}", filled.error());
  }
  warmup_join::repair_sources(conn, warmup_file, bars);

  if (auto outcome = data_loader::reconcile_official_bar_sources(conn, cache, data_version, seen)) {
    using Outcome = data_loader::ReconcileOutcome;
    if (const auto* rebuilt = std::get_if<Outcome::Rebuilt>(&outcome->value)) {
      log()->info("bar_sources auto-reconciled at startup: {} bars as official/{}",
                  rebuilt->bar_count, rebuilt->batch_id);
    } else if (const auto* conflict = std::get_if<Outcome::UserDataConflict>(&outcome->value)) {
      integrity_warning = conflict->message;
    }
  } else {
    log()->warn("bar_sources reconcile failed (skipping): {}", outcome.error());
  }
}

/// The stored session boundaries, computed again from the bars and saved
/// when they differ.
std::vector<SessionBoundaryRow> checked_sessions(const fs::path& instrument_dir,
                                                 const std::vector<OhlcBar>& bars) {
  const fs::path sessions_file = instrument_dir / "session_boundaries.json";
  std::vector<SessionBoundaryRow> sessions;
  if (auto stored = data_loader::load_sessions(sessions_file)) {
    sessions = std::move(*stored);
  } else {
    log()->warn("session boundaries load failed (continuing with empty list): {}", stored.error());
  }
  if (bars.empty()) return sessions;
  const auto check_started = Clock::now();
  auto computed = data_loader::compute_session_boundaries(bars);
  if (same_sessions(sessions, computed)) {
    log()->info("session boundaries verified ({} rows, {}ms)", sessions.size(),
                ms_since(check_started));
    return sessions;
  }
  log()->warn("session boundaries differ from 1m data ({} stored vs {} computed) — 作り直します",
              sessions.size(), computed.size());
  if (auto saved = data_loader::save_sessions(sessions_file, computed); !saved) {
    log()->warn("session boundaries save failed: {}", saved.error());
  }
  return computed;
}

/// The 1-second bars when their file is there and reads.
zu225_vavivavu::engine::bars_1s::SharedBars1sSource load_seconds(const fs::path& instrument_dir) {
  const fs::path second_file = instrument_dir / "de225d_1s.bin";
  std::error_code second_ec;
  if (!fs::exists(second_file, second_ec)) {
    log()->info("No 1s binary found, using 1m-only precision");
    return nullptr;
  }
  // Opened here first: a FIFO in its place would hold start-up waiting for
  // a writer, and anything but a file is refused. The engine then maps the
  // file this descriptor holds, not whatever the name leads to by then.
  auto opened = platform::regular_file::open_for_reading(second_file);
  if (!opened) {
    log()->warn("1s bars load failed: Failed to open 1s binary: {}",
                platform::regular_file::text_of(opened.error()));
    return nullptr;
  }
  auto source = zu225_vavivavu::engine::bars_1s::Bars1sSource::load(
      "/proc/self/fd/" + std::to_string(opened->get()));
  if (!source) {
    log()->warn("1s bars load failed: {}", source.error());
    return nullptr;
  }
  log()->info("1s bars loaded: {} bars", source->count);
  return std::make_shared<const zu225_vavivavu::engine::bars_1s::Bars1sSource>(std::move(*source));
}

}  // namespace

Result<LoadedData> load_data(platform::shell::Shell& shell, const Services& services) {
  const auto stopped = [&services] {
    return services.stop_requested && services.stop_requested();
  };
  const auto stop = [] { return fail(ErrorKind::Cancelled, std::string(kStoppedWhileLoading)); };
  if (stopped()) return stop();

  // Folders and the database.
  log_split_layout_migration(migrate_to_split_layout_if_needed(shell));

  const fs::path app_state_dir = resolve_app_state_dir(shell);
  log()->info("App state directory:   {}", display(app_state_dir));

  const fs::path db_path = app_state_dir / std::string(kLocalDbFileName);
  auto opened = local_db::init_db(db_path);
  if (!opened) return fail("Failed to initialize SQLite database: " + opened.error());
  local_db::Connection conn = std::move(*opened);

  const fs::path root = resolve_market_data_dir(shell, conn);
  log()->info("Market data directory: {}", display(root));

  const fs::path instrument_dir = root / std::string(kInstrument);
  std::optional<std::string> write_recovery_failure =
      recover_interrupted_writes(shell, conn, root, instrument_dir, app_state_dir);
  prepare_instrument_dir(root, instrument_dir);
  if (stopped()) return stop();

  auto last_apply =
      apply_staged_pack(shell, services, db_path, root, instrument_dir, app_state_dir);
  if (!last_apply) return fail(std::move(last_apply.error()));
  if (stopped()) return stop();
  auto update_status = update_frontend(shell, services);
  if (!update_status) return fail(std::move(update_status.error()));
  if (stopped()) return stop();

  // The market data.
  const auto started = Clock::now();
  migrate_legacy_manifest_if_needed(app_state_dir, root);
  data_loader::DataAvailability availability = read_availability(conn, root, instrument_dir);

  // The timeframe files are read beside the 1-minute file: only bringing
  // them in line needs the minute bars. Read after a warm-up join or under
  // an older rule, they are rebuilt all the same.
  StoredTfs stored_tfs;
  Beside tf_reader(
      [&stored_tfs, &instrument_dir] { stored_tfs = read_all_stored(instrument_dir); });

  const fs::path warmup_file =
      warmup_join::warmup_dir(app_state_dir, root) / std::string(warmup_join::kWarmupFileName);
  auto joined = warmup_join::join_at_startup(conn, warmup_file, instrument_dir,
                                             load_minutes(instrument_dir, started));
  Bars1mCache cache = std::move(joined.bars);
  const std::vector<OhlcBar>& bars = cache.bars;
  availability = data_loader::with_minute_bars(std::move(availability), bars.size());
  if (stopped()) {
    tf_reader.join();
    return stop();
  }

  data_loader::DataMeta meta;
  bool meta_from_file = false;
  if (auto loaded = data_loader::load_or_create_meta(instrument_dir)) {
    meta = std::move(*loaded);
    meta_from_file = true;
  } else {
    log()->warn("data meta load failed, using default: {}", loaded.error());
  }

  // The provenance lives in the database alone, the sessions and the
  // timeframe caches in their files alone, and all of them only read the
  // 1-minute bars: the database's share (mostly SQLite counting the
  // provenance rows) runs beside the files' instead of before them. The
  // connection is this thread's again once the worker is joined.
  std::optional<std::string> integrity_warning;
  Beside provenance(
      [&conn, &cache, &warmup_file, data_version = meta.data_version, &integrity_warning] {
        check_provenance(conn, cache, warmup_file, data_version, integrity_warning);
      });

  std::vector<SessionBoundaryRow> sessions = checked_sessions(instrument_dir, bars);
  trading_days_sync::log_session_divergence(bars);

  // Should loading the caches throw, the provenance's thread still joins
  // before the connection and the bars it reads go away.
  tf_reader.join();
  auto tf_cache = load_timeframe_caches_of(instrument_dir, cache, joined.joined, meta,
                                           meta_from_file, &stored_tfs);
  provenance.join();
  // The trading days come from the sessions alone and share no table with
  // the provenance.
  if (auto synced = trading_days_sync::sync_trading_days(conn, sessions); !synced) {
    log()->warn(
        "trading_days sync failed at startup（古い表が残る場合がある。API は synced=false "
        "を返す）: {}",
        synced.error());
  }

  if (stopped()) return stop();
  services.finalize_repair_backups(app_state_dir, root, !bars.empty() && availability.ready);
  if (stopped()) return stop();

  zu225_vavivavu::engine::bars_1s::SharedBars1sSource bars_1s = load_seconds(instrument_dir);

  auto visible_start = market_data::compute_visible_start(conn, bars, warmup_file);
  log()->info("visible start: {}", visible_text(visible_start));
  if (stopped()) return stop();

  return LoadedData{root,
                    instrument_dir,
                    std::string(kInstrument),
                    app_state_dir,
                    std::move(conn),
                    std::move(*last_apply),
                    std::move(*update_status),
                    std::move(availability),
                    std::move(cache),
                    std::move(sessions),
                    std::move(integrity_warning),
                    std::move(meta),
                    std::move(tf_cache),
                    std::move(bars_1s),
                    std::move(visible_start),
                    started,
                    std::move(write_recovery_failure)};
}

std::optional<LoadedData> load_or_exit(platform::shell::Shell& shell, const Services& services) {
  std::optional<std::string> failure;
  try {
    auto loaded = load_data(shell, services);
    if (loaded) return std::move(*loaded);
    if (loaded.error().kind == ErrorKind::Cancelled) {
      // What the steps so far wrote is whole; the rest is read again at the
      // next start.
      log()->info("Stop requested while loading: exiting before serving");
      shell.exit(0);
      return std::nullopt;
    }
    failure = loaded.error();
    app_logging::report_panic(*failure, std::source_location::current());
  } catch (...) {
    app_logging::report_panic(std::current_exception());
    try {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown panic payload";
    }
  }
  // The splash window would otherwise stay up with nothing behind it.
  show_error_dialog(shell, kStartupErrorTitle, *failure);
  shell.exit(1);
  return std::nullopt;
}

}  // namespace kovalin::loader
