#include "warmup_join.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "blocking_pool.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "local_db/bar_sources.hpp"
#include "local_state/db.hpp"
#include "market_data.hpp"
#include "platform/durable_file.hpp"
#include "platform/fd.hpp"
#include "store/market_write.hpp"
#include "store/series_write.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::warmup_join {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace ri1v = zu225_vavivavu::ri1v;
using zu225_vavivavu::platform::result::fail;

using platform::fd::Fd;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::warmup_join");
}

/// Database ranges before the boundary: everything up to its last second.
constexpr int64_t kBeforeFrom = std::numeric_limits<int64_t>::min();
constexpr int64_t kBeforeTo = kBoundary - 1;

int64_t bar_time(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

/// Whether anything is at `path`; a path whose status cannot be read counts
/// as missing.
bool is_present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

/// Set while a download attempt runs; at most one runs in the process.
std::atomic<bool> g_downloading{false};

/// Creates or truncates `path`, writes `bytes` and flushes them to the disk.
Result<void> write_flushed(const fs::path& path, std::string_view bytes) {
  const auto error = [&path](std::string_view what) {
    const std::error_code ec(errno, std::system_category());
    return fail(fmt::format("{} を{}: {}", path.string(), what, ec.message()));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error("作れない");
  const Fd owner(fd);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error("書けない");
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return error("ディスクに書き出せない");
  return {};
}

/// One attempt; clears the download flag when the attempt ends, then joins
/// a downloaded file into the running data.
void download_task(const std::string& url, const std::string& sha256, const fs::path& path,
                   const LocalAppState& state) {
  Result<void> fetched;
  try {
    fetched = fetch_to(url, sha256, path);
  } catch (const std::exception& e) {
    fetched = fail(std::string(e.what()));
  }
  g_downloading.store(false);
  if (!fetched) {
    log()->warn("計算用データを落とせなかった（次の確認でまた試す）: {}", fetched.error());
    return;
  }
  log()->info("計算用データを落とした: {}", path.string());

  auto done = std::make_shared<std::promise<Result<bool>>>();
  std::future<Result<bool>> joined = done->get_future();
  blocking_pool::post_blocking([done, state] {
    try {
      done->set_value(rejoin_live(state));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    const Result<bool> r = joined.get();
    if (!r) {
      log()->warn("計算用データをつなげなかった（次の起動で確かめる）: {}", r.error());
    } else if (*r) {
      log()->info("計算用データをつないだ・または下限を求め直した（落とした直後）");
    } else {
      log()->info("計算用データは今はつながない（次の起動で確かめる）");
    }
  } catch (const std::exception& e) {
    log()->warn("計算用データをつなぐ処理が止まった: {}", e.what());
  } catch (...) {
    log()->warn("計算用データをつなぐ処理が止まった: {}", "unknown error");
  }
}

}  // namespace

Result<std::vector<OhlcBar>> load_warmup(const fs::path& path) {
  if (!signature(path)) return fail(std::string("計算用データの形が正しくありません"));
  auto bars = data_loader::load_bars_tf(path);
  if (!bars) return fail(std::move(bars.error()));
  if (bars->empty()) return fail(std::string("計算用データが空です"));
  for (size_t i = 1; i < bars->size(); ++i) {
    if (!((*bars)[i - 1].datetime < (*bars)[i].datetime)) {
      return fail(std::string("計算用データの時刻が増え続けていません"));
    }
  }
  if (bar_time(bars->back()) >= kBoundary) {
    return fail(std::string("計算用データに境界以後の足があります"));
  }
  return bars;
}

std::optional<std::vector<OhlcBar>> prepare(const fs::path& warmup_path,
                                            std::span<const OhlcBar> current) {
  // A series with bars before the boundary is joined already (or holds the
  // user's); one starting later is not the official history.
  if (current.empty() || bar_time(current.front()) != kBoundary) return std::nullopt;
  if (!is_present(warmup_path)) return std::nullopt;
  auto bars = load_warmup(warmup_path);
  if (bars) return std::move(*bars);
  log()->warn("計算用データを読めないので つなぎません: {}", bars.error());
  // Out of the way, so that the next data-update check fetches a fresh file.
  fs::path broken = warmup_path;
  broken.replace_extension("bin.broken");
  std::error_code ec;
  fs::rename(warmup_path, broken, ec);
  return std::nullopt;
}

JoinOutcome join_at_startup(local_db::Connection& conn, const fs::path& warmup_path,
                            const fs::path& instrument_dir, Bars1mCache cache) {
  // User bars own the range before the boundary.
  auto user = local_db::count_user_bars_in_range(conn, kBeforeFrom, kBeforeTo);
  if (!user || *user > 0) return {std::move(cache), false};

  auto warmup = prepare(warmup_path, cache.bars);
  if (!warmup) return {std::move(cache), false};

  std::vector<OhlcBar> joined;
  joined.reserve(warmup->size() + cache.size());
  joined.insert(joined.end(), warmup->begin(), warmup->end());
  joined.insert(joined.end(), cache.bars.begin(), cache.bars.end());

  // The mark goes first: should the save fail after it, the caches are only
  // rebuilt once for nothing, while a joined file with current caches would
  // leave them without the warm-up part.
  auto meta = data_loader::load_or_create_meta(instrument_dir);
  if (meta) {
    meta->tf_rule_version.reset();
    if (auto saved = data_loader::save_meta(instrument_dir, *meta); !saved) {
      meta = fail(std::move(saved.error()));
    }
  }
  if (!meta) {
    log()->warn("上位足の作り直しの印を書けない（つながない）: {}", meta.error());
    return {std::move(cache), false};
  }

  if (auto saved = data_loader::save_bars_binary(instrument_dir / "de225d_1m.bin", joined);
      !saved) {
    log()->warn("計算用データをつないだ 1 分足を保存できない（つながない）: {}", saved.error());
    return {std::move(cache), false};
  }

  if (auto registered = register_sources(conn, *warmup); !registered) {
    log()->warn("計算用データの出所の登録に失敗: {}", registered.error());
  }
  log()->info("計算用データをつないだ: {} 本", warmup->size());

  cache = Bars1mCache{};
  return {Bars1mCache::from_bars(std::move(joined)), true};
}

Result<uint64_t> register_sources(local_db::Connection& conn, std::span<const OhlcBar> warmup) {
  auto first = local_db::first_official_batch_id(conn);
  if (!first) return fail(std::move(first.error()));
  // Without an official row there is no batch to file the bars under; the
  // start-up check of the whole table deals with such a table.
  if (!*first) return uint64_t{0};
  const std::string batch_id = std::move(**first);
  std::vector<local_db::BarSourceRow> rows;
  rows.reserve(warmup.size());
  for (const OhlcBar& bar : warmup) {
    rows.push_back({bar_time(bar), std::string(local_db::kSourceOfficial), batch_id});
  }
  if (auto written = local_db::upsert_bar_sources(conn, rows); !written) {
    return fail(std::move(written.error()));
  }
  return static_cast<uint64_t>(rows.size());
}

Result<int64_t> unregister(local_db::Connection& conn) {
  return local_db::delete_official_bar_sources_before(conn, kBoundary);
}

bool repair_sources(local_db::Connection& conn, const fs::path& warmup_path,
                    std::span<const OhlcBar> current) {
  const size_t k = count_before_boundary(current);
  if (k == 0) return false;
  if (!is_present(warmup_path)) return false;
  auto n = local_db::count_bar_sources_before(conn, kBoundary);
  if (!n || *n == static_cast<int64_t>(k)) return false;
  auto user = local_db::count_user_bars_in_range(conn, kBeforeFrom, kBeforeTo);
  if (!user || *user > 0) return false;

  // Only a part that is the file's bars, minute for minute, gets rows.
  auto warmup = load_warmup(warmup_path);
  if (!warmup || warmup->size() != k) return false;
  for (size_t i = 0; i < k; ++i) {
    if (!(current[i].datetime == (*warmup)[i].datetime)) return false;
  }

  auto written = register_sources(conn, *warmup);
  if (!written) {
    log()->warn("計算用データの出所を直せない: {}", written.error());
    return false;
  }
  if (*written == 0) return false;
  log()->info("計算用データの出所の欠けを直した: {} 行", static_cast<int64_t>(k) - *n);
  return true;
}

void spawn_fetch_if_needed(const LocalAppState& state, std::optional<std::string> url,
                           std::optional<std::string> sha256, const blocking_pool::Post& post) {
  if (!url || url->empty() || !sha256 || sha256->empty()) return;
  fs::path path = warmup_path_for(state);
  if (is_present(path)) return;
  bool expected = false;
  if (!g_downloading.compare_exchange_strong(expected, true)) return;
  post([url = std::move(*url), sha256 = std::move(*sha256), path = std::move(path), state] {
    download_task(url, sha256, path, state);
  });
}

Result<void> fetch_to(std::string_view url, std::string_view sha256, const fs::path& target) {
  auto body = updater::download_data_zip(url, sha256);
  if (!body) return fail(updater::debug_of(body.error()));

  const fs::path dir = target.parent_path();
  if (dir.empty()) return fail(std::string("置き場が無い"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{} を作れない: {}", dir.string(), ec.message()));

  fs::path part = target;
  part.replace_extension("bin.part");
  // A partial file of a failed write stays; the next attempt truncates it.
  if (auto written = write_flushed(part, *body); !written) return written;
  if (auto checked = load_warmup(part); !checked) {
    fs::remove(part, ec);
    return fail(fmt::format("落とした計算用データの形が正しくない: {}", checked.error()));
  }
  if (auto placed = platform::durable_file::rename_into_place(part, target); !placed) {
    const std::error_code failed(placed.error().error, std::generic_category());
    return fail(fmt::format("{} を置けない: {}", target.string(), failed.message()));
  }
  return {};
}

Result<bool> rejoin_live(const LocalAppState& state, const store::market_write::StepHook& hook) {
  if (state.data_update_in_progress->load()) return false;
  const auto guard = market_data::try_lock_market_data_write(state);
  if (!guard) return false;

  std::vector<OhlcBar> bars;
  {
    std::shared_lock lock(state.bars_1m->lock);
    if (state.bars_1m->value) bars = state.bars_1m->value->bars;
  }
  {
    local_state::DbLock db(*state.db);
    if (db.failed()) return fail(std::string(local_state::kDbLockPoisoned));
    auto user = local_db::count_user_bars_in_range(db.conn(), kBeforeFrom, kBeforeTo);
    if (!user) return fail(std::move(user.error()));
    if (*user > 0) return false;
  }

  const fs::path warmup_path = warmup_path_for(state);
  auto warmup = prepare(warmup_path, bars);
  if (!warmup) {
    // The series may hold the file's bars already, shown because the file
    // was missing when the visible start was computed.
    const auto visible = market_data::visible_start_of(state);
    if (!visible || visible->warmup) return false;
    if (!matches_file(warmup_path, bars)) return false;
    std::shared_ptr<const Bars1mCache> cache;
    std::shared_ptr<const local_state::SessionList> sessions;
    std::shared_ptr<const local_state::TfMap> tf;
    {
      std::shared_lock lock(state.bars_1m->lock);
      cache = state.bars_1m->value;
    }
    {
      std::shared_lock lock(state.sessions->lock);
      sessions = state.sessions->value;
    }
    {
      std::shared_lock lock(state.tf_cache->lock);
      tf = state.tf_cache->value;
    }
    market_data::swap_market_data(state, cache ? Bars1mCache(*cache) : Bars1mCache{},
                                  sessions ? *sessions : local_state::SessionList{},
                                  tf ? *tf : local_state::TfMap{});
    return true;
  }

  std::vector<OhlcBar> joined;
  joined.reserve(warmup->size() + bars.size());
  joined.insert(joined.end(), warmup->begin(), warmup->end());
  joined.insert(joined.end(), bars.begin(), bars.end());
  bars = {};

  // The joined 1-minute file, its sessions, the metadata marking the
  // timeframe files stale and the provenance of the warm-up bars as one
  // market-data write: a crash before its commit leaves the series as it
  // was, from it on joined whole. Bars joined without their rows would be
  // taken for the user's at the next start, so a failed registration fails
  // the join.
  store::series_write::Replacement replacement;
  {
    std::lock_guard lock(state.meta->lock);
    replacement.meta = state.meta->value;
  }
  replacement.meta.tf_rule_version.reset();
  replacement.log_target = "kovalin::warmup_join";
  replacement.bars = std::move(joined);
  replacement.change = [&](local_db::Connection& conn) -> std::expected<void, std::string> {
    if (auto registered = register_sources(conn, *warmup); !registered) {
      return std::unexpected("計算用データの出所の登録に失敗: " + registered.error());
    }
    return {};
  };
  store::market_write::Write write(state.app_state_dir, "warmup_join", hook);
  auto replaced = store::series_write::replace_series(state, write, std::move(replacement), hook);
  if (!replaced) {
    if (replaced.error().step == store::series_write::Step::Place) {
      return fail(std::string(store::series_write::kPlaceError) + replaced.error().message);
    }
    return fail(std::move(replaced.error().message));
  }
  finish_tf_rebuild(state, replaced->all_timeframes_saved);
  return true;
}

bool strip_for_import(local_db::Connection& conn, const fs::path& warmup_path,
                      std::vector<OhlcBar>& existing, std::span<const OhlcBar> importing) {
  if (std::none_of(importing.begin(), importing.end(),
                   [](const OhlcBar& b) { return bar_time(b) < kBoundary; })) {
    return false;
  }
  // Only a joined part that is hidden counts as the warm-up's; shown bars
  // before the boundary are real data.
  const auto visible = market_data::compute_visible_start(conn, existing, warmup_path);
  if (!visible || !visible->warmup) return false;

  const size_t k = count_before_boundary(existing);
  auto warmup = load_warmup(warmup_path);
  if (warmup && warmup->size() == k &&
      std::equal(warmup->begin(), warmup->end(), existing.begin())) {
    std::erase_if(existing, [](const OhlcBar& b) { return bar_time(b) < kBoundary; });
    return true;
  }
  log()->warn("境界より前の足が計算用データのファイルと中身まで同じではないので 外しません");
  return false;
}

void finish_tf_rebuild(const LocalAppState& state, bool all_saved) {
  if (all_saved) {
    auto meta = data_loader::load_or_create_meta(state.instrument_dir);
    Result<void> saved;
    if (meta) {
      meta->tf_rule_version = data_loader::kTfRuleVersion;
      saved = data_loader::save_meta(state.instrument_dir, *meta);
    } else {
      saved = fail(std::move(meta.error()));
    }
    if (!saved) {
      log()->warn("上位足の作り直しの印を戻せない（次の起動で作り直す）: {}", saved.error());
    }
  }
  std::lock_guard lock(state.meta->lock);
  if (all_saved) {
    state.meta->value.tf_rule_version = data_loader::kTfRuleVersion;
  } else {
    state.meta->value.tf_rule_version.reset();
  }
}

}  // namespace kovalin::warmup_join
