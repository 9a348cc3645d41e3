#pragma once
// The warm-up history: a second 1-minute bar file, de225d_warmup_1m.bin,
// whose bars all lie before the first official bar (the warm-up boundary).
// Start-up joins those bars in front of the official series so that
// indicators and parent bars have history before the first testable day,
// and keeps their provenance rows in bar_sources.
//
// Nothing here takes a lock: start-up calls it before any request is served;
// later callers hold the database mutex and the market-data write flag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::warmup_join {

using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::result::Result;

/// The first official bar time (2023-12-29 16:30 Japan time); warm-up bars
/// lie before it.
inline constexpr int64_t kBoundary = 1'703'835'000;
inline constexpr std::string_view kWarmupFileName = "de225d_warmup_1m.bin";

/// What a bar file's header and first and last record say, read without
/// decoding the bars.
struct Signature {
  uint64_t count = 0;
  int64_t first_time = 0;
  int64_t last_time = 0;

  friend bool operator==(const Signature&, const Signature&) = default;
};

/// The result of the join: the series to go on with and whether warm-up bars
/// were put in front of it.
struct JoinOutcome {
  Bars1mCache bars;
  bool joined = false;
};

/// The folder of the warm-up file: `app_state_dir`/warmup, or, when the
/// market-data root is that same folder (compared component by component, a
/// trailing separator ignored), its parent's warmup/dev. Touches no file.
std::filesystem::path warmup_dir(const std::filesystem::path& app_state_dir,
                                 const std::filesystem::path& market_root);

/// Nothing unless the file's length is exactly what its header's count asks
/// and the count is not 0.
std::optional<Signature> signature(const std::filesystem::path& path);

/// The bars of a valid warm-up file: it has a signature, reads, holds bars in
/// strictly increasing time order, and its last bar lies before the boundary.
/// Errors are Japanese texts, or the reader's own.
Result<std::vector<OhlcBar>> load_warmup(const std::filesystem::path& path);

/// The warm-up bars to put in front of `current`, or nothing: only a series
/// that begins exactly at the boundary is joined, and only from a file that
/// exists. A file that fails the check is logged and renamed to
/// "<name>.broken" (replacing an older one), so it is never tried again.
std::optional<std::vector<OhlcBar>> prepare(const std::filesystem::path& warmup_path,
                                            std::span<const OhlcBar> current);

/// True when the bars of `bars` before the boundary are, by count and first
/// and last time, the bars of the file at `path`.
bool matches_file(const std::filesystem::path& path, std::span<const OhlcBar> bars);

/// Joins the warm-up bars in front of `cache` when no user bars lie before
/// the boundary and prepare() gives bars: the timeframe caches are marked
/// stale in `instrument_dir`'s data_meta.json, the joined series is saved as
/// its de225d_1m.bin and the warm-up bars get provenance rows. Never fails:
/// on any problem the cache comes back as it was, with `joined` false.
JoinOutcome join_at_startup(local_db::Connection& conn, const std::filesystem::path& warmup_path,
                            const std::filesystem::path& instrument_dir, Bars1mCache cache);

/// Records the warm-up bars as official bars of the batch of the earliest
/// official row. Returns the number of rows written: 0, and nothing written,
/// when the table holds no official row to take the batch from.
Result<uint64_t> register_sources(local_db::Connection& conn, std::span<const OhlcBar> warmup);

/// Deletes the official rows before the boundary; user rows stay. Returns
/// the number deleted.
Result<int64_t> unregister(local_db::Connection& conn);

/// Adds the provenance rows of a joined warm-up part that the table lacks,
/// when the bars before the boundary are exactly the warm-up file's bars and
/// no user bars lie there. True when rows were written. Never fails.
bool repair_sources(local_db::Connection& conn, const std::filesystem::path& warmup_path,
                    std::span<const OhlcBar> current);

}  // namespace kovalin::warmup_join
