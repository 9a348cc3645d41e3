#include "warmup_join.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "app_logging.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "local_db/sql.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::warmup_join {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace ri1v = zu225_vavivavu::ri1v;
using zu225_vavivavu::platform::result::fail;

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

/// "/a/data/" names the folder "/a/data"; the root stays the root.
fs::path without_trailing_separator(fs::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

/// The number of leading bars before the boundary.
size_t count_before_boundary(std::span<const OhlcBar> bars) {
  const auto it = std::partition_point(bars.begin(), bars.end(),
                                       [](const OhlcBar& b) { return bar_time(b) < kBoundary; });
  return static_cast<size_t>(it - bars.begin());
}

/// Whether anything is at `path`; a path whose status cannot be read counts
/// as missing.
bool is_present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_exact(int fd, unsigned char* out, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

template <class T>
T load_le(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

fs::path warmup_dir(const fs::path& app_state_dir, const fs::path& market_root) {
  const fs::path a = without_trailing_separator(app_state_dir);
  const fs::path r = without_trailing_separator(market_root);
  if (a != r) return a / "warmup";
  fs::path base = r.parent_path();
  if (base.empty() || base == r) base = r;
  return base / "warmup" / "dev";
}

std::optional<Signature> signature(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto length = static_cast<uint64_t>(st.st_size);

  std::array<unsigned char, ri1v::kHeaderSize> header{};
  if (!read_exact(fd.get(), header.data(), header.size(), 0)) return std::nullopt;
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), header.begin())) return std::nullopt;
  const uint64_t record = load_le<uint32_t>(header.data() + ri1v::kVersionOffset) == ri1v::kVersion2
                              ? ri1v::kRecordSizeV2
                              : ri1v::kRecordSizeV1;
  const uint64_t count = load_le<uint64_t>(header.data() + ri1v::kCountOffset);
  if (count == 0) return std::nullopt;
  // A count whose records could not fit any file cannot match the length.
  if (count > (std::numeric_limits<uint64_t>::max() - ri1v::kHeaderSize) / record) {
    return std::nullopt;
  }
  if (length != ri1v::kHeaderSize + count * record) return std::nullopt;

  std::array<unsigned char, 8> first{};
  std::array<unsigned char, 8> last{};
  if (!read_exact(fd.get(), first.data(), first.size(), static_cast<off_t>(ri1v::kHeaderSize))) {
    return std::nullopt;
  }
  if (!read_exact(fd.get(), last.data(), last.size(),
                  static_cast<off_t>(ri1v::kHeaderSize + (count - 1) * record))) {
    return std::nullopt;
  }
  return Signature{count, static_cast<int64_t>(load_le<uint64_t>(first.data())),
                   static_cast<int64_t>(load_le<uint64_t>(last.data()))};
}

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

bool matches_file(const fs::path& path, std::span<const OhlcBar> bars) {
  const size_t k = count_before_boundary(bars);
  if (k == 0) return false;
  const auto sig = signature(path);
  if (!sig) return false;
  return sig->count == k && sig->first_time == bar_time(bars.front()) &&
         sig->last_time == bar_time(bars[k - 1]);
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
  std::string batch_id;
  {
    auto stmt = local_db::sql::prepare(
        conn,
        "SELECT batch_id FROM bar_sources WHERE source = 'official' ORDER BY datetime_i LIMIT 1");
    // Without an official row there is no batch to file the bars under; the
    // start-up check of the whole table deals with such a table.
    if (!stmt) return uint64_t{0};
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return uint64_t{0};
    auto value = stmt->text(0);
    if (!value) return uint64_t{0};
    batch_id = std::move(*value);
  }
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
  return local_db::sql::execute(
      conn, "DELETE FROM bar_sources WHERE source = 'official' AND datetime_i < ?1", {kBoundary});
}

bool repair_sources(local_db::Connection& conn, const fs::path& warmup_path,
                    std::span<const OhlcBar> current) {
  const size_t k = count_before_boundary(current);
  if (k == 0) return false;
  if (!is_present(warmup_path)) return false;
  auto n = local_db::sql::query_integer(
      conn, "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < ?1", {kBoundary});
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

}  // namespace kovalin::warmup_join
